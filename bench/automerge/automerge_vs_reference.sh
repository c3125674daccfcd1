#!/usr/bin/env bash
# Runs each workload on our store (am_bench) and on the reference Automerge (node bench.mjs) in
# the same run, each in its own process, and prints both times (best of AM_BENCH_RUNS runs,
# default 3), the speed-up and peak memory (resident set, KiB from /usr/bin/time).
# Then the chat workspace (AM_CHAT_MESSAGES messages, default 100000, written by am_chat_bench):
# its load on both sides, the bytes held per op, its initial sync to an empty member on both
# sides, and one peer message applied at 1,000 messages against the same at that size.
# Usage: bench/automerge/automerge_vs_reference.sh BUILD_DIR [WORKLOAD...]
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
ours="$build/bin/am_bench"
if [[ ! -x "$ours" ]]; then
  echo "am_bench not built in $build" >&2
  exit 1
fi
if ! command -v node >/dev/null || [[ ! -d "$here/../../tests/interop/node_modules/@automerge" ]]; then
  echo "node or tests/interop/node_modules missing (run scripts/setup)" >&2
  exit 1
fi
runs=${AM_BENCH_RUNS:-3}
# prints "<best ms> <peak KiB>" over $runs runs of one command (each run is a fresh process)
measure() {
  local best="" peak=0 out ms kb
  for ((i = 0; i < runs; i++)); do
    out=$( { /usr/bin/time -f "PEAK %M" "$@" 2>&1 1>&3 | grep '^PEAK' ; } 3>&1 )
    ms=$(echo "$out" | grep -v '^PEAK' | tail -n 1)
    kb=$(echo "$out" | grep '^PEAK' | awk '{print $2}')
    [[ -z "$ms" ]] && continue  # a run that died (e.g. killed under memory pressure) is skipped
    if [[ -z "$best" ]] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$ms; fi
    (( kb > peak )) && peak=$kb
  done
  [[ -z "$best" ]] && return
  echo "$best $peak"
}
version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$here/../../tests/interop/node_modules/@automerge/automerge/package.json" | head -n 1)
echo "best of $runs runs; reference: @automerge/automerge $version on node $(node --version)"
printf "%-34s %12s %12s %9s %11s %11s\n" workload "ours ms" "ref ms" "speed-up" "ours MiB" "ref MiB"
status=0
workloads=("${@:2}")
[[ ${#workloads[@]} -eq 0 ]] && workloads=(txn save load read merge text text_save chat)
for w in "${workloads[@]}"; do
  [[ $w == chat ]] && continue
  case $w in
    txn) label="10k txns appending a message" ;;
    save) label="save (10k messages)" ;;
    load) label="load (~204k ops)" ;;
    read) label="read every message" ;;
    merge) label="merge 2 x 5k-txn branches" ;;
    text) label="20k single-char text inserts" ;;
    text_save) label="save after the text inserts" ;;
  esac
  read -r o_ms o_kb < <(measure "$ours" "$w")
  read -r r_ms r_kb < <(measure node "$here/bench.mjs" "$w")
  if [[ -z "$o_ms" || -z "$r_ms" ]]; then
    echo "$w: a run failed" >&2
    status=1
    continue
  fi
  awk -v l="$label" -v o="$o_ms" -v r="$r_ms" -v ok="$o_kb" -v rk="$r_kb" \
    'BEGIN { printf "%-34s %12.1f %12.1f %8.1fx %11.1f %11.1f\n", l, o, r, (o > 0 ? r / o : 0), ok / 1024, rk / 1024 }'
done
if [[ " ${workloads[*]} " == *" chat "* ]]; then
  chat="$build/bin/am_chat_bench"
  n=${AM_CHAT_MESSAGES:-100000}
  file=$(mktemp /tmp/am_chat.XXXXXX)
  trap 'rm -f "$file"' EXIT
  echo "chat workspace: $("$chat" gen "$n" "$file" 2>&1 >/dev/null)"
  read -r o_ms o_kb < <(measure "$chat" load "$file")
  read -r r_ms r_kb < <(measure node "$here/bench.mjs" load_file "$file")
  if [[ -z "$o_ms" || -z "$r_ms" ]]; then
    echo "chat load: a run failed" >&2
    status=1
  else
    awk -v l="load ($n messages)" -v o="$o_ms" -v r="$r_ms" -v ok="$o_kb" -v rk="$r_kb" \
      'BEGIN { printf "%-34s %12.1f %12.1f %8.1fx %11.1f %11.1f\n", l, o, r, (o > 0 ? r / o : 0), ok / 1024, rk / 1024 }'
    echo "  ours: $("$chat" load "$file" 2>&1 >/dev/null)"
  fi
  # The initial sync of the workspace to an empty member over the sync protocol (the reference
  # takes minutes here: one run each unless AM_SYNC_RUNS says otherwise).
  read -r o_ms o_kb < <(runs=${AM_SYNC_RUNS:-1} measure "$chat" sync "$file")
  read -r r_ms r_kb < <(runs=${AM_SYNC_RUNS:-1} measure node "$here/bench.mjs" sync_file "$file")
  if [[ -z "$o_ms" || -z "$r_ms" ]]; then
    echo "chat sync: a run failed" >&2
    status=1
  else
    awk -v l="initial sync ($n messages)" -v o="$o_ms" -v r="$r_ms" -v ok="$o_kb" -v rk="$r_kb" \
      'BEGIN { printf "%-34s %12.1f %12.1f %8.1fx %11.1f %11.1f\n", l, o, r, (o > 0 ? r / o : 0), ok / 1024, rk / 1024 }'
    echo "  ours: $("$chat" sync "$file" 2>&1 >/dev/null)"
  fi
  small=$("$chat" apply 1000)
  big=$("$chat" apply "$n")
  awk -v s="$small" -v b="$big" -v n="$n" \
    'BEGIN { printf "apply one message: %.3f ms at 1000, %.3f ms at %d messages (%.2fx)\n", s, b, n, (s > 0 ? b / s : 0) }'
fi
exit $status
