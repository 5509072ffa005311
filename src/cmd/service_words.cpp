#include "cmd/service_words.hpp"

#include "base/stacks.hpp"

namespace qor::cmd {

std::vector<std::string> BackupWords() {
  auto words = base::Stacks().ServiceKeys();
  words.emplace_back("all");
  return words;
}

}  // namespace qor::cmd
