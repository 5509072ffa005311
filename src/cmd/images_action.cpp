// images save / images load: the platform's images carried to a host that
// cannot reach the registry.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/backup_progress.hpp"
#include "config/config.hpp"
#include "images/archive.hpp"
#include "images/images.hpp"
#include "platform/check.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string absolute(const std::string& path) {
  if (path.starts_with("/")) return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return base::JoinPath(buf, path);
}

// Runs `cmd` while the progress line follows the size of `file` growing
// towards `total` (the engine's own count, so only an estimate).
base::ProcessOutput runWatchingFile(Context& ctx, ProgressLine& progress, const base::Command& cmd,
                                    const std::string& file, uint64_t total) {
  auto fut = std::async(std::launch::async, [&ctx, &cmd] { return ctx.runner.Run(cmd); });
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    uint64_t done = sizeOf(file);
    progress.Bytes(done, std::max(done, total));
  }
  return fut.get();
}

Error commandFailure(const std::string& what, const base::ProcessOutput& out) {
  Error cause = out.error.value_or(Error("falha desconhecida"));
  std::string text = base::TrimSpace(out.out + out.err);
  return text.empty() ? Wrapf(cause, "{}: ", what)
                      : Error(fmt::format("{}: {}: {}", what, cause.message(), text), cause);
}

}  // namespace

Status runImagesSave(Context& ctx, const Args& args, const std::string& stack) {
  const std::string out = absolute(args.at(0));
  if (base::PathExists(out)) return Fail(Errorf("{} ja existe; escolha outro nome de arquivo", out));
  if (!base::IsDirectory(base::DirName(out))) return Fail(Errorf("diretorio {} nao existe", base::DirName(out)));
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));
  // No word: the installed stacks, or every stack of a full install on a
  // host without any (the machine that prepares an archive for another).
  auto stacks = platform::StacksForComponent(ctx, stack);
  if (!stacks) return Fail(stacks.error());
  auto refs = images::ImagesForStacks(*cfg, *stacks);
  if (!refs) return Fail(refs.error());

  auto& term = ctx.terminal;
  term.Print("Stacks: {}\nTag: {}\n", base::Join(*stacks, ", "), cfg->Platform.ImageTag);
  for (const auto& ref : images::MissingImages(ctx.runner, *refs)) {
    term.Print("Baixando {}...\n", ref);
    base::Command pull = term.OutputIsTerminal() ? base::Command::Attached({"docker", "pull", "--", ref})
                                                 : base::Command::Combined({"docker", "pull", "--", ref});
    auto res = ctx.runner.Run(pull);
    if (!res.ok()) return Fail(commandFailure("docker pull " + ref, res));
  }

  images::ArchiveManifest manifest;
  manifest.image_tag = cfg->Platform.ImageTag;
  manifest.stacks = *stacks;
  uint64_t total = 0;
  for (const auto& ref : *refs) {
    auto info = images::InspectImage(ctx.runner, ref);
    if (!info) return Fail(info.error());
    auto [repo, tag] = images::SplitReference(ref);
    manifest.images.push_back({ref, repo, tag, info->id, info->digests});
    total += info->size;
  }

  // docker save writes beside the archive, so the copy stays on one file system.
  const std::string saved = out + ".docker-save";
  ::unlink(saved.c_str());
  ProgressLine progress(term, ctx.clock);
  progress.Step(fmt::format("Exportando {} imagens (docker save)", refs->size()));
  base::Command save = base::Command::Combined({"docker", "save", "-o", saved});
  save.argv.push_back("--");
  save.argv.insert(save.argv.end(), refs->begin(), refs->end());
  auto res = runWatchingFile(ctx, progress, save, saved, total);
  if (!res.ok()) {
    progress.Clear();
    ::unlink(saved.c_str());
    return Fail(commandFailure("docker save", res));
  }
  progress.Step("Gravando arquivo com manifesto");
  auto written = images::WriteImageArchive(saved, manifest, out,
                                           [&progress](uint64_t done, uint64_t all) { progress.Bytes(done, all); });
  progress.Clear();
  ::unlink(saved.c_str());
  if (!written) return Fail(Wrapf(written.error(), "gravando {}: ", out));

  term.Print("{} Arquivo de imagens salvo: {} ({})\n", term.DoneMark(), out, ProgressLine::Size(sizeOf(out)));
  for (const auto& i : manifest.images) term.Print("  {}\n", i.reference);
  term.Print("\nNo host de destino: qorctl images load {}\n", out);
  return {};
}

Status runImagesLoad(Context& ctx, const Args& args) {
  const std::string path = absolute(args.at(0));
  if (!base::IsRegularFile(path)) return Fail(Errorf("arquivo nao encontrado: {}", path));
  auto& term = ctx.terminal;

  ProgressLine progress(term, ctx.clock);
  progress.Step("Verificando arquivo de imagens");
  auto manifest =
      images::VerifyImageArchive(path, [&progress](uint64_t done, uint64_t all) { progress.Bytes(done, all); });
  progress.Clear();
  if (!manifest) return Fail(Wrapf(manifest.error(), "verificando {}: ", path));
  term.Print("{} Arquivo verificado: {} imagens, tag {}\n", term.DoneMark(), manifest->images.size(),
             manifest->image_tag);

  ui::Spinner sp("Carregando imagens no Docker (docker load)...", term);
  sp.Start();
  auto res = ctx.runner.Run(base::Command::Combined({"docker", "load", "-i", path}));
  sp.Stop(res.ok());
  if (!res.ok()) return Fail(commandFailure("docker load", res));

  // The engine must now hold each image under its reference with the id the
  // manifest gives: that is what install and upgrade will look for.
  for (const auto& img : manifest->images) {
    auto info = images::InspectImage(ctx.runner, img.reference);
    if (!info) return Fail(Errorf("imagem {} nao ficou disponivel apos docker load", img.reference));
    if (info->id != img.id) {
      return Fail(Errorf("imagem {} carregada com id {}, o manifesto diz {}", img.reference, info->id, img.id));
    }
    term.Print("  {}\n", img.reference);
  }
  term.Print("{} {} imagens carregadas\n", term.DoneMark(), manifest->images.size());
  if (auto cfg = config::Load(ctx.config_path); cfg && cfg->Platform.ImageTag != manifest->image_tag) {
    term.Print(
        "\n{} A configuracao usa a tag {}, o arquivo traz a tag {}: ajuste com "
        "'qorctl config set platform.image_tag {}' antes de instalar ou use 'qorctl upgrade --version {}'.\n",
        term.WarnMark(), cfg->Platform.ImageTag, manifest->image_tag, manifest->image_tag, manifest->image_tag);
    ctx.logger.Warn("tag das imagens carregadas difere da configuracao",
                    {{"configured", cfg->Platform.ImageTag}, {"loaded", manifest->image_tag}});
  }
  return {};
}

}  // namespace qor::cmd
