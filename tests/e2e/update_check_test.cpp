#include <gtest/gtest.h>

#include "selfupdate/update_e2e.hpp"

namespace qor::testing {
namespace {

constexpr size_t kBuildSize = 1048576 + 100;

std::string Build(const std::string& tag) {
  std::string head = "#!/bin/sh\necho " + tag + "\n";
  return head + std::string(kBuildSize - head.size(), '#');
}

TEST_F(UpdateE2E, CheckWithTheSameVersionPublished) {
  Publish(own_version_, Build("same"));
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Voce ja esta na versao mais recente: " + own_version_ + "\n");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckReportsAnotherVersionWithoutDownloading) {
  Publish("v0.0.1-older", Build("older"));
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Nova versao disponivel: v0.0.1-older (atual: " + own_version_ +
                       ")\nExecute 'qorctl update' para atualizar.\n");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckFailuresCarryTheCommandsContext) {
  // No manifest route: the server answers 404.
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: servidor retornou status 404\n"), std::string::npos) << r.err;

  server_->File("manifest.sig", TestKey().Sign("not json"));
  server_->Routes(
      {{"/qorctl-latest.json", {{"body", "not json"}}}, {"/qorctl-latest.json.sig", {{"file", "manifest.sig"}}}});
  r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: decodificando resposta: "), std::string::npos) << r.err;
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckRefusesAManifestSignedWithAnotherKey) {
  SigningKey other;
  Publish("v9.9.9", Build("new-build"), "", &other);
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: manifesto recusado: assinatura nao confere com a chave publica "
                       "de atualizacao deste qorctl\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

}  // namespace
}  // namespace qor::testing
