#!/usr/bin/env python3
"""The layering check on a small tree of its own: an include of a folder that
the including folder does not declare is a fault; declared, it passes; a
test may include what only its TEST_DEPS name. A raw JSON parse of outside
input in a library source is a fault; a parse of the program's own values or
constants, or one in a test, passes. So does a detached thread, which is a
fault only in a library source."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).parent / "check_layering.py"


def tree(root, store_deps, store_include, extra=None):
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
    files.update(extra or {})
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(store_deps, store_include, extra=None):
    with tempfile.TemporaryDirectory() as tmp:
        tree(pathlib.Path(tmp), store_deps, store_include, extra)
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

    own = ("#include \"store/reveal.h\"\n"
           "Json a = OrderedJson::parse(record->dump());\n"
           "Json b = Json::parse(state(x).to_json().dump());\n"
           "Json c = Json::parse(kToolListText);\n"
           "Json d = nlohmann::json::parse(R\"({})\");\n"
           "// Json::parse(body) in a comment\n")
    code, out = run("kavro_base", "base/status.h", {"store/own.cpp": own})
    if code != 0 or out:
        failures.append(f"parse of own values: exit {code}, output {out!r}")
    raw = {
        "store/reader.cpp": "int x;\nJson j = Json::parse(body, nullptr, false);\n",
        "store/deep/answer.h": "auto j = nlohmann::ordered_json::parse (text);\n",
        "store/reader_test.cpp": "Json j = Json::parse(body);\n",
        "testing/fake_peer.cpp": "Json j = Json::parse(body);\n",
    }
    code, out = run("kavro_base", "base/status.h", raw)
    expected = ("store/deep/answer.h:1: raw JSON parse; read outside input with parse_json "
                "(base/json_parse.h)\n"
                "store/reader.cpp:2: raw JSON parse; read outside input with parse_json "
                "(base/json_parse.h)\n")
    if code != 1 or out != expected:
        failures.append(f"raw parse of outside input: exit {code}, output {out!r}")
    detached = {
        "store/worker.cpp": "void f() {\n  std::thread(run).detach();\n}\n",
        "store/quiet.cpp": "// never .detach() a thread\n",
        "store/worker_test.cpp": "std::thread(run).detach();\n",
        "testing/fake_peer.cpp": "std::thread(run).detach();\n",
    }
    code, out = run("kavro_base", "base/status.h", detached)
    expected = ("store/worker.cpp:2: detached thread; give it an owner that joins it "
                "(base/thread_group.h)\n")
    if code != 1 or out != expected:
        failures.append(f"detached thread: exit {code}, output {out!r}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
