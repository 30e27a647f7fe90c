#!/usr/bin/env python3
"""MOSS bridge of kavro-desk: transcribes one audio file with speaker
separation (MOSS-Transcribe-Diarize on MLX) and writes the segments, each
with its speaker, to the --output file.

  moss_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                     --output FILE [--context TEXT]
  moss_transcribe.py --download-models --model-dir DIR --model REPO --region cn|global

The model answers lines "[<start>-<end>] [S<n>] <text>" (seconds).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_args import parse_hub_bridge_args  # noqa: E402
from bridge_download import run_download, use_region  # noqa: E402
from bridge_output import segment, write_output  # noqa: E402

LINE = re.compile(r"^\[(\d+(?:\.\d+)?)-(\d+(?:\.\d+)?)\]\s*\[S(\d+)\]\s*(.*)$")


def parse_lines(text):
    out = []
    for line in text.splitlines():
        m = LINE.match(line.strip())
        if m and m.group(4).strip():
            out.append(segment(m.group(4).strip(), m.group(1), m.group(2), m.group(3)))
    return out


def main(argv):
    args = parse_hub_bridge_args("moss_transcribe.py", argv)
    use_region(args.region)
    if args.download_models:
        # Loading the model fetches it from the hub into HF_HOME.
        def fetch():
            import mlx_lm  # the engine package

            mlx_lm.load(args.model)

        return run_download(args.model_dir, fetch)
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
