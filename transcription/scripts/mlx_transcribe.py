#!/usr/bin/env python3
"""MLX Whisper bridge of kavro-desk: transcribes one audio file with
whisper-large-v3-turbo and writes the segments to the --output file.

  mlx_transcribe.py AUDIO --model-dir DIR --output FILE [--hotword TEXT] [--prompt TEXT]
  mlx_transcribe.py --download-models --model-dir DIR
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_download import run_download, snapshot  # noqa: E402
from bridge_output import segment, write_output  # noqa: E402

REPO = "mlx-community/whisper-large-v3-turbo"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="mlx_transcribe.py")
    p.add_argument("audio", nargs="?")
    p.add_argument("--download-models", action="store_true")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--output")
    p.add_argument("--hotword")
    p.add_argument("--prompt")
    args = p.parse_args(argv)
    if not args.download_models and (args.audio is None or args.output is None):
        p.error("the following arguments are required: audio, --output")
    return args


def main(argv):
    args = parse_args(argv)
    if args.download_models:
        return run_download(args.model_dir, lambda: snapshot(REPO))
    import mlx_whisper  # the engine package

    prompt = " ".join(x for x in (args.prompt, args.hotword) if x) or None
    result = mlx_whisper.transcribe(
        args.audio, path_or_hf_repo=REPO, initial_prompt=prompt
    )
    segments = [
        segment(s.get("text", "").strip(), s.get("start"), s.get("end"))
        for s in result.get("segments", [])
    ]
    write_output(args.output, segments, result.get("language"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
