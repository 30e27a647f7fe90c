#!/usr/bin/env python3
"""The package check on a small tree of its own: a test that requires a program
whose package scripts/packages.txt does not install fails the check, naming the
program and the package; listed, it passes; a program found nowhere fails."""
import pathlib
import subprocess
import sys
import tempfile

SCRIPTS = pathlib.Path(__file__).parent
CHECK = SCRIPTS / "check_packages.py"
REAL_LIST = (SCRIPTS / "packages.txt").read_text().splitlines()


def run(packages, required):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "scripts").mkdir()
        (root / "scripts" / "packages.txt").write_text("\n".join(packages) + "\n")
        (root / "feishu").mkdir()
        (root / "feishu" / "codec_test.cpp").write_text(
            "TEST(Codec, Reads) {\n  KAVRO_REQUIRE_PROGRAMS(%s);\n}\n"
            % ", ".join(f'"{p}"' for p in required))
        out = subprocess.run([sys.executable, str(CHECK), str(root)],
                             capture_output=True, text=True, check=False)
        return out.returncode, out.stdout


def main():
    without = [line for line in REAL_LIST if line.strip() != "protobuf-compiler"]
    failures = []
    code, out = run(without, ["protoc"])
    if code != 1 or "protoc" not in out or "protobuf-compiler" not in out:
        failures.append(f"an unlisted package passed or was not named:\n{out}")
    code, out = run(without + ["protobuf-compiler"], ["protoc"])
    if code != 0:
        failures.append(f"a listed package failed:\n{out}")
    code, out = run(REAL_LIST, ["kavro-no-such-program"])
    if code != 1 or "kavro-no-such-program (required by feishu/codec_test.cpp) is found on no path" not in out:
        failures.append(f"a missing program passed:\n{out}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
