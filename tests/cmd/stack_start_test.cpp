// start on a fake clock and a temporary root: the manager's health wait runs
// its full 300 seconds when the stack does not come up, and the command still
// succeeds.

#include <chrono>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "base/strings.hpp"
#include "fakes/context.hpp"

namespace qor::cmd {
namespace {

using qor::testing::FakeContext;

TEST(StartHealthWait, ManagerNotInstalledWaitsItsFullLimitThenSucceeds) {
  FakeContext fc;
  config::Config cfg = config::NewDefault();
  cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
  ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));

  const auto start = fc.clock.Now();
  auto st = runStart(fc.ctx, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fc.clock.Now() - start).count(), 300);

  // Nothing is installed below the temporary root: the only commands are the
  // health polls of the manager stack, every 5 seconds.
  size_t ps = 0;
  for (const auto& c : fc.runner.calls) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    ASSERT_GE(c.argv.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(c.argv.begin() + 1, c.argv.begin() + 7),
              (std::vector<std::string>{"compose", "-f", fc.ctx.paths.ConfigDir() + "/docker-compose-manager.yml",
                                        "-p", "qor-manager", "ps"}));
    ++ps;
  }
  EXPECT_EQ(ps, 60u);

  auto tick = [](const std::string& m) { return "\033[32m✓\033[0m " + m + "\n"; };
  EXPECT_EQ(fc.term.Out(), tick("Database iniciado") + tick("S3 Storage iniciado") + tick("Manager iniciado") +
                               tick("Worker Agent iniciado") + tick("Alert Report iniciado") +
                               "\033[31m✗\033[0m Aguardando manager ficar healthy...\n" +
                               "\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n"
                               "  Use 'qorctl status' para verificar o estado.\n");
  EXPECT_NE(fc.term.Err().find("level=WARN msg=\"manager nao ficou healthy, inicializacao dos tenants ignorada\""),
            std::string::npos)
      << fc.term.Err();
}

TEST(StartHealthWait, UnknownServiceStopsBeforeAnyCommand) {
  FakeContext fc;
  config::Config cfg = config::NewDefault();
  cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
  ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));
  auto st = runStart(fc.ctx, {"console"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("servico desconhecido: console\n")) << st.error().message();
  EXPECT_TRUE(fc.runner.calls.empty());
  EXPECT_EQ(fc.term.Out(), "");
}

}  // namespace
}  // namespace qor::cmd
