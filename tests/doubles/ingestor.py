#!/usr/bin/env bash
# Test double of the ingest script: records its arguments in
# $SELVAPORT_TEST_ROOT/ingest/calls (fields split by \x1f, calls end with
# \x1e\n). ingest/ctl.sleep makes it sleep, ingest/ctl.exit sets its status.
set -u
dir=${SELVAPORT_TEST_ROOT:?}/ingest
mkdir -p "$dir"
[ -f "$dir/ctl.sleep" ] && sleep "$(cat "$dir/ctl.sleep")"
{
  first=1
  for arg in "$@"; do
    if [ $first -eq 0 ]; then printf '\037'; fi
    printf '%s' "$arg"
    first=0
  done
  printf '\036\n'
} >>"$dir/calls"
[ -f "$dir/ctl.exit" ] && exit "$(cat "$dir/ctl.exit")"
exit 0
