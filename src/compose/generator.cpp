/*
 * Turns the configuration into Compose and Swarm stack files through embedded mustache templates.
 * NewGenerator parses the templates once into a shared set; each Generate call picks a template
 * name and goes through render, which builds fresh template data from the configuration and fills
 * the template in. Plain insertions are escaped against Compose interpolation, while the item,
 * quoted and sh blocks apply YAML or shell quoting. RenderStack does the whole sequence in one
 * call.
 */
#include "compose/generator.hpp"

#include <exception>
#include <map>
#include <utility>

#include "base/embedded.hpp"
#include "base/stacks.hpp"
#include "base/template.hpp"
#include "compose/quoting.hpp"

namespace qor::compose {

namespace mu = kainjow::mustache;

// Defined here so that the header needs only a forward declaration. Copies of a Generator share
// one set through a pointer to const.
struct TemplateSet {
  std::map<std::string, base::Template, std::less<>> templates;
};

namespace {

constexpr std::string_view kTemplateDir = "compose/templates/";
constexpr std::string_view kTemplateSuffix = ".tmpl";

// Writes any integer as decimal text, since the template data takes strings; thread and replica
// counts use it too.
std::string fmtPort(int64_t port) { return std::to_string(port); }

bool isLocal(const config::InfraMode& mode) { return mode == config::kModeLocal; }

// All six services get the same fields, whether or not a given kind uses them, so templates can
// address them uniformly.
mu::data infraData(const config::InfraServiceConfig& s) {
  mu::data d{mu::data::type::object};
  d.set("Mode", s.Mode);
  // A real boolean, so a template can open a section on it; the text in Mode would count as true
  // whatever its value.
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
  // set stores a copy, so each nested record must be complete before it goes into its parent. A
  // field added to services after this line would not reach the templates.
  cfg.set("Services", services);

  mu::data root{mu::data::type::object};
  root.set("Config", cfg);
  // What only a Swarm stack file reads.
  mu::data swarm{mu::data::type::object};
  swarm.set("Replicas", fmtPort(c.Worker.Replicas));
  swarm.set("HealthInterval", kSwarmTimings.HealthInterval);
  swarm.set("HealthTimeout", kSwarmTimings.HealthTimeout);
  swarm.set("HealthRetries", std::to_string(kSwarmTimings.HealthRetries));
  swarm.set("HealthStartPeriod", kSwarmTimings.HealthStartPeriod);
  swarm.set("Monitor", kSwarmTimings.Monitor);
  root.set("Swarm", swarm);
  // The platform's own images: {{registry}}/qorvane/<name>:<tag>, as config::PlatformImage names them.
  root.set("registry", config::ImageRegistry(c));
  // {{#item}}...{{/item}}: one block scalar, plain when that reads back the same.
  root.set("item",
           mu::lambda2{[](const std::string& text, const mu::renderer& render) { return YAMLScalar(render(text)); }});
  // {{#quoted}}...{{/quoted}}: always a double-quoted scalar (flow lists).
  root.set("quoted", mu::lambda2{[](const std::string& text, const mu::renderer& render) {
             // render expands the tags inside the block first, so the quoting covers the finished
             // value and not the tag text. The item and sh blocks work in the same order.
             return YAMLDoubleQuoted(render(text));
           }});
  // {{#sh}}...{{/sh}}: one shell word inside a shell command line.
  root.set("sh",
           mu::lambda2{[](const std::string& text, const mu::renderer& render) { return ShellWord(render(text)); }});
  return root;
}

}  // namespace

std::string ComposeFilePath(std::string_view config_dir, std::string_view stack) {
  return std::string(config_dir) + "/" + base::ComposeFileNameOf(stack);
}

std::string ProjectName(std::string_view stack) { return base::UnitNameOf(stack); }

// Only joins text: the stack name is not checked, and a config_dir ending in a slash would give a
// double one.
std::string SwarmStackFilePath(std::string_view config_dir, std::string_view stack) {
  return std::string(config_dir) + "/docker-stack-" + std::string(stack) + ".yml";
}

std::string SwarmStackName(std::string_view stack) { return base::UnitNameOf(stack); }

// Parses every matching template up front, so one malformed template makes the call fail for all
// stacks. The generator keeps the address of cfg, not a copy.
Result<Generator> NewGenerator(const config::Config& cfg) {
  auto set = std::make_shared<TemplateSet>();
  for (const auto& [path, text] : base::EmbeddedUnder(kTemplateDir)) {
    if (!path.ends_with(kTemplateSuffix)) continue;
    // The key drops the directory but keeps the suffix: "compose/templates/worker-swarm.yml.tmpl"
    // is stored as "worker-swarm.yml.tmpl", the form GenerateSwarmStack looks up.
    std::string name(path.substr(kTemplateDir.size()));
    // Templates in deeper directories are left out.
    if (name.find('/') != std::string::npos) continue;
    auto tmpl = base::Template::Parse(name, text);
    if (!tmpl) return Fail(Wrapf(tmpl.error(), "parseando templates: "));
    // Values are written by the filters above; plain insertions only need
    // protecting from Compose's variable interpolation.
    tmpl->SetEscape([](const std::string& s) { return EscapeInterpolation(s); });
    set->templates.emplace(std::move(name), std::move(*tmpl));
  }
  return Generator(cfg, std::move(set));
}

Result<std::string> Generator::GenerateStack(std::string_view stack) const {
  return render(base::ComposeTemplateNameOf(stack));
}

Result<std::string> Generator::GenerateSwarmStack(std::string_view stack) const {
  // "worker" becomes "worker-swarm.yml.tmpl"; a stack with no such template fails in render's
  // lookup.
  return render(std::string(stack) + "-swarm.yml.tmpl");
}

Result<std::string> Generator::render(const std::string& name) const {
  auto it = tmpl_->templates.find(name);
  if (it == tmpl_->templates.end()) {
    // Wrapped with the same prefix as a rendering failure, so both kinds of error name the
    // template in the same way.
    return Fail(Wrapf(Errorf("template \"{}\" nao existe", name), "renderizando template {}: ", name));
  }
  // The data is rebuilt on each call, which is how later changes to the configuration show up.
  auto out = it->second.Render(templateData(*config_));
  if (!out) return Fail(Wrapf(out.error(), "renderizando template {}: ", name));
  return out;
}

// Parses the whole template set again on each call, so a caller rendering many stacks may prefer
// to keep one Generator. The generator is local here, so cfg only has to live through the call.
Result<std::string> RenderStack(const config::Config& cfg, std::string_view stack) {
  auto gen = NewGenerator(cfg);
  if (!gen) return Fail(Wrapf(gen.error(), "criando compose generator: "));
  auto text = gen->GenerateStack(stack);
  if (!text) return Fail(Wrapf(text.error(), "gerando compose para {}: ", stack));
  return text;
}

}  // namespace qor::compose
