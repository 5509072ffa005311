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
# and the record of progress live outside the directory, where only root
# can write.
#
# The work of one run is bounded whatever the queue holds: a batch is read
# up to MGMT_MAX_BATCH_BYTES and MGMT_MAX_BATCH_LINES (the rest is set aside
# and audited), a line longer than MGMT_MAX_LINE_BYTES is rejected before it
# is parsed, every line read in one pass over the batch is judged by one jq
# run (not one per line), and escaping is linear in the length of the text.
#
# A recreate removes a container and brings its Compose service back: it
# acts only on a container whose own Compose labels name a service of its
# stack's project that the stack's Compose file still has, and it stops and
# removes that very container (by id), never another that took its name.
#
# A run that is stopped half-way (a kill, a reboot) leaves its batch behind;
# the next run takes it up where the record of progress says it stopped,
# before the new queue. A request whose command was running at the stop is
# recorded as interrupted and not run again.

set -uo pipefail
# Lengths, cuts and offsets count bytes, whatever the host's locale.
export LC_ALL=C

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
# Kept across reboots: which batch is being worked on and how far it got.
STATE_DIR="${MGMT_STATE_DIR:-${STATE_DIRECTORY:-/var/lib/qor-management-runner}}"
PROGRESS_FILE="$STATE_DIR/progress"
WORK_FILE="$STATE_DIR/batch.work"
AUDIT_FILE="$QUEUE_DIR/audit.log"
OUTPUT_LIMIT=500
SHOWN_LIMIT=200

# A positive whole number from the environment, else the default.
setting() {
  local value="$1" default="$2"
  if [[ "$value" =~ ^[123456789][0123456789]{0,8}$ ]]; then
    printf '%s' "$value"
  else
    printf '%s' "$default"
  fi
}
# A batch that keeps growing is read again at most this many times.
MAX_PASSES="$(setting "${MGMT_MAX_PASSES:-}" 20)"
# Far above what the API queues in a minute (a request is ~200 bytes).
MAX_LINE_BYTES="$(setting "${MGMT_MAX_LINE_BYTES:-}" 8192)"
MAX_BATCH_BYTES="$(setting "${MGMT_MAX_BATCH_BYTES:-}" 1048576)"
MAX_BATCH_LINES="$(setting "${MGMT_MAX_BATCH_LINES:-}" 1000)"
# Leftover batches taken up by one run; any others wait for the next.
MAX_LEFTOVERS=10

# Letters and digits are listed rather than given as ranges so that the
# pattern means the same in every locale.
ALNUM='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
TARGET_RE="^[$ALNUM][${ALNUM}_.-]{0,127}\$"
DIGIT='0123456789'
BATCH_NAME_RE="^processing\\.[$DIGIT]{8}-[$DIGIT]{6}-[$DIGIT]{9}\\.ndjson\$"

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

# Moves a batch whose rest is not processed aside, kept for whoever wants
# to look at it; prints the new name.
set_aside() {
  local path="$1" aside
  aside="$path.refused.$(date -u +%Y%m%d-%H%M%S-%N)"
  if mv -f -T -- "$path" "$aside" 2>/dev/null; then
    printf '%s' "${aside##*/}"
  else
    rm -f -- "$path"
    printf '%s' "(removed: could not be moved aside)"
  fi
}

# Creates the directory $1 (0700) when missing and checks that it belongs to
# the user running the script and that no one else may write into it.
private_dir() {
  local dir="$1" what="$2" owner mode
  if [[ ! -d "$dir" ]] && ! (umask 077 && mkdir -p -- "$dir" 2>/dev/null); then
    err "cannot create $what directory $dir"
    exit 1
  fi
  read -r owner mode < <(stat -L -c '%u %a' -- "$dir" 2>/dev/null)
  if [[ "${owner:-}" != "$(id -u)" ]] || (((8#${mode:-777} & 8#022) != 0)); then
    err "refusing $what directory $dir: must belong to $(id -un) and be writable by no one else"
    exit 1
  fi
}

# Control characters (C0, DEL and C1) are written as escapes (\r, \n, \t,
# else \xHH), and a backslash as two: a queue line can neither forge extra
# audit records nor send terminal sequences to whoever reads the log, and a
# typed "\t" never reads as an escaped tab. jq does the work in one pass over
# the text, so that its cost grows with the length of the text and no faster.
# shellcheck disable=SC2016 # a jq program: $d is jq's
JQ_ESCAPE='def hex2: "0123456789abcdef" as $d
  | $d[(. / 16 | floor):(. / 16 | floor) + 1] + $d[(. % 16):(. % 16) + 1];
def ctl: . < 32 or . == 127 or (. >= 128 and . < 160) or . == 92;
def escch: if . == 92 then 92, 92 elif . == 10 then 92, 110 elif . == 13 then 92, 114
  elif . == 9 then 92, 116 else ("\\x" + hex2 | explode[]) end;
def has_ctl: test("[\u0000-\u001f\u007f-\u009f\\\\]");
def esc: if has_ctl then [explode[] | if ctl then escch else . end] | implode else . end;
def esc_keep_lines: if has_ctl
  then [explode[] | if ctl and . != 10 and . != 9 then escch else . end] | implode
  else . end;'

# Sets the variable named $1 to the text $2 escaped; with "lines" as $3,
# line breaks and tabs are kept (command output).
escape_text() {
  local filter=esc out
  [[ "${3:-}" == lines ]] && filter=esc_keep_lines
  # The trailing "." keeps line breaks at the end from being dropped.
  out="$(printf '%s' "$2" | "$JQ" -R -s -j "$JQ_ESCAPE $filter" 2>/dev/null && printf .)" || out="(unreadable)."
  printf -v "$1" '%s' "${out%.}"
}

# Audit records wait in AUDIT_PENDING while BUFFER_AUDIT is set (the lines
# of one pass), and are appended together with the record of progress: a
# queue of refused lines costs no process per line.
AUDIT_PENDING=""
BUFFER_AUDIT=0

audit() {
  local id="$1" status="$2" message="$3" now
  TZ=UTC0 printf -v now '%(%Y-%m-%dT%H:%M:%SZ)T' -1
  AUDIT_PENDING+="$now"$'\t'"id=$id"$'\t'"status=$status"$'\t'"$message"$'\n'
  ((BUFFER_AUDIT)) || flush_audit
}

flush_audit() {
  [[ -n "$AUDIT_PENDING" ]] || return 0
  if ! printf '%s' "$AUDIT_PENDING" |
    dd of="$AUDIT_FILE" oflag=append,nofollow,nonblock conv=notrunc bs=65536 status=none 2>/dev/null; then
    err "cannot append to $AUDIT_FILE (not a regular file); records: ${AUDIT_PENDING%$'\n'}"
  fi
  AUDIT_PENDING=""
}

# Copies $3 bytes of the entry $1 from byte $2 on, without following a
# link, into the private work file; a NUL byte (which a shell variable
# cannot hold, and which no JSON text contains) is read as 0x01, so that
# every byte of the batch keeps its place.
copy_range() {
  dd if="$1" iflag=nofollow,nonblock,skip_bytes,count_bytes skip="$2" count="$3" bs=65536 status=none 2>/dev/null |
    tr '\000' '\001' >"$WORK_FILE"
}

# Which batch is being worked on, how far (bytes of whole lines done) and
# whether the request at that offset is running. Replaced by a rename, so a
# kill leaves either the old record or the new one.
save_progress() {
  printf '%s %s %s\n' "$BATCH_NAME" "$1" "$2" >"$PROGRESS_FILE.new" &&
    mv -f -T -- "$PROGRESS_FILE.new" "$PROGRESS_FILE"
}
clear_progress() { rm -f -- "$PROGRESS_FILE" "$PROGRESS_FILE.new" "$WORK_FILE"; }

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

# A label value as the audit log may show it: it is read from a container,
# so it is shown only when it is a plain name.
shown_label() {
  if [[ -z "$1" ]]; then
    printf '(none)'
  elif [[ "$1" =~ $TARGET_RE ]]; then
    printf '%s' "$1"
  else
    printf '(not a plain name)'
  fi
}

# For a recreate: finds the container $1 and the Compose service it belongs
# to, from the container's own labels, before anything is touched. The
# service must be an application service ($2, the prefix) of the project of
# stack $3 that the stack's Compose file still defines, or Compose could not
# bring back what the recreate removes. Sets MAPPED_ID (the container's id:
# the stop and the removal act on the container looked at, not on whatever
# has the name by then) and MAPPED_SERVICE; else sets MAPPED_WHY and
# returns 1, or 2 when there is no such container.
map_to_service() {
  local target="$1" prefix="$2" stack="$3" info project service services
  MAPPED_ID="" MAPPED_SERVICE="" MAPPED_WHY=""
  if ! info="$("$DOCKER" inspect --type=container \
    --format '{{.Id}}|{{index .Config.Labels "com.docker.compose.project"}}|{{index .Config.Labels "com.docker.compose.service"}}' \
    "$target" 2>/dev/null </dev/null)"; then
    return 2
  fi
  if ! [[ "$info" =~ ^([0123456789abcdef]{64})\|([^|]*)\|([^|]*)$ ]]; then
    MAPPED_WHY="its Compose labels cannot be read"
    return 1
  fi
  MAPPED_ID="${BASH_REMATCH[1]}" project="${BASH_REMATCH[2]}" service="${BASH_REMATCH[3]}"
  if [[ "$project" != "qor-$stack" || ! "$service" =~ $TARGET_RE ]] ||
    ! allowed_target "$service" "$prefix" "$stack"; then
    MAPPED_WHY="its Compose labels name project $(shown_label "$project") and service $(shown_label "$service"), not a $prefix service of qor-$stack"
    return 1
  fi
  if ! services="$("$DOCKER" compose -f "$COMPOSE_DIR/docker-compose-$stack.yml" -p "qor-$stack" \
    config --services 2>/dev/null </dev/null)"; then
    MAPPED_WHY="the services of $COMPOSE_DIR/docker-compose-$stack.yml cannot be read"
    return 1
  fi
  if ! grep -qxF -- "$service" <<<"$services"; then
    MAPPED_WHY="its service $service is not in $COMPOSE_DIR/docker-compose-$stack.yml"
    return 1
  fi
  MAPPED_SERVICE="$service"
}

# One jq run judges every line of a pass. Each input line is a line of the
# batch behind a mark: "J" for a line to read as a request, "L" for the
# shown start of a line too long to parse. For each, five fields, each
# followed by a NUL (escaping leaves no NUL inside a field):
#   OK, id, action, target, user: a line holding exactly one JSON value that
#     is neither null nor false; the four keys read as text (missing, null
#     or false read as empty), escaped;
#   BAD, the line's first characters escaped, "", "", "": any other line;
#   LONG, the shown start escaped, "", "", "": a line too long.
# shellcheck disable=SC2016 # a jq program: $shown is jq's
JQ_PROGRAM="$JQ_ESCAPE"'
def field(k): (try .[k] catch null) | if . == null or . == false then "" else tostring | esc end;
.[1:] as $text
| if startswith("L") then ("LONG", ($text | esc), "", "", "")
  else ($text | try fromjson catch null) as $v
  | if $v == null or $v == false then ("BAD", ($text | .[:$shown] | esc), "", "", "")
    else $v | ("OK", field("id"), field("action"), field("target"), field("user")) end
  end
| (., "\u0000")'

# Judges the lines of the array TO_JUDGE (none empty) in one jq run and sets
# JUDGED to their fields, five per line, in order. Lines jq left without
# their five (it died) get none: process_line rejects them.
judge_lines() {
  local -a prepared=()
  local line
  JUDGED=()
  ((${#TO_JUDGE[@]} == 0)) && return 0
  for line in "${TO_JUDGE[@]}"; do
    if ((${#line} > MAX_LINE_BYTES)); then
      prepared+=("L${line:0:SHOWN_LIMIT}")
    else
      prepared+=("J$line")
    fi
  done
  mapfile -d '' -t JUDGED < <(printf '%s\n' "${prepared[@]}" |
    "$JQ" -R -j --argjson shown "$SHOWN_LIMIT" "$JQ_PROGRAM" 2>/dev/null)
  if ((${#JUDGED[@]} != 5 * ${#TO_JUDGE[@]})); then
    err "jq gave ${#JUDGED[@]} fields for ${#TO_JUDGE[@]} lines; the lines it did not judge are rejected"
    # Only whole judgements, and never more than there are lines.
    local whole=$((${#JUDGED[@]} / 5))
    ((whole > ${#TO_JUDGE[@]})) && whole=0
    JUDGED=("${JUDGED[@]:0:$((whole * 5))}")
  fi
}

# The start of a line shown without jq: a backslash doubled, every byte that
# is not printable ASCII written as "?".
plain_shown() {
  local text="${1:0:SHOWN_LIMIT}"
  text="${text//\\/\\\\}"
  printf '%s' "${text//[^[:print:]]/?}"
}

# Set for the first line of a batch taken up whose command was running when
# the previous run stopped.
INTERRUPTED_LINE=0
# Where the current line starts in the batch (for the record of progress).
LINE_OFFSET=0
# Set by process_line when the line ran a command.
LINE_RAN=0

# Acts on the line $1 (not empty) as judged: its five fields follow.
process_line() {
  local line="$1" tag="${2:-}"
  local interrupted="$INTERRUPTED_LINE"
  INTERRUPTED_LINE=0

  case "$tag" in
    OK) ;;
    LONG)
      audit "-" rejected "line longer than $MAX_LINE_BYTES bytes (${#line}): $3"
      return 0
      ;;
    BAD)
      audit "-" rejected "invalid JSON: $3"
      return 0
      ;;
    *)
      audit "-" rejected "not judged (jq failed): $(plain_shown "$line")"
      return 0
      ;;
  esac

  local id="$3" action="$4" target="$5" user="$6"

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

  # The fields are escaped: a target with a control character or a
  # backslash carries a backslash now, which the pattern refuses.
  if ! [[ "$target" =~ $TARGET_RE ]]; then
    audit "$id" rejected "invalid target: $target"
    return 0
  fi
  if ! allowed_target "$target" "$prefix" "$stack"; then
    audit "$id" rejected "target $target is not an application container of $prefix"
    return 0
  fi
  if ((interrupted)); then
    # Running it again could wedge every run to come on the same command.
    audit "$id" failed "user=$user action=$action target=$target rc=interrupted :: the runner was stopped while this request ran; its outcome is unknown and it is not run again"
    return 0
  fi
  if [[ "$verb" == recreate ]]; then
    map_to_service "$target" "$prefix" "$stack"
    case $? in
      0) ;;
      2)
        audit "$id" rejected "container $target not found on host"
        return 0
        ;;
      *)
        audit "$id" rejected "container $target is not recreated: $MAPPED_WHY; nothing was stopped or removed"
        return 0
        ;;
    esac
  elif ! "$DOCKER" inspect --type=container "$target" >/dev/null 2>&1 </dev/null; then
    audit "$id" rejected "container $target not found on host"
    return 0
  fi

  # What was refused before is on record before the command runs.
  flush_audit
  save_progress "$LINE_OFFSET" running
  LINE_RAN=1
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
      # The container looked at goes; its service comes back from its own
      # stack's Compose file and project.
      output="$(
        "$DOCKER" stop -t "$STOP_TIMEOUT" "$MAPPED_ID" 2>&1 </dev/null
        "$DOCKER" rm -f "$MAPPED_ID" 2>&1 </dev/null
        "$DOCKER" compose -f "$COMPOSE_DIR/docker-compose-$stack.yml" -p "qor-$stack" up -d "$MAPPED_SERVICE" 2>&1 </dev/null
      )"
      rc=$?
      ;;
  esac
  # Line breaks and tabs of the output are kept; other controls are escaped.
  escape_text output "${output:0:OUTPUT_LIMIT}" lines

  if [[ $rc -eq 0 ]]; then
    audit "$id" success "user=$user action=$action target=$target :: $output"
  else
    audit "$id" failed "user=$user action=$action target=$target rc=$rc :: $output"
  fi
}

# Ends a batch whose rest will not be processed: the file is set aside and
# the audit log says from where and why.
cut_batch() {
  local batch="$1" offset="$2" reason="$3" aside
  aside="$(set_aside "$batch")"
  err "$batch: $reason; from byte $offset on not processed, kept as $aside"
  audit "-" rejected "batch $BATCH_NAME: $reason; from byte $offset on not processed, kept as $aside"
  clear_progress
}

# Processes the batch $1 from byte $2 on until it stops growing: a writer
# that opened the queue file before the rename appends into the batch, and
# those lines must not be removed unprocessed. Complete lines are handled as
# they come; a last line without a line feed waits until the file is quiet.
# Each pass reads only the bytes not yet handled, never past the batch limit.
process_batch() {
  local batch="$1" offset="$2" size prev_size=-1 limit line partial="" passes=0 lines=0 judged
  local -a pass_lines
  BATCH_NAME="${batch##*/}"
  if ((INTERRUPTED_LINE)); then
    save_progress "$offset" running
  else
    save_progress "$offset" idle
  fi
  while :; do
    if ! is_batch_file "$batch"; then
      entry_exists "$batch" && refuse_entry "$batch"
      clear_progress
      return 0
    fi
    if ((++passes > MAX_PASSES)); then
      err "batch $batch still growing after $MAX_PASSES reads; the rest stays unprocessed"
      refuse_entry "$batch"
      clear_progress
      return 0
    fi
    size="$(stat -c %s -- "$batch" 2>/dev/null)" || return 0
    [[ "$size" == "$prev_size" ]] && break
    prev_size="$size"
    limit="$size"
    ((limit > MAX_BATCH_BYTES)) && limit="$MAX_BATCH_BYTES"
    partial=""
    if ((offset < limit)); then
      copy_range "$batch" "$offset" $((limit - offset))
      # The complete lines read this pass; those within the line limit are
      # judged together, in one jq run.
      pass_lines=()
      line=""
      while IFS= read -r -u 3 line; do
        pass_lines+=("$line")
        line=""
      done 3<"$WORK_FILE"
      partial="$line"
      TO_JUDGE=()
      for line in "${pass_lines[@]}"; do
        ((lines + ${#TO_JUDGE[@]} >= MAX_BATCH_LINES)) && break
        [[ -n "$line" ]] && TO_JUDGE+=("$line")
      done
      judge_lines
      judged=0
      # Records and progress are written after each command and at the end
      # of the pass; a run stopped in between judges the refused lines since
      # the last command again, and records them once.
      BUFFER_AUDIT=1
      for line in "${pass_lines[@]}"; do
        if [[ -n "$line" ]]; then
          if ((lines >= MAX_BATCH_LINES)); then
            BUFFER_AUDIT=0
            flush_audit
            cut_batch "$batch" "$offset" "more than $MAX_BATCH_LINES lines"
            return 0
          fi
          LINE_OFFSET="$offset"
          LINE_RAN=0
          process_line "$line" "${JUDGED[@]:judged*5:5}"
          judged=$((judged + 1))
          lines=$((lines + 1))
          offset=$((offset + ${#line} + 1))
          if ((LINE_RAN)); then
            flush_audit
            save_progress "$offset" idle
          fi
        else
          offset=$((offset + 1))
        fi
      done
      BUFFER_AUDIT=0
      flush_audit
      save_progress "$offset" idle
    fi
    if ((size > MAX_BATCH_BYTES)); then
      cut_batch "$batch" "$offset" "larger than $MAX_BATCH_BYTES bytes ($size)"
      return 0
    fi
  done
  if [[ -n "$partial" ]]; then
    if ((lines >= MAX_BATCH_LINES)); then
      cut_batch "$batch" "$offset" "more than $MAX_BATCH_LINES lines"
      return 0
    fi
    LINE_OFFSET="$offset"
    TO_JUDGE=("$partial")
    judge_lines
    process_line "$partial" "${JUDGED[@]}"
  fi
  rm -f -- "$batch"
  clear_progress
}

# Takes up the batches that stopped runs left behind, oldest first, from
# where the record of progress says each stopped.
take_up_leftovers() {
  local -a found=()
  local path name count=0 saved_name saved_offset saved_phase offset note
  for path in "$QUEUE_DIR"/processing.*.ndjson; do
    name="${path##*/}"
    [[ "$name" =~ $BATCH_NAME_RE ]] && found+=("$path")
  done
  ((${#found[@]} == 0)) && return 0
  saved_name="" saved_offset="" saved_phase=""
  if [[ -f "$PROGRESS_FILE" ]]; then
    read -r saved_name saved_offset saved_phase <"$PROGRESS_FILE" || true
  fi
  for path in "${found[@]}"; do
    ((++count > MAX_LEFTOVERS)) && break
    name="${path##*/}"
    if ! is_batch_file "$path"; then
      entry_exists "$path" && refuse_entry "$path"
      continue
    fi
    offset=0
    INTERRUPTED_LINE=0
    if [[ "$name" == "$saved_name" && "$saved_offset" =~ ^[$DIGIT]{1,12}$ ]]; then
      offset=$((10#$saved_offset))
      note="taken up at byte $offset"
      if [[ "$saved_phase" == running ]]; then
        INTERRUPTED_LINE=1
        note+=", where a request was running"
      fi
    else
      note="taken up from the start: no record of how far it got"
    fi
    BATCH_NAME="$name"
    audit "-" resumed "batch $name left by a stopped run: $note"
    process_batch "$path" "$offset"
  done
  INTERRUPTED_LINE=0
}

main() {
  if [[ ! -d "$QUEUE_DIR" ]]; then
    echo "queue dir missing: $QUEUE_DIR" >&2
    exit 1
  fi

  QUEUE_OWNER="$(stat -c %u -- "$QUEUE_DIR" 2>/dev/null)" || QUEUE_OWNER=0

  # The lock lives where only root writes: a lock file that the container's
  # user could open would let it hold the lock forever.
  private_dir "$LOCK_DIR" lock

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
  private_dir "$STATE_DIR" state

  # The log, too, must be a file of its own: never appended to through a
  # link nor through a second name that could be read as a batch.
  if entry_exists "$AUDIT_FILE" &&
    { ! is_plain_file "$AUDIT_FILE" || [[ "$(stat -c %h -- "$AUDIT_FILE" 2>/dev/null)" != 1 ]]; }; then
    refuse_entry "$AUDIT_FILE"
  fi

  take_up_leftovers

  entry_exists "$QUEUE_FILE" || exit 0
  if ! is_batch_file "$QUEUE_FILE"; then
    refuse_entry "$QUEUE_FILE"
    exit 0
  fi

  local batch
  batch="$QUEUE_DIR/processing.$(date -u +%Y%m%d-%H%M%S-%N).ndjson"
  mv -T -- "$QUEUE_FILE" "$batch" 2>/dev/null || exit 0

  process_batch "$batch" 0
  exit 0
}

main "$@"
