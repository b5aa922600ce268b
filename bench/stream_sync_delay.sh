#!/usr/bin/env bash
# Event streams through the real velmorad while every log sync of the daemon
# is held up. Starts the fake providers (velmora_proxy_bench serve, events at
# a fixed interval) and velmorad in front of them, then runs several streams
# at once while other clients finish JSON turns (so records are written and
# committed), and prints the time to first event and between events side by
# side. Two ways to hold the syncs up (--delay-by):
#   preload   (default) two daemons, each with the sync-delay library
#             preloaded (libvelmora_sync_delay.so, built beside the bench):
#             "plain" with no delay and "delayed" with each fsync and
#             fdatasync held --delay-us after it returns; the rounds
#             alternate between them, and no other system call is touched
#   strace    one daemon, three runs a round: plain (nothing attached),
#             strace (attached to every thread, tracing the syncs only) and
#             delayed (the same, with each sync held up by --delay-us);
#             strace stops the daemon at every system call, so only the
#             last two compare
# The '+' line is the delayed run against its undelayed one.
#
#   bench/stream_sync_delay.sh [--build DIR] [--modes monitor,protect] [--rounds N] [--seconds S]
#                              [--streams N] [--turn-clients N] [--events N] [--event-gap-us N]
#                              [--delay-us N] [--delay-by preload|strace] [--email ADDRESS]
#                              [--vary-email yes|no] [--turn-conversations fresh|shared]
#
# In protect mode every request names --email; with --vary-email yes (the
# default) each JSON turn names a new address made from it, so the vault
# keeps committing and syncing. With fresh turn conversations (the default)
# each JSON turn opens a conversation of its own, so no map grows from run to
# run; with shared ones every turn adds a pair to the streams' conversation,
# whose map then grows through the rounds (each run meets a larger map than
# the one before it).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
modes=monitor,protect
rounds=3
seconds=5
streams=4
turn_clients=2
events=40
event_gap_us=10000
delay_us=20000
email=ann.lee@corp-mail.io
vary_email=yes
turn_conversations=fresh
delay_by=preload
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --modes) modes="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --streams) streams="$2"; shift 2 ;;
    --turn-clients) turn_clients="$2"; shift 2 ;;
    --events) events="$2"; shift 2 ;;
    --event-gap-us) event_gap_us="$2"; shift 2 ;;
    --delay-us) delay_us="$2"; shift 2 ;;
    --email) email="$2"; shift 2 ;;
    --vary-email) vary_email="$2"; shift 2 ;;
    --turn-conversations) turn_conversations="$2"; shift 2 ;;
    --delay-by) delay_by="$2"; shift 2 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bench="$build/bench/velmora_proxy_bench"
daemon="$build/daemon/velmorad"
for binary in "$bench" "$daemon"; do
  [ -x "$binary" ] || { echo "no $binary: build velmora_proxy_bench and velmorad in $build" >&2; exit 1; }
done
shim="$build/bench/libvelmora_sync_delay.so"
case "$delay_by" in
  preload) [ -f "$shim" ] || { echo "no $shim: build velmora_sync_delay in $build" >&2; exit 1; } ;;
  strace) command -v strace >/dev/null || { echo "strace is missing: ./scripts/install-deps.sh --bench" >&2; exit 1; } ;;
  *) echo "--delay-by is preload or strace" >&2; exit 2 ;;
esac

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-stream-sync.XXXXXX")"
serve_pid=""
daemon_pids=()
strace_pid=""
cleanup() {
  if [ -n "$strace_pid" ]; then kill -INT "$strace_pid" 2>/dev/null || true; wait "$strace_pid" 2>/dev/null || true; fi
  for pid in "${daemon_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$serve_pid" ]; then kill -TERM "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bench" serve --ports-file "$work/ports" --events "$events" --event-gap-us "$event_gap_us" 2>"$work/serve.log" &
serve_pid=$!
for _ in $(seq 100); do
  [ -f "$work/ports" ] && break
  sleep 0.1
done
[ -f "$work/ports" ] || { echo "velmora_proxy_bench serve wrote no ports" >&2; exit 1; }
json_upstream="$(grep '^json_upstream=' "$work/ports" | cut -d= -f2)"
stream_upstream="$(grep '^stream_upstream=' "$work/ports" | cut -d= -f2)"

# start_daemon NAME [VAR=VALUE ...] -- [velmorad arguments]: the daemon's pid
# and ports go to $work/NAME/{pid,json_port,stream_port}.
start_daemon() {
  local name="$1"; shift
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  mkdir -p "$work/$name"
  env "${env[@]}" "$daemon" --state-dir "$work/$name/state" --anthropic-port 0 --openai-port 0 --control-port 0 \
    --anthropic-upstream "http://127.0.0.1:$json_upstream" --openai-upstream "http://127.0.0.1:$stream_upstream" \
    "$@" >"$work/$name/banner" 2>"$work/$name/stderr" &
  daemon_pids+=($!)
  echo $! >"$work/$name/pid"
  for _ in $(seq 100); do
    grep -q 'OPENAI_BASE_URL' "$work/$name/banner" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/.*ANTHROPIC_BASE_URL=http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name/banner" >"$work/$name/json_port"
  sed -n 's/.*OPENAI_BASE_URL=http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name/banner" >"$work/$name/stream_port"
  [ -s "$work/$name/json_port" ] && [ -s "$work/$name/stream_port" ] ||
    { echo "velmorad ($name) did not start:" >&2; cat "$work/$name/stderr" >&2; exit 1; }
}

stop_daemon() {
  local pid
  pid="$(cat "$work/$1/pid")"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# attach_strace TRACE PID [strace arguments]: strace on every thread of the
# daemon until detach_strace; waits until it has attached.
attach_strace() {
  local trace="$1"; shift
  local pid="$2"; shift 2
  strace -f -qq -e trace=fsync,fdatasync "$@" -o "$trace" -p "$pid" 2>"$trace.err" &
  strace_pid=$!
  sleep 1
}

detach_strace() {
  kill -INT "$strace_pid" 2>/dev/null || true
  wait "$strace_pid" 2>/dev/null || true
  strace_pid=""
}

results="$work/results.tsv"
: >"$results"
# run_phase MODE PHASE DAEMON
run_phase() {
  local mode="$1" phase="$2" name="$3" extra=()
  [ "$mode" = protect ] && extra=(--email "$email" --vary-email "$vary_email")
  local line
  line="$("$bench" streams --stream-port "$(cat "$work/$name/stream_port")" --json-port "$(cat "$work/$name/json_port")" \
    --streams "$streams" --turn-clients "$turn_clients" --turn-conversations "$turn_conversations" \
    --seconds "$seconds" --warmup 1 --label "$phase" "${extra[@]}")"
  printf '%s\t%s\n' "$mode" "$line" >>"$results"
  echo "  $mode $line" >&2
}

# The syncs strace saw in a run.
sync_count() { grep -cE '^[0-9]+ +f(data)?sync\(' "$1" 2>/dev/null || true; }

echo "velmorad $(basename "$build"): $streams streams of $events events ${event_gap_us} us apart, $turn_clients" \
  "clients finishing JSON turns (conversations: $turn_conversations) beside them; ${seconds} s per run," \
  "$rounds rounds; syncs held up ${delay_us} us by $delay_by" >&2
: >"$work/syncs"
IFS=, read -r -a mode_list <<<"$modes"
for mode in "${mode_list[@]}"; do
  flags=()
  [ "$mode" = protect ] && flags=(--protect)
  if [ "$delay_by" = preload ]; then
    start_daemon "$mode-plain" LD_PRELOAD="$shim" VELMORA_SYNC_DELAY_US=0 -- "${flags[@]}"
    start_daemon "$mode-delayed" LD_PRELOAD="$shim" VELMORA_SYNC_DELAY_US="$delay_us" -- "${flags[@]}"
    for round in $(seq "$rounds"); do
      run_phase "$mode" plain "$mode-plain"
      run_phase "$mode" delayed "$mode-delayed"
    done
    stop_daemon "$mode-plain"
    stop_daemon "$mode-delayed"
    continue
  fi
  start_daemon "$mode" -- "${flags[@]}"
  pid="$(cat "$work/$mode/pid")"
  for round in $(seq "$rounds"); do
    run_phase "$mode" plain "$mode"
    attach_strace "$work/trace-$mode-$round-strace" "$pid"
    run_phase "$mode" strace "$mode"
    detach_strace
    attach_strace "$work/trace-$mode-$round-delayed" "$pid" -e inject=fsync,fdatasync:delay_exit="$delay_us"
    run_phase "$mode" delayed "$mode"
    detach_strace
  done
  # Counted once strace has detached and written everything out.
  for round in $(seq "$rounds"); do
    for phase in strace delayed; do
      echo "$mode $phase $round $(sync_count "$work/trace-$mode-$round-$phase")" >>"$work/syncs"
    done
  done
  stop_daemon "$mode"
done

python3 - "$results" "$work/syncs" <<'PY'
import statistics, sys
from collections import defaultdict
rows = defaultdict(list)
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    rows[(f[0], f[1])].append([float(x) for x in f[2:11]])
syncs = defaultdict(list)
for line in open(sys.argv[2]):
    mode, phase, _, count = line.split()
    syncs[(mode, phase)].append(int(count or 0))
names = ["streams", "first p50", "first p99", "first max", "gap p50", "gap p99", "gap max", "turns/s", "errors"]
def med(mode, phase, i):
    return statistics.median(r[i] for r in rows[(mode, phase)])
print("\nmedians over rounds; microseconds; '+' is delayed against its undelayed run")
for mode in dict.fromkeys(m for m, _ in rows):
    print(f"\nvelmorad {mode}")
    print("  run       streams  first p50  first p99  first max    gap p50    gap p99    gap max  turns/s  syncs  errors")
    for phase in ("plain", "strace", "delayed"):
        if (mode, phase) not in rows:
            continue
        s = syncs.get((mode, phase))
        print(f"  {phase:8s} {med(mode, phase, 0):8.0f}" + "".join(f"{med(mode, phase, i):11.1f}" for i in range(1, 7))
              + f"{med(mode, phase, 7):9.0f}" + (f"{statistics.median(s):7.0f}" if s else f"{'-':>7s}")
              + f"{sum(r[8] for r in rows[(mode, phase)]):8.0f}")
    # Under strace only the strace run compares; preloaded, the plain one.
    reference = "strace" if (mode, "strace") in rows else "plain"
    if (mode, "delayed") in rows and (mode, reference) in rows:
        added = {n: med(mode, "delayed", i) - med(mode, reference, i) for i, n in enumerate(names) if 1 <= i <= 6}
        print("  +delayed        " + "".join(f"{v:+11.1f}" for v in added.values()))
        worst = max(added["first p50"], added["gap p99"])
        print(f"  goal: added time to first event (p50) and gap between events (p99) within 1000 us: "
              f"{worst:.1f} us, {'met' if worst <= 1000 else 'NOT met'}")
PY
