#include "ui/spinner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fakes.hpp"

namespace qor::ui {
namespace {

using qor::testing::FakeTerminal;

// Output must be: frames "\r<frame> <msg>" in order from the first, then the
// erase when a frame was drawn, then the final line.
void ExpectFramesThenFinal(const std::string& out, const std::string& msg, const std::string& final_line,
                           size_t min_frames = 0) {
  size_t pos = 0, frames = 0;
  for (;; ++frames) {
    std::string frame = fmt::format("\r{} {}", kSpinnerFrames[frames % 10], msg);
    if (out.compare(pos, frame.size(), frame) != 0) break;
    pos += frame.size();
  }
  EXPECT_GE(frames, min_frames);
  // A drawn frame is erased; a spinner stopped before its first frame erases nothing.
  EXPECT_EQ(out.substr(pos), (frames > 0 ? "\r\033[K" : "") + final_line) << "after " << frames << " frames";
}

TEST(Spinner, NotATerminalPrintsOnlyTheFinalLine) {
  FakeTerminal term(false);
  auto sp = NewSpinner("Baixando imagens...", term);
  sp.Start();
  sp.Stop(true);
  EXPECT_EQ(term.Out(), "\033[32m✓\033[0m Baixando imagens...\n");
}

TEST(Spinner, StopWithMessageFailure) {
  FakeTerminal term(false);
  Spinner sp("Iniciando stack", term);
  sp.Start();
  sp.StopWithMessage(false, "Falha ao iniciar");
  EXPECT_EQ(term.Out(), "\033[31m✗\033[0m Falha ao iniciar\n");
  sp.Stop(true);  // a second stop prints nothing more
  EXPECT_EQ(term.Out(), "\033[31m✗\033[0m Falha ao iniciar\n");
}

TEST(Spinner, NeverStartedPrintsFinalLineAtOnce) {
  FakeTerminal term(true);
  Spinner sp("msg", term);
  sp.Stop(false);
  EXPECT_EQ(term.Out(), "\033[31m✗\033[0m msg\n");
}

TEST(Spinner, StoppedRightAfterStartErasesItsLineBeforeTheFinalOne) {
  FakeTerminal term(true);
  Spinner sp("Aguardando", term);
  sp.Start();
  sp.Stop(true);
  ExpectFramesThenFinal(term.Out(), "Aguardando", "\033[32m✓\033[0m Aguardando\n");
}

// A terminal that lets a test wait, without a time limit, until the
// animation thread has drawn a number of frames.
class FrameCountingTerminal : public FakeTerminal {
 public:
  FrameCountingTerminal() : FakeTerminal(true) {}

 protected:
  void PutOut(std::string_view s) override {
    FakeTerminal::PutOut(s);
    std::lock_guard<std::mutex> l(mu_);
    if (s.starts_with("\r") && !s.starts_with("\r\033")) ++frames_;
    cv_.notify_all();
  }

 public:
  void WaitForFrames(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return frames_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
};

TEST(Spinner, AnimatesFramesInOrder) {
  FrameCountingTerminal term;
  Spinner sp("Aguardando", term);
  sp.Start();
  term.WaitForFrames(3);
  sp.StopWithMessage(false, "Tempo esgotado");
  ExpectFramesThenFinal(term.Out(), "Aguardando", "\033[31m✗\033[0m Tempo esgotado\n", 3);
}

TEST(Spinner, DestroyedWhileRunningErasesItsLineAndPrintsNoFinalLine) {
  FrameCountingTerminal term;
  {
    Spinner sp("x", term);
    sp.Start();
    term.WaitForFrames(1);
  }
  // The destructor has joined the animation thread: frames, the erase, and
  // nothing after it.
  ExpectFramesThenFinal(term.Out(), "x", "", 1);
}

TEST(Spinner, FrameShowsElapsedAndLimit) {
  using std::chrono::milliseconds;
  struct Case {
    size_t frame;
    milliseconds elapsed, limit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0, milliseconds(0), milliseconds(0), "⠋ Aguardando"},
           {1, milliseconds(65'400), milliseconds(300'000), "⠙ Aguardando (1m5s de 5m0s)"},
           {12, milliseconds(0), milliseconds(300'000), "⠹ Aguardando (0s de 5m0s)"},
           {3, milliseconds(-5), milliseconds(60'000), "⠸ Aguardando (0s de 1m0s)"},
       }) {
    EXPECT_EQ(SpinnerFrame(c.frame, "Aguardando", c.elapsed, c.limit), c.want);
  }
}

// The frames read the elapsed time from the clock they are given.
TEST(Spinner, FramesOfALimitedWaitFollowTheClock) {
  FakeTerminal term(true);
  qor::testing::FakeClock clock;
  Spinner sp("Aguardando manager", term);
  sp.ShowElapsed(clock, std::chrono::minutes(5));
  sp.Start();
  clock.Sleep(std::chrono::seconds(125));
  // Frames come ten times a second; give the drawing thread ample time.
  for (int i = 0; i < 1000 && term.Out().find("(2m5s de 5m0s)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sp.Stop(false);
  const std::string out = term.Out();
  EXPECT_NE(out.find(" Aguardando manager (2m5s de 5m0s)\033[K"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\033[K\033[31m✗\033[0m Aguardando manager\n")) << out;
}

// Log records written while the frames are drawn (from another thread, as
// the logger does) each begin on a line of their own: the frame is erased
// first and drawn again below them.
TEST(Spinner, RecordsWrittenMeanwhileNeverLandInsideTheFrame) {
  FrameCountingTerminal term;
  Spinner sp("Aguardando", term);
  sp.Start();
  term.WaitForFrames(1);
  std::thread logger([&term] {
    for (int i = 0; i < 50; ++i) term.WriteErr(fmt::format("registro {}\n", i));
  });
  term.WaitForFrames(5);
  logger.join();
  sp.Stop(true);
  const std::string screen = term.Screen();
  for (int i = 0; i < 50; ++i) {
    const std::string rec = fmt::format("registro {}\n", i);
    const size_t at = screen.find(rec);
    ASSERT_NE(at, std::string::npos) << rec;
    EXPECT_TRUE(screen.compare(at - 4, 4, "\r\033[K") == 0) << "not erased before " << rec << screen;
    // And drawn again right below it (every frame begins with a braille sign).
    EXPECT_EQ(screen.compare(at + rec.size(), 2, "\r\xe2"), 0) << screen;
  }
  EXPECT_TRUE(screen.ends_with("\r\033[K\033[32m✓\033[0m Aguardando\n")) << screen;
  EXPECT_EQ(term.Err().find("\r"), std::string::npos) << "nothing of the frame goes to standard error";
}

}  // namespace
}  // namespace qor::ui
