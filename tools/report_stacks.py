"""The call stacks of a bug report against the modules' own code: every line but a thread's first stands on a call
instruction as i686-w64-mingw32-objdump decodes it, and a thread's walk ends at the system's thread start routine.
Used by the report checks of the tests (imported, not run)."""
import os
import re
import subprocess

import pefile

LINE = re.compile(r"^([0-9a-f]{8}) (?:\+[0-9a-f]+ )?(\S+)")
THREAD_START = "RtlUserThreadStart"
NOT_THREADS = ("modules:", "processes:", "hardware:", "cpu registers:", "stack dump:", "disassembling:")


def thread_sections(sections):
    """(title, lines) of the thread sections: the sections before the first of the report's fixed ones."""
    result = []
    for title, lines in sections:
        if title in NOT_THREADS:
            break
        result.append((title, lines))
    return result


def walk_lines(lines):
    """The walk's own lines of a thread section: no ">>" lines, and not the creator's line after "created by"."""
    walk = []
    for line in lines:
        if line.startswith(">> created by"):
            break
        if not line.startswith(">>"):
            walk.append(line)
    return walk


def module_files(modules_lines, host_path, exe_name=None, exe_path=None):
    """Lower-cased module name -> (load base, host path of its file) from the report's module section."""
    result = {}
    for line in modules_lines:
        m = re.match(r"^([0-9a-f]{8}) (\S+)\s+(?:\S+\s+)?([A-Za-z]:\\.*)$", line)
        if not m:
            continue
        base, name, folder = int(m.group(1), 16), m.group(2), m.group(3).strip()
        path = exe_path if exe_name and name.lower() == exe_name.lower() else host_path(folder + "\\" + name)
        if path and os.path.exists(path):
            result[name.lower()] = (base, path)
    return result


class Code:
    """Instructions of modules at their load addresses, decoded by objdump."""

    def __init__(self, files, prefix="i686-w64-mingw32"):
        self.files = files
        self.prefix = prefix
        self.image_base = {}

    def instruction(self, module, address):
        """(mnemonic, text) of the instruction objdump decodes at address, None when the module is unknown."""
        entry = self.files.get(module.lower())
        if not entry:
            return None
        base, path = entry
        if path not in self.image_base:
            self.image_base[path] = pefile.PE(path, fast_load=True).OPTIONAL_HEADER.ImageBase
        shift = base - self.image_base[path]
        start = address - shift
        out = subprocess.run([self.prefix + "-objdump", "-d", "--no-show-raw-insn", "--start-address=0x%x" % start,
                              "--stop-address=0x%x" % (start + 16), path], capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)(.*)$", line)
            if m and int(m.group(1), 16) == start:
                return m.group(2), (m.group(2) + m.group(3)).strip()
        return "", ""


def check_thread_walks(threads, code, fail, skip_first=True):
    """Every walk line but the first on a call (objdump), the walk's last line the thread start routine."""
    checked = 0
    for title, lines in threads:
        walk = walk_lines(lines)
        if not walk:
            fail("%s: no walk lines: %r" % (title, lines))
            continue
        for n, line in enumerate(walk):
            m = LINE.match(line)
            if not m:
                fail("%s: unreadable line %r" % (title, line))
                continue
            if n == 0 and skip_first:
                continue
            found = code.instruction(m.group(2), int(m.group(1), 16))
            if found is None:
                continue
            checked += 1
            if not found[0].startswith("call"):
                fail("%s: line %d is not on a call (objdump: %r): %s" % (title, n, found[1], line))
        if not walk[-1].rstrip().endswith(THREAD_START):
            fail("%s: the walk ends at %r, not at %s" % (title, walk[-1], THREAD_START))
    return checked
