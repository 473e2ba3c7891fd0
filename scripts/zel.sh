#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian machine.
#   scripts/zel.sh run [args]  install what is missing, build, start the console against the
#                               virtual sensor (args go to the console: [-h] automation-file)
#   scripts/zel.sh test   install what is missing, build, run the whole test suite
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
        echo "Installing: ${missing[*]}"
        local sudo=()
        [[ $(id -u) -eq 0 ]] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
    fi
}

build() {  # build DIR [cmake options...] [-- targets...]
    local dir="$1"
    shift
    local options=() targets=()
    while (($#)) && [[ "$1" != "--" ]]; do options+=("$1"); shift; done
    (($#)) && shift && targets=(--target "$@")
    cmake -S "$ROOT" -B "$dir" -G Ninja "${options[@]}" >/dev/null
    cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

run_console() {
    build "$ROOT/build"
    exec "$ROOT/build/console/zelEngTest" "$@"
}

run_tests() {
    # Plain build: every test.
    build "$ROOT/build"
    (cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS")
    # AddressSanitizer + UndefinedBehaviorSanitizer: every test again.
    # The sanitizer builds compile the libraries with -O1 (the tests' own sources stay
    # unoptimised): the instrumented code then runs several times faster.
    build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZEL_SANITIZE=ON
    (cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$JOBS")
    # ThreadSanitizer: the thread-heavy tests.
    # Only those suites are built.
    local tsan_suites=(winapi_tests pal_runtime_tests pal_util_tests pal_sensor_tests virtual_sensor_tests
        zel_util_tests console_tests)
    build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZEL_TSAN=ON -- "${tsan_suites[@]}"
    local labels
    labels="$(IFS='|'; echo "${tsan_suites[*]}")"
    (cd "$ROOT/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$JOBS" -L "$labels")
    # Fuzz targets of the parsers of outside input: a short run each.
    if command -v clang++ >/dev/null && [[ -f "$ROOT/fuzz/CMakeLists.txt" ]]; then
        build "$ROOT/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON -DZEL_TESTS=OFF
        "$ROOT/fuzz/run.sh" "$ROOT/build-fuzz"
    fi
}

install_missing
case "${1:-}" in
    run) shift; run_console "$@" ;;
    test) run_tests ;;
    *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
