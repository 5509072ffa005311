// Drives a real program under a pseudo-terminal: raw mode, key handling,
// redraws and the restoring of the terminal happen for real here.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pty_session.hpp"

namespace qor::testing {
namespace {

#ifdef QOR_PROMPT_DRIVER
const char* const kDriver = QOR_PROMPT_DRIVER;
#else
constexpr const char* kDriver = "";
#endif

// The bytes a terminal sends for the arrow keys: three for each press, so the prompt has to put a
// key together from several bytes.
constexpr const char* kDown = "\033[B";
constexpr const char* kUp = "\033[A";

TEST(PtyPrompts, SelectMaskedPasswordValidationAndConfirm) {
  PtySession s({kDriver});
  ASSERT_TRUE(s.started());

  ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
  std::string keys;
  // Eleven presses from the first of twelve entries reach the last, and one press up goes back to
  // opcao-11. The driver reports the index counted from zero, hence select=10.
  for (int i = 0; i < 11; ++i) keys += kDown;
  s.Send(keys + kUp + "\r");

  ASSERT_TRUE(s.WaitFor("Senha do banco")) << s.out();
  s.Send("\r");  // empty: refused, prompt stays
  ASSERT_TRUE(s.WaitFor("valor nao pode ser vazio")) << s.out();
  s.Send("s3cret\r");

  ASSERT_TRUE(s.WaitFor("Threads")) << s.out();
  s.Send("500\r");
  ASSERT_TRUE(s.WaitFor("threads deve ser entre 1 e 100")) << s.out();
  // Ctrl-U erases the refused 500, which is still on the line. The literal is split because a hex
  // escape takes every hex digit after it: joined, the 50 would become part of the escape.
  s.Send(
      "\x15"
      "50\r");

  ASSERT_TRUE(s.WaitFor("Confirma")) << s.out();
  s.Send("y\r");

  ASSERT_TRUE(s.WaitFor("RESULT select=10 password=s3cret threads=50 confirm=yes")) << s.out();
  ASSERT_TRUE(s.WaitFor("TTY echo=1 icanon=1 isig=1")) << s.out();
  EXPECT_EQ(s.Finish(), 0);

  const std::string& out = s.out();
  // The RESULT line prints the password in clear, so the search for an echoed secret has to stop
  // just before it.
  std::string before = out.substr(0, out.find("RESULT"));
  // Raw mode: the terminal did not echo the secret; the prompt drew stars.
  EXPECT_EQ(before.find("s3cret"), std::string::npos) << before;
  // Six stars, one for each character of s3cret.
  EXPECT_NE(before.find("******"), std::string::npos);
  // The list scrolled: the last entry and its position were drawn, the
  // chosen entry was the one above it.
  EXPECT_NE(before.find("opcao-12"), std::string::npos);
  EXPECT_NE(before.find("(12/12)"), std::string::npos);
  EXPECT_NE(before.find("\033[32m✔\033[0m opcao-11"), std::string::npos);
  EXPECT_NE(before.find("\033[32m✓\033[0m Aplicando...\r\n"), std::string::npos);
}

TEST(PtyPrompts, InterruptRestoresTheTerminal) {
  // Pass 0 interrupts the list, after a key has already moved it; pass 1 interrupts the password
  // with three characters typed.
  for (int at : {0, 1}) {
    PtySession s({kDriver});
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
    if (at == 0) {
      s.Send(std::string(kDown) + "\x03");
    } else {
      s.Send("\r");
      ASSERT_TRUE(s.WaitFor("Senha do banco")) << s.out();
      s.Send("abc\x03");
    }
    ASSERT_TRUE(s.WaitFor("ERROR ^C")) << s.out();
    ASSERT_TRUE(s.WaitFor("TTY echo=1 icanon=1 isig=1")) << s.out();
    // Status 1 shows that the driver handled Ctrl-C and exited by itself; Finish returns -1 for a
    // process that a signal ended.
    EXPECT_EQ(s.Finish(), 1);
  }
}

TEST(PtyPrompts, EndOfInputRestoresTheTerminal) {
  PtySession s({kDriver});
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Senha do banco")) << s.out();
  // Ctrl-D on a line with nothing typed yet, which the driver reports as ^D and not as an empty
  // password.
  s.Send("\x04");
  ASSERT_TRUE(s.WaitFor("ERROR ^D")) << s.out();
  ASSERT_TRUE(s.WaitFor("TTY echo=1 icanon=1 isig=1")) << s.out();
  EXPECT_EQ(s.Finish(), 1);
}

TEST(PtyPrompts, EndedBySignalRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    PtySession s({kDriver});
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
    s.Send("\r");
    ASSERT_TRUE(s.WaitFor("Senha do banco")) << s.out();
    // Without this check the last one could pass on a terminal that had never left its normal
    // mode.
    ASSERT_EQ(s.LocalFlags() & (ECHO | ICANON), 0u) << "prompt not in raw mode";
    ::kill(s.pid(), sig);
    EXPECT_EQ(s.Finish(), -1) << "ended by the signal";
    // The session still holds the master side open, so the mode can be read after the program is
    // gone.
    EXPECT_EQ(s.LocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "mode left raw";
  }
}

TEST(PipedPrompts, AnswersFromAPipe) {
  // On a pipe the list is answered by number, counted from one: 11 gives select=10. The 500 is
  // refused and the next line, 50, answers the repeated question. Standard error is merged in so
  // that one string holds the whole conversation.
  std::string cmd = fmt::format("printf '11\\npw\\n500\\n50\\ny\\n' | {} 2>&1", kDriver);
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // A shell pipeline ends with the status of its last command, here the driver and not printf.
  int status = ::pclose(f);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("RESULT select=10 password=pw threads=50 confirm=yes\nTTY none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  12) opcao-12\n"), std::string::npos) << out;
  EXPECT_NE(out.find("threads deve ser entre 1 e 100"), std::string::npos) << out;
  // No frames, no redraws and no colours on a pipe: the spinner's final line
  // is plain text.
  EXPECT_NE(out.find("✓ Aplicando...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\033"), std::string::npos) << "escape sequences written to a pipe";
}

}  // namespace
}  // namespace qor::testing
