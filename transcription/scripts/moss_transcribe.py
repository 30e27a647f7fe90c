#!/usr/bin/env python3
"""MOSS bridge of kavro-desk: transcribes one audio file with speaker
separation (MOSS-Transcribe-Diarize on MLX) and writes the segments, each
with its speaker, to the --output file.

  moss_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                     --output FILE [--context TEXT]

The model answers lines "[<start>-<end>] [S<n>] <text>" (seconds).
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_output import segment, write_output  # noqa: E402

LINE = re.compile(r"^\[(\d+(?:\.\d+)?)-(\d+(?:\.\d+)?)\]\s*\[S(\d+)\]\s*(.*)$")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="moss_transcribe.py")
    p.add_argument("audio")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--region", choices=["cn", "global"], required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--context")
    return p.parse_args(argv)


def parse_lines(text):
    out = []
    for line in text.splitlines():
        m = LINE.match(line.strip())
        if m and m.group(4).strip():
            out.append(segment(m.group(4).strip(), m.group(1), m.group(2), m.group(3)))
    return out


def main(argv):
    args = parse_args(argv)
    if args.region == "cn" and "HF_ENDPOINT" not in os.environ:
        os.environ["HF_ENDPOINT"] = os.environ.get("KAVRO_MODEL_MIRROR_URL", "https://hf-mirror.com")
    import mlx_lm  # the engine package
    import soundfile

    audio, rate = soundfile.read(args.audio)
    model, tokenizer = mlx_lm.load(args.model)
    prompt = "Transcribe with speakers and times." + (
        " Context: " + args.context if args.context else ""
    )
    text = mlx_lm.generate(model, tokenizer, prompt=prompt, audio=audio, sample_rate=rate)
    write_output(args.output, parse_lines(text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
