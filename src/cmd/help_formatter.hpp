#pragma once
// Help in the conventional layout: description, Usage, Available Commands
// (sorted by name), Flags, Global Flags.

#include <string>

#include <CLI/CLI.hpp>

namespace qor::cmd {

class Tree;

// The whole help of one command: its long help (or short help), then its usage.
std::string HelpText(const Tree& tree, const CLI::App* app);
// The usage part alone (from "Usage:" on).
std::string UsageText(const Tree& tree, const CLI::App* app);

// Lets CLI11's own help() produce the same text.
class HelpFormatter : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(const Tree& tree) : tree_(tree) {}
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return HelpText(tree_, app);
  }

 private:
  const Tree& tree_;
};

}  // namespace qor::cmd
