#!/usr/bin/env bash
# Runs every fuzz target of a BRONDELL_FUZZ build for SECONDS each, all at
# once (they share nothing), each on its own working corpus under the build
# directory seeded from tests/fuzz/corpus/ (with tests/fuzz/TARGET.dict as
# its dictionary where there is one). Fails when any target finds a
# crash, a leak, a hang or a broken check; the input is then in
# BUILD/artifacts-TARGET/.
set -uo pipefail

build=$(cd "${1:?usage: run.sh BUILD_DIR SECONDS}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

# Longest input per target: past a head's largest buffer, and past one
# window of the form check so that windows slide.
declare -A max_len=([request]=10000 [reply]=5000 [chunked]=4096 [date]=256 [config]=4096 [formcheck]=32768 [json]=32768 [multipart]=32768 [detect]=16384 [requestcheck]=8192 [websocket]=32768)
# An input that takes longer than this is reported as a hang.
per_input_timeout=25

targets=()
for seeds in "$here"/corpus/*/; do
  t=$(basename "$seeds")
  [ -x "$build/fuzz_$t" ] || { echo "fuzz: no binary $build/fuzz_$t" >&2; exit 1; }
  targets+=("$t")
done

declare -A pids
for t in "${targets[@]}"; do
  corpus="$build/corpus-$t"
  artifacts="$build/artifacts-$t"
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$t"/* "$corpus"/
  dict=()
  [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
  "$build/fuzz_$t" "$corpus" "${dict[@]}" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" \
    -timeout="$per_input_timeout" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    </dev/null >"$build/fuzz-$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$t.log")
    last=$(grep -E '^#[0-9]+' "$build/fuzz-$t.log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\/[0-9a-zA-Z]*\).*/cov \1, ft \2, corpus \3/p' <<<"$last")
    echo "fuzz_$t: ok, ${execs:-?} runs, $cov"
  else
    failed=1
    echo "fuzz_$t: FAILED (log $build/fuzz-$t.log, input in $build/artifacts-$t/)"
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$build/fuzz-$t.log" | head -5
  fi
done
if [ "$failed" != 0 ]; then
  echo "fuzz: a target failed"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s clean"
