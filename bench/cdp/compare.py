#!/usr/bin/env python3
"""Prints cdp_bench and Playwright times side by side, each side's best round.

usage: compare.py --ours ours1.json [ours2.json …] --playwright pw1.json [pw2.json …]
"""
import argparse
import json
import math

ap = argparse.ArgumentParser()
ap.add_argument("--ours", nargs="+", required=True)
ap.add_argument("--playwright", nargs="+", required=True)
args = ap.parse_args()


def best(runs):
    out = {}
    for run in runs:
        for name, t in run.items():
            out[name] = min(t, out.get(name, math.inf))
    return out


ours = best({b["name"].split("/")[0]: b["real_time"] for b in json.load(open(f))["benchmarks"]}
            for f in args.ours)
theirs = best(json.load(open(f)) for f in args.playwright)

print(f"{'operation':<28}{'zelvo cdp ms':>14}{'playwright ms':>15}{'ratio':>8}  target")
ok_all = True
for name, t in ours.items():
    pw = theirs.get(name, math.nan)
    ok = t <= pw
    note = "ok" if ok else "SLOWER"
    if name == "count_missing_all_batched":
        ok = ok and t < 5.0
        note += ", under 5 ms" if t < 5.0 else ", NOT under 5 ms"
    ok_all = ok_all and ok
    print(f"{name:<28}{t:>14.3f}{pw:>15.3f}{t / pw:>8.2f}  {note}")
print("all targets met" if ok_all else "some targets missed")
