#!/usr/bin/env python3
"""Checks the lock annotations (kelvro/fw/guarded.hpp): every file that includes the header is
compiled by clang with -Wthread-safety as an error, with the flags the build gives it
(<build>/compile_commands.json). A member marked GUARDED_BY touched without its lock, a
REQUIRES function called without it, a lock not given back: each fails the check.

    tools/lock-check.py [<build folder>]

Checked: the project's sources and headers that include the header, and the sources whose own
header (same name, included by them) does; a header with no such source is compiled on its own.
The build's precompiled header is GCC's: clang gets its own of the same header, built once,
so the heavy library headers are read once (they see none of the project's own flags). LOCK_CHECK_JOBS
files at a time (default 2)."""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The annotations, and the coroutine mutex whose members and locks use them.
HEADERS = ("kelvro/fw/guarded.hpp", "kelvro/fw/async_mutex.hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CHECK_FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option"]


def project_files():
    out = subprocess.run(["sh", str(ROOT / "tools/cxx-files.sh")], capture_output=True, text=True, check=True)
    return [ROOT / line for line in out.stdout.split() if line]


def includes(source, header):
    return any(Path(i).name == header.name for i in INCLUDE.findall(source.read_text(errors="replace")))


def annotated(files):
    """The files to compile: sources and headers that include the header, and the sources of
    such headers; a header whose own source is checked is checked with it."""
    direct = {f for f in files if set(HEADERS) & set(INCLUDE.findall(f.read_text(errors="replace")))}
    sources = {f for f in files if f.suffix in (".cpp", ".cc")}
    chosen = {f for f in direct if f in sources}
    lone_headers = []
    for h in sorted(direct - sources):
        own = [f for f in sources if f.stem == h.stem and includes(f, h)]
        if own:
            chosen.update(own)
        else:
            lone_headers.append(h)
    return sorted(chosen), lone_headers


def commands(build):
    """Each source's compiler arguments; the build compiles sources in batches (unity files
    that include them), whose arguments hold for each source in them."""
    entries = json.loads((build / "compile_commands.json").read_text())
    by_file = {}
    for e in entries:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        f = Path(e["directory"], e["file"]).resolve()
        if "/Unity/" in str(f) and f.exists():
            for inc in re.findall(r'#include "([^"]+)"', f.read_text()):
                by_file.setdefault(Path(inc).resolve(), (e["directory"], args))
        else:
            by_file.setdefault(f, (e["directory"], args))
    return by_file


def flags_of(args):
    """The arguments that decide what the code means (include folders, macros, language,
    the forced include), without the output, the source and GCC's own warnings."""
    keep, pch = [], None
    it = iter(args[1:])
    for a in it:
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            next(it, None)
        elif a == "-include":
            pch = next(it, None)
        elif a in ("-I", "-isystem", "-D", "-U", "-iquote"):
            keep += [a, next(it, "")]
        elif a.startswith(("-I", "-D", "-U", "-std=", "-isystem", "-iquote")) or a == "-pthread":
            keep.append(a)
    return keep, pch


def command_for_header(header, sources, by_file):
    """A lone header borrows the arguments of a checked source that can include it (one of
    its include folders holds it), else of any source of the build that can."""
    for f in [*sources, *sorted(by_file)]:
        if f not in by_file:
            continue
        d, args = by_file[f]
        folders = [Path(a[2:]) for a in args if a.startswith("-I") and len(a) > 2]
        folders += [Path(b) for a, b in zip(args, args[1:]) if a == "-I"]
        if any(folder in header.parents for folder in folders):
            return d, args
    return None


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    clang = os.environ.get("CLANGXX", "clang++")
    jobs = int(os.environ.get("LOCK_CHECK_JOBS", "2"))
    started = time.monotonic()
    sources, headers = annotated(project_files())
    by_file = commands(build)

    work = []  # (file, its folder of the build, flags, the build's forced include, extra arguments)
    for f in sources:
        if f not in by_file:
            print(f"lock check: {f.relative_to(ROOT)} is not in {build}/compile_commands.json", file=sys.stderr)
            return 1
        d, args = by_file[f]
        work.append((f, d, *flags_of(args), []))
    for h in headers:
        found = command_for_header(h, sources, by_file)
        if not found:
            print(f"lock check: no source of the build can include {h.relative_to(ROOT)}", file=sys.stderr)
            return 1
        d, args = found
        work.append((h, d, *flags_of(args), ["-x", "c++", "-Wno-pragma-once-outside-header"]))

    with tempfile.TemporaryDirectory(prefix="lock-check-") as tmp:
        # A clang precompiled header for each of the build's.
        pchs = {}
        for _, d, flags, pch, _ in work:
            if pch and pch not in pchs:
                src = Path(tmp, f"pch{len(pchs)}.hxx")
                src.write_text(Path(pch).read_text().replace("#pragma GCC system_header", ""))
                pchs[pch] = (d, [clang, *flags, "-x", "c++-header", str(src), "-o", f"{src}.pch"])
        built = list(pool_map(lambda v: run(v[1], v[0]), pchs.values(), jobs))
        for (rc, out), pch in zip(built, pchs):
            if rc != 0:
                print(f"lock check: cannot precompile {pch} for clang:\n{out}", file=sys.stderr)
                return 1
        pch_file = {pch: Path(tmp, f"pch{i}.hxx.pch") for i, pch in enumerate(pchs)}

        def check(item):
            f, d, flags, pch, lang = item
            forced = ["-include-pch", str(pch_file[pch])] if pch else []
            return f, run([clang, *flags, *forced, *CHECK_FLAGS, *lang, str(f)], d)

        failed = 0
        for f, (rc, out) in pool_map(check, work, jobs):
            if rc != 0:
                failed += 1
                print(out, end="", file=sys.stderr)
    took = time.monotonic() - started
    if failed:
        print(f"lock check: {failed} of {len(work)} files break their lock annotations", file=sys.stderr)
        return 1
    print(f"lock check: {len(work)} files keep their lock annotations ({took:.0f} s)")
    return 0


def pool_map(fn, items, jobs):
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        yield from pool.map(fn, items)


if __name__ == "__main__":
    sys.exit(main())
