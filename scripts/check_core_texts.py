#!/usr/bin/env python3
"""Checks that the page can show every Chinese text of the core in English.

The core speaks in fixed texts (errors, states, labels), most of them in
Chinese. The page keeps a table of them (frontend/js/core_messages.js: the
object after "const kEnglish = "), each text or its template with "{}" for the
parts the core fills in. This check reads every quoted text with Chinese
characters in the core's C++ sources (tests, test programs, benchmarks and
comments left out), rebuilds the text each expression makes:

  "保存录音失败：" + saved.error()           -> 保存录音失败：{}
  "模型 " + entry.id + " 没有可下载的文件"     -> 模型 {} 没有可下载的文件
  fmt::format("共 {} 段", n)                  -> 共 {} 段
  "a" "b" (adjacent literals)                 -> ab
  "[stt] 创建 MLX 虚拟环境：{path}"            -> [stt] 创建 MLX 虚拟环境：{}

and reports each one the table lacks. A text kept in a named constant and
joined elsewhere ("无法启动 FFmpeg：" + detail) is covered by a template that
starts or ends with it followed or led by "{}". Texts no person reads on the
page are left out: the arguments of the log calls, and the texts of ALLOWED
below, each with its reason.

  scripts/check_core_texts.py [SOURCE_DIR] [--table FILE] [--list]
  # exit 1 and one line per text the table lacks; --list prints every text
"""
import json
import pathlib
import re
import sys

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
PLACEHOLDER = re.compile(r"\{[\w:.]*\}")
SKIP_DIRS = {"build", "fuzz", "bench", "frontend", "scripts", "cmake", "testing", ".git"}
# "设备未连接 / device not connected": a text that carries its own English half,
# which the page shows as it is.
BILINGUAL = re.compile(r"^([^/]*?[\u3000-\u9fff\uff00-\uffef][^/]*?)\s*/\s+([A-Za-z].*)$", re.S)
LOG_CALLS = {"log_info", "log_warn", "log_error", "log_debug", "log_trace"}

# Texts the check leaves out, each with why no person meets it on the page.
# A key is a rebuilt template as --list prints it.
ALLOWED = {
    # Written into a Feishu chat card: read in Feishu by the chat's members,
    # never shown on this page.
    "---\n文件 ID\uff1a`{}`\uff08Kavro \u2192 笔记中查看全文\uff09":
        "a Feishu card's text, read in Feishu",
    # The notes of a calendar event the to-do tool writes into the user's own
    # calendar; the calendar program shows them, the page does not.
    "来自 Kavro 待办\n来源：{}": "a calendar event's stored notes",
    # The default vault folder's real name on disk; it is shown as a path, and
    # translating it would name a folder that does not exist.
    "Kavro知识库": "a folder's real name on disk",
    # The tray menu is drawn by the desktop's status area from the core's own
    # labels, in the page's language; the page never shows them.
    "录音中": "the tray menu's label",
    "已暂停": "the tray menu's label",
    "开启录音": "the tray menu's label",
    "暂停录音": "the tray menu's label",
    "继续录音": "the tray menu's label",
    "停止并保存": "the tray menu's label",
    "显示主窗口": "the tray menu's label",
    "显示实时字幕": "the tray menu's label",
    "退出 Kavro": "the tray menu's label",
}
# Log lines of the speech engines carry this prefix; they go to the log file
# only (their texts are kept in fields and logged elsewhere).
LOG_PREFIXES = ("[stt] ",)


def tokens(src):
    """(kind, text) pairs: kind "str" (the literal's decoded text), "id" or
    "op". Comments, character literals and preprocessor lines are dropped."""
    out = []
    i, n = 0, len(src)
    at_line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if at_line_start and c == "#":  # a preprocessor line (with continuations)
            while i < n and src[i] != "\n":
                i += 2 if src[i] == "\\" else 1
            continue
        at_line_start = False
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ \t\n]{0,16})\(', src[i:i + 24])
        if raw and not (i > 0 and (src[i - 1].isalnum() or src[i - 1] == "_")):
            end = ")" + raw.group(1) + '"'
            j = src.find(end, i + raw.end())
            j = n if j < 0 else j
            out.append(("str", src[i + raw.end():j]))
            i = j + len(end)
            continue
        plain = re.match(r'(?:u8|u|U|L)?"', src[i:i + 3])
        if plain and not (i > 0 and (src[i - 1].isalnum() or src[i - 1] == "_")):
            j = i + plain.end()
            start = j
            while j < n and src[j] != '"':
                j += 2 if src[j] == "\\" else 1
            out.append(("str", unescape(src[start:j])))
            i = j + 1
            continue
        if c == "'":
            j = i + 1
            while j < n and src[j] != "'":
                j += 2 if src[j] == "\\" else 1
            out.append(("id", "'c'"))
            i = j + 1
            continue
        word = re.match(r"[A-Za-z_]\w*|\d[\w.']*", src[i:i + 256])
        if word:
            text = word.group(0)
            out.append(("id", text))
            i += len(text)
            continue
        for op in ("<<=", ">>=", "::", "->", "+=", "<<", ">>", "&&", "||", "==", "!=", "<=",
                   ">=", "++", "--"):
            if src.startswith(op, i):
                out.append(("op", op))
                i += len(op)
                break
        else:
            out.append(("op", c))
            i += 1
    return merge_adjacent(out)


def unescape(body):
    simple = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "'": "'", "\\": "\\", "0": "\0"}

    def one(m):
        e = m.group(1)
        if e[0] in "uU":
            return chr(int(e[1:], 16))
        if e[0] == "x":
            return chr(int(e[1:], 16))
        return simple.get(e, e)
    return re.sub(r"\\(u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|x[0-9A-Fa-f]{1,2}|.)", one, body)


def merge_adjacent(items):
    out = []
    for kind, text in items:
        if kind == "str" and out and out[-1][0] == "str":
            out[-1] = ("str", out[-1][1] + text)
        else:
            out.append((kind, text))
    return out


OPEN, CLOSE = "([{", ")]}"
# Tokens that end an operand of "+" (at the operand's own bracket depth).
# ("/" joins paths: documents / "Kavro知识库" is a name of its own.)
STOPS = {",", ";", "=", "?", ":", "return", "+", "<<", "&&", "||", "+=", "==", "!=", "throw",
         "co_return", "/"}


def operand_start(toks, end):
    """Index of the first token of the operand that ends at `end` (inclusive)."""
    depth = 0
    i = end
    while i >= 0:
        kind, text = toks[i]
        if kind == "op" and text in CLOSE:
            depth += 1
        elif kind == "op" and text in OPEN:
            if depth == 0:
                return i + 1
            depth -= 1
        elif depth == 0 and (text in STOPS and (kind == "op" or text in ("return", "throw"))):
            return i + 1
        i -= 1
    return 0


def operand_end(toks, start):
    """Index of the last token of the operand that starts at `start`."""
    depth = 0
    i = start
    while i < len(toks):
        kind, text = toks[i]
        if kind == "op" and text in OPEN:
            depth += 1
        elif kind == "op" and text in CLOSE:
            if depth == 0:
                return i - 1
            depth -= 1
        elif depth == 0 and kind == "op" and text in STOPS:
            return i - 1
        i += 1
    return len(toks) - 1


def piece(toks, first, last):
    """A literal operand's text, or "{}" for any other expression."""
    if first == last and toks[first][0] == "str":
        return toks[first][1]
    # A macro standing for a literal joins it like one: KAVRO_PAUSE "  已暂停".
    run = toks[first:last + 1]
    if any(k == "str" for k, _ in run) and all(
            k == "str" or (k == "id" and t.isupper()) for k, t in run):
        return "".join(t if k == "str" else "{}" for k, t in run)
    # std::string("x") and std::string_view("x") are the literal itself.
    inner = [t for t in toks[first:last + 1] if t[0] == "str"]
    names = [t[1] for t in toks[first:last + 1] if t[0] == "id"]
    if len(inner) == 1 and names and names[-1] in ("string", "string_view"):
        return inner[0][1]
    return "{}"


def enclosing_call(toks, index):
    """The name of the call whose parentheses hold token `index`, if any."""
    depth = 0
    i = index - 1
    while i >= 0:
        kind, text = toks[i]
        if kind == "op" and text in CLOSE:
            depth += 1
        elif kind == "op" and text in OPEN:
            if depth == 0:
                if text == "(" and i > 0 and toks[i - 1][0] == "id":
                    return toks[i - 1][1]
                return None
            depth -= 1
        i -= 1
    return None


def templates(src):
    """The rebuilt texts (with "{}" for the filled-in parts) of every
    expression in `src` with a Chinese literal; log-call arguments left out."""
    toks = tokens(src)
    found = []
    done = set()
    for index, (kind, text) in enumerate(toks):
        if kind != "str" or index in done or not HAN.search(text):
            continue
        call = enclosing_call(toks, index)
        if call in LOG_CALLS:
            continue
        # The whole "+" chain around the literal (std::string("…") stands for it).
        first = operand_start(toks, index)
        last = operand_end(toks, index)
        if (first == index and last == index and index >= 2 and toks[index - 1] == ("op", "(")
                and index + 1 < len(toks) and toks[index + 1] == ("op", ")")
                and toks[index - 2][1] in ("string", "string_view")):
            first = operand_start(toks, index - 2)
            last = index + 1
        while first >= 2 and toks[first - 1] == ("op", "+"):
            first = operand_start(toks, first - 2)
        while last + 2 < len(toks) and toks[last + 1] == ("op", "+"):
            last = operand_end(toks, last + 2)
        parts = []
        i = first
        while i <= last:
            end = operand_end(toks, i)
            end = min(end, last)
            parts.append(piece(toks, i, end))
            for k in range(i, end + 1):
                done.add(k)
            i = end + 2  # past the "+"
        # fmt's and std::format's "{}" (and named fields the core fills in
        # itself, "{path}") are variable parts like the joined ones.
        found.append(PLACEHOLDER.sub("{}", "".join(parts)))
    return found


def core_templates(root):
    out = {}
    folders = [d for d in sorted(root.iterdir()) if d.is_dir() and d.name not in SKIP_DIRS]
    for path in (p for folder in folders for p in sorted(folder.rglob("*"))):
        rel = path.relative_to(root)
        if path.suffix not in (".cpp", ".h", ".cc", ".hpp"):
            continue
        if path.name.endswith("_test.cpp") or "_test_" in path.name or path.name.endswith(
                "_fake.h") or path.name.endswith("_fake.cpp"):
            continue
        source = path.read_text(encoding="utf-8")
        if not HAN.search(source) and "\\u" not in source:  # no Chinese text to find
            continue
        for text in templates(source):
            out.setdefault(text, str(rel))
    return out


def table(path, name="kEnglish"):
    """One of the page's tables (the object literal after "const <name> = ")."""
    source = path.read_text(encoding="utf-8")
    m = re.search(r"const " + name + r" = (\{.*?\n\});", source, re.S)
    if not m:
        raise SystemExit(f"{path}: no 'const {name} = {{...}};' table")
    body = re.sub(r"^\s*//.*$", "", m.group(1), flags=re.M)
    body = re.sub(r",(\s*\})", r"\1", body)
    try:
        return json.loads(body)
    except json.JSONDecodeError as error:
        raise SystemExit(f"{path}: the table {name} is not plain JSON ({error})")


def unfilled(entries):
    """Entries whose text does not name each part of its key exactly once
    ("{}" in order, or "{0}", "{1}"… by position)."""
    bad = []
    for key, value in entries.items():
        parts = key.count("{}")
        slots = re.findall(r"\{(\d*)\}", value)
        if all(s == "" for s in slots):
            ok = len(slots) == parts
        else:
            ok = sorted(int(s) for s in slots if s) == list(range(parts)) and "" not in slots
        if not ok:
            bad.append(key)
    return bad


def covered(text, keys):
    return any(v in keys for v in (text, text + "{}", "{}" + text, "{}" + text + "{}"))


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).parent.parent)
    table_path = root / "frontend" / "js" / "core_messages.js"
    if "--table" in argv:
        table_path = pathlib.Path(argv[argv.index("--table") + 1])
        args = [a for a in args if a != str(table_path)]
        root = pathlib.Path(args[0] if args else pathlib.Path(__file__).parent.parent)
    found = core_templates(root)
    if "--list" in argv:
        for text, where in found.items():
            print(f"{where}: {json.dumps(text, ensure_ascii=False)}")
        return 0
    english = table(table_path)
    keys = {PLACEHOLDER.sub("{}", k) for k in english}
    wrong = unfilled(english) + (unfilled(table(table_path, "kChinese"))
                                 if "const kChinese" in table_path.read_text(encoding="utf-8")
                                 else [])
    for key in wrong:
        print(f"{table_path}: the text for {json.dumps(key, ensure_ascii=False)} does not "
              "name each of its parts once")
    missing = [(where, text) for text, where in found.items()
               if text not in ALLOWED and not text.startswith(LOG_PREFIXES)
               and HAN.search(text) and not BILINGUAL.match(text) and not covered(text, keys)]
    if (root / "shell").is_dir():  # the program's own tree: an entry it lost is stale
        for text in sorted(set(ALLOWED) - set(found)):
            print(f"note: the allow-list names {json.dumps(text, ensure_ascii=False)}, "
                  "which the core no longer has")
    for where, text in missing:
        print(f"{where}: the page's table lacks {json.dumps(text, ensure_ascii=False)}")
    if missing:
        print(f"{len(missing)} core texts are not in {table_path}")
    if missing or wrong:
        return 1
    print(f"{len(found)} core texts checked against {table_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
