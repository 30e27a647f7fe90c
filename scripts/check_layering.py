#!/usr/bin/env python3
"""Checks the layering: a folder's sources include headers only from their own
folder and from the libraries that the folder's CMakeLists.txt declares.

Each folder with a kavro_module() is one library. Its library sources may
include the folders named in DEPS (and in target_link_libraries lines of the
same file); its *_test.cpp files and test fixtures (*_test_*.h, *_fake.h are
library headers) may also include TEST_DEPS. A project include is a quoted
include whose first path part is a folder of the project.

It also finds raw JSON parses of outside input and detached threads in the
library sources.

  scripts/check_layering.py [SOURCE_DIR]   # exit 1 and one line per fault
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
SKIP = {"build", "fuzz", "bench", "frontend", "scripts", "cmake"}

# Files whose raw parses read only the program's own stored files (settings
# and records it wrote itself).
OWN_TEXT = {
    "agents/mcp_config.cpp": "the agent endpoint's settings file",
    "live/session_files.cpp": "a live session's own files",
    "models/engine_config.cpp": "the speech-engine settings file",
}

DETACH = re.compile(r"\.\s*detach\s*\(\s*\)")
# The one place a thread may be let go: a call into a library that cannot be
# cancelled, left to finish on its own at the program's end so that no quit
# waits for it.
LET_GO = {
    "base/uncancellable_calls.cpp": "calls that cannot be cancelled",
}

RAW_PARSE = re.compile(r"\b(?:Json|OrderedJson|json|ordered_json)\s*::\s*parse\s*\(\s*")
# What may follow "parse(": a dump of a value the program holds, a constant, a literal.
OWN_ARGUMENT = re.compile(r"[\w:.\->()\[\]]*(?:\.|->)dump\(\)\s*\)|k[A-Z]\w*\s*\)|R?\"")
COMMENT = re.compile(r"//.*?$|/\*.*?\*/", re.S | re.M)

MODULE = re.compile(r"kavro_module\(\s*NAME\s+(\S+)(.*?)\)", re.S)
LINK = re.compile(r"target_link_libraries\(\s*(\S+)\s+(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def section(args, key):
    """The words after `key` up to the next upper-case keyword."""
    words = args.split()
    out, inside = [], False
    for w in words:
        if w in ("DEPS", "TEST_DEPS", "DIR"):
            inside = w == key
            continue
        if inside:
            out.append(w)
    return out


def modules():
    """folder -> (library, deps, test deps); library -> folder."""
    by_folder, folder_of = {}, {}
    for cm in sorted(ROOT.rglob("CMakeLists.txt")):
        rel = cm.parent.relative_to(ROOT)
        if rel.parts and rel.parts[0] in SKIP:
            continue
        text = cm.read_text()
        m = MODULE.search(text)
        if not m:
            continue
        name = m.group(1)
        deps = set(section(m.group(2), "DEPS"))
        test_deps = set(section(m.group(2), "TEST_DEPS"))
        for target, libs in LINK.findall(text):
            words = [w for w in libs.split() if w not in ("PRIVATE", "PUBLIC", "INTERFACE")]
            if target == name:
                deps.update(words)
            elif target == name + "_tests":
                test_deps.update(words)
        folder = rel.as_posix()
        by_folder[folder] = (name, deps, test_deps)
        folder_of[name] = folder
    return by_folder, folder_of


def folder_of_include(path, folders):
    """The project folder a quoted include names (the longest match), or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def is_test_file(name):
    return name.endswith("_test.cpp") or "_test_" in name or name.endswith("_main.cpp")


def check():
    by_folder, folder_of = modules()
    faults = []
    for folder, (name, deps, test_deps) in sorted(by_folder.items()):
        allowed = {folder} | {folder_of[d] for d in deps if d in folder_of}
        allowed_tests = allowed | {folder_of[d] for d in test_deps if d in folder_of}
        directory = ROOT / folder
        for src in sorted(list(directory.glob("*.cpp")) + list(directory.glob("*.h"))):
            ok = allowed_tests if is_test_file(src.name) else allowed
            for inc in INCLUDE.findall(src.read_text(errors="replace")):
                target = folder_of_include(inc, by_folder)
                if target is None or target in ok:
                    continue
                faults.append(f"{src.relative_to(ROOT)}: includes {inc}, but {name} does not "
                              f"declare {by_folder[target][0]}")
    return faults


def library_sources():
    """Every .cpp and .h of the program's folders (testing/ and build trees left out)."""
    for src in sorted(ROOT.rglob("*")):
        rel = src.relative_to(ROOT)
        top = rel.parts[0]
        if (top in SKIP or top == "testing" or top.startswith(("build", "."))
                or src.suffix not in (".cpp", ".h") or not src.is_file()):
            continue
        yield src, rel.as_posix()


def code_matches(pattern, exempt):
    """(rel, line, match, text) for each match of `pattern` in the code of a
    library source that is no test and not in `exempt`; comments are blanked
    (line breaks kept, so that line numbers hold)."""
    for src, rel in library_sources():
        if is_test_file(src.name) or rel in exempt:
            continue
        text = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)),
                           src.read_text(errors="replace"))
        for m in pattern.finditer(text):
            yield rel, text.count("\n", 0, m.start()) + 1, m, text


def raw_parses():
    """One line per raw JSON parse that may read outside input."""
    return [f"{rel}:{line}: raw JSON parse; read outside input with parse_json "
            f"(base/json_parse.h)"
            for rel, line, m, text in code_matches(RAW_PARSE, OWN_TEXT)
            if not OWN_ARGUMENT.match(text, m.end())]


def detached_threads():
    """One line per detached thread in a library source: every thread is owned
    by an object that joins it (base/thread_group.h)."""
    return [f"{rel}:{line}: detached thread; give it an owner that joins it "
            f"(base/thread_group.h)"
            for rel, line, _, _ in code_matches(DETACH, LET_GO)]


if __name__ == "__main__":
    found = check() + raw_parses() + detached_threads()
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
