#pragma once
// An animated progress line for a step that takes seconds. The frames are
// drawn by a thread of its own; Stop waits for that thread and then prints
// the final line with a green tick or a red cross. When standard output is
// not a terminal no frames are drawn: only the final line appears.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

  std::string message_;
  base::Terminal* term_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Same as constructing a Spinner; kept for callers that read better with it.
// (Returned by guaranteed copy elision: `auto sp = NewSpinner("...")`.)
inline Spinner NewSpinner(std::string message, base::Terminal& term) { return Spinner(std::move(message), term); }

// The animation frames, in order, and the period between them.
inline constexpr const char* kSpinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr int kSpinnerPeriodMs = 100;

}  // namespace qor::ui
