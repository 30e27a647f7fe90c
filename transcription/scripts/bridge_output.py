"""Shared writer of kavro-desk's bridge scripts: the JSON file the desktop
program reads back, {"segments": [{"text", "start", "end"[, "speaker"]}],
"text", "language"}, written whole through a temporary file beside it."""
import json
import os


def segment(text, start, end, speaker=None):
    item = {"text": str(text), "start": float(start or 0.0), "end": float(end or 0.0)}
    if speaker is not None:
        item["speaker"] = str(speaker)
    return item


def write_output(path, segments, language=None):
    body = {
        "segments": segments,
        "text": "".join(s["text"] for s in segments),
        "language": language,
    }
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(body, f, ensure_ascii=False)
    os.replace(tmp, path)


def write_engine_result(path, result):
    """Writes an engine's result of the Whisper shape, {"segments": [{"text",
    "start", "end"}], "language"}, each text stripped."""
    segments = [
        segment(s.get("text", "").strip(), s.get("start"), s.get("end"))
        for s in result.get("segments", [])
    ]
    write_output(path, segments, result.get("language"))
