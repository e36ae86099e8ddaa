"""The same 10,000 x 8 rows inserted through pyodbc: one prepared statement
(executemany), one transaction, the "{SQLite3}" ODBC driver. Prints the median time."""
import os
import statistics
import sys
import tempfile
import time

import pyodbc

ROWS, COLS, RUNS = 10000, 8, 9
path = os.environ.get("ZELVO_BENCH_DB_PY", os.path.join(tempfile.gettempdir(), "zelvo_bench_pyodbc.db"))
rows = [tuple(f"r{r}c{c} 订单'数据" for c in range(COLS)) for r in range(ROWS)]
sql = "INSERT INTO scraped VALUES (" + ", ".join("?" * COLS) + ")"

times = []
cpu = []
for _ in range(RUNS):
    setup = pyodbc.connect("DRIVER={SQLite3};DATABASE=" + path + ";", autocommit=True)
    setup.execute("DROP TABLE IF EXISTS scraped")
    setup.execute("CREATE TABLE scraped (c1 TEXT, c2 TEXT, c3 TEXT, c4 TEXT, c5 TEXT, c6 TEXT, c7 TEXT, c8 TEXT)")
    setup.close()
    start = time.perf_counter()
    cpu_start = time.process_time()
    conn = pyodbc.connect("DRIVER={SQLite3};DATABASE=" + path + ";", autocommit=False)
    cur = conn.cursor()
    cur.executemany(sql, rows)
    conn.commit()
    conn.close()
    times.append(time.perf_counter() - start)
    cpu.append(time.process_time() - cpu_start)
    check = pyodbc.connect("DRIVER={SQLite3};DATABASE=" + path + ";")
    if check.execute("SELECT count(*) FROM scraped").fetchone()[0] != ROWS:
        sys.exit("pyodbc: rows not stored")
    check.close()
print(f"pyodbc executemany: median {statistics.median(times) * 1000:.1f} ms (CPU {statistics.median(cpu) * 1000:.1f} ms), "
      f"min {min(times) * 1000:.1f} ms over {RUNS} runs")
