#include "cmd/backup_progress.hpp"

#include <gtest/gtest.h>

#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

TEST(ProgressLine, OffATerminalOneLinePerStepAndNoBytes) {
  testing::FakeTerminal term(false);
  testing::FakeClock clock;
  ProgressLine p(term, clock);
  EXPECT_FALSE(p.live());
  p.Step("configuracao");
  p.Bytes(10, 20);
  p.Step("compactando");
  p.Bytes(3 << 20, 4 << 20);
  p.Clear();
  EXPECT_EQ(term.Out(), "  configuracao...\n  compactando...\n");
}

TEST(ProgressLine, OnATerminalBytesTotalAndRateRedrawnInPlace) {
  testing::FakeTerminal term(true);
  testing::FakeClock clock;
  ProgressLine p(term, clock);
  ASSERT_TRUE(p.live());
  p.Step("compactando");
  clock.Sleep(std::chrono::seconds(2));
  p.Bytes(8 << 20, 32 << 20);
  clock.Sleep(std::chrono::milliseconds(50));
  p.Bytes(9 << 20, 32 << 20);  // too soon after the last drawing: skipped
  clock.Sleep(std::chrono::seconds(2));
  p.Bytes(32 << 20, 32 << 20);
  p.Clear();
  EXPECT_EQ(term.Out(),
            "\r\033[Kcompactando"
            "\r\033[Kcompactando: 8.0 MiB de 32.0 MiB (4.0 MiB/s)"
            "\r\033[Kcompactando: 32.0 MiB de 32.0 MiB (7.9 MiB/s)"
            "\r\033[K");
}

}  // namespace
}  // namespace qor::cmd
