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

struct TemplateSet;

class Generator {
 public:
  // The stack's Compose file as text. Fails for a stack without a template.
  Result<std::string> GenerateStack(std::string_view stack) const;

 private:
  friend Result<Generator> NewGenerator(const config::Config& cfg);
  Generator(const config::Config& cfg, std::shared_ptr<const TemplateSet> tmpl)
      : config_(&cfg), tmpl_(std::move(tmpl)) {}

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
