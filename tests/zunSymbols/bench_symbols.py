#!/usr/bin/python3
"""Benchmark by hand (not a test): the symbol map's lookups against addr2line, over a module's call sites.

    bench_symbols.py <build dir> [module]        module: default Velmora.exe of the build

In one run: SymbolTool.exe bench (under Wine) gives lookups per second of FindPublic, FindLine and FindSegment
over the return addresses - 1 of every call instruction, and the time to build the map from the resource (with
its steps: resource, deciphering, inflating); one batch addr2line -f -C run over the same addresses gives
addr2line's rate (its start-up and DWARF reading included, as a batch run pays them once). Also the resource's
size against the code section's.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import agreement  # noqa: E402
import make_symbols  # noqa: E402
import pefile  # noqa: E402


class Tools:
    nm = "i686-w64-mingw32-nm"
    objdump = "i686-w64-mingw32-objdump"
    addr2line = "i686-w64-mingw32-addr2line"
    cxxfilt = "i686-w64-mingw32-c++filt"


def main():
    build = os.path.abspath(sys.argv[1])
    module_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "Velmora.exe")
    tool = os.path.join(build, "tests", "zunSymbols", "SymbolTool.exe")
    wine = os.path.join(HERE, "..", "..", "tools", "wine-run")
    module = agreement.Module(module_path, Tools)
    addrs = module.call_sites()
    with tempfile.TemporaryDirectory() as d:
        rvas, out = os.path.join(d, "rvas.txt"), os.path.join(d, "bench.txt")
        with open(rvas, "w") as f:
            f.write("\n".join("%x" % (a - module.base) for a in addrs) + "\n")
        subprocess.run([wine, tool, "bench", module_path, rvas, out], check=True, timeout=600)
        figures = {}
        for line in open(out):
            parts = line.split()
            figures[parts[0]] = parts[1:]
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            module.addr2line(addrs)
            t = time.perf_counter() - t0
            best = t if best is None else min(best, t)
    a2l_rate = len(addrs) / best
    pe = pefile.PE(module_path, fast_load=True)
    where = make_symbols.find_resource(pe, "ZUN", "EXCEPT")
    text = make_symbols.Image(module_path).code_bytes
    print("%s: %d call sites" % (os.path.basename(module_path), len(addrs)))
    print("addr2line batch: %.3f s, %.0f lookups/s (best of 3)" % (best, a2l_rate))
    for k in ("FindPublic", "FindLine", "FindSegment"):
        rate = float(figures[k][0])
        print("%-11s %12.0f lookups/s  %8.1f x addr2line" % (k, rate, rate / a2l_rate))
    for k in ("build_ms", "load_ms", "decipher_ms", "inflate_ms", "import_ms"):
        print("%-11s best %.3f ms, median %.3f ms (of 20)" % (k, float(figures[k][0]), float(figures[k][1])))
    print("map: segments %s; plain stream %s bytes" % (" ".join(figures.get("segments", [])),
                                                     figures.get("plain_bytes", ["?"])[0]))
    print("resource %d bytes, code section %d bytes: %.1f %%" % (where[1], len(text), 100.0 * where[1] / len(text)))


if __name__ == "__main__":
    main()
