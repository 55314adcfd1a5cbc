#!/usr/bin/env bash
# No program loads a shared library of Boost: the compiled parts they use are built into
# them (toolchain/). A target that links one again would load it beside the program's own
# copy, and pay for its mapping and relocations at every start.
# Usage: no_boost_library.sh PROGRAM...
set -euo pipefail
failed=0
for program in "$@"; do
  libraries="$(ldd "$program")"
  if grep -E '^\s*libboost_' <<<"$libraries" >&2; then
    echo "FAILED: $program loads the Boost libraries above" >&2
    failed=1
  else
    echo "$program: no Boost library among $(grep -c '=>' <<<"$libraries") it loads"
  fi
done
exit "$failed"
