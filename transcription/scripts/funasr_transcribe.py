#!/usr/bin/env python3
"""FunASR bridge of kavro-desk: transcribes one audio file with SeACo-Paraformer
(voice activity, punctuation and speaker models included) and prints the
result as one JSON line on standard output, after whatever the engine logs.

  funasr_transcribe.py AUDIO --model-dir DIR [--expected-speakers N]
                       [--hotword TEXT] [--prompt TEXT]
  funasr_transcribe.py --download-models --model-dir DIR

The models are cached in DIR (MODELSCOPE_CACHE is set by the caller).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_args import parse_bridge_args  # noqa: E402
from bridge_download import run_download  # noqa: E402

MODELS = {
    "model": "iic/speech_seaco_paraformer_large_asr_nat-zh-cn-16k-common-vocab8404-pytorch",
    "vad_model": "fsmn-vad",
    "punc_model": "ct-punc",
    "spk_model": "cam++",
}


def add_options(p):
    p.add_argument("--expected-speakers", type=int)
    p.add_argument("--hotword")
    p.add_argument("--prompt")


def main(argv):
    # The result goes to standard output: no --output.
    args = parse_bridge_args("funasr_transcribe.py", argv, add_options, needs_output=False)
    os.environ.setdefault("MODELSCOPE_CACHE", args.model_dir)
    if args.download_models:
        # Loading the four models fetches each into MODELSCOPE_CACHE.
        def fetch():
            from funasr import AutoModel  # the engine package

            AutoModel(disable_update=True, **MODELS)

        return run_download(args.model_dir, fetch)
    from funasr import AutoModel  # the engine package

    model = AutoModel(disable_update=True, **MODELS)
    options = {"input": args.audio, "batch_size_s": 300}
    if args.hotword:
        options["hotword"] = args.hotword
    if args.expected_speakers and args.expected_speakers > 0:
        options["preset_spk_num"] = args.expected_speakers
    result = model.generate(**options)
    if isinstance(result, list) and len(result) == 1:
        result = result[0]
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
