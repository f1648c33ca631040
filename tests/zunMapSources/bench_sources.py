#!/usr/bin/python3
"""Benchmark, not a test: a symbol map of Velmora.exe built from each outside format (its symbols re-encoded by
make_symbol_files.py), against the library's own symbol data of the same table and against one addr2line start-up
on the program (time to its first answer). "zun" is the library's own data made from the same table as the map;
"resource" is the program's own symbol resource, read as the map reads a loaded module. All figures come from one
run; ratios are to the "zun" time.

Usage: bench_sources.py BUILD_DIR [--repeats N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def win(path):
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def addr2line_first_answer(exe, address, prefix='i686-w64-mingw32-'):
    start = time.perf_counter()
    p = subprocess.Popen([prefix + 'addr2line', '-f', '-C', '-e', exe], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    p.stdin.write('%x\n' % address)
    p.stdin.flush()
    p.stdout.readline()
    took = time.perf_counter() - start
    p.stdin.close()
    p.wait()
    return took * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--repeats', type=int, default=5)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, 'Velmora.exe')
    work = os.path.join(build, 'tests', 'zunMapSources', 'bench')
    os.makedirs(work, exist_ok=True)
    t0 = time.perf_counter()
    subprocess.run([sys.executable, os.path.join(HERE, 'make_symbol_files.py'), '--module', exe, '--out', work,
                    '--only', 'td32,map,jdbg,pdb'], check=True)
    build_s = time.perf_counter() - t0
    # the compiler information is read only when it is not older than a map beside it
    now = time.time()
    os.utime(os.path.join(work, 'Velmora.tds'), (now + 60, now + 60))
    bench_dir = os.path.join(build, 'tests', 'zunMapSources')
    bench = os.path.join(work, 'MapSourcesBench.exe')
    shutil.copy(os.path.join(bench_dir, 'MapSourcesBench.exe'), bench)
    shutil.copy(os.path.join(bench_dir, 'FakeDbgHelpFull.dll'), os.path.join(work, 'dbghelp.dll'))
    wine = os.path.join(ROOT, 'tools', 'wine-run')
    env = dict(os.environ, BUILD_DIR=build)
    subprocess.run([wine, 'reg', 'add', r'HKCU\Software\Wine\AppDefaults\MapSourcesBench.exe\DllOverrides', '/v',
                    'dbghelp', '/d', 'native,builtin', '/f'], env=env, check=True, capture_output=True)
    sizes = {f: os.path.getsize(os.path.join(work, 'Velmora' + e)) for f, e in
             [('tds', '.tds'), ('map', '.map'), ('jdbg', '.jdbg'), ('pdb', '.pdb')]}
    results = {}
    for fmt in ['zun', 'resource', 'tds', 'map', 'jdbg', 'pdb']:
        out = subprocess.run([wine, bench, fmt, win(exe), win(work), str(args.repeats)], env=env,
                             capture_output=True, text=True)
        m = re.search(r'items=(\d+) best_ms=([\d.]+) median_ms=([\d.]+) peak_ws_kib=(\d+) base_ws_kib=(\d+)',
                      out.stdout)
        if not m:
            print('%s: failed (%s)' % (fmt, (out.stdout + out.stderr).strip()[-200:]))
            continue
        results[fmt] = tuple(float(v) for v in m.groups())
    pe_entry = None
    try:
        import pefile
        pe = pefile.PE(exe, fast_load=True)
        pe_entry = pe.OPTIONAL_HEADER.ImageBase + pe.OPTIONAL_HEADER.AddressOfEntryPoint
        pe.close()
    except Exception:
        pe_entry = 0x401000
    a2l = min(addr2line_first_answer(exe, pe_entry) for _ in range(3))
    base = results.get('zun', (0, 0, 1))[2]
    print('Velmora.exe %.1f MB; table written in %.1f s; %d repeats, median times' %
          (os.path.getsize(exe) / 1e6, build_s, args.repeats))
    print('%-8s %9s %10s %9s %12s %12s %14s' % ('format', 'file KiB', 'items', 'ms', 'x own data', 'x addr2line',
                                               'peak-base KiB'))
    for fmt, (items, best, median, peak, basews) in results.items():
        print('%-8s %9s %10d %9.1f %12.2f %12.2f %14d' % (fmt, '%d' % (sizes[fmt] >> 10) if fmt in sizes else '-',
                                                         items, median, median / base, median / a2l, peak - basews))
    print('addr2line start-up to its first answer: %.1f ms (best of 3)' % a2l)
    return 0


if __name__ == '__main__':
    sys.exit(main())
