#!/usr/bin/env python3
"""WhisperX bridge of kavro-desk: transcribes one audio file with
faster-whisper large-v3 on the CPU and writes the segments to --output.

  whisperx_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                         --output FILE [--context TEXT]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_output import segment, write_output  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(prog="whisperx_transcribe.py")
    p.add_argument("audio")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--region", choices=["cn", "global"], required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--context")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if args.region == "cn" and "HF_ENDPOINT" not in os.environ:
        os.environ["HF_ENDPOINT"] = os.environ.get("KAVRO_MODEL_MIRROR_URL", "https://hf-mirror.com")
    import whisperx  # the engine package

    options = {"initial_prompt": args.context} if args.context else {}
    model = whisperx.load_model(
        args.model, "cpu", compute_type="int8", download_root=args.model_dir, asr_options=options
    )
    audio = whisperx.load_audio(args.audio)
    result = model.transcribe(audio, batch_size=8)
    segments = [
        segment(s.get("text", "").strip(), s.get("start"), s.get("end"))
        for s in result.get("segments", [])
    ]
    write_output(args.output, segments, result.get("language"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
