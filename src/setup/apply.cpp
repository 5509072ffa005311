#include "setup/apply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/terminal.hpp"
#include "compose/generator.hpp"
#include "service/traefik.hpp"
#include "setup/directories.hpp"
#include "setup/envfile.hpp"
#include "setup/install_steps.hpp"
#include "setup/text_diff.hpp"
#include "systemd/manager.hpp"

namespace qor::setup {

namespace {

// What is on disk at `path`. Anything but a regular file (nothing, or the
// directory Docker leaves where a bind-mounted file was missing) is missing.
Status readCurrent(PlannedFile& f) {
  if (!base::IsRegularFile(f.path)) return {};
  auto text = base::ReadFile(f.path);
  if (!text) return Fail(Wrapf(text.error(), "lendo {}: ", f.path));
  f.exists = true;
  f.current = std::move(*text);
  return {};
}

std::optional<ServiceDir> rowOf(const std::string& zolt, const std::string& stack) {
  for (auto& row : ServiceDirsUnder(zolt)) {
    if (row.StackName == stack) return row;
  }
  return std::nullopt;
}

std::string balancerDir(const base::HostPaths& paths) { return base::JoinPath(paths.ConfigDir(), "traefik"); }

const char* kindWord(FileKind k) {
  switch (k) {
    case FileKind::Env: return ".env";
    case FileKind::Compose: return "compose";
    case FileKind::Balancer: return "traefik";
    case FileKind::Unit: return "unit systemd";
  }
  return "";
}

}  // namespace

bool ApplyPlan::Changed() const {
  return std::any_of(files.begin(), files.end(), [](const PlannedFile& f) { return f.Changed(); });
}

std::vector<std::string> ApplyPlan::StacksToRecreate() const {
  std::vector<std::string> out;
  for (const auto& stack : stacks) {
    for (const auto& f : files) {
      if (f.stack == stack && f.kind != FileKind::Unit && f.Changed()) {
        out.push_back(stack);
        break;
      }
    }
  }
  return out;
}

bool ApplyPlan::BalancerRestart() const {
  return std::any_of(files.begin(), files.end(), [](const PlannedFile& f) {
    return f.kind == FileKind::Balancer && f.Changed() && base::BaseName(f.path) == "traefik.yml";
  });
}

Result<ApplyPlan> PlanApply(const config::Config& cfg, const std::vector<std::string>& stacks,
                            const ApplyOptions& opts) {
  auto gen = compose::NewGenerator(cfg);
  if (!gen) return Fail(Wrapf(gen.error(), "criando compose generator: "));
  auto units = systemd::NewManager(opts.paths.SystemdUnits, opts.runner, opts.logger);
  if (!units) return Fail(Wrapf(units.error(), "criando systemd manager: "));

  ApplyPlan plan;
  auto add = [&plan](FileKind kind, const std::string& stack, std::string path, std::string wanted) -> Status {
    PlannedFile f{kind, stack, std::move(path), false, "", std::move(wanted)};
    if (auto st = readCurrent(f); !st) return st;
    plan.files.push_back(std::move(f));
    return {};
  };

  for (const auto& def : base::Stacks().All()) {
    if (std::find(stacks.begin(), stacks.end(), def.Stack) == stacks.end()) continue;
    const std::string stack(def.Stack);
    plan.stacks.push_back(stack);
    if (auto row = rowOf(opts.paths.Zolt, stack)) {
      auto env = generateEnvContent(cfg, *row);
      if (!env) return Fail(env.error());
      if (auto st = add(FileKind::Env, stack, EnvFilePath(*row), std::move(*env)); !st) return Fail(st.error());
    }
    const std::string composeFile = compose::ComposeFilePath(opts.paths.ConfigDir(), stack);
    auto text = gen->GenerateStack(stack);
    if (!text) return Fail(Wrapf(text.error(), "gerando compose para {}: ", stack));
    if (auto st = add(FileKind::Compose, stack, composeFile, std::move(*text)); !st) return Fail(st.error());
    if (!def.Balancer.empty()) {
      auto balancer = service::RenderTraefikConfig(cfg);
      if (!balancer) return Fail(balancer.error());
      const std::string dir = balancerDir(opts.paths);
      if (auto st =
              add(FileKind::Balancer, stack, base::JoinPath(dir, "traefik.yml"), std::move(balancer->static_text));
          !st) {
        return Fail(st.error());
      }
      if (auto st = add(FileKind::Balancer, stack, base::JoinPath(dir, "config/dynamic.yml"),
                        std::move(balancer->dynamic_text));
          !st) {
        return Fail(st.error());
      }
    }
    auto unit =
        units->Render({def.UnitName(), std::string(def.UnitDescription), composeFile, compose::ProjectName(stack)});
    if (!unit) return Fail(Wrapf(unit.error(), "renderizando unit {}: ", def.UnitName()));
    const std::string unitPath = base::JoinPath(opts.paths.SystemdUnits, def.UnitName() + ".service");
    if (auto st = add(FileKind::Unit, stack, unitPath, std::move(*unit)); !st) return Fail(st.error());
  }
  FindSecretChanges(plan);
  return plan;
}

std::string DescribeChanges(const config::Config& cfg, const ApplyPlan& plan) {
  // The old files hold the secrets being replaced: those are masked too.
  SecretMask mask(cfg);
  for (const auto& f : plan.files) mask.AddValuesFrom(f.current);

  std::string out;
  for (const auto& f : plan.files) {
    if (!f.Changed()) continue;
    out += fmt::format("\n{} ({}{})\n", base::Terminal::Styled(base::Style::Bold, f.path), kindWord(f.kind),
                       f.exists ? "" : ", novo");
    if (f.kind == FileKind::Env) {
      std::string keys = EnvChanges(f.current, f.wanted, mask);
      out += keys.empty() ? "  (apenas comentarios)\n" : keys;
      continue;
    }
    out += UnifiedDiff(f.exists ? f.current : "", f.wanted, f.exists ? f.path : "/dev/null", f.path, mask);
  }
  return out;
}

Status WriteEnvFiles(const config::Config& cfg, const std::vector<std::string>& stacks, const std::string& zolt,
                     log::Logger& logger) {
  for (const auto& stack : stacks) {
    auto row = rowOf(zolt, stack);
    if (!row) continue;
    auto env = generateEnvContent(cfg, *row);
    if (!env) return Fail(Wrapf(env.error(), "escrevendo .env para {}: ", row->Name));
    if (auto st = WriteEnvFile(*env, *row, logger); !st) {
      return Fail(Wrapf(st.error(), "escrevendo .env para {}: ", row->Name));
    }
  }
  return {};
}

Status WriteChanges(const config::Config& cfg, const ApplyPlan& plan, const ApplyOptions& opts) {
  auto units = systemd::NewManager(opts.paths.SystemdUnits, opts.runner, opts.logger);
  if (!units) return Fail(Wrapf(units.error(), "criando systemd manager: "));
  bool balancer = false;
  for (const auto& f : plan.files) {
    if (!f.Changed()) continue;
    switch (f.kind) {
      case FileKind::Env: {
        auto row = rowOf(opts.paths.Zolt, f.stack);
        if (!row) return Fail(Errorf("servico da stack {} desconhecido", f.stack));
        if (auto st = WriteEnvFile(f.wanted, *row, opts.logger); !st) return st;
        break;
      }
      case FileKind::Compose:
        if (auto st = service::writeFile(f.path, f.wanted); !st)
          return Fail(Wrapf(st.error(), "escrevendo {}: ", f.path));
        opts.logger.Info("compose gerado", {{"stack", f.stack}, {"path", f.path}});
        break;
      case FileKind::Balancer: balancer = true; break;
      case FileKind::Unit: {
        const auto* def = base::Stacks().FindStackOrUnit(f.stack);
        if (!def) return Fail(Errorf("stack desconhecida: {}", f.stack));
        auto st =
            units->Install(def->UnitName(), std::string(def->UnitDescription),
                           compose::ComposeFilePath(opts.paths.ConfigDir(), f.stack), compose::ProjectName(f.stack));
        if (!st) return Fail(Wrapf(st.error(), "instalando unit {}: ", def->UnitName()));
        break;
      }
    }
  }
  // The balancer's files are written together, as install writes them.
  if (balancer) {
    if (auto st = service::GenerateTraefikConfig(cfg, opts.paths.ConfigDir(), opts.logger); !st) return st;
  }
  return {};
}

}  // namespace qor::setup
