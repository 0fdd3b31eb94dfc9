#!/usr/bin/env python3
"""Fails when code outside platform/ reaches the system itself: the Linux
layer is the one place that speaks to the kernel, so a fix or a port there
reaches every caller.

Both rules read what the compiler and the linker see, not the text, so no
spelling of an include or a call (a macro, a label, a condition before it, a
namespace) slips past them, and both read the Debug build and the Release
one, so that code only one of them compiles (#ifdef NDEBUG) is read too:
- headers: every #include that the preprocessor takes in a checked file, or
  in a project header that such a file includes, with each build's flags,
  names a project file or a header on ALLOWED_HEADERS;
- calls: every C function that an object compiled from a checked folder
  refers to is on ALLOWED_C_CALLS (formatting, strings, memory, the standard
  library: nothing that reaches the kernel), and no object refers to a part
  of the C++ library that reaches it (CXX_CALLS) or holds a system-call
  instruction.

Usage: check_boundary.py [BUILD [RELEASE_BUILD]]
The objects are read from BUILD and RELEASE_BUILD, configured build folders,
or else from build-check (Debug) and build-check-release (Release),
configured here; each is brought up to date first (objects.py).
"""
import functools
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import objects  # noqa: E402

ROOT = objects.ROOT

# Folders that are not checked, and why. Every other folder holding sources
# is: a new folder is checked until it is named here.
EXEMPT = {
    "platform": "the Linux layer itself, home of every system call",
    "tests": "tests build their fixtures (sockets, files, children) with the system's own calls",
    "bench": "benchmark programs beside the product, never linked into it",
    "example": "the demo database program stands for a database's own program, outside the server",
    "cmake": "build scripts and a placeholder source",
}

# Headers that bring no system interface beyond the C and C++ standard
# libraries' own (what they declare besides is caught at the link); a header
# joins when code outside platform/ needs it and it passes that test.
ALLOWED_HEADERS = {
    # C++ library
    "algorithm", "array", "atomic", "bitset", "charconv", "compare", "concepts", "deque", "functional",
    "initializer_list", "iterator", "limits", "list", "map", "memory", "mutex", "condition_variable", "new", "numeric",
    "optional", "set", "span", "sstream", "string", "string_view", "tuple", "type_traits",
    "unordered_map", "unordered_set", "utility", "variant", "vector",
    # C library through its C++ names
    "cctype", "cerrno", "cinttypes", "climits", "cmath", "csignal", "cstdarg", "cstddef", "cstdint",
    "cstdio", "cstdlib", "cstring", "ctime",
    # POSIX text helpers without a system call: strncasecmp, the option parser
    "strings.h", "getopt.h",
}

# C library functions (and data) that code outside platform/ may refer to:
# none reaches the kernel except through a stream or a descriptor that
# platform/ opened. A name joins when code outside platform/ needs it and it
# is of this kind; a call that reaches the kernel becomes a platform/ helper.
ALLOWED_C_CALLS = {
    # formatting and parsing, and writing to streams already open
    "snprintf", "vsnprintf", "sprintf", "vsprintf", "printf", "vprintf", "fprintf", "vfprintf", "puts",
    "fputs", "fputc", "putc", "putchar", "fwrite", "fread", "fflush", "fclose", "ferror", "feof", "fgets",
    "fgetc", "getc", "getchar", "clearerr", "perror", "flockfile", "funlockfile", "sscanf", "vsscanf",
    "stdout", "stderr", "stdin",
    "strtol", "strtoll", "strtoul", "strtoull", "strtod", "strtof", "atoi", "atol", "atoll", "atof",
    # strings and characters
    "strlen", "strnlen", "strcmp", "strncmp", "strcasecmp", "strncasecmp", "strcpy", "strncpy", "strcat",
    "strncat", "strchr", "strrchr", "strstr", "strcasestr", "strpbrk", "strspn", "strcspn", "strtok_r",
    "strdup", "strndup", "strerror", "strerror_r", "__xpg_strerror_r", "tolower", "toupper",
    "__ctype_b_loc", "__ctype_tolower_loc", "__ctype_toupper_loc",
    # memory
    "memcpy", "memmove", "memset", "memcmp", "memchr", "memrchr", "memmem", "malloc", "calloc", "realloc",
    "free",
    # the standard library: errors, sorting, the option parser, arithmetic, a
    # variable of the environment, the end of the program
    "__errno_location", "qsort", "bsearch", "abs", "labs", "llabs", "getopt", "getopt_long", "optarg",
    "optind", "opterr", "optopt", "getenv", "exit", "abort", "__assert_fail",
    # the compiler's and the C++ library's own inline code: exceptions, local
    # statics, stack checks, std::mutex, std::call_once, std::shared_ptr
    "_Unwind_Resume", "__gxx_personality_v0", "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow",
    "__cxa_guard_acquire", "__cxa_guard_release", "__cxa_guard_abort", "__cxa_pure_virtual", "__cxa_atexit",
    "__dso_handle", "__stack_chk_fail", "__tls_get_addr", "_GLOBAL_OFFSET_TABLE_", "__libc_single_threaded",
    "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_once", "__once_proxy",
}
# Names in the kernel's table whose C library function is no wrapper: exit
# runs the handlers of atexit first (its wrapper is _exit).
NOT_WRAPPERS = {"exit"}

# Parts of the C++ library that reach the kernel, by their demangled names.
CXX_CALLS = [
    (re.compile(r"\bstd::filesystem::"), "std::filesystem"),
    (re.compile(r"\bstd::(basic_filebuf|basic_[io]?fstream|__basic_file)<"), "a file stream"),
    (re.compile(r"\bstd::chrono::(_V2::)?\w+_clock::now\("), "a clock of std::chrono"),
    (re.compile(r"\bstd::this_thread::"), "std::this_thread"),
    (re.compile(r"\bstd::(thread|jthread)::"), "std::thread"),
    (re.compile(r"\bstd::random_device::"), "std::random_device"),
]

SOURCE_SUFFIXES = (".cpp", ".h")


def checked_folders():
    """Every folder of the project holding sources, less EXEMPT."""
    folders = []
    for path in sorted(ROOT.iterdir()):
        if not path.is_dir() or path.name.startswith(".") or path.name in EXEMPT:
            continue
        if (path / "CMakeCache.txt").exists():  # a build folder
            continue
        if any(f.suffix in SOURCE_SUFFIXES for f in path.iterdir()):
            folders.append(path.name)
    return folders


def checked_files(folders):
    files = []
    for folder in folders:
        files += sorted((ROOT / folder).glob("*.cpp")) + sorted((ROOT / folder).glob("*.h"))
    return files


@functools.lru_cache(maxsize=None)
def project_file(path):
    resolved = (ROOT / path).resolve()
    return resolved.is_relative_to(ROOT) and resolved.is_file()


def include_faults(source, flags, label):
    """The includes that the preprocessor takes in source and in the project
    headers it reaches, with the build's flags (-dI repeats each directive
    in the output, after the line marker of the file that holds it)."""
    done = subprocess.run(["g++", *flags, "-E", "-dI", "-x", "c++", str(source)],
                          cwd=ROOT, capture_output=True, text=True)
    if done.returncode != 0:
        return [(f"{source.relative_to(ROOT)}: does not preprocess:\n{done.stderr}", label)]
    faults = []
    current = None
    for line in done.stdout.splitlines():
        if not line.startswith("#"):
            continue
        marker = re.match(r'# \d+ "(.*)"', line)
        if marker:
            current = marker.group(1)
            continue
        directive = re.match(r"#\s*(include|include_next|import)\b\s*(.*)", line)
        if not directive or current is None or not project_file(current):
            continue
        includer = (ROOT / current).resolve()
        where = includer.relative_to(ROOT)
        named = directive.group(2).strip()
        if named.startswith("<") and named.endswith(">"):
            if named[1:-1] not in ALLOWED_HEADERS:
                faults.append((f"{where}: includes the system header {named}, not on ALLOWED_HEADERS", label))
        elif named.startswith('"') and named.endswith('"'):
            name = named[1:-1]
            if not any(project_file(str(base / name)) for base in (includer.parent, ROOT)):
                faults.append((f"{where}: includes {named}, no file of the project", label))
        else:
            faults.append((f"{where}: an include the check cannot read: {named}", label))
    return faults


def syscall_names():
    """Every system call of the kernel headers that this machine compiles with."""
    done = subprocess.run(["gcc", "-E", "-dM", "-x", "c", "-"], input="#include <sys/syscall.h>\n",
                          capture_output=True, text=True, check=True)
    names = set(re.findall(r"^#define __NR_(\w+) ", done.stdout, re.M))
    if len(names) < 100:
        sys.exit("No system-call table found in <sys/syscall.h>.")
    return names


def c_name(symbol):
    """The C library function an undefined symbol names: without its version,
    the fortified (__NAME_chk) and the C99 scanf (__isoc99_NAME) spellings."""
    name = symbol.split("@")[0]
    fortified = re.fullmatch(r"__(\w+)_chk", name)
    if fortified:
        name = fortified.group(1)
    scanf = re.fullmatch(r"__isoc(?:99|23)_(\w+)", name)
    return scanf.group(1) if scanf else name


def call_faults(build, label, folders, syscalls):
    objs = objects.objects_of(build, folders)
    if not objs:
        sys.exit(f"No objects of {', '.join(folders)} in {build}.")
    # The project's own variables have C names too.
    own = {row[2] for row in objects.symbols(objects.objects_of(build, folders + ["platform"]), "--defined-only")}
    rows = [row for row in objects.symbols(objs, "-u") if row[1] in "Uvw" and row[2] not in own]
    names = objects.demangled([row[2] for row in rows])
    faults = []
    for (obj, _, raw, _), shown in zip(rows, names):
        where = objects.source_of(build, obj).relative_to(ROOT)
        if not raw.startswith("_Z"):
            name = c_name(raw)
            if name not in ALLOWED_C_CALLS:
                base = name.lstrip("_")
                why = ", a system call" if base in syscalls or base.removesuffix("64") in syscalls else ""
                faults.append((f"{where}: refers to the C library's {name}{why}, not on ALLOWED_C_CALLS", label))
        for pattern, what in CXX_CALLS:
            if pattern.search(shown):
                faults.append((f"{where}: refers to {shown} ({what}, on CXX_CALLS)", label))
    disassembly = subprocess.run(["objdump", "-d", "--no-show-raw-insn", *map(str, objs)],
                                 capture_output=True, text=True, check=True).stdout
    obj = None
    for line in disassembly.splitlines():
        header = re.match(r"^(\S+\.o):\s+file format", line)
        if header:
            obj = header.group(1)
        elif re.search(r"\t(syscall|sysenter|int\s+\$0x80)\b", line):
            faults.append((f"{objects.source_of(build, obj).relative_to(ROOT)}: a system-call instruction", label))
    return faults


def main():
    syscalls = syscall_names()
    listed = sorted(name for name in ALLOWED_C_CALLS - NOT_WRAPPERS if name.lstrip("_") in syscalls)
    if listed:
        sys.exit(f"ALLOWED_C_CALLS names system calls: {', '.join(listed)}.")
    arguments = sys.argv[1:] + [None, None]
    builds = [("Debug", objects.build_folder(arguments[0], "Debug")),
              ("Release", objects.build_folder(arguments[1], "Release"))]
    folders = checked_folders()
    jobs = []
    for label, build in builds:
        for source in checked_files(folders):
            flags = objects.compile_flags(build, source.parent.name) or objects.compile_flags(build, "core")
            jobs.append((source, flags, label))
    with ThreadPoolExecutor(max_workers=8) as pool:
        found = [f for faults in pool.map(lambda job: include_faults(*job), jobs) for f in faults]
    for label, build in builds:
        found += call_faults(build, label, folders, syscalls)
    seen = {}
    for fault, label in found:
        seen.setdefault(fault, set()).add(label)
    faults = [f"{fault} [{' and '.join(sorted(labels))} build]" for fault, labels in sorted(seen.items())]
    exempt = "; ".join(f"{name}/: {why}" for name, why in EXEMPT.items())
    objects.report(faults,
                   "System calls and system headers belong in platform/ (see CONTRIBUTING.md and the lists in "
                   ".ci/check_boundary.py).",
                   f"No system call or system header outside platform/ in {', '.join(f + '/' for f in folders)} "
                   f"(Debug and Release builds). Not checked: {exempt}.")


if __name__ == "__main__":
    main()
