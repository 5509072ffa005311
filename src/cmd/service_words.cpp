/*
 * Builds completion word lists from the catalogue's service keys, with "all" added at the end for
 * one and "full" at the front for another.
 */
#include "cmd/service_words.hpp"

#include "base/stacks.hpp"

namespace qor::cmd {

std::vector<std::string> BackupWords() {
  auto words = base::Stacks().ServiceKeys();
  words.emplace_back("all");
  return words;
}

std::vector<std::string> StackWords() { return base::Stacks().ServiceKeys(); }

std::vector<std::string> InstallWords() {
  std::vector<std::string> words = {"full"};
  for (auto& w : base::Stacks().ServiceKeys()) words.push_back(std::move(w));
  return words;
}

}  // namespace qor::cmd
