// The analysis at the head of the support bundle: parsers of what the host
// says, and the text and JSON written from it.

#include "support/analysis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::support {
namespace {

TEST(AnalysisParsers, ErrorLinesKeepTheLastOnesOfAnyCase) {
  std::string log;
  for (int i = 0; i < 15; ++i) log += "ERROR n" + std::to_string(i) + "   \n";
  log += "tudo certo\nFatal: sem banco\nthread panicked\nNullPointerException at x\nstderr ok\n";
  auto lines = ErrorLines(log, 5);
  EXPECT_EQ(lines, (std::vector<std::string>{"ERROR n13", "ERROR n14", "Fatal: sem banco", "thread panicked",
                                             "NullPointerException at x"}));
  EXPECT_TRUE(ErrorLines("info: ok\r\nwarn: lento\n", 10).empty());
  auto longLine = ErrorLines("error " + std::string(1000, 'x'), 10);
  ASSERT_EQ(longLine.size(), 1u);
  EXPECT_EQ(longLine[0].size(), kMaxErrorLine + 3);
}

TEST(AnalysisParsers, InspectLines) {
  auto list = ParseInspect(
      "/worker-agent\texited\t\t2\n"
      "/manager-api\trunning\tunhealthy\t7\n"
      "garbage line\n"
      "/manager-db\trunning\thealthy\tx\n");
  EXPECT_EQ(list, (std::vector<ContainerFacts>{{"manager-api", "running", "unhealthy", 7},
                                               {"manager-db", "running", "healthy", 0},
                                               {"worker-agent", "exited", "", 2}}));
  struct Case {
    ContainerFacts c;
    bool trouble;
  } cases[] = {
      {{"a", "running", "", 0}, false},         {{"a", "running", "healthy", 0}, false},
      {{"a", "running", "unhealthy", 0}, true}, {{"a", "running", "starting", 0}, true},
      {{"a", "restarting", "", 3}, true},       {{"a", "exited", "healthy", 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(InTrouble(c.c), c.trouble) << c.c.state << "/" << c.c.health;
}

TEST(AnalysisParsers, DfAndFree) {
  const char* df =
      "Filesystem     1-blocks       Used  Available Capacity Mounted on\n"
      "/dev/sda1   53687091200 48318382080 5368709120      90% /\n"
      "/dev/sdb1   107374182400 10737418240 96636764160     10% /srv\n";
  EXPECT_EQ(
      ParseDf(df, {"/opt/qor", "/var/lib/docker"}),
      (std::vector<SpaceFacts>{{"/opt/qor", 5368709120, 53687091200}, {"/var/lib/docker", 96636764160, 107374182400}}));
  EXPECT_TRUE(ParseDf("Filesystem 1-blocks\n", {"/opt/qor"}).empty());
  EXPECT_TRUE(ParseDf("", {"/opt/qor"}).empty());

  const char* fr =
      "               total        used        free      shared  buff/cache   available\n"
      "Mem:      8254390272  2147483648  1073741824    10485760  5033164800  6442450944\n"
      "Swap:              0           0           0\n";
  auto mem = ParseFree(fr);
  ASSERT_TRUE(mem);
  EXPECT_EQ(*mem, (MemoryFacts{6442450944, 8254390272}));
  EXPECT_FALSE(ParseFree("Mem: x y\n"));
  EXPECT_FALSE(ParseFree(""));
}

Analysis Sample() {
  Analysis a;
  a.generated_at = "20260217-120000";
  a.qorctl_version = "1.4.0";
  a.docker_version = "27.1.1";
  a.image_tag = "2.0";
  a.containers = {{"manager-api", "running", "unhealthy", 7},
                  {"manager-db", "running", "healthy", 0},
                  {"worker-agent", "exited", "", 2}};
  a.space = {{"/opt/qor", 2ull << 30, 50ull << 30}, {"/var/lib/docker", 40ull << 30, 100ull << 30}};
  a.memory = MemoryFacts{1ull << 30, 16ull << 30};
  a.checks = {{"root", platform::CheckLevel::Ok, "executando como root"},
              {"disco /opt/qor", platform::CheckLevel::Fail, "2.0 GiB livres, minimo 10 GiB"},
              {"memoria", platform::CheckLevel::Warn, "1.0 GiB livres"}};
  a.log_errors = {{"manager-api", {"ERROR db timeout", "panic: nil map"}}, {"manager-db", {}}};
  a.gaps = {"versao do Docker Compose: exit status 1: docker: 'compose' is not a docker command."};
  return a;
}

TEST(AnalysisText, ShowsWhatSupportReadsFirst) {
  EXPECT_EQ(AnalysisText(Sample()),
            "Analise do ambiente QOR\n"
            "Gerada em: 20260217-120000\n"
            "\n"
            "Versoes\n"
            "  qorctl:          1.4.0\n"
            "  Docker:          27.1.1\n"
            "  Docker Compose:  desconhecida\n"
            "  Tag das imagens: 2.0\n"
            "\n"
            "Containers parados ou sem saude\n"
            "  manager-api: running, unhealthy (reinicios: 7)\n"
            "  worker-agent: exited (reinicios: 2)\n"
            "\n"
            "Reinicios por container\n"
            "  manager-api   7\n"
            "  manager-db    0\n"
            "  worker-agent  2\n"
            "\n"
            "Espaco em disco e memoria\n"
            "  /opt/qor: 2.0 GiB livres de 50.0 GiB (4%)  POUCO ESPACO\n"
            "  /var/lib/docker: 40.0 GiB livres de 100.0 GiB (40%)\n"
            "  memoria: 1.0 GiB disponiveis de 16.0 GiB (6%)  POUCA MEMORIA\n"
            "\n"
            "Verificacoes com falha ou aviso\n"
            "  falha  disco /opt/qor: 2.0 GiB livres, minimo 10 GiB\n"
            "  aviso  memoria: 1.0 GiB livres\n"
            "\n"
            "Ultimas linhas de erro nos logs\n"
            "  manager-api:\n"
            "    ERROR db timeout\n"
            "    panic: nil map\n"
            "\n"
            "Nao foi possivel obter\n"
            "  versao do Docker Compose: exit status 1: docker: 'compose' is not a docker command.\n");
}

TEST(AnalysisText, SaysNoneWhereNothingWasFound) {
  Analysis a;
  a.generated_at = "20260217-120000";
  const std::string t = AnalysisText(a);
  for (const char* want :
       {"  qorctl:          desconhecida\n", "Containers parados ou sem saude\n  (nenhum container encontrado)\n",
        "Espaco em disco e memoria\n  (nao foi possivel medir)\n", "Verificacoes com falha ou aviso\n  (nenhuma)\n",
        "Ultimas linhas de erro nos logs\n  (nenhuma)\n"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }
  EXPECT_EQ(t.find("Nao foi possivel obter"), std::string::npos);
  a.containers = {{"manager-db", "running", "healthy", 0}};
  EXPECT_NE(AnalysisText(a).find("Containers parados ou sem saude\n  (nenhum)\n"), std::string::npos);
}

TEST(AnalysisJSON, SameFactsForPrograms) {
  auto a = Sample();
  a.log_errors[0].lines.push_back(std::string("bytes \xff\xfe invalidos"));
  auto j = nlohmann::json::parse(AnalysisJSON(a));
  EXPECT_EQ(j["versions"]["qorctl"], "1.4.0");
  EXPECT_EQ(j["versions"]["docker"], "27.1.1");
  EXPECT_TRUE(j["versions"]["compose"].is_null());
  EXPECT_EQ(j["versions"]["image_tag"], "2.0");
  ASSERT_EQ(j["containers"].size(), 3u);
  EXPECT_EQ(j["containers"][0], (nlohmann::json{{"name", "manager-api"},
                                                {"state", "running"},
                                                {"health", "unhealthy"},
                                                {"restarts", 7},
                                                {"in_trouble", true}}));
  EXPECT_TRUE(j["containers"][2]["health"].is_null());
  EXPECT_EQ(j["containers"][1]["in_trouble"], false);
  EXPECT_EQ(j["disk"][0]["free_bytes"], 2ull << 30);
  EXPECT_EQ(j["disk"][0]["low"], true);
  EXPECT_EQ(j["disk"][1]["low"], false);
  EXPECT_EQ(j["memory"]["total_bytes"], 16ull << 30);
  EXPECT_EQ(j["memory"]["low"], true);
  ASSERT_EQ(j["checks_not_ok"].size(), 2u) << "the ok one is left out";
  EXPECT_EQ(
      j["checks_not_ok"][0],
      (nlohmann::json{{"name", "disco /opt/qor"}, {"level", "falha"}, {"reason", "2.0 GiB livres, minimo 10 GiB"}}));
  EXPECT_EQ(j["log_errors"].size(), 1u) << "containers without error lines are left out";
  EXPECT_EQ(j["log_errors"]["manager-api"][1], "panic: nil map");
  EXPECT_EQ(j["log_errors"]["manager-api"][2], "bytes \xef\xbf\xbd\xef\xbf\xbd invalidos");
  EXPECT_EQ(j["gaps"].size(), 1u);

  Analysis empty;
  j = nlohmann::json::parse(AnalysisJSON(empty));
  EXPECT_TRUE(j["memory"].is_null());
  EXPECT_TRUE(j["containers"].is_array());
  EXPECT_TRUE(j["log_errors"].is_object());
}

}  // namespace
}  // namespace qor::support
