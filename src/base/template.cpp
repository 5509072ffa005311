/*
 * Turns mustache text into output in two stages, parse and render, reporting failures of both as
 * Results. Load fetches embedded text and hands it to Parse, which joins standalone section tags
 * to the following line before the library sees them. Render then fills in the data; an escape
 * function must be set before it to have effect. RenderEmbedded runs the chain with the default
 * escape.
 */
#include "base/template.hpp"

#include <exception>
#include <utility>

#include "base/embedded.hpp"

namespace qor::base {

namespace {

// The mustache rule for standalone section tags: the line is dropped and the
// tag joined to the next line, so a section that renders nothing leaves no
// empty line behind.
std::string joinStandaloneTags(std::string_view text) {
  // For example "{{#x}}\n a\n{{/x}}\n" becomes "{{#x}} a\n{{/x}}": the tag lines lose their
  // newline and surrounding blanks, the text line keeps both.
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
      // The shortest section tag, {{#x}}, has six characters. The first "}}" must also be the
      // last, so a line such as {{#x}}{{/x}} holds two tags and stays an ordinary line.
      standalone = core.size() > 5 && core.starts_with("{{") && core.ends_with("}}") &&
                   (core[2] == '#' || core[2] == '^' || core[2] == '/') && core.find("}}") == core.size() - 2;
      if (standalone) out.append(core);
    }
    if (!standalone) {
      out.append(line);
      if (!last) out += '\n';
    }
    // On the last line end is the text's size, so this steps past it and ends the loop.
    pos = end + 1;
  }
  return out;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  try {
    t.tmpl_ = std::make_shared<kainjow::mustache::mustache>(joinStandaloneTags(text));
  } catch (const std::exception& e) {
    // The label comes from t.name_ because name has already been moved from.
    return Fail(Errorf("{}: {}", t.name_, e.what()));
  }
  if (!t.tmpl_->is_valid()) return Fail(Errorf("{}: {}", t.name_, t.tmpl_->error_message()));
  // The library escapes HTML by default; the identity function replaces that.
  t.tmpl_->set_custom_escape([](const std::string& s) { return s; });
  return t;
}

Result<Template> Template::Load(std::string_view path) {
  auto text = Embedded(path);
  if (!text) return Fail(Errorf("template {} nao encontrado", baseName(path)));
  return Parse(baseName(path), *text);
}

// Copies of a Template share one parsed object through tmpl_, so the new escape applies to them
// too.
void Template::SetEscape(Escape escape) { tmpl_->set_custom_escape(std::move(escape)); }

Result<std::string> Template::Render(const TemplateData& data) const {
  try {
    std::string out = tmpl_->render(data);
    // A failed render may leave its message in the object instead of throwing, so validity is
    // checked again after rendering.
    if (!tmpl_->is_valid()) return Fail(Error(tmpl_->error_message()));
    return out;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<std::string> RenderEmbedded(std::string_view path, const TemplateData& data) {
  auto t = Template::Load(path);
  if (!t) return Fail(t.error());
  return t->Render(data);
}

}  // namespace qor::base
