#!/usr/bin/env python3
"""Checks that the source tree reads as its dependency graph.

Every folder directly under src/ is a module with a rank (LAYERS below, low to high). A file of a
module may include headers of its own module and of modules of lower rank only; a module library
target may link only module targets of the same or lower rank. A violation is printed as one line
each and makes the exit status 1.

Usage: check_layering.py --src <src dir> [--targets <file>]
The targets file has one line per library target: "<target> <module> <dep> <dep> ...", where
<module> is the src/ folder the target is built from (written by the top-level CMakeLists).
"""
import argparse
import os
import re
import sys

# Low to high. Modules on one line share a tier: they may include lower tiers and, within the tier,
# only modules listed before them, so no two modules of a tier can include each other.
LAYERS = [
    ["core"],
    ["platform", "tone", "sample_names", "note_expression", "nam_inference"],
    ["vfs"],
    ["fx"],
    ["synth_params"],
    ["synth"],
    ["sample_loader"],
    ["voice_manager"],
    ["audio", "midi", "free_chords", "trackpad_io", "trackpad_viz", "presets"],
    ["commands"],
    ["frontend"],
    ["tools", "app"],
]

RANK = {}
for tier, names in enumerate(LAYERS):
    for pos, name in enumerate(names):
        RANK[name] = (tier, pos)

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/')
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".def")


def allowed(frm, to):
    """True when module `frm` may depend on module `to`."""
    if frm == to:
        return True
    a, b = RANK[frm], RANK[to]
    if b[0] < a[0]:
        return True
    return b[0] == a[0] and b[1] < a[1]


def check_includes(src):
    problems = []
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for module in modules:
        if module not in RANK:
            problems.append(f"src/{module}: folder has no place in the layer order")
            continue
        root = os.path.join(src, module)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d not in ("testdata", "node_modules")]
            for name in sorted(filenames):
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, os.path.dirname(src))
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        to = m.group(1)
                        if to not in RANK:
                            continue  # a system or third-party header
                        if not allowed(module, to):
                            problems.append(f"{rel}:{lineno}: {module} includes higher module {to}")
    return problems


def check_targets(path):
    problems = []
    with open(path, encoding="utf-8") as f:
        lines = [l.split() for l in f if l.strip()]
    module_of = {parts[0]: parts[1] for parts in lines}
    for parts in lines:
        target, module, deps = parts[0], parts[1], parts[2:]
        if module not in RANK:
            problems.append(f"target {target}: module {module} has no place in the layer order")
            continue
        for dep in deps:
            to = module_of.get(dep)
            if to is None or to not in RANK:
                continue  # an outside library
            if not allowed(module, to):
                problems.append(f"target {target} ({module}) links higher module target {dep} ({to})")
    return problems


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--src", required=True)
    p.add_argument("--targets")
    args = p.parse_args(argv)
    problems = check_includes(args.src)
    if args.targets:
        problems += check_targets(args.targets)
    for line in problems:
        print(line)
    if problems:
        print(f"layering: {len(problems)} violation(s)")
        return 1
    print("layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
