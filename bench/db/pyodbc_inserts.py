"""The same 10,000 x 8 rows inserted through pyodbc: one prepared statement, one
transaction. Both of pyodbc's paths: executemany (one execution per row) and
fast_executemany (parameter arrays, where the driver takes them).
   pyodbc_inserts.py [plain|fast]   (default: both)
The database: ZELVO_BENCH_DB_CS (an ODBC connection string), else a SQLite file through
the "{SQLite3}" driver. Prints the best and the median of RUNS runs and the peak memory."""
import os
import resource
import statistics
import sys
import tempfile
import time

import pyodbc

ROWS, COLS, RUNS = 10000, 8, 9
path = os.environ.get("ZELVO_BENCH_DB_PY", os.path.join(tempfile.gettempdir(), "zelvo_bench_pyodbc.db"))
cs = os.environ.get("ZELVO_BENCH_DB_CS") or "DRIVER={SQLite3};DATABASE=" + path + ";"
rows = [tuple(f"r{r}c{c} 订单'数据" for c in range(COLS)) for r in range(ROWS)]
sql = "INSERT INTO scraped VALUES (" + ", ".join("?" * COLS) + ")"


def run(fast):
    times, cpu, failed = [], [], 0
    for _ in range(RUNS):
        setup = pyodbc.connect(cs, autocommit=True)
        setup.execute("DROP TABLE IF EXISTS scraped")
        setup.execute("CREATE TABLE scraped (c1 TEXT, c2 TEXT, c3 TEXT, c4 TEXT, c5 TEXT, c6 TEXT, c7 TEXT, c8 TEXT)")
        setup.close()
        start = time.perf_counter()
        cpu_start = time.process_time()
        conn = pyodbc.connect(cs, autocommit=False)
        cur = conn.cursor()
        cur.fast_executemany = fast
        cur.executemany(sql, rows)
        conn.commit()
        conn.close()
        times.append(time.perf_counter() - start)
        cpu.append(time.process_time() - cpu_start)
        check = pyodbc.connect(cs)
        if check.execute("SELECT count(*) FROM scraped").fetchone()[0] != ROWS:
            failed += 1
        check.close()
    name = "fast_executemany" if fast else "executemany"
    print(f"pyodbc {name:17s} best {min(times) * 1000:7.1f} ms  median {statistics.median(times) * 1000:7.1f} ms "
          f"(CPU {statistics.median(cpu) * 1000:.1f} ms) over {RUNS} runs, {failed} failed")


modes = sys.argv[1:] or ["plain", "fast"]
for mode in modes:
    run(mode == "fast")
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"pyodbc peak memory {peak:.1f} MiB ({', '.join(modes)}; Python itself about 10 MiB)")
