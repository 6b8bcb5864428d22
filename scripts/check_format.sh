#!/usr/bin/env bash
# Names every C and C++ source of the project that differs from what the pinned clang-format makes
# of it under .clang-format, and fails if there is one. `--fix` formats them in place instead.
# Test fixtures (testdata/) are inputs kept as they are, and third-party sources are not ours.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Debian 12's clang-format (14): another version formats some constructs differently, so a check
# run with it would name files that are fine.
fmt="$(command -v clang-format-14 || command -v clang-format || true)"
if [ -z "$fmt" ] || ! "$fmt" --version | grep -q 'version 14\.'; then
  echo "check_format: clang-format 14 is needed (Debian's clang-format package); found: ${fmt:-none}" >&2
  exit 2
fi
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:*/testdata/*' ':!:third_party/*'
  else
    find src fuzz bench -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
      -not -path '*/testdata/*' -print0
  fi
}
if [ "${1:-}" = "--fix" ]; then
  list_sources | xargs -0 -r -P "$(nproc)" -n 40 "$fmt" -i --style=file
  exit 0
fi
differing="$(list_sources | /usr/bin/python3 "$root/scripts/format_differs.py" "$fmt")"
if [ -n "$differing" ]; then
  echo "check_format: these files differ from clang-format's output (scripts/check_format.sh --fix formats them):" >&2
  printf '  %s\n' $differing >&2
  exit 1
fi
echo "check_format: every source matches .clang-format"
