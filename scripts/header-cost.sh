#!/usr/bin/env bash
# What one include of each public header costs a program: the wall time of
# `g++ -std=c++23 -fsyntax-only` on a file holding only that include (the
# fastest of N runs, so a run another process slowed down does not count),
# and the number of lines the preprocessor hands the compiler.
#
#   bash scripts/header-cost.sh [include-root]
#
# include-root is an installed tree's include folder; without one the
# headers are taken from the source tree. Each header gets the compile
# definitions its library gives its users (kiln_base and kiln_credential:
# ASIO_STANDALONE, ASIO_NO_DEPRECATED and ASIO_DISABLE_STD_ALIGNED_ALLOC,
# which their Asio headers need), or, when KILN_HEADER_FLAGS is set, those
# flags for every header instead.
# KILN_HEADER_RUNS sets N (default 3); CXX the compiler (default g++).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx="${CXX:-g++}"
runs="${KILN_HEADER_RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

includes=()
headers=()
if [[ $# -ge 1 ]]; then
  includes=(-I "$1")
  while IFS= read -r header; do headers+=("$header"); done \
    < <(cd "$1" && find kiln_* -name '*.hpp' | sort)
else
  for library in kiln-error-set kiln-base kiln-url kiln-credential; do
    [[ -d $root/$library/include ]] || continue
    includes+=(-I "$root/$library/include")
    while IFS= read -r header; do headers+=("$header"); done \
      < <(cd "$root/$library/include" && find kiln_* -name '*.hpp' | sort)
  done
fi

flags_for() {
  if [[ -n ${KILN_HEADER_FLAGS+set} ]]; then
    printf '%s\n' "$KILN_HEADER_FLAGS"
    return
  fi
  case "$1" in
    kiln_base/* | kiln_credential/*) printf '%s\n' "-DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC" ;;
    *) printf '\n' ;;
  esac
}

printf '%-40s %9s %9s %6s\n' header seconds lines asio
total_lines=0
for header in "${headers[@]}"; do
  printf '#include "%s"\n' "$header" >"$work/one.cpp"
  read -r -a flags <<<"$(flags_for "$header")"
  best=""
  if ! "$cxx" -std=c++23 -fsyntax-only "${flags[@]}" "${includes[@]}" "$work/one.cpp" 2>"$work/errors"; then
    printf '%-40s %9s\n' "$header" "does not compile: $(grep -m1 'error:' "$work/errors" || true)"
    continue
  fi
  for ((run = 0; run < runs; run++)); do
    start=$(date +%s%N)
    "$cxx" -std=c++23 -fsyntax-only "${flags[@]}" "${includes[@]}" "$work/one.cpp"
    end=$(date +%s%N)
    elapsed=$(((end - start) / 1000000))
    if [[ -z $best || $elapsed -lt $best ]]; then best=$elapsed; fi
  done
  "$cxx" -std=c++23 -E "${flags[@]}" "${includes[@]}" "$work/one.cpp" >"$work/one.ii"
  lines=$(wc -l <"$work/one.ii")
  # Asio headers the include pulls in (line markers name each file).
  asio=$({ grep -oE '^# [0-9]+ "[^"]*/asio/[^"]*"' "$work/one.ii" || true; } | awk '{print $3}' | sort -u | wc -l)
  total_lines=$((total_lines + lines))
  printf '%-40s %9s %9d %6d\n' "$header" "$(printf '%d.%03d' $((best / 1000)) $((best % 1000)))" "$lines" "$asio"
done
printf '%-40s %9s %9d\n' "all (sum)" "" "$total_lines"
