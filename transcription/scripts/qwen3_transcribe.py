#!/usr/bin/env python3
"""Qwen3-ASR bridge of kavro-desk: transcribes one audio file with an MLX
Qwen3-ASR model and writes the segments to the --output file.

  qwen3_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                      --output FILE [--context TEXT]
  qwen3_transcribe.py --download-models --model-dir DIR --model REPO --region cn|global
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_args import parse_hub_bridge_args  # noqa: E402
from bridge_download import run_download, snapshot, use_region  # noqa: E402
from bridge_output import write_engine_result  # noqa: E402


def main(argv):
    args = parse_hub_bridge_args("qwen3_transcribe.py", argv)
    use_region(args.region)
    if args.download_models:
        return run_download(args.model_dir, lambda: snapshot(args.model))
    import mlx_qwen3_asr  # the engine package

    result = mlx_qwen3_asr.transcribe(args.audio, model=args.model, context=args.context or "")
    write_engine_result(args.output, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
