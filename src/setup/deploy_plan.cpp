/*
 * Turns the configuration into the files each stack needs on the host, as text with path, mode and
 * owner, without writing them. DeployPlan walks the catalogue and calls StackFiles for each
 * requested stack, which branches on where the stack runs: a Swarm stack gets its .env files and a
 * stack file, a local one its .env files, a Compose file, balancer files where the catalogue names
 * a balancer, and a systemd unit. The first rendering error ends the call, so a caller gets a
 * whole plan or none.
 */
#include "setup/deploy_plan.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "compose/generator.hpp"
#include "service/stack_health.hpp"
#include "service/swarm_tier.hpp"
#include "service/traefik.hpp"
#include "setup/directories.hpp"
#include "setup/install_steps.hpp"
#include "systemd/manager.hpp"

namespace qor::setup {

namespace {

// The .env files and the Swarm stack file. A change of them recreates no
// container on this host: the Swarm replaces the tasks when the file is
// deployed.
Result<std::vector<StackFile>> swarmStackFiles(const config::Config& cfg, const base::StackEntry& def,
                                               const compose::Generator& gen, const base::HostPaths& paths) {
  const std::string name(def.Stack);
  auto text = gen.GenerateSwarmStack(name);
  if (!text) return Fail(Wrapf(text.error(), "gerando o arquivo de stack do Swarm para {}: ", name));
  std::vector<StackFile> out;
  // The rows cover other stacks too, hence the filter by name; a stack without a row simply gets
  // no .env file.
  for (const auto& row : ServiceDirsUnder(paths.Zolt)) {
    if (row.StackName != name) continue;
    auto env = generateEnvContent(cfg, row);
    if (!env) return Fail(env.error());
    out.push_back({FileKind::Env, name, EnvFilePath(row), std::move(*env), 0600, 0700, "root", {}});
  }
  // It holds the same secrets as a Compose file: readable by root only.
  out.push_back({FileKind::SwarmStack,
                 name,
                 compose::SwarmStackFilePath(paths.ConfigDir(), name),
                 std::move(*text),
                 0600,
                 0755,
                 "root",
                 {}});
  return out;
}

}  // namespace

Result<std::vector<StackFile>> StackFiles(const config::Config& cfg, std::string_view stack,
                                          const base::HostPaths& paths) {
  const base::StackEntry* def = base::Stacks().Find(stack);
  if (def == nullptr) return Fail(Errorf("stack desconhecida: {}", stack));
  const std::string name(def->Stack);

  // This returns early, so a stack on the Swarm gets neither a balancer file nor a systemd unit,
  // even if its catalogue entry names a balancer.
  if (service::OnSwarm(cfg, *def)) {
    auto gen = compose::NewGenerator(cfg);
    if (!gen) return Fail(Wrapf(gen.error(), "criando compose generator: "));
    return swarmStackFiles(cfg, *def, *gen, paths);
  }
  // Rendered before the .env files because their entries carry the container names, which are read
  // from this text. The text is moved into the plan further down, so anything that needs to read
  // it must come before that.
  auto composeText = compose::RenderStack(cfg, name);
  if (!composeText) return Fail(composeText.error());
  // Every service's container carries the service's name.
  const std::vector<std::string> containers = service::DeclaredServices(*composeText);
  // Used both for the Compose entry and inside the unit, so that systemd starts the same file the
  // plan puts in place.
  const std::string composeFile = compose::ComposeFilePath(paths.ConfigDir(), name);

  std::vector<StackFile> out;
  for (const auto& row : ServiceDirsUnder(paths.Zolt)) {
    if (row.StackName != name) continue;
    auto env = generateEnvContent(cfg, row);
    if (!env) return Fail(env.error());
    out.push_back({FileKind::Env, name, EnvFilePath(row), std::move(*env), 0600, 0700, "root", containers});
  }
  out.push_back({FileKind::Compose, name, composeFile, std::move(*composeText), 0640, 0755, "root", containers});
  if (!def->Balancer.empty()) {
    auto balancer = service::RenderTraefikConfig(cfg);
    if (!balancer) return Fail(balancer.error());
    const std::string dir = base::JoinPath(paths.ConfigDir(), "traefik");
    // The balancer reads its static file when it starts; the dynamic one it watches.
    out.push_back({FileKind::Balancer,
                   name,
                   base::JoinPath(dir, "traefik.yml"),
                   std::move(balancer->static_text),
                   0640,
                   0755,
                   "root",
                   {std::string(def->Balancer)}});
    out.push_back({FileKind::Balancer,
                   name,
                   base::JoinPath(dir, "config/dynamic.yml"),
                   std::move(balancer->dynamic_text),
                   0640,
                   0755,
                   "root",
                   {}});
  }
  auto unit = systemd::RenderUnit(
      {def->UnitName(), std::string(def->UnitDescription), composeFile, compose::ProjectName(name)});
  if (!unit) return Fail(Wrapf(unit.error(), "renderizando unit {}: ", def->UnitName()));
  out.push_back({FileKind::Unit,
                 name,
                 base::JoinPath(paths.SystemdUnits, def->UnitName() + ".service"),
                 std::move(*unit),
                 0644,
                 0755,
                 "root",
                 {}});
  return out;
}

Result<std::vector<StackFile>> DeployPlan(const config::Config& cfg, const std::vector<std::string>& stacks,
                                          const base::HostPaths& paths) {
  std::vector<StackFile> out;
  // The catalogue sets the order, not the caller: with a before b in it, a request for {b, a, a}
  // gives the files of a once, then those of b. A name the catalogue lacks is skipped here without
  // an error, whereas StackFiles fails on it.
  for (const auto& def : base::Stacks().All()) {
    if (std::find(stacks.begin(), stacks.end(), def.Stack) == stacks.end()) continue;
    auto files = StackFiles(cfg, def.Stack, paths);
    if (!files) return Fail(files.error());
    for (auto& f : *files) out.push_back(std::move(f));
  }
  return out;
}

const char* KindWord(FileKind k) {
  // Without a default label, compilers can warn when a new FileKind has no word; the empty string
  // after the switch covers a value outside the enumeration.
  switch (k) {
    case FileKind::Env: return ".env";
    case FileKind::Compose: return "compose";
    case FileKind::Balancer: return "traefik";
    case FileKind::Unit: return "unit systemd";
    case FileKind::SwarmStack: return "stack swarm";
  }
  return "";
}

}  // namespace qor::setup
