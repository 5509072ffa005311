/*
 * Trims and lower-cases what the operator typed, looks it up in the stack catalogue, and runs the
 * health waits over stacks already brought up. Both resolvers try FindWord first and
 * FindStackOrUnit second; namedOrAllStacks builds on resolveStackWord. waitForStacks goes through
 * waitHealthyWithSpinner stack by stack and collects failures as NotHealthy records, which
 * printNotHealthy and notHealthyNames turn into text. Nothing is kept between calls.
 */
#include "cmd/service_helpers.hpp"

#include <algorithm>
#include <cctype>

#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "service/manager.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

std::string lowerTrimmed(std::string_view arg) {
  std::string s = base::TrimSpace(arg);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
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
  // The lookup is only a test here: what goes back is the trimmed, lower-cased name, not the
  // entry's stack.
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
  // Only the first word is read; further words are ignored without an error.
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

std::vector<NotHealthy> waitForStacks(base::Context& ctx, service::Manager& mgr, const std::vector<std::string>& stacks,
                                      std::chrono::seconds limit,
                                      const std::function<void(const std::string& stack)>& onUp) {
  std::vector<NotHealthy> out;
  const auto deadline = ctx.clock.Now() + limit;
  for (const auto& stack : stacks) {
    const auto now = ctx.clock.Now();
    // Rounded up so that a fraction of a second still counts: with a limit of 300 s and 120.4 s
    // gone, 179.6 s becomes 180 s. Past the deadline it is 0 rather than negative, and WaitHealthy
    // is still called with it.
    const auto left =
        now < deadline ? std::chrono::ceil<std::chrono::seconds>(deadline - now) : std::chrono::seconds(0);
    auto st = waitHealthyWithSpinner(ctx, stack, left, [&mgr, &stack, left] { return mgr.WaitHealthy(stack, left); });
    if (!st) {
      // The lines printed for it are dropped under -q: the record is what
      // reaches a quiet run's standard error.
      ctx.logger.Warn("stack nao ficou healthy", {{"stack", stack}, {"error", st.error()}});
      // The text gives the whole limit, not `left`, since the time was shared by the stacks before
      // this one.
      out.push_back({stack, Wrapf(st.error(), "nao ficou healthy em {}: ", base::FormatDuration(limit))});
      continue;
    }
    // Calling an empty std::function throws, and the default argument is an empty one.
    if (onUp) onUp(stack);
  }
  return out;
}

void printNotHealthy(base::Terminal& term, const std::string& head, const std::vector<NotHealthy>& unhealthy) {
  term.Write("\n" + term.Styled(base::Style::Failure, head) + "\n");
  for (const auto& u : unhealthy) term.Print("  - {}: {}\n", base::Stacks().DisplayName(u.stack), u.error);
  // front() needs at least one element; the hint names the first stack of the list.
  if (!unhealthy.empty()) {
    term.Print("  Use 'qorctl status' e 'qorctl logs {}' para investigar.\n", unhealthy.front().stack);
  }
}

std::string notHealthyNames(const std::vector<NotHealthy>& unhealthy) {
  std::vector<std::string> names;
  for (const auto& u : unhealthy) names.push_back(u.stack);
  return base::Join(names, ", ");
}

std::string stackWordList() { return base::Join(base::Stacks().ServiceKeys(), ", "); }

std::vector<std::string> serviceArgCompletions() {
  auto words = base::Stacks().ServiceKeys();
  words.emplace_back("all");
  return words;
}

Result<config::Config> loadConfigFile(base::Context& ctx) {
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));
  return cfg;
}

}  // namespace qor::cmd
