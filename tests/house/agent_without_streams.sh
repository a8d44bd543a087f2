#!/usr/bin/env bash
# The agent's program holds none of the C++ runtime's streams and locales:
# one use of them brings about 400 KB of code into every agent's memory for
# good (the streams' locale facets are all linked together), which its
# footprint, held against a plain curl call's, cannot afford.
#   agent_without_streams.sh AGENT_PROGRAM
set -euo pipefail
program="${1:?usage: agent_without_streams.sh AGENT_PROGRAM}"
found="$(nm -C "$program" | grep -E 'std::(basic_ostream|basic_istream|basic_filebuf|basic_stringbuf)<|std::locale::classic\(\)' | head -n 5 || true)"
if [ -n "$found" ]; then
  echo "kavrel_agent links the C++ streams (use stdio or the platform's files instead):" >&2
  echo "$found" >&2
  exit 1
fi
echo "no C++ streams in $program"
