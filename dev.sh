#!/usr/bin/env bash
# Midavo's one entry point for people and CI.
#   ./dev.sh run     install missing Debian packages, build the program, the plug-ins and the demo
#                    clip (not the tests), start Midavo in build/run
#   ./dev.sh test    install missing Debian packages, build, run every test (plain, then the
#                    sanitizer builds: ASan+UBSan for everything, TSan for the concurrency tests;
#                    then every fuzz target for 30 s)
#   ./dev.sh fuzz [TARGET] [SECONDS]
#                    build the fuzz targets (clang, libFuzzer, ASan+UBSan) and run each one (or
#                    TARGET: ini, stream_headers, icy_meta, mpeg, mdsf, keynames, stream_playlist, playlist) for SECONDS
#                    (30) from the seed corpus in fuzz/corpus; fails when any of them crashed
#   ./dev.sh fuzz-coverage
#                    line coverage of the parsers that the fuzz corpora reach (the seeds and what
#                    the last ./dev.sh fuzz runs found), from llvm-cov-15
#   ./dev.sh build | deps | asan | tsan | bench
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

deps() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' packages.txt | awk 'NF{print $1}')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing Debian packages: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# configure_build DIR [cmake args...]
configure_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

# Switching the sound track while playing can stall the sound output on a starved machine (see
# bench/README.md); the graph now renews itself after 3 s standing still, but a test that times
# what the sound server hears still fails then. ThreadSanitizer's slowness brought the stall on
# often enough to fail the run, so that one case runs in the plain and ASan builds only.
TSAN_SKIP='^RealOutput[.]SwitchingTheAudioTrack'

FUZZ_TARGETS="ini stream_headers icy_meta mpeg mdsf keynames stream_playlist playlist"

# fuzz [TARGET] [SECONDS]: one process per target, one after the other (CI has two cores). What
# a run finds stays in build-fuzz/corpus/TARGET; a crash's input lands in build-fuzz/crashes/.
fuzz() {
  local only=${1:-} secs=${2:-30} t failed=0 ran=0
  configure_build build-fuzz -DMIDAVO_FUZZ=ON -DCMAKE_C_COMPILER=clang-15 \
    -DCMAKE_CXX_COMPILER=clang++-15 -DCMAKE_BUILD_TYPE=RelWithDebInfo
  for t in $FUZZ_TARGETS; do
    [ -z "$only" ] || [ "$only" = "$t" ] || continue
    local work=build-fuzz/corpus/$t crashes=build-fuzz/crashes/$t log=build-fuzz/fuzz-$t.log
    mkdir -p "$work" "$crashes"
    cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
    ran=$((ran + 1))
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        /usr/bin/time -f 'cpu %U %S' -o "$log.cpu" \
        build-fuzz/out/fuzz_"$t" -max_total_time="$secs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$crashes"/ "$work" >"$log" 2>&1; then
      echo "fuzz_$t: $secs s, cpu $(awk '/^cpu/ {printf "%.0f s", $2 + $3}' "$log.cpu"), $(grep -E '^#[0-9]+[[:space:]].*cov:' "$log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /; s/ lim:.*//')"
    else
      failed=$((failed + 1))
      echo "fuzz_$t: CRASH (input in $crashes/)"
      grep -E 'ERROR|SUMMARY|property broken|runtime error' "$log" | head -20 || true
      tail -40 "$log"
    fi
  done
  if [ "$ran" = 0 ]; then echo "no fuzz target named '$only' (have: $FUZZ_TARGETS)" >&2; return 2; fi
  echo "fuzz: $((ran - failed)) passed, $failed failed"
  [ "$failed" = 0 ]
}

# The source files each fuzz target is there for.
fuzz_sources() {
  case $1 in
    ini) echo "$ROOT"/host/settings/UMDIniFile.cpp ;;
    stream_headers | icy_meta | mpeg | mdsf | stream_playlist) echo "$ROOT"/platform/UMDStreamParse.cpp ;;
    keynames) echo "$ROOT"/host/input/input_keyb.cpp "$ROOT"/host/settings/UMDSettings.cpp ;;
    playlist) echo "$ROOT"/playlist/UPlaylistFormats.cpp ;;
  esac
}

fuzz_coverage() {
  local t dir=build-fuzz-cov
  configure_build "$dir" -DMIDAVO_FUZZ=ON -DMIDAVO_FUZZ_COVERAGE=ON -DCMAKE_C_COMPILER=clang-15 \
    -DCMAKE_CXX_COMPILER=clang++-15 -DCMAKE_BUILD_TYPE=RelWithDebInfo
  for t in $FUZZ_TARGETS; do
    rm -f "$dir"/$t.profraw
    LLVM_PROFILE_FILE="$dir/$t.profraw" "$dir"/out/fuzz_"$t" -runs=0 fuzz/corpus/"$t" \
      $( [ -d build-fuzz/corpus/"$t" ] && echo build-fuzz/corpus/"$t" ) >/dev/null 2>&1
    llvm-profdata-15 merge -sparse "$dir"/$t.profraw -o "$dir"/$t.profdata
    echo "== fuzz_$t"
    llvm-cov-15 report "$dir"/out/fuzz_"$t" -instr-profile="$dir"/$t.profdata $(fuzz_sources $t) |
      awk '!/^-+$/ && !/^TOTAL/ && NF && !/^Filename/ {print "  " $1 ": lines " $8 ", missed " $9 ", " $10}'
  done
}

cmd=${1:-test}
case "$cmd" in
  deps) deps ;;
  build) deps; configure_build build ;;
  run)
    deps
    cmake -S "$ROOT" -B build -G Ninja >/dev/null
    cmake --build build -j "$JOBS" --target midavo_run
    mkdir -p build/run/Modules build/run/demo
    cmake -E copy_directory build/out/Modules build/run/Modules
    if [ -f build/out/demo/midavo-demo.avi ]; then cp -u build/out/demo/midavo-demo.avi build/run/demo/; fi
    # Midavo's first start in the folder writes the defaults itself (the "Default" module set of
    # every plug-in, the key bindings); the player opens the demo clip once.
    if [ ! -e build/run/settings.ini ] && [ -f build/run/demo/midavo-demo.avi ]; then
      printf '[PlayerWindow]\nOpenAtStart=%s\n' "$ROOT/build/run/demo/midavo-demo.avi" > build/run/settings.ini
    fi
    cd build/run && exec ../out/Midavo
    ;;
  test)
    deps
    configure_build build
    run_ctest build
    configure_build build-asan -DMIDAVO_SANITIZE=address -DMIDAVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
    configure_build build-tsan -DMIDAVO_SANITIZE=thread -DMIDAVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -L concurrency -E "$TSAN_SKIP"
    fuzz "" 30
    ;;
  fuzz) deps; fuzz "${2:-}" "${3:-30}" ;;
  fuzz-coverage) deps; fuzz_coverage ;;
  asan)
    deps
    configure_build build-asan -DMIDAVO_SANITIZE=address -DMIDAVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    run_ctest build-asan "${@:2}"
    ;;
  tsan)
    deps
    configure_build build-tsan -DMIDAVO_SANITIZE=thread -DMIDAVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    run_ctest build-tsan -L concurrency -E "$TSAN_SKIP" "${@:2}"
    ;;
  bench)
    deps
    configure_build build-bench -DCMAKE_BUILD_TYPE=Release -DMIDAVO_BUILD_TESTS=OFF
    for b in build-bench/out/bench_*; do "$b"; done
    ;;
  *) echo "usage: $0 run|test|build|deps|asan|tsan|bench|fuzz [TARGET] [SECONDS]|fuzz-coverage" >&2; exit 2 ;;
esac
