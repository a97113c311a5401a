#!/bin/sh
# `quorvel mcp`, the server an agent keeps open, against one `quorvel` process
# per call, on the stand-in (bench/mcp_session.py drives the sessions):
#
# 1. 200 job_status calls in one session, each sent when the previous one has
#    been answered, against 200 `quorvel job status <id>` processes (hyperfine):
#    the session's total, start-up and initialize included, at most 0.1 times
#    the processes' total. Over plain HTTP, then over HTTPS (the stand-in's
#    --tls, its CA trusted through SSL_CERT_FILE); each in both eras of the
#    protocol: 2025-11-25 (initialize, then the calls) and 2026-07-28
#    (server/discover, then calls that each carry their _meta).
# 2. 10,000 calls in one session, every tenth models_list and the others
#    job_status: the server's VmRSS after 100 calls and along the run, and its
#    VmHWM at the end. Goals: flat (at most 1 MiB more after 10,000 calls than
#    after 100) and a peak under 20 MiB. Over both transports as well.
#
# The job is started first with `quorvel image` (the stand-in finishes it at
# once). Each session must end cleanly: end of input, exit status 0.
#
# Environment: BUILD (default build), CALLS (default 200), ROUNDS (sessions
# whose median is taken, default 5), MEMORY_CALLS (default 10000).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
calls="${CALLS:-200}"
rounds="${ROUNDS:-5}"
memory_calls="${MEMORY_CALLS:-10000}"
quorvel="$build/quorvel"
for tool in hyperfine python3 awk curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "mcp: $tool is missing (QV_SETUP_BENCH=1 ./scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -x "$quorvel" ] || [ ! -x "$build/quorvel-standin" ]; then
  echo "mcp: $quorvel or the stand-in not found; run 'make build' first" >&2
  exit 1
fi
if ! "$quorvel" mcp --help >/dev/null 2>&1; then
  echo "mcp: this build has no 'quorvel mcp'" >&2
  exit 1
fi
# Trust comes only from what is set below; so do the account and the address.
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID 2>/dev/null || true

export QV_BINARY="$quorvel" QV_STANDIN="$build/quorvel-standin"
. "$root/bench/lib/standin.sh"
driver="$root/bench/mcp_session.py"

# start_job: starts one image job on the stand-in and sets $job to its ID.
start_job() {
  "$quorvel" image "a lighthouse at dusk, bench" >"$work/image.json"
  job=$(sed -n 's/^ *"job_id": "\([^"]*\)".*/\1/p' "$work/image.json")
  [ -n "$job" ] || { echo "mcp: quorvel image printed no job ID:" >&2; cat "$work/image.json" >&2; exit 1; }
  "$quorvel" job status "$job" >/dev/null  # checked once: hyperfine only times it
}

# drive ARGS...: runs the session driver; when it fails, the server's own
# standard error follows its message.
drive() {
  : >"$work/mcp.log"
  QV_MCP_STDERR="$work/mcp.log" python3 "$driver" "$@" && return 0
  if [ -s "$work/mcp.log" ]; then
    echo "mcp: the server's standard error (last 20 lines):" >&2
    tail -n 20 "$work/mcp.log" >&2
  fi
  exit 1
}

# compare ERA: the session in that era against as many processes.
compare() {
  era=$1
  timing=$(QV_MCP_ERA="$era" drive timing "$quorvel" "$job" "$calls" "$rounds")
  set -- $timing
  session=$1 span=$2 cpu=$3
  hyperfine -N --style basic --warmup 10 --runs "$calls" --export-csv "$work/processes.csv" \
    -n "job status" "$quorvel job status $job" >/dev/null
  # CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
  awk -F, -v title="$title, $era era" -v n="$calls" -v session="$session" -v span="$span" -v cpu="$cpu" -v rounds="$rounds" '
    NR == 2 { mean = $2; pcpu = $5 + $6 }
    END {
      total = mean * n; ptotal = pcpu * n
      printf "%s, %d job_status calls\n", title, n
      printf "  %-40s %9s %9s %9s\n", "", "total ms", "per call", "user+sys"
      printf "  %-40s %9.1f %9.3f %9.1f\n", sprintf("one quorvel mcp session (median of %d)", rounds), session * 1000,
        session * 1000 / n, cpu * 1000
      printf "  %-40s %9.1f %9.3f\n", "  of which the calls", span * 1000, span * 1000 / n
      printf "  %-40s %9.1f %9.3f %9.1f\n", sprintf("%d quorvel job status processes", n), total * 1000, mean * 1000,
        ptotal * 1000
      r = session / total
      printf "  session / processes: wall %.3fx (target <= 0.10: %s), user+sys %.3fx\n", r, (r <= 0.1 ? "met" : "NOT met"),
        cpu / ptotal
    }' "$work/processes.csv"
}

# memory: the server's resident memory along one long session.
memory() {
  drive memory "$quorvel" "$job" "$memory_calls" 10 >"$work/memory.txt"
  awk -v title="$title" -v n="$memory_calls" '
    $1 == "rss" { at[++k] = $2; rss[k] = $3 }  # the first row is the one after 100 calls
    $1 == "end" { hwm = $2; maxrss = $3; secs = $4 }
    END {
      printf "%s, %d calls in one session (every tenth models_list), %.0f calls/s\n", title, n, n / secs
      line = "  VmRSS KiB after"
      for (i = 1; i <= k; i++) line = line sprintf(" %d: %d,", at[i], rss[i])
      print substr(line, 1, length(line) - 1)
      growth = rss[k] - rss[1]
      printf "  growth from %d to %d calls: %d KiB (target <= 1024: %s)\n", at[1], at[k], growth,
        (growth <= 1024 ? "met" : "NOT met")
      printf "  peak VmHWM %.1f MiB (target < 20: %s), ru_maxrss %.1f MiB\n", hwm / 1024, (hwm < 20 * 1024 ? "met" : "NOT met"),
        maxrss / 1024
    }' "$work/memory.txt"
}

# ---- plain HTTP (in a subshell: a stand-in of its own, cleaned up on leaving)
(
  bench_start_standin mcp-http --job-seconds 0 --no-seed
  start_job
  title="plain HTTP"
  compare legacy
  compare modern
  memory
)

# ---- HTTPS
bench_start_standin mcp-tls --tls --job-seconds 0 --no-seed
ca="$(sed -n 's/^ca: //p' "$work/standin.out")"
[ -n "$ca" ] || { echo "mcp: the stand-in named no CA file" >&2; exit 1; }
export SSL_CERT_FILE="$ca"
start_job
title="HTTPS"
compare legacy
compare modern
memory
