"""One line from an h2load run: req/s, p50 and p99 in ms, and the statuses
seen. Given the server's CPU ticks, the ticks per second and its context
switches over the run, also its CPU µs and context switches per request
(placed before the statuses).
Usage: h2load_summary.py <h2load --log-file> <h2load output> [cpu_ticks ticks_per_s switches]"""
import re
import sys

rows = [l.split("\t") for l in open(sys.argv[1]) if l.strip()]
statuses = {r[1] for r in rows}
durs = sorted(int(r[2]) for r in rows)
n = len(durs)
pct = lambda p: durs[min(n - 1, int(p * n))] / 1000.0
rps = float(re.search(r"finished in [\d.]+s, ([\d.]+) req/s", open(sys.argv[2]).read()).group(1))
fields = [f"{rps:.0f}", f"{pct(0.50):.3f}", f"{pct(0.99):.3f}"]
if len(sys.argv) > 3:
    cpu_us = int(sys.argv[3]) / int(sys.argv[4]) * 1e6 / max(n, 1)
    fields += [f"{cpu_us:.1f}", f"{int(sys.argv[5]) / max(n, 1):.2f}"]
print(" ".join(fields + ["/".join(sorted(statuses))]))
