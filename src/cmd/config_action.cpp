// config show / config get / config set.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"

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

// The file to edit. A file that reads but fails validation (left so by a
// hand edit or an older release) is still handed out, so that config set can
// repair it: the edited record must pass validation before it is written.
Result<config::Config> loadForEdit(const std::string& path) {
  auto cfg = config::Load(path);
  if (cfg) return cfg;
  auto text = base::ReadFile(path);
  if (!text) return cfg;
  auto parsed = config::ParseYAML(*text);
  if (!parsed) return cfg;
  return parsed;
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
  if (args.size() != 1) return Fail(Errorf("accepts 1 arg(s), received {}", args.size()));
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

Status runConfigSet(Context& ctx, const Args& args) {
  if (args.size() != 2) return Fail(Errorf("accepts 2 arg(s), received {}", args.size()));
  const std::string& key = args[0];
  const std::string& value = args[1];
  const std::string& path = ctx.config_path;
  auto cfg = loadForEdit(path);
  if (!cfg) return Fail(cfg.error());
  if (auto st = config::SetField(*cfg, key, value); !st) return Fail(Wrapf(st.error(), "definindo {}: ", key));
  // What the next load would refuse is never written: the file stays as it
  // was and every command keeps working.
  if (auto st = config::Validate(*cfg); !st) {
    return Fail(Wrapf(st.error(), "{} nao foi alterado, a configuracao resultante seria invalida: ", path));
  }
  if (auto st = config::Save(*cfg, path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
  // SetField found the key; were it not found, nothing of the value is shown.
  auto row = config::FindSettableKey(key);
  ctx.terminal.Print("{} = {}\n", key, row ? displayedValue(**row, value, *cfg) : config::kMaskedSecret);
  ctx.terminal.Write("Use 'qorctl apply' para levar a alteracao as stacks instaladas.\n");
  return {};
}

}  // namespace qor::cmd
