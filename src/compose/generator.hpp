#pragma once
// Compose files of the five stacks, rendered from the templates carried in the
// binary, and the naming rules of Compose files and projects.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace qor::compose {

// <config_dir>/docker-compose-<stack>.yml
std::string ComposeFilePath(std::string_view config_dir, std::string_view stack);
// qor-<stack>
std::string ProjectName(std::string_view stack);
// <config_dir>/docker-stack-<stack>.yml: the Swarm stack file of a stack
// that runs on a Swarm (its catalogue row says SwarmTier).
std::string SwarmStackFilePath(std::string_view config_dir, std::string_view stack);
// The name `docker stack deploy` gets: qor-<stack>, as the Compose project.
std::string SwarmStackName(std::string_view stack);

// The agent's health check on a Swarm and the window a rolling update
// watches each new task for (longer than the check's interval). Alone in
// swarm_timings.cpp: a test build may link shorter ones of its own.
struct SwarmTimings {
  const char* HealthInterval;
  const char* HealthTimeout;
  int HealthRetries;
  const char* HealthStartPeriod;
  const char* Monitor;
};
extern const SwarmTimings kSwarmTimings;

struct TemplateSet;

class Generator {
 public:
  // The stack's Compose file as text. Fails for a stack without a template.
  Result<std::string> GenerateStack(std::string_view stack) const;
  // The stack's Swarm stack file (<stack>-swarm.yml.tmpl) as text: the same
  // values as its Compose file, worker.replicas agent tasks. Fails for a
  // stack without one.
  Result<std::string> GenerateSwarmStack(std::string_view stack) const;

 private:
  friend Result<Generator> NewGenerator(const config::Config& cfg);
  Generator(const config::Config& cfg, std::shared_ptr<const TemplateSet> tmpl)
      : config_(&cfg), tmpl_(std::move(tmpl)) {}
  Result<std::string> render(const std::string& name) const;

  // Not owned: later changes to the record are rendered.
  const config::Config* config_;
  std::shared_ptr<const TemplateSet> tmpl_;
};

// Parses the embedded templates; `cfg` must outlive the generator.
Result<Generator> NewGenerator(const config::Config& cfg);

// The one way the program renders a stack's Compose file from the
// configuration: the deployment plan writes it, `generate` shows it and the
// image lists read it. Fails with "gerando compose para <stack>: ...".
Result<std::string> RenderStack(const config::Config& cfg, std::string_view stack);

}  // namespace qor::compose
