#!/usr/bin/env bash
# Builds the release binaries and runs the benchmarks: bench_relay (the daemon
# against direct loopback TCP and against haproxy forwarding the same bytes,
# same clients, same run), bench_messages (the message layer one way between
# two endpoints over loopback, beside raw TCP carrying the same bytes and the
# cipher and CRC work alone) and bench_crypto. Debian's haproxy package is the
# reference forwarder; bench_relay runs without it (its rows then say so).
# bench_web: static files over keep-alive HTTP, measured by wrk, against a
# CWebServer program and against nginx (Debian's nginx-light) in one run.
# bench_tls_relay and bench_tls_web: the same over TLS (the relay's TLS
# listener beside its plain one and haproxy relaying TLS on both legs; HTTPS
# against nginx), and bench_tls_hostile: the memory of stalled and idle TLS
# connections. bench_relay_scale: the daemon at 16,000 and 19,000 clients held
# by bench_loadgen processes (memory per client, logins from one key batch,
# timed traffic, a mass reconnect, idle CPU) and its CPU per relayed byte
# beside haproxy with one and two threads; SCALE_ARGS passes it options
# (SCALE_ARGS="--seconds 15 --cpu-seconds 3" shortens it). bench_relay_shards:
# a relay of two threads in-process (lock counts per packet, round trips within
# and across threads, griefing across threads). bench_relay_quota: throughput
# with one thread on half a CPU and two on a whole one, registered and scoped,
# beside haproxy (a CPU quota needs root: without it the rows say so).
# bench_ws_relay: the relay over WebSocket beside TCP, TLS and a reference
# relay on node's ws; bench_relay_ws: what WebSocket on costs relay clients;
# bench_wscodec: the WebSocket codec alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ haproxy wrk nginx-light nodejs node-ws
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNB_BUILD_TESTS=OFF >/dev/null
ninja -j "$(nproc)" -C build/release natbridge bench_relay bench_messages bench_crypto bench_web \
  bench_tls_relay bench_tls_web bench_tls_hostile bench_loadgen bench_relay_scale natbridge-probe \
  bench_relay_shards bench_relay_quota bench_ws_relay bench_relay_ws bench_wscodec
echo "=== bench_relay"
./build/release/bench/bench_relay
echo "=== bench_messages"
./build/release/bench/bench_messages
echo "=== bench_crypto"
./build/release/bench/bench_crypto
echo "=== bench_web"
./build/release/bench/bench_web
echo "=== bench_tls_relay"
./build/release/bench/bench_tls_relay
echo "=== bench_tls_web"
./build/release/bench/bench_tls_web
echo "=== bench_tls_hostile"
./build/release/bench/bench_tls_hostile
echo "=== bench_relay_scale"
# shellcheck disable=SC2086 # SCALE_ARGS holds several options
./build/release/bench/bench_relay_scale ${SCALE_ARGS:-}
echo "=== bench_relay_shards"
./build/release/bench/bench_relay_shards
echo "=== bench_relay_quota"
./build/release/bench/bench_relay_quota
./build/release/bench/bench_relay_quota --scoped
echo "=== bench_ws_relay"
./build/release/bench/bench_ws_relay
echo "=== bench_relay_ws"
./build/release/bench/bench_relay_ws
echo "=== bench_wscodec"
./build/release/bench/bench_wscodec
