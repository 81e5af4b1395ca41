# Shared by the comparison scripts (bench/compare, and bench/fastcgi-compare and
# bench/proxy-compare where they exist): the CPU budget, pinned runs of the load generators,
# the server's CPU time and the results file that bench/table.py prints. Source it with
# bash after `cd` to the tree's root.
#
# The budget: both servers are pinned (taskset) to the same CPUs, BENCH_CORES (default: the
# first half of the machine's), and every load generator to the others, BENCH_CLIENT_CORES,
# with one thread per client CPU, so that the client is not the limit. Each measurement
# records how busy the client's CPUs were; bench/table.py notes the runs where they were
# nearly all busy.
#
#   BENCH_CORES         CPUs of the servers, a taskset list such as 0-6 or 0,2,4
#   BENCH_CLIENT_CORES  CPUs of the load generators (default: all the others)
#   BENCH_SECONDS       seconds per measurement (default 5)
#   BENCH_RUNS          runs of each measurement; the median is shown (default 3)

bench_expand_cpus() {  # taskset list -> one CPU number per line
    local part
    local IFS=,
    for part in $1; do
        if [[ $part == *-* ]]; then
            seq "${part%-*}" "${part#*-}"
        else
            echo "$part"
        fi
    done
}

bench_join_cpus() {  # CPU numbers on stdin -> a taskset list
    paste -sd, -
}

bench_budget() {
    local all
    all=$(nproc)
    if [ -z "${BENCH_CORES:-}" ]; then
        BENCH_CORES="0-$((all / 2 > 0 ? all / 2 - 1 : 0))"
    fi
    if [ -z "${BENCH_CLIENT_CORES:-}" ]; then
        BENCH_CLIENT_CORES=$(seq 0 $((all - 1)) | grep -vxF -f <(bench_expand_cpus "$BENCH_CORES") | bench_join_cpus)
        [ -n "$BENCH_CLIENT_CORES" ] || BENCH_CLIENT_CORES=$BENCH_CORES  # a one-CPU machine shares it
    fi
    server_cpus=$(bench_expand_cpus "$BENCH_CORES" | wc -l)
    client_cpus=$(bench_expand_cpus "$BENCH_CLIENT_CORES" | wc -l)
    secs=${BENCH_SECONDS:-5}
    runs=${BENCH_RUNS:-3}
    ticks=$(getconf CLK_TCK)
    export BENCH_CORES BENCH_CLIENT_CORES BENCH_SECONDS=$secs BENCH_RUNS=$runs
}

# Runs a server on the server CPUs in place of the calling (sub)shell, so that a server
# started with "on_server_cpus ... &" has the pid $! names.
on_server_cpus() {
    exec taskset -c "$BENCH_CORES" "$@"
}

# Client threads for a run with that many connections: one per client CPU, at most one
# per connection.
client_threads() {
    echo $((client_cpus < $1 ? client_cpus : $1))
}

# Runs a load generator on the client CPUs; its standard output goes to stdout, and the
# share of the client CPUs it kept busy (percent) to the file named by $client_busy_file.
client_busy_file=""
on_client_cpus() {
    local f=${client_busy_file:-/dev/null}
    # Children's CPU time is counted in the waiting shell once they end.
    taskset -c "$BENCH_CLIENT_CORES" bash -c '
        "$@"
        read -r -a stat </proc/$$/stat
        echo $(( (stat[15] + stat[16]) * 100 / ('"$ticks"' * '"$secs"' * '"$client_cpus"') )) >'"$f"'
    ' client "$@"
}

# CPU time (clock ticks) a server has used so far, with all its descendants (workers).
cpu_ticks() {  # pid
    local total=0 p todo=("$1")
    while [ ${#todo[@]} -gt 0 ]; do
        p=${todo[0]}
        todo=("${todo[@]:1}" $(pgrep -P "$p" || true))
        total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# Microseconds of server CPU per operation: ticks used, operations per second.
cpu_per_op() {  # ticks ops-per-second
    awk -v t="$1" -v r="$2" -v s="$secs" -v hz="$ticks" 'BEGIN {print (r > 0 ? t * 1e6 / hz / (r * s) : 0)}'
}

results=""
record() { echo "$1 $2 $3" >>"$results"; }  # key server value

# wrk with the summary script: "requests/s bytes/s p99-us errors".
wrk_run() {  # connections url [header]
    local args=(-t "$(client_threads "$1")" -c "$1" -d "${secs}s" --timeout 10s -s "$PWD/bench/wrk_summary.lua")
    [ -n "${3:-}" ] && args+=(-H "$3")
    on_client_cpus wrk "${args[@]}" "$2" 2>&1 |
        awk '/^SUMMARY/ {print $2, $3, $4, $5; found = 1} END {if (!found) print "0 0 0 1"}'
}

# One measurement of a rate: runs the load (a function printing "rate bytes/s p99-us
# errors") against the server and records <key>_rate, _p99 (us), _cpu (us per request),
# _err and _busy (client CPUs busy, percent).
measure_rate() {  # key server pid load-function args...
    local key=$1 server=$2 pid=$3 c0 rate bytes p99 err
    shift 3
    client_busy_file=$(mktemp)
    c0=$(cpu_ticks "$pid")
    read -r rate bytes p99 err <<<"$("$@")"
    record "${key}_rate" "$server" "$rate"
    record "${key}_bytes" "$server" "$bytes"
    record "${key}_p99" "$server" "$p99"
    record "${key}_err" "$server" "$err"
    record "${key}_cpu" "$server" "$(cpu_per_op $(($(cpu_ticks "$pid") - c0)) "$rate")"
    record "${key}_busy" "$server" "$(cat "$client_busy_file" 2>/dev/null || echo 0)"
    rm -f "$client_busy_file"
    client_busy_file=""
}
