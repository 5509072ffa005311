/*
 * Decides which host checks a command line has to pass and runs them in a fixed order, stopping at
 * the first failure. prerequisiteGate binds the real checks to the context and hands them to
 * runGate, which chooses among them by command name and request flags. The Docker check is the one
 * that may talk to the operator: it ends in a usable Docker, a fresh installation or an error
 * saying what to do.
 */
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/prereqs.hpp"
#include "config/config.hpp"
#include "platform/prereqs.hpp"

namespace qor::cmd {

bool gateSkips(const std::string& name) {
  // check reports the host as it is: it neither installs Docker nor creates directories.
  return name == "version" || name == "help" || name == "generate" || name == "config" || name == "update" ||
         name == "check";
}

HostChecks DefaultHostChecks(Context& ctx, bool assume_yes) {
  // The functions hold the context by reference, so it must outlive the returned checks.
  return HostChecks{
      .root = [] { return platform::CheckRoot(); },
      .os = [&ctx] { return platform::CheckOS(ctx.paths.OSRelease); },
      .docker = [&ctx, assume_yes] { return ensureDocker(ctx, assume_yes); },
      .directories = [&ctx] { return platform::EnsureDirectories(config::PathsUnder(ctx.paths.Qor)); },
  };
}

bool gateCreatesNothing(const std::string& name) {
  // They read the platform as it is: a host without /opt/qor stays without it.
  return name == "status" || name == "logs" || name == "show" || name == "get" || name == "nodes" || name == "label";
}

Status runGate(const GateRequest& request, const HostChecks& checks) {
  if (gateSkips(request.command) || request.skip_prereqs) return {};
  for (const auto* check : {&checks.root, &checks.os}) {
    if (auto st = (*check)(); !st) return st;
  }
  if (request.engine) {
    if (auto st = checks.docker(); !st) return st;
  }
  // Comes after the other checks: status still needs root and a supported distribution, and is
  // spared just the creation of directories.
  if (gateCreatesNothing(request.command)) return {};
  return checks.directories();
}

Status prerequisiteGate(Context& ctx, const GateRequest& request) {
  return runGate(request, DefaultHostChecks(ctx, request.assume_yes));
}

namespace {

// The first word of one input line; nothing at end of input or on a read error.
std::string readAnswer(base::Terminal& term) {
  std::string line;
  for (;;) {
    auto b = term.ReadByte();
    // A read error or end of input ends the line like a line break does; what was typed before it
    // still counts as the answer.
    if (!b || !b->has_value()) break;
    char c = **b;
    if (c == '\n') break;
    line += c;
  }
  size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  size_t end = start;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  // "  y please" gives "y"; a blank line gives an empty text, which ensureDocker takes as a
  // refusal.
  return line.substr(start, end - start);
}

}  // namespace

Status ensureDocker(Context& ctx, bool assume_yes) {
  // With all three in order nothing is printed. Otherwise the warning comes first and the probes
  // run again below, one by one, to find which message fits.
  if (platform::IsDockerInstalled(ctx.runner) && platform::IsDockerRunning(ctx.runner) &&
      platform::IsDockerComposeAvailable(ctx.runner))
    return {};
  auto& term = ctx.terminal;
  term.WriteErr(
      fmt::format("\n{}\n\n", term.Styled(base::Style::Warning, "⚠ Docker: " + platform::DockerStatus(ctx.runner))));

  if (platform::IsDockerInstalled(ctx.runner)) {
    if (platform::IsDockerRunning(ctx.runner)) {
      // The state may have changed since the first probe, so a Docker that is complete by now
      // passes.
      if (platform::IsDockerComposeAvailable(ctx.runner)) return {};
      return Fail(Error(
          "Docker Compose plugin nao encontrado.\nInstale o plugin docker-compose-plugin pelo gerenciador de pacotes "
          "da sua distro."));
    }
    return Fail(Error("Docker esta instalado mas o daemon nao esta rodando.\nExecute: systemctl start docker"));
  }

  term.WriteErr("Docker nao foi encontrado no sistema.\n");
  if (assume_yes) {
    // --yes stands for "yes" to this question as to every other one.
    term.WriteErr("Instalando o Docker sem perguntar (--yes).\n");
  } else {
    term.WriteErr("Deseja instalar o Docker agora? (y/n): ");
    const std::string answer = readAnswer(term);
    // The comparison is exact: "yes", an empty line and end of input all count as no, so nothing
    // is installed without a clear answer.
    if (answer != "y" && answer != "Y") {
      return Fail(Errorf("Docker eh obrigatorio para executar o qorctl.\nInstale manualmente: {}",
                         platform::kDockerInstallGuideURL));
    }
  }
  term.Write("\n" + term.Styled(base::Style::Info, "Instalando Docker...") + "\n");
  if (auto st = platform::InstallDocker(ctx); !st) return Fail(Wrapf(st.error(), "falha na instalacao do Docker: "));
  term.Write("\n" + term.Styled(base::Style::Success, "✓ Docker instalado com sucesso!") + "\n");
  return {};
}

}  // namespace qor::cmd
