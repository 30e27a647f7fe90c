#!/usr/bin/env python3
"""The core-text check on a small tree of its own: it rebuilds the texts the
core joins ("+" chains, adjacent literals, fmt's "{}", a macro before a
literal, std::string("…")), leaves out comments, log calls, tests, test
programs and the texts that carry their own English half, finds a text kept
in a constant and joined elsewhere through a template that starts with it,
names each text the table lacks, and names a table text that does not carry
each part of its key."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).parent / "check_core_texts.py"

SOURCE = r'''
#include "base/status.h"  // 中文注释不算
constexpr char kPrefix[] = "无法启动 FFmpeg：";
/* 块注释：不算 */
Status a(const std::string& x) { return Error("保存录音失败：" + x); }
Status b(int n, const Row& r) {
  return Error("模型 " + std::to_string(n) + " 没有可下载的文件（" + r.name() + "）");
}
std::string c() { return fmt::format("共 {} 段，用时 {:.1f} 秒", 3, 1.5); }
std::string d() { return "第一行"
                         "第二行"; }
std::string e(bool p) { return p ? KAVRO_PAUSE "  已暂停" : std::string("继续") + tail(); }
void f() { logging::log_warn(kTarget, "只写进日志：" + detail()); }
char g() { return '"'; }
std::string h() { return "漏掉的文本"; }
Status k() { return Unavailable("设备未连接 / device not connected"); }
'''


def tree(root, table_entries):
    """The sources, and a table of `table_entries` (keys, each with a text
    that names its parts, or a dict of key and text)."""
    texts = table_entries if isinstance(table_entries, dict) else {
        k: "x" + "{}" * k.count("{}") for k in table_entries}
    files = {
        "live/sample.cpp": SOURCE,
        "live/sample_test.cpp": 'auto t = "测试里的文本";\n',
        "testing/fake_main.cpp": 'auto t = "假程序的文本";\n',
        "frontend/js/core_messages.js":
            "const kEnglish = {\n" + ",\n".join(
                f'  "{k}": "{texts[k]}"' for k in texts) + ",\n};\n",
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


FULL = ["无法启动 FFmpeg：{}", "保存录音失败：{}", "模型 {} 没有可下载的文件（{}）",
        "共 {} 段，用时 {} 秒", "第一行第二行", "{}  已暂停", "继续{}", "漏掉的文本"]


def run(entries, *flags):
    with tempfile.TemporaryDirectory() as tmp:
        tree(pathlib.Path(tmp), entries)
        done = subprocess.run([sys.executable, str(CHECK), tmp, *flags], capture_output=True,
                              text=True, encoding="utf-8")
        return done.returncode, done.stdout


def main():
    failures = []
    code, out = run(FULL, "--list")
    listed = sorted(line.split(": ", 1)[1].strip('"') for line in out.splitlines())
    expected = sorted(["无法启动 FFmpeg：", "设备未连接 / device not connected"] + FULL[1:])
    if code != 0 or listed != expected:
        failures.append(f"rebuilt texts: exit {code}, {listed}")
    code, out = run(FULL)
    if code != 0:
        failures.append(f"a full table: exit {code}, output {out!r}")
    code, out = run([e for e in FULL if e != "漏掉的文本"])
    if code != 1 or 'live/sample.cpp: the page\'s table lacks "漏掉的文本"' not in out \
            or out.count("lacks") != 1:
        failures.append(f"a missing text: exit {code}, output {out!r}")
    # The constant is covered only through a template that goes on after it.
    code, out = run([e for e in FULL if e != "无法启动 FFmpeg：{}"] + ["无法启动 FFmpeg"])
    if code != 1 or '"无法启动 FFmpeg："' not in out:
        failures.append(f"a prefix constant: exit {code}, output {out!r}")
    # A text that drops one of its key's parts, or names one twice.
    for value in ("Failed", "Failed: {0} {0}"):
        texts = {k: "x" + "{}" * k.count("{}") for k in FULL}
        code, out = run({**texts, "保存录音失败：{}": value})
        if code != 1 or '"保存录音失败：{}" does not name each of its parts once' not in out:
            failures.append(f"a text without its part ({value}): exit {code}, output {out!r}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
