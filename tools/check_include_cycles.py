#!/usr/bin/python3
"""Fails when the include graph between units, or between folders, has a cycle, and names each cycle found.

A unit is a header and its source of the same name in one folder (zunTools.h + zunTools.cpp). Unit A uses
unit B when A's header or source includes B's header. Only quoted includes of files inside the tree count.
Folder A uses folder B when a unit of A uses a unit of B; folders are layers, so they must not form a cycle.
With --layers a,b,c (folders bottom first), a folder may include only the folders listed before it.
Usage: check_include_cycles.py <source root> [--layers a,b,c] <folder>...   (folders relative to the root; "." = the files
of the root itself, without its subfolders)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUFFIXES = ('.h', '.hpp', '.cpp', '.c', '.S', '.rc')


def unit_of(path):
    return os.path.splitext(path)[0]


def scan(root, folders):
    """Returns {unit: set(units it includes)} for the files under the folders."""
    files = []
    for folder in folders:
        for dirpath, subdirs, names in os.walk(os.path.join(root, folder)):
            if folder == '.':
                subdirs.clear()
            files += [os.path.join(dirpath, n) for n in names if n.endswith(SUFFIXES)]
    graph = {}
    for f in sorted(files):
        rel = os.path.relpath(f, root)
        unit = unit_of(rel)
        deps = graph.setdefault(unit, set())
        with open(f, encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            # Includes are written from the root, or relative to the including file.
            for cand in (inc, os.path.join(os.path.dirname(rel), inc)):
                cand = os.path.normpath(cand)
                if os.path.isfile(os.path.join(root, cand)):
                    if unit_of(cand) != unit:
                        deps.add(unit_of(cand))
                    break
    return graph


def cycles(graph):
    """Strongly connected components of more than one unit (Tarjan), each with one cycle through it."""
    index, low, stack, on, comps = {}, {}, [], set(), []
    counter = [0]

    def strong(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                strong(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            strong(v)
    result = []
    for comp in comps:
        members = set(comp)
        start = comp[0]
        # Shortest path back to the start inside the component.
        prev, frontier, found = {start: None}, [start], None
        while frontier and not found:
            nxt = []
            for v in frontier:
                for w in sorted(graph[v] & members):
                    if w == start:
                        found = v
                        break
                    if w not in prev:
                        prev[w] = v
                        nxt.append(w)
                if found:
                    break
            frontier = nxt
        path = [start]
        v = found
        while v is not None and v != start:
            path.insert(1, v)
            v = prev[v]
        result.append((comp, path + [start]))
    return result


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root = sys.argv[1]
    args = sys.argv[2:]
    layers = []
    if args[:1] == ['--layers']:
        layers = [os.path.normpath(f) for f in args[1].split(',')]
        args = args[2:]
    graph = scan(root, args)
    folders = {}
    for unit, deps in graph.items():
        edges = folders.setdefault(os.path.dirname(unit), set())
        edges.update(os.path.dirname(d) for d in deps if os.path.dirname(d) != os.path.dirname(unit))
    failed = False
    for kind, g in (('include cycle', graph), ('folder cycle', folders)):
        for comp, path in cycles(g):
            failed = True
            print(f'{kind}: ' + ' -> '.join(path))
            if len(comp) > len(path) - 1:
                print('  (tied in it: ' + ', '.join(comp) + ')')
    rank = {f: i for i, f in enumerate(layers)}
    for folder, deps in sorted(folders.items()):
        for dep in sorted(deps):
            if folder in rank and dep in rank and rank[dep] > rank[folder]:
                failed = True
                users = sorted(u for u in graph if os.path.dirname(u) == folder and
                               any(os.path.dirname(d) == dep for d in graph[u]))
                print(f'layer order: {folder} includes the higher layer {dep} (in {", ".join(users)})')
    if failed:
        sys.exit(1)
    print(f'no include cycle among {len(graph)} units in {len(folders)} folders')


if __name__ == '__main__':
    main()
