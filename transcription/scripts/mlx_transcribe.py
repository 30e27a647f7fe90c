#!/usr/bin/env python3
"""MLX Whisper bridge of kavro-desk: transcribes one audio file with
whisper-large-v3-turbo and writes the segments to the --output file.

  mlx_transcribe.py AUDIO --model-dir DIR --output FILE [--hotword TEXT] [--prompt TEXT]
  mlx_transcribe.py --download-models --model-dir DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_args import parse_bridge_args  # noqa: E402
from bridge_download import run_download, snapshot  # noqa: E402
from bridge_output import write_engine_result  # noqa: E402

REPO = "mlx-community/whisper-large-v3-turbo"


def add_options(p):
    p.add_argument("--output")
    p.add_argument("--hotword")
    p.add_argument("--prompt")


def main(argv):
    args = parse_bridge_args("mlx_transcribe.py", argv, add_options)
    if args.download_models:
        return run_download(args.model_dir, lambda: snapshot(REPO))
    import mlx_whisper  # the engine package

    prompt = " ".join(x for x in (args.prompt, args.hotword) if x) or None
    result = mlx_whisper.transcribe(
        args.audio, path_or_hf_repo=REPO, initial_prompt=prompt
    )
    write_engine_result(args.output, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
