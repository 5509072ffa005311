#!/usr/bin/env bash
# scripts/check-rooms against copies of this repository's ARCHITECTURE.md and
# src/: the real tree passes, and each planted fault fails naming itself.
#
#   tests/tools/check_rooms_test.sh REPO
set -euo pipefail

repo="${1:?uso: check_rooms_test.sh REPO}"
check="$repo/scripts/check-rooms"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp "$repo/ARCHITECTURE.md" "$work/tree/"
  cp -r "$repo/src" "$work/tree/"
}
# expect NAME WANT_STATUS WANT_TEXT: runs the check on the tree.
expect() {
  local name="$1" want="$2" text="$3" got=0 out
  out="$("$check" "$work/tree" 2>&1)" || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: status $got, esperado $want; saida:" >&2
    printf '%s\n' "$out" >&2
    failures=$((failures + 1))
    return
  fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: a saida nao contem: $text" >&2
    printf '%s\n' "$out" >&2
    failures=$((failures + 1))
    return
  fi
  echo "ok $name"
}

fresh
expect "the real tree passes" 0 ""

# A room reaching upwards: base imports nothing of ours.
fresh
printf '#pragma once\n#include "cmd/root.hpp"\n' >"$work/tree/src/base/planted.hpp"
expect "an include the table does not allow fails" 1 \
  "src/base/planted.hpp:2: src/base/ inclui cmd/, que a tabela de salas nao permite"

# A room the table allows, its own headers and a path that names no room pass.
fresh
printf '#include "config/config.hpp"\n#include "ui/spinner.hpp"\n#include "httplib/httplib.h"\n' \
  >"$work/tree/src/ui/planted.cpp"
expect "allowed, own and outside includes pass" 0 ""

# The document decides: a room taken off a row fails the includes of it.
fresh
# shellcheck disable=SC2016  # the backquotes are the document's own
sed -i 's/^\(| `support\/` |.*| \)base, config, platform, /\1base, config, /' "$work/tree/ARCHITECTURE.md"
expect "a room taken off the table's row fails" 1 "src/support/ inclui platform/"

# A new folder without its row.
fresh
mkdir "$work/tree/src/planted"
printf '#include "base/error.hpp"\n' >"$work/tree/src/planted/a.cpp"
expect "a folder without a row fails" 1 "src/planted/ nao tem linha na tabela de salas"

# Without the table there is nothing to check against.
fresh
sed -i 's/^| room | what it holds | may import |$/| sala | conteudo | importa |/' "$work/tree/ARCHITECTURE.md"
expect "a document without the table fails" 2 "tabela de salas"

if [ "$failures" -gt 0 ]; then
  echo "$failures caso(s) falharam" >&2
  exit 1
fi
