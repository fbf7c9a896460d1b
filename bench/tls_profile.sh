#!/usr/bin/env bash
# Profiles one server of the TLS benchmarks under their load: runs
# bench_tls_relay or bench_tls_web with "--only WHO" (one TLS path alone),
# attaches `perf record -g` to the server's process for the middle of the
# run, and prints where its time went: by shared object (our binary, libssl,
# libcrypto, libc, the kernel), then the top symbols. Needs perf (Debian's
# linux-perf); a release build with the benchmarks.
# Usage: bench/tls_profile.sh relay|web ours|haproxy|nginx [BUILD_DIR] [SECONDS] [ROW...]
#   BUILD_DIR defaults to build/release, SECONDS (per figure) to 4; ROW: the
#   benchmark's options that keep one row ("--pairs 16 --size 16384" for the
#   relay, "--file 1k" for the web), given all at once.
#   The recording stays in $TMPDIR/natbridge-tls-profile-<bench>-<who>.data, the
#   system call counts (perf stat, taken over the same span) beside it in .data.stat.
set -euo pipefail
bench=${1:?usage: tls_profile.sh relay|web ours|haproxy|nginx [BUILD_DIR] [SECONDS] [ROW...]}
who=${2:?usage: tls_profile.sh relay|web ours|haproxy|nginx [BUILD_DIR] [SECONDS] [ROW...]}
build=${3:-build/release}
seconds=${4:-4}
shift $(($# < 4 ? $# : 4))
case "$bench" in
  relay) program="$build/bench/bench_tls_relay"; figures=$(($# ? 1 : 4)) ;;
  web) program="$build/bench/bench_tls_web"; figures=$(($# ? 1 : 2)) ;;
  *) echo "tls_profile.sh: relay or web, not $bench" >&2; exit 2 ;;
esac
data="${TMPDIR:-/tmp}/natbridge-tls-profile-$bench-$who.data"
out=$(mktemp)
trap 'rm -f "$out"; [ -n "${runner:-}" ] && kill "$runner" 2>/dev/null; true' EXIT

"$program" --only "$who" --seconds "$seconds" "$@" >"$out" 2>&1 &
runner=$!
# The first line names ours first, then the reference: "..., pid N ... haproxy ..., pid M".
pid=""
for _ in $(seq 100); do
  nth=2
  [ "$who" = ours ] && nth=1
  pid=$(grep -o 'pid -*[0-9]*' "$out" | sed -n ${nth}p | cut -d' ' -f2 || true)
  [ -n "$pid" ] && break
  sleep 0.2
done
[ -n "$pid" ] && [ "$pid" != "-1" ] || { cat "$out"; echo "tls_profile.sh: no server pid" >&2; exit 1; }
# nginx: its one worker, the child of the master.
if [ "$who" = nginx ]; then pid=$(cat "/proc/$pid/task/$pid/children" | cut -d' ' -f1); fi
span=$((seconds * figures))
events=""
for call in read write readv writev recvfrom sendto recvmsg sendmsg pread64 sendfile64 epoll_wait epoll_ctl futex; do
  events="$events,syscalls:sys_enter_$call"
done
perf stat -x, -e "${events#,}" -p "$pid" -o "$data.stat" -- sleep "$span" >/dev/null 2>&1 &
stat=$!
perf record -q -g -p "$pid" -o "$data" -- sleep "$span" >/dev/null 2>&1 || true
{ wait "$stat"; } 2>/dev/null || true
{ wait "$runner"; } 2>/dev/null || true
runner=""
cat "$out"
echo
echo "== $bench/$who: share of samples by shared object =="
perf report -i "$data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -12 ||
  true
echo
echo "== system calls over the ${span} s recorded (all threads; divide by the figures above) =="
grep syscalls "$data.stat" 2>/dev/null | awk -F, '$1 > 0 { sub("syscalls:sys_enter_", "", $3); printf "  %-12s %12d\n", $3, $1 }'
echo
echo "== top symbols (self) =="
# head closes the pipe early; that is the point, not a failure.
perf report -i "$data" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' |
  head -40 || true
