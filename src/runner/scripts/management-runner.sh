#!/usr/bin/env bash
# QOR management runner: executes the restart/stop/recreate requests that
# manager-api queues in $MGMT_QUEUE_DIR/queue.ndjson, one JSON object per
# line, and records every outcome in $MGMT_QUEUE_DIR/audit.log.
#
# Runs as root from qor-management-runner.service (started by its timer).
# The queue directory is writable by the container's user, so nothing in it
# is trusted: entries are never opened through a symbolic link, and only
# regular files are read or appended to (GNU dd with nofollow/nonblock does
# every open of an entry that could be replaced), a batch must have exactly
# one link and belong to root or to the directory's owner, and the lock
# lives outside the directory, where only root can write.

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
LOCK_DIR="${MGMT_LOCK_DIR:-${RUNTIME_DIRECTORY:-/run/qor-management-runner}}"
LOCK_FILE="$LOCK_DIR/runner.lock"
AUDIT_FILE="$QUEUE_DIR/audit.log"
OUTPUT_LIMIT=500
# A batch that keeps growing is read again at most this many times.
MAX_PASSES="${MGMT_MAX_PASSES:-20}"
[[ "$MAX_PASSES" =~ ^[123456789][0123456789]{0,3}$ ]] || MAX_PASSES=20

# Letters and digits are listed rather than given as ranges so that the
# pattern means the same in every locale.
ALNUM='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
TARGET_RE="^[$ALNUM][${ALNUM}_.-]{0,127}\$"

err() { printf 'management-runner: %s\n' "$*" >&2; }

# True when the entry is a regular file reached without a symbolic link.
is_plain_file() { [[ -f "$1" && ! -L "$1" ]]; }
# True when something (anything, even a dangling link) has that name.
entry_exists() { [[ -e "$1" || -L "$1" ]]; }

# True when the batch $1 may be read: a regular file reached without a link,
# with exactly one name (a hard link to audit.log would make every rejected
# line grow the very file being read) and owned by root or by the owner of
# the queue directory.
is_batch_file() {
  is_plain_file "$1" || return 1
  local links owner
  read -r links owner < <(stat -c '%h %u' -- "$1" 2>/dev/null) || return 1
  [[ "$links" == 1 ]] || return 1
  [[ "$owner" == 0 || "$owner" == "$QUEUE_OWNER" ]]
}

# Moves a planted entry out of the way (rename never follows links) so that
# the name can be used again, and says so on stderr.
refuse_entry() {
  local path="$1" aside
  aside="$path.refused.$(date -u +%Y%m%d-%H%M%S-%N)"
  if mv -f -T -- "$path" "$aside" 2>/dev/null; then
    err "refusing $path: not a regular file of its own (link, special file or foreign owner); moved to $aside"
  else
    err "refusing $path: not a regular file of its own (link, special file or foreign owner); could not move it aside"
  fi
}

# Every control character, listed one by one (no range, whatever the locale).
CONTROL=$'\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f'
CONTROL+=$'\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f'

# Sets the variable named $1 to $2 with control characters written as
# escapes (\r, \n, \t, else \xHH), except those listed in $3: a queue line
# can neither forge extra audit records nor send terminal sequences to
# whoever reads the log.
escape_controls() {
  local s="$2" keep="${3:-}" out="" c i code
  if [[ "$s" != *["$CONTROL"]* ]]; then
    printf -v "$1" '%s' "$s"
    return 0
  fi
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    if [[ "$CONTROL" != *"$c"* || (-n "$keep" && "$keep" == *"$c"*) ]]; then
      out+="$c"
      continue
    fi
    case "$c" in
      $'\r') out+='\r' ;;
      $'\n') out+='\n' ;;
      $'\t') out+='\t' ;;
      *)
        printf -v code '\\x%02x' "'$c"
        out+="$code"
        ;;
    esac
  done
  printf -v "$1" '%s' "$out"
}

# A field of a queue line, on one line and without control characters.
one_line() { escape_controls "$1" "$2"; }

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

# Data services (database, cache, object storage) are never a target, even
# when a configured prefix would admit them.
DATA_WORD_RE='(^|-)(db|database|postgres|postgresql|redis|cache|minio|s3|storage)(-|$)'

# True when $1 names the application container $2 of stack $3: the plain
# container name, one of its numbered replicas (`name-2`), or the name
# Compose gives by default (`qor-<stack>-<name>-1`).
allowed_target() {
  local target="$1" prefix="$2" stack="$3" name="$1"
  [[ "$name" == "qor-$stack-$prefix-"* ]] && name="${name#"qor-$stack-"}"
  if [[ "$name" != "$prefix" ]]; then
    [[ "$name" == "$prefix-"* ]] || return 1
    [[ "${name#"$prefix-"}" =~ ^[123456789][0123456789]{0,5}$ ]] || return 1
  fi
  ! [[ "$target" =~ $DATA_WORD_RE ]]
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
  one_line action "$action"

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
      audit "$id" rejected "unknown action: $action"
      return 0
      ;;
  esac

  if ! [[ "$target" =~ $TARGET_RE ]]; then
    one_line shown "$target"
    audit "$id" rejected "invalid target: $shown"
    return 0
  fi
  if ! allowed_target "$target" "$prefix" "$stack"; then
    audit "$id" rejected "target $target is not an application container of $prefix"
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
  # Line breaks and tabs of the output are kept; other controls are escaped.
  escape_controls output "${output:0:$OUTPUT_LIMIT}" $'\n\t'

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
  local batch="$1" size prev_size=-1 done_lines=0 n line partial="" passes=0
  while :; do
    if ! is_batch_file "$batch"; then
      entry_exists "$batch" && refuse_entry "$batch"
      return 0
    fi
    if ((++passes > MAX_PASSES)); then
      err "batch $batch still growing after $MAX_PASSES reads; the rest stays unprocessed"
      refuse_entry "$batch"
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

  QUEUE_OWNER="$(stat -c %u -- "$QUEUE_DIR" 2>/dev/null)" || QUEUE_OWNER=0

  # The lock lives where only root writes: a lock file that the container's
  # user could open would let it hold the lock forever.
  if [[ ! -d "$LOCK_DIR" ]] && ! mkdir -p -m 0700 -- "$LOCK_DIR" 2>/dev/null; then
    err "cannot create lock directory $LOCK_DIR"
    exit 1
  fi
  local lock_dir_owner lock_dir_mode
  read -r lock_dir_owner lock_dir_mode < <(stat -L -c '%u %a' -- "$LOCK_DIR" 2>/dev/null)
  if [[ "$lock_dir_owner" != "$(id -u)" ]] || (((8#${lock_dir_mode:-777} & 8#022) != 0)); then
    err "refusing lock directory $LOCK_DIR: must belong to $(id -un) and be writable by no one else"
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

  # The log, too, must be a file of its own: never appended to through a
  # link nor through a second name that could be read as a batch.
  if entry_exists "$AUDIT_FILE" &&
    { ! is_plain_file "$AUDIT_FILE" || [[ "$(stat -c %h -- "$AUDIT_FILE" 2>/dev/null)" != 1 ]]; }; then
    refuse_entry "$AUDIT_FILE"
  fi

  entry_exists "$QUEUE_FILE" || exit 0
  if ! is_batch_file "$QUEUE_FILE"; then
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
