/*
 * Judges each row by evidence in rising order of cost: its Compose file, then its systemd unit,
 * then the containers Docker lists for it. The first gap ends the look at that row, so a row gives
 * at most one entry, and entries follow the order of the input. An unreadable Compose file or a
 * failed listing ends the whole check and drops the entries gathered so far.
 */
#include "setup/deployed.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "compose/generator.hpp"
#include "docker/client.hpp"
#include "service/stack_health.hpp"

namespace qor::setup {

Result<std::vector<Undeployed>> UndeployedServices(base::Context& ctx, const std::vector<ServiceDir>& rows) {
  std::vector<Undeployed> out;
  docker::Client docker(ctx.runner, ctx.logger);
  for (const auto& row : rows) {
    const std::string file = base::JoinPath(ctx.paths.ConfigDir(), base::ComposeFileNameOf(row.StackName));
    const std::string unit = base::JoinPath(ctx.paths.SystemdUnits, base::UnitNameOf(row.StackName) + ".service");
    if (!base::IsRegularFile(file)) {
      out.push_back({row.Key, fmt::format("falta {}", file)});
      continue;
    }
    if (!base::IsRegularFile(unit)) {
      out.push_back({row.Key, fmt::format("falta a unit {}", unit)});
      continue;
    }
    auto text = base::ReadFile(file);
    if (!text) return Fail(Wrapf(text.error(), "lendo {}: ", file));
    auto containers = docker.ComposePSAll(file, compose::ProjectName(row.StackName));
    if (!containers) {
      return Fail(Wrapf(containers.error(), "nao foi possivel listar os containers de {}: ", row.StackName));
    }
    service::StackStatus st;
    // Declared services come from the file on disk, so containers are compared with what was last
    // written, not with a fresh render.
    st.Declared = service::DeclaredServices(*text);
    st.Containers = std::move(*containers);
    if (auto missing = service::MissingServices(st); !missing.empty()) {
      out.push_back({row.Key, fmt::format("sem containers: {}", base::Join(missing, ", "))});
    }
  }
  return out;
}

}  // namespace qor::setup
