#!/usr/bin/env python3
"""Prints the cdp_bench and Playwright times side by side (usage: compare.py ours.json pw.json)."""
import json
import sys

ours_doc = json.load(open(sys.argv[1]))
ours = {b["name"].split("/")[0]: b["real_time"] for b in ours_doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
theirs = json.load(open(sys.argv[2]))

print(f"{'operation':<28}{'zelvo cdp ms':>14}{'playwright ms':>15}{'ratio':>8}  target")
ok_all = True
for name, t in ours.items():
    pw = theirs.get(name)
    ratio = t / pw if pw else float("nan")
    ok = pw is not None and t <= pw
    note = "ok" if ok else "SLOWER"
    if name.startswith("count_missing_all"):
        under = t < 5.0
        note += ", <5 ms" if under else ", >=5 ms"
        ok = ok and (under or name.endswith("_seq"))
    ok_all = ok_all and ok
    print(f"{name:<28}{t:>14.3f}{(pw if pw else float('nan')):>15.3f}{ratio:>8.2f}  {note}")
print("all targets met" if ok_all else "some targets missed")
