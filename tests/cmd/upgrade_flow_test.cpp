// upgrade on a fake clock and a temporary root, against a small stand-in for
// the Docker engine that keeps images, tags and containers: what is pulled,
// what is recreated, the health wait, the rollback and the dry run.

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cmd/actions.hpp"
#include "cmd/upgrade.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "fakes/upgrade_expectations.hpp"
#include "service/upgrade_plan.hpp"

namespace qor::cmd {
namespace {

using qor::testing::Failed;
using qor::testing::FakeContext;
using qor::testing::Ok;

// Image names are appended straight onto this prefix, and idFor cuts exactly this many characters
// off again, so references built here must match the generator's character for character.
const std::string& kRegistry = testing::kImageRepository;

// Images, tags and containers, changed by the commands an upgrade runs.
struct Engine {
  // A pull, a docker tag, or an up that has to fetch an image writes an entry here. Containers
  // hold the image ID itself, so moving a tag leaves a running container alone until the next up
  // compares the two.
  std::map<std::string, std::string> tags;    // local reference -> image ID
  std::map<std::string, std::string> remote;  // what the registry serves
  // Built by aggregate initialisation as {stack, service, image, started}, so the order of the
  // fields matters. The image field holds an image ID, never a reference.
  struct Container {
    std::string stack, service, image;
    // Taken from the engine's clock when the container is created. An unchanged stamp proves the
    // container was kept; a larger one means it was recreated.
    int started = 0;
  };
  std::map<std::string, Container> containers;  // by name (= service name)
  // Holds image IDs, so one entry fails each container that runs that image: a bad manager-api
  // image also makes manager-task unhealthy.
  std::set<std::string> badImages;              // containers of these never become healthy
  int clock = 0;                                // start stamps

  // Health depends on the image alone and has no starting phase. A bad image stays unhealthy
  // however long the caller waits, which drives the health wait to its time limit.
  std::string health(const Container& c) const { return badImages.count(c.image) ? "unhealthy" : "healthy"; }

  // The services of a Compose file and their image references.
  static std::vector<std::pair<std::string, std::string>> services(const std::string& file) {
    // A file that can't be read or parsed gives an empty list, so a pull or an up over it changes
    // nothing and still reports success.
    std::vector<std::pair<std::string, std::string>> out;
    auto text = base::ReadFile(file);
    if (!text) return out;
    auto list = service::ComposeServices(*text);
    if (!list) return out;
    for (const auto& s : *list) out.emplace_back(s.name, s.image);
    return out;
  }

  // Plays docker compose for ps, pull and up. Pull moves tags, up turns tags into containers, and
  // ps reports the containers that result, so the three must share the same maps for an upgrade to
  // see its own effects.
  base::ProcessOutput compose(const base::Command& c) {
    const auto& a = c.argv;  // docker compose -f F -p P sub ...
    // The positions are fixed: the call needs at least seven arguments in the order shown above,
    // with the subcommand at index 6 and its own arguments from index 7.
    const std::string file = a[3], project = a[5], sub = a[6];
    // Drops the four characters of "qor-", so project "qor-manager" becomes stack "manager", the
    // value install stores in each container.
    const std::string stack = project.substr(4);
    if (sub == "ps") {
      std::string rows;
      for (const auto& [name, ctr] : containers) {
        if (ctr.stack != stack) continue;
        // Tab-separated fields with the fourth left empty. Rows come out sorted by container name
        // because the map is ordered.
        rows += name + "\trunning\t" + health(ctr) + "\t\t" + ctr.service + "\t0\n";
      }
      return Ok(rows);
    }
    if (sub == "pull") {
      // What follows the subcommand is read as service names. With no names, the pull covers each
      // service in the file.
      std::set<std::string> wanted(a.begin() + 7, a.end());
      for (const auto& [svc, ref] : services(file)) {
        if (!wanted.empty() && wanted.count(svc) == 0) continue;
        auto it = remote.find(ref);
        // The first missing reference ends the pull. Tags already moved for services earlier in
        // the file stay moved, so a failed pull can leave new images on the host while no
        // container uses them.
        if (it == remote.end()) return Failed(18, "manifest for " + ref + " not found: manifest unknown");
        tags[ref] = it->second;
      }
      return Ok();
    }
    if (sub == "up") {
      // Looks for the bare word "never" anywhere in the call, which matches the "--pull never"
      // that the rollback passes.
      const bool noPull = std::find(a.begin(), a.end(), "never") != a.end();
      for (const auto& [svc, ref] : services(file)) {
        auto tag = tags.find(ref);
        if (tag == tags.end()) {
          // An image missing from the host is fetched from the registry unless pulling is
          // forbidden. A rollback therefore fails here if its previous reference no longer has a
          // local tag.
          if (noPull || remote.count(ref) == 0) return Failed(1, "no such image: " + ref);
          tags[ref] = remote[ref];
          tag = tags.find(ref);
        }
        // Indexing creates an empty entry for a new service. Its empty stack name then makes the
        // next test treat it as a container to create.
        auto& ctr = containers[svc];
        // Compares image IDs rather than references. If manager-api runs sha256:manager-api-stable
        // and its reference now resolves to sha256:manager-api-2.0, it is replaced with a new
        // stamp; if the IDs match, the container and its stamp stay. Other edits to the Compose
        // file do not cause a recreation in this engine.
        if (ctr.image != tag->second || ctr.stack.empty()) {
          ctr = Container{stack, svc, tag->second, ++clock};
        }
      }
      return Ok();
    }
    // Other subcommands succeed without any effect, so a stray down or stop shows up in the
    // recorded calls, where the tests look for it.
    return Ok();
  }

  base::ProcessOutput inspect(const base::Command& c) {
    std::string out;
    // Container names begin at index 6, after the command and its options. Unknown names are left
    // out of the output and the call still succeeds.
    for (size_t i = 6; i < c.argv.size(); ++i) {
      auto it = containers.find(c.argv[i]);
      if (it == containers.end()) continue;
      // The stamp goes in the seconds place, so a recreated container reports a different start
      // time: stamp 12 gives 2026-12-16T08:00:12Z.
      out += "/" + it->first + "\t" + it->second.image + "\t2026-12-16T08:00:" + std::to_string(it->second.started) +
             "Z\n";
    }
    return Ok(out);
  }

  // An engine answers whatever it is asked; each test asserts on the calls it cares about.
  void Attach(qor::testing::FakeRunner& r) {
    // These handlers capture this, so the engine must stay at the same address for as long as the
    // runner can call it.
    r.Allow({"docker", "compose"}, [this](const base::Command& c) { return compose(c); });
    r.Allow({"docker", "inspect"}, [this](const base::Command& c) { return inspect(c); });
    r.Allow({"docker", "image", "inspect"}, [this](const base::Command& c) {
      auto it = tags.find(c.argv.back());
      if (it == tags.end()) return Failed(1, "Error: No such image: " + c.argv.back());
      return Ok(it->second + "\n");
    });
    r.Allow({"docker", "tag"}, [this](const base::Command& c) {
      // Stores the source argument as it is, without resolving it, so callers must pass an image
      // ID and not another reference.
      tags[c.argv[3]] = c.argv[2];
      return Ok();
    });
    // The container name, which is the last argument, is echoed in the text so that a test can
    // tell whose logs were printed.
    r.Allow({"docker", "logs"},
            [](const base::Command& c) { return Ok("migracao 42 falhou\nFATAL: saindo (" + c.argv.back() + ")\n"); });
    r.Allow({"docker", "info"}, Ok("/var/lib/docker\n"));
    r.Allow({"systemctl", "is-active"}, Ok());
  }
};

// A test installs stacks, publishes a release, optionally breaks something through badImages,
// free_bytes or backup_error, and then calls upgrade. Results are read back from three places: the
// files on disk, the engine's containers and the recorded calls.
class UpgradeFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config::NewDefault();
    cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
    ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));
    engine.Attach(fc.runner);
    docker_root = fc.root / "var/lib/docker";
    ASSERT_TRUE(base::MkdirAll(docker_root, 0700));
    // Answers docker info with a directory under the temporary root, so that the path handed to
    // the disk check can be compared exactly.
    fc.runner.Allow({"docker", "info"}, Ok(docker_root + "\n"));
    // Records the path asked about and reads free_bytes at call time, so a test can lower the free
    // space after SetUp has run.
    seams.disk_space = [this](const std::string& path) -> Result<platform::DiskSpace> {
      disk_paths.push_back(path);
      return platform::DiskSpace{.free_bytes = free_bytes, .total_bytes = 100 * platform::kGiB};
    };
    seams.backup = [this](Context&, const config::Config& c) -> Result<std::string> {
      // Notes how many commands had run and which tag the configuration held at that moment. This
      // happens before the error check, so a failed backup counts as one attempt.
      backup_calls.push_back({fc.runner.calls.size(), c.Platform.ImageTag});
      if (!backup_error.empty()) return Fail(Error(backup_error));
      return std::string("/opt/qor/bkp/qor-backup-20261216-080000.tar.gz");
    };
  }

  std::string composeFile(const std::string& stack) {
    return fc.ctx.paths.ConfigDir() + "/docker-compose-" + stack + ".yml";
  }

  // Installs a stack as install leaves it: its Compose file rendered from the
  // configuration and its containers running the images of tag `tag`.
  void install(const std::string& stack, const std::string& tag = "stable") {
    // Renders from the in-memory cfg, not from the saved file. The tag argument shapes only the
    // image IDs; the references in the file come from cfg.
    auto gen = compose::NewGenerator(cfg);
    ASSERT_TRUE(gen);
    auto text = gen->GenerateStack(stack);
    ASSERT_TRUE(text);
    ASSERT_TRUE(base::WriteFile(composeFile(stack), *text, 0640));
    for (const auto& [svc, ref] : Engine::services(composeFile(stack))) {
      // Host, registry and container all get the same ID, so an upgrade straight after install
      // finds nothing to change. This overwrites the registry entry, which is why publish has to
      // come after install.
      const std::string id = "sha256:" + idFor(ref, tag);
      engine.tags[ref] = id;
      engine.remote[ref] = id;
      engine.containers[svc] = Engine::Container{stack, svc, id, ++engine.clock};
    }
  }
  // A release: the registry serves `tag` of every platform image.
  void publish(const std::string& tag, const std::string& suffix = "") {
    // Changes the registry alone; the host sees the release when it pulls. A suffix gives the same
    // tag a different ID, as a rebuilt image would have, and images outside this list keep what
    // install registered.
    for (const char* img : {"manager-api", "manager-frontend", "worker-agent", "alert-report"}) {
      engine.remote[kRegistry + img + ":" + tag] = "sha256:" + std::string(img) + "-" + tag + suffix;
    }
  }
  static std::string idFor(const std::string& ref, const std::string& tag) {
    // For a platform reference ending in "manager-api:stable" and tag "2.0", the prefix and the
    // part from the colon are cut and the result is "manager-api-2.0". Any other image becomes
    // "infra-" plus its full reference, so its ID ignores the tag.
    if (ref.starts_with(kRegistry)) {
      std::string name = ref.substr(kRegistry.size());
      return name.substr(0, name.find(':')) + "-" + tag;
    }
    return "infra-" + ref;
  }

  Status upgrade(const Args& args, UpgradeFlags flags) { return runUpgradeWith(fc.ctx, args, flags, seams); }

  std::string savedTag() {
    // Loads the file again to see what the upgrade wrote, since cfg keeps the test's own copy. A
    // load error comes back as text in angle brackets, so the comparison fails and shows the
    // reason.
    auto c = config::Load(fc.ctx.config_path);
    return c ? c->Platform.ImageTag : "<" + c.error().message() + ">";
  }
  // The calls as lines, the Compose file prefix shortened to the project.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto l : fc.runner.Lines()) {
      for (const auto& s : {"database", "s3", "manager", "worker", "alert-report"}) {
        const std::string staged = fc.ctx.paths.ConfigDir() + "/.docker-compose-" + s + ".yml.upgrade";
        const std::string file = composeFile(s);
        // A staged name has a dot before "docker-compose", so neither path contains the other and
        // the order of the two replacements does not matter. A pull from the staged manager file
        // reads "docker compose -f NEW -p qor-manager pull ...".
        for (const auto& [from, to] : {std::pair{staged, std::string("NEW")}, std::pair{file, std::string("FILE")}}) {
          auto at = l.find(from);
          if (at != std::string::npos) l.replace(at, from.size(), to);
        }
      }
      out.push_back(l);
    }
    return out;
  }
  // The prefix is compared after the paths are shortened, so callers write NEW or FILE and not a
  // real path.
  std::vector<std::string> matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  int startedOf(const std::string& name) { return engine.containers.at(name).started; }

  // Runs an upgrade to 2.0 of the manager stack that must stop before
  // changing anything, with `err` at the start of its message.
  void expectNothingChanged(const std::string& err, size_t backups) {
    // The order matters: arrange runs last so that it can undo part of what publish just set up,
    // such as removing one image from the registry.
    install("manager");
    publish("2.0");
    arrange();
    const std::string composeBefore = base::ReadFile(composeFile("manager")).value_or("");
    auto st = upgrade({}, {.version = "2.0"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(err)) << st.error().message();
    EXPECT_EQ(savedTag(), "stable");
    EXPECT_EQ(base::ReadFile(composeFile("manager")).value_or(""), composeBefore);
    // Counts attempts, not successes: 0 when the upgrade stops before the backup step, 1 when the
    // backup itself is what fails.
    EXPECT_EQ(backup_calls.size(), backups);
    for (const auto& l : lines()) EXPECT_EQ(l.find(" up "), std::string::npos) << l;
    EXPECT_EQ(engine.containers.at("manager-api").image, "sha256:manager-api-stable");
    // The staged file must be cleaned up on the failure path too, not just after a completed
    // upgrade.
    EXPECT_FALSE(base::PathExists(fc.ctx.paths.ConfigDir() + "/.docker-compose-manager.yml.upgrade"));
    EXPECT_EQ(fc.term.Out().find("Tag atualizada"), std::string::npos);
  }
  // Does nothing by default. A test assigns it before calling expectNothingChanged, which runs it
  // between publish and upgrade.
  std::function<void()> arrange = [] {};

  FakeContext fc;
  std::string docker_root;
  config::Config cfg;
  Engine engine;
  UpgradeSeams seams;
  // The default is far above the 2.0 GiB minimum that the upgrade quotes when it refuses.
  uint64_t free_bytes = 50 * platform::kGiB;
  std::vector<std::string> disk_paths;
  std::vector<std::pair<size_t, std::string>> backup_calls;  // calls made before it, tag it saw
  // Empty means the backup succeeds; any other text becomes its error message.
  std::string backup_error;
};

// The tests match terminal output literally, so the colour codes, the space after the mark and the
// final newline are all part of the expected text.
std::string tick(const std::string& m) { return "\033[32m✓\033[0m " + m + "\n"; }
std::string cross(const std::string& m) { return "\033[31m✗\033[0m " + m + "\n"; }

// Services of the manager stack that do not run a platform image. An upgrade must leave their
// start stamps alone.
const std::vector<std::string> kManagerData = {"manager-db", "manager-redis", "manager-minio", "manager-minio-init",
                                               "manager-balancer"};

TEST_F(UpgradeFlow, NewTagPullsBacksUpThenRecreatesOnlyThePlatformContainers) {
  install("manager");
  install("worker");
  publish("2.0");
  std::map<std::string, int> before;
  // Stamps are taken before the upgrade because they are the evidence that a container was kept
  // and not recreated with the same image.
  for (const auto& [name, c] : engine.containers) before[name] = c.started;

  auto st = upgrade({}, {.version = "2.0"});
  ASSERT_TRUE(st) << st.error().message() << "\n" << fc.term.Out();
  EXPECT_EQ(savedTag(), "2.0");
  EXPECT_NE(base::ReadFile(composeFile("manager")).value_or("").find("manager-api:2.0"), std::string::npos);
  EXPECT_EQ(engine.containers.at("manager-api").image, "sha256:manager-api-2.0");
  EXPECT_EQ(engine.containers.at("worker-agent").image, "sha256:worker-agent-2.0");
  // Databases, caches, object store and balancer keep their containers.
  for (const auto& name : kManagerData) EXPECT_EQ(startedOf(name), before[name]) << name;
  for (const char* name : {"worker-agent-db", "worker-agent-redis"}) EXPECT_EQ(startedOf(name), before[name]) << name;

  // Only platform images were pulled, from the new files next to the installed ones.
  EXPECT_EQ(
      matching("docker compose -f NEW"),
      (std::vector<std::string>{"docker compose -f NEW -p qor-manager pull manager-api manager-frontend manager-task",
                                "docker compose -f NEW -p qor-worker pull worker-agent"}));
  // Nothing was taken down; each stack was brought up once.
  EXPECT_EQ(matching("docker compose -f FILE -p qor-manager up"),
            (std::vector<std::string>{"docker compose -f FILE -p qor-manager up -d --remove-orphans"}));
  for (const auto& l : lines()) {
    EXPECT_EQ(l.find(" down"), std::string::npos) << l;
    EXPECT_EQ(l.find(" stop"), std::string::npos) << l;
  }
  // The backup came after the pulls and saw the previous tag; the room of
  // its directory and of Docker's was checked.
  ASSERT_EQ(backup_calls.size(), 1u);
  EXPECT_EQ(backup_calls[0].second, "stable");
  const auto all = lines();
  // firstUp starts past the end so that the minimum below settles on the first up found.
  size_t lastPull = 0, firstUp = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(" pull ") != std::string::npos) lastPull = i;
    if (all[i].find(" up -d") != std::string::npos) firstUp = std::min(firstUp, i);
  }
  // The stored value is a count of calls made before the backup, while lastPull and firstUp are
  // indexes. With a last pull at index 6 and a first up at index 9, a count of 9 passes both
  // checks: greater than 6 means the pull had run, and at most 9 means the up had not.
  EXPECT_GT(backup_calls[0].first, lastPull);
  EXPECT_LE(backup_calls[0].first, firstUp);
  EXPECT_EQ(disk_paths, (std::vector<std::string>{fc.ctx.paths.Qor, docker_root}));
  // The staged files are gone.
  EXPECT_FALSE(base::PathExists(fc.ctx.paths.ConfigDir() + "/.docker-compose-manager.yml.upgrade"));

  // The full text also fixes the order of the steps: the tag is saved after the backup, and the
  // manager is recreated and healthy before the worker is touched.
  EXPECT_EQ(fc.term.Out(),
            tick("Regenerando Docker Compose files...") + tick("Baixando novas imagens...") +
                tick("Verificando espaco em disco...") +
                tick("Backup salvo em: /opt/qor/bkp/qor-backup-20261216-080000.tar.gz") + "Tag atualizada para: 2.0\n" +
                tick("Manager atualizado: manager-frontend, manager-task, manager-api") +
                tick("Aguardando manager ficar healthy...") + tick("Worker Agent atualizado: worker-agent") +
                tick("Aguardando worker ficar healthy...") +
                "\n\033[32mUpgrade concluido!\033[0m\n"
                "  Backup de antes do upgrade: /opt/qor/bkp/qor-backup-20261216-080000.tar.gz\n");
}

// The new application image never becomes healthy: the previous tag and
// images come back by themselves, the failure is reported with its logs.
TEST_F(UpgradeFlow, UnhealthyNewImageRollsBackByItself) {
  install("manager");
  install("worker");
  publish("2.1");
  // One bad ID is enough to fail two containers, since manager-task runs this image as well;
  // manager-frontend stays healthy but is rolled back with its stack.
  engine.badImages = {"sha256:manager-api-2.1"};
  const std::string configBefore = base::ReadFile(fc.ctx.config_path).value_or("");
  const std::string managerBefore = base::ReadFile(composeFile("manager")).value_or("");
  const std::string workerBefore = base::ReadFile(composeFile("worker")).value_or("");
  const int dbStarted = startedOf("manager-db");
  // The clock is the fake one, so the 300 seconds checked below pass without the test really
  // waiting.
  const auto start = fc.clock.Now();

  auto st = upgrade({}, {.version = "2.1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upgrade para a tag 2.1 desfeito: Manager nao ficou healthy");
  // The limit of start, then the wait after the rollback.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(fc.clock.Now() - start).count(), 300);

  // Files as they were, containers back on the previous images, healthy.
  EXPECT_EQ(base::ReadFile(fc.ctx.config_path).value_or(""), configBefore);
  EXPECT_EQ(savedTag(), "stable");
  EXPECT_EQ(base::ReadFile(composeFile("manager")).value_or(""), managerBefore);
  EXPECT_EQ(base::ReadFile(composeFile("worker")).value_or(""), workerBefore);
  EXPECT_EQ(engine.containers.at("manager-api").image, "sha256:manager-api-stable");
  EXPECT_EQ(engine.containers.at("manager-frontend").image, "sha256:manager-frontend-stable");
  EXPECT_EQ(startedOf("manager-db"), dbStarted);
  // The worker, after the manager, was never touched.
  EXPECT_EQ(engine.containers.at("worker-agent").image, "sha256:worker-agent-stable");
  // Stacks are upgraded one after another, and a failure in one keeps the later ones from being
  // started.
  EXPECT_TRUE(matching("docker compose -f FILE -p qor-worker up").empty());

  // The rollback's calls: logs of what failed, tags back, up without pulling.
  // manager-task runs the API image as well.
  EXPECT_EQ(matching("docker logs"),
            (std::vector<std::string>{"docker logs --tail 20 manager-api", "docker logs --tail 20 manager-task"}));
  // There is one retag per platform container, not per image. Two services share the manager-api
  // reference, so the last two calls are identical.
  EXPECT_EQ(
      matching("docker tag"),
      (std::vector<std::string>{"docker tag sha256:manager-frontend-stable " + kRegistry + "manager-frontend:stable",
                                "docker tag sha256:manager-api-stable " + kRegistry + "manager-api:stable",
                                "docker tag sha256:manager-api-stable " + kRegistry + "manager-api:stable"}));
  // The second up forbids pulling, so the rollback can use nothing but the images already on the
  // host, whatever the registry now serves.
  EXPECT_EQ(matching("docker compose -f FILE -p qor-manager up"),
            (std::vector<std::string>{"docker compose -f FILE -p qor-manager up -d --remove-orphans",
                                      "docker compose -f FILE -p qor-manager up -d --remove-orphans --pull never"}));

  const std::string out = fc.term.Out();
  EXPECT_NE(out.find(cross("Aguardando manager ficar healthy...") +
                     "\n\033[31m✗ Manager nao ficou healthy com a tag 2.1:\033[0m timeout esperando containers "
                     "ficarem healthy: manager-api(unhealthy), manager-task(unhealthy)\n"
                     "  - manager-api(unhealthy)\n"
                     "      | migracao 42 falhou\n"
                     "      | FATAL: saindo (manager-api)\n"
                     "  - manager-task(unhealthy)\n"
                     "      | migracao 42 falhou\n"
                     "      | FATAL: saindo (manager-task)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(tick("Restaurando a tag stable na configuracao e nos arquivos Compose...") +
                     tick("Manager recriado com as imagens anteriores") + tick("Aguardando manager ficar healthy...") +
                     "\n\033[33m⚠ Upgrade desfeito.\033[0m\n"
                     "  Containers que falharam: manager-api, manager-task\n"
                     "  Tag em execucao: stable (imagens anteriores, healthy)\n"
                     "  Backup de antes do upgrade: /opt/qor/bkp/qor-backup-20261216-080000.tar.gz\n"),
            std::string::npos)
      << out;
}

// The same tag pulled again brings a broken image: the rollback must point
// the tag back at the image the containers ran, or Compose would keep the new one.
TEST_F(UpgradeFlow, SameTagPulledAgainRollsBackToThePreviousDigest) {
  install("manager");
  // Same reference, new ID: the pull moves the local stable tag to the rebuilt image, and no
  // change of tag in the configuration could bring the old one back.
  publish("stable", "-rebuilt");
  engine.badImages = {"sha256:manager-api-stable-rebuilt"};
  auto st = upgrade({"manager"}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upgrade para a tag stable desfeito: Manager nao ficou healthy");
  // This retag is what makes the rollback work. The container runs the rebuilt ID, so pointing the
  // tag at the old ID makes the next up see a difference and recreate it; otherwise both sides
  // would match and the broken container would stay.
  EXPECT_EQ(engine.tags.at(kRegistry + "manager-api:stable"), "sha256:manager-api-stable");
  EXPECT_EQ(engine.containers.at("manager-api").image, "sha256:manager-api-stable");
  EXPECT_EQ(engine.containers.at("manager-frontend").image, "sha256:manager-frontend-stable");
  EXPECT_EQ(fc.term.Out().find("Tag atualizada"), std::string::npos);
}

TEST_F(UpgradeFlow, RollbackThatDoesNotBecomeHealthySaysSoAndGivesTheRestoreCommand) {
  install("manager");
  publish("2.1");
  // The previous images fail as well (a database the new version migrated, say).
  engine.badImages = {"sha256:manager-api-2.1", "sha256:manager-api-stable"};
  auto st = upgrade({}, {.version = "2.1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upgrade para a tag 2.1 falhou e o rollback para a tag stable nao ficou healthy");
  const std::string out = fc.term.Out();
  EXPECT_NE(
      out.find(
          "\n\033[31m✗ O rollback tambem nao ficou healthy: manager-api(unhealthy), manager-task(unhealthy)\033[0m\n"
          "  A plataforma pode estar fora do ar. Tag configurada: stable\n"
          "  Para voltar ao estado de antes do upgrade:\n"
          "    qorctl restore /opt/qor/bkp/qor-backup-20261216-080000.tar.gz --config --db\n"),
      std::string::npos)
      << out;
  // The configuration goes back to the previous tag even when the rolled-back containers do not
  // recover, matching the tag named in the message.
  EXPECT_EQ(savedTag(), "stable");
}

TEST_F(UpgradeFlow, NoDigestChangedRecreatesNothingAndSaysSo) {
  install("manager");
  install("worker");
  // Covers both ways of asking for the current tag: leaving the version out and naming it
  // explicitly.
  for (const auto& v : std::vector<UpgradeFlags>{{}, {.version = "stable"}}) {
    // Clears the recorded calls so that each round checks its own. The terminal text keeps growing
    // across rounds, which is why it is compared by its ending.
    fc.runner.calls.clear();
    const std::string before = base::ReadFile(composeFile("manager")).value_or("");
    auto st = upgrade({}, v);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(fc.term.Out().ends_with("\nNenhuma imagem mudou: nenhum container foi recriado.\n")) << fc.term.Out();
    EXPECT_TRUE(backup_calls.empty());
    for (const auto& l : lines()) EXPECT_EQ(l.find(" up "), std::string::npos) << l;
    EXPECT_EQ(base::ReadFile(composeFile("manager")).value_or(""), before);
    EXPECT_EQ(fc.term.Out().find("Tag atualizada"), std::string::npos);
  }
}

TEST_F(UpgradeFlow, DryRunListsImagesAndContainersAndChangesNothing) {
  // The second stack has no platform image to change, so the plan must list it with no changes
  // instead of leaving it out.
  install("database");
  install("manager");
  publish("2.0");
  const std::string configBefore = base::ReadFile(fc.ctx.config_path).value_or("");
  const std::string composeBefore = base::ReadFile(composeFile("manager")).value_or("");
  auto st = upgrade({}, {.version = "2.0", .dry_run = true});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fc.term.Out(),
            "Upgrade (--dry-run): tag stable -> 2.0; nada sera alterado.\n"
            "\n=== Database ===\n"
            "  Nenhuma mudanca.\n" +
                testing::ManagerPlanStableTo2());
  EXPECT_EQ(base::ReadFile(fc.ctx.config_path).value_or(""), configBefore);
  EXPECT_EQ(base::ReadFile(composeFile("manager")).value_or(""), composeBefore);
  EXPECT_TRUE(backup_calls.empty());
  // A dry run may still query Docker, so the check is for pull and up and not for an empty list of
  // calls.
  for (const auto& l : lines()) {
    EXPECT_EQ(l.find(" pull"), std::string::npos) << l;
    EXPECT_EQ(l.find(" up "), std::string::npos) << l;
  }
  EXPECT_EQ(engine.containers.at("manager-api").image, "sha256:manager-api-stable");
}

// The same tag with nothing newer on the host: no change to show, and no pull
// to find one in the registry.
TEST_F(UpgradeFlow, DryRunOfTheSameTag) {
  install("manager");
  // The container goes on running its image ID while the reference no longer resolves on the host.
  // The plan must treat that as no change and not as an error.
  engine.tags.erase(kRegistry + "manager-api:stable");  // an image the host no longer has
  auto st = upgrade({"manager"}, {.dry_run = true});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fc.term.Out(),
            "Upgrade (--dry-run): mesma tag stable; nada sera alterado.\n"
            "\n=== Manager ===\n"
            "  Nenhuma mudanca.\n"
            "\nImagens com a mesma tag so sao comparadas com o registry no upgrade (o --dry-run nao baixa imagens).\n");
}

// A configuration change not yet applied would recreate a database: the
// upgrade refuses before it changes anything, and so does the dry run.
TEST_F(UpgradeFlow, PendingDataServiceChangeIsRefusedBeforeAnyChange) {
  install("manager");
  publish("2.0");
  // Changed and saved after install, so the installed Compose file still has the old password
  // while a fresh render has the new one. That difference is the pending change.
  cfg.Services.ManagerDB.Password = "outra-senha-nova";
  ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));
  const std::string composeBefore = base::ReadFile(composeFile("manager")).value_or("");
  const std::string want =
      "o upgrade nao recria bancos de dados, cache, armazenamento nem o balancer, e a configuracao atual mudaria: "
      "manager-db (configuracao alterada). Aplique a configuracao antes ('qorctl apply --dry-run' e 'qorctl "
      "apply') e rode o upgrade de novo";

  // The dry run goes first because it leaves everything in place, so the real run meets the same
  // state. Both give the same reason; the real run adds a prefix saying the tag was not applied.
  auto dry = upgrade({}, {.version = "2.0", .dry_run = true});
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().message(), want);
  EXPECT_NE(fc.term.Out().find("  Bloqueado: manager-db (configuracao alterada)\n"), std::string::npos);

  auto st = upgrade({}, {.version = "2.0"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tag 2.0 nao aplicada (nada foi alterado): " + want);
  EXPECT_EQ(savedTag(), "stable");
  EXPECT_EQ(base::ReadFile(composeFile("manager")).value_or(""), composeBefore);
  EXPECT_TRUE(backup_calls.empty());
  for (const auto& l : lines()) EXPECT_EQ(l.find(" up "), std::string::npos) << l;
}

// Every check before the change stops the upgrade with nothing changed.
TEST_F(UpgradeFlow, RefusedPullChangesNothing) {
  // Only the API image is missing. One absent image is enough to refuse the release for the whole
  // stack.
  arrange = [this] { engine.remote.erase(kRegistry + "manager-api:2.0"); };
  expectNothingChanged("tag 2.0 nao aplicada (nada foi alterado): imagens da stack manager nao encontradas no registry",
                       0);
  EXPECT_NE(fc.term.Out().find(cross("Pull falhou para manager — imagem nao encontrada no registry")),
            std::string::npos);
}

TEST_F(UpgradeFlow, TooLittleRoomChangesNothing) {
  // Space is checked after the pull, so the new images may already be on the host. That still
  // counts as nothing changed, because no container, Compose file or saved tag refers to them.
  arrange = [this] { free_bytes = platform::kGiB; };
  expectNothingChanged("tag 2.0 nao aplicada (nada foi alterado): espaco insuficiente em " +
                           config::PathsUnder(fc.ctx.paths.Qor).Backup + ": 1.0 GiB livres (minimo 2.0 GiB)",
                       0);
  EXPECT_NE(fc.term.Out().find(cross("Verificando espaco em disco...")), std::string::npos);
}

TEST_F(UpgradeFlow, FailedBackupChangesNothing) {
  // The backup is the last step before the change, so its failure is the one case here that
  // expects a recorded attempt.
  arrange = [this] { backup_error = "pg_dump: conexao recusada"; };
  expectNothingChanged("tag 2.0 nao aplicada (nada foi alterado): backup antes do upgrade: pg_dump: conexao recusada",
                       1);
}

TEST_F(UpgradeFlow, NoBackupSkipsItAndSaysWhatIsAtRisk) {
  install("worker");
  publish("2.0");
  auto st = upgrade({}, {.version = "2.0", .no_backup = true});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(backup_calls.empty());
  EXPECT_NE(fc.term.Out().find("\033[33m⚠\033[0m Sem backup antes do upgrade (--no-backup): configuracao e bancos "
                               "ficam sem copia.\n"),
            std::string::npos)
      << fc.term.Out();
  // With no backup made, the closing summary must not point to an archive.
  EXPECT_EQ(fc.term.Out().find("Backup de antes"), std::string::npos);
  // Only Docker's room is checked: there is no backup to hold.
  EXPECT_EQ(disk_paths, (std::vector<std::string>{docker_root}));
}

}  // namespace
}  // namespace qor::cmd
