#pragma once
// The clock seam: wall time and sleeping. Health waits and polls use it so
// that tests run them instantly with a fake clock.

#include <chrono>

namespace qor::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

class SystemClock : public Clock {
 public:
  time_point Now() override;
  void Sleep(std::chrono::milliseconds d) override;
};

// Go-style duration text: 3m0s, 1m30s, 45s, 1.5s, 300ms, 2h0m0s.
std::string FormatDuration(std::chrono::milliseconds d);
// Local time stamp YYYYMMDD-HHMMSS used in generated file names.
std::string LocalStamp(Clock::time_point t);

}  // namespace qor::base
