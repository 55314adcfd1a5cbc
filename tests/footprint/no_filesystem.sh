#!/usr/bin/env bash
# The helper calls nothing of std::filesystem: its few uses (listing the log directory,
# resolving a link) are the system's calls, so that the library's filesystem code, which
# nothing else of the helper touches, is not made resident in every run. It would show as
# an imported std::filesystem symbol.
# Usage: no_filesystem.sh PROGRAM
set -euo pipefail
program="$1"
imports="$(nm -D --undefined-only "$program" | c++filt | grep 'std::filesystem::' || true)"
if [[ -n "$imports" ]]; then
  echo "FAILED: $program calls std::filesystem:" >&2
  echo "$imports" >&2
  exit 1
fi
echo "$program: no std::filesystem calls"
