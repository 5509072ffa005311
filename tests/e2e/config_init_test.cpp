// A first unattended install without a hand-written file: `config init`,
// `config set` for what only the operator knows, then `install --yes`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/reader.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

// Builds on the install fixture and adds the Debian release file. No configuration is written
// here, because creating it is what the tests are about.
class ConfigInit : public InstallSandboxTest {
 protected:
  void SetUp() override {
    InstallSandboxTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself
    // before it uses the sandbox.
    if (IsSkipped()) return;
    sb_.WriteHostFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  }
  // Parses the file as it stands, which also works while required values are still missing, as
  // they are right after config init. If parsing fails, the test is marked as failed and an empty
  // Config returned; an ASSERT cannot be used in a function that returns a value.
  config::Config saved() {
    auto cfg = config::ParseYAML(sb_.ReadHostFile(kInstalledConfig));
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg.value_or(config::Config{});
  }
};

TEST_F(ConfigInit, BareHostToInstalledPlatformWithoutAnEditor) {
  // Before: config set says how to start the file.
  auto early = sb_.Run({"config", "set", "tenant.slug", "acme"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.err.find("Erro: arquivo de configuracao nao encontrado: /opt/qor/etc/qor.yml\n\n"
                           "Execute 'qorctl config init [componente]' para criar a configuracao com os valores "
                           "padrao\n(ou 'qorctl install' para o assistente).\n"),
            std::string::npos)
      << early.err;

  auto init = sb_.Run({"config", "init", "full"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(sb_.HostMode(kInstalledConfig), 0600u);
  const auto cfg = saved();
  EXPECT_TRUE(config::IsGeneratedCryptKey(cfg.Crypt.Key));
  EXPECT_EQ(cfg.Tenant.AdminPassword.size(), 16u);
  EXPECT_EQ(cfg.Services.ManagerDB.Password.size(), 24u);
  EXPECT_EQ(cfg.Services.ManagerMinio.SecretKey.size(), 24u);
  // Names the generated secrets by key and lists the two values that cannot be generated. They are
  // the ones set further down before the install.
  EXPECT_EQ(init.out,
            "Configuracao criada em /opt/qor/etc/qor.yml (0600) com os valores padrao para 'full'.\n"
            "Segredos gerados e guardados no arquivo (nao exibidos): tenant.admin_password, "
            "services.manager_db.password, services.manager_redis.password, services.manager_minio.secret_key, "
            "services.worker_db.password, services.worker_redis.password, services.alert_redis.password, crypt.key\n"
            "Veja os valores com 'qorctl config show' e mude-os com 'qorctl config set CHAVE VALOR'\n"
            "(para um segredo: 'qorctl config set CHAVE -').\n\n"
            "Falta definir antes de instalar:\n"
            "  - tenant.slug eh obrigatorio\n"
            "  - manager.balancer_url eh obrigatorio\n\n"
            "Depois: qorctl install full --yes\n");
  // The secrets are new in each run, so they are taken from the saved file instead of being
  // written here as literals.
  for (const std::string& secret : config::Secrets(cfg)) {
    EXPECT_EQ(init.out.find(secret), std::string::npos);
    EXPECT_EQ(init.err.find(secret), std::string::npos);
  }

  // A second init changes nothing.
  const std::string first = sb_.ReadHostFile(kInstalledConfig);
  // Asks for another component, and the existing file still wins. Overwriting it would replace the
  // generated key and passwords.
  auto again = sb_.Run({"config", "init", "manager"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("Erro: /opt/qor/etc/qor.yml ja existe; nada foi alterado.\n"), std::string::npos)
      << again.err;
  EXPECT_EQ(sb_.ReadHostFile(kInstalledConfig), first);

  ASSERT_EQ(sb_.Run({"config", "set", "tenant.slug", "acme"}).exit_code, 0);
  // With "-" the value comes from standard input, which keeps it off the command line. The final
  // newline is not part of it, as the check after the install shows.
  ASSERT_EQ(sb_.Run({"config", "set", "tenant.admin_password", "-"}, "Chosen-Admin-Pw\n").exit_code, 0);
  ASSERT_EQ(sb_.Run({"config", "set", "manager.balancer_url", "https://172.17.0.1:443"}).exit_code, 0);

  // Both values reported as missing are set by now, so --yes can go through without a question.
  auto install = sb_.Run({"install", "full", "--yes", "--skip-checks"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const auto done = saved();
  EXPECT_EQ(done.Crypt.Key, cfg.Crypt.Key) << "the generated key is the one installed";
  EXPECT_EQ(done.Tenant.AdminPassword, "Chosen-Admin-Pw");
  // Never set by this test: the install takes it from manager.balancer_url.
  EXPECT_EQ(done.Worker.ConsoleURL, "https://172.17.0.1:443");
  // The newlines on both sides make this a match of the whole line, not of a longer name or value.
  EXPECT_NE(sb_.ReadHostFile("/etc/zolt/manager/config/.env").find("\nCRYPT_KEY=" + cfg.Crypt.Key + "\n"),
            std::string::npos);

  // The tenant exists now: its keys are fixed.
  auto late = sb_.Run({"config", "set", "tenant.slug", "globex"});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("Erro: tenant.slug nao pode mais ser alterado: o tenant ja foi criado com o valor atual "
                          "(stacks instaladas: manager, worker). Nada foi alterado.\n"),
            std::string::npos)
      << late.err;
}

// One component: only what it needs is generated and asked for; an unknown
// component and a link at the file's name change nothing.
TEST_F(ConfigInit, ComponentsAndRefusals) {
  // This component lacks nothing after its two secrets are generated, so the output says it is
  // ready instead of listing values to define.
  auto r = sb_.Run({"config", "init", "alert-report"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(nao exibidos): services.alert_redis.password, crypt.key\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPronto para: qorctl install alert-report --yes\n"), std::string::npos) << r.out;
  EXPECT_TRUE(saved().Services.ManagerDB.Password.empty());

  // Needs a path of its own, as the default file exists by now. The printed next step repeats that
  // path and turns "worker" into the component name worker-agent.
  auto other = sb_.Run({"--config", "/opt/prepared/qor.yml", "config", "init", "worker"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.out.find("  - worker.console_url eh obrigatorio\n"), std::string::npos) << other.out;
  EXPECT_NE(other.out.find("Depois: qorctl --config /opt/prepared/qor.yml install worker-agent --yes\n"),
            std::string::npos)
      << other.out;

  // The default file exists here too, but the error is about the component, so the name is checked
  // first.
  auto unknown = sb_.Run({"config", "init", "fulll"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("Erro: componente desconhecido: 'fulll'\nComponentes disponiveis: full, manager, "),
            std::string::npos)
      << unknown.err;

  // A dangling link where the file would go is not followed.
  sb_.WriteHostFile("/opt/qor/etc/.keep", "", 0600);
  // The target does not exist, so a check that follows links would find the name free, and writing
  // would create the file at the target.
  ASSERT_EQ(::symlink("/opt/qor/elsewhere.yml", sb_.HostPath("/opt/qor/etc/linked.yml").c_str()), 0);
  auto linked = sb_.Run({"--config", "/opt/qor/etc/linked.yml", "config", "init"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_NE(linked.err.find("Erro: /opt/qor/etc/linked.yml ja existe"), std::string::npos) << linked.err;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/elsewhere.yml"));
}

}  // namespace
}  // namespace qor::testing
