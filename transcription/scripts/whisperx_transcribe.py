#!/usr/bin/env python3
"""WhisperX bridge of kavro-desk: transcribes one audio file with
faster-whisper large-v3 on the CPU and writes the segments to --output.

  whisperx_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                         --output FILE [--context TEXT]
  whisperx_transcribe.py --download-models --model-dir DIR --model REPO --region cn|global
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_download import run_download, use_region  # noqa: E402
from bridge_output import segment, write_output  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(prog="whisperx_transcribe.py")
    p.add_argument("audio", nargs="?")
    p.add_argument("--download-models", action="store_true")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--region", choices=["cn", "global"], required=True)
    p.add_argument("--output")
    p.add_argument("--context")
    args = p.parse_args(argv)
    if not args.download_models and (args.audio is None or args.output is None):
        p.error("the following arguments are required: audio, --output")
    return args


def main(argv):
    args = parse_args(argv)
    use_region(args.region)
    if args.download_models:
        # Loading the model fetches it into the model folder.
        def fetch():
            import whisperx  # the engine package

            whisperx.load_model(args.model, "cpu", compute_type="int8", download_root=args.model_dir)

        return run_download(args.model_dir, fetch)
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
