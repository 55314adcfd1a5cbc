#!/usr/bin/env bash
# No object a program loads at start sets up the C++ standard streams: none of them uses
# the streams, and their set-up (with the locale's) keeps half a MiB of libstdc++ resident
# in every run. An object that includes <iostream> imports std::ios_base::Init from the
# shared libstdc++; a program with libstdc++ linked in has it among its own symbols then.
# Usage: no_stream_init.sh PROGRAM...
set -euo pipefail
init='_ZNSt8ios_base4InitC1Ev'
failed=0
for program in "$@"; do
  before=$failed
  # grep reads to the end: with -q it would stop at the first match, nm would die of
  # SIGPIPE, and pipefail would turn the match into a miss.
  if nm --defined-only "$program" | grep " $init\$" >/dev/null; then
    echo "FAILED: $program has the set-up of the standard streams linked in" >&2
    failed=1
  fi
  mapfile -t objects < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
  for object in "$program" "${objects[@]}"; do
    if nm -D --undefined-only "$object" | grep "$init" >/dev/null; then
      echo "FAILED: $object (loaded by $program) sets up the standard streams" >&2
      failed=1
    fi
  done
  [ "$failed" != "$before" ] || echo "$program: ${#objects[@]} libraries, none sets up the standard streams"
done
exit "$failed"
