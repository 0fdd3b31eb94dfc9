#!/usr/bin/env python3
"""Fails when code outside platform/ and the command-line tools (tools/)
reaches the system itself: the Linux layer is the one place that speaks to
the kernel, so a fix or a port there reaches every caller.

Both rules read what the compiler and the linker see, not the text, so no
spelling of an include or a call (a macro, a label, a condition before it, a
namespace) slips past them:
- headers: every #include that the preprocessor takes in a checked file, or
  in a project header that such a file includes, names a project file or a
  header on ALLOWED_HEADERS;
- calls: no object compiled from a checked folder refers to a system-call
  wrapper of the C library (any name of the kernel's system-call table, and
  OTHER_CALLS, which reach the kernel under names of their own), to a part of
  the C++ library that reaches it (CXX_CALLS), or holds a system-call
  instruction.

Usage: check_boundary.py [BUILD]
The objects are read from BUILD, a configured build folder, or else from
build-check, configured here; either is brought up to date first (objects.py).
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
CHECKED = ("app", "connector", "console", "content", "core", "installer")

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

# C library functions (and data) that reach the kernel under names that are
# not in its system-call table.
OTHER_CALLS = {
    "environ", "fopen", "freopen", "fdopen", "fdopendir", "opendir", "readdir", "readdir_r", "closedir",
    "scandir", "glob", "ftw", "nftw", "popen", "pclose", "system", "tmpfile", "tmpnam", "mkstemp",
    "mkostemp", "mkstemps", "mkdtemp", "remove", "realpath", "canonicalize_file_name", "getpwnam",
    "getpwnam_r", "getpwuid", "getpwuid_r", "getpwent", "getgrnam", "getgrgid", "getlogin",
    "getaddrinfo", "getnameinfo", "gethostbyname", "gethostbyname_r", "gethostbyaddr", "inet_ntop",
    "inet_pton", "inet_addr", "inet_aton", "inet_ntoa", "send", "recv", "wait", "waitpid", "fstatat",
    "killpg", "raise", "signal", "sigaction", "sigprocmask", "sigwait", "sigtimedwait", "sigsuspend",
    "sleep", "usleep", "clock", "localtime", "localtime_r", "mktime", "tzset", "timespec_get",
    "posix_spawn", "posix_spawnp", "execv", "execvp", "execvpe", "execl", "execlp", "execle", "fexecve",
    "daemon", "isatty", "ttyname", "ttyname_r", "tcgetattr", "tcsetattr", "openlog", "syslog",
    "vsyslog", "closelog", "crypt", "crypt_r", "crypt_rn", "crypt_ra", "crypt_gensalt",
    "crypt_gensalt_rn", "crypt_gensalt_ra", "sysconf", "setenv", "putenv", "unsetenv", "clearenv",
    "pthread_create", "pthread_kill", "pthread_sigmask", "pthread_join", "pthread_detach",
    "dlopen", "dlsym", "dlvsym", "getentropy", "mallopt", "malloc_trim", "mkfifo", "pselect",
    "posix_fadvise", "posix_fallocate", "syscall",
}
OTHER_PREFIXES = ("posix_spawn_file_actions_", "posix_spawnattr_")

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


def checked_files():
    files = []
    for folder in CHECKED:
        files += sorted((ROOT / folder).glob("*.cpp")) + sorted((ROOT / folder).glob("*.h"))
    return files


@functools.lru_cache(maxsize=None)
def project_file(path):
    resolved = (ROOT / path).resolve()
    return resolved.is_relative_to(ROOT) and resolved.is_file()


def include_faults(source):
    """The includes that the preprocessor takes in source and in the project
    headers it reaches (-dI repeats each directive in the output, after the
    line marker of the file that holds it)."""
    done = subprocess.run(["g++", "-std=c++20", "-I", str(ROOT), "-E", "-dI", "-x", "c++", str(source)],
                          cwd=ROOT, capture_output=True, text=True)
    if done.returncode != 0:
        return [f"{source.relative_to(ROOT)}: does not preprocess:\n{done.stderr}"]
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
                faults.append(f"{where}: system header {named}")
        elif named.startswith('"') and named.endswith('"'):
            name = named[1:-1]
            if not any(project_file(str(base / name)) for base in (includer.parent, ROOT)):
                faults.append(f"{where}: {named} is no file of the project")
        else:
            faults.append(f"{where}: an include the check cannot read: {named}")
    return faults


def syscall_names():
    """Every system call of the kernel headers that this machine compiles with."""
    done = subprocess.run(["gcc", "-E", "-dM", "-x", "c", "-"], input="#include <sys/syscall.h>\n",
                          capture_output=True, text=True, check=True)
    names = set(re.findall(r"^#define __NR_(\w+) ", done.stdout, re.M))
    if len(names) < 100:
        sys.exit("No system-call table found in <sys/syscall.h>.")
    return names


def wrapper_called(name, syscalls):
    """Why the undefined symbol name reaches the kernel, or None."""
    if name in NOT_WRAPPERS:
        return None
    base = name.split("@")[0].lstrip("_")
    for suffix in ("_chk", "_2"):  # the fortified and checked variants
        if base.endswith(suffix):
            base = base[: -len(suffix)]
    candidates = {base}
    if base.endswith("64"):  # the large-file variants
        candidates.add(base[:-2])
    if candidates & syscalls:
        return "system call"
    if candidates & OTHER_CALLS or base.startswith(OTHER_PREFIXES):
        return "reaches the kernel"
    return None


def call_faults(build):
    objs = objects.objects_of(build, CHECKED)
    if not objs:
        sys.exit(f"No objects of {', '.join(CHECKED)} in {build}.")
    syscalls = syscall_names()
    rows = [row for row in objects.symbols(objs, "-u") if row[1] in "Uvw"]
    names = objects.demangled([row[2] for row in rows])
    faults = set()
    for (obj, _, raw, _), shown in zip(rows, names):
        where = objects.source_of(build, obj).relative_to(ROOT)
        why = None if raw.startswith("_Z") else wrapper_called(raw, syscalls)
        for pattern, what in CXX_CALLS:
            if pattern.search(shown):
                why = what
        if why:
            faults.add(f"{where}: refers to {shown} ({why})")
    disassembly = subprocess.run(["objdump", "-d", "--no-show-raw-insn", *map(str, objs)],
                                 capture_output=True, text=True, check=True).stdout
    obj = None
    for line in disassembly.splitlines():
        header = re.match(r"^(\S+\.o):\s+file format", line)
        if header:
            obj = header.group(1)
        elif re.search(r"\t(syscall|sysenter|int\s+\$0x80)\b", line):
            faults.add(f"{objects.source_of(build, obj).relative_to(ROOT)}: a system-call instruction")
    return sorted(faults)


def main():
    with ThreadPoolExecutor(max_workers=8) as pool:
        header_faults = sorted({f for faults in pool.map(include_faults, checked_files()) for f in faults})
    build = objects.build_folder(sys.argv[1] if len(sys.argv) > 1 else None)
    objects.report(header_faults + call_faults(build),
                   "System calls and system headers belong in platform/ (see CONTRIBUTING.md).",
                   "No system call or system header outside platform/ and tools/.")


if __name__ == "__main__":
    main()
