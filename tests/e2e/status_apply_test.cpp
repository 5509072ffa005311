// status --json and its exit statuses, and apply, as an operator runs them.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

// Runs the real qorctl binary against a fresh StackSandbox and judges it by exit status, output
// streams, recorded docker calls and the files left on the sandbox host. Status tests script
// container rows with Row and Answer. Apply tests install stacks, usually bring them in line with
// a first apply, change qor.yml through `config set`, and apply again. ClearCalls separates that
// preparation from the run being checked, so moving it changes which calls the exact lists and
// counts see. NEED_SANDBOX must stand directly in a test body before the sandbox is built, because
// GTEST_SKIP returns from the enclosing function.
#define NEED_SANDBOX() \
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable()

// A `ps --all` row as the status query asks for it.
std::string Row(const std::string& name, const std::string& state, const std::string& health = "",
                const std::string& ports = "", int exit_code = 0) {
  // Six tab-separated columns in the order name, state, health, ports, service, exit code; the
  // name fills the service column too. Empty columns keep their tabs: Row("qor-s3-init", "exited")
  // gives the name, "exited", two empty fields, the name again and 0. Dropping a tab would shift
  // every later column.
  return name + "\t" + state + "\t" + health + "\t" + ports + "\t" + name + "\t" + std::to_string(exit_code) + "\n";
}

// Two installed stacks, every container up; the init job has finished.
void HealthyPlatform(StackSandbox& sb) {
  // Install writes a placeholder "services: {}" for both stacks, so it has to come before the
  // fuller s3 file below; the other way round it would overwrite the restart policies.
  sb.Install({"s3", "worker"});
  // The init service declares restart "no", unlike its neighbour, which marks it as a job that is
  // meant to end. Its exited row with exit code 0 is expected to count as up.
  sb.WriteHostFile(ComposeFile("s3"),
                   "services:\n  qor-s3:\n    restart: unless-stopped\n  qor-s3-init:\n    restart: \"no\"\n", 0640);
  sb.Answer("s3", "ps", Row("qor-s3", "running", "healthy", "0.0.0.0:9000->9000/tcp") + Row("qor-s3-init", "exited"));
  // worker-redis reports no health at all. Running with an empty health column has to be enough,
  // or the platform would not pass as healthy.
  sb.Answer("worker", "ps", Row("worker-agent", "running", "healthy") + Row("worker-redis", "running"));
  // Only the s3 unit is active. The worker unit stays inactive while the overall verdict is still
  // ok, so the tests keep the systemd state apart from container health.
  sb.UnitActive("s3");
}

// Turns invalid JSON into a recorded test failure that shows the raw output, then returns a null
// value. Indexing a non-const null document yields further nulls, so later comparisons fail
// instead of the parse exception ending the test.
nlohmann::json Parse(const std::string& out) {
  try {
    return nlohmann::json::parse(out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << out;
    return {};
  }
}

TEST(E2EStatusJSON, EveryContainerUpIsOneDocumentAndExitZero) {
  NEED_SANDBOX();
  StackSandbox sb;
  HealthyPlatform(sb);
  auto r = sb.Qor({"status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Qor has already moved lines starting with "time=" into the log member, so this demands silence
  // on standard error apart from log records.
  EXPECT_EQ(r.err, "");
  auto doc = Parse(r.out);
  EXPECT_EQ(doc["ok"], true);
  ASSERT_EQ(doc["stacks"].size(), 2u);  // only the installed stacks
  EXPECT_EQ(doc["stacks"][0]["stack"], "s3");
  EXPECT_EQ(doc["stacks"][0]["systemd"], "active");
  EXPECT_EQ(doc["stacks"][1]["stack"], "worker");
  EXPECT_EQ(doc["stacks"][1]["systemd"], "inactive");
  const auto& s3 = doc["stacks"][0]["containers"];
  ASSERT_EQ(s3.size(), 2u);
  // Both sides are parsed values, so key order and spacing do not matter, but an added or absent
  // key fails the comparison.
  EXPECT_EQ(s3[0], Parse(R"({"name":"qor-s3","service":"qor-s3","state":"running","health":"healthy",
                             "ports":"0.0.0.0:9000->9000/tcp","exit_code":0,"ok":true})"));
  EXPECT_EQ(s3[1]["state"], "exited");
  EXPECT_EQ(s3[1]["ok"], true);
  // Three names for one stack: "worker" is the stack key, "worker-agent" the word, which the named
  // query below passes on the command line, and "Worker Agent" the display name.
  EXPECT_EQ(doc["stacks"][1]["word"], "worker-agent");
  EXPECT_EQ(doc["stacks"][1]["name"], "Worker Agent");
  // One question to the engine for every stack, stopped containers included.
  const auto calls = sb.Calls("docker");
  // The calls are copied before the further status runs below, which would add their own entries.
  // Two stacks and a count of one rule out a query per stack.
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].rfind("docker ps --all --filter label=com.docker.compose.project --format ", 0), 0u) << calls[0];

  // The table form and one named stack give the same verdict.
  auto table = sb.Qor({"status"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  auto named = sb.Qor({"status", "worker-agent", "--json"});
  EXPECT_EQ(named.exit_code, 0);
  EXPECT_EQ(Parse(named.out)["stacks"].size(), 1u);
}

// Each case spoils only the worker stack and leaves s3 healthy, so the document must carry a
// failing overall verdict next to one passing and one failing stack. Status 3 is kept apart from
// 1, which the error test expects when the command itself fails.
TEST(E2EStatusJSON, AnyContainerNotUpGivesThree) {
  NEED_SANDBOX();
  struct Case {
    const char* name;
    std::string workerRows;
  };
  // Apart from the last case, one bad container sits beside a running worker-redis, so one is
  // enough to fail the stack. "starting" counts as not up although the state is running, and an
  // installed stack with no rows at all fails too.
  const std::vector<Case> cases = {
      {"stopped", Row("worker-agent", "exited", "", "", 137) + Row("worker-redis", "running")},
      {"unhealthy", Row("worker-agent", "running", "unhealthy") + Row("worker-redis", "running")},
      {"starting", Row("worker-agent", "running", "starting") + Row("worker-redis", "running")},
      {"restarting", Row("worker-agent", "restarting", "", "", 1) + Row("worker-redis", "running")},
      {"no containers", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackSandbox sb;
    HealthyPlatform(sb);
    // Replaces the healthy worker answer that HealthyPlatform wrote, so it must follow that call.
    sb.Answer("worker", "ps", c.workerRows);
    auto r = sb.Qor({"status", "--json"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "");  // the exit status says it; nothing is printed as an error
    auto doc = Parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    ASSERT_EQ(doc["stacks"].size(), 2u);
    EXPECT_EQ(doc["stacks"][0]["ok"], true);
    EXPECT_EQ(doc["stacks"][1]["ok"], false);
    auto table = sb.Qor({"status"});
    EXPECT_EQ(table.exit_code, 3);
    EXPECT_EQ(table.err, "");
    EXPECT_NE(table.out.find("=== QOR Worker Stack"), std::string::npos);
    // The stack that is up, named alone, is fine.
    EXPECT_EQ(sb.Qor({"status", "s3", "--json"}).exit_code, 0);
  }
}

TEST(E2EStatusJSON, ErrorsGiveOneAndAnErrorDocument) {
  NEED_SANDBOX();
  StackSandbox sb;
  HealthyPlatform(sb);
  ::unlink(sb.HostPath("/opt/qor/etc/qor.yml").c_str());
  auto r = sb.Qor({"status", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Erro: carregando config: ", 0), 0u) << r.err;
  // A script reading standard output gets the failure there too.
  auto doc = Parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  // The document holds the message without the "Erro: " prefix, and only the first line of
  // standard error is compared. If that stream had no newline, npos + 1 wraps to 0, the right side
  // becomes empty and the check fails.
  EXPECT_EQ("Erro: " + doc["error"].get<std::string>() + "\n", r.err.substr(0, r.err.find('\n') + 1)) << r.err;

  // A second sandbox is needed because the first has lost its configuration. This one has a valid
  // qor.yml and no installed stack, so an unknown name (1) can be told from an empty platform (3).
  StackSandbox other;
  auto unknown = other.Qor({"status", "console", "--json"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(Parse(unknown.out)["ok"], false) << unknown.out;

  // Nothing installed: nothing runs.
  auto none = other.Qor({"status", "--json"});
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_EQ(Parse(none.out), Parse(R"({"ok":false,"stacks":[]})"));
}

// The files apply writes, read back from the sandbox.
std::string HostText(StackSandbox& sb, const std::string& path) { return sb.ReadHostFile(path); }

// The listing the wait after a recreate asks for.
std::string PsCall(const std::string& stack) {
  // The format is spelled as the recording fake logs it, in the shell's $'...' quoting, where \t
  // stands for a tab. Its columns are in the same order as those Row writes.
  return ComposeCall(
      stack, "ps --all --format $'{{.Name}}\\t{{.State}}\\t{{.Health}}\\t{{.Ports}}\\t{{.Service}}\\t{{.ExitCode}}'");
}

// Installed stacks whose every declared service comes up.
void InstallUp(StackSandbox& sb, const std::vector<std::string>& stacks) {
  // The .up marker takes precedence over any scripted `compose ps` answer, because the fake tests
  // for it first. A test that wants a container down later must remove the marker as well as write
  // an answer.
  sb.Install(stacks);
  for (const auto& s : stacks) sb.AllUp(s);
}

TEST(E2EApply, ConfigSetThenApplyRecreatesOnlyTheChangedStack) {
  NEED_SANDBOX();
  StackSandbox sb;
  InstallUp(sb, {"manager", "worker"});
  // The first apply brings both stacks in line with the configuration, and
  // waits for each once both are recreated.
  auto first = sb.Qor({"apply"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The balancer reads its new static file only when it starts.
  EXPECT_EQ(sb.ComposeCalls(),
            (std::vector<std::string>{
                ComposeCall("manager", "up -d --remove-orphans"), ComposeCall("manager", "restart manager-balancer"),
                ComposeCall("worker", "up -d --remove-orphans"), PsCall("manager"), PsCall("worker")}));
  EXPECT_NE(first.out.find(Tick("Aguardando manager ficar healthy...") + Tick("Aguardando worker ficar healthy...") +
                           "\n\033[32m✓ Configuracao aplicada!\033[0m\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(sb.HostExists("/opt/qor/etc/traefik/traefik.yml"), true);
  // A second apply on an unchanged configuration must find nothing to write, which shows that the
  // generated files are stable from run to run.
  EXPECT_EQ(sb.Qor({"apply"}).out, "Nenhuma alteracao: os arquivos das stacks ja correspondem a configuracao.\n");
  // The applies above have already recorded docker calls. Clearing here lets the emptiness checks
  // further down cover both dry runs and the `config set` between them.
  sb.ClearCalls();

  // Nothing to do: exit 0; something to do: exit 2, as diff tells it.
  auto clean = sb.Qor({"apply", "--dry-run"});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "Nenhuma alteracao: os arquivos das stacks ja correspondem a configuracao.\n");
  auto set = sb.Qor({"config", "set", "manager.threads", "7"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out,
            "manager.threads = 7\nArquivo anterior guardado em /opt/qor/etc/qor.yml.prev\n"
            "Use 'qorctl apply' para levar a alteracao as stacks instaladas.\n");

  const std::string env = "/etc/zolt/manager/config/.env";
  const std::string compose = ComposeFile("manager");
  // Taken after `config set` and before the dry run, so the comparison below isolates the dry
  // run's effect on the files.
  const std::string envBefore = HostText(sb, env);
  const std::string composeBefore = HostText(sb, compose);
  auto dry = sb.Qor({"apply", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 2) << dry.err;
  EXPECT_EQ(dry.err, "");
  // The same change is reported twice: by key for the .env file, and as removed and added lines
  // for the Compose file.
  EXPECT_NE(dry.out.find("  ~ THREADS: 5 -> 7\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("-      - THREADS=5\n+      - THREADS=7\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Stacks que seriam recriadas: Manager\n"), std::string::npos) << dry.out;
  // The worker stack is installed as well, but its files do not change, so the dry run must not
  // mention it.
  EXPECT_EQ(dry.out.find("worker"), std::string::npos) << dry.out;
  EXPECT_EQ(HostText(sb, env), envBefore);
  EXPECT_EQ(HostText(sb, compose), composeBefore);
  EXPECT_TRUE(sb.Calls("docker").empty());
  EXPECT_TRUE(sb.Calls("systemctl").empty());

  auto r = sb.Qor({"apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Unlike the first apply there is no `restart manager-balancer`: only the thread count changed,
  // so the balancer is left running.
  EXPECT_EQ(sb.ComposeCalls(),
            (std::vector<std::string>{ComposeCall("manager", "up -d --remove-orphans"), PsCall("manager")}));
  EXPECT_NE(r.out.find(Tick("Manager recriado")), std::string::npos) << r.out;
  // The leading newline ties the match to the start of a line, so a longer key that merely ends in
  // THREADS cannot satisfy it.
  EXPECT_NE(HostText(sb, env).find("\nTHREADS=7\n"), std::string::npos);
  EXPECT_NE(HostText(sb, compose).find("- THREADS=7\n"), std::string::npos);
  EXPECT_EQ(HostText(sb, "/etc/zolt/worker-agent/config/.env").find("THREADS=7"), std::string::npos);
}

// A local PostgreSQL's new password: shown masked as changed, set in the
// running database before the recreate, never on an argument list.
TEST(E2EApply, DatabasePasswordChangeReachesTheDatabaseFirst) {
  NEED_SANDBOX();
  StackSandbox sb;
  InstallUp(sb, {"database"});
  ASSERT_EQ(sb.Qor({"config", "set", "--force", "services.manager_db.password", "FirstSecret-123"}).exit_code, 0);
  // Puts the first password into the stack's files. Without this baseline the next apply would
  // have no earlier password to replace.
  ASSERT_EQ(sb.Qor({"apply"}).exit_code, 0);
  ASSERT_EQ(sb.Qor({"config", "set", "--force", "services.manager_db.password", "SecondSecret-456"}).exit_code, 0);
  sb.ClearCalls();
  // The dry run goes first and the empty string stands for no flag. Both passes expect the same
  // change lines, which holds only if the dry run leaves the files untouched; the exit status
  // differs, 2 for pending and 0 for applied.
  for (const char* flag : {"--dry-run", ""}) {
    // "db" is accepted as another name for the stack: the calls below go to "database".
    std::vector<std::string> args = {"apply", "db"};
    if (*flag) args.push_back(flag);
    auto r = sb.Qor(args);
    ASSERT_EQ(r.exit_code, *flag ? 2 : 0) << r.err;
    for (const std::string& stream : {r.out, r.err, r.log}) {
      EXPECT_EQ(stream.find("FirstSecret-123"), std::string::npos) << stream;
      EXPECT_EQ(stream.find("SecondSecret-456"), std::string::npos) << stream;
    }
    EXPECT_NE(r.out.find("  ~ DB_PASSWORD: ******** -> ******** (valor secreto alterado)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("+      - POSTGRES_PASSWORD=********  (valor secreto alterado)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  ~ a senha do usuario \"qor\" no PostgreSQL local qor-database sera trocada no proprio "
                         "banco (ALTER ROLE) antes de recriar a stack database\n"),
              std::string::npos)
        << r.out;
  }
  const auto calls = sb.Calls("docker");
  // The count spans both passes of the loop. All three calls belong to the real apply, so the dry
  // run made none.
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  // `-e NAME` without a value makes docker take it from its own environment, which keeps the
  // password off the argument list. This call must precede `up`, while the container still runs
  // with its old settings.
  EXPECT_TRUE(calls[0].starts_with("docker exec -e QOR_NEW_PASSWORD -e QOR_ROLE -e QOR_DATABASE qor-database sh -c "))
      << calls[0];
  EXPECT_EQ(calls[1], ComposeCall("database", "up -d --remove-orphans"));
  EXPECT_EQ(calls[2], PsCall("database"));
  // "Secret-" is common to both passwords, so one search covers the old and the new.
  for (const auto& c : calls) EXPECT_EQ(c.find("Secret-"), std::string::npos) << c;
  EXPECT_NE(HostText(sb, "/etc/zolt/database/config/.env").find("DB_PASSWORD=SecondSecret-456\n"), std::string::npos);
}

// The database refuses the change (it is stopped, say): nothing is written,
// nothing recreated, and the next apply tries again.
TEST(E2EApply, DatabaseThatCannotTakeThePasswordLeavesEverythingAsItWas) {
  NEED_SANDBOX();
  StackSandbox sb;
  InstallUp(sb, {"manager"});
  ASSERT_EQ(sb.Qor({"apply"}).exit_code, 0);
  ASSERT_EQ(sb.Qor({"config", "set", "--force", "services.manager_db.password", "Changed-Secret-9"}).exit_code, 0);
  // These copies are taken after `config set`, which changes qor.yml only, so they hold the old
  // password and serve as the state a refused apply must leave behind.
  const std::string env = HostText(sb, "/etc/zolt/manager/config/.env");
  const std::string compose = HostText(sb, ComposeFile("manager"));
  // Makes the fake `docker exec` print "exec failed" and exit 1; that text reappears at the end of
  // the expected error.
  sb.ExecFails();
  sb.ClearCalls();
  auto r = sb.Qor({"apply"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: nenhum arquivo foi alterado (o banco precisa estar rodando: 'qorctl start manager' e "
                       "rode o apply de novo): trocando a senha de \"qor\" no PostgreSQL local manager-db: exec "
                       "failed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(HostText(sb, "/etc/zolt/manager/config/.env"), env);
  EXPECT_EQ(HostText(sb, ComposeFile("manager")), compose);
  EXPECT_TRUE(sb.ComposeCalls().empty());
  // The change is still pending: the files keep the old password while qor.yml holds the new one,
  // so a later apply has something to retry.
  EXPECT_EQ(sb.Qor({"apply", "--dry-run"}).exit_code, 2);
}

// The database took the new password but a file cannot take its place: the
// files and the password go back; when the password cannot, the error says
// what the host holds now and the command that finishes the change.
TEST(E2EApply, AFileThatCannotTakeItsPlaceAfterTheDatabaseChanged) {
  NEED_SANDBOX();
  for (bool restoreFails : {false, true}) {
    SCOPED_TRACE(restoreFails ? "the password cannot go back" : "everything goes back");
    StackSandbox sb;
    sb.Install({"manager"});
    // The first apply recreates the stack and waits until it is up.
    sb.AllUp("manager");
    ASSERT_EQ(sb.Qor({"config", "set", "--force", "services.manager_db.password", "Before-Secret-1"}).exit_code, 0);
    ASSERT_EQ(sb.Qor({"apply"}).exit_code, 0);
    ASSERT_EQ(sb.Qor({"config", "set", "--force", "services.manager_db.password", "After-Secret-2"}).exit_code, 0);
    const std::string envPath = "/etc/zolt/manager/config/.env";
    const std::string env = HostText(sb, envPath);
    const std::string compose = HostText(sb, ComposeFile("manager"));
    // After the first ALTER ROLE the Compose file's name is taken by a
    // directory; with restoreFails the database stops answering too.
    sb.AfterExec("rm -f " + ComposeFile("manager") + " && mkdir " + ComposeFile("manager") +
                 (restoreFails ? " && echo 1 > \"$a/exec.rc\"" : "") + " || true\n");
    sb.ClearCalls();
    auto r = sb.Qor({"apply"});
    EXPECT_EQ(r.exit_code, 1);
    for (const std::string& stream : {r.out, r.err, r.log}) {
      EXPECT_EQ(stream.find("-Secret-"), std::string::npos) << stream;
    }
    for (const auto& c : sb.Calls("docker")) EXPECT_EQ(c.find("-Secret-"), std::string::npos) << c;
    // A file that cannot be written stops the apply before any Compose call, so the containers
    // keep running as they were.
    EXPECT_TRUE(sb.ComposeCalls().empty());
    EXPECT_EQ(HostText(sb, envPath), env);  // the .env went back
    if (!restoreFails) {
      // The order is the point: the new password goes in first, then the old one is put back. The
      // hook runs again after the second exec, but its `rm -f` fails on the directory and `||
      // true` absorbs that.
      EXPECT_EQ(sb.ExecPasswords(), (std::vector<std::string>{"After-Secret-2", "Before-Secret-1"}));
      EXPECT_NE(r.err.find("Erro: nada foi alterado (os arquivos ja gravados voltaram ao conteudo anterior e a "
                           "senha anterior voltou ao PostgreSQL local manager-db); corrija a causa e rode 'qorctl "
                           "apply' de novo: gravando " +
                           ComposeFile("manager") + ": "),
                std::string::npos)
          << r.err;
      continue;
    }
    // The fake checks exec.rc before it records a password. The hook creates exec.rc after the
    // first exec, so the attempt to restore the old password fails and leaves no entry.
    EXPECT_EQ(sb.ExecPasswords(), std::vector<std::string>{"After-Secret-2"});
    EXPECT_NE(r.err.find("O host ficou assim:\n"
                         "  - o PostgreSQL local manager-db tem a senha NOVA do usuario \"qor\" (a de "
                         "services.manager_db.password no qor.yml)\n"
                         "  - ainda com o conteudo anterior: " +
                         envPath + ", " + ComposeFile("manager") +
                         "\nPara concluir, corrija a causa acima e rode 'qorctl apply': ele leva a senha nova ao "
                         "banco outra vez e grava os arquivos que faltam."),
              std::string::npos)
        << r.err;
    // The cause fixed, the command named finishes the change.
    ASSERT_TRUE(base::RemoveAll(sb.HostPath(ComposeFile("manager"))));
    sb.WriteHostFile(ComposeFile("manager"), compose, 0640);
    // Both leftovers must go. With exec.rc in place the database would refuse again, and with the
    // hook in place the Compose file would be swapped for a directory once more.
    ASSERT_TRUE(base::RemoveAll(sb.answers() + "/exec.rc"));
    ASSERT_TRUE(base::RemoveAll(sb.answers() + "/exec.hook"));
    auto again = sb.Qor({"apply"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The record carries over from the failed run, so the first entry is that run's and the second
    // the retry's. The new password is sent again although the database already has it, because
    // the stack's files still hold the old one.
    EXPECT_EQ(sb.ExecPasswords(), (std::vector<std::string>{"After-Secret-2", "After-Secret-2"}));
    EXPECT_NE(HostText(sb, envPath).find("DB_PASSWORD=After-Secret-2\n"), std::string::npos);
  }
}

// What recreating would not carry into the stored data is refused, by
// name and reason, unless --force.
TEST(E2EApply, EncryptionKeyAndObjectStoreCredentialsNeedForce) {
  NEED_SANDBOX();
  // key and value go to `config set`. head is the start of the message both the dry run and the
  // refusal print, while reason is checked only in the refusal.
  struct Case {
    std::string key, value, head, reason;
  };
  for (const auto& c : std::vector<Case>{
           {"crypt.key", "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1", "crypt.key mudaria",
            "os dados ja cifrados"},
           {"services.manager_minio.secret_key", "n3w-minio-Secret",
            "services.manager_minio.access_key ou services.manager_minio.secret_key mudaria",
            "o MinIO local manager-minio guarda"},
       }) {
    StackSandbox sb;
    InstallUp(sb, {"manager"});
    // Gives the object store a known earlier secret before the baseline apply, so that the second
    // case is a change of credentials and not a first value.
    ASSERT_EQ(sb.Qor({"config", "set", "--force", "services.manager_minio.secret_key", "old-minio-Secret"}).exit_code,
              0);
    ASSERT_EQ(sb.Qor({"apply"}).exit_code, 0);
    ASSERT_EQ(sb.Qor({"config", "set", "--force", c.key, c.value}).exit_code, 0) << c.key;
    const std::string compose = HostText(sb, ComposeFile("manager"));
    sb.ClearCalls();

    auto dry = sb.Qor({"apply", "--dry-run"});
    // A dry run reports the guarded change with '!' and still exits 2, as for any pending change;
    // only the real apply turns it into an error.
    EXPECT_EQ(dry.exit_code, 2) << c.key;
    EXPECT_NE(dry.out.find("  ! " + c.head), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Sem --force, o apply recusaria as alteracoes marcadas com '!'.\n"), std::string::npos);

    auto refused = sb.Qor({"apply"});
    EXPECT_EQ(refused.exit_code, 1) << c.key;
    EXPECT_NE(refused.err.find("Erro: nada foi alterado: estas alteracoes deixariam dados guardados inacessiveis:\n"
                               "  - " +
                               c.head),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("qorctl apply --force"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(c.value), std::string::npos) << refused.err;
    EXPECT_EQ(HostText(sb, ComposeFile("manager")), compose);
    // Covers the dry run and the refused apply together, since the calls were cleared before both.
    EXPECT_TRUE(sb.Calls("docker").empty());

    auto forced = sb.Qor({"apply", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(sb.ComposeCalls(),
              (std::vector<std::string>{ComposeCall("manager", "up -d --remove-orphans"), PsCall("manager")}));
    // The forced apply wrote the new values to the files, so nothing remains pending and no
    // further --force is needed.
    EXPECT_EQ(sb.Qor({"apply", "--dry-run"}).exit_code, 0);
  }
}

TEST(E2EApply, RefusesWhatIsNotInstalled) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto none = sb.Qor({"apply"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Erro: nenhuma stack instalada para aplicar (use 'qorctl install')\n");
  sb.Install({"manager"});
  // manager is installed by now, so this refusal concerns the named stack and not an empty host.
  // --dry-run does not soften it to exit 2.
  auto named = sb.Qor({"apply", "worker", "--dry-run"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, "Erro: stack worker nao esta instalada (use 'qorctl install')\n");
  EXPECT_TRUE(sb.Calls("docker").empty());
  EXPECT_FALSE(sb.HostExists("/etc/zolt/worker-agent/config/.env"));
}

// A changed value recreates the stack and waits for it: one that does not
// come back is named with the container that is not up, and apply exits 1.
// The build whose wait lasts two seconds runs it.
TEST(E2EApply, RecreatedStackThatDoesNotComeBackFails) {
  NEED_SANDBOX();
  StackSandbox sb;
  // The marker is needed for the first apply, whose wait would otherwise find no container up.
  InstallUp(sb, {"worker"});
  ASSERT_EQ(sb.Qor({"apply"}).exit_code, 0);
  ASSERT_EQ(sb.Qor({"config", "set", "worker.work_threads", "9"}).exit_code, 0);
  // From now on the agent's container is gone.
  ::unlink((sb.answers() + "/qor-worker.up").c_str());
  // The agent has no row at all, while the other two services are healthy. The Compose file
  // written by the first apply still declares it, so the wait reports it as "(ausente)" instead of
  // passing on the rows it got.
  sb.Answer("worker", "ps",
            Row("worker-agent-db", "running", "healthy") + Row("worker-agent-redis", "running", "healthy"));
  sb.ClearCalls();
  auto r = sb.Qor({"apply"}, QOR_SHORT_WAIT_BIN);
  EXPECT_EQ(r.exit_code, 1);
  // Standard error carries only the short verdict with the stack key; the container at fault and
  // the commands to look further go to standard output.
  EXPECT_EQ(r.err, "Erro: stacks nao saudaveis apos o apply: worker\n");
  EXPECT_NE(r.out.find(Tick("Worker Agent recriado") + Cross("Aguardando worker ficar healthy...") +
                       "\n\033[31m✗ Configuracao gravada, mas nem todas as stacks recriadas voltaram saudaveis:"
                       "\033[0m\n"
                       "  - Worker Agent: nao ficou healthy em 2s: timeout esperando containers ficarem healthy: "
                       "worker-agent(ausente)\n"
                       "  Use 'qorctl status' e 'qorctl logs worker' para investigar.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Configuracao aplicada!"), std::string::npos) << r.out;
  const auto calls = sb.ComposeCalls();
  // How often the wait polls within two seconds depends on timing, so only the first and last
  // calls are fixed and the number between them is left open.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], ComposeCall("worker", "up -d --remove-orphans"));
  EXPECT_EQ(calls.back(), PsCall("worker"));
  // The files were written all the same.
  EXPECT_NE(HostText(sb, "/etc/zolt/worker-agent/config/.env").find("\nWORK_THREADS=9\n"), std::string::npos);
}

// An `up` that fails ends the apply before the health wait, so the stack is installed without the
// .up marker.
TEST(E2EApply, FailingRecreateIsAnError) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"worker"});
  // The return code 1 makes the fake send this text to standard error and exit with 1. The
  // expected message shows the text without its newline, followed by "exit status 1".
  sb.Answer("worker", "up", "", 1, "Error response from daemon: no space left on device\n");
  auto r = sb.Qor({"apply"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Erro: erro ao recriar Worker Agent: iniciando worker: docker compose up: Error response from daemon: no "
            "space left on device: exit status 1\n");
  EXPECT_NE(r.out.find("Os arquivos ja foram gravados; use 'qorctl start worker' para tentar de novo.\n"),
            std::string::npos)
      << r.out;
  // The files were written: the next apply has nothing left to write.
  EXPECT_EQ(sb.Qor({"apply", "--dry-run"}).exit_code, 0);
  // `up` is still scripted to fail, so exit 0 shows that apply did not try to recreate. It
  // compares files and not containers, which is why the earlier output points to `qorctl start
  // worker` for the retry.
  auto again = sb.Qor({"apply"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Nenhuma alteracao: os arquivos das stacks ja correspondem a configuracao.\n");
}

}  // namespace
}  // namespace qor::testing
