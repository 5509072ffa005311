/*
 * Turns stack settings into unit file text and wraps the systemctl calls for units. RenderUnit
 * only returns the text, so a caller that writes it must call DaemonReload before systemd sees the
 * change. The public Manager calls add the .service suffix where one is needed and share one
 * private runner, which logs, executes and converts failures.
 */
#include "systemd/manager.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace qor::systemd {

namespace {

constexpr const char* kUnitTemplate = "systemd/templates/qor.service.tmpl";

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

// The error is dropped here, so a systemctl that could not run looks the same as a stopped unit.
bool Manager::IsActive(const std::string& name) {
  return systemctl({"is-active", "--quiet", name + ".service"}).has_value();
}

Status Manager::Enable(const std::string& name) { return systemctl({"enable", name + ".service"}); }

Status Manager::DaemonReload() { return systemctl({"daemon-reload"}); }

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
