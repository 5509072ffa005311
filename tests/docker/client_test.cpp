/*
 * Checks the exact docker command lines the Client issues, where each command's output goes, and
 * how answers and failures are read back. A fake runner stands in for real processes: a test
 * registers answers for command prefixes with On, calls the Client, and then inspects the recorded
 * calls. Other tests hand ParsePS text in its tab-separated and JSON forms, or check that the
 * nature of an error survives wrapping. Answers must be registered before the call, and general
 * prefixes before specific ones, because the later matching rule wins.
 */
#include "docker/client.hpp"

#include <gtest/gtest.h>

#include "fakes/fakes.hpp"

namespace qor::docker {
namespace {

using base::Sink;
using qor::testing::Failed;
using qor::testing::FakeRunner;
using qor::testing::Ok;

const std::string kFile = "/opt/qor/etc/docker-compose-manager.yml";
const std::string kProject = "qor-manager";
// What the compose calls have in common. The file and project options belong to compose itself, so
// they stand before the subcommand. Used alone in On, this answers any compose call for the
// project.
const std::vector<std::string> kPrefix = {"docker", "compose", "-f", kFile, "-p", kProject};

std::vector<std::string> Argv(std::vector<std::string> tail) {
  auto v = kPrefix;
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// A client whose runner answers only the commands a test names, on a fake clock.
struct Seams {
  // Must stay declared before c: members are built in this order, and c is constructed on r. The
  // tests read from r what c has run.
  FakeRunner r{FakeRunner::Mode::Strict};
  Client c{r, qor::testing::DiscardLogger()};
};

// One Client operation with the command line and the output handling it must use.
struct OpCase {
  const char* name;
  // Returns a Status so that unlike operations fit one table; the ps row drops its rows to match.
  std::function<Status(Client&)> op;
  // Only the part after the shared prefix; Argv supplies the rest.
  std::vector<std::string> args;
  // Where the two output streams must go: thrown away, gathered for the caller, or left on the
  // terminal.
  Sink out, err;
};

// The rows show three patterns. Quiet operations discard standard output but collect standard
// error, which becomes the failure text. Live pull and logs attach both streams to the terminal,
// and ps collects both because its output is the answer.
TEST(ComposeClient, EachOperationRunsItsArgumentVectorInItsMode) {
  std::vector<OpCase> cases = {
      {"up",
       [](Client& c) { return c.ComposeUp(kFile, kProject); },
       {"up", "-d", "--remove-orphans"},
       Sink::Discard,
       Sink::Collect},
      {"up-no-pull",
       [](Client& c) { return c.ComposeUpNoPull(kFile, kProject); },
       {"up", "-d", "--remove-orphans", "--pull", "never"},
       Sink::Discard,
       Sink::Collect},
      {"down", [](Client& c) { return c.ComposeDown(kFile, kProject); }, {"down"}, Sink::Discard, Sink::Collect},
      {"restart",
       [](Client& c) { return c.ComposeRestart(kFile, kProject); },
       {"restart"},
       Sink::Discard,
       Sink::Collect},
      {"restart-one",
       [](Client& c) { return c.ComposeRestart(kFile, kProject, {"manager-balancer"}); },
       {"restart", "manager-balancer"},
       Sink::Discard,
       Sink::Collect},
      {"pull", [](Client& c) { return c.ComposePull(kFile, kProject); }, {"pull"}, Sink::Discard, Sink::Collect},
      {"pull-some",
       [](Client& c) {
         // Named services follow the subcommand in the order given; without names the command
         // covers the whole project.
         return c.ComposePull(kFile, kProject, {"manager-api", "manager-task"});
       },
       {"pull", "manager-api", "manager-task"},
       Sink::Discard,
       Sink::Collect},
      {"pull-live", [](Client& c) { return c.ComposePullLive(kFile, kProject); }, {"pull"}, Sink::Attach, Sink::Attach},
      {"logs",
       [](Client& c) {
         // The -f after logs means follow and is unrelated to the -f in the prefix. An empty tail
         // text leaves out --tail altogether, as the next row shows.
         return c.ComposeLogs(kFile, kProject, true, "50", {"manager-api", "manager-task"});
       },
       {"logs", "-f", "--tail", "50", "manager-api", "manager-task"},
       Sink::Attach,
       Sink::Attach},
      {"logs-plain",
       [](Client& c) { return c.ComposeLogs(kFile, kProject, false, "", {"manager-api"}); },
       {"logs", "manager-api"},
       Sink::Attach,
       Sink::Attach},
      {"ps",
       [](Client& c) -> Status {
         if (auto rows = c.ComposePS(kFile, kProject); !rows) return Fail(rows.error());
         return {};
       },
       {"ps", "--format", "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}"},
       Sink::Collect,
       Sink::Collect},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new runner for each row, so that the count of calls below concerns this operation alone.
    Seams s;
    s.r.On(Argv(tc.args), Ok());
    ASSERT_TRUE(tc.op(s.c).has_value());
    ASSERT_EQ(s.r.calls.size(), 1u);
    // On matches by prefix, so stray arguments at the end would still get an answer; only this
    // comparison catches them.
    EXPECT_EQ(s.r.calls[0].argv, Argv(tc.args));
    EXPECT_EQ(s.r.calls[0].out, tc.out);
    EXPECT_EQ(s.r.calls[0].err, tc.err);
  }
}

// The engine queries an upgrade makes: their argument vectors and how their
// answers are read.
TEST(EngineQueries, InspectImageTagLogsAndInfo) {
  // One runner answers the whole sequence of queries, so calls[0] is the first query and back()
  // the latest at that point.
  Seams s;
  // docker inspect exits with 1 when one name is unknown, yet still prints the containers it
  // found. Such an answer must count as a success with fewer rows.
  s.r.On({"docker", "inspect", "--type", "container"},
         Failed(1, "Error: No such container: gone\n",
                "/manager-api\tsha256:aaa\t2026-12-16T08:00:01Z\n/manager-db\tsha256:bbb\t2026-12-01T00:00:00Z\n"));
  s.r.On({"docker", "image", "inspect", "--format", "{{.Id}}", "reg/api:2.0"}, Ok("sha256:ccc\n"));
  s.r.On({"docker", "image", "inspect", "--format", "{{.Id}}", "reg/api:9.9"}, Failed(1, "Error: No such image\n"));
  s.r.On({"docker", "tag", "sha256:aaa", "reg/api:2.0"}, Ok());
  s.r.On({"docker", "logs", "--tail", "20", "manager-api"}, Ok("a\nb\n"));
  s.r.On({"docker", "info", "--format", "{{.DockerRootDir}}"}, Ok("/var/lib/docker\n"));

  // Three names are asked for and two rows come back; the unknown one is simply absent.
  auto info = s.c.InspectContainers({"manager-api", "gone", "manager-db"});
  ASSERT_TRUE(info) << info.error().message();
  // The engine prints names with a leading slash, which is removed: "/manager-api" becomes
  // "manager-api".
  EXPECT_EQ(*info, (std::vector<ContainerInfo>{{"manager-api", "sha256:aaa", "2026-12-16T08:00:01Z"},
                                               {"manager-db", "sha256:bbb", "2026-12-01T00:00:00Z"}}));
  EXPECT_EQ(s.r.calls[0].argv, (std::vector<std::string>{"docker", "inspect", "--type", "container", "--format",
                                                         "{{.Name}}\t{{.Image}}\t{{.State.StartedAt}}", "manager-api",
                                                         "gone", "manager-db"}));
  // With no names the result is empty. Had the command been run, the rule above would have
  // answered with two rows.
  EXPECT_TRUE(s.c.InspectContainers({})->empty());

  // The line break after the ID is trimmed. With value_or a failed query shows up as a plain
  // mismatch instead of an access to a missing value.
  EXPECT_EQ(s.c.ImageID("reg/api:2.0").value_or(""), "sha256:ccc");
  auto missing = s.c.ImageID("reg/api:9.9");
  ASSERT_FALSE(missing);
  // The message is built from the command, its trimmed error output and the exit status, in that
  // order.
  EXPECT_EQ(missing.error().message(), "docker image inspect reg/api:9.9: Error: No such image: exit status 1");
  EXPECT_TRUE(s.c.TagImage("sha256:aaa", "reg/api:2.0"));
  // Log text is kept as it is, with its last line break, unlike the ID above.
  EXPECT_EQ(s.c.ContainerLogs("manager-api", 20).value_or(""), "a\nb\n");
  EXPECT_EQ(s.r.calls.back().err, Sink::Merge);  // both streams, in order
  EXPECT_EQ(s.c.DockerRootDir().value_or(""), "/var/lib/docker");
}

// Every project's containers in one engine call, told the way Compose's own
// listing tells them: health and exit code from the status text, one-off
// `compose run` containers left out, by project and then by name.
TEST(EngineQueries, ProjectContainersInOneCall) {
  Seams s;
  // The columns are names, state, status text, ports, project, service and the one-off label. The
  // rows arrive unsorted and include a one-off container marked True, one marked False that must
  // stay, a name list with a link alias, and a blank line.
  s.r.On({"docker", "ps"}, Ok("manager-db\texited\tExited (137) 3 seconds ago\t\tqor-manager\tmanager-db\t\n"
                              "manager-api\trunning\tUp 2 minutes (healthy)\t8000/tcp\tqor-manager\tmanager-api\t\n"
                              "manager-api-run-1\texited\tExited (0) 1 hour ago\t\tqor-manager\tmanager-api\tTrue\n"
                              "s3-init\texited\tExited (0) 5 minutes ago\t\tqor-s3\ts3-init\tFalse\n"
                              "qor-s3,other/link\trunning\tUp 5 minutes (health: starting)\t\tqor-s3\tqor-s3\t\n"
                              "worker-agent\trunning\tUp 1 second (unhealthy)\t\tqor-worker\tworker-agent\t\n"
                              "db2\trestarting\tRestarting (1) 2 seconds ago\t\tother\tdb\t\n"
                              "odd\texited\tExited (x) now\t\tother\todd\t\n"
                              "\n"));
  auto rows = s.c.ProjectContainers();
  ASSERT_TRUE(rows) << rows.error().message();
  // --all brings in stopped containers too, and a label filter without a value selects containers
  // of any project. The format literals are joined by the compiler into a single argument.
  EXPECT_EQ(s.r.calls[0].argv, (std::vector<std::string>{
                                   "docker", "ps", "--all", "--filter", "label=com.docker.compose.project", "--format",
                                   "{{.Names}}\t{{.State}}\t{{.Status}}\t{{.Ports}}\t{{.Label "
                                   "\"com.docker.compose.project\"}}\t{{.Label \"com.docker.compose.service\"}}\t{{."
                                   "Label \"com.docker.compose.oneoff\"}}"}));
  // "Exited (137) 3 seconds ago" gives 137, and "Exited (x) now" gives -1, since it holds no
  // number. For a restarting container the 1 in brackets is not taken as an exit code, so 0 is
  // expected. "(health: starting)" is shortened to starting, and of the names "qor-s3,other/link"
  // only the part before the comma is kept.
  EXPECT_EQ(*rows, (std::vector<ProjectContainer>{
                       {"other", {"db2", "restarting", "", "", "db", 0}},
                       {"other", {"odd", "exited", "", "", "odd", -1}},
                       {"qor-manager", {"manager-api", "running", "healthy", "8000/tcp", "manager-api", 0}},
                       {"qor-manager", {"manager-db", "exited", "", "", "manager-db", 137}},
                       {"qor-s3", {"qor-s3", "running", "starting", "", "qor-s3", 0}},
                       {"qor-s3", {"s3-init", "exited", "", "", "s3-init", 0}},
                       {"qor-worker", {"worker-agent", "running", "unhealthy", "", "worker-agent", 0}},
                   }));

  // A separate runner, so that the failing answer does not replace the one used above.
  Seams down;
  down.r.On({"docker", "ps"}, Failed(1, "Cannot connect to the Docker daemon\n"));
  auto none = down.c.ProjectContainers();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "docker ps: Cannot connect to the Docker daemon: exit status 1");
}

// The counterpart to the missing container: exit status 1 alone is not a failure of
// InspectContainers, but exit status 1 with nothing on standard output is.
TEST(EngineQueries, InspectThatPrintsNothingFails) {
  Seams s;
  s.r.On({"docker", "inspect"}, Failed(1, "Cannot connect to the Docker daemon\n"));
  auto info = s.c.InspectContainers({"x"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "docker inspect: Cannot connect to the Docker daemon: exit status 1");
}

// Surrounding blanks and line breaks are removed from the error output before it goes into the
// message, and the exit status is also kept as a separate cause.
TEST(ComposeClient, QuietFailureCarriesTrimmedStderrAndCause) {
  Seams s;
  s.r.On(kPrefix, Failed(1, "\n  Error response from daemon: pull access denied for qorvane/manager-api  \n"));
  auto st = s.c.ComposePull(kFile, kProject);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "docker compose pull: Error response from daemon: pull access denied for qorvane/manager-api: exit status 1");
  // Recognised by the words "pull access denied" in the collected text.
  EXPECT_TRUE(IsPullAccessError(st.error()));
  // Must stop the test on a null cause, because the next line reads through the pointer.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "exit status 1");
}

// ps collects its output, and its failure still names the subcommand and keeps docker's own text.
// A missing compose file is not mistaken for a refused pull.
TEST(ComposeClient, OutputModeFailureNamesSubcommand) {
  Seams s;
  s.r.On(kPrefix, Failed(14, "open /opt/qor/etc/docker-compose-manager.yml: no such file or directory\n"));
  auto rows = s.c.ComposePS(kFile, kProject);
  ASSERT_FALSE(rows);
  EXPECT_EQ(
      rows.error().message(),
      "docker compose ps: open /opt/qor/etc/docker-compose-manager.yml: no such file or directory: exit status 14");
  EXPECT_FALSE(IsPullAccessError(rows.error()));
}

// The live pull keeps the terminal; a failure is followed by a quiet pull
// whose collected message tells a registry refusal from other faults.
TEST(ComposeClient, LivePullFailureIsClassifiedByAQuietSecondPull) {
  // The first pull fails in each case; the rows differ only in how the quiet second pull ends.
  struct Case {
    const char* name;
    // The answer to the second pull, whose collected text decides the classification.
    base::ProcessOutput quiet;
    // ok is the result of the whole operation; refusal is what IsPullAccessError must say when it
    // failed.
    bool ok, refusal;
  };
  for (const auto& tc : std::vector<Case>{
           {"refused",
            Failed(18, "manager-api Error pull access denied for qorvane/manager-api, repository does not exist\n"),
            false, true},
           {"network", Failed(1, "net/http: TLS handshake timeout\n"), false, false},
           {"second-time-lucky", Ok(), true, false},
       }) {
    SCOPED_TRACE(tc.name);
    Seams s;
    s.r.On(Argv({"pull"}), Failed(18, ""));
    // The command above is a prefix of this one, so this rule has to be registered second. In the
    // other order the first answer would serve both calls.
    s.r.On(Argv({"pull", "--quiet"}), tc.quiet);
    auto st = s.c.ComposePullLive(kFile, kProject);
    EXPECT_EQ(s.r.Argvs(), (std::vector<std::vector<std::string>>{Argv({"pull"}), Argv({"pull", "--quiet"})}));
    ASSERT_EQ(s.r.calls.size(), 2u);
    EXPECT_EQ(s.r.calls[0].err, Sink::Attach);
    EXPECT_EQ(s.r.calls[1].err, Sink::Collect);
    // If the second pull works, the images are there and the operation as a whole succeeds.
    EXPECT_EQ(st.has_value(), tc.ok);
    if (st) continue;
    // Docker's message already went to the terminal; it is not repeated.
    EXPECT_EQ(st.error().message(), "docker compose pull: exit status 18");
    // The message holds none of the words that mark a refusal, so the classification must travel
    // with the error apart from its text. In the network case the status shown is 18 from the
    // first pull, not 1 from the second.
    EXPECT_EQ(IsPullAccessError(st.error()), tc.refusal);
    // And still recognised once the caller wraps it.
    EXPECT_EQ(IsPullAccessError(Wrapf(Wrap(st.error(), "pull manager"), "x: ")), tc.refusal);
  }
}

// The quiet pull is only for explaining a failure; after a success a second run would be wasted
// work.
TEST(ComposeClient, LivePullThatWorksRunsOnce) {
  Seams s;
  s.r.On(Argv({"pull"}), Ok());
  ASSERT_TRUE(s.c.ComposePullLive(kFile, kProject));
  EXPECT_EQ(s.r.Argvs(), (std::vector<std::vector<std::string>>{Argv({"pull"})}));
}

// Attached output goes to the terminal and leaves nothing to quote, so the message has only the
// subcommand and the exit status. Without text there is also nothing to classify as a refusal.
TEST(ComposeClient, LiveFailureWithoutStderrIsNotAPullRefusal) {
  Seams s;
  s.r.On(kPrefix, Failed(1, ""));
  auto st = s.c.ComposeLogs(kFile, kProject, false, "100", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "docker compose logs: exit status 1");
  EXPECT_FALSE(IsPullAccessError(st.error()));
}

// For a plain error the decision rests on its text alone: one of the known phrases must occur in
// it.
TEST(ComposeClient, IsPullAccessErrorMarks) {
  struct C {
    std::string text;
    bool want;
  } cases[] = {
      {"pull access denied for x", true},
      {"repository does not exist or may require 'docker login'", true},
      {"manifest for x:2.0 not found: manifest unknown", true},
      {"manifest unknown", true},
      {"image not found", true},
      {"Pull Access Denied", false},  // the test is case-sensitive
      {"network timeout", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPullAccessError(Error(c.text)), c.want);
  }
  // A null argument is allowed and counts as no refusal.
  EXPECT_FALSE(IsPullAccessError(nullptr));
}

// Building takes three commands in a fixed order: list the services, resolve the file, then build.
// The resolved text must show a build directive under some service before the third command is
// run.
TEST(ComposeClient, BuildRunsConfigChecksThenBuilds) {
  Seams s;
  // The later rule wins a prefix match: the general one goes first.
  s.r.On(Argv({"config"}), Ok("name: qor-manager\nservices:\n  manager-api:\n    build:\n      context: /src\n"));
  s.r.On(Argv({"config", "--services"}), Ok("manager-api\n"));
  s.r.On(Argv({"build"}), Ok());
  ASSERT_TRUE(s.c.ComposeBuild(kFile, kProject));
  ASSERT_EQ(s.r.calls.size(), 3u);
  EXPECT_EQ(s.r.calls[0].argv, Argv({"config", "--services"}));
  // The two config calls are collected because their output is examined, whereas the output of the
  // build itself is discarded.
  EXPECT_EQ(s.r.calls[0].out, Sink::Collect);
  EXPECT_EQ(s.r.calls[1].argv, Argv({"config"}));
  EXPECT_EQ(s.r.calls[1].out, Sink::Collect);
  EXPECT_EQ(s.r.calls[2].argv, Argv({"build"}));
  EXPECT_EQ(s.r.calls[2].out, Sink::Discard);
}

// Indentation decides: a build key counts only directly under a service. Here it appears under
// labels and deeper, so the file has no directive and ErrNoBuildDirective is returned.
TEST(ComposeClient, BuildWithoutDirectiveIsTheSentinelThroughWraps) {
  Seams s;
  // Only a deeper `build:` key: not a service's build directive.
  s.r.On(Argv({"config"}),
         Ok("services:\n  manager-api:\n    image: x\n    labels:\n      build: yes\n        build: deeper\n"));
  auto st = s.c.ComposeBuild(kFile, kProject);
  ASSERT_FALSE(st);
  // Callers should test for this error with Is and not by its wording, as the check on an equal
  // text further down shows.
  EXPECT_TRUE(st.error().Is(ErrNoBuildDirective()));
  EXPECT_EQ(st.error().message(),
            "nenhum servico possui diretiva 'build:' no compose — build local impossivel sem Dockerfile");
  // Three layers of added context; Is must look through them to the error inside.
  Error wrapped = Wrapf(Wrap(Wrapf(st.error(), "build {}: ", "manager"), "instalando"), "passo: ");
  EXPECT_TRUE(wrapped.Is(ErrNoBuildDirective()));
  EXPECT_FALSE(Error(wrapped.message()).Is(ErrNoBuildDirective()));  // same text is not the same error
  // No build was attempted.
  EXPECT_EQ(s.r.Argvs(), (std::vector<std::vector<std::string>>{Argv({"config", "--services"}), Argv({"config"})}));
}

// The prefix of the message tells which of the three steps failed. A failure of the build command
// itself gets no extra prefix.
TEST(ComposeClient, BuildFailuresAreWrappedByStep) {
  struct Case {
    // In the third case a single rule for config also answers config --services, since it is a
    // prefix of it.
    std::vector<std::pair<std::vector<std::string>, base::ProcessOutput>> rules;  // later rules win
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{Argv({"config", "--services"}), Failed(15, "yaml: line 3: bad\n")}},
       "verificando servicos: docker compose config: yaml: line 3: bad: exit status 15"},
      {{{Argv({"config"}), Failed(1, "boom")}, {Argv({"config", "--services"}), Ok("a\n")}},
       "resolvendo compose: docker compose config: boom: exit status 1"},
      {{{Argv({"config"}), Ok("services:\n  a:\n    build: .\n")}, {Argv({"build"}), Failed(17, "failed to solve\n")}},
       "docker compose build: failed to solve: exit status 17"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    Seams s;
    // Registers the rules in the order written, on which the choice between overlapping prefixes
    // depends.
    for (const auto& [prefix, answer] : tc.rules) s.r.On(prefix, answer);
    auto st = s.c.ComposeBuild(kFile, kProject);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.error);
    EXPECT_FALSE(st.error().Is(ErrNoBuildDirective()));
  }
}

// Text that does not look like JSON is read as one container per line with tabs between the
// columns.
TEST(ComposePS, TabSeparatedRows) {
  auto rows = ParsePS(
      "\nmanager-api\trunning\thealthy\t\nmanager-balancer\trunning\t\t0.0.0.0:80->80/tcp\tmore\n\n"
      "manager-db\n   \nmanager-task\texited\n");
  ASSERT_TRUE(rows);
  // Blank lines are skipped and missing columns stay empty, so "manager-db" alone still gives a
  // row. The split stops at the fourth column: whatever follows, tabs included, stays in the ports
  // text.
  std::vector<ServiceStatus> want = {
      {"manager-api", "running", "healthy", ""},
      {"manager-balancer", "running", "", "0.0.0.0:80->80/tcp\tmore"},
      {"manager-db", "", "", ""},
      {"manager-task", "exited", "", ""},
  };
  EXPECT_EQ(*rows, want);
  // Empty output is a project without containers, not an error.
  EXPECT_TRUE(ParsePS("").value().empty());
  EXPECT_TRUE(ParsePS(" \n\n").value().empty());
}

TEST(ComposePS, JsonArrayAsOlderComposePrintsIt) {
  // docker compose 2.20 and older: one array, ports only as publishers.
  auto rows = ParsePS(
      R"([{"ID":"4f1c","Name":"qor-manager-balancer","Command":"/entrypoint.sh traefik","Project":"qor-manager","Service":"manager-balancer","State":"running","Health":"healthy","ExitCode":0,"Publishers":[{"URL":"0.0.0.0","TargetPort":443,"PublishedPort":443,"Protocol":"tcp"},{"URL":"","TargetPort":8080,"PublishedPort":0,"Protocol":"tcp"}]},{"ID":"9a2b","Name":"manager-db","Command":"docker-entrypoint.sh postgres","Project":"qor-manager","Service":"manager-db","State":"exited","Health":"","ExitCode":1,"Publishers":null}])");
  ASSERT_TRUE(rows) << rows.error().message();
  // The ports text is put together from the publishers. A published port of 0 means not published,
  // so only "8080/tcp" is written; otherwise it is address:published->target/protocol, joined with
  // a comma and a blank. A null list gives empty text.
  std::vector<ServiceStatus> want = {
      {"qor-manager-balancer", "running", "healthy", "0.0.0.0:443->443/tcp, 8080/tcp"},
      {"manager-db", "exited", "", ""},
  };
  EXPECT_EQ(*rows, want);
}

// Each line is a JSON object of its own. The first raw literal needs its J delimiter because the
// data contains a closing bracket followed by a quote.
TEST(ComposePS, JsonObjectPerLineAsNewerComposePrintsIt) {
  auto rows = ParsePS(
      R"J({"Command":"\"docker-entrypoint.s…\"","CreatedAt":"2026-02-17 12:00:00 +0000 UTC","ExitCode":0,"Health":"starting","ID":"1","Image":"postgres:15","Labels":"","LocalVolumes":"1","Mounts":"manager-db-data","Name":"manager-db","Names":"manager-db","Networks":"qor-manager_manager-network","Ports":"5432/tcp","Project":"qor-manager","Publishers":[{"URL":"","TargetPort":5432,"PublishedPort":0,"Protocol":"tcp"}],"RunningFor":"2 minutes ago","Service":"manager-db","Size":"0B","State":"running","Status":"Up 2 minutes (health: starting)"})J"
      "\n"
      R"({"ExitCode":0,"Health":"","ID":"2","Name":"manager-frontend","Ports":"","Project":"qor-manager","Publishers":null,"Service":"manager-frontend","State":"running"})"
      "\n");
  ASSERT_TRUE(rows) << rows.error().message();
  // Here the ports text is present in the object and agrees with the publishers; an empty text
  // with a null list stays empty.
  std::vector<ServiceStatus> want = {
      {"manager-db", "running", "starting", "5432/tcp"},
      {"manager-frontend", "running", "", ""},
  };
  EXPECT_EQ(*rows, want);
}

// The --all form adds service and exit code as a fifth and sixth column. The ports text may itself
// contain commas, so only tabs separate columns.
TEST(ComposePSAll, StoppedContainersWithServiceAndExitCode) {
  Seams s;
  s.r.On(
      Argv({"ps", "--all", "--format", "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}\t{{.Service}}\t{{.ExitCode}}"}),
      Ok("manager-api\trunning\thealthy\t0.0.0.0:80->80/tcp, [::]:80->80/tcp\tmanager-api\t0\n"
         "manager-minio-init\texited\t\t\tmanager-minio-init\t0\n"
         "manager-task\texited\t\t\tmanager-task\t137\n"
         "odd\texited\t\t\todd\tx\n"));
  auto rows = s.c.ComposePSAll(kFile, kProject);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<ServiceStatus> want = {
      {"manager-api", "running", "healthy", "0.0.0.0:80->80/tcp, [::]:80->80/tcp", "manager-api", 0},
      {"manager-minio-init", "exited", "", "", "manager-minio-init", 0},
      {"manager-task", "exited", "", "", "manager-task", 137},
      {"odd", "exited", "", "", "odd", -1},  // a code that is not a number is a failure
  };
  EXPECT_EQ(*rows, want);
  EXPECT_EQ(s.r.calls[0].out, Sink::Collect);
}

// The second argument of ParsePS asks for service and exit code as well, for both JSON shapes.
TEST(ComposePSAll, JsonRowsGiveServiceAndExitCode) {
  auto rows = ParsePS(
      R"([{"Name":"manager-db","Service":"manager-db","State":"exited","Health":"","ExitCode":1,"Publishers":null}])",
      true);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<ServiceStatus>{{"manager-db", "exited", "", "", "manager-db", 1}}));
  auto lines = ParsePS(R"({"Name":"a","Service":"svc","State":"running","Ports":"","ExitCode":0})", true);
  ASSERT_TRUE(lines);
  // The name and the service differ in this row, so mixing them up would show.
  EXPECT_EQ(lines->at(0).Service, "svc");
}

// An opening brace marks the text as JSON, so a cut-off object is an error and does not fall back
// to a tab-separated row.
TEST(ComposePS, BrokenJsonIsAFailure) {
  auto rows = ParsePS("{\"Name\":\"x\"\n");
  ASSERT_FALSE(rows);
  // Compares only the context that ParsePS adds, not the JSON parser's own wording.
  EXPECT_NE(rows.error().message().find("lendo saida do docker compose ps"), std::string::npos);
}

// Builds its own Client because the shared helper discards log output, which is the subject here.
TEST(Client, RecordsEachComposeCallOnTheGivenLogger) {
  FakeRunner r{FakeRunner::Mode::Strict};
  qor::testing::LogRecorder logs;
  r.On(kPrefix, Ok("a\trunning\thealthy\t\n"));
  Client c(r, logs.logger);
  // The binary is docker, with compose as its first argument.
  EXPECT_EQ(c.composeBin(), "docker");
  ASSERT_TRUE(c.ComposePS(kFile, kProject));
  EXPECT_EQ(r.calls.size(), 1u);
  const std::string text = logs.Text();
  // The call is logged at debug level, and the text is searched rather than compared whole, so
  // other attributes may be present.
  EXPECT_NE(text.find("level=DEBUG msg=\"executando docker compose\""), std::string::npos) << text;
  EXPECT_NE(text.find(kProject), std::string::npos) << text;
}

}  // namespace
}  // namespace qor::docker
