/*
 * Checks what `qorctl update --check` reports and refuses: equal, newer and older versions,
 * manifests with a bad date or signature, an untrusted server certificate and broken answers. A
 * test sets up what the server offers, runs the command and compares its messages and the
 * sandbox's files. An accepted manifest leaves its creation time in a record file, and later runs
 * are measured against it. The order of Publish calls and runs therefore matters in the tests on
 * replayed and future-dated manifests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "selfupdate/update_e2e.hpp"

namespace qor::testing {
namespace {

TEST_F(UpdateE2E, CheckWithTheSameVersionPublished) {
  Publish(own_version_, Build("same"));
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Voce ja esta na versao mais recente: " + own_version_ + "\n");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckReportsANewerVersionWithoutDownloading) {
  Publish("v999.0.0", Build("newer"));
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A newer version gives exit code 0, just as being up to date does, so a caller has to read the
  // text to tell them apart.
  EXPECT_EQ(r.out, "Nova versao disponivel: v999.0.0 (atual: " + own_version_ +
                       ")\nExecute 'qorctl update' para atualizar.\n");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckDoesNotOfferAnOlderVersion) {
  Publish("v0.0.0", Build("older", "v0.0.0"));
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Voce ja esta na versao mais recente: " + own_version_ +
                       "\nA versao publicada (v0.0.0) e anterior a esta; 'qorctl update --allow-downgrade' volta a "
                       "ela.\n");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckRefusesAReplayedOlderManifest) {
  const std::string record = "/opt/qor/var/qorctl-update-created";
  Publish("v999.0.0", Build("newer"), "", &TestKey(), "2026-05-01T10:00:00Z");
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A check installs nothing, yet it already records the creation time of the manifest it
  // accepted; the replay refusal below rests on this.
  EXPECT_EQ(sb_.ReadHostFile(record), "2026-05-01T10:00:00Z\n");
  struct stat st {};
  ASSERT_EQ(::stat(sb_.HostPath(record).c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
  // record must be readable and writable by its owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The last-but-one manifest, validly signed, served again.
  Publish("v999.0.0", Build("newer"), "", &TestKey(), "2026-04-01T10:00:00Z");
  // Both forms of the command must refuse. The version is the same as before, so the date alone
  // decides: 2026-04-01 lies before the recorded 2026-05-01.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--check"}, {"update"}}) {
    SCOPED_TRACE(args.size());
    r = Qorctl(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("manifesto recusado: criado em 2026-04-01T10:00:00Z, antes do mais recente ja aceito "
                         "(2026-05-01T10:00:00Z); o servidor de download esta servindo um manifesto antigo\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdateE2E, FutureDatedManifestIsRefusedAndTheNextReleaseIsTaken) {
  // Signed on a machine whose clock was decades ahead.
  const std::string record = "/opt/qor/var/qorctl-update-created";
  Publish("v999.0.0", Build("from-the-future", "v999.0.0"), "", &TestKey(), "2098-01-01T00:00:00Z");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--check"}, {"update"}}) {
    SCOPED_TRACE(args.size());
    auto r = Qorctl(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("manifesto recusado: criado em 2098-01-01T00:00:00Z, depois do horario atual deste host ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("); o relogio da maquina que assinou a versao ou o deste host esta errado\n"),
              std::string::npos)
        << r.err;
    // The refusal has to blame a clock. Naming the download server belongs to the replay case,
    // where the manifest is too old.
    EXPECT_EQ(r.err.find("servidor de download"), std::string::npos) << r.err;
    // A refused manifest must leave no record. Were 2098-01-01 stored, the correctly dated release
    // of 2026-06-01 below would be refused as older than the newest accepted one.
    EXPECT_FALSE(sb_.HostExists(record));
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();

  // The release after it, signed with a right clock, goes in.
  std::string fix = Build("the-fix", "v999.0.1");
  // This date has to lie before the current time the command sees, or the manifest would be
  // refused as future-dated as well.
  Publish("v999.0.1", fix, "", &TestKey(), "2026-06-01T00:00:00Z");
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Nova versao disponivel: v999.0.1 (atual: " + own_version_ +
                       ")\nExecute 'qorctl update' para atualizar.\n");
  // The check above has already accepted a manifest of this date, so this run also shows that an
  // equal creation time passes; an earlier one is what gets refused.
  r = Qorctl({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\033[32m✓\033[0m Atualizado para versao v999.0.1\n");
  EXPECT_EQ(base::ReadFile(sb_.HostPath(kInstalled)).value_or(""), fix);
  EXPECT_EQ(sb_.ReadHostFile(record), "2026-06-01T00:00:00Z\n");
}

TEST_F(UpdateE2E, CheckNeverGoesThroughALinkAtItsRecord) {
  const std::string record = "/opt/qor/var/qorctl-update-created";
  // The target holds a well-formed date older than the manifest's. If the link were followed, the
  // date would be accepted and the file overwritten with 2026-05-01, which the last read would
  // reveal.
  sb_.WriteHostFile("/etc/zolt/precious", "2026-01-01T00:00:00Z\n");
  std::filesystem::create_directories(std::filesystem::path(sb_.HostPath(record)).parent_path());
  // The target is written as a path inside the sandbox, while the link is created through its host
  // path.
  ASSERT_EQ(::symlink("/etc/zolt/precious", sb_.HostPath(record).c_str()), 0);
  Publish("v999.0.0", Build("newer"), "", &TestKey(), "2026-05-01T10:00:00Z");
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: o registro da ultima atualizacao " + record +
                       " e um link simbolico, que nunca e seguido; remova-o\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/precious"), "2026-01-01T00:00:00Z\n");
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckTakesNoTrustRootsFromTheEnvironment) {
  // The system's bundle no longer holds the test authority; the variables
  // name it, and are not listened to.
  UpdateServer other(0, {}, false);
  // The bundle stays a readable certificate file, but with the authority of another server, so the
  // failure is one of trust and not of a missing file.
  sb_.WriteHostFile("/etc/ssl/certs/ca-certificates.crt", base::ReadFile(other.CAFile()).value());
  Publish("v999.0.0", Build("newer"));
  // Both variables point at the authority that would make the connection succeed. If either were
  // honoured, the manifest would be requested and the checks below would fail.
  auto r = Qorctl({"update", "--check"},
                  {{"SSL_CERT_FILE", server_->CAFile()}, {"SSL_CERT_DIR", base::DirName(server_->CAFile())}});
  EXPECT_EQ(r.exit_code, 1);
  // The context once, not twice.
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: Get "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("certificado do servidor recusado"), std::string::npos) << r.err;
  // The certificate is rejected during the TLS handshake, before an HTTP request is sent, so the
  // server sees no path.
  EXPECT_FALSE(Requested("/qorctl-latest.json"));
  ExpectUntouched();
}

TEST_F(UpdateE2E, CheckFailuresCarryTheCommandsContext) {
  // No manifest route: the server answers 404.
  auto r = Qorctl({"update", "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: servidor retornou status 404\n"), std::string::npos) << r.err;

  // The signature covers the same bytes that are served as the body. It verifies, and the run gets
  // as far as decoding them.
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
  // With `--check` stdout stays empty on this refusal, whereas a plain `update` prints its
  // crossed-out progress line.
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
