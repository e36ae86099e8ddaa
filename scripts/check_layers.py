#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, or Qt below the window.

The layer order is written once, here: a file may include its own layer and the layers
listed before it. Layers on one line are peers and do not include each other.

  check_layers.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

# Lowest first.
LAYERS = [
    ["core"],
    ["platform"],
    # The transport and HTTP client the browser client, the web API and the service share.
    ["net"],
    ["cdp", "ocr", "db", "ooxml"],
    ["webapi"],
    ["rpa_engine"],
    ["skills"],
    ["ai_planner"],
    ["assistant"],
    ["gui"],
    ["app"],
]
# The development service stands beside the client and may use only its lowest layers.
SERVICE_MAY_USE = {"core", "platform", "net"}
# Qt may be included by the window and the programs only.
QT_LAYERS = {"gui", "app"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
QT_RE = re.compile(r"^Q[A-Za-z]*(/|$)")


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    level = {name: i for i, peers in enumerate(LAYERS) for name in peers}
    faults = []

    def check(path, own, allowed):
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE_RE.finditer(text):
            kind, target = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            where = f"{path.relative_to(top)}:{line}"
            if kind == "<" and QT_RE.match(target) and own not in QT_LAYERS:
                faults.append(f"{where}: Qt header <{target}> below the window layer")
                continue
            head = target.split("/", 1)[0]
            if kind == '"' and "/" in target and head in level and head != own and head not in allowed:
                faults.append(f"{where}: {own} includes {target} of a higher or peer layer ({head})")

    for name, i in level.items():
        folder = top / "src" / name
        if not folder.is_dir():
            continue
        allowed = {n for n, j in level.items() if j < i}
        for path in sorted(folder.rglob("*")):
            if path.suffix in {".cpp", ".hpp", ".h", ".inc", ".cc"}:
                check(path, name, allowed)
    service = top / "service"
    if service.is_dir():
        for path in sorted(service.rglob("*")):
            if path.suffix in {".cpp", ".hpp", ".h", ".inc", ".cc"}:
                check(path, "service", SERVICE_MAY_USE)

    for fault in faults:
        print(f"check_layers: {fault}", file=sys.stderr)
    if faults:
        print("check_layers: the layer order (lowest first): "
              + " < ".join("/".join(p) for p in LAYERS), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
