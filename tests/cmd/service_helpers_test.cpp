/*
 * Checks how a service word typed on the command line becomes a list of stack names, how an
 * unknown word is refused, and in which order the completion words come. The tests call the
 * helpers directly and share no state. A result holds either a list or an error, so the tests
 * assert which one it is before reading it.
 */
#include "cmd/service_helpers.hpp"

#include <gtest/gtest.h>

namespace qor::cmd {
namespace {

using Names = std::vector<std::string>;

TEST(ResolveServiceArg, NamesShortFormsAndAll) {
  struct Case {
    std::string arg;
    // An empty list is a success, not a failure: "all", an empty word and plain blanks all give
    // it.
    Names want;
  };
  const std::vector<Case> cases = {
      {"manager", {"manager"}},
      {"worker-agent", {"worker"}},
      {"  Worker-AGENT \t", {"worker"}},
      {"worker", {"worker"}},
      {"alert-report", {"alert-report"}},
      {"database", {"database"}},
      {"db", {"database"}},
      {"DB", {"database"}},
      {"s3", {"s3"}},
      {"minio", {"s3"}},
      {"all", {}},
      {"ALL", {}},
      {" All ", {}},
      {"", {}},
      {"   ", {}},
      // Stack and unit names pass as typed (lower-cased); a unit name stays one.
      {"QOR-MANAGER", {"qor-manager"}},
      {"qor-alert-report", {"qor-alert-report"}},
      {" qor-s3 ", {"qor-s3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.arg + "'");
    auto got = resolveServiceArg(c.arg);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveServiceArg, UnknownNamesListTheChoices) {
  for (const std::string arg : {"console", " Console ", "workers", "qor-console", "manager,worker"}) {
    SCOPED_TRACE(arg);
    auto got = resolveServiceArg(arg);
    ASSERT_FALSE(got.has_value());
    // Rebuilds the word as the message shows it, outer spaces cut and letters lower-cased: "
    // Console " is expected as "console".
    std::string typed = arg;
    typed.erase(0, typed.find_first_not_of(' '));
    typed.erase(typed.find_last_not_of(' ') + 1);
    // std::tolower is undefined for negative values, hence the cast to unsigned char.
    for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got.error().message(),
              "servico desconhecido: " + typed +
                  "\nServicos disponiveis: manager, worker-agent, alert-report, database, s3, all");
  }
}

TEST(ServiceHelpers, CompletionsInOrder) {
  EXPECT_EQ(serviceArgCompletions(), (Names{"manager", "worker-agent", "alert-report", "database", "s3", "all"}));
}

}  // namespace
}  // namespace qor::cmd
