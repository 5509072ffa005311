// Test-only program: asks a fixed series of questions through the prompt
// layer so that an end-to-end test can drive real raw mode, redraws and the
// restoring of the terminal under a pseudo-terminal (or with piped lines).
// It prints what it got and the terminal's mode afterwards.

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"

namespace {

std::string TTYState() {
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return "TTY none";
  return fmt::format("TTY echo={} icanon={} isig={}", (t.c_lflag & ECHO) ? 1 : 0, (t.c_lflag & ICANON) ? 1 : 0,
                     (t.c_lflag & ISIG) ? 1 : 0);
}

int Finish(qor::base::Terminal& term, const qor::Error& e) {
  term.Print("ERROR {}\n{}\n", e.message(), TTYState());
  return 1;
}

}  // namespace

int main() {
  using namespace qor;
  base::ProcessTerminal term;

  std::vector<std::string> modes;
  for (int i = 1; i <= 12; ++i) modes.push_back(fmt::format("opcao-{:02}", i));
  auto sel = ui::PromptSelect(term, "Escolha uma opcao", modes);
  if (!sel) return Finish(term, sel.error());

  auto pw = ui::PromptPassword(term, "Senha do banco", "");
  if (!pw) return Finish(term, pw.error());

  auto threads = ui::PromptInt(term, "Threads", 5, [](int64_t v) -> Status {
    if (v < 1 || v > 100) return Fail(Error("threads deve ser entre 1 e 100"));
    return {};
  });
  if (!threads) return Finish(term, threads.error());

  bool yes = ui::PromptConfirm(term, "Confirma");

  ui::Spinner sp("Aplicando...", term);
  sp.Start();
  sp.Stop(true);

  term.Print("RESULT select={} password={} threads={} confirm={}\n{}\n", *sel, *pw, *threads, yes ? "yes" : "no",
             TTYState());
  return 0;
}
