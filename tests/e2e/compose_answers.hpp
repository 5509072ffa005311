#pragma once
// What a docker stand-in answers for `docker compose -f FILE -p PROJECT ps
// ...` on a host where every service FILE declares has a running, healthy
// container: one `ps --all` row (name, state, health, ports, service, exit
// code) per service, read from the file as our Compose files write them
// (two spaces deep under "services:"). A string literal, to be joined with
// the rest of a stand-in's body.
#define QOR_PS_EVERY_SERVICE_RUNNING                                                                  \
  R"SH(sed -n '/^services:/,/^[^ ]/s/^  \([A-Za-z0-9_.-]*\):.*$/\1/p' "$3" | while read -r s; do )SH" \
  R"SH(printf '%s\trunning\thealthy\t\t%s\t0\n' "$s" "$s"; done)SH"

// What a docker stand-in answers for the one `docker ps --all` that lists
// every project's containers (name, state, status text, ports, project,
// service, one-off mark), from the same answers the Compose stand-in gives
// for `ps` in the directory $a: a project marked $a/<project>.up has every
// service of its Compose file running and healthy; otherwise the rows of
// $a/<project>.ps.out (Compose's name, state, health, ports, service, exit
// code) are told the way the engine tells them. A $a/<project>.ps.rc fails
// the whole call with that status and $a/<project>.ps.err.
inline constexpr const char* kEnginePSFromAnswers = R"SH(
  for rc in "$a"/qor-*.ps.rc; do
    [ -f "$rc" ] || continue
    b=${rc%.rc}; [ -f "$b.err" ] && cat "$b.err" >&2; exit "$(cat "$rc")"
  done
  for m in "$a"/qor-*.up; do
    [ -f "$m" ] || continue
    p=${m##*/}; p=${p%.up}
    sed -n '/^services:/,/^[^ ]/s/^  \([A-Za-z0-9_.-]*\):.*$/\1/p' "/opt/qor/etc/docker-compose-${p#qor-}.yml" |
      while read -r s; do printf '%s\trunning\tUp 1 minute (healthy)\t\t%s\t%s\t\n' "$s" "$p" "$s"; done
  done
  for o in "$a"/qor-*.ps.out; do
    [ -f "$o" ] || continue
    p=${o##*/}; p=${p%.ps.out}; [ -f "$a/$p.up" ] && continue
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      f=(); rest=$line
      for i in 1 2 3 4 5; do
        f+=("${rest%%$'\t'*}")
        case $rest in *$'\t'*) rest=${rest#*$'\t'} ;; *) rest= ;; esac
      done
      st=${f[1]}; h=${f[2]}; code=${rest:-0}; s=$st
      case ${st,,} in
        running) s="Up 1 minute"; if [ "$h" = starting ]; then s="$s (health: starting)"; elif [ -n "$h" ]; then s="$s ($h)"; fi ;;
        exited) s="Exited ($code) 1 minute ago" ;;
        restarting) s="Restarting ($code) 1 second ago" ;;
      esac
      printf '%s\t%s\t%s\t%s\t%s\t%s\t\n' "${f[0]}" "$st" "$s" "${f[3]}" "$p" "${f[4]}"
    done < "$o"
  done
  exit 0
)SH";
