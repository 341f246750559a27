#!/usr/bin/env bash
# Posting throughput: builds posting_load and framechat, then for each stream count starts a
# fresh headless framechat (no share per address, no limit on posts or entries: every stream
# and every poster comes from 127.0.0.1, and the rate is what is measured), lets the
# posters post at rising rates until the server saturates, checking every stream's lines, and
# stops it. Prints one table: per rate, posts per second answered and lines per second delivered;
# then the figures at saturation, with the server's and the load tool's CPU seconds.
#
# Settings (environment): BUILD_DIR (default: build), STREAMS (default: "100 1000"), POSTERS (10),
# READERS (reading threads of the load tool, 4),
# RATES (posts per second for all posters, rising; 0 = as fast as replies come; default
# "25,50,100,200,400,800,1600,3200,6400,0"; after the first rate answered below 90 %, one unpaced
# step ends the run), STEP_MS (milliseconds per rate, 1250), REPLY (banner: each post is answered
# with the banner page, as without a script; status: "204 No Content", as the page's script asks),
# AT_SATURATION (unpaced: one unpaced step after the first saturated one; stop: none, the best
# paced step counts, for streams that the unpaced step would fill faster than the readers read),
# STORES (the servers to compare: "none", and "state-dir" for one that keeps every line in a
# fresh state folder, committed once a turn before its replies, "unindexed" for the same without
# the search index's words; default "none"; any of them as "before:STORE" runs the framechat of
# BEFORE_BUILD with that store, side by side with the current one), ROUNDS (1; the stores
# alternate, their order swapped every round, and with more than one store the medians and their
# ratio to the first store end the output), SERVER_CPUS and LOAD_CPUS (CPU lists for taskset: the
# server pinned to the one, the load tool to the other; default: unpinned), LOOPS (the server's
# --loops, 1), RECEIVE_BUFFER (each stream's receive buffer in the load tool, bytes; default: the
# system's own).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
streams=${STREAMS:-"100 1000"}
posters=${POSTERS:-10}
readers=${READERS:-4}
rates=${RATES:-25,50,100,200,400,800,1600,3200,6400,0}
step_ms=${STEP_MS:-1250}
reply=${REPLY:-banner}
at_saturation=${AT_SATURATION:-unpaced}
loops=${LOOPS:-1}
receive_buffer=${RECEIVE_BUFFER:-0}
stores=${STORES:-none}
rounds=${ROUNDS:-1}
server_pin=() load_pin=()
[ -z "${SERVER_CPUS:-}" ] || server_pin=(taskset -c "$SERVER_CPUS")
[ -z "${LOAD_CPUS:-}" ] || load_pin=(taskset -c "$LOAD_CPUS")
for store in $stores; do
  case ${store#before:} in none | state-dir | unindexed) ;; *) echo "unknown store $store (none, state-dir, unindexed)" >&2; exit 2 ;; esac
  [[ $store != before:* ]] || [ -n "$before_build" ] || { echo "the store $store needs BEFORE_BUILD" >&2; exit 2; }
done
check_before_build

build_targets framechat posting_load

cpu_seconds() {  # PID: user + system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

echo "machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg); $posters posters," \
  "${step_ms} ms per rate, replies: $reply, $loops loop(s)"
declare -a steps=() results=() cuts=()
for round in $(seq "$rounds"); do
  order=$stores
  (( round % 2 == 0 )) && order=$(tr ' ' '\n' <<<"$stores" | tac | tr '\n' ' ')
  for store in $order; do
    for n in $streams; do
      store_args=()
      kind=${store#before:}
      if [ "$kind" != none ]; then
        mkdir "$tmp/state-$round-$n"
        store_args=(--state-dir "$tmp/state-$round-$n")
        [ "$kind" = unindexed ] && store_args+=(--search-index 0)
      fi
      server_build=$build
      [[ $store != before:* ]] || server_build=$before_build
      build=$server_build start_server "${server_pin[@]}" -- --max-per-address 0 --post-rate 0 --registrations-per-minute 0 \
        --address-post-rate 0 --names-per-address 0 --loops "$loops" "${store_args[@]}"
      echo "== round $round, store $store, $n streams (framechat pid $server_pid, port $server_port)"
      before=$(cpu_seconds "$server_pid")
      "${load_pin[@]}" "$build/posting_load" --port "$server_port" --reply "$reply" --at-saturation "$at_saturation" \
        --streams "$n" --posters "$posters" --readers "$readers" --receive-buffer "$receive_buffer" \
        --rates "$rates" --step-ms "$step_ms" >"$tmp/out" || {
        cat "$tmp/out"
        echo "posting_load failed; framechat's standard error:" >&2
        cat "$tmp/stderr" >&2
        exit 1
      }
      server_cpu=$(awk -v a="$before" -v b="$(cpu_seconds "$server_pid")" 'BEGIN { printf "%.2f", b - a }')
      while IFS= read -r l; do steps+=("$round	$store	$l"); done < <(grep '^step' "$tmp/out" | cut -f2-)
      while IFS=$'\t' read -r _ cut_n cut_rate; do
        cuts+=("round $round, store $store, $cut_n streams: at $cut_rate posts/s the server cut streams off")
      done < <(grep '^cut' "$tmp/out")
      result=$(grep '^result' "$tmp/out")
      results+=("$round	$store	$(cut -f2-5 <<<"$result")	$server_cpu	$(cut -f6 <<<"$result")")
      stop_server
      rm -rf "$tmp/state-$round-$n"
    done
  done
done

echo
echo "Every stream checked: each poster's lines complete and in order, chunked framing exact."
echo "rate: posts/s asked of all posters together (0: as fast as replies come); posts/s: answered;"
echo "lines/s: lines delivered into all streams, up to the moment the last stream held the last line;"
echo "post_*: a post's reply, from just before it is sent to its close; line_*: from just before the"
echo "post is sent to the moment the last stream holds its line."
echo "reader_%: CPU share of the step of the load tool's busiest reading thread (near 100: it is the limit)."
row='%6s %-17s %8s %8s %10s %12s %12s %12s %12s %12s %9s\n'
printf "$row" round store streams rate posts/s lines/s post_p50_ms post_p99_ms line_p50_ms line_p99_ms reader_%
for s in "${steps[@]}"; do
  IFS=$'\t' read -r -a c <<<"$s"
  printf "$row" "${c[@]}"
done
for c in "${cuts[@]}"; do echo "$c as slow readers (their queued lines passed the output limit): the run ended there."; done
echo
echo "At saturation (the step with the most posts answered):"
echo "server_us/post: the server's CPU over the whole run (its entries and streams too) by every post answered."
row='%6s %-17s %8s %10s %12s %14s %12s %13s %15s\n'
printf "$row" round store streams posts/s lines/s lines_checked server_cpu_s load_cpu_s server_us/post
for r in "${results[@]}"; do
  IFS=$'\t' read -r -a c <<<"$r"
  printf "$row" "${c[0]}" "${c[1]}" "${c[2]}" "${c[3]}" "${c[4]}" "$(( c[5] * c[2] ))" "${c[6]}" "${c[7]}" \
    "$(awk -v cpu="${c[6]}" -v posts="${c[5]}" 'BEGIN { printf "%.1f", cpu * 1e6 / posts }')"
done
read -r -a store_list <<<"$stores"
if (( ${#store_list[@]} > 1 )); then
  echo
  echo "Medians over $rounds rounds of the posts/s at saturation and of the most lines/s of any step;"
  echo "ratios: to the store ${store_list[0]}. Without a store a post is answered before its line is out,"
  echo "so past what the walks write, posts/s go on rising while the lines fall behind: lines/s is the fan-out's."
  row='%-17s %8s %10s %7s %12s %7s\n'
  printf "$row" store streams posts/s ratio lines/s ratio
  for n in $streams; do
    first="" first_lines=""
    for store in "${store_list[@]}"; do
      m=$(for r in "${results[@]}"; do
            IFS=$'\t' read -r -a c <<<"$r"
            if [ "${c[1]}" = "$store" ] && [ "${c[2]}" = "$n" ]; then echo "${c[3]}"; fi
          done | median)
      # Each round's most lines/s of any step, then their median.
      l=$(for round in $(seq "$rounds"); do
            for s in "${steps[@]}"; do
              IFS=$'\t' read -r -a c <<<"$s"
              if [ "${c[0]}" = "$round" ] && [ "${c[1]}" = "$store" ] && [ "${c[2]}" = "$n" ]; then echo "${c[5]}"; fi
            done | sort -g | tail -1
          done | median | awk '{ printf "%.0f", $1 }')
      [ -n "$first" ] || first=$m
      [ -n "$first_lines" ] || first_lines=$l
      printf "$row" "$store" "$n" "$m" "$(awk -v a="$m" -v b="$first" 'BEGIN { printf "%.2f", a / b }')" \
        "$l" "$(awk -v a="$l" -v b="$first_lines" 'BEGIN { printf "%.2f", a / b }')"
    done
  done
fi
echo "load average at the end: $(cut -d" " -f1-3 /proc/loadavg)"
