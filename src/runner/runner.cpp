/*
 * Installs a script carried in the binary and has systemd run it on a timer. Install drives four
 * steps, and each later step relies on what the earlier ones left on disk: queue directory,
 * script, unit files, then activation. One Locations value is passed through the file steps, so
 * the paths rendered into the units match the places written to. The first failure stops the
 * sequence and nothing already written is removed.
 */
#include "runner/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/embedded.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/template.hpp"

namespace qor::runner {

namespace {

constexpr const char* kScriptKey = "runner/scripts/management-runner.sh";
constexpr const char* kTemplateDir = "runner/templates/";

// Arguments go to systemctl as separate argv entries, with no shell in between. On failure the
// error carries the joined arguments and the trimmed stderr, so callers need not capture output
// themselves.
Status systemctl(base::ProcessRunner& runner, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = runner.Run(base::Command::Quiet(std::move(argv)));
  if (!res.ok()) {
    return Fail(Wrapf(*res.error, "systemctl {}: {}: ", base::Join(args, " "), base::TrimSpace(res.err)));
  }
  return {};
}

Status installQueueDir(log::Logger& logger, const Locations& where) {
  const std::string& dir = where.QueueDir;
  if (auto st = base::MkdirAll(dir, 0770); !st) return Fail(Wrapf(st.error(), "criando {}: ", dir));
  // Numeric ids need no matching account on the host, but giving the directory to another user
  // requires root. The chmod comes after this call, so the final mode is the one set explicitly.
  if (::chown(dir.c_str(), kQueueUID, kQueueGID) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "chown {} para {}:{}: ", dir, kQueueUID, kQueueGID));
  }
  // The creation mask and an older directory may have left other bits.
  if (::chmod(dir.c_str(), 0770) != 0) return Fail(Wrapf(ErrnoError(errno), "chmod {}: ", dir));
  logger.Info("queue dir configurada", {{"path", dir}, {"uid", kQueueUID}, {"gid", kQueueGID}, {"mode", "0770"}});
  return {};
}

Status installScript(log::Logger& logger, const Locations& where) {
  if (auto st = base::MkdirAll(where.ScriptDir, 0755); !st) {
    return Fail(Wrapf(st.error(), "criando {}: ", where.ScriptDir));
  }
  auto script = Script();
  if (!script) return Fail(Wrapf(script.error(), "lendo script embebido: "));
  const std::string path = where.ScriptPath();
  if (auto st = base::WriteFile(path, *script, 0755); !st) return Fail(Wrapf(st.error(), "escrevendo {}: ", path));
  logger.Info("script instalado", {{"path", path}, {"size", static_cast<long long>(script->size())}});
  return {};
}

Status installUnits(log::Logger& logger, const std::string& composeDir, const Locations& where) {
  const UnitData data{where.ScriptPath(), where.QueueDir, composeDir};
  // The units are written one after the other, so a failure on the timer leaves the new service
  // file in place. Neither takes effect until activateTimer reloads systemd.
  for (const char* unit : {kServiceUnit, kTimerUnit}) {
    auto text = RenderUnit(unit, data);
    if (!text) return Fail(text.error());
    const std::string path = base::JoinPath(where.UnitDir, unit);
    if (auto st = base::WriteFile(path, *text, 0644); !st) return Fail(Wrapf(st.error(), "escrevendo {}: ", path));
    logger.Info("unit instalada", {{"name", unit}, {"path", path}});
  }
  return {};
}

// The reload must come first, or systemd could act on stale definitions of the units just written.
// `enable --now` then both registers the timer for boot and starts it; a timer that is already
// active is not restarted by it.
Status activateTimer(base::ProcessRunner& runner, log::Logger& logger) {
  if (auto st = systemctl(runner, {"daemon-reload"}); !st) return Fail(Wrapf(st.error(), "daemon-reload: "));
  if (auto st = systemctl(runner, {"enable", "--now", kTimerUnit}); !st) {
    return Fail(Wrapf(st.error(), "enable --now {}: ", kTimerUnit));
  }
  logger.Info("timer ativado", {{"name", kTimerUnit}});
  return {};
}

}  // namespace

Locations Locations::Of(const base::HostPaths& paths) {
  return Locations{.QueueDir = paths.QueueDir(), .ScriptDir = paths.ScriptDir(), .UnitDir = paths.SystemdUnits};
}

std::string Locations::ScriptPath() const { return base::JoinPath(ScriptDir, kScriptName); }

Result<std::string_view> Script() {
  auto s = base::Embedded(kScriptKey);
  if (!s) return Fail(Errorf("{} nao encontrado no binario", kScriptKey));
  return *s;
}

// The template key is built from the unit name: "qor-management-runner.timer" loads
// "runner/templates/qor-management-runner.timer.tmpl". An unknown unit name therefore fails at the
// load, before any rendering.
Result<std::string> RenderUnit(const std::string& unit, const UnitData& data) {
  auto tmpl = base::Template::Load(kTemplateDir + unit + ".tmpl");
  if (!tmpl) return Fail(Wrapf(tmpl.error(), "parseando templates systemd: "));
  base::TemplateData values;
  values.set("ScriptPath", data.ScriptPath);
  values.set("QueueDir", data.QueueDir);
  values.set("ComposeDir", data.ComposeDir);
  auto out = tmpl->Render(values);
  if (!out) return Fail(Wrapf(out.error(), "renderizando {}: ", unit));
  return out;
}

Status Install(base::ProcessRunner& runner, log::Logger& logger, const std::string& composeDir,
               const Locations& where) {
  if (auto st = installQueueDir(logger, where); !st) return st;
  if (auto st = installScript(logger, where); !st) return st;
  if (auto st = installUnits(logger, composeDir, where); !st) return st;
  return activateTimer(runner, logger);
}

}  // namespace qor::runner
