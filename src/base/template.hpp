#pragma once
// Mustache templates carried in the binary (kainjow mustache). One place
// parses and renders them, so every template follows the same rules:
//  - a line holding nothing but one section tag ({{#x}}, {{^x}}, {{/x}})
//    leaves no trace in the output;
//  - {{name}} and {{{name}}} insert the value unchanged unless the caller
//    gives an escape function (there is no HTML here).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "base/error.hpp"

namespace qor::base {

using TemplateData = kainjow::mustache::data;

class Template {
 public:
  using Escape = std::function<std::string(const std::string&)>;

  // Parses `text`; `name` labels the errors ("<name>: <parser message>").
  static Result<Template> Parse(std::string name, std::string_view text);
  // Parses the embedded file at `path` (below src/, e.g. "systemd/templates/qor.service.tmpl");
  // errors are labelled with the file name.
  static Result<Template> Load(std::string_view path);

  // Applied to every value inserted with {{name}}.
  void SetEscape(Escape escape);
  Result<std::string> Render(const TemplateData& data) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  // Rendering records its errors inside the template object.
  std::shared_ptr<kainjow::mustache::mustache> tmpl_;
};

// Load and Render in one step.
Result<std::string> RenderEmbedded(std::string_view path, const TemplateData& data);

}  // namespace qor::base
