#!/usr/bin/env bash
# The forwarding proxy against nginx on loopback. Starts the fake providers
# and a monitor-mode listener in front of each (velmora_proxy_bench serve),
# nginx with one worker in front of the same providers, then loads the three
# paths side by side and prints the table.
#
#   bench/proxy_vs_nginx.sh [--build DIR] [--rounds N] [--seconds S] [--warmup S]
#                           [--clients 1,32] [--kinds json,stream] [--events N] [--event-gap-us N]
#                           [--raw FILE] [--wrk] [--daemon] [--email ADDRESS]
#
# --build defaults to build/bench (what `make bench` builds); --event-gap-us
# paces the stream's events (0: back to back); --raw keeps every run's
# figures as TSV; --wrk adds a cross-check of the 32-connection JSON figures
# with wrk. --daemon adds the real velmorad as users run it, in monitor and
# in protect mode, each with its state directory on the ordinary disk;
# --email puts that address into every request (what protect mode finds).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
rounds=3
seconds=5
warmup=1
clients=1,32
kinds=json,stream
events=200
event_gap_us=0
raw=""
with_wrk=0
with_daemon=0
email=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    --kinds) kinds="$2"; shift 2 ;;
    --events) events="$2"; shift 2 ;;
    --event-gap-us) event_gap_us="$2"; shift 2 ;;
    --raw) raw="$2"; shift 2 ;;
    --wrk) with_wrk=1; shift ;;
    --daemon) with_daemon=1; shift ;;
    --email) email="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bench="$build/bench/velmora_proxy_bench"
if [ ! -x "$bench" ]; then
  echo "no $bench: build it with" >&2
  echo "  cmake -S $root -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON" >&2
  echo "  cmake --build $build --target velmora_proxy_bench" >&2
  exit 1
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
if [ ! -x "$nginx_bin" ]; then
  echo "nginx is missing: ./scripts/install-deps.sh --bench" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-proxy-bench.XXXXXX")"
# nginx's worker drops to an unprivileged user when started as root; it
# has to reach its temp folders in here.
chmod 755 "$work"
serve_pid=""
nginx_pid=""
daemon_pids=()
cleanup() {
  for pid in "${daemon_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$serve_pid" ]; then kill -TERM "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_of() { grep "^$1=" "$work/ports" | cut -d= -f2; }

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

"$bench" serve --ports-file "$work/ports" --events "$events" --event-gap-us "$event_gap_us" &
serve_pid=$!
for _ in $(seq 100); do
  [ -f "$work/ports" ] && break
  kill -0 "$serve_pid" 2>/dev/null || { echo "velmora_proxy_bench serve did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/ports" ] || { echo "velmora_proxy_bench serve wrote no ports" >&2; exit 1; }
json_upstream="$(port_of json_upstream)"
stream_upstream="$(port_of stream_upstream)"
velmora_json="$(port_of velmora_json)"
velmora_stream="$(port_of velmora_stream)"

write_nginx_conf() {
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy_temp;
  fastcgi_temp_path $work/fastcgi_temp;
  uwsgi_temp_path $work/uwsgi_temp;
  scgi_temp_path $work/scgi_temp;
  # Client connections stay open as long as the load wants them, as they do
  # on the listener.
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  upstream json_provider { server 127.0.0.1:$json_upstream; keepalive 64; keepalive_requests 100000000; }
  upstream stream_provider { server 127.0.0.1:$stream_upstream; keepalive 64; keepalive_requests 100000000; }
  server {
    listen 127.0.0.1:$1;
    location / {
      proxy_pass http://json_provider;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen 127.0.0.1:$2;
    location / {
      proxy_pass http://stream_provider;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
}

# Two ports nobody listens on; nginx may still lose a race for one, so a
# failed start is tried again with others.
for attempt in 1 2 3 4 5; do
  nginx_json=$((20000 + RANDOM % 10000))
  nginx_stream=$((nginx_json + 1))
  if listening "$nginx_json" || listening "$nginx_stream"; then continue; fi
  write_nginx_conf "$nginx_json" "$nginx_stream"
  "$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    listening "$nginx_json" && listening "$nginx_stream" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$nginx_pid" 2>/dev/null && listening "$nginx_json" && listening "$nginx_stream"; then break; fi
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
if [ -z "$nginx_pid" ]; then
  echo "nginx did not start:" >&2
  cat "$work/error.log" >&2 || true
  exit 1
fi

echo "$("$nginx_bin" -v 2>&1) with one worker; the listeners on one event-loop thread;" \
  "providers on $json_upstream (JSON) and $stream_upstream" \
  "($events events, ${event_gap_us} us apart);" \
  "listeners on $velmora_json and $velmora_stream; nginx on $nginx_json and $nginx_stream"

# The real daemon: its Anthropic listener in front of the JSON provider, its
# OpenAI one in front of the stream provider (both relay any path).
daemon_paths=()
start_daemon() {
  local name="$1"; shift
  local daemon="$build/daemon/velmorad"
  [ -x "$daemon" ] || { echo "no $daemon: build the velmorad target in $build" >&2; exit 1; }
  mkdir -p "$work/$name"
  "$daemon" --state-dir "$work/$name/state" --anthropic-port 0 --openai-port 0 --control-port 0 \
    --anthropic-upstream "http://127.0.0.1:$json_upstream" --openai-upstream "http://127.0.0.1:$stream_upstream" \
    "$@" >"$work/$name/banner" 2>"$work/$name/stderr" &
  daemon_pids+=($!)
  for _ in $(seq 100); do
    grep -q 'OPENAI_BASE_URL' "$work/$name/banner" 2>/dev/null && break
    sleep 0.1
  done
  local anthropic openai
  anthropic="$(sed -n 's/.*ANTHROPIC_BASE_URL=http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name/banner")"
  openai="$(sed -n 's/.*OPENAI_BASE_URL=http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name/banner")"
  [ -n "$anthropic" ] && [ -n "$openai" ] || { echo "velmorad ($name) did not start:" >&2; cat "$work/$name/stderr" >&2; exit 1; }
  daemon_paths+=(--path "$name:$anthropic:$openai")
}
if [ "$with_daemon" -eq 1 ]; then
  start_daemon velmorad-monitor
  start_daemon velmorad-protect --protect
fi

load_args=(load
  --path "direct:$json_upstream:$stream_upstream"
  --path "velmora:$velmora_json:$velmora_stream"
  --path "nginx:$nginx_json:$nginx_stream"
  "${daemon_paths[@]}"
  --rounds "$rounds" --seconds "$seconds" --warmup "$warmup" --clients "$clients" --kinds "$kinds")
if [ -n "$raw" ]; then load_args+=(--raw "$raw"); fi
if [ -n "$email" ]; then load_args+=(--email "$email"); fi
"$bench" "${load_args[@]}"

if [ "$with_wrk" -eq 1 ]; then
  if ! command -v wrk >/dev/null; then
    echo "wrk is missing: ./scripts/install-deps.sh --bench" >&2
    exit 1
  fi
  cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/v1/messages"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "sk-bench-not-a-real-key"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.body = '{"model":"claude-sonnet-4-5","max_tokens":1024,"messages":[{"role":"user","content":"What is the capital of France?"}]}'
LUA
  echo
  echo "wrk cross-check, JSON answer, 32 connections, 2 threads, ${seconds} s each"
  for target in "direct:$json_upstream" "velmora:$velmora_json" "nginx:$nginx_json"; do
    name="${target%%:*}"
    port="${target##*:}"
    wrk -t2 -c32 -d"${seconds}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/v1/messages" >"$work/wrk.txt"
    rps="$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")"
    p50="$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")"
    p99="$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")"
    errors="$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.txt" | tr '\n' ' ')"
    printf '  %-9s %10s req/s  p50 %8s  p99 %8s  %s\n' "$name" "$rps" "$p50" "$p99" "$errors"
  done
fi
