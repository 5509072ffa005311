// config show / config get / config set.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/tree.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "setup/unattended.hpp"
#include "ui/prompt.hpp"
#include "wizard/validators.hpp"

namespace qor::cmd {

namespace {

// The value as config show would display it, so that a secret typed on the
// command line is not echoed back in the clear: a secret whatever it is (an
// empty one too), crypt.key by its first characters, any other text with
// the record's secrets and URL credentials masked.
std::string displayedValue(const config::Key& key, const std::string& value, const config::Config& cfg) {
  if (key.secret && !key.prefix_shown) return config::kMaskedSecret;
  return config::MaskedValue(key, value, config::Secrets(cfg));
}

// The file to edit, and its text as read. A file that reads but fails
// validation (left so by a hand edit or an older release) is still handed
// out, so that config set can repair it: the edited record must pass
// validation before it is written.
struct Edit {
  config::Config cfg;
  std::string text;  // the file as it was: kept as qor.yml.prev
};
Result<Edit> loadForEdit(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Load's own words for a missing or unreadable file.
    auto loaded = config::Load(path);
    return Fail(loaded ? text.error() : loaded.error());
  }
  auto parsed = config::ParseYAML(*text);
  if (!parsed) return Fail(Wrapf(parsed.error(), "parseando configuracao: "));
  return Edit{std::move(*parsed), std::move(*text)};
}

// The installed stacks (their Compose file is in place) whose stored data
// depend on the value of `key`, in catalogue order: for crypt.key those
// with containers that read it; for the password of a PostgreSQL or the
// secret key of a MinIO, those that run that service locally.
std::vector<std::string> dataDependingOn(const Context& ctx, const config::Config& cfg, const std::string& key) {
  std::vector<std::string> out;
  const auto parts = config::SplitKey(key);
  for (const auto& e : ctx.stacks.All()) {
    if (!base::IsRegularFile(base::JoinPath(ctx.paths.ConfigDir(), e.ComposeFileName()))) continue;
    bool depends = false;
    if (key == "crypt.key") {
      depends = !e.CryptKeyReaders.empty();
    } else if (parts.size() == 3 && parts[0] == "services") {
      for (const auto& d : e.Data) {
        if (d.Service != parts[1]) continue;
        const bool credential = (d.Kind == base::DataKind::Postgres && parts[2] == "password") ||
                                (d.Kind == base::DataKind::Minio && parts[2] == "secret_key");
        const auto field = config::ServiceField(d.Service);
        const bool local = e.Standalone || (field != nullptr && (cfg.Services.*field).Mode == config::kModeLocal);
        depends = depends || (credential && local);
      }
    }
    if (depends) out.emplace_back(e.Stack);
  }
  return out;
}

// The installed stacks (their Compose file is in place) that created or
// joined the tenant: once one is there, the tenant's keys are fixed.
std::vector<std::string> tenantStacksInstalled(const Context& ctx) {
  std::vector<std::string> out;
  for (const auto& e : ctx.stacks.All()) {
    if (!e.HostsTenants && !e.NeedsTenant) continue;
    if (base::IsRegularFile(base::JoinPath(ctx.paths.ConfigDir(), e.ComposeFileName()))) out.emplace_back(e.Stack);
  }
  return out;
}

// The checks the wizard runs on the tenant's values, for config set.
Status checkTenantValue(const std::string& key, const std::string& value) {
  if (key == "tenant.slug") return wizard::validateTenantSlug(value);
  if (key == "tenant.admin_password") return wizard::validatePassword(value);
  if (key == "tenant.admin_user" && value.empty()) return Fail(Error("usuario nao pode ser vazio"));
  return {};
}

// The stacks a component word of install names ("full": those of the full
// install), in catalogue order.
Result<std::vector<std::string>> componentStacks(const Context& ctx, const std::string& word) {
  std::vector<std::string> out;
  if (word == "full") {
    for (const auto& e : ctx.stacks.All()) {
      if (e.PartOfFull) out.emplace_back(e.Stack);
    }
    return out;
  }
  const auto* e = ctx.stacks.FindWord(word);
  if (e == nullptr) {
    return Fail(Errorf("componente desconhecido: '{}'\nComponentes disponiveis: full, {}", word,
                       base::Join(ctx.stacks.ServiceKeys(), ", ")));
  }
  out.emplace_back(e->Stack);
  return out;
}

// The most config set reads from standard input for one value.
constexpr size_t kMaxInputValue = 64 * 1024;

// One line typed at the terminal in raw mode, nothing echoed. Backspace
// erases a character, Ctrl-U the line; Ctrl-C and Ctrl-D cancel.
Result<std::string> readHidden(base::Terminal& term) {
  std::string line;
  for (;;) {
    auto b = term.ReadByte();
    if (!b) return Fail(b.error());
    if (!b->has_value()) return Fail(Error("leitura cancelada; nada foi alterado"));
    const char c = **b;
    if (c == '\r' || c == '\n') return line;
    if (c == 0x03) {
      // Ctrl-C ends the command as it ends any other.
      base::InterruptGuard::SetNote("nada foi alterado");
      return Fail(Error("leitura cancelada; nada foi alterado", ui::ErrInterrupt()));
    }
    if (c == 0x04 && line.empty()) return Fail(Error("leitura cancelada; nada foi alterado"));
    if (c == 0x7f || c == 0x08) {
      if (!line.empty()) line.pop_back();
    } else if (c == 0x15) {
      line.clear();
    } else if (line.size() < kMaxInputValue) {
      line += c;
    }
  }
}

// The value of `config set KEY -`, from standard input, so that it never
// stands on a command line (shell history, the process list). At a
// terminal it is typed twice without echo; from a pipe or a file it is the
// whole input without its final line break.
Result<std::string> readValue(base::Terminal& term, const std::string& key) {
  if (term.InputIsTerminal()) {
    auto raw = term.EnterRawMode();
    if (!raw) return Fail(Wrapf(raw.error(), "lendo o valor do terminal: "));
    term.WriteAlways(fmt::format("Valor de {} (nao aparece na tela): ", key));
    auto first = readHidden(term);
    term.WriteAlways("\n");
    if (!first) return first;
    if (first->empty()) return Fail(Error("nenhum valor digitado; nada foi alterado"));
    term.WriteAlways("Repita o valor: ");
    auto second = readHidden(term);
    term.WriteAlways("\n");
    if (!second) return second;
    if (*first != *second) return Fail(Error("os dois valores digitados sao diferentes; nada foi alterado"));
    return first;
  }
  std::string text;
  for (;;) {
    auto b = term.ReadByte();
    if (!b) return Fail(Wrapf(b.error(), "lendo o valor da entrada padrao: "));
    if (!b->has_value()) break;
    if (text.size() == kMaxInputValue) {
      return Fail(Errorf("valor lido da entrada padrao maior que {} bytes; nada foi alterado", kMaxInputValue));
    }
    text += **b;
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return Fail(Error("a entrada padrao terminou sem um valor; nada foi alterado"));
  return text;
}

// The record as one JSON object nested like the file: every key present,
// integers as numbers, the registry in use even when the file has none.
std::string recordJSON(config::Config cfg) {
  cfg.Platform.Registry = config::ImageRegistry(cfg);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& k : config::Keys()) {
    nlohmann::ordered_json* node = &doc;
    const auto parts = config::SplitKey(k.name);
    for (size_t i = 0; i + 1 < parts.size(); ++i) node = &(*node)[parts[i]];
    if (k.kind == config::KeyKind::Text) {
      (*node)[parts.back()] = k.Text(cfg);
    } else {
      (*node)[parts.back()] = k.Number(cfg);
    }
  }
  // Text that is not UTF-8 is replaced rather than thrown on.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

Status runConfigShow(Context& ctx, const Args&, bool json) {
  const std::string& path = ctx.config_path;
  auto cfg = config::Load(path);
  if (!cfg) return Fail(cfg.error());
  // The registry in use, also for a file written before the key existed.
  cfg->Platform.Registry = config::ImageRegistry(*cfg);
  if (json) {
    ctx.terminal.Write(recordJSON(config::Masked(*cfg)));
    return {};
  }
  auto text = config::MarshalMasked(*cfg);
  if (!text) return Fail(Wrapf(text.error(), "serializando config: "));
  ctx.terminal.Print("# Configuracao: {}\n\n{}", path, *text);
  return {};
}

Status runConfigGet(Context& ctx, const Args& args, bool show_secret) {
  if (auto st = CheckArgs(ArgRule::ExactN(1), args); !st) return st;
  const std::string key = base::Join(config::SplitKey(args[0]), ".");
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(cfg.error());
  cfg->Platform.Registry = config::ImageRegistry(*cfg);
  const config::Key* k = config::FindKey(key);
  if (k == nullptr) return Fail(Errorf("chave desconhecida: {} (veja 'qorctl config show')", args[0]));
  if (k->kind == config::KeyKind::Integer) {
    ctx.terminal.Print("{}\n", k->Number(*cfg));
  } else if (show_secret) {
    ctx.terminal.Print("{}\n", k->Text(*cfg));
  } else if (k->secret) {
    // Not even a prefix: a script that needs the value asks for it.
    ctx.terminal.Print("{}\n", k->Text(*cfg).empty() ? "" : config::kMaskedSecret);
  } else {
    ctx.terminal.Print("{}\n", config::MaskedValue(*k, k->Text(*cfg), config::Secrets(*cfg)));
  }
  return {};
}

Status runConfigSet(Context& ctx, const Args& args, const ConfigSetFlags& flags) {
  if (auto st = CheckArgs(ArgRule::ExactN(2), args); !st) return st;
  const std::string& key = args[0];
  const std::string& path = ctx.config_path;
  auto edit = loadForEdit(path);
  if (!edit) return Fail(edit.error());
  // A tenant already created keeps its name and administrator: asked
  // before any value is read.
  if (auto row = config::FindSettableKey(key); row && (*row)->until_tenant) {
    if (auto stacks = tenantStacksInstalled(ctx); !stacks.empty()) {
      return Fail(Errorf(
          "{} nao pode mais ser alterado: o tenant ja foi criado com o valor atual (stacks instaladas: {}). Nada "
          "foi alterado.",
          (*row)->name, base::Join(stacks, ", ")));
    }
  }
  // "-": the value comes from standard input (read once the file is known
  // to be there and the key free to change, so that nothing is asked in vain).
  std::string value = args[1];
  if (value == "-") {
    auto read = readValue(ctx.terminal, key);
    if (!read) return Fail(read.error());
    value = std::move(*read);
  }
  config::Config& cfg = edit->cfg;
  const config::Config before = cfg;
  if (auto st = config::SetField(cfg, key, value); !st) return Fail(Wrapf(st.error(), "definindo {}: ", key));
  // SetField found the key.
  const config::Key& row = **config::FindSettableKey(key);
  if (auto st = checkTenantValue(row.name, value); !st) return Fail(Wrapf(st.error(), "definindo {}: ", key));
  // What the next load would refuse is never written: the file stays as it
  // was and every command keeps working.
  if (auto st = config::Validate(cfg); !st) {
    return Fail(Wrapf(st.error(), "{} nao foi alterado, a configuracao resultante seria invalida: ", path));
  }
  // A value the stored data were written with is not replaced by accident:
  // the old one would be gone, and the data with it.
  const bool changed = row.kind == config::KeyKind::Text && row.Text(before) != row.Text(cfg);
  if (changed && !row.Text(before).empty() && !flags.force) {
    if (auto stacks = dataDependingOn(ctx, before, row.name); !stacks.empty()) {
      return Fail(Errorf(
          "{} protege dados ja gravados pelas stacks instaladas ({}): com outro valor o atual se perde e esses dados "
          "podem ficar ilegiveis. Nada foi alterado.\n"
          "Para trocar mesmo assim, repita com --force (o arquivo atual fica guardado em {}).",
          row.name, base::Join(stacks, ", "), config::PreviousPath(path)));
    }
  }
  // The file being replaced is kept first; without that copy nothing changes.
  if (auto st = config::SavePrevious(edit->text, path); !st) return Fail(st.error());
  if (auto st = config::Save(cfg, path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
  // The key only: the value may be a secret.
  ctx.logger.Info(
      "configuracao alterada",
      {{"key", row.name}, {"file", path}, {"previous", config::PreviousPath(path)}, {"force", flags.force}});
  ctx.terminal.Print("{} = {}\n", key, displayedValue(row, value, cfg));
  ctx.terminal.Print("Arquivo anterior guardado em {}\n", config::PreviousPath(path));
  ctx.terminal.Write("Use 'qorctl apply' para levar a alteracao as stacks instaladas.\n");
  return {};
}

Status runConfigInit(Context& ctx, const Args& args) {
  if (auto st = CheckArgs(ArgRule::MaximumN(1), args); !st) return st;
  auto stacks = componentStacks(ctx, args.empty() ? "full" : args[0]);
  if (!stacks) return Fail(stacks.error());
  // The component as install names it (an alias by its service word).
  const std::string component =
      args.empty() || args[0] == "full" ? "full" : std::string(ctx.stacks.FindWord(args[0])->ServiceKey);
  const std::string& path = ctx.config_path;
  const auto exists = [&path] {
    return Errorf(
        "{} ja existe; nada foi alterado.\nUse 'qorctl config set CHAVE VALOR' para mudar um valor (ou mova o arquivo "
        "para comecar de novo).",
        path);
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Fail(exists());

  config::Config cfg = config::NewDefault();
  auto generated = setup::FillGenerated(cfg, *stacks);
  if (!generated) return Fail(generated.error());
  auto text = config::Marshal(cfg);
  if (!text) return Fail(Wrapf(text.error(), "serializando configuracao: "));
  const std::string dir = base::DirName(path);
  if (auto mk = base::MkdirAll(dir, 0750); !mk) return Fail(Wrapf(mk.error(), "criando diretorio {}: ", dir));
  // Never over a file (or a link) that appeared meanwhile: it may hold the
  // key the data of an installation depend on.
  auto file = base::AtomicFile::Create(path, config::kFileMode,
                                       {.keep_existing = false, .no_replace = true, .follow_link = false});
  if (!file) return Fail(Wrapf(file.error(), "gravando configuracao em {}: ", path));
  if (auto w = file->Write(*text); !w) return Fail(Wrapf(w.error(), "gravando configuracao em {}: ", path));
  if (auto c = file->Commit(); !c) {
    if (c.error().Is(base::FileExists())) return Fail(exists());
    return Fail(Wrapf(c.error(), "gravando configuracao em {}: ", path));
  }
  ctx.logger.Info("configuracao criada", {{"file", path}, {"component", component}});

  // The command that installs from this file, with its --config when it is not the default.
  const std::string install = path == ctx.paths.ConfigFile()
                                  ? fmt::format("qorctl install {} --yes", component)
                                  : fmt::format("qorctl --config {} install {} --yes", path, component);
  auto& term = ctx.terminal;
  term.Print("Configuracao criada em {} (0600) com os valores padrao para '{}'.\n", path, component);
  if (!generated->empty()) {
    term.Print("Segredos gerados e guardados no arquivo (nao exibidos): {}\n", base::Join(*generated, ", "));
  }
  term.Write(
      "Veja os valores com 'qorctl config show' e mude-os com 'qorctl config set CHAVE VALOR'\n"
      "(para um segredo: 'qorctl config set CHAVE -').\n");
  auto problems = setup::UnattendedProblems(cfg, *stacks);
  // The install takes the worker's URL from the manager's when it has none:
  // while the manager's is missing, only that one is named.
  const auto names = [&problems](std::string_view key) {
    return std::any_of(problems.begin(), problems.end(), [key](const std::string& p) { return p.starts_with(key); });
  };
  if (names("manager.balancer_url ")) {
    std::erase_if(problems, [](const std::string& p) { return p.starts_with("worker.console_url "); });
  }
  if (!problems.empty()) {
    term.Write("\nFalta definir antes de instalar:\n");
    for (const auto& p : problems) term.Print("  - {}\n", p);
    term.Print("\nDepois: {}\n", install);
  } else {
    term.Print("\nPronto para: {}\n", install);
  }
  return {};
}

}  // namespace qor::cmd
