#!/usr/bin/env python3
"""Checks that the folders of src/ form layers: a file includes only headers of its own folder and of
folders on lower layers. Prints the folders by layer with the folders each one includes, then every
include that points sideways or up, and exits 1 if there is one. Below app/ no file may mention the
start-up's Context (app::Context, or the former core::Context) or include its header: each area is
handed the parts it uses.

    python3 scripts/layers.py [SRC_DIR]
"""
import os
import re
import sys

# Top to bottom. Folders on one line are peers: they may include only folders further down.
LAYERS = [
    ["app"],
    ["report"],
    ["task"],
    ["device"],
    ["account", "templates", "upload", "console"],
    ["ops", "oplog"],
    ["core"],
    ["cache"],
    ["db", "http", "storage"],
    ["logs"],
    ["util"],
]

INCLUDE = re.compile(r'\s*#\s*include\s+"([^/"]+)/[^"]+"')
# The start-up's Context, seen only by app/.
CONTEXT = re.compile(r'\b(?:app|core)::Context\b|#\s*include\s+"(?:app|core)/context\.h"')


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    rank = {folder: len(LAYERS) - i for i, line in enumerate(LAYERS) for folder in line}
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    bad = []
    uses = {d: set() for d in folders}
    for d in folders:
        if d not in rank:
            bad.append(f"src/{d}/: folder has no layer (add it to LAYERS in scripts/layers.py)")
            continue
        for name in sorted(os.listdir(os.path.join(src, d))):
            path = os.path.join(src, d, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if d != "app" and CONTEXT.search(line):
                        bad.append(f"src/{d}/{name}:{number}: {line.strip()} uses the start-up's Context "
                                   "(hand the function or controller the parts it uses)")
                    m = INCLUDE.match(line)
                    if not m or m.group(1) == d or not os.path.isdir(os.path.join(src, m.group(1))):
                        continue
                    target = m.group(1)
                    uses[d].add(target)
                    if rank.get(target, len(LAYERS) + 1) >= rank[d]:
                        bad.append(f"src/{d}/{name}:{number}: {line.strip()} points "
                                   f"{'sideways' if rank.get(target) == rank[d] else 'up'}")
    # Levels: the longest chain of includes below each folder (a folder that includes none is level 1).
    level = {}

    def depth(d, seen=()):
        if d in level:
            return level[d]
        if d in seen:
            return 0
        level[d] = 1 + max((depth(t, seen + (d,)) for t in uses[d]), default=0)
        return level[d]

    for d in folders:
        depth(d)
    print(f"{len(folders)} folders on {max(level.values(), default=0)} levels, "
          f"{len(bad)} includes that point sideways or up")
    for d in sorted(folders, key=lambda d: (-level[d], d)):
        print(f"  level {level[d]:2}  {d:10} -> {', '.join(sorted(uses[d])) or '-'}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
