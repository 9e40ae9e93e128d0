"""The peer: python's json reading the same manifest, timed in-process (no interpreter start).

The result is kept until the clock has been read, so that, as on our side, freeing it is not
counted."""
import json
import statistics
import sys
import time

data = open(sys.argv[1], "rb").read()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
times = []
for _ in range(runs):
    t = time.perf_counter()
    doc = json.loads(data)
    times.append(time.perf_counter() - t)
    del doc
print("json_loads_ms %.3f" % (statistics.median(times) * 1000))
