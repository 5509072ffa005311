#pragma once
// Shell completion scripts generated from the command tree: commands,
// options, and the words an argument takes. Arguments without words
// complete to nothing (never to file names) unless they name a file.

#include <string>

namespace qor::cmd {

class Tree;

std::string BashCompletion(const Tree& tree);
std::string ZshCompletion(const Tree& tree);
std::string FishCompletion(const Tree& tree);

}  // namespace qor::cmd
