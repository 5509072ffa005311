#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each one for
# FUZZ_SECONDS seconds (default 60) on a copy of its seed corpus. New
# interesting inputs stay in build-fuzz/corpus/<target>; a crash leaves its
# input in build-fuzz/crashes/<target>/ and makes the run fail.
# Usage: fuzz/run.sh [target...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"

# The code needs a clang with C++23 library support (std::expected): 16 or newer.
cxx="${FUZZ_CXX:-}"
if [[ -z "$cxx" ]]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$c" >/dev/null 2>&1; then
      major="$("$c" -dumpversion | cut -d. -f1)"
      if ((major >= 16)); then cxx="$c"; break; fi
    fi
  done
fi
if [[ -z "$cxx" ]]; then
  echo "fuzz: clang++ 16 or newer not found (scripts/deps --fuzz installs it)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DQOR_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(config_reader yaml_roundtrip url_parser archive_reader ps_parser os_release update_manifest)
fi

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  cp -n "$root/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  echo "== $t (${seconds}s)"
  log="$build/$t.log"
  if ! "$build/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    failed+=("$t")
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5 || true
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$log" | tr '\n' ' ' || true
  echo
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failures in ${failed[*]} (inputs under $build/crashes)" >&2
  exit 1
fi
