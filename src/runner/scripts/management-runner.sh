#!/usr/bin/env bash
# QOR management runner: executes the restart/stop/recreate requests that
# manager-api queues in $MGMT_QUEUE_DIR/queue.ndjson, one JSON object per
# line, and records every outcome in $MGMT_QUEUE_DIR/audit.log.
#
# Runs as root from qor-management-runner.service (started by its timer).
# The queue directory is writable by the container's user, so nothing in it
# is trusted: entries are never opened through a symbolic link, and only
# regular files are read or appended to (GNU dd with nofollow/nonblock does
# every open of an entry that could be replaced).

set -uo pipefail

QUEUE_DIR="${MGMT_QUEUE_DIR:-/opt/qor/var/management-queue}"
COMPOSE_DIR="${MGMT_COMPOSE_DIR:-/opt/qor/etc}"
STOP_TIMEOUT="${MGMT_STOP_TIMEOUT:-30}"

PREFIX_RESTART_CONSOLE="${MGMT_PREFIX_RESTART_CONSOLE:-manager-api}"
PREFIX_SHUTDOWN_CONSOLE="${MGMT_PREFIX_SHUTDOWN_CONSOLE:-manager-api}"
PREFIX_RESTART_WORKER="${MGMT_PREFIX_RESTART_WORKER:-worker-agent}"
PREFIX_SHUTDOWN_WORKER="${MGMT_PREFIX_SHUTDOWN_WORKER:-worker-agent}"
PREFIX_RECREATE_WORKER="${MGMT_PREFIX_RECREATE_WORKER:-worker-agent}"
PREFIX_RESTART_ALERT_REPORT="${MGMT_PREFIX_RESTART_ALERT_REPORT:-alert-report}"
PREFIX_SHUTDOWN_ALERT_REPORT="${MGMT_PREFIX_SHUTDOWN_ALERT_REPORT:-alert-report}"

DOCKER="$(command -v docker 2>/dev/null || true)"
DOCKER="${DOCKER:-/usr/bin/docker}"
JQ="$(command -v jq 2>/dev/null || true)"
JQ="${JQ:-/usr/bin/jq}"

QUEUE_FILE="$QUEUE_DIR/queue.ndjson"
LOCK_FILE="$QUEUE_DIR/.runner.lock"
AUDIT_FILE="$QUEUE_DIR/audit.log"
OUTPUT_LIMIT=500

# Letters and digits are listed rather than given as ranges so that the
# pattern means the same in every locale.
ALNUM='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
TARGET_RE="^[$ALNUM][${ALNUM}_.-]{0,127}\$"

err() { printf 'management-runner: %s\n' "$*" >&2; }

# True when the entry is a regular file reached without a symbolic link.
is_plain_file() { [[ -f "$1" && ! -L "$1" ]]; }
# True when something (anything, even a dangling link) has that name.
entry_exists() { [[ -e "$1" || -L "$1" ]]; }

# Moves a planted entry out of the way (rename never follows links) so that
# the name can be used again, and says so on stderr.
refuse_entry() {
  local path="$1" aside
  aside="$path.refused.$(date -u +%Y%m%d-%H%M%S-%N)"
  if mv -f -T -- "$path" "$aside" 2>/dev/null; then
    err "refusing $path: not a regular file (symbolic link or special file); moved to $aside"
  else
    err "refusing $path: not a regular file (symbolic link or special file); could not move it aside"
  fi
}

# Control characters from a queue line must not forge extra audit records:
# sets the variable named $1 to $2 with CR, LF and TAB written as escapes.
one_line() {
  local s="$2"
  s="${s//$'\r'/\\r}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\t'/\\t}"
  printf -v "$1" '%s' "$s"
}

audit() {
  local id="$1" status="$2" message="$3" now record
  TZ=UTC0 printf -v now '%(%Y-%m-%dT%H:%M:%SZ)T' -1
  record="$now"$'\t'"id=$id"$'\t'"status=$status"$'\t'"$message"
  if ! printf '%s\n' "$record" |
    dd of="$AUDIT_FILE" oflag=append,nofollow,nonblock conv=notrunc bs=65536 status=none 2>/dev/null; then
    err "cannot append to $AUDIT_FILE (not a regular file); record: $record"
  fi
}

# Reads the first $2 bytes of the entry $1 without following a link.
read_entry() {
  dd if="$1" iflag=nofollow,nonblock,count_bytes count="$2" bs=65536 status=none
}

# One jq run per line: a line must hold exactly one JSON value that is
# neither null nor false; then id, action, target and user are read as text
# (missing, null or false read as empty), each followed by a NUL.
JQ_PROGRAM='def field(k): (try .[k] catch null)
  | if . == null or . == false then "" else tostring | gsub("\u0000"; "\\u0000") end;
if length == 1 and .[0] != null and .[0] != false
then .[0] | ("OK", field("id"), field("action"), field("target"), field("user")) | (., "\u0000")
else empty end'

process_line() {
  local line="$1" shown
  [[ -z "$line" ]] && return 0

  local -a fields=()
  mapfile -d '' -t fields < <(printf '%s' "$line" | "$JQ" -j -s "$JQ_PROGRAM" 2>/dev/null)
  if [[ ${#fields[@]} -ne 5 || "${fields[0]}" != OK ]]; then
    one_line shown "${line:0:200}"
    audit "-" rejected "invalid JSON: $shown"
    return 0
  fi

  local id action="${fields[2]}" target="${fields[3]}" user shown
  one_line id "${fields[1]}"
  one_line user "${fields[4]}"

  local verb prefix stack
  case "$action" in
    "Restart Console") verb=restart prefix="$PREFIX_RESTART_CONSOLE" stack=manager ;;
    "Shutdown Console") verb=stop prefix="$PREFIX_SHUTDOWN_CONSOLE" stack=manager ;;
    "Restart Worker") verb=restart prefix="$PREFIX_RESTART_WORKER" stack=worker ;;
    "Shutdown Worker") verb=stop prefix="$PREFIX_SHUTDOWN_WORKER" stack=worker ;;
    "Recreate Worker") verb=recreate prefix="$PREFIX_RECREATE_WORKER" stack=worker ;;
    "Restart Alert Report") verb=restart prefix="$PREFIX_RESTART_ALERT_REPORT" stack=alert-report ;;
    "Shutdown Alert Report") verb=stop prefix="$PREFIX_SHUTDOWN_ALERT_REPORT" stack=alert-report ;;
    *)
      one_line shown "$action"
      audit "$id" rejected "unknown action: $shown"
      return 0
      ;;
  esac

  if ! [[ "$target" =~ $TARGET_RE ]]; then
    one_line shown "$target"
    audit "$id" rejected "invalid target: $shown"
    return 0
  fi
  if [[ "$target" != "$prefix" && "$target" != "$prefix"-* ]]; then
    audit "$id" rejected "target $target does not match prefix $prefix"
    return 0
  fi
  if ! "$DOCKER" inspect --type=container "$target" >/dev/null 2>&1 </dev/null; then
    audit "$id" rejected "container $target not found on host"
    return 0
  fi

  local output rc
  case "$verb" in
    restart)
      output="$("$DOCKER" restart -t "$STOP_TIMEOUT" "$target" 2>&1 </dev/null)"
      rc=$?
      ;;
    stop)
      output="$("$DOCKER" stop -t "$STOP_TIMEOUT" "$target" 2>&1 </dev/null)"
      rc=$?
      ;;
    recreate)
      # The service comes back from its own stack's Compose file and project.
      output="$(
        "$DOCKER" stop -t "$STOP_TIMEOUT" "$target" 2>&1 </dev/null
        "$DOCKER" rm -f "$target" 2>&1 </dev/null
        "$DOCKER" compose -f "$COMPOSE_DIR/docker-compose-$stack.yml" -p "qor-$stack" up -d "$target" 2>&1 </dev/null
      )"
      rc=$?
      ;;
  esac
  output="${output:0:$OUTPUT_LIMIT}"

  if [[ $rc -eq 0 ]]; then
    audit "$id" success "user=$user action=$action target=$target :: $output"
  else
    audit "$id" failed "user=$user action=$action target=$target rc=$rc :: $output"
  fi
}

# Processes the batch until it stops growing: a writer that opened the queue
# file before the rename appends into the batch, and those lines must not be
# removed unprocessed. Complete lines are handled as they come; a last line
# without a line feed waits until the file is quiet.
process_batch() {
  local batch="$1" size prev_size=-1 done_lines=0 n line partial=""
  while :; do
    if ! is_plain_file "$batch"; then
      entry_exists "$batch" && refuse_entry "$batch"
      return 0
    fi
    size="$(stat -c %s -- "$batch" 2>/dev/null)" || return 0
    [[ "$size" == "$prev_size" ]] && break
    prev_size="$size"
    n=0
    line=""
    while IFS= read -r line <&3; do
      n=$((n + 1))
      ((n <= done_lines)) && continue
      process_line "$line"
      done_lines=$n
      line=""
    done 3< <(read_entry "$batch" "$size" 2>/dev/null)
    partial="$line"
  done
  [[ -n "$partial" ]] && process_line "$partial"
  rm -f -- "$batch"
}

main() {
  if [[ ! -d "$QUEUE_DIR" ]]; then
    echo "queue dir missing: $QUEUE_DIR" >&2
    exit 1
  fi

  # The lock file is created without following links, then opened read-only
  # (no creation, no truncation) and checked to be the very file at that name.
  if entry_exists "$LOCK_FILE" && ! is_plain_file "$LOCK_FILE"; then
    refuse_entry "$LOCK_FILE"
  fi
  if ! entry_exists "$LOCK_FILE"; then
    dd of="$LOCK_FILE" oflag=append,nofollow,nonblock conv=notrunc count=0 status=none 2>/dev/null </dev/null
  fi
  if ! is_plain_file "$LOCK_FILE" || ! exec 9<"$LOCK_FILE"; then
    err "cannot open lock file $LOCK_FILE"
    exit 1
  fi
  if [[ "$(stat -L -c %d:%i /proc/self/fd/9 2>/dev/null)" != "$(stat -c %d:%i -- "$LOCK_FILE" 2>/dev/null)" ]] ||
    ! is_plain_file "$LOCK_FILE"; then
    err "refusing $LOCK_FILE: replaced while being opened"
    exit 1
  fi
  if ! flock -n -x 9; then
    exit 0
  fi

  if [[ ! -x "$DOCKER" ]]; then
    echo "docker not found at $DOCKER" >&2
    exit 1
  fi
  if [[ ! -x "$JQ" ]]; then
    echo "jq not found at $JQ" >&2
    exit 1
  fi
  if ! [[ "$STOP_TIMEOUT" =~ ^[0123456789]+$ ]]; then
    echo "invalid MGMT_STOP_TIMEOUT: $STOP_TIMEOUT" >&2
    exit 1
  fi

  if entry_exists "$AUDIT_FILE" && ! is_plain_file "$AUDIT_FILE"; then
    refuse_entry "$AUDIT_FILE"
  fi

  entry_exists "$QUEUE_FILE" || exit 0
  if ! is_plain_file "$QUEUE_FILE"; then
    refuse_entry "$QUEUE_FILE"
    exit 0
  fi

  local batch
  batch="$QUEUE_DIR/processing.$(date -u +%Y%m%d-%H%M%S-%N).ndjson"
  mv -T -- "$QUEUE_FILE" "$batch" 2>/dev/null || exit 0

  process_batch "$batch"
  exit 0
}

main "$@"
