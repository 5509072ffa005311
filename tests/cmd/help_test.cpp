/*
 * Runs whole qorctl command lines through Execute on a fake terminal and checks the help text that
 * comes out. The shared path is run(): it builds a new FakeContext for each call, swaps the gate
 * action for one that only records, and hands back success, both output streams and the recorded
 * commands. The tests then compare the text with a golden file, with a literal fragment, or with
 * the text of a second run. Nothing is kept between runs except the returned Printed, so runs can
 * be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cmd/root.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

using qor::testing::FakeTerminal;

struct Printed {
  bool ok;
  std::string out;
  std::string err;
  // Command names passed to the gate, in call order. Empty means that the gate was not called at
  // all, which is what the help paths must show.
  std::vector<std::string> gate;
};

// The arguments leave out the program name, so run({}) stands for a bare "qorctl". An error from
// Execute survives only as ok == false; tests that care about its wording read it from err.
Printed run(const std::vector<std::string>& args) {
  qor::testing::FakeContext fc;
  FakeTerminal& term = fc.term;
  Printed p;
  Actions a;
  // Returning a success status lets the command go on after the gate, as it would on a good host.
  // The capture by reference is sound because p outlives the call to Execute below.
  a.gate = [&p](Context&, const GateRequest& g) {
    p.gate.push_back(g.command);
    return Status{};
  };
  auto st = Execute(fc.ctx, args, a);
  p.ok = st.has_value();
  p.out = term.Out();
  p.err = term.Err();
  return p;
}

// Needs QOR_TEST_DATA as a compile-time macro naming the data directory. EXPECT is used since
// ASSERT cannot stand in a function that returns a value: an unreadable file is reported by name,
// and the empty string returned then also fails the caller's comparison with non-empty help.
std::string golden(const std::string& name) {
  auto r = base::ReadFile(std::string(QOR_TEST_DATA) + "/" + name);
  EXPECT_TRUE(r.has_value()) << name;
  return r.value_or("");
}

// A command group called without a subcommand counts as success and prints help on the normal
// output. The comparison covers the whole text, so any change in wording, spacing or option order
// needs the golden file updated too.
TEST(Help, GroupsPrintTheirHelpWithoutPreRun) {
  auto root = run({});
  EXPECT_TRUE(root.ok);
  EXPECT_EQ(root.out, golden("help_root.txt"));
  EXPECT_EQ(root.err, "");
  EXPECT_TRUE(root.gate.empty());

  auto config = run({"config"});
  EXPECT_TRUE(config.ok);
  EXPECT_EQ(config.out, golden("help_config.txt"));
  EXPECT_TRUE(config.gate.empty());
}

TEST(Help, CommandHelpShowsOwnAndShadowedOptions) {
  EXPECT_EQ(run({"backup", "--help"}).out, golden("help_backup.txt"));
  EXPECT_EQ(run({"logs", "-h"}).out, golden("help_logs.txt"));
}

// Builds two command lines from each path and expects identical text. For {"config", "show"} they
// are "config show --help" and "help config show".
TEST(Help, HelpFlagAndHelpCommandAgreeEverywhere) {
  // Holds single commands, subcommands of config, and the config group itself. A new command is
  // covered once its path is added here.
  const std::vector<std::vector<std::string>> paths = {
      {"version"}, {"config", "show"}, {"config", "set"}, {"generate"}, {"install"}, {"upgrade"},
      {"start"},   {"stop"},           {"restart"},       {"status"},   {"logs"},    {"backup"},
      {"restore"}, {"support"},        {"update"},        {"config"},   {"apply"}};
  for (const auto& p : paths) {
    auto flag_args = p;
    flag_args.push_back("--help");
    auto by_flag = run(flag_args);
    auto cmd_args = p;
    cmd_args.insert(cmd_args.begin(), "help");
    auto by_cmd = run(cmd_args);
    EXPECT_TRUE(by_flag.ok);
    EXPECT_TRUE(by_flag.gate.empty()) << p.back() << ": -h runs no pre-run step";
    EXPECT_EQ(by_flag.out, by_cmd.out) << p.back();
    // Only the first word of the path is looked for, so "config set" is satisfied by "qorctl
    // config" after the Usage heading. The equality above ties the by_cmd text to the same
    // content.
    EXPECT_NE(by_flag.out.find("Usage:\n  qorctl " + p.front()), std::string::npos) << by_flag.out;
  }
}

// Commands with a long description open with it; version, config show and generate open with their
// one-line description instead. In both forms a blank line and then Usage follow, where the head
// reaches that far.
TEST(Help, LongHelpComesFirstShortHelpWhenThereIsNone) {
  struct Case {
    std::vector<std::string> args;
    // Expected beginning of the output, not all of it. Some heads stop in mid-sentence, as for
    // apply, so text after that point can change without failing this test.
    std::string head;
  };
  const std::vector<Case> cases = {
      {{"version"}, "Exibe a versao do qorctl\n\nUsage:\n  qorctl version [flags]\n"},
      {{"config", "show"}, "Exibir configuracao atual\n\nUsage:\n  qorctl config show [flags]\n"},
      {{"generate"}, "Gerar arquivos Docker Compose a partir do config\n\nUsage:\n  qorctl generate [flags]\n"},
      {{"status"},
       "Mostra o estado dos containers e servicos systemd de cada stack.\n\n"
       "Stacks disponiveis: manager, worker-agent, alert-report, database, s3\n"
       "Sem argumento, ou com all, mostra todas as stacks; uma stack nao instalada\n"
       "aparece como \"nao instalado\".\n\n"
       "Codigo de saida: 0 quando todos os containers estao rodando (e healthy, quando\n"
       "tem health check); 3 quando algum nao esta ou uma stack instalada nao tem\n"
       "containers; 1 em caso de erro.\n\n"
       "Exemplos:\n"
       "  qorctl status\n"
       "  qorctl status manager --json\n\nUsage:\n  qorctl status [stack] [flags]\n"},
      {{"apply"},
       "Gera de novo os arquivos .env, Compose, do Traefik e as units systemd das\n"
       "stacks instaladas a partir da configuracao, mostra o que muda (segredos\n"},
      {{"update"},
       "Verifica e instala atualizacoes do binario qorctl.\n\nExemplos:\n"
       "  qorctl update          # Atualiza automaticamente\n"
       "  qorctl update --check  # Apenas verifica se ha nova versao\n"
       "  qorctl update --allow-downgrade  # Volta a versao publicada, mesmo se anterior\n\n"
       "Usage:\n  qorctl update [flags]\n"},
      {{"start"},
       "Inicia os containers Docker de um ou todos os servicos.\n\n"
       "Servicos disponiveis: manager, worker-agent, alert-report, database, s3, all\n"
       "Sem argumento, inicia todos os servicos.\n\n"
       "Exemplos:\n"
       "  qorctl start              # Inicia todos\n"
       "  qorctl start manager      # Inicia apenas o Manager (console)\n"
       "  qorctl start worker-agent # Inicia apenas o Worker\n\nUsage:\n  qorctl start [servico] [flags]\n"},
      {{"config", "set"},
       "Define um valor no arquivo de configuracao usando notacao de ponto.\n"
       "O arquivo substituido fica guardado em qor.yml.prev (0600), ao lado dele.\n\n"},
      {{"install"},
       "Instala componentes da plataforma QOR.\n\nComponentes disponiveis:\n"
       "  full          Instalacao completa (Manager + Worker + Alert-Report)\n"},
      {{"upgrade"}, "Atualiza as imagens da plataforma sem derrubar o que nao muda.\n\nAntes de alterar"},
      {{"restore"},
       "Restaura um backup previamente criado.\n\nFlags:\n  --all      Restaura tudo (config + DB + S3)\n"},
      {{"support"}, "Coleta logs, status e informacoes do sistema em um arquivo\ncompactado para envio"},
      {{"stop"},
       "Para os containers Docker de um ou todos os servicos.\n\n"
       "Servicos disponiveis: manager, worker-agent, alert-report, database, s3, all\n"
       "Sem argumento, para todos os servicos.\n\n"
       "Exemplos:\n"
       "  qorctl stop              # Para todos\n"
       "  qorctl stop manager      # Para apenas o Manager\n"
       "  qorctl stop worker-agent # Para apenas o Worker\n\nUsage:\n  qorctl stop [servico] [flags]\n"},
      {{"restart"},
       "Reinicia os containers Docker de um ou todos os servicos.\n\n"
       "Servicos disponiveis: manager, worker-agent, alert-report, database, s3, all\n"
       "Sem argumento, reinicia todos os servicos.\n\n"
       "Exemplos:\n"
       "  qorctl restart              # Reinicia todos\n"
       "  qorctl restart manager      # Reinicia apenas o Manager\n"
       "  qorctl restart worker-agent # Reinicia apenas o Worker\n\nUsage:\n  qorctl restart [servico] [flags]\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("-h");
    auto out = run(args).out;
    // When the output is shorter than the head, substr gives what there is, and the comparison
    // fails instead of throwing.
    EXPECT_EQ(out.substr(0, c.head.size()), c.head) << out;
  }
}

// The spaces are part of what is checked. An option that takes a value shows its type, as in
// "--version string", while a switch shows none. Descriptions share a column set by the longest
// option: in update, "--allow-downgrade" is followed by 3 spaces and the shorter "--check" is
// padded to match.
TEST(Help, OptionsWithTypesAndDefaults) {
  auto upgrade = run({"upgrade", "-h"}).out;
  EXPECT_NE(upgrade.find("      --version string   nova tag de imagem\n"), std::string::npos) << upgrade;
  auto generate = run({"generate", "-h"}).out;
  EXPECT_NE(generate.find("      --stack string   stack especifico (manager, worker-agent, alert-report, database, "
                          "s3)\n"),
            std::string::npos)
      << generate;
  auto update = run({"update", "-h"}).out;
  EXPECT_NE(update.find("      --check             apenas verificar se ha nova versao\n"), std::string::npos) << update;
  EXPECT_NE(update.find("      --allow-downgrade   instalar a versao publicada mesmo se anterior a atual\n"),
            std::string::npos)
      << update;
}

TEST(Help, HiddenCompletionIsNotListedButWorks) {
  auto root = run({});
  // Looks for the bare word, so a mention of completion anywhere in the root help fails this, not
  // just an entry in the command list.
  EXPECT_EQ(root.out.find("completion"), std::string::npos);
  auto group = run({"completion"});
  EXPECT_TRUE(group.ok);
  EXPECT_NE(group.out.find("  bash        Generate the autocompletion script for bash\n"), std::string::npos)
      << group.out;
}

// The topic is resolved word by word: "config" is found, "nada" is not, and the message names both
// the unknown word and the command it was looked up under.
TEST(Help, UnknownHelpTopicIsAnError) {
  auto r = run({"help", "config", "nada"});
  EXPECT_FALSE(r.ok);
  // Takes the first line with its newline and ignores whatever follows. If there were no newline,
  // npos + 1 wraps to 0, the substring is empty and the comparison fails.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "Erro: topico de ajuda desconhecido \"nada\" para \"qorctl config\"\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qor::cmd
