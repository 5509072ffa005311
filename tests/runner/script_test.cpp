// The runner script, run for real under bash, jq, flock and GNU dd against a
// temporary queue directory, with a recording fake docker first on PATH.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "runner/runner.hpp"

namespace qor::runner {
namespace {

using qor::testing::TempDir;

// Records each call as one line of its arguments; `inspect` fails for the
// names listed in $FAKE_DIR/missing, and asked for a format prints the
// container's id and Compose labels as the recreate asks for them, from
// $FAKE_DIR/labels.<name> (by default a worker-agent of qor-worker with the
// id kDefaultId); `compose ... config --services` prints $FAKE_DIR/services
// (by default the worker stack's three) or fails when $FAKE_DIR/services.rc
// exists; other commands print $FAKE_DIR/out, source $FAKE_DIR/hook when
// present and exit with $FAKE_DIR/rc.
constexpr const char* kFakeDocker = R"SH(#!/bin/bash
printf '%s\n' "$*" >> "$FAKE_DIR/docker.calls"
if [[ "$1" == inspect ]]; then
  name="${@: -1}"
  if [[ -f "$FAKE_DIR/missing" ]] && grep -qxF -- "$name" "$FAKE_DIR/missing"; then
    echo "Error: No such container: $name" >&2
    exit 1
  fi
  if [[ "$3" == --format ]]; then
    if [[ -f "$FAKE_DIR/labels.$name" ]]; then
      cat "$FAKE_DIR/labels.$name"
    else
      printf '%s|qor-worker|worker-agent\n' "$(printf 'c%.0s' {1..64})"
    fi
  fi
  exit 0
fi
if [[ "$1" == compose && "$6 $7" == "config --services" ]]; then
  [[ -f "$FAKE_DIR/services.rc" ]] && { echo "invalid compose file" >&2; exit 1; }
  if [[ -f "$FAKE_DIR/services" ]]; then cat "$FAKE_DIR/services"; else printf '%s\n' worker-agent worker-agent-db worker-agent-redis; fi
  exit 0
fi
[[ -f "$FAKE_DIR/hook" ]] && source "$FAKE_DIR/hook"
[[ -f "$FAKE_DIR/out" ]] && cat "$FAKE_DIR/out"
exit "$(cat "$FAKE_DIR/rc" 2>/dev/null || echo 0)"
)SH";

// The id the fake gives a container whose labels the test did not write.
const std::string kDefaultId(64, 'c');

// One request the allow list accepts: restart the console.
const std::string kRestartConsole = R"({"id":1,"action":"Restart Console","target":"manager-api","user":"u"})"
                                    "\n";

struct Record {
  std::string time, id, status, message;
};

class RunnerScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(queue(), 0770));
    ASSERT_TRUE(base::MkdirAll(lockDir(), 0700));
    ASSERT_TRUE(base::MkdirAll(tmp_ / "bin", 0755));
    ASSERT_TRUE(base::MkdirAll(tmp_ / "compose", 0755));
    auto script = Script();
    ASSERT_TRUE(script);
    ASSERT_TRUE(base::WriteFile(scriptPath(), *script, 0755));
    ASSERT_TRUE(base::WriteFile(tmp_ / "bin/docker", kFakeDocker, 0755));
  }

  std::string queue() const { return tmp_ / "queue"; }
  std::string lockDir() const { return tmp_ / "run"; }
  std::string stateDir() const { return tmp_ / "state"; }
  std::string scriptPath() const { return tmp_ / "management-runner.sh"; }
  std::string q(const std::string& name) const { return queue() + "/" + name; }

  void Enqueue(const std::string& text) {
    auto old = base::ReadFile(q("queue.ndjson"));
    ASSERT_TRUE(base::WriteFile(q("queue.ndjson"), (old ? *old : "") + text, 0660));
  }
  void Fake(const std::string& file, const std::string& content) {
    ASSERT_TRUE(base::WriteFile(tmp_ / file, content, 0644));
  }

  // `timeout` only keeps a runner that never ends from hanging the suite;
  // such a run reports exit status 124.
  base::ProcessOutput Run(std::map<std::string, std::string> env = {}) {
    base::Command cmd = base::Command::Collect({"timeout", "60", "bash", scriptPath()});
    env.try_emplace("MGMT_QUEUE_DIR", queue());
    env.try_emplace("MGMT_LOCK_DIR", lockDir());
    env.try_emplace("MGMT_STATE_DIR", stateDir());
    env.try_emplace("MGMT_COMPOSE_DIR", tmp_ / "compose");
    env.try_emplace("FAKE_DIR", tmp_.path());
    env.try_emplace("PATH", tmp_ / "bin" + ":/usr/bin:/bin");
    for (auto& [k, v] : env) cmd.env.emplace_back(k, v);
    base::RealProcessRunner real;
    return real.Run(cmd);
  }

  std::vector<std::string> DockerCalls() {
    auto text = base::ReadFile(tmp_ / "docker.calls");
    return text ? base::SplitLines(*text) : std::vector<std::string>{};
  }

  std::vector<Record> Audit() {
    std::vector<Record> out;
    auto text = base::ReadFile(q("audit.log"));
    if (!text) return out;
    // A record starts at a line with the time stamp; other lines continue it.
    for (const auto& line : base::SplitLines(*text)) {
      if (auto r = parseRecord(line)) {
        out.push_back(*r);
      } else if (!out.empty()) {
        out.back().message += "\n" + line;
      }
    }
    return out;
  }

  // time TAB id=... TAB status=... TAB message. Split by hand: std::regex
  // recurses per character and overflows the stack on the long ids below.
  static std::optional<Record> parseRecord(const std::string& line) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    if (line.size() < 21 || !std::regex_match(line.substr(0, 20), stamp)) return std::nullopt;
    if (line.compare(20, 4, "\tid=") != 0) return std::nullopt;
    const size_t id_end = line.find('\t', 24);
    if (id_end == std::string::npos || line.compare(id_end, 8, "\tstatus=") != 0) return std::nullopt;
    const size_t status_end = line.find('\t', id_end + 8);
    if (status_end == std::string::npos) return std::nullopt;
    Record r{line.substr(0, 20), line.substr(24, id_end - 24), line.substr(id_end + 8, status_end - id_end - 8),
             line.substr(status_end + 1)};
    if (r.status.empty() || r.status.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
      return std::nullopt;
    }
    return r;
  }

  std::vector<std::string> QueueEntries() {
    std::vector<std::string> names;
    auto res = base::RealProcessRunner().Run(base::Command::Collect({"ls", "-A", queue()}));
    for (auto& n : base::SplitLines(res.out)) names.push_back(n);
    return names;
  }

  TempDir tmp_;
};

TEST_F(RunnerScript, AllowListPrefixesAndTargetPattern) {
  const std::string bad129 = "manager-api-" + std::string(128 - 11, 'a');
  Enqueue(R"({"id":1,"action":"Restart Console","target":"manager-api","user":"ana"})"
          "\n"
          R"({"id":"2","action":"restart console","target":"manager-api","user":"ana"})"
          "\n"
          R"({"id":3,"action":"Restart Console","target":"manager-api-2","user":"ana"})"
          "\n"
          R"({"id":4,"action":"Restart Console","target":"manager-apix","user":"ana"})"
          "\n"
          R"({"id":5,"action":"Restart Console","target":"-manager-api","user":"ana"})"
          "\n"
          R"({"id":6,"action":"Restart Console","target":"qor-manager-manager-api-1","user":"ana"})"
          "\n"
          R"({"id":7,"action":"Restart Console","target":")" +
          bad129 +
          R"(","user":"ana"})"
          "\n"
          R"({"id":8,"action":"Shutdown Alert Report","target":"alert-report","user":"bia"})"
          "\n"
          R"({"id":9,"action":"Restart Worker","target":"manager-api","user":"bia"})"
          "\n"
          R"({"id":10,"target":"worker-agent"})"
          "\n");
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;

  auto audit = Audit();
  ASSERT_EQ(audit.size(), 10u);
  EXPECT_EQ(audit[0].id, "1");
  EXPECT_EQ(audit[0].status, "success");
  EXPECT_EQ(audit[0].message, "user=ana action=Restart Console target=manager-api :: ");
  EXPECT_EQ(audit[1].status, "rejected");
  EXPECT_EQ(audit[1].message, "unknown action: restart console");
  EXPECT_EQ(audit[2].status, "success");
  EXPECT_EQ(audit[3].message, "target manager-apix is not an application container of manager-api");
  EXPECT_EQ(audit[4].message, "invalid target: -manager-api");
  EXPECT_EQ(audit[5].status, "success");
  EXPECT_EQ(audit[6].message, "invalid target: " + bad129);
  EXPECT_EQ(audit[7].message, "user=bia action=Shutdown Alert Report target=alert-report :: ");
  EXPECT_EQ(audit[8].message, "target manager-api is not an application container of worker-agent");
  EXPECT_EQ(audit[9].id, "10");
  EXPECT_EQ(audit[9].message, "unknown action: ");

  EXPECT_EQ(DockerCalls(), (std::vector<std::string>{
                               "inspect --type=container manager-api",
                               "restart -t 30 manager-api",
                               "inspect --type=container manager-api-2",
                               "restart -t 30 manager-api-2",
                               "inspect --type=container qor-manager-manager-api-1",
                               "restart -t 30 qor-manager-manager-api-1",
                               "inspect --type=container alert-report",
                               "stop -t 30 alert-report",
                           }));
  // The batch is gone; only the audit log remains (the lock is elsewhere).
  EXPECT_EQ(QueueEntries(), std::vector<std::string>{"audit.log"});
}

TEST_F(RunnerScript, PrefixesAndTimeoutFromTheEnvironment) {
  Enqueue(R"({"id":1,"action":"Restart Worker","target":"edge-7","user":"u"})"
          "\n"
          R"({"id":2,"action":"Restart Worker","target":"worker-agent","user":"u"})"
          "\n");
  auto res = Run({{"MGMT_PREFIX_RESTART_WORKER", "edge"}, {"MGMT_STOP_TIMEOUT", "5"}});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].status, "success");
  EXPECT_EQ(audit[1].message, "target worker-agent is not an application container of edge");
  EXPECT_EQ(DockerCalls(), (std::vector<std::string>{"inspect --type=container edge-7", "restart -t 5 edge-7"}));
}

TEST_F(RunnerScript, InvalidJSONNullAndFalseAreRejectedAndTheBatchGoesOn) {
  const std::string longJunk = "{" + std::string(300, 'x');
  Enqueue(
      "null\n"
      "\n"
      "false\n"
      "not json at all\n" +
      longJunk + "\n" +
      R"({"id":"last","action":"Shutdown Worker","target":"worker-agent","user":"u"})");  // no final LF
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 5u);  // the empty line yields no record
  EXPECT_EQ(audit[0].id, "-");
  EXPECT_EQ(audit[0].status, "rejected");
  EXPECT_EQ(audit[0].message, "invalid JSON: null");
  EXPECT_EQ(audit[1].message, "invalid JSON: false");
  EXPECT_EQ(audit[2].message, "invalid JSON: not json at all");
  EXPECT_EQ(audit[3].message, "invalid JSON: " + longJunk.substr(0, 200));
  EXPECT_EQ(audit[4].id, "last");
  EXPECT_EQ(audit[4].status, "success");
  EXPECT_FALSE(base::PathExists(q("queue.ndjson")));
}

TEST_F(RunnerScript, OutputIsCutTo500CharactersAndFailuresCarryTheStatus) {
  Fake("out", std::string(800, 'o'));
  Fake("rc", "3");
  Enqueue(R"({"id":1,"action":"Restart Alert Report","target":"alert-report","user":"u"})"
          "\n");
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].status, "failed");
  EXPECT_EQ(audit[0].message,
            "user=u action=Restart Alert Report target=alert-report rc=3 :: " + std::string(500, 'o'));
}

TEST_F(RunnerScript, MissingContainerIsRejected) {
  Fake("missing", "worker-agent-9\n");
  Enqueue(R"({"id":1,"action":"Shutdown Worker","target":"worker-agent-9","user":"u"})"
          "\n");
  ASSERT_EQ(Run().exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].message, "container worker-agent-9 not found on host");
  EXPECT_EQ(DockerCalls(), std::vector<std::string>{"inspect --type=container worker-agent-9"});
}

TEST_F(RunnerScript, RecreateBringsTheContainersComposeServiceBackUp) {
  // The service comes from the container's own Compose labels, whatever
  // its name; the stop and the removal name the container looked at by id.
  struct Case {
    std::string target, labels, id, service;
  };
  const std::string id1(64, 'a'), id2 = std::string(63, '0') + "f";
  const std::vector<Case> cases = {
      {"worker-agent", "", kDefaultId, "worker-agent"},
      {"qor-worker-worker-agent-1", id1 + "|qor-worker|worker-agent", id1, "worker-agent"},
      {"qor-worker-worker-agent-3", id2 + "|qor-worker|worker-agent\n", id2, "worker-agent"},
      {"worker-agent-2", id1 + "|qor-worker|worker-agent-2", id1, "worker-agent-2"},
  };
  Fake("out", "line\n");
  Fake("services", "worker-agent\nworker-agent-2\nworker-agent-db\n");
  const std::string compose = tmp_ / "compose/docker-compose-worker.yml";
  const std::string fmt =
      "--format {{.Id}}|{{index .Config.Labels \"com.docker.compose.project\"}}|{{index .Config.Labels "
      "\"com.docker.compose.service\"}} ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ::unlink((tmp_ / "docker.calls").c_str());
    ::unlink(q("audit.log").c_str());
    if (!c.labels.empty()) Fake("labels." + c.target, c.labels);
    Enqueue(R"({"id":1,"action":"Recreate Worker","target":")" + c.target +
            R"(","user":"ops"})"
            "\n");
    ASSERT_EQ(Run().exit_code, 0);
    EXPECT_EQ(DockerCalls(), (std::vector<std::string>{
                                 "inspect --type=container " + fmt + c.target,
                                 "compose -f " + compose + " -p qor-worker config --services",
                                 "stop -t 30 " + c.id,
                                 "rm -f " + c.id,
                                 "compose -f " + compose + " -p qor-worker up -d " + c.service,
                             }));
    auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].status, "success");
    // The output of all three commands, line breaks kept.
    EXPECT_EQ(audit[0].message, "user=ops action=Recreate Worker target=" + c.target + " :: line\nline\nline");
  }
}

TEST_F(RunnerScript, RecreateTouchesNothingComposeCannotBringBack) {
  // A container that is no service of the worker's project, or whose
  // service the Compose file no longer has, would be removed for good:
  // the request is refused before anything is stopped.
  struct Case {
    std::string what, labels;
    bool servicesFail;
    std::string why;
  };
  const std::string id(64, 'e');
  const std::string compose = tmp_ / "compose/docker-compose-worker.yml";
  const std::vector<Case> cases = {
      {"made by hand, no labels", id + "||", false,
       "its Compose labels name project (none) and service (none), not a worker-agent service of qor-worker"},
      {"another project", id + "|other|worker-agent", false,
       "its Compose labels name project other and service worker-agent, not a worker-agent service of qor-worker"},
      {"a data service", id + "|qor-worker|worker-agent-db", false,
       "its Compose labels name project qor-worker and service worker-agent-db, not a worker-agent service of "
       "qor-worker"},
      {"a label that is no plain name", id + "|qor-worker|worker agent;rm", false,
       "its Compose labels name project qor-worker and service (not a plain name), not a worker-agent service of "
       "qor-worker"},
      {"a label with the separator", id + "|qor-worker|worker-agent|x", false, "its Compose labels cannot be read"},
      {"no id", "|qor-worker|worker-agent", false, "its Compose labels cannot be read"},
      {"a service the file no longer has", id + "|qor-worker|worker-agent-2", false,
       "its service worker-agent-2 is not in " + compose},
      {"a Compose file that cannot be read", id + "|qor-worker|worker-agent", true,
       "the services of " + compose + " cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((tmp_ / "docker.calls").c_str());
    ::unlink(q("audit.log").c_str());
    ::unlink((tmp_ / "services.rc").c_str());
    if (c.servicesFail) Fake("services.rc", "1");
    Fake("labels.worker-agent-2", c.labels);
    Enqueue(R"({"id":7,"action":"Recreate Worker","target":"worker-agent-2","user":"ops"})"
            "\n");
    auto res = Run();
    ASSERT_EQ(res.exit_code, 0) << res.err;
    auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].id, "7");
    EXPECT_EQ(audit[0].status, "rejected");
    EXPECT_EQ(audit[0].message,
              "container worker-agent-2 is not recreated: " + c.why + "; nothing was stopped or removed");
    for (const auto& call : DockerCalls()) {
      EXPECT_TRUE(call.starts_with("inspect ") || call.ends_with(" config --services")) << call;
    }
  }
  // Missing altogether, it is not found.
  ::unlink(q("audit.log").c_str());
  Fake("missing", "worker-agent-9\n");
  Enqueue(R"({"id":8,"action":"Recreate Worker","target":"worker-agent-9","user":"ops"})"
          "\n");
  ASSERT_EQ(Run().exit_code, 0);
  ASSERT_EQ(Audit().size(), 1u);
  EXPECT_EQ(Audit()[0].message, "container worker-agent-9 not found on host");
}

TEST_F(RunnerScript, QueueLineCannotForgeAuditRecords) {
  Enqueue(
      R"({"id":"7\n2030-01-01T00:00:00Z\tid=99\tstatus=success\tforged","action":"Restart Console","target":"manager-api","user":"a\nb"})"
      "\n");
  ASSERT_EQ(Run().exit_code, 0);
  auto text = base::ReadFile(q("audit.log"));
  ASSERT_TRUE(text);
  EXPECT_EQ(base::SplitLines(*text).size(), 1u) << *text;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].id, "7\\n2030-01-01T00:00:00Z\\tid=99\\tstatus=success\\tforged");
  EXPECT_EQ(audit[0].message, "user=a\\nb action=Restart Console target=manager-api :: ");
}

TEST_F(RunnerScript, WithoutAQueueFileOnlyTheLockIsCreated) {
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_TRUE(QueueEntries().empty());
  EXPECT_TRUE(base::IsRegularFile(lockDir() + "/runner.lock"));
  EXPECT_TRUE(DockerCalls().empty());
}

TEST_F(RunnerScript, MissingQueueDirectoryFails) {
  auto res = Run({{"MGMT_QUEUE_DIR", tmp_ / "nope"}});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "queue dir missing: " + (tmp_ / "nope") + "\n");
}

TEST_F(RunnerScript, ASecondRunnerExitsAtOnceWhileTheLockIsHeld) {
  Enqueue(kRestartConsole);
  int fd = ::open((lockDir() + "/runner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_TRUE(base::PathExists(q("queue.ndjson")));  // untouched
  EXPECT_TRUE(DockerCalls().empty());
  ::close(fd);
  // Once released the next run takes the queue.
  EXPECT_EQ(Run().exit_code, 0);
  EXPECT_FALSE(base::PathExists(q("queue.ndjson")));
  EXPECT_EQ(Audit().size(), 1u);
}

TEST_F(RunnerScript, LateAppendsToTheBatchAreProcessedBeforeItIsRemoved) {
  // A writer that opened queue.ndjson before the rename appends into the
  // batch while the runner works on it (here: during the first command).
  Fake("hook", R"SH(if [[ ! -f "$FAKE_DIR/appended" ]]; then
  touch "$FAKE_DIR/appended"
  for f in "$MGMT_QUEUE_DIR"/processing.*.ndjson; do
    printf '%s\n' '{"id":2,"action":"Restart Worker","target":"worker-agent","user":"late"}' >> "$f"
    printf '%s' '{"id":3,"action":"Shutdown Worker","target":"worker-agent","user":"late"}' >> "$f"
  done
fi
)SH");
  Enqueue(kRestartConsole);
  ASSERT_EQ(Run().exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].id, "1");
  EXPECT_EQ(audit[1].id, "2");
  EXPECT_EQ(audit[1].status, "success");
  EXPECT_EQ(audit[2].id, "3");
  EXPECT_EQ(QueueEntries(), std::vector<std::string>{"audit.log"});
}

// A file outside the queue directory that only root may read.
class PlantedLinks : public RunnerScript {
 protected:
  void SetUp() override {
    RunnerScript::SetUp();
    secret_ = tmp_ / "secret";
    ASSERT_TRUE(base::WriteFile(secret_, kSecret, 0600));
  }
  std::string SecretNow() { return base::ReadFile(secret_).value_or("<gone>"); }
  static constexpr const char* kSecret =
      "root:$6$hash:19000:0:99999:7:::\n"
      R"({"id":"s","action":"Restart Console","target":"manager-api","user":"x"})"
      "\n";
  std::string secret_;
};

TEST_F(PlantedLinks, QueueFileLinkIsNeitherReadNorFollowed) {
  ASSERT_EQ(::symlink(secret_.c_str(), q("queue.ndjson").c_str()), 0);
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_NE(res.err.find("refusing " + q("queue.ndjson")), std::string::npos) << res.err;
  EXPECT_TRUE(Audit().empty());
  EXPECT_FALSE(base::PathExists(q("audit.log")));
  EXPECT_TRUE(DockerCalls().empty());
  EXPECT_EQ(SecretNow(), kSecret);
  // The link was moved aside so the API can start a fresh queue file.
  EXPECT_FALSE(base::PathExists(q("queue.ndjson")));

  Enqueue(kRestartConsole);
  ASSERT_EQ(Run().exit_code, 0);
  ASSERT_EQ(Audit().size(), 1u);
  EXPECT_EQ(Audit()[0].id, "1");
}

TEST_F(PlantedLinks, AuditLogLinkIsNotAppendedTo) {
  ASSERT_EQ(::symlink(secret_.c_str(), q("audit.log").c_str()), 0);
  Enqueue("not json\n");
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_NE(res.err.find("refusing " + q("audit.log")), std::string::npos) << res.err;
  EXPECT_EQ(SecretNow(), kSecret);
  // The record went into a fresh, regular audit log.
  struct stat st {};
  ASSERT_EQ(::lstat(q("audit.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(Audit().size(), 1u);
  EXPECT_EQ(Audit()[0].message, "invalid JSON: not json");
}

TEST_F(PlantedLinks, BatchReplacedByALinkIsNotRead) {
  // While the first line runs, the batch is swapped for a link to the
  // secret; the runner's second look at the batch must not follow it.
  Fake("hook", R"SH(if [[ ! -f "$FAKE_DIR/swapped" ]]; then
  touch "$FAKE_DIR/swapped"
  for f in "$MGMT_QUEUE_DIR"/processing.*.ndjson; do
    rm -f "$f"; ln -s "$FAKE_DIR/secret" "$f"
  done
fi
)SH");
  Enqueue(kRestartConsole);
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_NE(res.err.find("refusing " + q("processing.")), std::string::npos) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);  // only the real line; nothing of the secret
  EXPECT_EQ(audit[0].id, "1");
  auto text = base::ReadFile(q("audit.log"));
  EXPECT_EQ(text->find("root:"), std::string::npos);
  EXPECT_EQ(SecretNow(), kSecret);
}

// The queue directory belongs to the container's user, who can plant hard
// links, hold locks and write any line; none of it may wedge or misuse the
// runner.
class HostileQueue : public RunnerScript {};

TEST_F(HostileQueue, HardLinkedQueueFileEndsAtOnceAndIsSetAside) {
  // Every rejected line of a queue file that is also audit.log would append
  // a record to the file being read.
  ASSERT_TRUE(base::WriteFile(q("audit.log"), "not json\nnot json either\n", 0644));
  ASSERT_EQ(::link(q("audit.log").c_str(), q("queue.ndjson").c_str()), 0);
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.err.find("refusing " + q("queue.ndjson")), std::string::npos) << res.err;
  EXPECT_FALSE(base::PathExists(q("queue.ndjson")));
  EXPECT_TRUE(DockerCalls().empty());
  // The log with two names is set aside whole, its lines never read as
  // requests; the next record starts a fresh one.
  std::string aside;
  for (const auto& n : QueueEntries()) {
    if (n.rfind("audit.log.refused.", 0) == 0) aside = n;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(base::ReadFile(q(aside)).value_or(""), "not json\nnot json either\n");

  Enqueue(kRestartConsole);
  ASSERT_EQ(Run().exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].status, "success");
}

TEST_F(HostileQueue, BatchGivenASecondNameWhileRunningIsDropped) {
  // While the first line runs, the batch gets a second name; the runner's
  // next look at it refuses it instead of reading on.
  Fake("hook", R"SH(if [[ ! -f "$FAKE_DIR/linked" ]]; then
  touch "$FAKE_DIR/linked"
  for f in "$MGMT_QUEUE_DIR"/processing.*.ndjson; do
    ln "$f" "$MGMT_QUEUE_DIR/second-name"
    printf '%s\n' '{"id":2,"action":"Restart Console","target":"manager-api","user":"x"}' >> "$f"
  done
fi
)SH");
  Enqueue(kRestartConsole);
  auto res = Run();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.err.find("refusing " + q("processing.")), std::string::npos) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].id, "1");
}

TEST_F(HostileQueue, QueueFileOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  // The directory belongs to the container's user (1000); root and that
  // user may own a batch, anybody else may not.
  ASSERT_EQ(::chown(queue().c_str(), 1000, 1000), 0);
  struct Case {
    uid_t owner;
    bool processed;
  };
  for (const Case& c : {Case{1000, true}, Case{0, true}, Case{4242, false}}) {
    SCOPED_TRACE(c.owner);
    ::unlink((tmp_ / "docker.calls").c_str());
    Enqueue(kRestartConsole);
    ASSERT_EQ(::chown(q("queue.ndjson").c_str(), c.owner, c.owner), 0);
    auto res = Run();
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(!DockerCalls().empty(), c.processed) << res.err;
    EXPECT_EQ(res.err.find("refusing " + q("queue.ndjson")) != std::string::npos, !c.processed) << res.err;
    EXPECT_FALSE(base::PathExists(q("queue.ndjson")));
  }
}

TEST_F(HostileQueue, ALockHeldFromTheQueueDirectoryDoesNotStopRequests) {
  // Older runners kept their lock in the queue directory; whoever holds a
  // lock there no longer matters.
  int fd = ::open(q(".runner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Enqueue(kRestartConsole);
  auto res = Run();
  ::close(fd);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].status, "success");
}

TEST_F(HostileQueue, LockDirectoryOthersCanWriteIsRefused) {
  ASSERT_EQ(::chmod(lockDir().c_str(), 0777), 0);
  Enqueue(kRestartConsole);
  auto res = Run();
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_NE(res.err.find("refusing lock directory " + lockDir()), std::string::npos) << res.err;
  EXPECT_TRUE(DockerCalls().empty());
  EXPECT_TRUE(base::PathExists(q("queue.ndjson")));  // left for a sound run

  // Missing, it is created private.
  const std::string fresh = tmp_ / "fresh/lock";
  ASSERT_EQ(Run({{"MGMT_LOCK_DIR", fresh}}).exit_code, 0);
  EXPECT_EQ(qor::testing::ModeOf(fresh), 0700u);
  EXPECT_EQ(Audit().size(), 1u);
}

TEST_F(HostileQueue, DataContainersAreRefusedForEveryAction) {
  const std::vector<std::string> actions = {"Restart Console",      "Shutdown Console", "Restart Worker",
                                            "Shutdown Worker",      "Recreate Worker",  "Restart Alert Report",
                                            "Shutdown Alert Report"};
  const std::vector<std::string> targets = {"worker-agent-db",    "worker-agent-redis", "manager-db",
                                            "manager-redis",      "manager-minio",      "manager-api-db",
                                            "alert-report-redis", "qor-database",       "qor-s3",
                                            "manager-api-x",      "worker-agent-01",    "qor-worker-worker-agent-db"};
  // worker-agent-db with every action, then each other target with one.
  std::string lines;
  auto line = [](const std::string& a, const std::string& t) {
    return R"({"id":"x","action":")" + a + R"(","target":")" + t +
           R"(","user":"u"})"
           "\n";
  };
  for (const auto& a : actions) lines += line(a, targets[0]);
  for (size_t i = 1; i < targets.size(); ++i) lines += line(actions[i % actions.size()], targets[i]);
  Enqueue(lines);
  // Even a prefix configured to name a data container does not admit it.
  ASSERT_EQ(Run({{"MGMT_PREFIX_SHUTDOWN_WORKER", "worker-agent-db"}}).exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), actions.size() + targets.size() - 1);
  for (const auto& r : audit) {
    EXPECT_EQ(r.status, "rejected") << r.message;
    EXPECT_NE(r.message.find("is not an application container of"), std::string::npos) << r.message;
  }
  EXPECT_TRUE(DockerCalls().empty());
}

TEST_F(HostileQueue, ApplicationContainersAndTheirReplicasAreAllowed) {
  struct Case {
    std::string action, target;
  };
  const std::vector<Case> cases = {
      {"Restart Console", "manager-api"},          {"Shutdown Console", "manager-api-3"},
      {"Restart Worker", "worker-agent-12"},       {"Recreate Worker", "qor-worker-worker-agent-1"},
      {"Shutdown Worker", "worker-agent"},         {"Restart Alert Report", "qor-alert-report-alert-report-2"},
      {"Shutdown Alert Report", "alert-report-1"},
  };
  std::string lines;
  for (const auto& c : cases) {
    lines += R"({"id":"x","action":")" + c.action + R"(","target":")" + c.target +
             R"(","user":"u"})"
             "\n";
  }
  Enqueue(lines);
  ASSERT_EQ(Run().exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(audit[i].status, "success") << cases[i].target << ": " << audit[i].message;
  }
}

TEST_F(HostileQueue, ControlCharactersAreEscapedEverywhere) {
  Fake("out", "ok\x1b[2J\nnext\tcol\x07\n");
  Enqueue(
      R"({"id":"i\u001b]0;t\u0007","action":"Restart Console","target":"manager-api","user":"\u001b[31mroot\u007f\r\u009b"})"
      "\n"
      R"({"id":2,"action":"Restart\u001bConsole","target":"manager-api","user":"u"})"
      "\n"
      "junk \x1b[1m\x01\n");
  ASSERT_EQ(Run().exit_code, 0);
  auto text = base::ReadFile(q("audit.log")).value_or("");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE((u >= 0x20 && u != 0x7f) || c == '\n' || c == '\t') << "raw control " << int(u) << " in\n" << text;
  }
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 3u) << text;
  EXPECT_EQ(audit[0].id, "i\\x1b]0;t\\x07");
  // Line breaks and tabs of the command's output stay; the rest is escaped.
  EXPECT_EQ(audit[0].message,
            "user=\\x1b[31mroot\\x7f\\r\\x9b action=Restart Console target=manager-api :: ok\\x1b[2J\nnext\tcol\\x07");
  EXPECT_EQ(audit[1].message, "unknown action: Restart\\x1bConsole");
  EXPECT_EQ(audit[2].message, "invalid JSON: junk \\x1b[1m\\x01");
}

TEST_F(HostileQueue, ABackslashIsEscapedSoTypedEscapesReadAsTyped) {
  // A typed "\t" (backslash, t) and a real tab, in a field, a line shown as
  // rejected and a command's output: each reads its own way in the log.
  Fake("out", "typed\\t real\tend");
  Enqueue(R"({"id":"a\\tb","action":"Restart Console","target":"manager-api","user":"a\tb"})"
          "\n"
          R"({"id":"x","action":"Restart\\Console","target":"manager-api","user":"u"})"
          "\n"
          R"({"id":"y","action":"Restart Console","target":"manager\\api","user":"u"})"
          "\n"
          "not json \\x1b and \x1b\n");
  ASSERT_EQ(Run().exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].id, R"(a\\tb)");
  EXPECT_EQ(audit[0].message, "user=a\\tb action=Restart Console target=manager-api :: typed\\\\t real\tend");
  EXPECT_EQ(audit[1].message, R"(unknown action: Restart\\Console)");
  EXPECT_EQ(audit[2].message, R"(invalid target: manager\\api)");
  EXPECT_EQ(audit[3].message, R"(invalid JSON: not json \\x1b and \x1b)");
  EXPECT_EQ(DockerCalls().size(), 2u);  // only the first line ran
}

TEST_F(HostileQueue, ABatchOfRejectedLinesIsJudgedInOneJqRun) {
  // jq is counted through a wrapper first on PATH: a queue of lines that
  // are all refused costs one jq run, not one per line.
  ASSERT_TRUE(base::WriteFile(tmp_ / "bin/jq",
                              "#!/bin/bash\necho run >> \"$FAKE_DIR/jq.runs\"\nexec /usr/bin/jq \"$@\"\n", 0755));
  const std::string longLine = R"({"id":"long","pad":")" + std::string(9000, 'p') + R"("})";
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    lines.push_back("not json " + n);
    lines.push_back(R"({"id":")" + n + R"(","action":"Reboot Host","target":"manager-api","user":"u"})");
    lines.push_back(R"({"id":")" + n + R"(","action":"Restart Console","target":"../etc","user":"u"})");
    lines.push_back(R"({"id":")" + n + R"(","action":"Shutdown Worker","target":"worker-agent-db","user":"u"})");
    lines.push_back(longLine);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n\n";
  Enqueue(text);
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), lines.size());
  for (size_t i = 0; i < audit.size(); i += 5) {
    const std::string n = std::to_string(i / 5);
    EXPECT_EQ(audit[i].message, "invalid JSON: not json " + n);
    EXPECT_EQ(audit[i + 1].message, "unknown action: Reboot Host");
    EXPECT_EQ(audit[i + 1].id, n);
    EXPECT_EQ(audit[i + 2].message, "invalid target: ../etc");
    EXPECT_EQ(audit[i + 3].message, "target worker-agent-db is not an application container of worker-agent");
    EXPECT_EQ(audit[i + 4].message,
              "line longer than 8192 bytes (" + std::to_string(longLine.size()) + "): " + longLine.substr(0, 200));
  }
  for (const auto& r : audit) EXPECT_EQ(r.status, "rejected") << r.message;
  EXPECT_TRUE(DockerCalls().empty());
  EXPECT_EQ(base::ReadFile(tmp_ / "jq.runs").value_or(""), "run\n");

  // A last line without a line feed waits for the file to be quiet, then
  // costs one more run; a request that runs, one more for its output.
  ::unlink((tmp_ / "jq.runs").c_str());
  Enqueue("not json\n" + kRestartConsole + "still not json");
  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(base::ReadFile(tmp_ / "jq.runs").value_or(""), "run\nrun\nrun\n");
  audit = Audit();
  ASSERT_EQ(audit.size(), lines.size() + 3);
  EXPECT_EQ(audit[lines.size() + 1].status, "success");
  EXPECT_EQ(audit[lines.size() + 2].message, "invalid JSON: still not json");
}

TEST_F(HostileQueue, ABatchThatNeverStopsGrowingIsCutOff) {
  // Each command appends one more request: without a bound the runner
  // would never finish.
  Fake("hook", R"SH(for f in "$MGMT_QUEUE_DIR"/processing.*.ndjson; do
  printf '%s\n' '{"id":"more","action":"Restart Console","target":"manager-api","user":"x"}' >> "$f"
done
)SH");
  Enqueue(kRestartConsole);
  auto res = Run({{"MGMT_MAX_PASSES", "4"}});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.err.find("still growing"), std::string::npos) << res.err;
  EXPECT_EQ(Audit().size(), 4u);
  // What was left is kept aside, not silently removed.
  bool aside = false;
  for (const auto& n : QueueEntries()) aside |= n.find(".refused.") != std::string::npos;
  EXPECT_TRUE(aside);
}

// Whatever the queue holds, one run does a bounded amount of work and then
// ends; these inputs once kept it busy for minutes. Each run is also under the
// harness's `timeout`, so a regression shows as exit status 124, not a hang.
class BoundedWork : public RunnerScript {
 protected:
  std::vector<std::string> Aside() {
    std::vector<std::string> out;
    for (const auto& n : QueueEntries()) {
      if (n.find(".refused.") != std::string::npos) out.push_back(n);
    }
    return out;
  }
};

TEST_F(BoundedWork, AnIdOf32000ControlCharacters) {
  std::string escapedJson, expectedId;
  for (int i = 0; i < 32000; ++i) {
    escapedJson += "\\u0001";
    expectedId += "\\x01";
  }
  const std::string rawControls(32000, '\x01');
  struct Case {
    std::string name, id;  // id as written between the quotes
    std::string lineLimit;
    std::string status, id_recorded, message_start;
  };
  const std::string restOfLine = R"(","action":"Restart Console","target":"manager-api","user":"u"})";
  const std::vector<Case> cases = {
      // Too long for a request: refused before it is parsed or escaped.
      {"json escapes, default limit", escapedJson, "", "rejected", "-",
       "line longer than 8192 bytes (" + std::to_string(7 + escapedJson.size() + restOfLine.size()) +
           R"(): {"id":"\\u0001\\u0001)"},
      // Let through, the id is escaped whole (in time linear in its length).
      {"json escapes, raised limit", escapedJson, "400000", "success", expectedId,
       "user=u action=Restart Console target=manager-api :: "},
      // Raw controls are not JSON; only the first 200 bytes are shown.
      {"raw controls, raised limit", rawControls, "400000", "rejected", "-",
       R"(invalid JSON: {"id":")" +
           [] {
             std::string s;
             for (int i = 0; i < 193; ++i) s += "\\x01";
             return s;
           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(q("audit.log").c_str());
    Enqueue(R"({"id":")" + c.id + restOfLine + "\n");
    std::map<std::string, std::string> env = {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
    if (!c.lineLimit.empty()) env["MGMT_MAX_LINE_BYTES"] = c.lineLimit;
    auto res = Run(env);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].status, c.status);
    // Compared whole but not printed whole: a failure would print 128 kB.
    EXPECT_TRUE(audit[0].id == c.id_recorded) << audit[0].id.size() << " bytes: " << audit[0].id.substr(0, 80);
    EXPECT_EQ(audit[0].message.substr(0, c.message_start.size()), c.message_start);
    if (c.status == "rejected") {
      EXPECT_LE(audit[0].message.size(), 300u + 3 * 200);
    }
    EXPECT_EQ(QueueEntries(), std::vector<std::string>{"audit.log"});
  }
}

TEST_F(BoundedWork, AHundredMegabyteSparseQueueIsCutAtTheBatchLimit) {
  // Two requests, then 100 MB of holes: no line feed for the runner to
  // find, and no disk used.
  Enqueue(R"({"id":1,"action":"Restart Console","target":"manager-api","user":"u"})"
          "\n"
          R"({"id":2,"action":"Restart Worker","target":"worker-agent","user":"u"})"
          "\n");
  const auto head = base::ReadFile(q("queue.ndjson")).value().size();
  ASSERT_EQ(::truncate(q("queue.ndjson").c_str(), 100LL << 20), 0);
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].status, "success");
  EXPECT_EQ(audit[1].status, "success");
  EXPECT_EQ(audit[2].id, "-");
  EXPECT_EQ(audit[2].status, "rejected");
  EXPECT_NE(audit[2].message.find("larger than 1048576 bytes (104857600); from byte " + std::to_string(head) +
                                  " on not processed, kept as processing."),
            std::string::npos)
      << audit[2].message;
  // Kept aside whole (for a look), out of the runner's way.
  auto aside = Aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(audit[2].message.find(aside[0]), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(q(aside[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100LL << 20);

  // The next request is served by the next run.
  Enqueue(R"({"id":3,"action":"Restart Console","target":"manager-api","user":"u"})"
          "\n");
  ASSERT_EQ(Run().exit_code, 0);
  audit = Audit();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[3].id, "3");
  EXPECT_EQ(audit[3].status, "success");
}

TEST_F(BoundedWork, LinesBeyondTheBatchLimitAreSetAsideNotDropped) {
  const std::string req = R"({"id":"N","action":"Restart Console","target":"manager-api","user":"u"})";
  std::string text;
  for (char n : std::string("12345")) {
    std::string line = req;
    line[7] = n;
    text += line + "\n\n";  // empty lines do not count
  }
  Enqueue(text);
  auto res = Run({{"MGMT_MAX_BATCH_LINES", "3"}});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(audit[i].id, std::to_string(i + 1));
  EXPECT_EQ(audit[3].status, "rejected");
  const size_t cut = 3 * (req.size() + 2);
  EXPECT_NE(audit[3].message.find("more than 3 lines; from byte " + std::to_string(cut) + " on not processed"),
            std::string::npos)
      << audit[3].message;
  auto aside = Aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(base::ReadFile(q(aside[0])).value(), text);
  EXPECT_EQ(DockerCalls().size(), 6u);
}

// A run stopped half-way (systemd's start limit, a reboot) leaves its batch;
// the next run takes it up before the new queue.
class LeftoverBatch : public RunnerScript {
 protected:
  static std::string Req(const std::string& id, const std::string& action, const std::string& target) {
    return R"({"id":")" + id + R"(","action":")" + action + R"(","target":")" + target +
           R"(","user":"u"})"
           "\n";
  }
};

TEST_F(LeftoverBatch, AStoppedRunIsTakenUpWhereItStopped) {
  // The second request's command never returns: the whole run is killed
  // there, as systemd does at the start limit.
  Fake("hook", R"SH(if [[ "$*" == "stop -t 30 worker-agent" && ! -f "$FAKE_DIR/killed" ]]; then
  touch "$FAKE_DIR/killed"
  kill -KILL 0
fi
)SH");
  // A refused line before it is on record before the command runs, and
  // only once after the batch is taken up.
  const std::string first = Req("1", "Restart Console", "manager-api") + "not json\n";
  Enqueue(first + Req("2", "Shutdown Worker", "worker-agent") + Req("3", "Restart Alert Report", "alert-report"));
  auto killed = Run();
  ASSERT_NE(killed.exit_code, 0);
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].message, "invalid JSON: not json");
  std::string leftover;
  for (const auto& n : QueueEntries()) {
    if (n.rfind("processing.", 0) == 0) leftover = n;
  }
  ASSERT_FALSE(leftover.empty());

  // Meanwhile the API queued one more.
  Enqueue(Req("4", "Restart Worker", "worker-agent"));
  ::unlink((tmp_ / "docker.calls").c_str());
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  audit = Audit();
  ASSERT_EQ(audit.size(), 6u);
  EXPECT_EQ(audit[2].id, "-");
  EXPECT_EQ(audit[2].status, "resumed");
  EXPECT_EQ(audit[2].message, "batch " + leftover + " left by a stopped run: taken up at byte " +
                                  std::to_string(first.size()) + ", where a request was running");
  // The request that was running is not run again: its outcome is unknown.
  EXPECT_EQ(audit[3].id, "2");
  EXPECT_EQ(audit[3].status, "failed");
  EXPECT_NE(audit[3].message.find("user=u action=Shutdown Worker target=worker-agent rc=interrupted :: "),
            std::string::npos)
      << audit[3].message;
  EXPECT_EQ(audit[4].id, "3");
  EXPECT_EQ(audit[4].status, "success");
  EXPECT_EQ(audit[5].id, "4");
  EXPECT_EQ(audit[5].status, "success");
  EXPECT_EQ(DockerCalls(), (std::vector<std::string>{
                               "inspect --type=container alert-report",
                               "restart -t 30 alert-report",
                               "inspect --type=container worker-agent",
                               "restart -t 30 worker-agent",
                           }));
  EXPECT_EQ(QueueEntries(), std::vector<std::string>{"audit.log"});
  // Nothing is left to take up a third time.
  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(Audit().size(), 6u);
}

TEST_F(LeftoverBatch, ABatchWithoutARecordOfProgressIsTakenUpFromTheStart) {
  // Left by an older runner, or by a run stopped before it wrote anything;
  // names that are not batches of ours stay untouched.
  const std::string name = "processing.20260101-000000-000000001.ndjson";
  ASSERT_TRUE(base::WriteFile(q(name), Req("a", "Restart Console", "manager-api") + "not json\n", 0660));
  ASSERT_TRUE(base::WriteFile(q("processing.other.ndjson"), Req("x", "Restart Console", "manager-api"), 0660));
  Enqueue(Req("b", "Restart Worker", "worker-agent"));
  auto res = Run();
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].status, "resumed");
  EXPECT_EQ(audit[0].message,
            "batch " + name + " left by a stopped run: taken up from the start: no record of how far it got");
  EXPECT_EQ(audit[1].id, "a");
  EXPECT_EQ(audit[1].status, "success");
  EXPECT_EQ(audit[2].message, "invalid JSON: not json");
  EXPECT_EQ(audit[3].id, "b");
  EXPECT_EQ(QueueEntries(), (std::vector<std::string>{"audit.log", "processing.other.ndjson"}));
}

}  // namespace
}  // namespace qor::runner
