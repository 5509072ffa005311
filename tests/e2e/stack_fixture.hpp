#pragma once
// A sandbox prepared for the stack commands: a valid configuration, fake
// docker and systemctl programs that answer from files the test writes, and
// helpers to mark stacks installed and to script Compose's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "compose_answers.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {

// The five stacks in catalogue order.
inline const std::vector<std::string> kAllStacks = {"database", "s3", "manager", "worker", "alert-report"};

inline std::string ComposeFile(const std::string& stack) { return "/opt/qor/etc/docker-compose-" + stack + ".yml"; }

// One Compose call as the recording fake logs it.
inline std::string ComposeCall(const std::string& stack, const std::string& tail) {
  return "docker compose -f " + ComposeFile(stack) + " -p qor-" + stack + " " + tail;
}

class StackSandbox : public Sandbox {
 public:
  StackSandbox() {
    base::MkdirAll(answers(), 0755);
    // Compose answers: <answers>/<project>.<subcommand>.{out,err,rc}; a
    // project marked <answers>/<project>.up lists every service of its
    // Compose file running, as the file is when asked.
    AddFake("docker", R"SH(a=)SH" + answers() + R"SH(
if [ "$1" = compose ]; then
  if [ "$6" = ps ] && [ -f "$a/$5.up" ]; then )SH" QOR_PS_EVERY_SERVICE_RUNNING R"SH(; exit 0; fi
  f="$a/$5.$6"
  [ -f "$f.out" ] && cat "$f.out"
  if [ -f "$f.rc" ]; then [ -f "$f.err" ] && cat "$f.err" >&2; exit "$(cat "$f.rc")"; fi
  exit 0
fi
if [ "$1" = ps ]; then)SH" +
                          std::string(kEnginePSFromAnswers) + R"SH(fi
if [ "$1" = exec ]; then
  [ -f "$a/exec.rc" ] && { echo "exec failed" >&2; exit "$(cat "$a/exec.rc")"; }
  printf '%s\n' "${QOR_NEW_PASSWORD-}" >> "$a/exec.passwords"
  [ -f "$a/exec.hook" ] && . "$a/exec.hook"
  echo "OK"; exit 0
fi
exit 0
)SH");
    // A unit is active only when the test says so.
    AddFake("systemctl", R"SH(a=)SH" + answers() + R"SH(
if [ "$1" = is-active ]; then [ -f "$a/active.$3" ] && exit 0; exit 3; fi
exit 0
)SH");
    config::Config cfg = config::NewDefault();
    cfg.Crypt.Key = "k3yForTheSandboxOnly0123456789ab";
    auto text = config::Marshal(cfg);
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    WriteHostFile("/opt/qor/etc/qor.yml", text ? *text : "", 0600);
  }

  std::string answers() const { return dir() + "/answers"; }

  void Install(const std::vector<std::string>& stacks) {
    for (const auto& s : stacks) WriteHostFile(ComposeFile(s), "services: {}\n", 0640);
  }
  // What `docker compose ... <sub>` prints for a stack, and how it ends.
  void Answer(const std::string& stack, const std::string& sub, const std::string& out, int rc = 0,
              const std::string& err = "") {
    const std::string base = answers() + "/qor-" + stack + "." + sub;
    base::WriteFile(base + ".out", out, 0644);
    if (rc != 0) {
      base::WriteFile(base + ".rc", std::to_string(rc), 0644);
      base::WriteFile(base + ".err", err, 0644);
    }
  }
  // From now on every service the stack's Compose file declares has a
  // running container (whatever an apply writes into the file).
  void AllUp(const std::string& stack) { base::WriteFile(answers() + "/qor-" + stack + ".up", "", 0644); }
  void UnitActive(const std::string& stack) {
    base::WriteFile(answers() + "/active.qor-" + stack + ".service", "", 0644);
  }
  void ExecFails() { base::WriteFile(answers() + "/exec.rc", "1", 0644); }
  // Bash run inside the sandbox after each `docker exec` that succeeds
  // ($a is the answers directory).
  void AfterExec(const std::string& body) { base::WriteFile(answers() + "/exec.hook", body, 0644); }
  // The password each successful `docker exec` was given (QOR_NEW_PASSWORD), in order.
  std::vector<std::string> ExecPasswords() const {
    auto text = base::ReadFile(answers() + "/exec.passwords");
    std::vector<std::string> out;
    if (!text) return out;
    for (size_t pos = 0; pos < text->size();) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) nl = text->size();
      out.push_back(text->substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Compose calls only, in order.
  std::vector<std::string> ComposeCalls() const {
    std::vector<std::string> out;
    for (auto& c : Calls("docker")) {
      if (c.rfind("docker compose ", 0) == 0) out.push_back(c);
    }
    return out;
  }

  // Runs qorctl without the host checks; the log records on standard error
  // are split from the rest of it.
  struct Result : RunResult {
    std::string log;
  };
  // `binary`: another build of qorctl (QOR_SHORT_WAIT_BIN, whose health
  // wait lasts two seconds), empty for the everyday one.
  Result Qor(std::vector<std::string> args, const std::string& binary = "") {
    args.insert(args.begin(), "--skip-prereqs");
    auto argv = CommandLine(args);
    if (!binary.empty()) std::replace(argv.begin(), argv.end(), std::string(QORCTL_BIN), binary);
    RunResult r = RunArgv(argv);
    Result res;
    res.exit_code = r.exit_code;
    res.out = r.out;
    size_t pos = 0;
    while (pos < r.err.size()) {
      size_t nl = r.err.find('\n', pos);
      size_t end = nl == std::string::npos ? r.err.size() : nl + 1;
      std::string line = r.err.substr(pos, end - pos);
      (line.rfind("time=", 0) == 0 ? res.log : res.err) += line;
      pos = end;
    }
    return res;
  }
};

inline std::string Tick(const std::string& msg) { return "\033[32m✓\033[0m " + msg + "\n"; }
inline std::string Cross(const std::string& msg) { return "\033[31m✗\033[0m " + msg + "\n"; }

}  // namespace qor::testing
