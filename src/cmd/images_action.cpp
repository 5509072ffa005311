// images save / images load: the platform's images carried to a host that
// cannot reach the registry.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "base/fd.hpp"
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

uint64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Any entry at `path`, a link that points nowhere included.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file with no name in `dir`, gone when closed: what `docker save` writes
// and the archive is made from. Being nameless, it cannot be replaced or
// pointed elsewhere between the two, and it stays on the archive's file
// system.
Result<base::UniqueFd> namelessFileIn(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(ErrnoError(errno, "open", dir));
  // A file system without O_TMPFILE: a fresh name, removed at once.
  std::string name = base::JoinPath(dir, ".qor-images-XXXXXX");
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError(errno, "open", dir));
  ::unlink(name.c_str());
  return fd;
}

std::string absolute(const std::string& path) {
  if (path.starts_with("/")) return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return base::JoinPath(buf, path);
}

// Runs `cmd` while the progress line follows the size of the file open at
// `fd` growing towards `total` (the engine's own count, so only an estimate).
base::ProcessOutput runWatchingFile(Context& ctx, ProgressLine& progress, const base::Command& cmd, int fd,
                                    uint64_t total) {
  auto fut = std::async(std::launch::async, [&ctx, &cmd] { return ctx.runner.Run(cmd); });
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    uint64_t done = sizeOf(fd);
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
  if (entryExists(out)) return Fail(Errorf("{} ja existe; escolha outro nome de arquivo", out));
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

  // docker save writes onto a nameless file beside the archive (one file
  // system for the copy); the archive is made from that same open file.
  auto saved = namelessFileIn(base::DirName(out));
  if (!saved) return Fail(Wrapf(saved.error(), "preparando docker save: "));
  ProgressLine progress(term, ctx.clock);
  progress.Step(fmt::format("Exportando {} imagens (docker save)", refs->size()));
  base::Command save;
  save.argv = {"docker", "save", "--"};
  save.argv.insert(save.argv.end(), refs->begin(), refs->end());
  save.out = base::Sink::File;
  save.stdout_fd = saved->get();
  save.err = base::Sink::Collect;
  auto res = runWatchingFile(ctx, progress, save, saved->get(), total);
  if (!res.ok()) {
    progress.Clear();
    return Fail(commandFailure("docker save", res));
  }
  progress.Step("Gravando arquivo com manifesto");
  auto written = images::WriteImageArchive(saved->get(), manifest, out,
                                           [&progress](uint64_t done, uint64_t all) { progress.Bytes(done, all); });
  progress.Clear();
  saved->reset();
  if (!written) return Fail(Wrapf(written.error(), "gravando {}: ", out));

  struct stat st {};
  const uint64_t size = ::lstat(out.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  term.Print("{} Arquivo de imagens salvo: {} ({})\n", term.DoneMark(), out, ProgressLine::Size(size));
  for (const auto& i : manifest.images) term.Print("  {}\n", i.reference);
  term.Print("\nNo host de destino: qorctl images load {}\n", out);
  return {};
}

Status runImagesLoad(Context& ctx, const Args& args) {
  const std::string path = absolute(args.at(0));
  if (!base::IsRegularFile(path)) return Fail(Errorf("arquivo nao encontrado: {}", path));
  auto& term = ctx.terminal;

  // Opened once: the engine reads the very file that was verified, through
  // the same descriptor, whatever is put at the path meanwhile.
  ProgressLine progress(term, ctx.clock);
  progress.Step("Verificando arquivo de imagens");
  auto archive =
      images::OpenImageArchive(path, [&progress](uint64_t done, uint64_t all) { progress.Bytes(done, all); });
  progress.Clear();
  if (!archive) return Fail(Wrapf(archive.error(), "verificando {}: ", path));
  const images::ArchiveManifest* manifest = &archive->manifest;
  term.Print("{} Arquivo verificado: {} imagens, tag {}\n", term.DoneMark(), manifest->images.size(),
             manifest->image_tag);

  ui::Spinner sp("Carregando imagens no Docker (docker load)...", term);
  sp.Start();
  base::Command load = base::Command::Combined({"docker", "load"});
  load.stdin_fd = archive->fd.get();
  auto res = ctx.runner.Run(load);
  // Written to while the engine read it: what it got is not what was verified.
  auto unchanged = archive->StillAsVerified();
  sp.Stop(res.ok() && unchanged.has_value());
  if (!unchanged) {
    return Fail(Errorf("{}; as imagens carregadas pelo docker load nao sao confiaveis, carregue o arquivo de novo",
                       unchanged.error().message()));
  }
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
