#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-15 (address and undefined-behaviour sanitizers)
# and runs each for a number of executions.
#
#   bash scripts/fuzz.sh [EXECUTIONS] [TARGET...]    default: 1000000 executions, every target
#
# Targets are the fuzz/<name>_fuzz.cpp files; each lists the service sources it needs below.
# Binaries, the growing corpus and any crash input go to build-fuzz/. A crash stops the script
# with a non-zero status and names the input file; the summary line of each run gives its
# executions ("stat::number_of_executed_units").
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

RUNS=${1:-1000000}
shift || true
OUT=build-fuzz
CXX=${FUZZ_CXX:-clang++-15}
mkdir -p "$OUT/corpus" "$OUT/crashes"

declare -A SOURCES=(
  [batch_text]="src/task/batch_text.cpp"
  [time_text]="src/util/time.cpp"
  [json_dump]="src/util/json.cpp"
)
declare -A LIBS=()
declare -A MAXLEN=(
  [batch_text]=256
  [time_text]=64
  [json_dump]=1024
)
# Targets that need sources only some checkouts have (the request-parameter parsers).
if [ -f src/http/form.cpp ] && [ -f fuzz/form_fuzz.cpp ]; then
  SOURCES[form]="src/http/form.cpp"
  MAXLEN[form]=2048
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${!SOURCES[@]}")
  mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort)
fi

# shellcheck disable=SC2054  # the commas belong to -fsanitize=
FLAGS=(-std=c++20 -g -O2 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -Isrc -DOSS_QINIU_URL=\"http://127.0.0.1\")

for t in "${targets[@]}"; do
  [ -n "${SOURCES[$t]:-}" ] || { warn "unknown target $t"; exit 2; }
  bin="$OUT/${t}_fuzz"
  say "building $t"
  # shellcheck disable=SC2086
  "$CXX" "${FLAGS[@]}" "fuzz/${t}_fuzz.cpp" ${SOURCES[$t]} ${LIBS[$t]:-} -o "$bin"
done

for t in "${targets[@]}"; do
  mkdir -p "$OUT/corpus/$t"
  say "running $t for $RUNS executions"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$OUT/${t}_fuzz" -runs="$RUNS" -max_len="${MAXLEN[$t]}" -print_final_stats=1 \
      -artifact_prefix="$OUT/crashes/$t-" "$OUT/corpus/$t" "fuzz/seeds/$t" 2>"$OUT/$t.log" || {
    warn "$t failed; see $OUT/$t.log and $OUT/crashes/"
    tail -n 30 "$OUT/$t.log" >&2
    exit 1
  }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$OUT/$t.log" | sed "s/^/fuzz: $t /"
done
