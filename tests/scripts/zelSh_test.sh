#!/usr/bin/env bash
# scripts/zel.sh against stand-ins for the tools it calls (dpkg-query, cmake, ctest,
# clang++, the fuzz runner, the console): `run` builds only what the console needs and
# puts nothing but the console's output on standard output; `test` builds everything
# (of the fuzz configuration only the fuzz programs), ends with the line that sums the
# ctest runs and the fuzz targets (skipped tests apart from those that passed) and
# counts each build that printed a warning as a failure, and exits with a failure when
# any of them failed. The job count reaches the optimised links of the plain build.
# Usage: zelSh_test.sh PATH/TO/zel.sh
set -uo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/root/fuzz" "$work/root/build/console" "$work/root/build-asan" \
    "$work/root/build-tsan" "$work/bin"
cp "$script" "$work/root/scripts/zel.sh"
touch "$work/root/fuzz/CMakeLists.txt"
stub() {  # stub PATH BODY: an executable shell script
    printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1"
    chmod +x "$1"
}
stub "$work/bin/dpkg-query" 'printf "install ok installed"'
stub "$work/bin/clang++" ':'
# cmake writes each build's directory and targets to builds.log beside the stand-ins,
# and each configuration's directory and link-time job count to configure.log. A
# <build dir name>.configure-warns file there makes its configuration print a CMake
# warning (on standard error), a .build-warns file its build a compiler warning.
stub "$work/bin/cmake" "if [[ \"\$1\" != --build ]]; then
    dir=''; jobs=none
    while ((\$#)); do
        [[ \"\$1\" == -B ]] && dir=\$(basename \"\$2\")
        [[ \"\$1\" == -DZEL_LTO_JOBS=* ]] && jobs=\"\${1#-DZEL_LTO_JOBS=}\"
        shift
    done
    echo \"\$dir: \$jobs\" >>\"$work/configure.log\"
    [[ -e \"$work/\$dir.configure-warns\" ]] && echo 'CMake Warning at CMakeLists.txt:1 (message):' >&2
    exit 0
fi
dir=\$(basename \"\$2\"); shift 2; targets=''
[[ -e \"$work/\$dir.build-warns\" ]] && echo 'pal/a.cpp:1:2: warning: unused variable [-Wunused-variable]'
echo 'ninja: no work to do.'
while ((\$#)); do [[ \"\$1\" == --target ]] && { shift; targets=\"\$*\"; break; }; shift; done
echo \"\$dir: \${targets:-all}\" >>\"$work/builds.log\""
# ctest answers from <build dir name>.ctest beside the stand-ins; a .fail file there
# makes it fail.
stub "$work/bin/ctest" "name=\$(basename \"\$PWD\"); cat \"$work/\$name.ctest\"; [[ ! -e \"$work/\$name.fail\" ]]"
stub "$work/root/fuzz/run.sh" "echo 'fuzzing tagVal for 8s'; echo 'fuzzing tlsServer for 8s';
[[ -e \"$work/fuzz.fail\" ]] || exit 0; echo 'fuzz target tlsServer failed:'; exit 1"
stub "$work/root/build/console/zelEngTest" 'echo "console $*"'
for dir in build build-asan build-tsan; do
    printf '100%% tests passed, 0 tests failed out of 40\n\nTotal Test time (real) =   1.00 sec\n' >"$work/$dir.ctest"
done
export PATH="$work/bin:$PATH"
failures=0
check() {  # check WHAT EXPECTED ACTUAL
    if [[ "$2" != "$3" ]]; then
        printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

out="$(ZEL_JOBS=3 bash "$work/root/scripts/zel.sh" run -h auto.txt 2>/dev/null)"
check "run: standard output" "console -h auto.txt" "$out"
# The console and the optical-emulation library it loads from its own directory.
check "run: what is built" "build: zelEngTest ujxEvtNotifyLib" "$(cat "$work/builds.log")"
check "run: the optimised link's jobs" "build: 3" "$(cat "$work/configure.log")"
rm "$work/builds.log" "$work/configure.log"

out="$(ZEL_JOBS=2 bash "$work/root/scripts/zel.sh" test 2>/dev/null)"
check "test: exit status" 0 "$?"
check "test: last line" "tests: 122 passed, 0 skipped, 0 failed" "$(tail -1 <<<"$out")"
check "test: the plain and sanitizer builds build everything" "build: all build-asan: all" \
    "$(head -2 "$work/builds.log" | tr '\n' ' ' | sed 's/ $//')"
check "test: the fuzz build builds only the fuzz programs" "build-fuzz: zel_fuzzers" \
    "$(grep -m1 '^build-fuzz:' "$work/builds.log")"
# Only the plain build links with link-time optimisation.
check "test: the optimised links' jobs" "build: 2 build-asan: none build-tsan: none build-fuzz: none" \
    "$(tr '\n' ' ' <"$work/configure.log" | sed 's/ $//')"

# The build prints no warning: a build whose compiler or CMake warned counts as one
# failure, and standard error names it; the tests still run. A run only builds.
touch "$work/build-asan.build-warns" "$work/build-fuzz.configure-warns"
err="$(bash "$work/root/scripts/zel.sh" test 2>&1 >"$work/out")"
check "test with warnings: exit status" 1 "$?"
check "test with warnings: last line" "tests: 122 passed, 0 skipped, 2 failed" "$(tail -1 "$work/out")"
check "test with warnings: the builds named" "These builds printed warnings (above): build-asan build-fuzz" \
    "$(grep '^These builds' <<<"$err")"
touch "$work/build.build-warns"
out="$(bash "$work/root/scripts/zel.sh" run 2>/dev/null)"
check "run with warnings: the console runs" "0 console " "$? $out"
rm "$work"/*-warns

# Skipped tests are in ctest's total but ran no check; disabled ones are not in it.
cat >"$work/build-tsan.ctest" <<'EOF'
100% tests passed, 0 tests failed out of 40

Total Test time (real) =   1.00 sec

The following tests did not run:
	  3 - CngEccTest.DestroyedPrivateKeyLeavesNoCopyOfItsScalar (Skipped)
	  7 - Cases/E2e.Run/later  # GetParam() = later (Disabled)
	 12 - Suite.AlsoSkipped (Skipped)
EOF
out="$(bash "$work/root/scripts/zel.sh" test 2>/dev/null)"
check "test with skips: exit status" 0 "$?"
check "test with skips: last line" "tests: 120 passed, 2 skipped, 0 failed" "$(tail -1 <<<"$out")"

cat >"$work/build-asan.ctest" <<'EOF'
95% tests passed, 2 tests failed out of 40

Total Test time (real) =   1.00 sec

The following tests did not run:
	  5 - Suite.Skipped (Skipped)

The following tests FAILED:
	  8 - Suite.Broken (Failed)
	  9 - Suite.AlsoBroken (Failed)
EOF
touch "$work/build-asan.fail" "$work/fuzz.fail"
out="$(bash "$work/root/scripts/zel.sh" test 2>/dev/null)"
check "test with failures: exit status" 1 "$?"
check "test with failures: last line" "tests: 116 passed, 3 skipped, 3 failed" "$(tail -1 <<<"$out")"

# A ctest run that fails without its summary line counts as one failure.
: >"$work/build-asan.ctest"
rm "$work/fuzz.fail"
out="$(bash "$work/root/scripts/zel.sh" test 2>/dev/null)"
check "test without a summary: exit status" 1 "$?"
check "test without a summary: last line" "tests: 80 passed, 2 skipped, 1 failed" "$(tail -1 <<<"$out")"

((failures == 0)) && echo "zel.sh: all checks passed"
exit $((failures != 0))
