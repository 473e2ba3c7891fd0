#!/usr/bin/env bash
# Every parameterised test of the given test programs shows its parameter by a name
# (a PrintTo or operator<< for the parameter's type): a parameter GoogleTest can only
# show as its bytes ("GetParam() = 16-byte object <9C-F0 ...>") fails, with the tests
# listed.
# Usage: parametersAreNamed.sh TEST_PROGRAM...
set -uo pipefail
status=0
for program in "$@"; do
    if ! listing="$("$program" --gtest_list_tests)"; then
        echo "$program: cannot list its tests"
        status=1
        continue
    fi
    dumps="$(grep -E 'GetParam\(\) = [0-9]+-byte object <' <<<"$listing" | cut -c1-100)"
    if [[ -n "$dumps" ]]; then
        printf '%s: parameters shown as bytes:\n%s\n' "$(basename "$program")" "$dumps"
        status=1
    fi
done
exit $status
