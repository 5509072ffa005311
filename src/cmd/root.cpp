/*
 * Turns one qorctl command line into a run command, its messages and an exit status. Execute has
 * newRootCmd build a fresh command tree, in which each command pairs its help and argument rules
 * with a callback into the caller's Actions table; the options write into shared OptionValues that
 * the callbacks read later. runLine then parses, rejects unknown words, checks the arguments, sets
 * up logging, passes the host gate and calls the selected action, in that order. Execute copies
 * out what it needs before the tree is destroyed, then handles interrupts, detaches the log file
 * and prints the error with its hints.
 */
#include "cmd/root.hpp"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/completion.hpp"
#include "cmd/help_formatter.hpp"
#include "cmd/service_helpers.hpp"
#include "cmd/service_words.hpp"
#include "cmd/suggest.hpp"
#include "cmd/tree.hpp"
#include "cmd/version.hpp"
#include "config/config.hpp"
#include "ui/prompt.hpp"

namespace qor::cmd {

namespace {
// Placeholders that stay in effect until SetVersionInfo runs. They are plain globals without a
// lock, so they have to be set before another thread may read them.
std::string g_version = "v0.0.0-0-g0000000";
std::string g_commit = "0000000";

// Printed after the error when that error is config::ErrNotFound. The leading newline leaves a
// blank line between it and the text before it.
constexpr const char* kInstallHint = "\nExecute 'qorctl install' para configurar a plataforma.\n";
// The same for the config commands, which can start the file themselves.
constexpr const char* kConfigInitHint =
    "\nExecute 'qorctl config init [componente]' para criar a configuracao com os valores padrao\n"
    "(ou 'qorctl install' para o assistente).\n";
// Every record of every run, below the platform's tree (see log::LogFile).

// Whether the command line asks for JSON (before any "--").
bool wantsJSON(const std::vector<std::string>& args) {
  // Scans the raw words instead of the parsed options, so Execute gets an answer even when the
  // parser rejected the line before binding an option. Stopping at "--" keeps a positional
  // argument spelled "--json" from counting as the option.
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--json" || a.starts_with("--json=")) return true;
  }
  return false;
}
}  // namespace

// Version() and Commit() return references to these globals, so a reference taken earlier shows
// the new text after this call.
void SetVersionInfo(std::string version, std::string commit) {
  g_version = std::move(version);
  g_commit = std::move(commit);
}
const std::string& Version() { return g_version; }
const std::string& Commit() { return g_commit; }

namespace {

// Values of the commands' own options for one parse.
struct OptionValues {
  // The parser writes into these fields through references taken when the options are registered,
  // and the actions' lambdas read them after the parse. The struct must therefore stay at one
  // address from registration until the action returns. This one stays empty when generate gets no
  // --stack.
  std::string generate_stack;
  UpgradeFlags upgrade;
  LogsFlags logs;
  BackupFlags backup;
  RestoreFlags restore;
  UpdateFlags update;
  // A command that takes no options object gets its switches as single fields like this one,
  // handed to the action as a separate argument. The initial false is what the action sees when
  // the option is absent.
  bool status_json = false;
  ApplyFlags apply;
  bool config_json = false;
  bool config_show_secret = false;
  ConfigSetFlags config_set;
  InstallFlags install;
  bool check_json = false;
  std::string images_stack;
  bool nodes_json = false;
  bool nodes_remove = false;
};

// One command line being parsed: the tree and where its options land.
struct CommandLine {
  // Keeps a reference to the caller's Context, which therefore has to outlive this object. The
  // callbacks in the tree in turn hold a reference to this object.
  explicit CommandLine(Context& c) : ctx(c) {}
  Context& ctx;
  Tree tree;
  OptionValues values;
  // A copy of the caller's table. The lambdas look an entry up here when they run, not when they
  // are registered.
  Actions actions;
  // Global options.
  bool verbose = false;       // --verbose / -v
  // Given together with --verbose, the logger level follows --verbose, while the terminal is still
  // silenced for commands that are not reports.
  bool quiet = false;         // --quiet / -q
  // Not acted on here: runLine passes it on to the gate in the GateRequest.
  bool skip_prereqs = false;  // --skip-prereqs
  bool version = false;       // --version
  // Printed after the error: the nearest known words to a mistyped one.
  std::string hint;
  // The log file, once the pre-run step has attached it to the logger.
  std::shared_ptr<log::LogFile> log_file;
  // What to do when the configuration file is missing.
  const char* not_found_hint = kInstallHint;
  // Whether the command only reads (what an interrupt leaves: nothing changed).
  bool reads_only = false;
  // The usage of the command the line selected, printed after a usage error.
  std::string usage;
};

// Registers a switch that the parser stores straight into `target`, so `target` has to live until
// the parse is over. `names` is a comma-separated list such as "-y,--yes", and code elsewhere
// finds the option again by its long name.
CLI::App* flag(CLI::App* app, const std::string& names, bool& target, const std::string& help) {
  app->add_flag(names, target, help);
  return app;
}

// Registers an option with a text value. `def` is just the default that the help displays:
// default_str does not assign to `target`, so the field's own initial value is what the action
// sees when the option is absent. Changing one of the two means changing the other.
CLI::App* text(CLI::App* app, const std::string& names, std::string& target, const std::string& help,
               const std::string& def = "") {
  auto* o = app->add_option(names, target, help);
  if (!def.empty()) o->default_str(def);
  return app;
}

// Fills the descriptive part of a CommandInfo. The caller adds the action, completion words and
// extra checks afterwards, and has to do so before moving the object into the tree. Without a
// rule, any number of arguments is accepted.
CommandInfo command(std::string use, std::string short_help, ArgRule rule = ArgRule::Arbitrary(),
                    std::string long_help = "") {
  CommandInfo c;
  c.use = std::move(use);
  c.short_help = std::move(short_help);
  c.long_help = std::move(long_help);
  c.rule = rule;
  return c;
}

// Runs the same action as the global --version flag, which runLine answers itself without going
// through this command.
void newVersionCmd(CommandLine& cl) {
  auto c = command("version", "Exibe a versao do qorctl");
  c.action = [&cl](const Args&) { return cl.actions.version(cl.ctx); };
  cl.tree.Add(&cl.tree.root(), std::move(c));
}

void newConfigShowCmd(CommandLine& cl, CLI::App* parent) {
  auto c = command("show", "Exibir configuracao atual");
  // The option's value is read when the lambda runs, after the parse has filled it. Capturing the
  // value itself here would freeze the default from before the parse.
  c.action = [&cl](const Args& a) { return cl.actions.config_show(cl.ctx, a, cl.values.config_json); };
  auto* app = cl.tree.Add(parent, std::move(c));
  flag(app, "--json", cl.values.config_json, "o registro inteiro em JSON, segredos mascarados");
}

void newConfigGetCmd(CommandLine& cl, CLI::App* parent) {
  auto c = command("get KEY", "Exibir um valor de configuracao", ArgRule::ExactN(1),
                   "Imprime o valor de uma chave em notacao de ponto, sem mais nada, para scripts.\n"
                   "Senhas e chaves saem mascaradas; --show-secret mostra o valor real.\n\n"
                   "Exemplos:\n"
                   "  qorctl config get manager.threads\n"
                   "  qorctl config get services.manager_db.password --show-secret");
  // One list per argument position. positionalHint uses the same lists to suggest the nearest key
  // when the action reports an unknown one.
  c.completion.positions = {config::GettableKeys()};
  c.action = [&cl](const Args& a) { return cl.actions.config_get(cl.ctx, a, cl.values.config_show_secret); };
  auto* app = cl.tree.Add(parent, std::move(c));
  flag(app, "--show-secret", cl.values.config_show_secret, "mostrar o valor real de uma senha ou chave");
}

// The secret keys config set changes, each service's as one pattern:
// "crypt.key, services.<servico>.password, services.<servico>.secret_key".
std::string secretKeyList() {
  // Built from the key catalogue, so a new secret key shows up in the help of config set without
  // an edit here. Result order is the order in which each pattern is first met.
  std::vector<std::string> out;
  for (const auto& k : config::Keys()) {
    // Keys that can be read but not set are left out, since the text tells the user which keys to
    // pass through '-'.
    if (!k.secret || !k.settable) continue;
    auto parts = config::SplitKey(k.name);
    // A three-part key gets its middle part replaced, so services.worker_db.password becomes
    // services.<servico>.password. A two-part key such as crypt.key keeps its name.
    if (parts.size() == 3) parts[1] = "<servico>";
    const std::string name = base::Join(parts, ".");
    // Several services collapse into the same pattern: services.manager_db.password and
    // services.worker_db.password give one entry. The linear search keeps first-seen order, which
    // sorting would lose.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return base::Join(out, ", ");
}

// The long help is assembled when the tree is built, from secretKeyList and the settable keys, so
// it follows the catalogue. The arguments reach the action as plain words, and the '-' for
// standard input is left to it.
void newConfigSetCmd(CommandLine& cl, CLI::App* parent) {
  auto c = command("set KEY VALUE", "Definir um valor de configuracao", ArgRule::ExactN(2),
                   "Define um valor no arquivo de configuracao usando notacao de ponto.\n"
                   "O arquivo substituido fica guardado em qor.yml.prev (0600), ao lado dele.\n\n"
                   "Com VALUE '-' o valor e lido da entrada padrao: num terminal e digitado duas\n"
                   "vezes, sem aparecer na tela; de um pipe ou arquivo, e a entrada inteira sem a\n"
                   "quebra de linha final. Use '-' para as chaves secretas, assim a senha nao fica\n"
                   "no historico do shell nem na lista de processos:\n  " +
                       secretKeyList() +
                       "\n\n"
                       "crypt.key so aceita 64 caracteres hexadecimais minusculos (o formato que o\n"
                       "qorctl gera). Com stacks instaladas, trocar crypt.key ou a senha de um banco\n"
                       "de dados local (ou a secret_key de um MinIO local) exige --force: os dados\n"
                       "ja gravados dependem do valor atual.\n\n"
                       "Chaves disponiveis:\n" +
                       config::SettableKeysHelp() +
                       "\nExemplos:\n"
                       "  qorctl config set platform.image_tag 2.0\n"
                       "  qorctl config set manager.threads 20\n"
                       "  qorctl config set services.manager_db.mode external\n"
                       "  qorctl config set services.worker_db.password -     # pergunta a senha duas vezes\n"
                       "  openssl rand -hex 32 | qorctl config set crypt.key -");
  // Only KEY has a list. VALUE, at index 1, lies beyond the end of `positions`, so positionalHint
  // proposes nothing for a rejected value.
  c.completion.positions = {config::SettableKeys()};
  c.action = [&cl](const Args& a) { return cl.actions.config_set(cl.ctx, a, cl.values.config_set); };
  auto* app = cl.tree.Add(parent, std::move(c));
  flag(app, "--force", cl.values.config_set.force,
       "trocar mesmo um valor de que dependem os dados das stacks instaladas (crypt.key, senhas de bancos locais)");
}

// "manager, worker-agent, alert-report, database ou s3": the catalogue's stacks.
std::string stackWordsOr() {
  // Needs a catalogue with at least one stack, because back() on an empty vector is undefined.
  auto words = base::Stacks().ServiceKeys();
  // Copied, not referenced: pop_back destroys the element that a reference would point to.
  const std::string last = words.back();
  words.pop_back();
  return base::Join(words, ", ") + " ou " + last;
}

void newConfigInitCmd(CommandLine& cl, CLI::App* parent) {
  auto c = command("init [componente]", "Criar a configuracao com os valores padrao", ArgRule::MaximumN(1),
                   "Cria o arquivo de configuracao a partir dos valores padrao, para uma\n"
                   "instalacao sem perguntas: a chave de criptografia e as senhas que o\n"
                   "componente precisa sao geradas e guardadas no arquivo (0600), sem aparecer\n"
                   "na tela. Depois, 'qorctl config set' ajusta os valores (as chaves tenant.*\n"
                   "tambem, ate o tenant ser criado) e 'qorctl install <componente> --yes' instala.\n"
                   "O que ainda falta definir e listado no fim.\n\n"
                   "Componente: full (padrao), " +
                       stackWordsOr() +
                       ".\n"
                       "Se o arquivo ja existir, nada e alterado.\n\n"
                       "Exemplos:\n"
                       "  qorctl config init full\n"
                       "  qorctl config set tenant.slug acme\n"
                       "  qorctl config set manager.balancer_url https://qor.example.com\n"
                       "  qorctl install full --yes");
  // `words` describes the first argument, the component. No check_args is set here, unlike
  // install, so judging the word is left to the action.
  c.completion.words = InstallWords();
  c.action = [&cl](const Args& a) { return cl.actions.config_init(cl.ctx, a); };
  cl.tree.Add(parent, std::move(c));
}

// The group has no action of its own, so a bare `qorctl config` ends in runLine's help branch. The
// subcommands are attached to the node returned by Add, which is why the group is added first.
void newConfigCmd(CommandLine& cl) {
  auto* app = cl.tree.Add(&cl.tree.root(), command("config", "Gerenciar configuracao"));
  newConfigInitCmd(cl, app);
  newConfigShowCmd(cl, app);
  newConfigGetCmd(cl, app);
  newConfigSetCmd(cl, app);
}

// Keeps the default rule, which accepts any number of words; they are passed to the action beside
// the --stack value.
void newGenerateCmd(CommandLine& cl) {
  auto c = command("generate", "Gerar arquivos Docker Compose a partir do config");
  c.action = [&cl](const Args& a) { return cl.actions.generate(cl.ctx, a, cl.values.generate_stack); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  text(app, "--stack", cl.values.generate_stack, "stack especifico (" + stackWordList() + ")");
}

// The component install takes: full, or a stack by its word or alias.
Status checkComponent(const Args& args) {
  // runLine calls this before the log file is attached and before the gate, so a mistyped
  // component fails without touching the host. No argument is valid and stands for the interactive
  // menu. FindWord also accepts aliases, which the list in the message does not show.
  if (args.empty() || args[0] == "full" || base::Stacks().FindWord(args[0]) != nullptr) return {};
  // The wording matters: positionalHint looks for "desconhecid" and for the argument itself in
  // this text. With `install managr`, both are found and the nearest word from InstallWords can be
  // suggested.
  return Fail(UsageError(fmt::format("componente desconhecido: '{}'\nComponentes disponiveis: full, {}", args[0],
                                     base::Join(base::Stacks().ServiceKeys(), ", "))));
}

void newInstallCmd(CommandLine& cl) {
  auto c = command("install [componente]", "Instalar a plataforma QOR", ArgRule::MaximumN(1),
                   "Instala componentes da plataforma QOR.\n\nComponentes disponiveis:\n"
                   "  full          Instalacao completa (Manager + Worker + Alert-Report)\n"
                   "  manager       Manager Stack (API + Task + Balancer + Frontend)\n"
                   "  worker-agent  Worker Stack (Agent + DB + Redis)\n"
                   "  alert-report  Alert-Report Stack\n"
                   "  database      PostgreSQL + Redis standalone (infra compartilhada)\n"
                   "  s3            MinIO/S3 standalone (object storage)\n\n"
                   "Sem argumento, exibe menu interativo.\n\n"
                   "Antes da primeira pergunta, executa as verificacoes de 'qorctl check' e\n"
                   "para se alguma falhar (--skip-checks continua assim mesmo).\n"
                   "As respostas do assistente ficam em /opt/qor/etc/qor.yml.draft ate a\n"
                   "instalacao terminar; a proxima execucao oferece comecar delas.\n\n"
                   "Com --yes nada e perguntado, nem a instalacao do Docker (se faltar, ele\n"
                   "e instalado): a configuracao vem do arquivo (--config),\n"
                   "senhas e chave de criptografia vazias sao geradas (ou mantidas da\n"
                   "configuracao ja instalada) e o resultado e salvo em /opt/qor/etc/qor.yml.\n"
                   "Os .env existentes sao mantidos (--env overwrite ou --env backup para\n"
                   "recria-los). Valores faltando ou invalidos sao listados todos de uma vez,\n"
                   "antes de qualquer alteracao.\n\n"
                   "Com --dry-run, a mesma configuracao da --yes vira o plano da instalacao:\n"
                   "os arquivos que seriam gravados (novos, alterados ou sem alteracao, com as\n"
                   "diferencas dos que ja existem), as imagens que seriam baixadas e os\n"
                   "containers que seriam criados ou recriados. Nada e alterado e as\n"
                   "verificacoes do host nao rodam. Sai com 0 sem alteracoes, 2 com alteracoes.\n\n"
                   "Exemplos:\n"
                   "  qorctl install              # Menu interativo\n"
                   "  qorctl install full         # Instalacao completa\n"
                   "  qorctl install manager      # Apenas o manager\n"
                   "  qorctl install database     # PostgreSQL + Redis standalone\n"
                   "  qorctl install s3           # MinIO/S3 standalone\n"
                   "  qorctl --config /root/qor.yml install full --yes   # Sem perguntas\n"
                   "  qorctl install full --dry-run   # Mostra o que a instalacao faria");
  c.completion.words = InstallWords();
  // Runs after the argument count has been checked, so it sees at most one word.
  c.check_args = checkComponent;
  c.action = [&cl](const Args& a) { return cl.actions.install(cl.ctx, a, cl.values.install); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  auto& v = cl.values.install;
  // runLine looks this option up as "--yes" and turns it into assume_yes for the gate. Renaming it
  // would make the gate ask questions during an unattended install.
  flag(app, "-y,--yes", v.yes, "instalar sem perguntas (Docker incluido), a partir do arquivo de configuracao");
  // "keep" is the text shown in the help. The value used without --env is the one InstallFlags
  // starts with.
  text(app, "--env", v.env, "com --yes, .env existentes: keep, overwrite ou backup", "keep");
  flag(app, "--skip-checks", v.skip_checks, "continuar mesmo se alguma verificacao do host falhar");
  // Found again by name in runLine, which skips the gate when it is given, and in reportsOnly,
  // which keeps the plan visible under --quiet.
  flag(app, "--dry-run", v.dry_run, "mostrar o plano da instalacao sem alterar nada (sai com 2 se houver alteracoes)");
}

// The path "qorctl check" is listed in both reportsOnly and printsOnly: --quiet leaves its output
// alone, and no log file is attached for it.
void newCheckCmd(CommandLine& cl) {
  auto c = command("check [componente]", "Verificar se o host atende a instalacao", ArgRule::MaximumN(1),
                   "Verifica o que uma instalacao precisa: root, distribuicao, Docker e Compose\n"
                   "(presentes e recentes), o daemon respondendo, espaco livre em /opt/qor e no\n"
                   "diretorio de dados do Docker, memoria e CPUs para os componentes, portas\n"
                   "HTTP/HTTPS livres, o registry de imagens (DNS e HTTPS) e os servicos externos\n"
                   "da configuracao. Com platform.orchestrator swarm, tambem se este host e um\n"
                   "manager do Swarm e quantos nos com o rotulo worker estao prontos.\n\n"
                   "Cada linha sai como ok, aviso ou falha, com o motivo.\n"
                   "Componente: full, " +
                       stackWordsOr() +
                       ";\n"
                       "sem argumento, as stacks instaladas (ou full num host sem nenhuma).\n\n"
                       "Saida: 0 sem falhas, 1 com alguma falha.\n\n"
                       "Exemplos:\n"
                       "  qorctl check\n"
                       "  qorctl check manager\n"
                       "  qorctl check full --json");
  c.completion.words = InstallWords();
  c.action = [&cl](const Args& a) { return cl.actions.check(cl.ctx, a, cl.values.check_json); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  flag(app, "--json", cl.values.check_json, "um documento JSON na saida padrao");
}

// Takes its options as one UpgradeFlags object, filled by the parser and handed to the action
// whole. Without --version the field keeps its initial value, and the action has to read that as
// "same tag".
void newUpgradeCmd(CommandLine& cl) {
  auto c = command("upgrade [stack]", "Atualizar imagens e reiniciar stacks", ArgRule::MaximumN(1),
                   "Atualiza as imagens da plataforma sem derrubar o que nao muda.\n\n"
                   "Antes de alterar qualquer coisa: baixa as novas imagens, confere o espaco\n"
                   "livre e faz um backup automatico da configuracao e dos bancos de dados\n"
                   "(o caminho e exibido). Depois grava a tag (--version) no config e nos\n"
                   "arquivos Compose, recria apenas os containers cuja imagem ou configuracao\n"
                   "mudou (os bancos de dados, Redis e MinIO nao sao parados) e espera cada\n"
                   "stack ficar healthy (ate 5 minutos).\n\n"
                   "Se algum container nao ficar healthy, o upgrade volta sozinho para a tag e\n"
                   "as imagens anteriores, espera de novo e termina com erro, mostrando os\n"
                   "containers que falharam, suas ultimas linhas de log e o backup.\n\n"
                   "Sem --version, baixa de novo a mesma tag; se nenhuma imagem mudou, nada\n"
                   "e recriado. --dry-run mostra, por stack, as imagens que mudariam e os\n"
                   "containers que seriam recriados, sem alterar nada.\n"
                   "--no-backup pula o backup: se o upgrade alterar os dados (migracoes) e\n"
                   "for preciso voltar, nao havera copia da configuracao nem dos bancos.\n\n"
                   "Stacks disponiveis: " +
                       stackWordList() +
                       "\n"
                       "Sem argumento de stack, atualiza todas as instaladas.\n\n"
                       "Exemplos:\n"
                       "  qorctl upgrade                    # Atualiza todas as stacks\n"
                       "  qorctl upgrade manager            # Atualiza apenas o manager\n"
                       "  qorctl upgrade --version 2.0      # Atualiza tag para 2.0\n"
                       "  qorctl upgrade --version 2.0 --dry-run   # Mostra o que mudaria");
  c.completion.words = StackWords();
  c.action = [&cl](const Args& a) { return cl.actions.upgrade(cl.ctx, a, cl.values.upgrade); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  // A text option of this command, separate from the global --version switch. `qorctl upgrade
  // --version 2.0` sets the image tag, while `qorctl --version` prints the program's version
  // through cl.version.
  text(app, "--version", cl.values.upgrade.version, "nova tag de imagem");
  flag(app, "--dry-run", cl.values.upgrade.dry_run, "mostrar o que mudaria, sem alterar nada");
  flag(app, "--no-backup", cl.values.upgrade.no_backup,
       "sem backup automatico antes do upgrade (config e bancos ficam sem copia)");
}

// "manager, worker-agent, alert-report, database, s3, all"
std::string serviceWordList() {
  std::string out;
  // An empty accumulator marks the first word, which gets no separator in front of it.
  for (const auto& w : serviceArgCompletions()) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// The common shape of start, stop and restart: at most one service word, completed from the same
// list that serviceWordList prints in the help.
CommandInfo serviceCommand(const std::string& name, const std::string& short_help, const std::string& long_help) {
  auto c = command(name + " [servico]", short_help, ArgRule::MaximumN(1), long_help);
  c.completion.words = serviceArgCompletions();
  return c;
}

// start, stop and restart: one row each, the same shape of command.
struct ServiceVerb {
  // Names the command on the command line and also sets the width of the help's example column.
  const char* name;
  const char* short_help;
  const char* does;     // "Inicia", first line of the long help
  const char* without;  // what no argument means
  const char* example_all;
  const char* example_manager;
  const char* example_worker;
  // A pointer to a member of Actions, not a function. It says which std::function to take from the
  // table, so a constant row can exist before there is any table.
  std::function<Status(Context&, const Args&)> Actions::*action;
};

// newRootCmd registers one command per row, in this order. A further verb needs a row here, a
// matching member in Actions and nothing else in this table's loop.
const ServiceVerb kServiceVerbs[] = {
    {"start", "Iniciar servicos do QOR", "Inicia", "inicia todos os servicos", "Inicia todos",
     "Inicia apenas o Manager (console)", "Inicia apenas o Worker", &Actions::start},
    {"stop", "Parar servicos do QOR", "Para", "para todos os servicos", "Para todos", "Para apenas o Manager",
     "Para apenas o Worker", &Actions::stop},
    {"restart", "Reiniciar servicos do QOR", "Reinicia", "reinicia todos os servicos", "Reinicia todos",
     "Reinicia apenas o Manager", "Reinicia apenas o Worker", &Actions::restart},
};

void newServiceVerbCmd(CommandLine& cl, const ServiceVerb& v) {
  // The examples' comments line up one column after the longest command.
  const std::string cmd = fmt::format("qorctl {} ", v.name);
  // For start, "qorctl start " has 13 characters and "worker-agent " has 13 too, so col is 26.
  // With the two spaces of indent the comments begin after 28 characters.
  const size_t col = cmd.size() + std::string_view("worker-agent ").size();
  auto example = [&](const std::string& words, const char* comment) {
    std::string line = "  " + cmd + words;
    // Pads up to col + 2: the start line for manager has 22 characters and gets 6 spaces, the one
    // for worker-agent has 27 and gets 1. The std::min keeps the unsigned subtraction from
    // wrapping around when a line is already longer than the column.
    line.append(col + 2 - std::min(line.size(), col + 2), ' ');
    return line + "# " + comment;
  };
  auto c =
      serviceCommand(v.name, v.short_help,
                     fmt::format("{} os containers Docker de um ou todos os servicos.\n\n"
                                 "Servicos disponiveis: {}\n"
                                 "Sem argumento, {}.\n\n"
                                 "Exemplos:\n{}\n{}\n{}",
                                 v.does, serviceWordList(), v.without, example("", v.example_all),
                                 example("manager", v.example_manager), example("worker-agent", v.example_worker)));
  // The member pointer is copied into the lambda, so the callback does not depend on `v`. It is
  // applied to cl.actions at call time to find the function to run.
  c.action = [&cl, action = v.action](const Args& a) { return (cl.actions.*action)(cl.ctx, a); };
  cl.tree.Add(&cl.tree.root(), std::move(c));
}

void newStatusCmd(CommandLine& cl) {
  auto c = command("status [stack]", "Exibir status das stacks do QOR", ArgRule::MaximumN(1),
                   "Mostra o estado dos containers e servicos systemd de cada stack.\n\n"
                   "Stacks disponiveis: " +
                       stackWordList() +
                       "\n"
                       "Sem argumento, ou com all, mostra todas as stacks; uma stack nao instalada\n"
                       "aparece como \"nao instalado\".\n\n"
                       "Codigo de saida: 0 quando todos os containers estao rodando (e healthy, quando\n"
                       "tem health check); 3 quando algum nao esta ou uma stack instalada nao tem\n"
                       "containers; 1 em caso de erro.\n\n"
                       "Exemplos:\n"
                       "  qorctl status\n"
                       "  qorctl status manager --json");
  c.completion.words = StackWords();
  // "all" is accepted by status besides the stack words, so it is added here by hand to be
  // completed and suggested like them.
  c.completion.words.emplace_back("all");
  c.action = [&cl](const Args& a) { return cl.actions.status(cl.ctx, a, cl.values.status_json); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  flag(app, "--json", cl.values.status_json, "saida em JSON para programas");
}

void newApplyCmd(CommandLine& cl) {
  auto c = command("apply [stack]", "Aplicar a configuracao as stacks instaladas", ArgRule::MaximumN(1),
                   "Gera de novo os arquivos .env, Compose, do Traefik e as units systemd das\n"
                   "stacks instaladas a partir da configuracao, mostra o que muda (segredos\n"
                   "mascarados), grava os arquivos alterados e recria apenas as stacks cujos\n"
                   "arquivos mudaram.\n\n"
                   "Stacks disponiveis: " +
                       stackWordList() +
                       "\n"
                       "Sem argumento, aplica a todas as stacks instaladas.\n\n"
                       "A senha nova de um PostgreSQL local e trocada no proprio banco antes de\n"
                       "recriar a stack. Credenciais de um MinIO local e crypt.key alteradas sao\n"
                       "recusadas sem --force: os dados guardados ficariam ilegiveis.\n\n"
                       "Com --dry-run, sai com 0 quando nada mudaria e com 2 quando algo mudaria.\n\n"
                       "Exemplos:\n"
                       "  qorctl config set manager.threads 7\n"
                       "  qorctl apply --dry-run          # Mostra o que mudaria\n"
                       "  qorctl apply manager            # Aplica apenas ao manager");
  c.completion.words = StackWords();
  c.action = [&cl](const Args& a) { return cl.actions.apply(cl.ctx, a, cl.values.apply); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  // With this option needsEngine returns false, so the comparison of files can run on a host whose
  // container engine is down. It also makes reportsOnly true.
  flag(app, "--dry-run", cl.values.apply.dry_run, "mostrar as alteracoes sem aplicar (sai com 2 se houver alteracoes)");
  flag(app, "--force", cl.values.apply.force,
       "aplicar tambem credenciais do MinIO local ou crypt.key alteradas (os dados guardados podem ficar ilegiveis)");
}

void newLogsCmd(CommandLine& cl) {
  auto c = command("logs <stack> [service...]", "Exibir logs de uma stack ou servico", ArgRule::MinimumN(1),
                   "Mostra os logs dos containers de uma stack.\n\n"
                   "Stacks disponiveis: " +
                       stackWordList() +
                       "\n"
                       "Opcionalmente, filtre por servico(s) especifico(s).\n\n"
                       "Exemplos:\n"
                       "  qorctl logs manager\n"
                       "  qorctl logs manager manager-api\n"
                       "  qorctl logs worker-agent -f --tail 100\n"
                       "  qorctl logs manager --since 30m\n"
                       "  qorctl logs manager --since 2026-02-17T08:00:00Z --tail all");
  // The list covers the first argument, the stack. The service names after it have no list, so a
  // mistyped one gets no suggestion.
  c.completion.words = StackWords();
  c.action = [&cl](const Args& a) { return cl.actions.logs(cl.ctx, a, cl.values.logs); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  flag(app, "-f,--follow", cl.values.logs.follow, "acompanhar logs em tempo real");
  // "100" is display text for the help; LogsFlags carries the value that applies when --tail is
  // absent.
  text(app, "--tail", cl.values.logs.tail, "numero de linhas recentes (ou all)", "100");
  text(app, "--since", cl.values.logs.since, "logs a partir de uma duracao (10m, 1h30m) ou data RFC 3339");
}

void newBackupCmd(CommandLine& cl) {
  auto c = command("backup [servico]", "Fazer backup da plataforma QOR", ArgRule::MaximumN(1),
                   "Cria um backup dos componentes da plataforma.\n\n"
                   "Servicos: " +
                       base::Join(base::Stacks().ServiceKeys(), ", ") +
                       ", all (default)\n"
                       "Sem argumento, faz backup de todos os servicos.\n\n"
                       "Flags:\n"
                       "  --all      Backup completo (config + DB + S3)\n"
                       "  --config   Apenas arquivos de configuracao (/etc/zolt/ + qor.yml)\n"
                       "  --db       Apenas databases (pg_dump)\n"
                       "  --s3       Apenas arquivos S3/MinIO\n"
                       "  --output   Diretorio de destino (default: /opt/qor/bkp)\n"
                       "  --keep N   Apos o backup, remover os backups deste host cujas partes estao\n"
                       "             todas em N backups mais novos (retencao pelo conteudo)\n"
                       "  --dry-run  Com --keep: listar o que seria removido e por que, sem fazer\n"
                       "             backup nem remover nada\n"
                       "  --json     Um documento JSON na saida padrao (caminho, partes, tamanho, SHA-256)\n\n"
                       "Exemplos:\n"
                       "  qorctl backup --all\n"
                       "  qorctl backup manager --db --config\n"
                       "  qorctl backup worker-agent --all\n"
                       "  qorctl backup --all --output /mnt/backup");
  c.completion.words = BackupWords();
  c.action = [&cl](const Args& a) { return cl.actions.backup(cl.ctx, a, cl.values.backup); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  auto& v = cl.values.backup;
  flag(app, "--all", v.all, "backup completo");
  // Shares its name with the global --config, which takes a path. After `backup` the word means
  // this switch, and runLine puts the configuration path back to the default for this command.
  flag(app, "--config", v.config, "backup configuracao");
  flag(app, "--db", v.db, "backup databases");
  flag(app, "--s3", v.s3, "backup arquivos S3/MinIO");
  text(app, "--output", v.output, "diretorio de destino");
  // Registered directly because it takes a number, which neither flag nor text handles. type_name
  // fixes the placeholder shown in the help.
  app->add_option("--keep", v.keep, "manter os N backups mais novos de cada parte deste host")->type_name("int");
  // needsEngine looks for this together with --keep: the pair only lists archives and needs no
  // engine, while --dry-run alone does not lift the engine check.
  flag(app, "--dry-run", v.dry_run, "com --keep, listar o que seria removido sem remover");
  flag(app, "--json", v.json, "um documento JSON na saida padrao");
}

void newRestoreCmd(CommandLine& cl) {
  auto c = command("restore <arquivo>", "Restaurar backup da plataforma QOR", ArgRule::ExactN(1),
                   "Restaura um backup previamente criado.\n\n"
                   "Flags:\n"
                   "  --all      Restaura tudo (config + DB + S3)\n"
                   "  --config   Apenas configuracao\n"
                   "  --db       Apenas databases\n"
                   "  --s3       Apenas arquivos S3/MinIO\n"
                   "  --verify   Apenas confere o archive contra o manifesto, sem alterar nada\n"
                   "  -y, --yes  Responde sim a todas as perguntas (obrigatorio sem terminal)\n"
                   "  --dry-run  Confere o archive e mostra o que seria restaurado, sem alterar nada\n"
                   "  --json     Com --verify: um documento JSON na saida padrao\n"
                   "  --no-safety-copy  Nao faz a copia de seguranca do estado atual antes do restore\n\n"
                   "Exemplos:\n"
                   "  qorctl restore /opt/qor/bkp/qor-backup-20260217-120000.tar.gz --verify\n"
                   "  qorctl restore /opt/qor/bkp/qor-backup-20260217-120000.tar.gz --all\n"
                   "  qorctl restore /opt/qor/bkp/qor-backup-20260217-120000.tar.gz --db\n"
                   "  qorctl restore /opt/qor/bkp/qor-backup-20260217-120000.tar.gz --config --s3");
  // The argument is a path, so there is no word list, and positionalHint has nothing to compare a
  // wrong one with.
  c.completion.files = true;
  c.action = [&cl](const Args& a) { return cl.actions.restore(cl.ctx, a, cl.values.restore); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  auto& v = cl.values.restore;
  flag(app, "--all", v.all, "restaurar tudo");
  // The same clash with the global --config as in backup, handled in the same place in runLine.
  flag(app, "--config", v.config, "restaurar configuracao");
  flag(app, "--db", v.db, "restaurar databases");
  flag(app, "--s3", v.s3, "restaurar S3/MinIO");
  // Either this or --dry-run lifts the engine requirement in needsEngine, since both just read the
  // archive. Both also count as reports under --quiet.
  flag(app, "--verify", v.verify, "apenas conferir o archive");
  flag(app, "-y,--yes", v.yes, "responder sim a todas as perguntas");
  flag(app, "--no-safety-copy", v.no_safety_copy, "sem copia de seguranca antes do restore");
  flag(app, "--dry-run", v.dry_run, "mostrar o que seria restaurado, sem alterar nada");
  flag(app, "--json", v.json, "com --verify, um documento JSON na saida padrao");
}

// needsEngine exempts this command by its exact path, so the bundle can still be collected when
// the engine does not answer.
void newSupportCmd(CommandLine& cl) {
  auto c = command("support", "Coletar informacoes para suporte tecnico", ArgRule::Arbitrary(),
                   "Coleta logs, status e informacoes do sistema em um arquivo\n"
                   "compactado para envio ao suporte tecnico.\n\n"
                   "Informacoes coletadas:\n"
                   "  - Analise inicial: versoes, containers com problema, reinicios,\n"
                   "    espaco em disco e memoria, ultimas linhas de erro dos logs\n"
                   "    (00-analise.txt e 01-analise.json)\n"
                   "  - Logs dos containers (ultimas 500 linhas)\n"
                   "  - Status do Docker e systemd\n"
                   "  - Informacoes do sistema (memoria, disco, versao OS)\n"
                   "  - Configuracao sanitizada (sem senhas)");
  c.action = [&cl](const Args& a) { return cl.actions.support(cl.ctx, a); };
  cl.tree.Add(&cl.tree.root(), std::move(c));
}

void newImagesCmd(CommandLine& cl) {
  // A group without an action: `qorctl images` alone prints its help. Both subcommands below do
  // the work and are attached to this node.
  auto* app = cl.tree.Add(&cl.tree.root(), command("images", "Exportar e importar as imagens da plataforma"));
  auto save = command("save <arquivo>", "Salvar as imagens das stacks em um arquivo", ArgRule::ExactN(1),
                      "Salva em um unico arquivo as imagens que as stacks instaladas (ou --stack)\n"
                      "usam com a tag configurada, com um manifesto (nomes, tags, digests e SHA-256\n"
                      "de cada membro). Imagens ausentes sao baixadas antes. Sem stack instalada,\n"
                      "salva as imagens de uma instalacao full.\n\n"
                      "Exemplos:\n"
                      "  qorctl images save /root/qor-images.tar\n"
                      "  qorctl images save /root/qor-images.tar --stack full");
  // The action receives the --stack text as it stands; an empty one means that the option was not
  // given.
  save.action = [&cl](const Args& a) { return cl.actions.images_save(cl.ctx, a, cl.values.images_stack); };
  auto* save_app = cl.tree.Add(app, std::move(save));
  text(save_app, "--stack", cl.values.images_stack, "full ou uma stack (" + stackWordList() + ")");
  auto load = command("load <arquivo>", "Carregar as imagens de um arquivo salvo por 'images save'", ArgRule::ExactN(1),
                      "Confere o arquivo com o seu manifesto (SHA-256 de cada membro) e carrega as\n"
                      "imagens no Docker. Depois, install e upgrade usam as imagens presentes sem\n"
                      "acessar o registry.\n\n"
                      "Exemplo:\n"
                      "  qorctl images load /root/qor-images.tar");
  load.action = [&cl](const Args& a) { return cl.actions.images_load(cl.ctx, a); };
  cl.tree.Add(app, std::move(load));
}

void newNodesCmd(CommandLine& cl) {
  auto c = command("nodes", "Listar os nos do Swarm", ArgRule::ExactN(0),
                   "Lista os nos do Swarm deste manager: nome (* marca este host), ID, papel,\n"
                   "estado, disponibilidade e rotulos. Os nos com o rotulo qor.worker=true\n"
                   "recebem o worker quando platform.orchestrator e swarm.\n\n"
                   "Para juntar um host ao Swarm, use o proprio Docker: 'docker swarm join-token\n"
                   "worker' no manager mostra o comando 'docker swarm join' a executar no host.\n\n"
                   "Exemplos:\n"
                   "  qorctl nodes\n"
                   "  qorctl nodes --json\n"
                   "  qorctl nodes label qor-b worker\n"
                   "  qorctl nodes label qor-b worker --remove");
  // This command has an action and a subcommand. Plain `qorctl nodes` runs this action, because
  // selected() stops at the deepest parsed command, and `qorctl nodes label` runs the one below.
  c.action = [&cl](const Args& a) { return cl.actions.nodes(cl.ctx, a, cl.values.nodes_json); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  flag(app, "--json", cl.values.nodes_json, "um documento JSON na saida padrao");
  auto label = command("label NODE worker|worker-data", "Colocar ou tirar o rotulo worker de um no", ArgRule::ExactN(2),
                       "Coloca no no (nome ou ID) o rotulo qor.worker=true, que o poe no worker;\n"
                       "worker-data coloca qor.worker-data=true, o no unico que guarda o PostgreSQL e\n"
                       "o Redis do worker no Swarm. Com --remove, tira o rotulo.\n\n"
                       "Exemplos:\n"
                       "  qorctl nodes label qor-b worker\n"
                       "  qorctl nodes label qor-a worker-data\n"
                       "  qorctl nodes label qor-b worker --remove");
  // The empty first list keeps the positions aligned: NODE can be any name, so nothing is offered
  // for it, and the two label words belong to index 1. positionalHint skips empty lists.
  label.completion.positions = {{}, {"worker", "worker-data"}};
  label.action = [&cl](const Args& a) { return cl.actions.nodes_label(cl.ctx, a, cl.values.nodes_remove); };
  auto* label_app = cl.tree.Add(app, std::move(label));
  flag(label_app, "--remove", cl.values.nodes_remove, "tirar o rotulo em vez de coloca-lo");
}

void newScaleCmd(CommandLine& cl) {
  auto c = command("scale <stack> <N>", "Mudar o numero de tarefas do worker no Swarm", ArgRule::ExactN(2),
                   "Grava worker.replicas = N na configuracao, implanta a stack do worker no Swarm\n"
                   "com N tarefas do agente e espera todas ficarem saudaveis. So vale com\n"
                   "platform.orchestrator swarm.\n\n"
                   "Exemplos:\n"
                   "  qorctl scale worker-agent 5\n"
                   "  qorctl scale worker-agent 2");
  // Only the stack has a fixed word. N stays free and reaches the action as text, so checking that
  // it is a number in range is the action's task.
  c.completion.positions = {{"worker-agent"}, {}};
  c.action = [&cl](const Args& a) { return cl.actions.scale(cl.ctx, a); };
  cl.tree.Add(&cl.tree.root(), std::move(c));
}

void newUpdateCmd(CommandLine& cl) {
  auto c = command("update", "Atualizar o qorctl", ArgRule::Arbitrary(),
                   "Verifica e instala atualizacoes do binario qorctl.\n\n"
                   "Exemplos:\n"
                   "  qorctl update          # Atualiza automaticamente\n"
                   "  qorctl update --check  # Apenas verifica se ha nova versao\n"
                   "  qorctl update --allow-downgrade  # Volta a versao publicada, mesmo se anterior");
  c.action = [&cl](const Args& a) { return cl.actions.update(cl.ctx, a, cl.values.update); };
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(c));
  // reportsOnly looks for "--check" by name, so the answer of a pure check is still printed under
  // --quiet.
  flag(app, "--check", cl.values.update.check, "apenas verificar se ha nova versao");
  flag(app, "--allow-downgrade", cl.values.update.allow_downgrade,
       "instalar a versao publicada mesmo se anterior a atual");
}

// "help [command]": the help of the named command.
void newHelpCmd(CommandLine& cl) {
  auto c = command("help [command]", "Help about any command", ArgRule::Arbitrary(),
                   "Help provides help for any command in the application.\n"
                   "Simply type qorctl help [path to command] for full details.");
  std::vector<std::string> names;
  // A snapshot of the commands registered so far, which is why newRootCmd calls this function
  // last. A command added later would be missing from the completion words, though the help itself
  // would still find it.
  for (const auto* sub : cl.tree.Children(&cl.tree.root())) names.push_back(sub->get_name());
  // Added by hand because this command joins the tree at the end of the function. Sorting
  // afterwards puts it in its place among the others.
  names.push_back("help");
  std::sort(names.begin(), names.end());
  c.completion.words = names;
  c.action = [&cl](const Args& a) -> Status {
    // Walks down one level per word: `help config set` goes from the root to config and then to
    // set. With no words the loop does not run and the root's help is printed.
    const CLI::App* target = &cl.tree.root();
    for (const auto& word : a) {
      const CLI::App* next = nullptr;
      // Called without a filter, get_subcommands returns just those parsed on this line. The
      // filter that accepts everything yields all registered ones, hidden commands included, so
      // `help completion` works.
      for (const auto* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == word) next = sub;
      }
      if (next == nullptr) {
        // An unknown word ends the walk with the path reached so far, so `help config foo` names
        // "qorctl config". The wording again lets positionalHint recognize the case, with
        // suggestions for the first word only.
        return Fail(
            UsageError(fmt::format("topico de ajuda desconhecido \"{}\" para \"{}\"", word, Tree::Path(target))));
      }
      target = next;
    }
    cl.ctx.terminal.Write(HelpText(cl.tree, target));
    return {};
  };
  cl.tree.Add(&cl.tree.root(), std::move(c));
}

// Hidden: "completion bash|zsh|fish" prints a script generated from the tree.
void newCompletionCmd(CommandLine& cl) {
  auto group = command("completion", "Generate the autocompletion script for the specified shell");
  group.long_help =
      "Generate the autocompletion script for qorctl for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  // Keeps the command out of the list that newHelpCmd builds and out of the "did you mean"
  // suggestions. It can still be typed.
  group.hidden = true;
  auto* app = cl.tree.Add(&cl.tree.root(), std::move(group));
  struct Shell {
    const char* name;
    const char* how;
    // A plain function pointer, because the generators need nothing but the finished tree.
    Result<std::string> (*script)(const Tree&);
  };
  // One row per shell; the loop below turns each into a subcommand that takes no arguments.
  static const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n  source <(qorctl completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "  qorctl completion bash > /etc/bash_completion.d/qorctl",
       BashCompletion},
      {"zsh",
       "To load completions in your current shell session:\n\n  source <(qorctl completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "  qorctl completion zsh > \"${fpath[1]}/_qorctl\"",
       ZshCompletion},
      {"fish",
       "To load completions in your current shell session:\n\n  qorctl completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "  qorctl completion fish > ~/.config/fish/completions/qorctl.fish",
       FishCompletion},
  };
  for (const auto& sh : shells) {
    auto c = command(sh.name, std::string("Generate the autocompletion script for ") + sh.name, ArgRule::ExactN(0),
                     std::string("Generate the autocompletion script for the ") + sh.name + " shell.\n\n" + sh.how);
    // runLine skips the gate for these commands. A shell start-up file may run them for any user,
    // so they must not depend on host checks or ask questions.
    c.gated = false;
    auto* script = sh.script;
    c.action = [&cl, script](const Args&) -> Status {
      // Generated when the command runs, not while the tree is being built. At registration time
      // newHelpCmd has not run yet, so a script made then would lack the help command.
      auto text = script(cl.tree);
      if (!text) return Fail(text.error());
      cl.ctx.terminal.Write(*text);
      return {};
    };
    cl.tree.Add(app, std::move(c));
  }
}

// The object lives on the heap because the option bindings and the lambdas refer to *cl. Moving
// the unique_ptr leaves that address unchanged, whereas moving a CommandLine would leave them
// dangling.
std::unique_ptr<CommandLine> newRootCmd(Context& ctx, const Actions& actions) {
  auto cl = std::make_unique<CommandLine>(ctx);
  cl->actions = actions;
  CLI::App& root = cl->tree.root();
  // Bound directly to the caller's Context. Execute stores the default path there before calling
  // this function, so the default stays in place when the option is absent.
  root.add_option("--config", ctx.config_path, "caminho do arquivo de configuracao")
      ->default_str(config::DefaultConfigPath());
  root.add_flag("-v,--verbose", cl->verbose, "saida detalhada");
  root.add_flag("-q,--quiet", cl->quiet, "apenas erros e o que foi pedido, sem registros INFO");
  root.add_flag("--skip-prereqs", cl->skip_prereqs, "pular verificacoes de root e OS (apenas desenvolvimento)");
  root.add_flag("--version", cl->version, "exibe a versao do qorctl (como 'qorctl version')");
  // An ordinary switch, so the parse runs to its end and runLine can then print the help of the
  // command that was selected.
  root.add_flag("-h,--help", cl->tree.help_requested, "help");

  newVersionCmd(*cl);
  newConfigCmd(*cl);
  newGenerateCmd(*cl);
  newInstallCmd(*cl);
  newCheckCmd(*cl);
  newUpgradeCmd(*cl);
  for (const auto& v : kServiceVerbs) newServiceVerbCmd(*cl, v);
  newStatusCmd(*cl);
  newApplyCmd(*cl);
  newLogsCmd(*cl);
  newBackupCmd(*cl);
  newRestoreCmd(*cl);
  newSupportCmd(*cl);
  newImagesCmd(*cl);
  newNodesCmd(*cl);
  newScaleCmd(*cl);
  newUpdateCmd(*cl);
  // Registered before help, but hidden, so the help command's word list does not include it.
  newCompletionCmd(*cl);
  // Has to stay last among the commands, because it collects the names of those already in the
  // tree.
  newHelpCmd(*cl);
  cl->tree.TakeValuesLiterally();
  return cl;
}

// "--foo=bar" -> "--foo"
std::string flagName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

// The parser's exceptions as usage errors, in the program's words.
Error parseError(const CLI::ParseError& e) {
  // The cases below recognize CLI11's English messages by their text. If the library words them
  // differently, nothing fails: the message falls through to the last line and is shown as it is.
  std::string msg = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // "--tail: 1 required TEXT missing"
    auto colon = msg.find(':');
    // "--tail: 1 required TEXT missing" is cut at the colon, giving "a opcao --tail precisa de um
    // valor". Mismatches without the word "required" are passed on unchanged.
    if (colon != std::string::npos && msg.find("required") != std::string::npos) {
      return UsageError(fmt::format("a opcao {} precisa de um valor", msg.substr(0, colon)));
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // "Could not convert: --all = maybe" / "--all: too many inputs for a flag"
    const std::string prefix = "Could not convert: ";
    // From "Could not convert: --all = maybe" the prefix is removed, leaving "--all = maybe". The
    // separator is then at 5, so the option is the first five characters and the value, three
    // characters further on, is "maybe".
    if (msg.rfind(prefix, 0) == 0) {
      auto rest = msg.substr(prefix.size());
      auto eq = rest.find(" = ");
      if (eq != std::string::npos) {
        return UsageError(
            fmt::format("valor invalido \"{}\" para a opcao {}", rest.substr(eq + 3), rest.substr(0, eq)));
      }
    }
  }
  return UsageError(msg);
}

// The long flags `at` accepts, with their dashes.
std::vector<std::string> longFlags(const Tree& tree, const CLI::App* at) {
  // The candidates that unknownArgument compares a mistyped option with. CLI11 stores long names
  // without dashes, so they are put back to match what the user typed. Short names are left out.
  std::vector<std::string> out;
  for (const auto& e : tree.Options(at)) {
    for (const auto& n : e.opt->get_lnames()) out.push_back("--" + n);
  }
  return out;
}

// The names of the visible subcommands of `at`.
std::vector<std::string> subcommandNames(const Tree& tree, const CLI::App* at) {
  // Hidden commands are not among the children listed, so a suggestion does not reveal them.
  std::vector<std::string> out;
  for (const auto* sub : tree.Children(at)) out.push_back(sub->get_name());
  return out;
}

// An argument the parser could not place: an unknown option, or a word where
// only subcommands are expected. `hint` gets the nearest known names.
Error unknownArgument(const std::string& escaped, const CLI::App* at, const Tree& tree, std::string& hint) {
  // runLine escaped the words before the parse; the message and the search need them as the user
  // typed them.
  const std::string arg = UnescapeWord(escaped);
  // The length test lets a lone "-" through as an ordinary word, so it is reported as an unknown
  // command and not as an option.
  if (arg.size() > 1 && arg[0] == '-') {
    if (arg[1] == '-') {
      // The value is cut off first: for "--tial=5" both the search and the message use "--tial".
      // With the value left in, the distance to "--tail" would grow.
      hint = DidYouMean(flagName(arg), longFlags(tree, at));
      return UsageError(fmt::format("opcao desconhecida: {}", flagName(arg)));
    }
    // Just the first letter is named, followed by the whole word, as in 'x' em -xf. One letter is
    // too little for a useful suggestion, so `hint` stays empty.
    return UsageError(fmt::format("opcao curta desconhecida: '{}' em {}", arg.substr(1, 1), arg));
  }
  hint = DidYouMean(arg, subcommandNames(tree, at));
  return UsageError(fmt::format("comando desconhecido \"{}\" para \"{}\"", arg, Tree::Path(at)));
}

// What follows a usage error: the command's usage lines and where its help is.
std::string usageLines(const Tree& tree, const CLI::App* app) {
  const CommandInfo* info = tree.Info(app);
  std::vector<std::string> lines;
  // A command with both an action and visible subcommands gets two lines. For nodes these are
  // "Uso: qorctl nodes [flags]" and, below it, "qorctl nodes [command]". A pure group gets the
  // second form alone.
  if (info != nullptr && info->action) {
    // `use` holds just the command's own words, such as "get KEY", so the parent's path goes in
    // front: "qorctl config get KEY". The root has no parent and its `use` stands alone.
    const std::string use = app->get_parent() == nullptr ? info->use : Tree::Path(app->get_parent()) + " " + info->use;
    lines.push_back(use + " [flags]");
  }
  if (!tree.Children(app).empty()) lines.push_back(Tree::Path(app) + " [command]");
  std::string out;
  // The five spaces match the width of "Uso: ", so the second line lines up under the first.
  for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "Uso: " : "     ") + lines[i] + "\n";
  return out + fmt::format("Veja '{} --help'.\n", Tree::Path(app));
}

// For a command that failed because of a word it did not know (its error
// says so and names the word): when the word is not one of those the command
// offers at that place (stack, component, configuration key, command name),
// the nearest ones. A word the command accepts under another spelling
// (`worker`) fails for other reasons and gets no hint.
std::string positionalHint(const CommandInfo& info, const std::string& error) {
  // The cut stem covers both "desconhecido" and "desconhecida". The decision rests on the text of
  // the message, so rewording such an error silently removes its suggestion.
  const bool unknown = error.find("desconhecid") != std::string::npos || error.find("unknown") != std::string::npos;
  if (!unknown) return "";
  const auto& comp = info.completion;
  for (size_t i = 0; i < info.args.size(); ++i) {
    // Only an argument quoted in the error can be the one at fault, so correct words beside it are
    // not "corrected".
    if (error.find(info.args[i]) == std::string::npos) continue;
    const std::vector<std::string>* known = nullptr;
    // Lists by position replace the general list entirely. Without them, `words` applies to the
    // first argument and later ones have no candidates.
    if (!comp.positions.empty()) {
      if (i < comp.positions.size()) known = &comp.positions[i];
    } else if (i == 0) {
      known = &comp.words;
    }
    if (known == nullptr || known->empty()) continue;
    // The first argument that yields a suggestion decides. When nothing is near enough, the search
    // goes on with the next one.
    if (auto h = DidYouMean(info.args[i], *known); !h.empty()) return h;
  }
  return "";
}

// Whether the command's output on standard output is what was asked for (a
// report, a document, a value, a plan), which --quiet keeps; the human lines
// of a command that changes something are what --quiet drops.
bool reportsOnly(const CLI::App* cmd) {
  // Matched by full path, so a new reporting command has to be entered here or --quiet will
  // silence it. The list differs from the one in printsOnly: generate is missing here, so --quiet
  // does affect its output.
  static const std::vector<std::string> kReports = {
      "qorctl version", "qorctl help",  "qorctl config show", "qorctl config get",
      "qorctl status",  "qorctl check", "qorctl logs",        "qorctl nodes",
  };
  const std::string path = Tree::Path(cmd);
  if (std::find(kReports.begin(), kReports.end(), path) != kReports.end()) return true;
  if (path.starts_with("qorctl completion")) return true;
  for (const char* asked : {"--json", "--dry-run", "--check", "--verify"}) {
    // Returns null instead of throwing when the command does not have the option, and count()
    // tells whether it was given. So `install --dry-run` is a report while a plain `install` is
    // not.
    const CLI::Option* o = cmd->get_option_no_throw(asked);
    if (o != nullptr && o->count() > 0) return true;
  }
  return false;
}

// Commands that only print leave no trace on the host: no log file, and no
// /opt/qor where there was none. Everything else keeps its records.
bool printsOnly(const CLI::App* cmd) {
  // Decides whether a log file is attached. The options play no part: `install --dry-run` counts
  // as a report in reportsOnly, yet it still gets a log file because its path is not listed here.
  static const std::vector<std::string> kPrinting = {
      "qorctl version", "qorctl help",   "qorctl generate", "qorctl config show", "qorctl config get",
      "qorctl check",   "qorctl status", "qorctl logs",     "qorctl nodes",
  };
  const std::string path = Tree::Path(cmd);
  if (std::find(kPrinting.begin(), kPrinting.end(), path) != kPrinting.end()) return true;
  return path.starts_with("qorctl completion") || path.starts_with("qorctl __complete");
}

// Whether the command needs the container engine. What only reads files or
// archives (the configuration, a backup archive, the stacks' files) runs
// without it, and so does the support bundle, which matters most when the
// engine is down and reports what it could not collect. Whatever changes or
// reads containers keeps the check.
bool needsEngine(const CLI::App* cmd) {
  const std::string path = Tree::Path(cmd);
  auto given = [cmd](const char* name) {
    const CLI::Option* o = cmd->get_option_no_throw(name);
    return o != nullptr && o->count() > 0;
  };
  // The trailing space limits the prefix to subcommands of config and keeps out another command
  // whose name merely begins that way.
  if (path.starts_with("qorctl config ") || path == "qorctl support") return false;
  if (path == "qorctl restore") return !given("--verify") && !given("--dry-run");
  // Both options are needed: --keep alone still makes a backup first, and that needs the engine.
  if (path == "qorctl backup") return !(given("--keep") && given("--dry-run"));
  if (path == "qorctl apply") return !given("--dry-run");
  // The default is to require the engine, so a new command gets the check unless it is exempted
  // above.
  return true;
}

// The command the line selected: the deepest parsed subcommand.
CLI::App* selected(CLI::App& root) {
  CLI::App* cur = &root;
  for (;;) {
    // Without a filter this returns the subcommands parsed on this line. For `config set a b` the
    // walk goes from the root to config to set, where the list is empty. After a failed parse it
    // gives the command reached up to then.
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

Status runLine(CommandLine& cl, std::vector<std::string> args) {
  Tree& tree = cl.tree;
  // Everything after "--" is a positional argument of the selected command.
  // Split here: CLI11 hands such words to the parent command when the
  // subcommand already has one argument.
  Args after_mark;
  if (auto mark = std::find(args.begin(), args.end(), "--"); mark != args.end()) {
    // Copied before the erase, which invalidates these iterators. From `logs manager -- -x`, args
    // keeps logs and manager, after_mark gets -x, and the mark itself is dropped.
    after_mark.assign(mark + 1, args.end());
    args.erase(mark, args.end());
  }
  for (auto& a : args) a = EscapeWord(std::move(a));
  // CLI11's parse of a vector takes the words from the back, so it expects them in reverse order.
  std::reverse(args.begin(), args.end());
  try {
    tree.root().parse(args);
  } catch (const CLI::ParseError& e) {
    // Filled in before returning, since Execute prints it after a usage error. The parse broke
    // off, so this is the usage of the deepest command recognized by then.
    cl.usage = usageLines(tree, selected(tree.root()));
    return Fail(parseError(e));
  }
  CLI::App* cmd = selected(tree.root());
  CommandInfo* info = tree.Info(cmd);
  cl.usage = usageLines(tree, cmd);
  // Set before the checks below, so the hint is in place whichever way the command fails later.
  if (Tree::Path(cmd).starts_with("qorctl config ")) cl.not_found_hint = kConfigInitHint;
  // Used just for the text of an interrupt: with true and no note left by the command, the user is
  // told that nothing changed.
  cl.reads_only = reportsOnly(cmd) || printsOnly(cmd);
  if (cmd->get_name() == "backup" || cmd->get_name() == "restore") {
    // Their own --config is a yes/no option; the configuration path stays the default.
    cl.ctx.config_path = cl.ctx.paths.ConfigFile();
  }
  // Collects the unplaced words of the subcommands too. Only the first is reported, because later
  // ones are often a consequence of it.
  auto extra = tree.root().remaining(true);
  if (!extra.empty()) return Fail(unknownArgument(extra.front(), cmd, tree, cl.hint));
  if (!after_mark.empty()) {
    // A command group cannot take arguments, so a word after "--" is reported as an unknown
    // subcommand instead of being dropped.
    if (info == nullptr || !info->action) return Fail(unknownArgument(after_mark.front(), cmd, tree, cl.hint));
    // Appended behind the arguments already placed, which keeps the order of the line. It has to
    // happen before CheckArgs so that these words are counted.
    info->args.insert(info->args.end(), after_mark.begin(), after_mark.end());
  }

  // --version answers alone, whatever else the line asks (a command's own
  // --version, upgrade's, is that command's).
  if (cl.version) return cl.actions.version(cl.ctx);
  // Comes before the argument checks: `qorctl logs --help` must print help even though logs
  // requires a stack. A group without an action ends here as well, and with success.
  if (tree.help_requested || info == nullptr || !info->action) {
    cl.ctx.terminal.Write(HelpText(tree, cmd));
    return {};
  }
  // The count is checked first, so check_args and the action can rely on the number of arguments
  // that the rule promises.
  if (auto st = CheckArgs(info->rule, info->args); !st) return st;
  if (info->check_args) {
    // Fails before the logger and the gate are set up, so a wrong word causes no log file and no
    // host change.
    if (auto st = info->check_args(info->args); !st) {
      cl.hint = positionalHint(*info, st.error().message());
      return st;
    }
  }

  // Pre-run: the logger first, so it exists whether or not the host checks run.
  // Standard error gets records from the chosen level; the log file keeps
  // every record from info up (debug with --verbose), quiet or not.
  const log::Level file_level = cl.verbose ? log::Level::Debug : log::Level::Info;
  // --verbose is tested first and so wins over --quiet. This level concerns the logger itself;
  // file_level is handed over separately with the sink.
  cl.ctx.logger.SetLevel(cl.verbose ? log::Level::Debug : cl.quiet ? log::Level::Warn : log::Level::Info);
  if (!printsOnly(cmd)) {
    // Shared between the sink's lambda and cl.log_file, because Execute appends its closing record
    // after the CommandLine and the sink are gone.
    auto file = std::make_shared<log::LogFile>(cl.ctx.paths.LogFile());
    cl.ctx.logger.SetExtraSink([file](std::string_view line) { file->Append(line); }, file_level);
    cl.log_file = file;
  }
  // Execute lifts this again once the command has ended, so the error lines are not affected.
  if (cl.quiet && !reportsOnly(cmd)) cl.ctx.terminal.SetQuiet(true);
  cl.ctx.logger.Debug("executando comando", {{"command", Tree::Path(cmd)}});
  // install --dry-run reads the host as it is: the gate would install Docker and create directories.
  const CLI::Option* dry = cmd->get_option_no_throw("--dry-run");
  // Narrower than cl.reads_only: it concerns install alone. Other commands with --dry-run still
  // pass the gate, some of them with the engine check turned off by needsEngine.
  const bool readsOnly = cmd->get_name() == "install" && dry != nullptr && dry->count() > 0;
  if (info->gated && !readsOnly) {
    // A command's own --yes promises that nothing is asked, the gate included.
    const CLI::Option* yes = cmd->get_option_no_throw("--yes");
    GateRequest request{.command = cmd->get_name(),
                        .skip_prereqs = cl.skip_prereqs,
                        .assume_yes = yes != nullptr && yes->count() > 0,
                        .engine = needsEngine(cmd)};
    // Last barrier before the action: a refusal here returns without running it.
    if (auto st = cl.actions.gate(cl.ctx, request); !st) return st;
  }
  auto st = info->action(info->args);
  // Here the error comes from the action itself, so a hint appears only if its message says that
  // one of the arguments is unknown.
  if (!st) cl.hint = positionalHint(*info, st.error().message());
  return st;
}

// The signal that interrupted the command: one the operator sent (Ctrl-C,
// SIGTERM, SIGHUP), or Ctrl-C typed at a question (a key in raw mode). A
// closed standard output is not the operator's doing and ends as an error.
std::optional<int> interruptedBy(const Status& st) {
  const int sig = st ? base::InterruptGuard::Received() : base::InterruptGuard::Settled();
  // Tested before the error kind, so a signal that was recorded is reported under its own number
  // even if a question was open at the time.
  if (sig != 0 && sig != SIGPIPE) return sig;
  if (!st && st.error().Is(ui::ErrInterrupt())) return SIGINT;
  return std::nullopt;
}

// The one ending of an interrupted command: one line on standard error with
// what was left done and undone, the same in the log file (and as a JSON
// document when the command was asked for one and printed none), and the
// exit status of a process ended by that signal (130 for Ctrl-C).
Status endInterrupted(Context& ctx, int sig, bool reads_only, const std::shared_ptr<log::LogFile>& log_file,
                      bool json_doc) {
  // A note left by the command describes its state best and takes precedence. The fallbacks know
  // just whether the command was of the reading kind.
  std::string note = base::InterruptGuard::Note();
  if (note.empty()) {
    note = reads_only ? "nada foi alterado" : "o comando parou antes de terminar; confira o estado com 'qorctl status'";
  }
  const std::string line = fmt::format("Interrompido ({}): {}", sig == SIGINT ? "Ctrl-C" : base::SignalName(sig), note);
  // Null for commands that only print and when the line failed before logging was set up.
  // Appending directly, not through the logger, keeps the record off standard error, where the
  // line below already says it.
  if (log_file) {
    log_file->Append(log::Logger::Format(std::chrono::system_clock::now(), log::Level::Warn, "comando interrompido",
                                         {log::Attr("signal", base::SignalName(sig)), log::Attr("state", note)}));
  }
  if (json_doc) {
    // The keys "ok" and "error" match the document for ordinary failures, so a script can read
    // both alike; "interrupted" tells them apart. ordered_json keeps the keys in this order.
    nlohmann::ordered_json doc = {{"ok", false}, {"interrupted", true}, {"error", line}};
    // The replace handler substitutes invalid UTF-8, where the default would throw in the middle
    // of reporting. An indent of -1 puts the document on one line.
    ctx.terminal.Write(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  ctx.terminal.ClearLive();
  ctx.terminal.WriteErr(line + "\n");
  // 128 plus the signal number, so SIGTERM, number 15, gives 143. The quiet error makes Execute
  // return without printing a second message.
  return Fail(Error::Quiet(128 + sig, line));
}

}  // namespace

Status Execute(Context& ctx, const std::vector<std::string>& args, const Actions& actions) {
  // Set before the tree exists, because --config overwrites this same field during the parse.
  ctx.config_path = ctx.paths.ConfigFile();
  Status st;
  // Declared outside the try block because the CommandLine is destroyed at its end. If an
  // exception escapes, these keep their initial values: no hint, no usage and no log file.
  std::string hint;
  std::shared_ptr<log::LogFile> log_file;
  const char* not_found_hint = kInstallHint;
  std::string usage;
  bool reads_only = false;
  // Compared with the count after the run to learn whether the command wrote to standard output. A
  // second JSON document behind the command's own would spoil the output for a script.
  const uint64_t written = ctx.terminal.OutWrites();
  // The note belongs to the guard and not to this run, so an earlier call's text must not describe
  // this one's interrupt.
  base::InterruptGuard::SetNote("");
  try {
    auto cl = newRootCmd(ctx, actions);
    st = runLine(*cl, args);
    hint = cl->hint;
    log_file = cl->log_file;
    not_found_hint = cl->not_found_hint;
    usage = cl->usage;
    reads_only = cl->reads_only;
  } catch (const std::exception& e) {
    // A bug in the tree's set-up or an action that let an exception escape.
    st = Fail(Error(e.what()));
  }
  // Also reached after an exception. Without it a quiet run would leave the terminal silenced for
  // the messages below and for a later call.
  ctx.terminal.SetQuiet(false);
  if (auto sig = interruptedBy(st)) {
    st = endInterrupted(ctx, *sig, reads_only, log_file, wantsJSON(args) && ctx.terminal.OutWrites() == written);
  }
  // The sink holds the log file of this run; left attached, it would also receive the records of a
  // later one. The closing record below therefore goes to log_file directly.
  ctx.logger.SetExtraSink({}, log::Level::Info);
  if (st) return st;
  // The "Erro:" line goes to standard error alone; the log file gets it as a
  // record, so that a failed quiet run leaves its trace too.
  if (log_file && !st.error().IsQuiet()) {
    log_file->Append(log::Logger::Format(std::chrono::system_clock::now(), log::Level::Error, "comando falhou",
                                         {log::Attr("error", st.error())}));
  }
  // A quiet error has already been reported, for example by endInterrupted, and just carries the
  // exit status from here on.
  if (st.error().IsQuiet()) return st;
  auto& term = ctx.terminal;
  // A script that asked for JSON reads standard output: the failure is there
  // too, as a document, unless the command already printed its own.
  if (wantsJSON(args) && term.OutWrites() == written) {
    nlohmann::ordered_json doc = {{"ok", false}, {"error", st.error().message()}};
    term.Write(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  term.WriteErr(fmt::format("Erro: {}\n", st.error().message()));
  if (!hint.empty()) term.WriteErr(hint);
  // The usage lines help with a mistyped line. For a failure of the work itself they would bury
  // the message, so they are tied to the usage error kind.
  if (st.error().Is(ErrUsage()) && !usage.empty()) term.WriteErr(usage);
  // Only a failure that comes from the missing configuration is helped by
  // installing; any other error stands on its own.
  if (st.error().Is(config::ErrNotFound())) term.WriteErr(not_found_hint);
  return st;
}

Status Execute(Context& ctx, int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's name. A call without arguments thus gives an empty
  // list, which selects the root command.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Execute(ctx, args);
}

}  // namespace qor::cmd
