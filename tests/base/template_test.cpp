// The one template engine of the program: standalone section lines, values
// inserted unchanged or through the caller's escape, and errors as values.

#include "base/template.hpp"

#include <gtest/gtest.h>

namespace qor::base {
namespace {

// Builds the list a section runs over. Each entry is an object with a "name" key, which {{name}}
// finds while the section is on that entry. With no names the list is empty, so {{#items}} renders
// nothing and {{^items}} renders its body.
TemplateData Items(std::initializer_list<const char*> names) {
  TemplateData list{TemplateData::type::list};
  for (const char* n : names) {
    TemplateData item{TemplateData::type::object};
    item.set("name", std::string(n));
    list.push_back(item);
  }
  return list;
}

// A section tag alone on its line takes the whole line with it, indentation and newline included,
// so two items give just two lines between start and end. Tags that share a line with other text
// remove only themselves. The last row closes its section at the very end of the text, with no
// newline after it.
TEST(Template, RendersSectionsWithoutLeavingTheirLinesBehind) {
  struct Case {
    const char* name;
    const char* text;
    std::initializer_list<const char*> items;
    const char* want;
  } cases[] = {
      {"two items", "start\n  {{#items}}\n  - {{name}}\n  {{/items}}\nend\n", {"a", "b"}, "start\n  - a\n  - b\nend\n"},
      {"no items", "start\n{{#items}}\n- {{name}}\n{{/items}}\nend\n", {}, "start\nend\n"},
      {"inverted", "{{^items}}\nnone\n{{/items}}\n", {}, "none\n"},
      {"inline tags stay inline", "[{{#items}}{{name}},{{/items}}]\n", {"a", "b"}, "[a,b,]\n"},
      {"last line without newline", "x\n{{#items}}\n{{name}}\n{{/items}}", {"a"}, "x\na\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t) << t.error().message();
    TemplateData d{TemplateData::type::object};
    d.set("items", Items(c.items));
    auto out = t->Render(d);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Template, ValuesGoInUnchangedUnlessAnEscapeIsGiven) {
  auto t = Template::Parse("t", "{{v}}|{{{v}}}|{{&v}}\n");
  ASSERT_TRUE(t);
  TemplateData d{TemplateData::type::object};
  // The value itself holds {{c}}, which must come out as plain text: inserted values are not read
  // as template again.
  d.set("v", std::string("<a & \"b\" {{c}}>"));
  EXPECT_EQ(t->Render(d).value(), "<a & \"b\" {{c}}>|<a & \"b\" {{c}}>|<a & \"b\" {{c}}>\n");
  // The brackets show which tag went through the escape: {{v}} does, {{{v}}} and {{&v}} do not. It
  // is set after Parse and after a first Render, and counts from the next Render on.
  t->SetEscape([](const std::string& s) { return "[" + s + "]"; });
  EXPECT_EQ(t->Render(d).value(), "[<a & \"b\" {{c}}>]|<a & \"b\" {{c}}>|<a & \"b\" {{c}}>\n");
}

TEST(Template, ErrorsAreValues) {
  auto bad = Template::Parse("broken.tmpl", "{{#open}}\nnever closed\n");
  ASSERT_FALSE(bad);
  // The name given to Parse leads the message, so the reader learns which template is broken.
  EXPECT_TRUE(bad.error().message().starts_with("broken.tmpl: ")) << bad.error().message();

  auto missing = Template::Load("nowhere/templates/absent.tmpl");
  ASSERT_FALSE(missing);
  // Only the last part of the path is named in the message.
  EXPECT_EQ(missing.error().message(), "template absent.tmpl nao encontrado");

  // The failed load must come back as an error here too, and not as empty text.
  auto rendered = RenderEmbedded("nowhere/templates/absent.tmpl", TemplateData{TemplateData::type::object});
  ASSERT_FALSE(rendered);
}

TEST(Template, LoadsEmbeddedFiles) {
  auto t = Template::Load("systemd/templates/qor.service.tmpl");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name(), "qor.service.tmpl");
  TemplateData d{TemplateData::type::object};
  d.set("Description", std::string("D & <x>"));
  auto out = t->Render(d);
  ASSERT_TRUE(out);
  // Looks for one whole line, so the rest of the unit template can change freely. The & and the
  // angle brackets must arrive as they are, for a unit file is not HTML.
  EXPECT_NE(out->find("Description=D & <x>\n"), std::string::npos) << *out;
}

}  // namespace
}  // namespace qor::base
