#!/usr/bin/env python3
"""WhisperX bridge of kavro-desk: transcribes one audio file with
faster-whisper large-v3 on the CPU and writes the segments to --output.

  whisperx_transcribe.py AUDIO --model-dir DIR --model REPO --region cn|global
                         --output FILE [--context TEXT]
  whisperx_transcribe.py --download-models --model-dir DIR --model REPO --region cn|global
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_args import parse_hub_bridge_args  # noqa: E402
from bridge_download import run_download, use_region  # noqa: E402
from bridge_output import write_engine_result  # noqa: E402


def main(argv):
    args = parse_hub_bridge_args("whisperx_transcribe.py", argv)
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
    write_engine_result(args.output, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
