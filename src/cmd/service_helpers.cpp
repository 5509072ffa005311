#include "cmd/service_helpers.hpp"

#include <algorithm>
#include <cctype>

#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

std::string lowerTrimmed(std::string_view arg) {
  std::string s = base::TrimSpace(arg);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::vector<std::string>> resolveServiceArg(std::string_view arg) {
  const std::string name = lowerTrimmed(arg);
  if (name.empty() || name == "all") return std::vector<std::string>{};
  // A stack name, service key or short form names its stack; a unit name
  // passes as typed.
  if (const auto* e = base::Stacks().FindWord(name)) return std::vector<std::string>{std::string(e->Stack)};
  if (base::Stacks().FindStackOrUnit(name)) return std::vector<std::string>{name};
  return Fail(
      Errorf("servico desconhecido: {}\nServicos disponiveis: {}", name, base::Join(serviceArgCompletions(), ", ")));
}

Result<const base::StackEntry*> resolveStackWord(std::string_view word) {
  const std::string name = lowerTrimmed(word);
  if (const auto* e = base::Stacks().FindWord(name)) return e;
  if (const auto* e = base::Stacks().FindStackOrUnit(name)) return e;
  return Fail(Errorf("stack desconhecida: {}\nStacks disponiveis: {}", word, stackWordList()));
}

Result<std::vector<const base::StackEntry*>> namedOrAllStacks(const std::vector<std::string>& args) {
  if (args.empty()) return base::Stacks().Resolve({});
  auto entry = resolveStackWord(args[0]);
  if (!entry) return Fail(entry.error());
  return std::vector<const base::StackEntry*>{*entry};
}

Status waitHealthyWithSpinner(base::Context& ctx, const std::string& stack, std::chrono::seconds limit,
                              const std::function<Status()>& wait) {
  ui::Spinner sp(fmt::format("Aguardando {} ficar healthy...", stack), ctx.terminal);
  sp.ShowElapsed(ctx.clock, limit);
  sp.Start();
  auto st = wait();
  sp.Stop(st.has_value());
  return st;
}

std::string stackWordList() { return base::Join(base::Stacks().ServiceKeys(), ", "); }

std::vector<std::string> serviceArgCompletions() {
  auto words = base::Stacks().ServiceKeys();
  words.emplace_back("all");
  return words;
}

}  // namespace qor::cmd
