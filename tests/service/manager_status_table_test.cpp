#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/status_table.hpp"

namespace qor::service {
namespace {

TEST(AlignColumns, PadsEachColumnToItsWidestCellPlusTwo) {
  EXPECT_EQ(AlignColumns("a\tbbb\tc\naa\tb\tc\n"), "a   bbb  c\naa  b    c\n");
  // The text after the last tab is not aligned, however long.
  EXPECT_EQ(AlignColumns("x\tlong last cell\nxyz\ty\n"), "x    long last cell\nxyz  y\n");
}

TEST(AlignColumns, ALineWithoutTabsEndsTheBlock) {
  EXPECT_EQ(AlignColumns("x\ty\nno tabs here\nlong-cell\tz\nq\tr\n"),
            "x  y\nno tabs here\nlong-cell  z\nq          r\n");
}

TEST(AlignColumns, ColumnBlocksFollowTheLinesThatHaveThem) {
  // The second column only exists (as an aligned cell) on the first line.
  EXPECT_EQ(AlignColumns("a\tb\tc\nlonger\td\n"), "a       b  c\nlonger  d\n");
  // A shorter line in the middle splits the second column's block.
  EXPECT_EQ(AlignColumns("a\tbbbb\tc\nb\td\nc\te\tf\n"), "a  bbbb  c\nb  d\nc  e  f\n");
}

TEST(AlignColumns, EmptyCellsAndUnterminatedText) {
  EXPECT_EQ(AlignColumns("\tx\nab\t\n"), "    x\nab  \n");
  EXPECT_EQ(AlignColumns("a\tb\nccc\td"), "a    b\nccc  d");
  EXPECT_EQ(AlignColumns(""), "");
}

TEST(AlignColumns, WidthCountsCharactersNotEscapeSequences) {
  // "é" is one character of two bytes; colour sequences take no column, so
  // the columns line up on a terminal and once the colours are taken out.
  EXPECT_EQ(AlignColumns("é\tx\nab\ty\n"), "é   x\nab  y\n");
  EXPECT_EQ(AlignColumns("\033[32mrun\033[0m\tx\nexited\ty\n"), "\033[32mrun\033[0m     x\nexited  y\n");
}

TEST(AlignColumns, OtherSettings) { EXPECT_EQ(AlignColumns("a\tb\nabc\td\n", 6, 1, '.'), "a.....b\nabc...d\n"); }

TEST(ColorState, ColoursByStateWord) {
  EXPECT_EQ(colorState("running"), "\033[32mrunning\033[0m");
  EXPECT_EQ(colorState("Running"), "\033[32mRunning\033[0m");
  EXPECT_EQ(colorState("exited"), "\033[31mexited\033[0m");
  EXPECT_EQ(colorState("DEAD"), "\033[31mDEAD\033[0m");
  EXPECT_EQ(colorState("restarting"), "\033[33mrestarting\033[0m");
  EXPECT_EQ(colorState("created"), "created");
  EXPECT_EQ(colorState(""), "");
}

StackStatus Stack(const char* name, bool up, std::vector<docker::ServiceStatus> rows) {
  return StackStatus{base::Stacks().FindStackOrUnit(name), std::move(rows), up};
}

TEST(StatusTable, BlocksPerStackWithDashesAndCutPorts) {
  const std::string ports60 = "0.0.0.0:80->80/tcp, 0.0.0.0:443->443/tcp, [::]:80->80/tcp, x";
  ASSERT_EQ(ports60.size(), 60u);
  std::vector<StackStatus> in = {
      Stack("database", false, {}),
      Stack("manager", true,
            {{"manager-balancer", "running", "healthy", ports60},
             {"manager-api", "restarting", "", ""},
             {"manager-db", "exited", "unhealthy", "5432/tcp"}}),
      Stack("worker", false, {{"worker-agent", "created", "", ""}}),
  };
  const std::string G = "\033[32m", R = "\033[31m", Y = "\033[33m", Z = "\033[0m";
  const std::string want =
      "\n"
      // Not installed and without containers: one line.
      "=== QOR Database (PostgreSQL) === \033[2mnao instalado\033[0m\n"
      "\n"
      "=== QOR Manager Stack (Balancer + Frontend + API + Task) (systemd: ativo) ===\n"
      // The colour sequences take no column: "restarting" is 10 wide.
      "  CONTAINER         ESTADO      SAUDE      PORTAS\n"
      "  ---------         ------      -----      ------\n"
      "  manager-balancer  " +
      G + "running" + Z + "     healthy    " + ports60.substr(0, 47) +
      "...\n"
      "  manager-api       " +
      Y + "restarting" + Z +
      "  -          -\n"
      // A stopped container says how it ended.
      "  manager-db        " +
      R + "exited" + Z +
      " (0)  unhealthy  5432/tcp\n"
      "\n"
      "=== QOR Worker Stack (Agent + DB + Redis) (systemd: inativo) ===\n"
      "  CONTAINER     ESTADO   SAUDE  PORTAS\n"
      "  ---------     ------   -----  ------\n"
      "  worker-agent  created  -      -\n"
      "\n";
  EXPECT_EQ(FormatStatusTable(in), want);
}

TEST(StatusTable, PortsOfExactlyFiftyBytesStayWhole) {
  const std::string p50(50, 'p');
  auto out = FormatStatusTable({Stack("s3", true, {{"s3", "running", "", p50}})});
  EXPECT_NE(out.find(p50 + "\n"), std::string::npos);
  EXPECT_EQ(out.find("..."), std::string::npos);
}

// Which stacks the table shows and how: an installed stack without
// containers keeps its block, a stack that is not installed is one line,
// and a host with none installed is one sentence unless a stack was named.
TEST(StatusTable, StacksNotInstalledAndNone) {
  auto installed = [](StackStatus s) {
    s.Installed = true;
    return s;
  };
  const std::string dim = "\033[2mnao instalado\033[0m";
  struct Case {
    const char* name;
    std::vector<StackStatus> stacks;
    bool named;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none installed", {Stack("database", false, {}), Stack("s3", false, {})}, false, "Nenhuma stack instalada.\n"},
      {"one named, not installed",
       {Stack("s3", false, {})},
       true,
       "\n=== QOR Object Storage (MinIO/S3) === " + dim + "\n\n"},
      {"installed without containers",
       {Stack("database", false, {}), installed(Stack("s3", false, {}))},
       false,
       "\n=== QOR Database (PostgreSQL) === " + dim +
           "\n\n=== QOR Object Storage (MinIO/S3) (systemd: inativo) ===\n  Nenhum container encontrado\n\n"},
      {"left containers behind",
       {Stack("s3", false, {{"qor-s3", "exited", "", "", "qor-s3", 137}})},
       false,
       "\n=== QOR Object Storage (MinIO/S3) (systemd: inativo) ===\n"
       "  CONTAINER  ESTADO        SAUDE  PORTAS\n"
       "  ---------  ------        -----  ------\n"
       "  qor-s3     \033[31mexited\033[0m (137)  -      -\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStatusTable(c.stacks, c.named), c.want);
  }
}

// The JSON names each stack both ways: the stack and the operator's word.
TEST(StatusJSON, StackAndOperatorWord) {
  StackStatus worker = Stack("worker", true, {{"worker-agent", "running", "", "", "worker-agent", 0}});
  worker.Installed = true;
  const auto doc = nlohmann::json::parse(FormatStatusJSON({worker}, false));
  ASSERT_EQ(doc["stacks"].size(), 1u);
  EXPECT_EQ(doc["stacks"][0]["stack"], "worker");
  EXPECT_EQ(doc["stacks"][0]["word"], "worker-agent");
  EXPECT_EQ(doc["stacks"][0]["name"], "Worker Agent");
}

}  // namespace
}  // namespace qor::service
