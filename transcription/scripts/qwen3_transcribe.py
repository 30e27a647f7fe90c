#!/usr/bin/env python3
"""Qwen3-ASR bridge of kavro-desk: transcribes one audio file with an MLX
Qwen3-ASR model and writes the segments to the --output file.

  qwen3_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                      --output FILE [--context TEXT]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_output import segment, write_output  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(prog="qwen3_transcribe.py")
    p.add_argument("audio")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--region", choices=["cn", "global"], required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--context")
    return p.parse_args(argv)


def use_region(region):
    # In China the model hub is reached through its mirror.
    if region == "cn" and "HF_ENDPOINT" not in os.environ:
        os.environ["HF_ENDPOINT"] = os.environ.get("KAVRO_MODEL_MIRROR_URL", "https://hf-mirror.com")


def main(argv):
    args = parse_args(argv)
    use_region(args.region)
    import mlx_qwen3_asr  # the engine package

    result = mlx_qwen3_asr.transcribe(args.audio, model=args.model, context=args.context or "")
    segments = [
        segment(s.get("text", "").strip(), s.get("start"), s.get("end"))
        for s in result.get("segments", [])
    ]
    write_output(args.output, segments, result.get("language"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
