#pragma once
// A sandbox for backup, restore and support: a valid configuration, service
// directories, and a fake docker whose containers live in plain directories:
// a database is a text file that pg_dump prints and psql replaces, the bucket
// a directory that the MinIO client lines copy from and to.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {

inline config::Config BackupTestConfig(const std::string& slug) {
  config::Config c = config::NewDefault();
  c.Crypt.Key = "k3yForTheSandboxOnly0123456789ab";
  c.Tenant.Slug = slug;
  c.Services.ManagerMinio.SecretKey = "minio secret 'with' $pecial;chars";
  return c;
}

class BackupSandbox : public Sandbox {
 public:
  BackupSandbox() {
    base::MkdirAll(containers(), 0755);
    AddFake("docker", "d=" + containers() + R"SH(
case "$1" in
  exec)
    shift
    [ "$1" = -e ] && shift 2
    c="$1"; shift
    case "$1" in
      pg_dump)
        if [ -e "$d/slow-dump" ]; then
          sleep 60 & echo $! > "$d/sleep.pid"; touch "$d/dump-started"; wait
        fi
        # Held until the test lets it go (release-dump), for a minute at most.
        if [ -e "$d/hold-dump" ]; then
          echo $$ > "$d/hold.pid"; touch "$d/dump-started"
          for ((i = 0; i < 6000; i++)); do [ -e "$d/release-dump" ] && break; sleep 0.01; done
        fi
        cat "$d/$c.db"; exit 0;;
      psql) cp "$d/$c${@: -1}" "$d/$c.db"; exit 0;;
      sh)
        printf '%s\n' "$3" >> "$d/mc-lines"
        printf '%s' "$QOR_S3_SECRET_KEY" > "$d/secret-seen"
        # The run's directory in the container: the first such name with a blank after it.
        if [[ "$3" =~ (/tmp/s3-backup-[a-z0-9]+)\  ]]; then
          t="${BASH_REMATCH[1]}"; mkdir -p "$d/$c$t"; cp -r "$d/bucket/." "$d/$c$t/"
        elif [[ "$3" =~ (/tmp/s3-restore-[a-z0-9]+)\  ]]; then
          t="${BASH_REMATCH[1]}"; rm -rf "$d/bucket"; cp -r "$d/$c$t" "$d/bucket"
        fi
        exit 0;;
      rm) shift; while [[ "$1" == -* ]]; do shift; done; rm -rf "$d/$c$1"; exit 0;;
    esac;;
  cp)
    if [[ "$2" == *:* ]]; then
      c="${2%%:*}"; p="${2#*:}"; cp -r "$d/$c$p" "$3"
    else
      c="${3%%:*}"; p="${3#*:}"; mkdir -p "$(dirname "$d/$c$p")"; cp -r "$2" "$d/$c$p"
    fi
    exit 0;;
esac
exit 0
)SH");
    AddFake("systemctl", "echo \"status of $2\"; exit 3");
  }

  std::string containers() const { return dir() + "/containers"; }

  void SeedConfig(const std::string& slug) {
    WriteHostFile("/opt/qor/etc/qor.yml", config::Marshal(BackupTestConfig(slug)).value(), 0600);
  }

  // An installed host with data in its databases and bucket.
  void SeedHost() {
    SeedConfig("acme");
    WriteHostFile("/opt/qor/etc/docker-compose-manager.yml", "name: qor-manager\n", 0640);
    WriteHostFile("/opt/qor/etc/docker-compose-worker.yml", "name: qor-worker\n", 0640);
    WriteHostFile("/opt/qor/etc/traefik/config/dynamic.yml", "http: {}\n", 0640);
    WriteHostFile("/etc/zolt/manager/config/.env", "DB_PASSWORD=one\n", 0600);
    WriteHostFile("/etc/zolt/worker-agent/config/.env", "AGENT=1\n", 0600);
    (void)base::WriteFile(containers() + "/manager-db.db", "row 1\nrow 2\n", 0644);
    (void)base::WriteFile(containers() + "/worker-agent-db.db", "agent row\n", 0644);
    (void)base::MkdirAll(containers() + "/bucket/docs", 0755);
    (void)base::WriteFile(containers() + "/bucket/docs/a.txt", "object a\n", 0644);
  }

  // The qorctl command line with `script` (bash) run first inside the
  // sandbox's namespace; the script runs qorctl with "$@" and gets `arg` as $0.
  std::vector<std::string> WrappedCommandLine(const std::vector<std::string>& args, const std::string& script,
                                              const std::string& arg) const {
    return CommandLineVia({"bash", "-c", script, arg}, args);
  }

  // Names in a host directory, one per line, bytewise order.
  std::string HostListing(const std::string& abs) const {
    base::RealProcessRunner r;
    return r.Run(base::Command::Collect({"bash", "-c", "LC_ALL=C ls -A \"$0\" 2>/dev/null || true", HostPath(abs)}))
        .out;
  }

  // Names in a directory of the test's own, one per line, bytewise order.
  static std::string Listing(const std::string& dir) {
    base::RealProcessRunner r;
    return r.Run(base::Command::Collect({"bash", "-c", "LC_ALL=C ls -A \"$0\" 2>/dev/null || true", dir})).out;
  }

  std::string Container(const std::string& rel) const {
    return base::ReadFile(containers() + "/" + rel).value_or("<missing>");
  }

  // The archive path printed by backup.
  static std::string ArchiveFrom(const std::string& out) {
    std::smatch m;
    std::regex re("Backup salvo em: (\\S+)\n");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
};

}  // namespace qor::testing
