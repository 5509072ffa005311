#include "ui/spinner.hpp"

#include <chrono>

#include <fmt/format.h>

namespace qor::ui {

Spinner::Spinner(std::string message, base::Terminal& term) : message_(std::move(message)), term_(&term) {}

Spinner::~Spinner() { halt(); }

std::string SpinnerFrame(size_t frame, std::string_view message, std::chrono::milliseconds elapsed,
                         std::chrono::milliseconds limit) {
  std::string text = fmt::format("{} {}", kSpinnerFrames[frame % 10], message);
  if (limit.count() > 0) {
    // Whole seconds: the frame is redrawn ten times a second.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    if (secs.count() < 0) secs = std::chrono::seconds(0);
    text += fmt::format(" ({} de {})", base::FormatDuration(secs), base::FormatDuration(limit));
  }
  return text;
}

void Spinner::ShowElapsed(base::Clock& clock, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return;
  clock_ = &clock;
  limit_ = limit;
}

std::string Spinner::frameText(size_t frame) {
  std::chrono::milliseconds elapsed{0};
  if (clock_ != nullptr) {
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - started_at_);
  }
  return SpinnerFrame(frame, message_, elapsed, clock_ != nullptr ? limit_ : std::chrono::milliseconds(0));
}

void Spinner::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  if (clock_ != nullptr) started_at_ = clock_->Now();
  // Frames on a file or pipe would only litter it; the final line says it all.
  if (!term_->ColorEnabled()) return;
  thread_ = std::thread([this] { animate(); });
}

void Spinner::animate() {
  std::unique_lock<std::mutex> l(mu_);
  for (size_t i = 0; !done_; ++i) {
    l.unlock();
    // With a time shown, the rest of the line is erased: the text can get shorter.
    term_->DrawLive(frameText(i) + std::string(clock_ != nullptr ? base::kEraseLineEnd : ""));
    l.lock();
    // Wakes early when stopped, so a stop never waits a whole period.
    cv_.wait_for(l, std::chrono::milliseconds(kSpinnerPeriodMs), [this] { return done_; });
  }
  l.unlock();
  term_->ClearLive();
}

void Spinner::halt() {
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Spinner::Stop(bool success) { StopWithMessage(success, message_); }

void Spinner::StopWithMessage(bool success, std::string_view message) {
  std::string text(message);  // may refer to message_, read before anything changes
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;  // each caller stops once; a second stop prints nothing
    stopped_ = true;
  }
  halt();
  if (success) {
    term_->Write(fmt::format("{} {}\n", term_->DoneMark(), text));
  } else {
    term_->Write(fmt::format("{} {}\n", term_->FailMark(), text));
  }
}

}  // namespace qor::ui
