#!/usr/bin/env python3
"""The layering check on a small tree of its own: an include of a folder that
the including folder does not declare is a fault; declared, it passes; a
test may include what only its TEST_DEPS name."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).parent / "check_layering.py"


def tree(root, store_deps, store_include):
    files = {
        "base/CMakeLists.txt": "kavro_module(NAME kavro_base)\n",
        "base/status.h": "#pragma once\n",
        "framework/CMakeLists.txt": "kavro_module(NAME kavro_framework DEPS kavro_base)\n",
        "framework/app.h": '#pragma once\n#include "base/status.h"\n',
        "testing/CMakeLists.txt": "kavro_module(NAME kavro_testing DEPS kavro_base)\n",
        "testing/temp_dir.h": "#pragma once\n",
        "store/CMakeLists.txt":
            f"kavro_module(NAME kavro_store\n  DEPS {store_deps}\n  TEST_DEPS kavro_testing)\n",
        "store/reveal.h": f'#pragma once\n#include "base/status.h"\n#include "{store_include}"\n',
        "store/reveal_test.cpp": '#include "store/reveal.h"\n#include "testing/temp_dir.h"\n',
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(store_deps, store_include):
    with tempfile.TemporaryDirectory() as tmp:
        tree(pathlib.Path(tmp), store_deps, store_include)
        done = subprocess.run([sys.executable, str(CHECK), tmp], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    failures = []
    code, out = run("kavro_base", "framework/app.h")
    expected = ("store/reveal.h: includes framework/app.h, but kavro_store does not declare "
                "kavro_framework\n")
    if code != 1 or out != expected:
        failures.append(f"undeclared include: exit {code}, output {out!r}")
    code, out = run("kavro_base kavro_framework", "framework/app.h")
    if code != 0 or out:
        failures.append(f"declared include: exit {code}, output {out!r}")
    code, out = run("kavro_base", "testing/temp_dir.h")
    if code != 1 or "kavro_store does not declare kavro_testing" not in out:
        failures.append(f"test library in a library header: exit {code}, output {out!r}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
