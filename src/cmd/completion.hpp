#pragma once
// Shell completion scripts generated from the command tree: commands,
// options, and the words an argument takes. Arguments without words
// complete to nothing (never to file names) unless they name a file.

#include <string>

#include "base/error.hpp"

namespace qor::cmd {

class Tree;

// The scripts are rendered from templates carried in the binary.
Result<std::string> BashCompletion(const Tree& tree);
Result<std::string> ZshCompletion(const Tree& tree);
Result<std::string> FishCompletion(const Tree& tree);

}  // namespace qor::cmd
