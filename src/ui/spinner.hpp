#pragma once
// An animated progress line for a step that takes seconds. The frames are
// drawn by a thread of its own; Stop waits for that thread and then prints
// the final line with a green tick or a red cross. When standard output is
// not a terminal no frames are drawn: only the final line appears. The frame
// is the terminal's live line: what else is written meanwhile (log records
// on standard error) appears above it, never inside it.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/terminal.hpp"

namespace qor::ui {

class Spinner {
 public:
  // A stopped spinner drawing on `term`.
  Spinner(std::string message, base::Terminal& term);
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  // A spinner still running is stopped silently (its line erased).
  ~Spinner();

  // For a wait with a time limit: each frame also shows the time elapsed
  // since Start (read from `clock`) and the limit. Call before Start.
  void ShowElapsed(base::Clock& clock, std::chrono::milliseconds limit);

  // Starts the animation and returns at once. A second Start does nothing.
  void Start();
  // Ends the animation and prints the final line with the spinner's message.
  void Stop(bool success);
  // As Stop, with `message` on the final line instead.
  void StopWithMessage(bool success, std::string_view message);

  const std::string& message() const { return message_; }

 private:
  void animate();
  void halt();

  std::string frameText(size_t frame);

  std::string message_;
  base::Terminal* term_;
  base::Clock* clock_ = nullptr;
  std::chrono::milliseconds limit_{0};
  base::Clock::time_point started_at_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// The text of one frame: "⠋ message", or with a limit
// "⠋ message (1m5s de 5m0s)".
std::string SpinnerFrame(size_t frame, std::string_view message, std::chrono::milliseconds elapsed,
                         std::chrono::milliseconds limit);

// Same as constructing a Spinner; kept for callers that read better with it.
// (Returned by guaranteed copy elision: `auto sp = NewSpinner("...")`.)
inline Spinner NewSpinner(std::string message, base::Terminal& term) { return Spinner(std::move(message), term); }

// The animation frames, in order, and the period between them.
inline constexpr const char* kSpinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr int kSpinnerPeriodMs = 100;

}  // namespace qor::ui
