#!/usr/bin/env python3
"""Fails when the project's own includes form a cycle between concepts.

A concept is a .h/.cpp pair of one name; it depends on every project header its two files
include. Two concepts that include each other (directly or round a longer loop) are one concept
split wrongly, or a primitive living in the wrong file.

  tests/layout/include_cycles.py [SOURCE_DIR]
"""
import os
import re
import sys

FOLDERS = ["base", "tree_class", "phylogeny", "stats", "meta", "zudoz_arav", "multilevel",
           "outputs/format", "outputs", "driver"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)\.h"', re.M)


def graph(top):
    edges = {}
    for folder in FOLDERS:
        path = os.path.join(top, folder)
        for name in sorted(os.listdir(path)):
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            node = folder + "/" + stem
            with open(os.path.join(path, name), encoding="utf-8") as f:
                targets = set(INCLUDE.findall(f.read()))
            edges.setdefault(node, set()).update(t for t in targets if t != node)
    return {n: {t for t in ts if t in edges} for n, ts in edges.items()}


def cycles(edges):
    """Strongly connected components of more than one concept (Tarjan, iterative)."""
    index, low, on_stack, stack, found, counter = {}, {}, set(), [], [], [0]
    for root in edges:
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        top = stack.pop()
                        on_stack.discard(top)
                        component.append(top)
                        if top == node:
                            break
                    if len(component) > 1:
                        found.append(sorted(component))
            elif child not in index:
                index[child] = low[child] = counter[0]
                counter[0] += 1
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(edges[child]))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found = cycles(graph(top))
    for component in found:
        print("include cycle: " + " <-> ".join(component))
    print("%d include cycles" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
