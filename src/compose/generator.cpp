#include "compose/generator.hpp"

#include <kainjow/mustache.hpp>

#include <exception>
#include <map>
#include <utility>

#include "base/embedded.hpp"
#include "base/stacks.hpp"
#include "compose/quoting.hpp"

namespace qor::compose {

namespace mu = kainjow::mustache;

struct TemplateSet {
  // Rendering records its errors inside the template object, hence mutable.
  mutable std::map<std::string, mu::mustache, std::less<>> templates;
};

namespace {

constexpr std::string_view kTemplateDir = "compose/templates/";
constexpr std::string_view kTemplateSuffix = ".tmpl";

// A line holding nothing but one section tag leaves no trace in the output:
// the tag is joined to the next line. Without this a section that renders
// nothing would leave an empty line behind in the YAML.
std::string joinStandaloneTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const auto first = line.find_first_not_of(" \t");
    const auto lastc = line.find_last_not_of(" \t");
    bool standalone = false;
    if (first != std::string_view::npos) {
      std::string_view core = line.substr(first, lastc - first + 1);
      standalone = core.size() > 5 && core.starts_with("{{") && core.ends_with("}}") &&
                   (core[2] == '#' || core[2] == '^' || core[2] == '/') &&
                   core.find("}}") == core.size() - 2;
      if (standalone) out.append(core);
    }
    if (!standalone) {
      out.append(line);
      if (!last) out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

std::string fmtPort(int64_t port) { return std::to_string(port); }

bool isLocal(const config::InfraMode& mode) { return mode == config::kModeLocal; }

mu::data infraData(const config::InfraServiceConfig& s) {
  mu::data d{mu::data::type::object};
  d.set("Mode", s.Mode);
  d.set("isLocal", isLocal(s.Mode) ? mu::data::type::bool_true : mu::data::type::bool_false);
  d.set("Host", s.Host);
  d.set("Port", fmtPort(s.Port));
  d.set("Name", s.Name);
  d.set("User", s.User);
  d.set("Password", s.Password);
  d.set("AccessKey", s.AccessKey);
  d.set("SecretKey", s.SecretKey);
  d.set("Bucket", s.Bucket);
  d.set("Region", s.Region);
  d.set("Endpoint", s.Endpoint);
  return d;
}

// The one value a template receives: {Config: <record>} plus the filters that
// write a value so that Compose reads back exactly that text.
mu::data templateData(const config::Config& c) {
  mu::data cfg{mu::data::type::object};
  cfg.set("Version", c.Version);
  mu::data crypt{mu::data::type::object};
  crypt.set("Key", c.Crypt.Key);
  cfg.set("Crypt", crypt);
  mu::data platform{mu::data::type::object};
  platform.set("ImageTag", c.Platform.ImageTag);
  platform.set("VulnDBAPIURL", c.Platform.VulnDBAPIURL);
  cfg.set("Platform", platform);
  mu::data tenant{mu::data::type::object};
  tenant.set("Slug", c.Tenant.Slug);
  cfg.set("Tenant", tenant);
  mu::data manager{mu::data::type::object};
  manager.set("BalancerURL", c.Manager.BalancerURL);
  manager.set("NodeURL", c.Manager.NodeURL);
  manager.set("Threads", fmtPort(c.Manager.Threads));
  manager.set("HTTPPort", fmtPort(c.Manager.HTTPPort));
  manager.set("HTTPSPort", fmtPort(c.Manager.HTTPSPort));
  cfg.set("Manager", manager);
  mu::data worker{mu::data::type::object};
  worker.set("ConsoleURL", c.Worker.ConsoleURL);
  worker.set("ConsoleUUIDServer", c.Worker.ConsoleUUIDServer);
  worker.set("WorkThreads", fmtPort(c.Worker.WorkThreads));
  worker.set("SelfThreads", fmtPort(c.Worker.SelfThreads));
  cfg.set("Worker", worker);
  mu::data alert{mu::data::type::object};
  alert.set("Threads", fmtPort(c.AlertReport.Threads));
  cfg.set("AlertReport", alert);
  mu::data services{mu::data::type::object};
  services.set("ManagerDB", infraData(c.Services.ManagerDB));
  services.set("ManagerRedis", infraData(c.Services.ManagerRedis));
  services.set("ManagerMinio", infraData(c.Services.ManagerMinio));
  services.set("WorkerDB", infraData(c.Services.WorkerDB));
  services.set("WorkerRedis", infraData(c.Services.WorkerRedis));
  services.set("AlertRedis", infraData(c.Services.AlertRedis));
  cfg.set("Services", services);

  mu::data root{mu::data::type::object};
  root.set("Config", cfg);
  root.set("registry", std::string(kImageRegistryHost));
  // {{#item}}...{{/item}}: one block scalar, plain when that reads back the same.
  root.set("item", mu::lambda2{[](const std::string& text, const mu::renderer& render) {
             return YAMLScalar(render(text));
           }});
  // {{#quoted}}...{{/quoted}}: always a double-quoted scalar (flow lists).
  root.set("quoted", mu::lambda2{[](const std::string& text, const mu::renderer& render) {
             return YAMLDoubleQuoted(render(text));
           }});
  // {{#sh}}...{{/sh}}: one shell word inside a shell command line.
  root.set("sh", mu::lambda2{[](const std::string& text, const mu::renderer& render) {
             return ShellWord(render(text));
           }});
  return root;
}

}  // namespace

std::vector<StackName> AllStacks() {
  std::vector<StackName> out;
  for (const auto* e : base::Stacks().OperatorOrder()) out.emplace_back(e->Stack);
  return out;
}

std::string ComposeFilePath(std::string_view config_dir, std::string_view stack) {
  return std::string(config_dir) + "/" + base::ComposeFileNameOf(stack);
}

std::string ProjectName(std::string_view stack) { return base::UnitNameOf(stack); }

Result<Generator> NewGenerator(const config::Config& cfg) {
  auto set = std::make_shared<TemplateSet>();
  try {
    for (const auto& [path, text] : base::EmbeddedUnder(kTemplateDir)) {
      if (!path.ends_with(kTemplateSuffix)) continue;
      std::string name(path.substr(kTemplateDir.size()));
      if (name.find('/') != std::string::npos) continue;
      mu::mustache tmpl{joinStandaloneTags(text)};
      if (!tmpl.is_valid()) {
        return Fail(Wrapf(Errorf("{}: {}", name, tmpl.error_message()), "parseando templates: "));
      }
      // Values are written by the filters above; plain insertions only need
      // protecting from Compose's variable interpolation.
      tmpl.set_custom_escape([](const std::string& s) { return EscapeInterpolation(s); });
      set->templates.emplace(std::move(name), std::move(tmpl));
    }
  } catch (const std::exception& e) {
    return Fail(Wrapf(Error(e.what()), "parseando templates: "));
  }
  return Generator(cfg, std::move(set));
}

Result<std::string> Generator::GenerateStack(std::string_view stack) const {
  const std::string name = base::ComposeTemplateNameOf(stack);
  auto it = tmpl_->templates.find(name);
  if (it == tmpl_->templates.end()) {
    return Fail(Wrapf(Errorf("template \"{}\" nao existe", name), "renderizando template {}: ", name));
  }
  try {
    std::string out = it->second.render(templateData(*config_));
    if (!it->second.is_valid()) {
      return Fail(Wrapf(Error(it->second.error_message()), "renderizando template {}: ", name));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Wrapf(Error(e.what()), "renderizando template {}: ", name));
  }
}

}  // namespace qor::compose
