#!/usr/bin/env bash
# The job count of the link-time-optimised links (ZEL_LTO_JOBS, which scripts/zel.sh
# sets from ZEL_JOBS) is the links' alone: build trees configured alike but for it
# compile every source with the same command, so that a run with another job count
# compiles nothing, and the console's link carries the count it was given (none:
# one job per processor).
# Usage: ltoJobs_test.sh CMAKE SOURCE_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
cmake="$1" source="$2" cc="$3" cxx="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT EXPECTED ACTUAL
    if [[ "$2" != "$3" ]]; then
        printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

# configure NAME JOBS: a plain optimised tree, as `scripts/zel.sh` makes it.
configure() {
    if ! "$cmake" -S "$source" -B "$work/$1" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=OFF -DZEL_TSAN=OFF -DZEL_FUZZ=OFF -DZEL_LTO=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZEL_LTO_JOBS="$2" >"$work/$1.log" 2>&1; then
        echo "FAILED: configuring with ZEL_LTO_JOBS=\"$2\":"
        cat "$work/$1.log"
        exit 1
    fi
}

# compile_commands NAME: the tree's compile commands, its own directory written as @BUILD@.
compile_commands() {
    sed "s|$work/$1|@BUILD@|g" "$work/$1/compile_commands.json"
}

# console_link NAME: the link flags of the console's link.
console_link() {
    awk '/^build console\/zelEngTest:/ { inside = 1; next }
         inside && /^build / { inside = 0 }
         inside && /^ *LINK_FLAGS = / { print }' "$work/$1/build.ninja" | grep -o -- '-flto=[a-z0-9]*'
}

# The configurations: no count (one job per processor), then two counts.
configure none ""
configure two 2
configure three 3
for name in two three; do
    if compile_commands none | cmp -s - <(compile_commands "$name"); then
        check "$name: the compile commands are those of a tree without a job count" same same
    else
        check "$name: the compile commands are those of a tree without a job count" same different
        diff <(compile_commands none) <(compile_commands "$name") | head -10
    fi
done
# The comparison means something only when the libraries are compiled for the optimised link.
check "the libraries carry intermediate code" yes \
    "$(grep -q -- '-flto -ffat-lto-objects' "$work/none/compile_commands.json" && echo yes || echo no)"
check "the console's link without a job count" "-flto=auto" "$(console_link none)"
check "the console's link with 2 jobs" "-flto=2" "$(console_link two)"
check "the console's link with 3 jobs" "-flto=3" "$(console_link three)"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
