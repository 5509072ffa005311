#pragma once
// What backup and restore show while they work. On a terminal: one line
// redrawn in place with the step, the bytes done, the total when known and
// the rate. Off a terminal: one line per step, nothing else.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/terminal.hpp"

namespace qor::cmd {

class ProgressLine {
 public:
  ProgressLine(base::Terminal& term, base::Clock& clock) : term_(term), clock_(clock), live_(term.ColorEnabled()) {}

  // Whether the line is drawn in place (the spinner stays off then).
  bool live() const { return live_; }

  void Step(std::string_view label) {
    std::lock_guard<std::mutex> l(mu_);
    label_ = label;
    start_ = clock_.Now();
    last_ = {};
    if (live_) {
      draw(0, 0);
    } else {
      term_.Write("  " + label_ + "...\n");
    }
  }

  void Bytes(uint64_t done, uint64_t total) {
    if (!live_) return;
    std::lock_guard<std::mutex> l(mu_);
    auto now = clock_.Now();
    if (last_ != base::Clock::time_point{} && now - last_ < std::chrono::milliseconds(200) && done != total) return;
    last_ = now;
    draw(done, total);
  }

  // Erases the line before the final one is printed.
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    if (live_) term_.ClearLive();
  }

  static std::string Size(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

 private:
  void draw(uint64_t done, uint64_t total) {
    double secs = std::chrono::duration<double>(clock_.Now() - start_).count();
    std::string text = std::string(base::kEraseLineEnd) + label_;
    if (done > 0 || total > 0) {
      text += ": " + Size(done);
      if (total > 0) text += " de " + Size(total);
      if (secs > 0.05) text += fmt::format(" ({:.1f} MiB/s)", static_cast<double>(done) / (1 << 20) / secs);
    }
    term_.DrawLive(text);
  }

  base::Terminal& term_;
  base::Clock& clock_;
  bool live_;
  std::mutex mu_;
  std::string label_;
  base::Clock::time_point start_{}, last_{};
};

}  // namespace qor::cmd
