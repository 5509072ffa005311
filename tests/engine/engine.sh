#!/usr/bin/env bash
# The engine suite's own Docker engine and registry. Everything lives under
# $QOR_ENGINE_CACHE (images, build cache, the Debian base) and the state
# directory the suite names; nothing touches the machine's own Docker.
#
#   engine.sh base                     the debootstrap base, made once
#   engine.sh start STATE OPT PORT     dockerd (sees OPT as /opt) and a registry on 127.0.0.1:PORT
#   engine.sh images STATE REGISTRY TAG NEXT BROKEN
#                                      builds the stand-ins, pushes them, drops the local tags:
#                                      the platform's images under TAG and NEXT, and under
#                                      BROKEN the same but a worker agent that never becomes healthy
#   engine.sh registry-stop STATE      stops the registry only
#   engine.sh stop STATE               removes every container, stops both
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cache="${QOR_ENGINE_CACHE:-/var/cache/qor-engine}"
# Debian packages of the shared base: every stand-in runs on them.
base_packages=postgresql-15,redis-server,redis-tools,python3,python3-psycopg2,python3-yaml,openssl,procps,ca-certificates
base_tar="$cache/base-bookworm-$(printf %s "$base_packages" | sha256sum | cut -c1-12).tar"

log() { printf 'engine: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# Debian's client, whatever else is first on PATH.
docker_at() { /usr/bin/docker -H "unix://$1/docker.sock" "${@:2}"; }

debian_mirror() {
  local uri
  uri="$(awk 'tolower($1)=="uris:" {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
  [ -n "$uri" ] || uri="$(awk '$1=="deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)"
  echo "${uri:-http://deb.debian.org/debian}"
}

cmd_base() {
  [ -s "$base_tar" ] && return 0
  mkdir -p "$cache"
  local root
  root="$(mktemp -d "$cache/rootfs.XXXXXX")"
  log "debootstrap bookworm (once; cached in $base_tar)"
  if ! debootstrap --variant=minbase --include="$base_packages" bookworm "$root" "$(debian_mirror)" >"$root.log" 2>&1; then
    tail -20 "$root.log" >&2
    rm -rf "$root" "$root.log"
    die "debootstrap failed"
  fi
  # The packages' own servers must not start at image build: the stand-ins start them.
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  tar -C "$root" --numeric-owner -cf "$base_tar.tmp" .
  mv "$base_tar.tmp" "$base_tar"
  rm -rf "$root" "$root.log"
}

wait_for() {
  local what="$1" tries="$2"
  shift 2
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  die "$what did not come up"
}

cmd_start() {
  local state="$1" opt="$2" port="$3" t0=$SECONDS
  mkdir -p "$state" "$cache/docker" "$state/exec" "$cache/registry"
  # dockerd resolves bind-mount sources in its own mount namespace: there the
  # sandbox's /opt is the directory qorctl writes through.
  local driver=overlay2
  grep -qw overlay /proc/filesystems || driver=vfs
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private bash -c '
    set -e
    mount --make-rprivate /
    mount --bind "$1" /opt
    exec dockerd --data-root "$2" --exec-root "$3/exec" -H "unix://$3/docker.sock" --pidfile "$3/dockerd.pid" \
      --iptables=false --ip6tables=false --storage-driver "$4" \
      --containerd-namespace qor-engine --containerd-plugins-namespace qor-engine-plugins \
      --registry-mirror "http://127.0.0.1:$5" --insecure-registry "127.0.0.1:$5"
  ' engine "$opt" "$cache/docker" "$state" "$driver" "$port" >"$state/dockerd.log" 2>&1 &
  echo $! >"$state/dockerd.unshare.pid"
  wait_for dockerd 120 docker_at "$state" info || { tail -30 "$state/dockerd.log" >&2; exit 1; }
  log "dockerd: $((SECONDS - t0)) s"
  t0=$SECONDS

  cat >"$state/registry.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $cache/registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
YML
  docker-registry serve "$state/registry.yml" >"$state/registry.log" 2>&1 &
  echo $! >"$state/registry.pid"
  wait_for registry 60 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || { tail -30 "$state/registry.log" >&2; exit 1; }
  log "registry: $((SECONDS - t0)) s"
  # What an earlier run that was cut short left behind.
  clean "$state"
}

clean() {
  local state="$1" ids
  ids="$(docker_at "$state" ps -aq)"
  [ -z "$ids" ] || xargs /usr/bin/docker -H "unix://$state/docker.sock" rm -f -v <<<"$ids" >/dev/null
  docker_at "$state" volume prune -f >/dev/null
  docker_at "$state" network prune -f >/dev/null
}

# name[:tag] -> directory of its Dockerfile and build arguments. QOR/ names
# the platform's own images: their tags are the suite's.
stand_ins() {
  cat <<LIST
library/postgres:15 postgres
library/redis:6.0.9 redis
library/redis:7.0 redis
minio/minio:latest objstore ROLE=minio
minio/mc:latest objstore ROLE=mc
library/traefik:v3.3 balancer
QOR/qorvane/manager-api app ROLE=manager-api
QOR/qorvane/manager-frontend app ROLE=manager-frontend
QOR/qorvane/worker-agent app ROLE=worker-agent
QOR/qorvane/alert-report app ROLE=alert-report
LIST
}

# The platform image that, under the broken tag, never becomes healthy.
broken_image=qorvane/worker-agent

build() {
  local state="$1" ref="$2" dir="$3" arg
  shift 3
  local cmd=(build -q -t "$ref" --network none)
  for arg in "$@"; do cmd+=(--build-arg "$arg"); done
  docker_at "$state" "${cmd[@]}" "$here/images/$dir" >/dev/null
}

# Pushes the local image REF as TARGET; neither name stays on the engine.
push_as() {
  local state="$1" ref="$2" target="$3"
  [ "$target" = "$ref" ] || docker_at "$state" tag "$ref" "$target"
  docker_at "$state" push -q "$target" >/dev/null
  docker_at "$state" rmi "$target" >/dev/null
}

cmd_images() {
  local state="$1" registry="$2" tag="$3" next="$4" broken="$5" port t0 all
  port="${registry##*:}"
  all=$SECONDS
  t0=$SECONDS
  cmd_base
  log "base Debian: $((SECONDS - t0)) s"
  if ! docker_at "$state" image inspect qor-engine/base:bookworm >/dev/null 2>&1; then
    t0=$SECONDS
    docker_at "$state" import "$base_tar" qor-engine/base:bookworm >/dev/null
    log "base importada: $((SECONDS - t0)) s"
  fi
  # Tags an earlier run left (its registry had another port): only the base stays.
  docker_at "$state" images --format '{{.Repository}}:{{.Tag}}' | grep -v '^qor-engine/' |
    xargs -r /usr/bin/docker -H "unix://$state/docker.sock" rmi >/dev/null || true
  local ref dir args repo
  while read -r ref dir args; do
    t0=$SECONDS
    # shellcheck disable=SC2086 # build arguments, one word each
    case "$ref" in
      QOR/*)
        repo="$registry/${ref#QOR/}"
        build "$state" "$repo:build" "$dir" $args
        push_as "$state" "$repo:build" "$repo:$tag"
        push_as "$state" "$repo:build" "$repo:$next"
        if [ "${ref#QOR/}" = "$broken_image" ]; then
          build "$state" "$repo:broken" "$dir" $args HEALTH=never
          push_as "$state" "$repo:broken" "$repo:$broken"
          docker_at "$state" rmi "$repo:broken" >/dev/null
        else
          push_as "$state" "$repo:build" "$repo:$broken"
        fi
        docker_at "$state" rmi "$repo:build" >/dev/null
        ;;
      *)
        # Docker Hub's images reach the engine through the registry as a mirror.
        build "$state" "$ref" "$dir" $args
        push_as "$state" "$ref" "127.0.0.1:$port/$ref"
        docker_at "$state" rmi "$ref" >/dev/null
        ;;
    esac
    log "imagem ${ref#QOR/}: $((SECONDS - t0)) s"
  done < <(stand_ins)
  log "imagens: $((SECONDS - all)) s"
}

stop_pid() {
  local f="$1" pid
  [ -f "$f" ] || return 0
  pid="$(cat "$f")"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$f"
}

cmd_registry_stop() { stop_pid "$1/registry.pid"; }

cmd_stop() {
  local state="$1"
  if docker_at "$state" info >/dev/null 2>&1; then clean "$state" || true; fi
  stop_pid "$state/registry.pid"
  [ -f "$state/dockerd.pid" ] && stop_pid "$state/dockerd.pid"
  stop_pid "$state/dockerd.unshare.pid"
}

case "${1:-}" in
  base) cmd_base ;;
  start) cmd_start "$2" "$3" "$4" ;;
  images) cmd_images "$2" "$3" "$4" "$5" "$6" ;;
  registry-stop) cmd_registry_stop "$2" ;;
  stop) cmd_stop "$2" ;;
  *) die "uso: engine.sh base|start|images|registry-stop|stop" ;;
esac
