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
// command line is not echoed back in the clear.
std::string displayedValue(const std::string& key, const std::string& value) {
  auto parts = config::SplitKey(key);
  if (parts.size() >= 2 && parts[0] == "crypt" && parts[1] == "key") return config::MaskCryptKey(value);
  if (parts.size() >= 3 && parts[0] == "services" && (parts[2] == "password" || parts[2] == "secret_key"))
    return config::kMaskedSecret;
  return config::MaskURLCredentials(value);
}

bool isImageTagKey(const std::string& key) {
  auto parts = config::SplitKey(key);
  return parts.size() == 2 && parts[0] == "platform" && parts[1] == "image_tag";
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
  for (const auto& f : config::Fields(cfg)) {
    nlohmann::ordered_json* node = &doc;
    const auto parts = config::SplitKey(f.key);
    for (size_t i = 0; i + 1 < parts.size(); ++i) node = &(*node)[parts[i]];
    if (f.text != nullptr) {
      (*node)[parts.back()] = *f.text;
    } else {
      (*node)[parts.back()] = *f.number;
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
  auto text = config::Marshal(config::Masked(*cfg));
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
  for (const auto& f : config::Fields(*cfg)) {
    if (f.key != key) continue;
    if (f.number != nullptr) {
      ctx.terminal.Print("{}\n", *f.number);
    } else if (show_secret) {
      ctx.terminal.Print("{}\n", *f.text);
    } else if (f.secret) {
      // Not even a prefix: a script that needs the value asks for it.
      ctx.terminal.Print("{}\n", f.text->empty() ? "" : config::kMaskedSecret);
    } else {
      ctx.terminal.Print("{}\n", config::MaskURLCredentials(*f.text));
    }
    return {};
  }
  return Fail(Errorf("chave desconhecida: {} (veja 'qorctl config show')", args[0]));
}

Status runConfigSet(Context& ctx, const Args& args) {
  if (args.size() != 2) return Fail(Errorf("accepts 2 arg(s), received {}", args.size()));
  const std::string& key = args[0];
  const std::string& value = args[1];
  const std::string& path = ctx.config_path;
  auto cfg = loadForEdit(path);
  if (!cfg) return Fail(cfg.error());
  if (isImageTagKey(key)) {
    if (auto st = config::ValidateImageTag(value); !st) return Fail(Wrapf(st.error(), "definindo {}: ", key));
  }
  if (auto st = config::SetField(*cfg, key, value); !st) return Fail(Wrapf(st.error(), "definindo {}: ", key));
  // What the next load would refuse is never written: the file stays as it
  // was and every command keeps working.
  if (auto st = config::Validate(*cfg); !st) {
    return Fail(Wrapf(st.error(), "{} nao foi alterado, a configuracao resultante seria invalida: ", path));
  }
  if (auto st = config::Save(*cfg, path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
  ctx.terminal.Print("{} = {}\n", key, displayedValue(key, value));
  ctx.terminal.Write("Use 'qorctl apply' para levar a alteracao as stacks instaladas.\n");
  return {};
}

}  // namespace qor::cmd
