// `config set KEY -`: a secret from standard input, typed twice without echo
// at a terminal or piped in, never on the command line.

#include <gtest/gtest.h>
#include <termios.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "fakes/sandbox.hpp"
#include "pty_session.hpp"

namespace qor::testing {
namespace {

// Each test runs `config set KEY -` against a configuration file seeded in a sandbox, then reads
// that same file back. It is parsed through load() where a value should have changed, and compared
// as raw text through file() where nothing should have. The first test passes the input as a
// string; the second drives a pseudo-terminal, waiting for prompts and typing answers. Steps
// inside a test build on one another: each baseline is taken after the successful sets before it.
class ConfigStdin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.WriteHostFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    sb_.AddFake("docker");
    config::Config c = config::NewDefault();
    // Differs from the 64 'e' characters set later, so that check cannot pass on the seeded key.
    c.Crypt.Key = std::string(64, 'a');
    c.Services.ManagerDB.Password = "Old-Db-Secret";
    sb_.WriteHostFile("/opt/qor/etc/qor.yml", config::Marshal(c).value(), 0600);
  }
  config::Config load() { return config::Load(sb_.HostPath("/opt/qor/etc/qor.yml")).value(); }
  std::string file() { return sb_.ReadHostFile("/opt/qor/etc/qor.yml"); }
  Sandbox sb_;
};

// Piped in: the whole input without its last line break; an input that ends
// without a value, or holds a second line, changes nothing.
TEST_F(ConfigStdin, PipedValue) {
  auto r = sb_.Run({"config", "set", "services.worker_db.password", "-"}, "Piped-Secret 9!\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(load().Services.WorkerDB.Password, "Piped-Secret 9!");
  // The mask has eight asterisks for a value of 15 characters, so it does not give away the
  // length.
  EXPECT_TRUE(r.out.starts_with("services.worker_db.password = ********\n")) << r.out;
  EXPECT_EQ(r.out.find("Piped-Secret"), std::string::npos);
  EXPECT_EQ(r.err.find("Piped-Secret"), std::string::npos);

  // A carriage return and line feed count as one line break: 66 bytes go in and 64 must come back.
  const std::string key(64, 'e');
  ASSERT_EQ(sb_.Run({"config", "set", "crypt.key", "-"}, key + "\r\n").exit_code, 0);
  EXPECT_EQ(load().Crypt.Key, key);

  const std::string before = file();
  struct Case {
    std::string input, err;
  };
  // A lone line break leaves no value once it is taken off. "one\ntwo\n" loses only its last
  // break, so the inner 0x0a reaches the value check. 70000 bytes exceed the 65536 limit.
  for (const auto& c : std::vector<Case>{
           {"", "Erro: a entrada padrao terminou sem um valor; nada foi alterado\n"},
           {"\n", "Erro: a entrada padrao terminou sem um valor; nada foi alterado\n"},
           {"one\ntwo\n",
            "Erro: definindo services.worker_db.password: o valor contem um caractere de controle (0x0a)"},
           {std::string(70000, 'x'), "Erro: valor lido da entrada padrao maior que 65536 bytes; nada foi alterado\n"},
       }) {
    auto bad = sb_.Run({"config", "set", "services.worker_db.password", "-"}, c.input);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
    EXPECT_EQ(file(), before);
  }
}

// At a terminal: asked twice, nothing of it echoed, the terminal restored;
// two different answers change nothing.
TEST_F(ConfigStdin, TypedTwiceAtATerminalWithoutEcho) {
  {
    PtySession s(sb_.CommandLine({"config", "set", "services.manager_db.password", "-"}));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(
        s.Answer({Ask("Valor de services.manager_db.password (nao aparece na tela): ", "Typed-Secret-1"),
                  Ask("Repita o valor: ", "Typed-Secret-1"), Shown("services.manager_db.password = ********")}));
    EXPECT_EQ(s.Finish(), 0) << s.out();
    EXPECT_EQ(s.out().find("Typed-Secret"), std::string::npos) << s.out();
    // The transcript is cut between the two prompts because the final confirmation prints
    // asterisks of its own, after the second prompt.
    const auto asked = s.out().find("(nao aparece na tela): ");
    const auto again = s.out().find("Repita o valor: ");
    // If the first prompt is missing, `asked` is npos and this stops the test before substr would
    // throw.
    ASSERT_LT(asked, again);
    EXPECT_EQ(s.out().substr(asked, again - asked).find('*'), std::string::npos) << "no mask per character either";
    // Comparing with both bits, not just testing for non-zero, fails when either echo or line mode
    // stays off.
    EXPECT_EQ(s.LocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "terminal left raw";
  }
  EXPECT_EQ(load().Services.ManagerDB.Password, "Typed-Secret-1");

  const std::string before = file();
  {
    PtySession s(sb_.CommandLine({"config", "set", "services.manager_db.password", "-"}));
    ASSERT_TRUE(s.Answer({Ask("(nao aparece na tela): ", "First-One"), Ask("Repita o valor: ", "Other-One"),
                          Shown("Erro: os dois valores digitados sao diferentes; nada foi alterado")}));
    EXPECT_EQ(s.Finish(), 1);
    EXPECT_EQ(s.LocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
  }
  {
    // Ctrl-C while typing ends the command as Ctrl-C ends any other.
    PtySession s(sb_.CommandLine({"config", "set", "services.manager_db.password", "-"}));
    // Waiting for the prompt puts the interrupt inside the reading of the value, not before the
    // command has asked.
    ASSERT_TRUE(s.Answer({Shown("(nao aparece na tela): ")}));
    s.Send("abc\x03");
    // The terminal turns the newline into "\r\n" on output, hence the carriage return here.
    ASSERT_TRUE(s.Answer({Shown("Interrompido (Ctrl-C): nada foi alterado\r\n")}));
    // 130 is the shell convention for an interrupt: 128 plus SIGINT's number, 2.
    EXPECT_EQ(s.Finish(), 130);
    EXPECT_EQ(s.out().find("Erro:"), std::string::npos) << s.out();
    EXPECT_EQ(s.LocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
  }
  // One comparison covers both the mismatch and the interrupt, as `before` was taken ahead of
  // them.
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace qor::testing
