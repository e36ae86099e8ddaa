#!/usr/bin/env python3
"""Fails when a test label ran no test, or skipped every test it has.

A missing X server, session bus or browser must not pass as a row of skips. Reads the
labels from ctest's test list and the outcome of each test from ctest's JUnit file.

  check_labels.py --build BUILD_DIR --results ctest-results.xml LABEL...
"""
import argparse
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

# GoogleTest's summary of a program run as one ctest test.
PASSED_RE = re.compile(r"^\[  PASSED  \] (\d+) tests?\.", re.M)
SKIP_REASON_RE = re.compile(r": Skipped\n(.*)")


def labels_by_test(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    result = {}
    for test in json.loads(out).get("tests", []):
        labels = []
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels = prop.get("value") or []
        result[test["name"]] = labels
    return result


def skip_reason(output):
    m = SKIP_REASON_RE.search(output)
    if m and m.group(1).strip():
        return m.group(1).strip()
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    return lines[-1] if lines else "no reason printed"


def outcomes(results):
    """test name -> (ran, reason when it did not)"""
    result = {}
    for case in ET.parse(results).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status", "")
        out_el = case.find("system-out")
        output = (out_el.text or "") if out_el is not None else ""
        if status == "fail":
            result[name] = (True, "")
        elif status == "run":
            # A whole GoogleTest program passes when all its cases skip.
            passed = PASSED_RE.findall(output)
            if passed and all(int(n) == 0 for n in passed) and "[  SKIPPED ]" in output:
                result[name] = (False, skip_reason(output))
            else:
                result[name] = (True, "")
        else:
            skipped = case.find("skipped")
            reason = skip_reason(output)
            if skipped is not None and not output.strip():
                reason = skipped.get("message") or status
            result[name] = (False, reason)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("labels", nargs="+")
    args = parser.parse_args()

    labels = labels_by_test(args.build)
    done = outcomes(args.results)
    failed = False
    for label in args.labels:
        tests = [name for name, ls in labels.items() if label in ls]
        ran = [name for name in tests if done.get(name, (False, ""))[0]]
        if not tests:
            print(f"labels: {label}: FAILED, it has no test")
            failed = True
        elif not ran:
            print(f"labels: {label}: FAILED, none of its {len(tests)} test(s) ran:")
            reasons = {}
            for name in tests:
                reason = done.get(name, (False, "not run"))[1]
                reasons.setdefault(reason, []).append(name)
            for reason, names in reasons.items():
                more = f" and {len(names) - 3} more" if len(names) > 3 else ""
                print(f"  {reason} ({', '.join(names[:3])}{more})")
            failed = True
        else:
            skipped = len(tests) - len(ran)
            print(f"labels: {label}: {len(ran)} ran" + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
