/*
 * Runs `qorctl update` end to end and checks what becomes of the installed binary. A test serves a
 * build through Publish, runs the command with Qorctl, then compares exit code, messages and the
 * file at kInstalled. Runs that must leave the old binary in place finish with ExpectUntouched,
 * and Downloaded() tells whether a refusal came before or after the binary was fetched. Messages
 * are matched byte for byte, colour codes included, so rewording the command breaks these tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "selfupdate/update_e2e.hpp"

namespace qor::testing {
namespace {

TEST_F(UpdateE2E, UpdateReplacesTheCopyBehindTheLink) {
  std::string build = Build("new-build");
  Publish("v9.9.9", build);
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\033[32m✓\033[0m Atualizado para versao v9.9.9\n");
  EXPECT_NE(r.err.find("msg=\"nova versao disponivel\" versao=v9.9.9"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"atualizado com sucesso\" versao=v9.9.9"), std::string::npos) << r.err;

  // An unreadable file becomes an empty string and fails the comparison. Inside EXPECT_TRUE a
  // mismatch does not print both binaries.
  EXPECT_TRUE(base::ReadFile(sb_.HostPath(kInstalled)).value_or("") == build);
  std::error_code ec;
  // The link itself has to survive with its relative target. Had the update renamed the new file
  // over the link, read_symlink would fail and give an empty path.
  EXPECT_EQ(std::filesystem::read_symlink(sb_.HostPath(kLink), ec).string(), "../lib/qorctl");
  EXPECT_FALSE(sb_.HostExists(std::string(kInstalled) + ".new"));
  EXPECT_FALSE(sb_.HostExists(std::string(kInstalled) + ".old"));
  // The build's own binary is never the target.
  std::ifstream bin(QORCTL_BIN, std::ios::binary);
  char magic[4] = {0};
  bin.read(magic, 4);
  // The literal is split because E is a hexadecimal digit: in "\x7fELF" it would be read as part
  // of the escape. If the file could not be read, magic is still all zeros and the check fails.
  EXPECT_EQ(std::string(magic, 4),
            "\x7f"
            "ELF");
}

TEST_F(UpdateE2E, UpdateWithTheSameVersionDownloadsNothing) {
  Publish(own_version_, Build("same"));
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\033[32m✓\033[0m Ja esta na versao mais recente: " + own_version_ + "\n");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, UpdateRefusesAnUpperCaseDigestBeforeDownloading) {
  // This first Publish serves to obtain the digest; the second one publishes the same build with
  // that digest in upper case, so "ab12" becomes "AB12".
  std::string sum = Publish("v9.9.9", Build("new-build"));
  std::string upper = sum;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Digits pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Publish("v9.9.9", Build("new-build"), upper);
  server_->ClearRequests();
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\033[31m✗\033[0m Verificando atualizacoes...\n");
  EXPECT_NE(r.err.find("Erro: manifesto recusado: sha256 \"" + upper +
                       "\" fora do formato (64 digitos hexadecimais minusculos)\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, UpdateStopsBeforeTheSwapWithoutARollbackCopy) {
  // A directory planted where the copy of the running binary goes.
  const std::string old = std::string(kInstalled) + ".old";
  // The nested directory makes the obstacle non-empty and gives the later check something to find:
  // had the update cleared the name, `inside` would be gone too.
  std::filesystem::create_directories(sb_.HostPath(old + "/inside"));
  Publish("v9.9.9", Build("new-build"));
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: " + old +
                       " existe e nao e um arquivo comum nem um link; a atualizacao usa esse nome: remova-o (nada foi "
                       "alterado)\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Downloaded());
  EXPECT_TRUE(std::filesystem::is_directory(sb_.HostPath(old + "/inside")));
  std::filesystem::remove_all(sb_.HostPath(old));
  ExpectUntouched();
  auto v = Qorctl({"version"});
  // rfind with position 0 is a prefix test. The trailing space ends the version, so v1.2 would not
  // match an output of v1.20.
  EXPECT_EQ(v.out.rfind("qorctl " + own_version_ + " ", 0), 0u) << v.out;
}

TEST_F(UpdateE2E, UpdateRefusesAManifestWithoutAValidSignature) {
  SigningKey other;
  struct Case {
    std::string name;
    // Null publishes the manifest without a signature, which the command then sees as a 404.
    const SigningKey* key;
    std::string message;
  } cases[] = {
      {"signed with another key", &other,
       "manifesto recusado: assinatura nao confere com a chave publica de atualizacao deste qorctl"},
      {"no signature", nullptr, "manifesto recusado: assinatura indisponivel: servidor retornou status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of the previous case are dropped, so the checks below speak of this run alone.
    server_->ClearRequests();
    Publish("v9.9.9", Build("new-build"), "", c.key);
    auto r = Qorctl({"update"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\033[31m✗\033[0m Verificando atualizacoes...\n");
    EXPECT_NE(r.err.find("Erro: " + c.message + "\n"), std::string::npos) << r.err;
    // Without this, a command that gave up before reaching the server would also satisfy the
    // Downloaded() check.
    EXPECT_TRUE(Requested("/qorctl-latest.json"));
    EXPECT_FALSE(Downloaded());
    ExpectUntouched();
  }
}

TEST_F(UpdateE2E, UpdateTakesAManifestSignedWithTheNextKey) {
  std::string build = Build("next-key-build");
  // Signed with NextTestKey() instead of Publish's default key; the installation has to run to its
  // end all the same.
  Publish("v9.9.9", build, "", &NextTestKey());
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\033[32m✓\033[0m Atualizado para versao v9.9.9\n");
  EXPECT_EQ(base::ReadFile(sb_.HostPath(kInstalled)).value_or(""), build);
}

TEST_F(UpdateE2E, UpdateDoesNotGoBackUnlessAllowed) {
  // v0.0.0 is older than any build of this tree.
  std::string older = Build("older-build", "v0.0.0");
  Publish("v0.0.0", older);
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: a versao publicada v0.0.0 e anterior a esta (" + own_version_ +
                       "); nada foi instalado (use --allow-downgrade para voltar a ela)\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();

  // The published manifest is the one just refused, so the different result comes from the flag
  // alone.
  r = Qorctl({"update", "--allow-downgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\033[32m✓\033[0m Atualizado para versao v0.0.0\n");
  EXPECT_NE(r.err.find("msg=\"voltando a uma versao anterior\" versao=v0.0.0 atual=" + own_version_), std::string::npos)
      << r.err;
  EXPECT_EQ(base::ReadFile(sb_.HostPath(kInstalled)).value_or(""), older);
}

TEST_F(UpdateE2E, UpdatePutsBackABuildThatDoesNotStart) {
  // Signed and with the right digest, but it does not run.
  std::string broken = "#!/bin/sh\nexit 7\n";
  // Pads the script to exactly kMinDownloadBytes + 100 bytes, so that it is not turned away for
  // its size. The script is 17 bytes long, which leaves kMinDownloadBytes + 83 '#' characters;
  // they form a shell comment after `exit 7` and change nothing.
  broken += std::string(selfupdate::kMinDownloadBytes + 100 - broken.size(), '#');
  Publish("v9.9.9", broken);
  auto r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: o novo binario nao iniciou, rollback aplicado: "), std::string::npos) << r.err;
  // The 7 is the script's own exit status, which shows that the new file really was run with
  // `version` before the rollback.
  EXPECT_NE(r.err.find("version falhou (exit status 7)"), std::string::npos) << r.err;
  EXPECT_TRUE(Downloaded());
  // The previous file is back under its name (the swap and the way back are
  // both renames, so the same inode).
  ExpectUntouched();
  auto v = Qorctl({"version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out.rfind("qorctl " + own_version_ + " ", 0), 0u) << v.out;
}

TEST_F(UpdateE2E, TheEverydayBuildTakesNoManifestSignedWithTheTestKey) {
  // Built without a key, it refuses before asking anything; built with the
  // release key, the test key's signature does not verify.
  Install(QORCTL_BIN);
  Publish("v9.9.9", Build("new-build"));
  server_->ClearRequests();
  const std::vector<std::vector<std::string>> runs = {{"update"}, {"update", "--check"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.size());
    auto r = Qorctl(args);
    EXPECT_EQ(r.exit_code, 1);
    // The expected refusal depends on how QORCTL_BIN was built, so a given build exercises one
    // branch only. With a key the manifest has to be fetched before its signature can fail, hence
    // the check for no requests belongs to the other branch.
    if (QOR_MAIN_HAS_UPDATE_KEY) {
      EXPECT_NE(r.err.find("manifesto recusado: assinatura nao confere"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("este qorctl foi compilado sem chave publica de atualizacao e recusa toda atualizacao; "
                           "instale uma versao publicada\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(server_->Requests().empty());
    }
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

}  // namespace
}  // namespace qor::testing
