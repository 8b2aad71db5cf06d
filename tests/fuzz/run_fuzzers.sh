#!/bin/sh
# Runs each fuzz target for a set time, at most PARALLEL at once.
#
#   run_fuzzers.sh BUILD_DIR SECONDS PARALLEL RUN...
#
# A RUN is a target name, or a target name with @ISA appended (for example
# fuzz_kernels@avx2): the update kernels are then capped to that
# instruction set (VATEL_KERNELS=portable or avx2), so that every fast path
# and its portable twin are fuzzed.  Each run starts from the committed seed
# corpus tests/fuzz/corpus/<target> (read only) and keeps what it finds in
# BUILD_DIR/corpus/<target>; crash reproducers go to
# BUILD_DIR/artifacts/<run>/.  The log of every run is BUILD_DIR/logs/<run>.log;
# its final statistics line (#N DONE) and the executed-unit count of
# -print_final_stats are printed at the end.  The exit status is non-zero
# when any run found a fault.
set -u
build=$1; seconds=$2; parallel=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/logs"

run_one() {
  run=$1
  t=${run%%@*}
  isa=
  case $run in *@*) isa=${run#*@} ;; esac
  mkdir -p "$build/corpus/$t" "$build/artifacts/$run"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  OPENBLAS_NUM_THREADS=1 VATEL_KERNELS=$isa \
    "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$run/" \
      "$build/corpus/$t" "$here/corpus/$t" >"$build/logs/$run.log" 2>&1
  echo $? >"$build/logs/$run.status"
}

running=0
for t in "$@"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait; running=0; fi
done
wait

failed=0
for t in "$@"; do
  status=$(cat "$build/logs/$t.status")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/logs/$t.log" | tail -1)
  runs=$(grep -E '^stat::number_of_executed_units' "$build/logs/$t.log" | tail -1)
  echo "$t: exit $status; ${done_line:-no DONE line}; ${runs:-}"
  if [ "$status" != 0 ]; then
    failed=1
    echo "---- $t: last lines of $build/logs/$t.log"
    tail -40 "$build/logs/$t.log"
  fi
done
exit $failed
