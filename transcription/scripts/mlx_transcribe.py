#!/usr/bin/env python3
"""MLX Whisper bridge of kavro-desk: transcribes one audio file with
whisper-large-v3-turbo and writes the segments to the --output file.

  mlx_transcribe.py AUDIO --model-dir DIR --output FILE [--hotword TEXT] [--prompt TEXT]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_output import segment, write_output  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(prog="mlx_transcribe.py")
    p.add_argument("audio")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--hotword")
    p.add_argument("--prompt")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    import mlx_whisper  # the engine package

    prompt = " ".join(x for x in (args.prompt, args.hotword) if x) or None
    result = mlx_whisper.transcribe(
        args.audio, path_or_hf_repo="mlx-community/whisper-large-v3-turbo", initial_prompt=prompt
    )
    segments = [
        segment(s.get("text", "").strip(), s.get("start"), s.get("end"))
        for s in result.get("segments", [])
    ]
    write_output(args.output, segments, result.get("language"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
