#!/usr/bin/env bash
# Checks every tracked C and C++ source and header against .clang-format with Debian's clang-format 14
# (another version formats differently) and fails listing the files that disagree; --fix rewrites them.
# Nothing is left out: the repository tracks no generated or third-party C++ (version.h is generated
# into the build tree from cmake/version.h.in; DPF and JUCE come from Debian's packages).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clang_format=/usr/bin/clang-format
if ! "$clang_format" --version 2>/dev/null | grep -q 'version 14\.'; then
    echo "check-format: needs clang-format 14 at $clang_format (Debian's clang-format package)" >&2
    exit 1
fi
cd "$root"
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.hxx')
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no tracked sources found (is $root a git checkout?)" >&2
    exit 1
fi
if [ "${1:-}" = --fix ]; then
    "$clang_format" -i "${files[@]}"
    exit 0
fi
status=0
report=$("$clang_format" --dry-run -Werror --ferror-limit=1 "${files[@]}" 2>&1) || status=$?
[ $status -ne 0 ] || { echo "check-format: ${#files[@]} files formatted" >&2; exit 0; }
disagreeing=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ -z "$disagreeing" ]; then
    echo "$report" >&2
    echo "check-format: clang-format failed" >&2
    exit 1
fi
echo "$disagreeing" >&2
echo "check-format: $(wc -l <<<"$disagreeing") of ${#files[@]} files disagree with .clang-format;" \
    "scripts/check-format.sh --fix formats them" >&2
exit 1
