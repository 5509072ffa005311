/*
 * Feeds whole argument lists to Execute and checks which calls reach the gate and the actions, in
 * what order, and what is written to standard output and standard error. A line goes from parsing
 * to the gate and then to the action, and a failure on the way keeps the later steps from running.
 * The fixture's run() builds a new fake context for each line, while one Recorder stands in for
 * the gate and the actions and keeps its fields between runs. A test therefore clears the recorded
 * calls or reads the last entry right after the run it asks about.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "cmd/actions.hpp"
#include "cmd/root.hpp"
#include "cmd/tree.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"

namespace qor::cmd {
namespace {

// An error without the usage lines a usage error ends with.
std::string withoutUsage(const std::string& err) {
  // Text without usage lines comes back whole, so the helper also suits errors that an action
  // returned.
  const auto at = err.find("Uso: ");
  return at == std::string::npos ? err : err.substr(0, at);
}

using qor::testing::FakeContext;
using qor::testing::TempDir;

// Starts with a newline of its own, which leaves a blank line between the error and the hint.
const char* kHint = "\nExecute 'qorctl install' para configurar a plataforma.\n";

// Records what the tree hands to the gate and the actions.
struct Recorder {
  // One entry for each call, in order: "gate <command>" with its marks, then the action's name
  // with its arguments. Nothing empties the list between runs except the tests.
  std::vector<std::string> calls;
  // What the gate and the actions answer. Both succeed by default, and a failure set here stays in
  // force for later runs until the test resets it.
  Status gate_result;
  Status action_result;
  // The flags below are copies from the last action that wrote them. Some are shared, as json is
  // by config show and status, and dry_run by upgrade and apply, so a value must be read before
  // another command overwrites it.
  BackupFlags backup;
  RestoreFlags restore;
  bool follow = false;
  std::string tail, since, stack, version;
  bool check = false;
  bool allow_downgrade = false;
  bool json = false;
  bool dry_run = false;
  bool no_backup = false;
  bool force = false;
  bool show_secret = false;
  Args last_args;  // the positional arguments of the last action, as handed over
  // The global options as the last action saw them.
  struct {
    std::string config_path;
    bool verbose = false;
    // Taken from the gate's request, while the other two globals are read from the context in
    // hit().
    bool skip_prereqs = false;
  } globals;

  // Joins with single spaces, so an argument that itself holds a space cannot be told from two
  // arguments. Tests that care compare last_args.
  std::string joined(const std::string& name, const Args& a) {
    std::string s = name;
    for (const auto& x : a) s += " " + x;
    return s;
  }
  // The common end of the recorded actions. It notes the call before returning action_result, so a
  // failing action still appears in calls.
  Status hit(Context& ctx, const std::string& name, const Args& a) {
    calls.push_back(joined(name, a));
    last_args = a;
    globals.config_path = ctx.config_path;
    // Reads the effect on the logger, not the flag: debug records pass only if -v was applied to
    // the context before the action ran.
    globals.verbose = ctx.logger.Enabled(log::Level::Debug);
    return action_result;
  }

  // The functions capture this, so the Recorder must outlive the Actions it hands out. The version
  // action is not replaced here, which is why the version command leaves just a gate entry.
  Actions actions() {
    Actions x;
    x.gate = [this](Context&, const GateRequest& g) {
      // Spells the request out as text: a restore with --yes gives "gate restore (yes)", and a
      // command that does without the engine gets "(sem engine)".
      calls.push_back("gate " + g.command + (g.assume_yes ? " (yes)" : "") + (g.engine ? "" : " (sem engine)"));
      globals.skip_prereqs = g.skip_prereqs;
      return gate_result;
    };
    x.config_show = [this](Context& ctx, const Args& a, bool j) {
      json = j;
      return hit(ctx, "config-show", a);
    };
    x.config_get = [this](Context& ctx, const Args& a, bool s) {
      show_secret = s;
      return hit(ctx, "config-get", a);
    };
    // The flags are not kept; the tests look at the arguments of this command alone.
    x.config_set = [this](Context& ctx, const Args& a, const ConfigSetFlags&) { return hit(ctx, "config-set", a); };
    x.generate = [this](Context& ctx, const Args& a, const std::string& s) {
      stack = s;
      return hit(ctx, "generate", a);
    };
    // A --yes on install shows up in the gate's entry, so the flags need no copy here.
    x.install = [this](Context& ctx, const Args& a, const InstallFlags&) { return hit(ctx, "install", a); };
    x.upgrade = [this](Context& ctx, const Args& a, const UpgradeFlags& f) {
      version = f.version;
      dry_run = f.dry_run;
      no_backup = f.no_backup;
      return hit(ctx, "upgrade", a);
    };
    x.start = [this](Context& ctx, const Args& a) { return hit(ctx, "start", a); };
    x.stop = [this](Context& ctx, const Args& a) { return hit(ctx, "stop", a); };
    x.restart = [this](Context& ctx, const Args& a) { return hit(ctx, "restart", a); };
    x.status = [this](Context& ctx, const Args& a, bool j) {
      json = j;
      return hit(ctx, "status", a);
    };
    x.apply = [this](Context& ctx, const Args& a, const ApplyFlags& f) {
      dry_run = f.dry_run;
      force = f.force;
      return hit(ctx, "apply", a);
    };
    x.logs = [this](Context& ctx, const Args& a, const LogsFlags& f) {
      follow = f.follow;
      tail = f.tail;
      since = f.since;
      return hit(ctx, "logs", a);
    };
    x.backup = [this](Context& ctx, const Args& a, const BackupFlags& f) {
      backup = f;
      return hit(ctx, "backup", a);
    };
    x.restore = [this](Context& ctx, const Args& a, const RestoreFlags& f) {
      restore = f;
      return hit(ctx, "restore", a);
    };
    x.support = [this](Context& ctx, const Args& a) { return hit(ctx, "support", a); };
    x.update = [this](Context& ctx, const Args& a, const UpdateFlags& f) {
      check = f.check;
      allow_downgrade = f.allow_downgrade;
      return hit(ctx, "update", a);
    };
    return x;
  }
};

// Copies of the result and of both streams, because the fake context they come from ends with the
// run.
struct Outcome {
  bool ok;
  std::string out;
  std::string err;
};

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() {
    // An existing configuration file keeps the install hint out of the way
    // unless a test asks for it.
    std::ofstream(cfg()) << "version: \"1.0\"\n";
  }
  // Lies in the fixture's own directory, not below the fake context's root, so it differs from
  // default_config and a test can tell which path was used.
  std::string cfg() const { return dir / "qor.yml"; }

  // backup and restore have their own --config and always use the default path.
  Outcome run(std::vector<std::string> args, bool with_config = true) {
    // Looks at the first word alone. A line that starts with a global option must pass with_config
    // as false if it leads to backup or restore.
    bool own_config = !args.empty() && (args.front() == "backup" || args.front() == "restore");
    if (with_config && !own_config) {
      // Appended at the end, so that the command stays the first word. A line that ends in an
      // option without its value, or that contains "--", must switch this off: the first would
      // swallow "--config" as its value, the second would turn it into an argument.
      args.push_back("--config");
      args.push_back(cfg());
    }
    FakeContext fc;
    // Noted for each run, because each fake context has a root of its own.
    default_config = fc.ctx.paths.ConfigFile();
    auto st = Execute(fc.ctx, args, rec.actions());
    return {st.has_value(), fc.term.Out(), fc.term.Err()};
  }

  TempDir dir;
  Recorder rec;
  std::string default_config;  // the default --config of the last run (below its own root)
};

// A line and the error it must give, without the "Erro: " in front and the usage behind it.
struct ArgCase {
  std::vector<std::string> args;
  std::string error;  // empty: accepted
};

// Covers both sides of each rule: the refused counts come first, then lines that must pass.
// Commands such as version, support and generate accept extra words.
TEST_F(TreeTest, ArgumentRulesUseTheParserWording) {
  const std::vector<ArgCase> cases = {
      {{"status", "a", "b"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"install", "full", "manager"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"upgrade", "a", "b", "c"}, "aceita no maximo 1 argumento, recebeu 3"},
      {{"start", "a", "b"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"stop", "a", "b"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"restart", "a", "b"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"backup", "a", "b"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"config", "set", "a"}, "espera 2 argumentos, recebeu 1"},
      {{"config", "set", "a", "b", "c"}, "espera 2 argumentos, recebeu 3"},
      {{"restore"}, "espera 1 argumento, recebeu 0"},
      {{"restore", "a", "b"}, "espera 1 argumento, recebeu 2"},
      {{"logs"}, "precisa de pelo menos 1 argumento, recebeu 0"},
      {{"completion", "bash", "extra"}, "espera 0 argumentos, recebeu 1"},
      {{"status"}, ""},
      {{"status", "manager"}, ""},
      {{"install"}, ""},
      {{"config", "set", "a", "b"}, ""},
      {{"restore", "x.tar.gz"}, ""},
      {{"logs", "manager", "a", "b", "c"}, ""},
      {{"version", "x", "y", "z"}, ""},
      {{"support", "x", "y"}, ""},
      {{"update", "x"}, ""},
      {{"generate", "x", "y"}, ""},
      {{"config", "show", "x"}, ""},
  };
  for (const auto& c : cases) {
    // The Recorder outlives the run, so without this the last check would see the calls of an
    // earlier accepted line.
    rec.calls.clear();
    auto r = run(c.args);
    std::string line = c.args.front();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << line << ": " << r.err;
      EXPECT_EQ(r.err, "") << line;
    } else {
      EXPECT_FALSE(r.ok) << line;
      // The message, then the command's usage and where its help is, on
      // standard error; no install hint for a mistyped line.
      std::vector<std::string> words(c.args.begin(), c.args.end());
      // These two commands have subcommands, and the usage names the full path: "config set a"
      // gives "qorctl config set", while "status a b" gives "qorctl status".
      const bool nested = words.front() == "config" || words.front() == "completion";
      words.resize(nested ? 2 : 1);
      const std::string path = "qorctl " + base::Join(words, " ");
      EXPECT_TRUE(r.err.starts_with("Erro: " + c.error + "\nUso: " + path + " ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(" [flags]\nVeja '" + path + " --help'.\n")) << r.err;
      EXPECT_EQ(r.out, "") << line;
      EXPECT_TRUE(rec.calls.empty()) << line << ": neither gate nor action may run";
    }
  }
}

TEST_F(TreeTest, ParserErrorsInPortugueseWithTheUsage) {
  const std::vector<ArgCase> cases = {
      {{"foo"}, "comando desconhecido \"foo\" para \"qorctl\""},
      {{"config", "foo"}, "comando desconhecido \"foo\" para \"qorctl config\""},
      {{"status", "--foo"}, "opcao desconhecida: --foo"},
      {{"status", "--foo=bar"}, "opcao desconhecida: --foo"},
      {{"--nope", "status"}, "opcao desconhecida: --nope"},
      {{"status", "-x"}, "opcao curta desconhecida: 'x' em -x"},
      {{"status", "--follow"}, "opcao desconhecida: --follow"},
      {{"generate", "--dry-run"}, "opcao desconhecida: --dry-run"},
      {{"update", "--check=maybe"}, "valor invalido \"maybe\" para a opcao --check"},
  };
  // Each line fails in the parser, so the exact message is followed by usage lines, standard
  // output stays empty and the gate is not asked.
  for (const auto& c : cases) {
    rec.calls.clear();
    auto r = run(c.args);
    EXPECT_FALSE(r.ok) << c.args.front();
    EXPECT_EQ(withoutUsage(r.err), "Erro: " + c.error + "\n");
    EXPECT_NE(r.err.find("\nUso: qorctl "), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(" --help'.\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(rec.calls.empty());
  }
  // A missing value: the option is the last word, so the config path is not appended.
  // A missing configuration file adds no hint to a mistyped line.
  auto r = run({"--config", cfg(), "logs", "manager", "--tail"}, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err,
            "Erro: a opcao --tail precisa de um valor\nUso: qorctl logs <stack> [service...] [flags]\n"
            "Veja 'qorctl logs --help'.\n");
  // The same mistake with a path that does not exist: the message must not change.
  r = run({"--config", dir / "nao-existe.yml", "logs", "manager", "--tail"}, false);
  EXPECT_EQ(withoutUsage(r.err), "Erro: a opcao --tail precisa de um valor\n");
}

// --version answers like the version command, before any gate or log; a
// command's own --version (upgrade's) stays that command's.
TEST_F(TreeTest, VersionFlagPrintsTheVersion) {
  std::vector<std::string> printed;
  auto actions = rec.actions();
  // Replaces the version action to count its calls and to give a text that does not depend on the
  // build.
  actions.version = [&printed](Context& ctx) {
    printed.push_back("version");
    ctx.terminal.Write("qorctl v9\n");
    return Status{};
  };
  for (const auto& line : std::vector<std::vector<std::string>>{{"--version"}, {"-v", "--version"}, {"version"}}) {
    rec.calls.clear();
    qor::testing::FakeContext fc;
    ASSERT_TRUE(Execute(fc.ctx, line, actions)) << line.front();
    EXPECT_EQ(fc.term.Out(), "qorctl v9\n") << line.front();
    // The flag skips the gate, but the version command passes through it and leaves an entry, so
    // the check is limited to the flag.
    if (line.back() == "--version") {
      EXPECT_TRUE(rec.calls.empty()) << "no gate, no action";
    }
  }
  // One call for each of the three spellings.
  EXPECT_EQ(printed.size(), 3u);
  // After upgrade the same word is an option with a value: 2.0 reaches the action as the version
  // to install.
  ASSERT_TRUE(run({"upgrade", "--version", "2.0"}).ok);
  EXPECT_EQ(rec.calls.back(), "upgrade");
  EXPECT_EQ(rec.version, "2.0");
}

// A mistyped command, flag, stack word or configuration key: the error as
// before, then the nearest known words on a line of their own.
TEST_F(TreeTest, TyposGetTheNearestKnownWord) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> parse_cases = {
      {{"instal"}, "Erro: comando desconhecido \"instal\" para \"qorctl\"\nVoce quis dizer \"install\"?\n"},
      {{"stauts", "manager"}, "Erro: comando desconhecido \"stauts\" para \"qorctl\"\nVoce quis dizer \"status\"?\n"},
      {{"config", "sho"}, "Erro: comando desconhecido \"sho\" para \"qorctl config\"\nVoce quis dizer \"show\"?\n"},
      {{"apply", "--dry-rn"}, "Erro: opcao desconhecida: --dry-rn\nVoce quis dizer \"--dry-run\"?\n"},
      {{"status", "--jsno"}, "Erro: opcao desconhecida: --jsno\nVoce quis dizer \"--json\"?\n"},
      // Hidden commands are not offered.
      {{"completio"}, "Erro: comando desconhecido \"completio\" para \"qorctl\"\n"},
  };
  for (const auto& c : parse_cases) {
    rec.calls.clear();
    auto r = run(c.args);
    EXPECT_FALSE(r.ok) << c.args.front();
    // The hint stands between the message and the usage, so it survives the cut and is part of the
    // expected text.
    EXPECT_EQ(withoutUsage(r.err), c.err);
    EXPECT_TRUE(rec.calls.empty()) << c.args.front();
  }

  // A word the command knows by name, refused by the action as unknown: the
  // action's own error, then the hint.
  struct WordCase {
    // These lines parse and reach the action. The error text is given by hand, because the hint
    // depends on the action's failure and not on the parser.
    std::vector<std::string> args;
    std::string error;  // the action's
    std::string hint;
  };
  const std::vector<WordCase> word_cases = {
      {{"start", "manger"}, "servico desconhecido: manger", "Voce quis dizer \"manager\"?\n"},
      {{"install", "ful"},
       "componente desconhecido: 'ful'\nComponentes disponiveis: full, manager, worker-agent, alert-report, database, "
       "s3",
       "Voce quis dizer \"full\"?\n"},
      {{"config", "set", "manager.thread", "5"},
       "campo desconhecido: manager.thread",
       "Voce quis dizer \"manager.threads\"?\n"},
      {{"config", "set", "services.manager_db.pasword", "x"},
       "campo desconhecido: services.manager_db.pasword",
       "Voce quis dizer \"services.manager_db.password\"?\n"},
      // Nothing near, or a word accepted under another spelling that fails
      // for another reason: the error alone.
      {{"start", "qualquer-coisa"}, "servico desconhecido: qualquer-coisa", ""},
      {{"status", "worker"}, "stack worker nao esta instalada", ""},
      {{"upgrade", "worker"}, "pull worker: docker compose pull: exit status 1", ""},
      {{"config", "set", "manager.threads", "cinco"}, "manager.threads: invalid syntax", ""},
  };
  for (const auto& c : word_cases) {
    // Lets the Recorder answer as the real action would for this word.
    rec.action_result = Fail(Error(c.error));
    auto r = run(c.args);
    EXPECT_FALSE(r.ok) << c.args[1];
    EXPECT_EQ(withoutUsage(r.err), "Erro: " + c.error + "\n" + c.hint) << c.args[1];
  }
  // help's own error.
  auto h = run({"help", "instal"});
  EXPECT_EQ(withoutUsage(h.err),
            "Erro: topico de ajuda desconhecido \"instal\" para \"qorctl\"\nVoce quis dizer \"install\"?\n");
  // A command that succeeds is not second-guessed.
  rec.action_result = {};
  // The word is still misspelled, but the action accepts it, so no hint may appear.
  auto r = run({"start", "manger"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  // Nor does a quiet failure get a hint.
  rec.action_result = Fail(Error::Quiet(3, "parado"));
  r = run({"status", "manger"});
  EXPECT_EQ(r.err, "");
}

TEST_F(TreeTest, PreRunGateGetsTheCommandsOwnNameThenTheActionRuns) {
  auto r = run({"config", "show"});
  ASSERT_TRUE(r.ok) << r.err;
  // The gate gets "show", the subcommand's own name, and is asked before the action runs.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"gate show (sem engine)", "config-show"}));

  EXPECT_FALSE(rec.json);
  ASSERT_TRUE(run({"config", "show", "--json"}).ok);
  EXPECT_TRUE(rec.json);

  rec.calls.clear();
  r = run({"config", "get", "services.manager_db.password", "--show-secret"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"gate get (sem engine)", "config-get services.manager_db.password"}));
  EXPECT_TRUE(rec.show_secret);
  // The flag does not stick: a later line without it hands over false again.
  ASSERT_TRUE(run({"config", "get", "manager.threads"}).ok);
  EXPECT_FALSE(rec.show_secret);
  // get needs a key, so this line is refused.
  EXPECT_FALSE(run({"config", "get"}).ok);

  rec.calls.clear();
  r = run({"config", "set", "manager.threads", "20"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"gate set (sem engine)", "config-set manager.threads 20"}));

  rec.calls.clear();
  r = run({"version"});
  ASSERT_TRUE(r.ok);
  // No action entry follows, because the Recorder does not stand in for version; the text below
  // comes from the command itself.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"gate version"}));
  EXPECT_EQ(r.out, "qorctl " + Version() + " (commit: " + Commit() + ")\n");
}

TEST_F(TreeTest, GateFailureStopsTheCommandAndIsPrintedOnce) {
  rec.gate_result = Fail(Error("este comando precisa ser executado como root"));
  auto r = run({"start", "manager"});
  EXPECT_FALSE(r.ok);
  // The gate's entry stands alone: after its refusal the start action is not called.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"gate start"}));
  // The comparison is exact, so a message printed twice would fail here.
  EXPECT_EQ(r.err, "Erro: este comando precisa ser executado como root\n");
  EXPECT_EQ(r.out, "");
}

// The install hint follows only an error that comes from the missing
// configuration file, however deeply wrapped; never one with the same words.
TEST_F(TreeTest, ActionErrorTravelsUnchangedAndHintOnlyForTheMissingConfig) {
  rec.action_result = Fail(Errorf("falha ao iniciar stack"));
  auto r = run({"status"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Erro: falha ao iniciar stack\n");

  auto missing = dir / "nao-existe.yml";
  // Now the file is missing, yet the action's error is about something else, so the hint must stay
  // away.
  r = run({"status", "--config", missing}, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Erro: falha ao iniciar stack\n");
  r = run({"--config", missing, "nada"}, false);
  EXPECT_EQ(withoutUsage(r.err), "Erro: comando desconhecido \"nada\" para \"qorctl\"\n");
  rec.gate_result = Fail(Error("este comando precisa ser executado como root"));
  r = run({"status", "--config", missing}, false);
  EXPECT_EQ(r.err, "Erro: este comando precisa ser executado como root\n");
  // Without this reset the gate would go on refusing, and the actions below would not be reached.
  rec.gate_result = {};

  // A real error from Load is needed, since the hint goes by the identity of the error and not by
  // its words.
  auto load = config::Load(missing);
  ASSERT_FALSE(load);
  // Two layers of context are put around it; the hint must still find the error inside.
  rec.action_result = Fail(Wrapf(Wrap(load.error(), "carregando"), "status: "));
  r = run({"status", "--config", missing}, false);
  EXPECT_EQ(r.err, "Erro: status: carregando: arquivo de configuracao nao encontrado: " + missing + "\n" + kHint);
  // Same text, other identity: no hint.
  rec.action_result = Fail(Error(load.error().message()));
  r = run({"status", "--config", missing}, false);
  EXPECT_EQ(r.err, "Erro: arquivo de configuracao nao encontrado: " + missing + "\n");

  // A quiet outcome prints nothing; its exit status speaks.
  rec.action_result = Fail(Wrap(Error::Quiet(3, "container parado"), "status"));
  r = run({"status"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "");

  // A command that succeeds prints no hint, even with the file missing.
  r = run({"version", "--config", missing}, false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
}

TEST_F(TreeTest, OptionsReachTheActions) {
  ASSERT_TRUE(run({"logs", "manager", "manager-api", "-f", "--tail", "5"}).ok);
  EXPECT_EQ(rec.calls.back(), "logs manager manager-api");
  EXPECT_TRUE(rec.follow);
  EXPECT_EQ(rec.tail, "5");

  // The line before left follow set and tail at 5 in the Recorder, so these values show that the
  // defaults are handed over anew.
  ASSERT_TRUE(run({"logs", "worker"}).ok);
  EXPECT_FALSE(rec.follow);
  EXPECT_EQ(rec.tail, "100");
  EXPECT_EQ(rec.since, "");

  ASSERT_TRUE(run({"logs", "worker", "--since", "1h30m"}).ok);
  EXPECT_EQ(rec.since, "1h30m");

  ASSERT_TRUE(run({"logs", "worker", "--tail=7", "--tail", "9"}).ok);
  EXPECT_EQ(rec.tail, "9") << "the last value wins";

  // For backup --config is a yes/no option that takes no path, so "--output" after it is read as
  // the next option.
  ASSERT_TRUE(run({"backup", "manager", "--db", "--config", "--output", "/mnt/b"}, false).ok);
  EXPECT_EQ(rec.calls.back(), "backup manager");
  EXPECT_TRUE(rec.backup.db);
  EXPECT_TRUE(rec.backup.config);
  EXPECT_FALSE(rec.backup.all);
  EXPECT_FALSE(rec.backup.s3);
  EXPECT_EQ(rec.backup.output, "/mnt/b");

  ASSERT_TRUE(run({"restore", "/b/x.tar.gz", "--all", "--s3"}, false).ok);
  EXPECT_EQ(rec.calls.back(), "restore /b/x.tar.gz");
  EXPECT_TRUE(rec.restore.all);
  EXPECT_TRUE(rec.restore.s3);
  // --all does not switch on the single parts: config and db stay false, and s3 is true because it
  // was given.
  EXPECT_FALSE(rec.restore.config);
  EXPECT_FALSE(rec.restore.db);

  ASSERT_TRUE(run({"status", "manager", "--json"}).ok);
  EXPECT_EQ(rec.calls.back(), "status manager");
  EXPECT_TRUE(rec.json);
  ASSERT_TRUE(run({"status"}).ok);
  EXPECT_FALSE(rec.json);
  ASSERT_TRUE(run({"apply", "worker", "--dry-run"}).ok);
  EXPECT_EQ(rec.calls.back(), "apply worker");
  EXPECT_TRUE(rec.dry_run);
  EXPECT_FALSE(rec.force);
  // Goes with the check before it: force is false without the flag and true with it, while the
  // plain apply below clears both fields again.
  ASSERT_TRUE(run({"apply", "--force"}).ok);
  EXPECT_TRUE(rec.force);
  ASSERT_TRUE(run({"apply"}).ok);
  EXPECT_FALSE(rec.dry_run);
  EXPECT_FALSE(rec.force);
  EXPECT_FALSE(run({"apply", "a", "b"}).ok);

  ASSERT_TRUE(run({"generate", "--stack", "worker"}).ok);
  EXPECT_EQ(rec.stack, "worker");
  // "console" is not a known service, yet it reaches the action: the tree passes the word on and
  // leaves judging it to the action.
  ASSERT_TRUE(run({"upgrade", "console", "--version", "2.0"}).ok);
  EXPECT_EQ(rec.calls.back(), "upgrade console");
  EXPECT_EQ(rec.version, "2.0");
  EXPECT_FALSE(rec.dry_run);
  EXPECT_FALSE(rec.no_backup);
  ASSERT_TRUE(run({"upgrade", "--dry-run", "--no-backup"}).ok);
  EXPECT_TRUE(rec.dry_run);
  EXPECT_TRUE(rec.no_backup);
  ASSERT_TRUE(run({"update", "--check"}).ok);
  EXPECT_TRUE(rec.check);
  ASSERT_TRUE(run({"update"}).ok);
  EXPECT_FALSE(rec.check);
  EXPECT_FALSE(rec.allow_downgrade);
  ASSERT_TRUE(run({"update", "--allow-downgrade"}).ok);
  EXPECT_TRUE(rec.allow_downgrade);

  // "--" ends the options: what follows is an argument even if it looks like one.
  ASSERT_TRUE(run({"config", "set", "--", "tenant.admin_password", "-secreta"}, false).ok);
  EXPECT_EQ(rec.calls.back(), "config-set tenant.admin_password -secreta");
  ASSERT_TRUE(run({"config", "set", "tenant.admin_password", "--", "--x"}, false).ok);
  EXPECT_EQ(rec.calls.back(), "config-set tenant.admin_password --x");
  // After "--" the word "set" is no longer looked up as a subcommand, so config refuses it.
  auto r = run({"--config", cfg(), "config", "--", "set"}, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(withoutUsage(r.err), "Erro: comando desconhecido \"set\" para \"qorctl config\"\n");
}

// A command's own --yes reaches the gate, which then asks nothing.
TEST_F(TreeTest, YesReachesTheGate) {
  struct Case {
    std::vector<std::string> line;
    std::string gate;
  };
  for (const auto& c : std::vector<Case>{
           {{"install", "full", "--yes"}, "gate install (yes)"},
           {{"install", "full", "-y"}, "gate install (yes)"},
           {{"install", "full"}, "gate install"},
           {{"restore", "x.tar.gz", "--yes"}, "gate restore (yes)"},
           {{"start"}, "gate start"},
       }) {
    // Makes front() below the gate's entry of this line and not of an earlier one.
    rec.calls.clear();
    ASSERT_TRUE(run(c.line, false).ok) << c.line[0];
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.front(), c.gate);
  }
}

// What only reads files or archives, and the support bundle, runs without
// the container engine; whatever changes containers keeps the check.
TEST_F(TreeTest, OnlyCommandsThatNeedTheEngineCheckDocker) {
  struct Case {
    std::vector<std::string> line;
    std::string gate;
  };
  // A dry run alone does not decide: restore, apply and backup --keep drop the engine check with
  // it, while backup --all and upgrade keep it.
  for (const auto& c : std::vector<Case>{
           {{"config", "init"}, "gate init (sem engine)"},
           {{"support"}, "gate support (sem engine)"},
           {{"restore", "x.tar.gz", "--verify"}, "gate restore (sem engine)"},
           {{"restore", "x.tar.gz", "--all", "--dry-run"}, "gate restore (sem engine)"},
           {{"restore", "x.tar.gz", "--all", "--yes"}, "gate restore (yes)"},
           {{"backup", "--keep", "3", "--dry-run"}, "gate backup (sem engine)"},
           {{"backup", "--keep", "3"}, "gate backup"},
           {{"backup", "--all", "--dry-run"}, "gate backup"},
           {{"apply", "--dry-run"}, "gate apply (sem engine)"},
           {{"apply"}, "gate apply"},
           {{"status"}, "gate status"},
           {{"start"}, "gate start"},
           {{"upgrade", "--dry-run"}, "gate upgrade"},
       }) {
    rec.calls.clear();
    // The outcome is ignored on purpose, because the gate has made its entry by the time the
    // action runs.
    run(c.line, false);
    ASSERT_FALSE(rec.calls.empty()) << c.line[0];
    EXPECT_EQ(rec.calls.front(), c.gate) << c.line[0];
  }
}

TEST_F(TreeTest, AnArgumentNamedLikeACommandStaysAnArgument) {
  ASSERT_TRUE(run({"logs", "manager", "status"}).ok);
  EXPECT_EQ(rec.calls.back(), "logs manager status");
  // "version" is also a command name, but here it is the value of a key and must not be taken for
  // the command.
  ASSERT_TRUE(run({"config", "set", "platform.image_tag", "version"}).ok);
  EXPECT_EQ(rec.calls.back(), "config-set platform.image_tag version");
}

// Brackets, commas and the escape mark itself are ordinary characters: each
// argument and option value arrives exactly as typed.
TEST_F(TreeTest, ValuesArriveExactlyAsTyped) {
  // Mixes whole and broken lists, a lone comma pair and the mark in front of a bracket or by
  // itself, since a parser that reads brackets as lists could split or strip any of these.
  const std::vector<std::string> values = {"[S3cr3t]",
                                           "[a,b]",
                                           "[]",
                                           "[",
                                           "]",
                                           "[a",
                                           "a,b",
                                           "%%",
                                           "{}",
                                           std::string(1, kLiteralMark) + "[x]",
                                           std::string(1, kLiteralMark),
                                           "[[a],[b]]",
                                           "[ spaced , words ]"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(run({"config", "set", "services.manager_db.password", v}).ok);
    // Compares the list and not the joined text: the value with inner spaces must still be one
    // argument.
    EXPECT_EQ(rec.last_args, (Args{"services.manager_db.password", v}));
    ASSERT_TRUE(run({"logs", "manager", v, "[c]", "--tail", v}).ok);
    EXPECT_EQ(rec.last_args, (Args{"manager", v, "[c]"}));
    EXPECT_EQ(rec.tail, v);
    // Uses the form with "=", while the other options here take the value as a separate word; both
    // must keep it whole.
    ASSERT_TRUE(run({"upgrade", "--version=" + v}).ok);
    EXPECT_EQ(rec.version, v);
    ASSERT_TRUE(run({"generate", "--stack", v}).ok);
    EXPECT_EQ(rec.stack, v);
    ASSERT_TRUE(run({"backup", "--output", v}, false).ok);
    EXPECT_EQ(rec.backup.output, v);
  }
  // The global path option too.
  const std::string odd = (dir / "[odd].yml");
  std::ofstream(odd) << "version: \"1.0\"\n";
  ASSERT_TRUE(run({"status", "--config", odd}, false).ok);
  EXPECT_EQ(rec.globals.config_path, odd);
  // A word no command takes is named as typed.
  auto r = run({"[x]"});
  EXPECT_FALSE(r.ok);
  // The message must quote the word as typed, with no escape mark left in it.
  EXPECT_EQ(withoutUsage(r.err), "Erro: comando desconhecido \"[x]\" para \"qorctl\"\n");
}

TEST_F(TreeTest, GlobalOptionsAnywhereOnTheLine) {
  // One global option stands before the command and two follow it, counting the --config that
  // run() appends.
  ASSERT_TRUE(run({"-v", "status", "--skip-prereqs"}).ok);
  EXPECT_TRUE(rec.globals.verbose);
  EXPECT_TRUE(rec.globals.skip_prereqs);
  EXPECT_EQ(rec.globals.config_path, cfg());

  // Without options the globals fall back, which also shows that nothing is carried over from the
  // line above.
  ASSERT_TRUE(run({"status"}, false).ok);
  EXPECT_FALSE(rec.globals.verbose);
  EXPECT_FALSE(rec.globals.skip_prereqs);
  EXPECT_EQ(rec.globals.config_path, default_config);
}

TEST_F(TreeTest, BackupAndRestoreOwnConfigShadowsTheGlobalPath) {
  ASSERT_TRUE(run({"backup", "--config"}, false).ok);
  EXPECT_TRUE(rec.backup.config);
  // The yes/no option must not be mistaken for a path, so the context keeps its default.
  EXPECT_EQ(rec.globals.config_path, default_config);
  EXPECT_EQ(rec.calls.back(), "backup");

  // A path given before the command does not reach these two commands either.
  ASSERT_TRUE(run({"--config", cfg(), "restore", "a.tar.gz", "--config"}, false).ok);
  // The word appears twice on this line with two meanings: a path before the command and a yes/no
  // option after it. The second reaches the flags, and the first has no effect on the path.
  EXPECT_TRUE(rec.restore.config);
  EXPECT_EQ(rec.globals.config_path, default_config);
  EXPECT_EQ(rec.calls.back(), "restore a.tar.gz");

  // "--config x" on backup is the yes/no option followed by an argument.
  ASSERT_TRUE(run({"backup", "--config", "manager"}, false).ok);
  EXPECT_EQ(rec.calls.back(), "backup manager");
  EXPECT_TRUE(rec.backup.config);
}

TEST_F(TreeTest, VerboseLetsDebugRecordsThrough) {
  // The pre-run step sets the context's logger level; the action logs through it.
  Actions a = rec.actions();
  // Logs at two levels, so that one run shows both what passes and what is held back.
  a.status = [](Context& ctx, const Args&, bool) {
    ctx.logger.Debug("depuracao");
    ctx.logger.Info("informacao");
    return Status{};
  };
  // Uses Execute directly, because run() would take the Recorder's actions and not the one
  // replaced above.
  auto emit = [&a](std::vector<std::string> args) {
    FakeContext fc;
    EXPECT_TRUE(Execute(fc.ctx, args, a).has_value());
    return fc.term.Err();
  };
  auto records = emit({"status"});
  EXPECT_EQ(records.find("level=DEBUG"), std::string::npos) << records;
  EXPECT_NE(records.find("level=INFO msg=informacao"), std::string::npos) << records;

  records = emit({"status", "-v"});
  // This record comes from the tree, before the action's own, and names the command without its
  // options.
  EXPECT_NE(records.find("level=DEBUG msg=\"executando comando\" command=\"qorctl status\""), std::string::npos)
      << records;
  EXPECT_NE(records.find("level=DEBUG msg=depuracao"), std::string::npos) << records;
  EXPECT_NE(records.find("level=INFO msg=informacao"), std::string::npos) << records;
}

TEST_F(TreeTest, CommandArgumentsAreNotLogged) {
  auto r = run({"config", "set", "crypt.key", "segredo-muito-secreto", "-v"});
  ASSERT_TRUE(r.ok);
  // Proves that debug records were written at all; otherwise the absence checked next would mean
  // nothing.
  EXPECT_NE(r.err.find("level=DEBUG"), std::string::npos);
  EXPECT_EQ(r.err.find("segredo"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor::cmd
