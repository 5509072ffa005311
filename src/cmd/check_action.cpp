// check [componente] [--json]: the host checks an installation needs, as a
// table or one JSON document; fails when any line failed.

#include <string>

#include <fmt/format.h>

#include "base/files.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "platform/check.hpp"

namespace qor::cmd {

namespace {

// The configured ports and external services, when there is a readable
// configuration; the defaults otherwise (a host checked before any install).
Result<config::Config> checkedConfig(Context& ctx) {
  if (!base::PathExists(ctx.config_path)) return config::NewDefault();
  auto text = base::ReadFile(ctx.config_path);
  if (!text) return Fail(Wrapf(text.error(), "lendo configuracao {}: ", ctx.config_path));
  auto cfg = config::ParseYAML(*text);
  if (!cfg) return Fail(Wrapf(cfg.error(), "lendo configuracao {}: ", ctx.config_path));
  return cfg;
}

}  // namespace

Status runCheck(Context& ctx, const Args& args, bool json) {
  const std::string component = args.empty() ? "" : args[0];
  auto stacks = platform::StacksForComponent(ctx, component);
  if (!stacks) return Fail(stacks.error());
  auto cfg = checkedConfig(ctx);
  if (!cfg) return Fail(cfg.error());
  platform::CheckResults results = platform::RunChecks(ctx, *cfg, component);
  results.push_back(platform::ConfigFileCheck(ctx.config_path));
  if (json) {
    ctx.terminal.Write(platform::CheckJSON(results, *stacks));
  } else {
    ctx.terminal.Write(platform::CheckTable(results, ctx.terminal.ColorEnabled()));
  }
  if (!platform::AnyFailed(results)) return {};
  size_t failed = 0;
  for (const auto& r : results) failed += r.level == platform::CheckLevel::Fail ? 1 : 0;
  return Fail(Errorf("{} verificacao(oes) falharam", failed));
}

}  // namespace qor::cmd
