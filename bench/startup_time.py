"""Median time from exec of the server to its first 200 answer on /api/status."""
import http.client
import statistics
import subprocess
import sys
import tempfile
import time

program, port, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 15
samples = []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as cwd:
        start = time.perf_counter()
        proc = subprocess.Popen([program, "--port", str(port), "--no-debug"], cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                    conn.request("GET", "/api/status")
                    if conn.getresponse().status == 200:
                        samples.append((time.perf_counter() - start) * 1000)
                        break
                except OSError:
                    time.sleep(0.0005)
        finally:
            proc.terminate()
            proc.wait()
print(f"{statistics.median(samples):.1f}")
