"""What the link checks read: builds of the programs alone (no tests), each
function and each datum in a section of its own, so that every function and
every table of the source is one section that the linker keeps or drops.
build-check is the Debug build (nothing inlined); build-check-release has
the Release flags (NDEBUG, optimised), for code that only they compile."""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_BUILD = ROOT / "build-check"
RELEASE_BUILD = ROOT / "build-check-release"
SECTION_FLAGS = "-ffunction-sections -fdata-sections"
PROGRAMS = ("kxappsvr", "kxskctrl")


def build_folder(argument, build_type="Debug"):
    """The build folder given (configured already), or build-check (Debug) or
    build-check-release (Release), configured here; either is brought up to
    date."""
    default = DEFAULT_BUILD if build_type == "Debug" else RELEASE_BUILD
    build = Path(argument).resolve() if argument else default
    steps = [["cmake", "--build", str(build), "-j", os.environ.get("JOBS", "4"), "--target", *PROGRAMS]]
    if not argument:
        steps.insert(0, ["cmake", "-S", str(ROOT), "-B", str(build), f"-DCMAKE_BUILD_TYPE={build_type}",
                         f"-DCMAKE_CXX_FLAGS={SECTION_FLAGS}"])
    for step in steps:
        done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.exit(done.stdout + f"\nThe build for the link checks failed in {build}.")
    return build


def compile_flags(build, folder):
    """The preprocessor's words (definitions, include folders, the flags that
    define macros such as -O2 or -DNDEBUG) with which the build compiles the
    sources of folder, from CMake's flags.make."""
    for flags in sorted((build / "CMakeFiles").glob("*.dir/flags.make")):
        if not any(flags.parent.glob(f"{folder}/*.o")):
            continue
        values = {}
        for line in flags.read_text().splitlines():
            match = re.match(r"(CXX_FLAGS|CXX_DEFINES|CXX_INCLUDES) = (.*)", line)
            if match:
                values[match.group(1)] = match.group(2)
        return shlex.split(" ".join(values.get(k, "") for k in ("CXX_DEFINES", "CXX_INCLUDES", "CXX_FLAGS")))
    return None


def source_of(build, obj):
    """The source file an object of the build was compiled from, or None when
    the source is gone (an object left from an earlier build)."""
    relative = Path(obj).relative_to(build / "CMakeFiles")
    source = ROOT / Path(*relative.parts[1:]).with_suffix("")  # drop "NAME.dir" and ".o"
    return source if source.is_file() else None


def objects_of(build, folders):
    """Objects of the build compiled from the given source folders."""
    found = []
    for folder in folders:
        for obj in sorted((build / "CMakeFiles").glob(f"*.dir/{folder}/*.o")):
            if source_of(build, obj):
                found.append(obj)
    return found


def link_command(build, program):
    """The words of the program's link as CMake runs it."""
    text = (build / "CMakeFiles" / f"{program}.dir" / "link.txt").read_text()
    return text.split()


def report(faults, failure, success):
    """Prints each fault and fails with the failure text, or says success."""
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(failure)
    print(success)


def demangled(names):
    if not names:
        return []
    done = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return done.stdout.splitlines()


def symbols(files, *options):
    """(file, type, name, source line) for each symbol nm lists with -A and the
    options given."""
    done = subprocess.run(["nm", "-A", *options, *map(str, files)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    rows = []
    pattern = re.compile(r"^(.*\.o):\s*(?:[0-9a-f]+)?\s+(\S)\s+(\S+)(?:\t(\S+))?$")
    for line in done.stdout.splitlines():
        match = pattern.match(line)
        if match:
            rows.append(match.groups())
    return rows
