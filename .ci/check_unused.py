#!/usr/bin/env python3
"""Fails on a function of the product that nothing in the product calls.

Each program is linked once more from every object of its libraries with
--gc-sections: the linker drops each function section that no kept code
refers to, starting from main. A function of the project's own source (the
C++ library's templates are not, nor inline functions, which no object holds
unless something uses them) that every program drops is reported: only
tests, or nothing at all, call it.

The build has each function and each datum in a section of its own and
nothing inlined (objects.py), so that a function used only where the
compiler inlined it still counts as used, and one named only in a table
that nothing reads (a table of handlers, say) goes with the table. Sanitizer and fuzz builds compile the same sources;
their own code is in tests/ and never counts as a caller.

Usage: check_unused.py [BUILD]   (as check_boundary.py)
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import objects  # noqa: E402

ROOT = objects.ROOT

# Kept for tests on purpose: PLATFORM.md has tests observe event-log entries
# through a sink the layer lets them replace.
TEST_SEAMS = {"set_syslog_sink(void (*)(char const*, char const*))"}


def dropped_sections(build, program):
    """(target, object, symbol) of every function section the program's link
    drops, each project library linked whole."""
    words = objects.link_command(build, program)
    out = words.index("-o")
    with tempfile.TemporaryDirectory() as scratch:
        words[out + 1] = str(Path(scratch) / program)
        linked = []
        for word in words:
            if re.fullmatch(r"lib\w+\.a", word):
                word = f"-Wl,--whole-archive {word} -Wl,--no-whole-archive"
            linked += word.split()
        linked += ["-Wl,--gc-sections", "-Wl,--print-gc-sections"]
        done = subprocess.run(linked, cwd=build, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"The link of {program} with --gc-sections failed:\n{done.stderr}")
    dropped = set()
    for line in done.stderr.splitlines():
        match = re.search(r"removing unused section '\.text\.([^'\[]+)(?:\[[^']*\])?' in file '([^']+)'", line)
        if match:
            dropped.add((*object_of(match.group(2)), match.group(1)))
    return dropped


def object_of(name):
    """(target, object file name) of an object as the link names it: a member
    of a library (libTARGET.a(NAME)) or a file (CMakeFiles/TARGET.dir/.../NAME);
    the target is None for anything else (the C++ and C libraries' own)."""
    member = re.fullmatch(r"lib(\w+)\.a\((.*)\)", name)
    if member:
        return member.group(1), member.group(2)
    path = Path(name)
    target = next((part[: -len(".dir")] for part in path.parts if part.endswith(".dir")), None)
    return target, path.name


def linked_targets(build, program):
    """The program and the project libraries its link holds."""
    words = objects.link_command(build, program)
    return {program} | {m.group(1) for w in words if (m := re.fullmatch(r"lib(\w+)\.a", w))}


def main():
    build = objects.build_folder(sys.argv[1] if len(sys.argv) > 1 else None)
    # Every function the project's own source defines, by object.
    own = {}
    folders = sorted(p.name for p in ROOT.iterdir() if p.is_dir() and not p.name.startswith("."))
    objs = objects.objects_of(build, folders)
    for obj, kind, name, line in objects.symbols(objs, "-l", "--defined-only"):
        source = (line or "").rsplit(":", 1)[0]
        if kind in "Tt" and source and Path(source).resolve().is_relative_to(ROOT):
            target, member = object_of(str(Path(obj).relative_to(build)))
            own[(target, member, name)] = objects.source_of(build, obj)
    links = [(linked_targets(build, p), dropped_sections(build, p)) for p in objects.PROGRAMS]
    unused = []
    for (target, member, name), source in own.items():
        holders = [dropped for targets, dropped in links if target in targets]
        if holders and all((target, member, name) in dropped for dropped in holders):
            unused.append((source, name))
    shown = objects.demangled([name for _, name in unused])
    faults = sorted({f"{source.relative_to(ROOT)}: {text}" for (source, _), text in zip(unused, shown)
                     if text not in TEST_SEAMS})
    objects.report(faults, "Functions that nothing in the product calls: remove them with their tests, or use them.",
                   "Every function of the product is called by the product.")


if __name__ == "__main__":
    main()
