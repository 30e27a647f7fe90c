#!/usr/bin/env python3
"""Checks that scripts/packages.txt installs every program the tests and scripts
need, so that a fresh machine passes the suite without hand work.

The programs come from the tests' own declarations of what they run:
KAVRO_REQUIRE_PROGRAMS(...) in C++ tests, require_tools(...) and
missing_tool(...) in the Python page tests and benchmarks, and the programs the
build and test scripts run (SCRIPT_PROGRAMS). For each program the Debian
package that owns it (dpkg -S on its resolved path) must be listed in
scripts/packages.txt, or be pulled in by a listed package (apt-cache depends
--recurse --installed, without recommends, as scripts/install-deps.sh
installs), or be an essential package. A program found on no path fails too.

  scripts/check_packages.py [SOURCE_DIR]   # exit 1 and one line per gap
"""
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
SKIP_DIRS = {".git", "node_modules", "corpus"}
SOURCE_SUFFIXES = {".cpp", ".h", ".py", ".sh"}
DECLARATION = re.compile(r"\b(?:KAVRO_REQUIRE_PROGRAMS|require_tools|missing_tool)\(([^)]*)\)")
PROGRAM = re.compile(r'"([A-Za-z0-9_.+-]+)"')

# What .ci/run and scripts/*.sh run besides the tests (npm is installed by
# testing/mcp_client/install.sh; apt and dpkg come with every Debian system).
SCRIPT_PROGRAMS = ["cmake", "ctest", "ninja", "clang", "clang++", "node", "apt-cache", "dpkg"]
# Folders searched besides $PATH, so that a program first found outside Debian's
# folders (a version manager's shim) is still matched to the package that has it.
SYSTEM_DIRS = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def source_files():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel = pathlib.Path(dirpath).relative_to(ROOT)
        dirnames[:] = [d for d in dirnames
                       if d not in SKIP_DIRS and not (rel == pathlib.Path(".") and d.startswith("build"))]
        for name in filenames:
            path = pathlib.Path(dirpath) / name
            if path.suffix in SOURCE_SUFFIXES and path.name != "check_packages.py":
                yield path


def required_programs():
    """program -> one file that requires it."""
    found = {}
    for path in source_files():
        text = path.read_text(errors="replace")
        for args in DECLARATION.findall(text):
            for program in PROGRAM.findall(args):
                found.setdefault(program, path.relative_to(ROOT).as_posix())
    for program in SCRIPT_PROGRAMS:
        found.setdefault(program, "scripts/")
    return found


def listed_packages():
    text = (ROOT / "scripts" / "packages.txt").read_text()
    return sorted({line.strip() for line in text.splitlines()
                   if line.strip() and not line.lstrip().startswith("#")})


def covered_packages(listed):
    """The listed packages and everything they pull in."""
    out = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *listed],
        capture_output=True, text=True, check=False).stdout
    covered = set(listed)
    for line in out.splitlines():
        if line and not line[0].isspace() and "<" not in line:
            covered.add(line.split(":")[0].strip())
    return covered


def candidates(program):
    """Every executable copy of the program on $PATH and in the system folders,
    each as found and resolved, in search order."""
    dirs = [d for d in os.environ.get("PATH", "").split(":") if d.startswith("/")] + SYSTEM_DIRS
    out = []
    for d in dirs:
        path = os.path.join(d, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            for p in (path, os.path.realpath(path)):
                if p not in out:
                    out.append(p)
    return out


def owners(paths):
    """path -> package, from one dpkg -S call (paths no package owns are absent)."""
    if not paths:
        return {}
    out = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True,
                         check=False).stdout
    found = {}
    for line in out.splitlines():
        pkgs, sep, path = line.partition(": ")
        if sep:
            found.setdefault(path.strip(), pkgs.split(",")[0].split(":")[0].strip())
    return found


def system_package(pkg):
    """Essential and required packages are on every Debian system."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Essential} ${Priority}", pkg],
                         capture_output=True, text=True, check=False).stdout.split()
    return out[:1] == ["yes"] or out[1:2] == ["required"]


def check():
    listed = listed_packages()
    covered = covered_packages(listed)
    programs = required_programs()
    paths = {program: candidates(program) for program in programs}
    owner = owners(sorted({p for ps in paths.values() for p in ps}))
    gaps = []
    for program, where in sorted(programs.items()):
        if not paths[program]:
            gaps.append(f"{program} (required by {where}) is found on no path")
            continue
        pkg = next((owner[p] for p in paths[program] if p in owner), None)
        if pkg is None:
            gaps.append(f"{program} (required by {where}) is at {paths[program][0]}, which no "
                        "Debian package installs")
            continue
        if pkg in covered or system_package(pkg):
            continue
        gaps.append(f"{program} (required by {where}) comes from the package {pkg}, which "
                    "scripts/packages.txt neither lists nor pulls in")
    return gaps


def main():
    gaps = check()
    for gap in gaps:
        print(gap)
    if gaps:
        print(f"{len(gaps)} program(s) not installed by scripts/packages.txt")
        return 1
    print("every program the tests and scripts need is installed by scripts/packages.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
