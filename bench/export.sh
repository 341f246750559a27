#!/usr/bin/env bash
# The transcript's export: builds framechat, lets it make a state folder, fills the folder's
# transcript with LINES lines of a chat line's length through sqlite3, then times, ROUNDS times
# each and side by side, `framechat --export` in each format against the peer, sqlite3 -json
# printing the same columns, and the floor, sqlite3 printing the rows plain; then a tenth of the
# lines by --since against the same query. Prints the median seconds, the peak memory and the
# ratios to the peer and to the floor. With SERVING=1 a server keeps the folder open meanwhile.
#
# Settings (environment): BUILD_DIR (default: build), LINES (1000000), ROUNDS (3), SERVING (0).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
lines=${LINES:-1000000}
rounds=${ROUNDS:-3}
serving=${SERVING:-0}
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed: ./install-deps.sh --bench" >&2; exit 2; }

build_targets framechat
state=$tmp/state
start_server -- --state-dir "$state"
stop_server
start=1798848000000  # 2027-01-02T00:00Z, one line a second from there
sqlite3 "$state/room.sqlite3" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $lines)
INSERT INTO lines (time_utc_ms, poster, slot, address, bytes, action, addressee, text)
  SELECT $start + i * 1000, 'Zoë Ray', 3, '192.168.1.20',
         CAST('<br></a>(10:00:00) Zoë Ray says all : line ' || i || ' of a conversation, as long as a line is<br>' AS BLOB),
         'says', 'all', 'line ' || i || ' of a conversation, as long as a line is'
  FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
[ "$serving" = 1 ] && start_server -- --state-dir "$state"
since_ms=$(( start + lines * 900 ))
since=$(date -u -d "@$(( since_ms / 1000 ))" +%Y-%m-%dT%H:%M:%SZ)

columns="time_utc_ms, poster, action, addressee, text, address"
declare -A commands=(
  [jsonl]="$build/framechat --state-dir $state --export jsonl"
  [text]="$build/framechat --state-dir $state --export text"
  [html]="$build/framechat --state-dir $state --export html"
  [peer]="sqlite3 -json $state/room.sqlite3 \"SELECT $columns FROM lines ORDER BY id\""
  [floor]="sqlite3 $state/room.sqlite3 \"SELECT $columns FROM lines ORDER BY id\""
  [jsonl-tenth]="$build/framechat --state-dir $state --export jsonl --since $since"
  [peer-tenth]="sqlite3 -json $state/room.sqlite3 \"SELECT $columns FROM lines WHERE time_utc_ms >= $since_ms ORDER BY id\""
)
order=(jsonl text html peer floor jsonl-tenth peer-tenth)
declare -A seconds memory
for (( round = 0; round < rounds; ++round )); do
  for name in "${order[@]}"; do
    /usr/bin/time -f "%e %M" -o "$tmp/time" bash -c "${commands[$name]} >/dev/null"
    read -r s kib <"$tmp/time"
    seconds[$name]+="$s "
    memory[$name]=$kib
  done
done

printf '%d lines, %s rounds%s\n' "$lines" "$rounds" "$([ "$serving" = 1 ] && echo ', a server using the folder')"
printf '%-12s %9s %10s %8s %8s\n' what seconds "peak KiB" /peer /floor
median_of() { tr ' ' '\n' <<<"${seconds[$1]}" | grep . | median; }
peer=$(median_of peer)
floor=$(median_of floor)
peer_tenth=$(median_of peer-tenth)
for name in "${order[@]}"; do
  s=$(median_of "$name")
  case $name in *-tenth) p=$peer_tenth; f=- ;; *) p=$peer; f=$(awk -v a="$s" -v b="$floor" 'BEGIN { printf "%.2f", a / b }') ;; esac
  printf '%-12s %9s %10s %8s %8s\n' "$name" "$s" "${memory[$name]}" "$(awk -v a="$s" -v b="$p" 'BEGIN { printf "%.2f", a / b }')" "$f"
done
