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
