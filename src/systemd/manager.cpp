#include "systemd/manager.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace qor::systemd {

namespace {

constexpr const char* kUnitTemplate = "systemd/templates/qor.service.tmpl";

}  // namespace

Result<Manager> NewManager(std::string unitDir, base::ProcessRunner& runner, log::Logger& logger) {
  auto tmpl = base::Template::Load(kUnitTemplate);
  if (!tmpl) return Fail(Wrapf(tmpl.error(), "parseando templates systemd: "));
  Manager m(runner, logger);
  m.tmpl_ = std::move(*tmpl);
  m.unitDir_ = std::move(unitDir);
  return m;
}

namespace {

base::TemplateData unitData(const UnitData& d) {
  base::TemplateData data;
  data.set("Name", d.Name);
  data.set("Description", d.Description);
  data.set("ComposeFile", d.ComposeFile);
  data.set("ProjectName", d.ProjectName);
  return data;
}

}  // namespace

Result<std::string> RenderUnit(const UnitData& d) {
  auto tmpl = base::Template::Load(kUnitTemplate);
  if (!tmpl) return Fail(Wrapf(tmpl.error(), "parseando templates systemd: "));
  return tmpl->Render(unitData(d));
}

Result<std::string> Manager::Render(const UnitData& d) const { return tmpl_.Render(unitData(d)); }

Status Manager::Install(const std::string& name, const std::string& description, const std::string& composeFile,
                        const std::string& projectName) {
  auto text = Render(UnitData{name, description, composeFile, projectName});
  if (!text) return Fail(Wrapf(text.error(), "renderizando unit {}: ", name));
  std::string path = base::JoinPath(unitDir_, name + ".service");
  // A new unit is readable by all whatever the umask; an existing one keeps its mode.
  if (auto st = base::WriteFile(path, *text, 0644); !st) return Fail(Wrapf(st.error(), "escrevendo unit {}: ", path));
  logger().Info("unit instalada", {{"unit", name}, {"path", path}});
  if (auto st = daemonReload(); !st) return st;
  return Enable(name);
}

bool Manager::IsActive(const std::string& name) {
  return systemctl({"is-active", "--quiet", name + ".service"}).has_value();
}

Status Manager::Enable(const std::string& name) { return systemctl({"enable", name + ".service"}); }

Status Manager::daemonReload() { return systemctl({"daemon-reload"}); }

Status Manager::systemctl(const std::vector<std::string>& args) {
  logger().Debug("executando systemctl", {{"args", args}});
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = runner().Run(base::Command::Quiet(argv));
  if (!o.ok()) {
    return Fail(Wrapf(*o.error, "systemctl {}: {}: ", base::Join(args, " "), base::TrimSpace(o.err)));
  }
  return {};
}

}  // namespace qor::systemd
