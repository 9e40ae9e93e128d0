#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer+UBSan) in build/fuzz and runs one of
# them, or each in turn, for SECONDS:
#   scripts/fuzz.sh TARGET|all SECONDS [libFuzzer options...]
# Targets: manifest signature request_path content_responder command_line chunk_index.
# Each starts from the seeds in fuzz/corpus/TARGET (kept in the repository, never written)
# and keeps what it learns in build/fuzz/corpus/TARGET; a finding is saved under
# build/fuzz/artifacts/TARGET/ and ends the script with a failure. The full output of each
# run is in build/fuzz/logs/TARGET.log. FUZZ_CXX names the compiler (default: clang++-14,
# else clang++; on macOS Homebrew's llvm).
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(manifest signature request_path content_responder command_line chunk_index)
if [ $# -lt 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET|all SECONDS [libFuzzer options...]" >&2
  echo "targets: ${all_targets[*]}" >&2
  exit 2
fi
which=${1%_fuzz}
seconds=$2
shift 2
if [ "$which" = all ]; then
  targets=("${all_targets[@]}")
else
  case " ${all_targets[*]} " in
    *" $which "*) targets=("$which") ;;
    *) echo "unknown target \"$1\"; targets: ${all_targets[*]}" >&2; exit 2 ;;
  esac
fi

dir=build/fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cxx=${FUZZ_CXX:-}
  if [ -z "$cxx" ]; then
    if [ "$(uname)" = Darwin ] && command -v brew >/dev/null; then
      cxx="$(brew --prefix llvm)/bin/clang++"
    elif command -v clang++-14 >/dev/null; then
      cxx=clang++-14
    else
      cxx=clang++
    fi
  fi
  cc=${cxx/clang++/clang}
  CC=$cc CXX=$cxx cmake --preset fuzz >/dev/null
fi
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for t in "${targets[@]}"; do
  work=$dir/corpus/$t
  artifacts=$dir/artifacts/$t
  log=$dir/logs/$t.log
  mkdir -p "$work" "$artifacts" "$dir/logs"
  options=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/$t.dict" ] && options+=(-dict="fuzz/$t.dict")
  if "$dir/fuzz/${t}_fuzz" "${options[@]}" "$@" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz $t: FINDING (log $log, input in $artifacts/)" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit $status
