#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/service_helpers.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"

namespace qor::cmd {

Status runGenerate(Context& ctx, const Args&, const std::string& stack) {
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(cfg.error());

  // --stack takes the same words as the other commands that name a stack.
  std::vector<const base::StackEntry*> stacks = base::Stacks().OperatorOrder();
  if (!stack.empty()) {
    auto entry = resolveStackWord(stack);
    if (!entry) return Fail(entry.error());
    stacks = {*entry};
  }
  auto& term = ctx.terminal;
  for (const auto* e : stacks) {
    const std::string name(e->Stack);
    // The text the deployment plan writes for the stack.
    auto text = compose::RenderStack(*cfg, name);
    if (!text) return Fail(text.error());
    term.Write(fmt::format("# === Stack: {} ===\n{}\n", name, *text));
  }
  return {};
}

}  // namespace qor::cmd
