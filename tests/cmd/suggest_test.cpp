/*
 * Checks the spelling hints from the bottom up: the distance between two words, the choice of near
 * words from a list, and the question printed to the user. The cases fix the limits of the choice,
 * such as a known word giving no hint and a short word accepting fewer slips than a long one. The
 * functions are called directly, without shared state.
 */
#include "cmd/suggest.hpp"

#include <gtest/gtest.h>

namespace qor::cmd {
namespace {

TEST(EditDistance, CountsInsertDeleteReplaceAndSwapIgnoringCase) {
  struct Case {
    const char *a, *b;
    size_t want;
  };
  // Swapping two neighbours is one step, so "stauts" is 1 away, not 2. From "restart" to "restore"
  // takes two replacements, a to o and t to e.
  for (const auto& c : std::vector<Case>{
           {"install", "install", 0},
           {"instal", "install", 1},    // one missing
           {"installl", "install", 1},  // one extra
           {"imstall", "install", 1},   // one wrong
           {"stauts", "status", 1},     // two swapped
           {"INSTALL", "install", 0},
           {"", "abc", 3},
           {"abc", "", 3},
           {"manger", "manager", 1},
           {"restart", "restore", 2},
       }) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(Nearest, OffersCloseWordsNearestFirstAndNothingForStrangers) {
  const std::vector<std::string> commands = {"apply",   "backup",  "check",   "config",  "generate", "help",
                                             "install", "logs",    "restart", "restore", "start",    "status",
                                             "stop",    "support", "update",  "upgrade", "version"};
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  // "restor" is one step from "restore" and two from "restart", so the second is dropped.
  for (const auto& c : std::vector<Case>{
           {"instal", {"install"}},
           {"stauts", {"status"}},
           {"Install", {"install"}},
           {"strat", {"start"}},
           {"restor", {"restore"}},       // only the nearest
           {"sta", {"start", "status"}},  // nothing close: those it begins
           {"install", {}},               // known: nothing to suggest
           {"foo", {}},
           {"nada", {}},
           {"xyzzy", {}},
           {"", {}},
       }) {
    EXPECT_EQ(Nearest(c.typed, commands), c.want) << c.typed;
  }
  // Longer words tolerate more slips.
  const std::vector<std::string> keys = {"manager.threads", "manager.http_port", "services.manager_db.password"};
  EXPECT_EQ(Nearest("manager.thread", keys), std::vector<std::string>{"manager.threads"});
  // Two letters are missing, and a key this long still matches.
  EXPECT_EQ(Nearest("manger.threds", keys), std::vector<std::string>{"manager.threads"});
  EXPECT_EQ(Nearest("services.manager_db.pasword", keys), std::vector<std::string>{"services.manager_db.password"});
  // The endings agree, but turning "worker" into "manager" takes five steps, too many even here.
  EXPECT_EQ(Nearest("worker.threads", keys), std::vector<std::string>{});
}

TEST(DidYouMean, OneTwoOrThreeWordsInOneQuestion) {
  EXPECT_EQ(DidYouMean("instal", {"install", "check"}), "Voce quis dizer \"install\"?\n");
  // "stop" does not begin with "sta" and is left out.
  EXPECT_EQ(DidYouMean("sta", {"start", "status", "stop"}), "Voce quis dizer \"start\" ou \"status\"?\n");
  // Three words are equally near and come out in alphabetical order, not in the order given.
  EXPECT_EQ(DidYouMean("ab", {"ae", "ad", "ac", "zz"}), "Voce quis dizer \"ac\", \"ad\" ou \"ae\"?\n");
  EXPECT_EQ(DidYouMean("zzz", {"start"}), "");
}

}  // namespace
}  // namespace qor::cmd
