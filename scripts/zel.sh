#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian machine.
#   scripts/zel.sh run [args]  install what is missing, build the console, start it against
#                               the virtual sensor (args go to the console: [-h] automation-file)
#   scripts/zel.sh test   install what is missing, build, run the whole test suite; the
#                         last line says what ran and passed, what was skipped and what
#                         failed ("tests: P passed, S skipped, F failed", over every test
#                         of the ctest runs and every fuzz target; a build that printed a
#                         warning counts as one failure), and the exit status is not 0
#                         when anything failed
# ZEL_JOBS caps the jobs: compiles, tests, and each link-time-optimised link.
# What the set-up and the builds say goes to standard error: standard output carries only the
# console's results (run) or the tests' (test).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${ZEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
PACKAGES=(cmake ninja-build g++ make pkg-config libssl-dev openssl libgtest-dev libgmock-dev clang libclang-rt-dev)

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}" >&2
        local sudo=()
        [[ $(id -u) -eq 0 ]] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >&2
    fi
}

# build DIR [cmake options...] [-- targets...]: configures and builds; what they say goes
# to standard error. A configuration or build that printed a warning (the compiler's,
# the linker's or CMake's) adds its directory to warned_builds.
warned_builds=()
build() {
    local dir="$1"
    shift
    local options=() targets=() said
    while (($#)) && [[ "$1" != "--" ]]; do options+=("$1"); shift; done
    (($#)) && shift && targets=(--target "$@")
    said="$(mktemp)"
    cmake -S "$ROOT" -B "$dir" -G Ninja "${options[@]}" 2>&1 >/dev/null | tee "$said" >&2
    cmake --build "$dir" -j "$JOBS" "${targets[@]}" 2>&1 | tee -a "$said" >&2
    if grep -qE '(^|[^[:alnum:]_])warning:|CMake (Deprecation )?Warning' "$said"; then
        warned_builds+=("$(basename "$dir")")
    fi
    rm -f "$said"
}

passed=0
skipped=0
failed=0

# run_ctest DIR [ctest options...]: runs ctest in DIR and adds its counts; a run that
# fails without saying how many tests failed counts as one failure. ctest's total holds
# the skipped tests (listed with "(Skipped)" after "The following tests did not run:"),
# which ran no check: they count as skipped, not as passed. (Disabled tests, listed
# there too, are not in the total.)
run_ctest() {
    local dir="$1" out status=0 summary skips
    shift
    out="$(mktemp)"
    (cd "$dir" && ctest "$@") | tee "$out" || status=$?
    summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1 || true)"
    skips="$(awk '/^The following tests did not run:/ { inside = 1; next }
                  inside && /^[[:space:]]+[0-9]+ - .* \(Skipped\)$/ { n++; next }
                  inside && /^[[:space:]]+[0-9]+ - / { next }
                  { inside = 0 }
                  END { print n + 0 }' "$out")"
    rm -f "$out"
    if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1] - skips))
        skipped=$((skipped + skips))
        failed=$((failed + BASH_REMATCH[1]))
        ((status == 0 || BASH_REMATCH[1] != 0)) || failed=$((failed + 1))
    elif ((status != 0)); then
        failed=$((failed + 1))
    fi
}

# run_fuzz BUILD_DIR: a short run of every fuzz target; each target counts as one test.
run_fuzz() {
    local out started broken status=0
    out="$(mktemp)"
    "$ROOT/fuzz/run.sh" "$1" | tee "$out" || status=$?
    started="$(grep -c '^fuzzing ' "$out" || true)"
    broken="$(grep -c '^fuzz target .* failed:' "$out" || true)"
    rm -f "$out"
    ((status == 0 || broken != 0)) || broken=1
    passed=$((passed + started - broken))
    failed=$((failed + broken))
}

run_console() {
    # Only the console and what it needs: the program (with the libraries it links) and
    # the optical-emulation library it loads from its own directory; the tests, the
    # benchmarks and the fuzz targets are left to `test`.
    build "$ROOT/build" -DZEL_LTO_JOBS="$JOBS" -- zelEngTest ujxEvtNotifyLib
    exec "$ROOT/build/console/zelEngTest" "$@"
}

run_tests() {
    # Plain build: every test.
    build "$ROOT/build" -DZEL_LTO_JOBS="$JOBS"
    run_ctest "$ROOT/build" --output-on-failure -j "$JOBS"
    # AddressSanitizer + UndefinedBehaviorSanitizer: every test again.
    # The sanitizer builds compile the libraries with -O1 (the tests' own sources stay
    # unoptimised): the instrumented code then runs several times faster.
    build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZEL_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1 run_ctest "$ROOT/build-asan" --output-on-failure -j "$JOBS"
    # ThreadSanitizer: the thread-heavy tests.
    # Only those suites are built.
    local tsan_suites=(winapi_tests pal_runtime_tests pal_util_tests pal_sensor_tests virtual_sensor_tests
        zel_util_tests console_tests)
    build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZEL_TSAN=ON -- "${tsan_suites[@]}"
    local labels
    labels="$(IFS='|'; echo "${tsan_suites[*]}")"
    TSAN_OPTIONS=halt_on_error=1 run_ctest "$ROOT/build-tsan" --output-on-failure -j "$JOBS" -L "$labels"
    # Fuzz targets of the parsers of outside input: a short run each. Only the fuzz
    # programs are built (fuzz/CMakeLists.txt lists them in zel_fuzzers), not the
    # console and the benchmarks of this configuration.
    if command -v clang++ >/dev/null && [[ -f "$ROOT/fuzz/CMakeLists.txt" ]]; then
        build "$ROOT/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON -DZEL_TESTS=OFF \
            -- zel_fuzzers
        run_fuzz "$ROOT/build-fuzz"
    fi
    # The build prints no warning: each build that did counts as a failure.
    if ((${#warned_builds[@]})); then
        echo "These builds printed warnings (above): ${warned_builds[*]}" >&2
        failed=$((failed + ${#warned_builds[@]}))
    fi
    echo "tests: $passed passed, $skipped skipped, $failed failed"
    ((failed == 0))
}

install_missing
case "${1:-}" in
    run) shift; run_console "$@" ;;
    test) run_tests ;;
    *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
