#include "ui/spinner.hpp"

#include <chrono>

#include <fmt/format.h>

namespace qor::ui {

Spinner::Spinner(std::string message, base::Terminal& term) : message_(std::move(message)), term_(&term) {}

Spinner::~Spinner() { halt(); }

void Spinner::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // Frames on a file or pipe would only litter it; the final line says it all.
  if (!term_->ColorEnabled()) return;
  thread_ = std::thread([this] { animate(); });
}

void Spinner::animate() {
  std::unique_lock<std::mutex> l(mu_);
  for (size_t i = 0; !done_; ++i) {
    l.unlock();
    term_->Write(fmt::format("\r{} {}", kSpinnerFrames[i % 10], message_));
    l.lock();
    // Wakes early when stopped, so a stop never waits a whole period.
    cv_.wait_for(l, std::chrono::milliseconds(kSpinnerPeriodMs), [this] { return done_; });
  }
  l.unlock();
  term_->Write("\r\033[K");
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
    term_->Write(fmt::format("\033[32m✓\033[0m {}\n", text));
  } else {
    term_->Write(fmt::format("\033[31m✗\033[0m {}\n", text));
  }
}

}  // namespace qor::ui
