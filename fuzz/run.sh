#!/usr/bin/env bash
# Short runs of every fuzz target: run.sh BUILD_DIR [SECONDS] (10 s each by default, so
# that CI stays short on a 2-core machine; run longer by hand after changing a parser).
# Each target starts from its committed seeds (fuzz/corpus/<name>) and writes what it
# learns to a scratch corpus inside the build directory.
set -euo pipefail
build="$1"
seconds="${2:-10}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
status=0
for target in "$build"/fuzz/*Fuzz; do
    [[ -x "$target" ]] || continue
    name="$(basename "$target" Fuzz)"
    scratch="$build/fuzz-corpus/$name"
    mkdir -p "$scratch"
    echo "fuzzing $name for ${seconds}s"
    seeds=()
    [[ -d "$here/corpus/$name" ]] && seeds=("$here/corpus/$name")
    if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$scratch" "${seeds[@]}" >"$build/fuzz-$name.log" 2>&1; then
        echo "fuzz target $name failed:"
        tail -40 "$build/fuzz-$name.log"
        status=1
    fi
done
exit $status
