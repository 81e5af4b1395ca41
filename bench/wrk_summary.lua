-- Prints one machine-readable line at the end of a wrk run for bench/compare:
-- requests/s, bytes/s, p99 latency in microseconds, errors (socket errors and non-2xx).
done = function(summary, latency, requests)
    local seconds = summary.duration / 1e6
    local e = summary.errors
    io.write(string.format("SUMMARY %.1f %.1f %d %d\n", summary.requests / seconds, summary.bytes / seconds,
                           latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout))
end
