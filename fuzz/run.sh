#!/usr/bin/env bash
# Short runs of every fuzz target: run.sh BUILD_DIR [SECONDS]. Targets run side by
# side, as many at once as $ZEL_JOBS says (else the machine's cores). By default they
# share 60 seconds of wall time: each batch of side-by-side runs gets an equal share
# (8 s each for fourteen targets on CI's two cores), so that CI stays short however
# many targets there are; SECONDS sets each target's time instead (run longer by hand
# after changing a parser). Each starts from its committed seeds (fuzz/corpus/<name>)
# and writes what it learns to a scratch corpus inside the build directory.
set -euo pipefail
build="$1"
budget=60
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
parallel="${ZEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"

fuzz_one() {  # fuzz_one TARGET: its log in the build directory, its status returned
    local target="$1" name scratch seeds=()
    name="$(basename "$target" Fuzz)"
    scratch="$build/fuzz-corpus/$name"
    mkdir -p "$scratch"
    [[ -d "$here/corpus/$name" ]] && seeds=("$here/corpus/$name")
    "$target" -max_total_time="$seconds" -print_final_stats=0 "$scratch" "${seeds[@]}" >"$build/fuzz-$name.log" 2>&1
}

targets=()
for target in "$build"/fuzz/*Fuzz; do
    [[ -x "$target" ]] && targets+=("$target")
done
batches=$(((${#targets[@]} + parallel - 1) / parallel))
seconds="${2:-$((budget / (batches > 0 ? batches : 1)))}"
status=0
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
    batch=("${targets[@]:i:parallel}")
    pids=()
    for target in "${batch[@]}"; do
        echo "fuzzing $(basename "$target" Fuzz) for ${seconds}s"
        fuzz_one "$target" &
        pids+=($!)
    done
    for j in "${!batch[@]}"; do
        if ! wait "${pids[j]}"; then
            name="$(basename "${batch[j]}" Fuzz)"
            echo "fuzz target $name failed:"
            tail -40 "$build/fuzz-$name.log"
            status=1
        fi
    done
done
exit $status
