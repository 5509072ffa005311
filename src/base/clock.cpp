/*
 * Backs the clock interface with the system's wall clock and a sleep that ends early on an
 * interrupt, and turns durations and instants into text.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/interrupt.hpp"

namespace qor::base {

Clock::time_point SystemClock::Now() { return std::chrono::system_clock::now(); }
// In slices, so that a wait ends soon after an interrupt; the caller looks
// at the interrupt (InterruptGuard::Check) after each sleep.
void SystemClock::Sleep(std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds kSlice(100);
  while (d > std::chrono::milliseconds(0) && InterruptGuard::Received() == 0) {
    // The last slice shrinks to what is left: 250 ms sleeps 100, 100 and 50.
    const auto step = std::min(d, kSlice);
    std::this_thread::sleep_for(step);
    d -= step;
  }
}

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  long long h = ms / 3600000;
  long long m = (ms / 60000) % 60;
  long long s = (ms / 1000) % 60;
  long long frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    // Padded to three digits before trailing zeros go: 1050 ms gives 050, then 05, and prints
    // 1.05s, not 1.5s.
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  // Once hours show, zero minutes show too: 7200000 ms is 2h0m0s.
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m) return fmt::format("{}{}m{}s", sign, m, sec);
  return sign + sec + "s";
}

std::string LocalStamp(Clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // Local time repeats an hour when clocks go back, so two instants can share a stamp.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace qor::base
