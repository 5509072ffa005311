#include "ui/spinner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fakes/fakes.hpp"

namespace qor::ui {
namespace {

using qor::testing::FakeTerminal;
using qor::testing::SeamScope;

// Output must be: frames "\r<frame> <msg>" in order from the first, then the
// erase, then the final line.
void ExpectFramesThenFinal(const std::string& out, const std::string& msg, const std::string& final_line,
                           size_t min_frames = 0) {
  size_t pos = 0, frames = 0;
  for (;; ++frames) {
    std::string frame = fmt::format("\r{} {}", kSpinnerFrames[frames % 10], msg);
    if (out.compare(pos, frame.size(), frame) != 0) break;
    pos += frame.size();
  }
  EXPECT_GE(frames, min_frames);
  EXPECT_EQ(out.substr(pos), "\r\033[K" + final_line) << "after " << frames << " frames";
}

TEST(Spinner, NotATerminalPrintsOnlyTheFinalLine) {
  FakeTerminal term(false);
  SeamScope scope(nullptr, &term, nullptr);
  auto sp = NewSpinner("Baixando imagens...");
  sp.Start();
  sp.Stop(true);
  EXPECT_EQ(term.Out(), "\033[32m✓\033[0m Baixando imagens...\n");
}

TEST(Spinner, StopWithMessageFailure) {
  FakeTerminal term(false);
  Spinner sp("Iniciando stack", &term);
  sp.Start();
  sp.StopWithMessage(false, "Falha ao iniciar");
  EXPECT_EQ(term.Out(), "\033[31m✗\033[0m Falha ao iniciar\n");
  sp.Stop(true);  // a second stop prints nothing more
  EXPECT_EQ(term.Out(), "\033[31m✗\033[0m Falha ao iniciar\n");
}

TEST(Spinner, NeverStartedPrintsFinalLineAtOnce) {
  FakeTerminal term(true);
  Spinner sp("msg", &term);
  sp.Stop(false);
  EXPECT_EQ(term.Out(), "\033[31m✗\033[0m msg\n");
}

TEST(Spinner, StoppedRightAfterStartLeavesNoFrame) {
  FakeTerminal term(true);
  Spinner sp("Aguardando", &term);
  sp.Start();
  sp.Stop(true);
  ExpectFramesThenFinal(term.Out(), "Aguardando", "\033[32m✓\033[0m Aguardando\n");
}

TEST(Spinner, AnimatesFramesInOrder) {
  FakeTerminal term(true);
  Spinner sp("Aguardando", &term);
  sp.Start();
  // Real animation thread: wait until it has drawn its third frame.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (term.Out().find(kSpinnerFrames[2]) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sp.StopWithMessage(false, "Tempo esgotado");
  ExpectFramesThenFinal(term.Out(), "Aguardando", "\033[31m✗\033[0m Tempo esgotado\n", 3);
}

TEST(Spinner, DestroyedWhileRunningEndsItsThread) {
  FakeTerminal term(true);
  {
    Spinner sp("x", &term);
    sp.Start();
  }
  std::string out = term.Out();
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(out.size() - 4), "\r\033[K");
}

}  // namespace
}  // namespace qor::ui
