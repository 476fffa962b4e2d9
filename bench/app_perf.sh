#!/usr/bin/env bash
# The cost of the whole application: the real app under a virtual X server of its own,
# against the loopback market (10 symbols on all five exchanges, 500 quotes per second in
# total, the first symbol selected), then, in the same run, a bare web view of the same
# size and policy at ten updates a second: the script call alone (calls), one text change
# in a fixed-size absolutely placed box (fixed), one inside a block in normal flow (flow).
# The run "app" is the app against the step market: every price moves in a step every
# 700 ms, which each exchange shows after its own delay, so most of the view's ticks change
# only the quote ages. The run "flat" is the app again against a market whose prices never
# move: the same quotes, but only the quote ages change on screen, which gives the cost of
# the view with no price step. The run "walk" is the app against a market whose prices
# follow a random walk per symbol (the same path every time) and move on every quote, as a
# liquid market's best bid and ask do: nearly every tick changes prices on screen.
#
# CPU is that of every process of a run together (the program and every process below it:
# WebKit's web and network processes) as a percentage of one core, from utime+stime in
# /proc/PID/stat; memory is the sum of their VmRSS (and of their PSS, which counts shared
# pages once), averaged over the measurement, and split into the program's own process
# and WebKit's processes below it. For the app, the interface's share is the whole less
# its market-data threads, given beside the fixed-box baseline of the same run.
#
# Usage: bench/app_perf.sh [build folder]   (default build-bench)
# Environment: WARMUP (s, default 10), MEASURE (s, default 60), BASE_WARMUP (s, default 5),
#   RUNS (default "app flat walk calls fixed flow"; "corners" is two fixed boxes changing at
#   opposite corners of the view), OUT (folder for logs and the screenshot; default
#   a temporary one that is removed), PERF=1 (after each app run's measurement, 20 s
#   of `perf record` on the app and on its web process; reports in OUT), UPDATES=1 (the app
#   runs with the update probe of the build loaded: every update WebKit hands the view,
#   by the size of the box it painted, with the CPU time of the web process and of the
#   interface threads per update).
set -euo pipefail

BUILD=${1:-build-bench}
WARMUP=${WARMUP:-10}
MEASURE=${MEASURE:-60}
BASE_WARMUP=${BASE_WARMUP:-5}
RUNS=${RUNS:-app flat walk calls fixed flow}
PERF=${PERF:-0}
UPDATES=${UPDATES:-0}

APP=$BUILD/src/velmora
BASELINE=$BUILD/bench/velmora_webkit_baseline
MARKET=$BUILD/bench/velmora_fake_market
PROBE=$BUILD/bench/libvelmora_update_probe.so
for exe in "$APP" "$BASELINE" "$MARKET"; do
  [[ -x $exe ]] || { echo "app_perf: $exe is not built (make bench-app builds it)" >&2; exit 2; }
done
if [[ $UPDATES == 1 && ! -r $PROBE ]]; then
  echo "app_perf: $PROBE is not built (make bench-app builds it)" >&2
  exit 2
fi
command -v Xvfb >/dev/null || { echo "app_perf: Xvfb is not installed" >&2; exit 2; }

TICK=$(getconf CLK_TCK)
WORK=$(mktemp -d /tmp/velmora-app-perf-XXXXXX)
KEEP_OUT=${OUT:+1}
OUT=${OUT:-$WORK/out}
mkdir -p "$OUT"
STARTED=()  # pids of what this script started; their descendants are found through /proc

# All processes below `root` and `root` itself, one pid a line.
descendants() {
  # A process may end between the listing and the reading.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    { pid = $1; rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " "); parent[pid] = f[2] }
    END {
      if (!(root in parent)) exit
      keep[root] = 1
      do {
        grown = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grown = 1 }
      } while (grown)
      for (p in keep) print p
    }'
}

# Stops one started process and everything below it.
stop_tree() {
  local root=$1 pids p
  pids=$(descendants "$root")
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 30); do
    local alive=0
    for p in $pids; do [[ -e /proc/$p ]] && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  wait "$root" 2>/dev/null || true
}

cleanup() {
  set +e
  local i
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do stop_tree "${STARTED[i]}"; done
  STARTED=()
  if [[ -z $KEEP_OUT ]]; then rm -rf "$WORK"; else rm -rf "$WORK/home"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The virtual X server, on a display number it picks itself.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$WORK/display" >"$OUT/xvfb.log" 2>&1 &
STARTED+=($!)
for _ in $(seq 100); do [[ -s $WORK/display ]] && break; sleep 0.1; done
[[ -s $WORK/display ]] || { echo "app_perf: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$WORK/display")

# A fresh home for every program, as a user's first start.
fresh_home() {
  rm -rf "$WORK/home"
  mkdir -p "$WORK/home"/{config,data,cache,runtime} "$WORK/home/.config/velmora"
  chmod 700 "$WORK/home/runtime"
}
run_env=(env -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/config" XDG_DATA_HOME="$WORK/home/data"
         XDG_CACHE_HOME="$WORK/home/cache" XDG_RUNTIME_DIR="$WORK/home/runtime" NO_AT_BRIDGE=1
         GSETTINGS_BACKEND=memory)

# One line per process of the tree: pid, ticks (utime+stime), VmRSS kB, PSS kB, name.
snapshot() {
  local p
  for p in $(descendants "$1"); do
    [[ -r /proc/$p/stat ]] || continue
    local ticks rss pss name
    ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || continue
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    name=$(tr ' ' '_' <"/proc/$p/comm" 2>/dev/null) || continue
    echo "$p ${ticks:-0} ${rss:-0} ${pss:-0} $name"
  done
}

# Threads of one process: tid, ticks, name.
threads() {
  local t
  for t in /proc/"$1"/task/[0-9]*; do
    awk -v n="$(tr ' ' '_' <"$t/comm" 2>/dev/null)" '{ sub(/^.*\) /, ""); print FILENAME, $12 + $13, n }' \
      "$t/stat" 2>/dev/null || true
  done
}

RESULTS=()   # "label cpu rss pss own_rss own_pss"
declare -A MARKET_CPU=()  # per app run: its market-data threads, % of one core
DETAILS=()   # lines of the per-process and per-thread breakdown

# Measures the tree below `root` for `seconds`; appends to RESULTS and DETAILS.
measure() {
  local label=$1 root=$2 seconds=$3
  local start_snap end_snap start_threads end_threads t0 t1 samples=0 rss_sum=0 pss_sum=0 own_rss_sum=0 own_pss_sum=0
  start_snap=$(snapshot "$root")
  start_threads=$(threads "$root")
  t0=$EPOCHREALTIME
  # The update log counts from here.
  [[ -n ${UPDATE_LOG-} ]] && : >"$UPDATE_LOG"
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    sleep 1
    local snap r s
    snap=$(snapshot "$root")
    r=$(awk '{ s += $3 } END { print s + 0 }' <<<"$snap")
    s=$(awk '{ s += $4 } END { print s + 0 }' <<<"$snap")
    rss_sum=$((rss_sum + r))
    pss_sum=$((pss_sum + s))
    read -r r s < <(awk -v root="$root" '$1 == root { print $3, $4 } END { print 0, 0 }' <<<"$snap")
    own_rss_sum=$((own_rss_sum + r))
    own_pss_sum=$((own_pss_sum + s))
    samples=$((samples + 1))
  done
  end_snap=$(snapshot "$root")
  end_threads=$(threads "$root")
  t1=$EPOCHREALTIME
  [[ -e /proc/$root ]] || { echo "app_perf: $label ended during its measurement" >&2; exit 1; }

  local elapsed line
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  MEASURED=$elapsed
  # Per process: ticks at the end less those at the start (all of them for one born since).
  local per_proc
  per_proc=$(awk -v tick="$TICK" -v el="$elapsed" '
    NR == FNR { start[$1] = $2; next }
    { d = $2 - (($1 in start) ? start[$1] : 0); pct[$5] += d / tick / el * 100; rss[$5] += $3; n[$5]++ }
    END { for (k in pct) printf "%s %.2f %.1f %d\n", k, pct[k], rss[k] / 1024, n[k] }' \
    <(echo "$start_snap") <(echo "$end_snap") | sort -k2,2nr)
  local cpu
  cpu=$(awk '{ s += $2 } END { printf "%.2f", s }' <<<"$per_proc")
  RESULTS+=("$label $cpu $(awk -v a="$rss_sum" -v b="$pss_sum" -v c="$own_rss_sum" -v d="$own_pss_sum" -v n="$samples" \
    'BEGIN { printf "%.1f %.1f %.1f %.1f", a / n / 1024, b / n / 1024, c / n / 1024, d / n / 1024 }')")
  DETAILS+=("$label ($elapsed s):")
  while read -r line; do
    DETAILS+=("$(awk '{ printf "    %-18s %6.2f %%   %7.1f MB   (%d process%s)", $1, $2, $3, $4, ($4 > 1 ? "es" : "") }' <<<"$line")")
  done <<<"$per_proc"
  if [[ $label == app || $label == flat || $label == walk ]]; then
    local per_thread
    per_thread=$(awk -v tick="$TICK" -v el="$elapsed" '
      NR == FNR { start[$1] = $2; next }
      { d = $2 - (($1 in start) ? start[$1] : 0); pct[$3] += d / tick / el * 100 }
      END { for (k in pct) if (pct[k] >= 0.05) printf "%-18s %6.2f %%\n", k, pct[k] }' \
      <(echo "$start_threads") <(echo "$end_threads") | sort -k2,2nr)
    MARKET_CPU[$label]=$(awk '$1 == "market-data" { s += $2 } END { printf "%.2f", s }' <<<"$per_thread")
    DETAILS+=("  threads of the app process:")
    while read -r line; do
      [[ -n $line ]] && DETAILS+=("    $line")
    done <<<"$per_thread"
  fi
}

# 20 s of perf on the app process and on its web process, with call graphs; the reports of
# the run "app" are perf-app.txt and perf-web.txt, those of another run start with its name.
profile_app() {
  local app=$1 label=$2 web p
  local prefix=""
  [[ $label == app ]] || prefix="$label-"

  command -v perf >/dev/null || { echo "app_perf: perf is not installed; no profile" >&2; return; }
  web=""
  for p in $(descendants "$app"); do
    if [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces* ]]; then web=$p; break; fi
  done
  local -a rec=()
  perf record -q -F 499 -g -o "$OUT/${prefix}perf-app.data" -p "$app" -- sleep 20 >/dev/null 2>&1 &
  rec+=($!)
  if [[ -n $web ]]; then
    perf record -q -F 499 -g -o "$OUT/${prefix}perf-web.data" -p "$web" -- sleep 20 >/dev/null 2>&1 &
    rec+=($!)
  fi
  wait "${rec[@]}" || true
  perf report -i "$OUT/${prefix}perf-app.data" --no-children --sort dso,symbol --stdio 2>/dev/null | head -n 200 >"$OUT/${prefix}perf-app.txt" || true
  if [[ -n $web ]]; then
    perf report -i "$OUT/${prefix}perf-web.data" --no-children --sort dso,symbol --stdio 2>/dev/null | head -n 200 \
      >"$OUT/${prefix}perf-web.txt" || true
  fi
  echo "app_perf: profiles in $OUT/${prefix}perf-app.txt and $OUT/${prefix}perf-web.txt" >&2
}

# The updates of one app run by the size of the box WebKit painted: per class, updates a
# second, mean box, and CPU ms per update of the web process and of the interface threads;
# then the update boxes seen most often (the box around an update's rectangles, by width
# and height; WebKit paints it whole when the update has more than ten rectangles or they
# cover a quarter of it or more).
UPDATE_TABLES=()
summarise_updates() {
  local label=$1 log=$2 seconds=$3
  [[ -s $log ]] || { UPDATE_TABLES+=("$label: no update logged"); return; }
  local line
  while IFS= read -r line; do UPDATE_TABLES+=("$line"); done < <(awk -v label="$label" -v secs="$seconds" '
    { c = ($2 < 50000) ? 1 : ($2 < 300000) ? 2 : ($2 < 800000) ? 3 : 4
      n[c]++; area[c] += $2; rects[c] += $1; web[c] += $5 / 1e6; ui[c] += $6 / 1e6; tw += $5 / 1e6; tu += $6 / 1e6 }
    END {
      split("under 50k px,50k-300k px,300k-800k px,800k px and more", name, ",")
      printf "%s: %.1f updates a second; web process %.2f %%, interface threads %.2f %% of one core\n", label, NR / secs, tw / secs / 10, tu / secs / 10
      printf "  %-20s %10s %12s %10s %14s %16s\n", "painted", "updates/s", "mean px", "rects", "web ms/update", "interface ms/up"
      for (c = 1; c <= 4; c++) if (n[c])
        printf "  %-20s %10.2f %12.0f %10.1f %14.2f %16.2f\n", name[c], n[c] / secs, area[c] / n[c], rects[c] / n[c], web[c] / n[c], ui[c] / n[c]
    }' "$log")
  UPDATE_TABLES+=("  update boxes seen most often: $(awk '{ n[$3 "x" $4]++ } END { for (b in n) print n[b], b }' "$log" |
    sort -k1,1nr | head -n 3 | awk -v all="$(wc -l <"$log")" '{ printf "%s%s (%.0f %%)", (NR > 1 ? ", " : ""), $2, $1 / all * 100 }')")
}

run_app() {
  local label=${1:-app}
  local -a market_args=() probe_env=()
  local market_kind="step prices"
  case $label in
    flat) market_args=(--flat) market_kind="flat prices" ;;
    walk) market_args=(--walk) market_kind="prices walking on every quote" ;;
  esac
  UPDATE_LOG=""
  if [[ $UPDATES == 1 ]]; then
    UPDATE_LOG=$OUT/updates-$label.log
    probe_env=(LD_PRELOAD="$PROBE" VELMORA_UPDATE_LOG="$UPDATE_LOG")
  fi
  fresh_home
  "$MARKET" "${market_args[@]}" >"$WORK/market.out" 2>"$OUT/market.log" &
  local market=$!
  STARTED+=("$market")
  local endpoints=""
  for _ in $(seq 100); do
    endpoints=$(head -n1 "$WORK/market.out" 2>/dev/null || true)
    [[ -n $endpoints && -s $endpoints ]] && break
    sleep 0.1
  done
  [[ -n $endpoints && -s $endpoints ]] || { echo "app_perf: the fake market gave no endpoints file" >&2; exit 1; }
  # The fake market prints the symbols it quotes on its second line; the first is selected.
  local symbols
  symbols=$(sed -n 2p "$WORK/market.out")
  [[ -n $symbols ]] || symbols="SOL BTC ETH XRP DOGE ADA AVAX LINK DOT SUI"
  # SOL keeps its Jupiter token (as in a first start), so its market view has all six venues.
  awk -v list="$symbols" 'BEGIN {
      n = split(list, s, " "); print "["
      for (i = 1; i <= n; i++) {
        jup = "null"
        if (s[i] == "SOL")
          jup = "{\n      \"mint\": \"So11111111111111111111111111111111111111112\",\n      \"decimals\": 9,\n      \"name\": \"Wrapped SOL\"\n    }"
        printf "  {\n    \"symbol\": \"%s\",\n    \"jupiter\": %s\n  }%s\n", s[i], jup, (i < n ? "," : "")
      }
      print "]" }' >"$WORK/home/.config/velmora/watchlist.json"

  "${run_env[@]}" "${probe_env[@]}" VELMORA_ENDPOINTS="$endpoints" "$APP" >"$OUT/$label.log" 2>&1 &
  local app=$!
  STARTED+=("$app")
  echo "app_perf: $label (pid $app) against $endpoints with $symbols ($market_kind); warming up ${WARMUP} s" >&2
  sleep "$WARMUP"
  [[ -e /proc/$app ]] || { echo "app_perf: the app ended; its log:" >&2; cat "$OUT/$label.log" >&2; exit 1; }
  measure "$label" "$app" "$MEASURE"
  if [[ -n $UPDATE_LOG ]]; then
    cp "$UPDATE_LOG" "$UPDATE_LOG.measured"
    # Over the time the log was kept, which a busy machine stretches past MEASURE.
    summarise_updates "$label" "$UPDATE_LOG.measured" "$MEASURED"
    UPDATE_LOG=""
  fi
  import -display "$DISPLAY" -window root "$OUT/$label.png" 2>/dev/null || true
  if [[ $PERF == 1 ]]; then profile_app "$app" "$label"; fi
  stop_tree "$app"
  stop_tree "$market"
  STARTED=("${STARTED[0]}")
}

run_baseline() {
  local mode=$1
  fresh_home
  "${run_env[@]}" "$BASELINE" "$mode" >"$OUT/baseline-$mode.log" 2>&1 &
  local pid=$!
  STARTED+=("$pid")
  echo "app_perf: baseline $mode (pid $pid); warming up ${BASE_WARMUP} s" >&2
  sleep "$BASE_WARMUP"
  measure "$mode" "$pid" "$MEASURE"
  import -display "$DISPLAY" -window root "$OUT/baseline-$mode.png" 2>/dev/null || true
  stop_tree "$pid"
  STARTED=("${STARTED[0]}")
}

for run in $RUNS; do
  case $run in
    app | flat | walk) run_app "$run" ;;
    calls | fixed | flow | corners) run_baseline "$run" ;;
    *) echo "app_perf: unknown run $run" >&2; exit 2 ;;
  esac
done

echo
echo "Whole-app cost, ${MEASURE} s each, 1420x940 view, hardware acceleration never ($(nproc) cores, $(uname -r))"
printf '%-8s %18s %10s %10s %14s %14s %14s %14s\n' run "CPU % of one core" "RSS MB" "PSS MB" \
  "own RSS MB" "own PSS MB" "WebKit RSS MB" "WebKit PSS MB"
fixed_cpu=""
declare -A app_cpu=()
for r in "${RESULTS[@]}"; do
  read -r label cpu rss pss own_rss own_pss <<<"$r"
  printf '%-8s %18s %10s %10s %14s %14s %14s %14s\n' "$label" "$cpu" "$rss" "$pss" "$own_rss" "$own_pss" \
    "$(awk -v a="$rss" -v b="$own_rss" 'BEGIN { printf "%.1f", a - b }')" \
    "$(awk -v a="$pss" -v b="$own_pss" 'BEGIN { printf "%.1f", a - b }')"
  [[ $label == fixed ]] && fixed_cpu=$cpu
  [[ $label == app || $label == flat || $label == walk ]] && app_cpu[$label]=$cpu
done
echo
for label in app flat walk; do
  [[ -n ${app_cpu[$label]-} && -n ${MARKET_CPU[$label]-} ]] || continue
  awk -v l="$label" -v a="${app_cpu[$label]}" -v m="${MARKET_CPU[$label]}" -v f="$fixed_cpu" 'BEGIN {
    printf "The interface of %s (less its market-data threads, %.2f %%): %.2f %% of one core", l, m, a - m
    if (f > 0) printf ", %.2f times the fixed box", (a - m) / f
    printf "\n" }'
done
if ((${#UPDATE_TABLES[@]})); then
  echo
  echo "Updates the view redrew, by the size of the box WebKit painted (UPDATES=1; the probe's own reads included):"
  printf '%s\n' "${UPDATE_TABLES[@]}"
fi
echo
echo "By process (CPU % of one core, RSS at the end):"
printf '%s\n' "${DETAILS[@]}"
if [[ -n $KEEP_OUT ]]; then echo; echo "Logs and screenshots in $OUT"; fi
exit 0
