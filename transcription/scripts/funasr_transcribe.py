#!/usr/bin/env python3
"""FunASR bridge of kavro-desk: transcribes one audio file with SeACo-Paraformer
(voice activity, punctuation and speaker models included) and prints the
result as one JSON line on standard output, after whatever the engine logs.

  funasr_transcribe.py AUDIO --model-dir DIR [--expected-speakers N]
                       [--hotword TEXT] [--prompt TEXT]

The models are cached in DIR (MODELSCOPE_CACHE is set by the caller).
"""
import argparse
import json
import os
import sys


def parse_args(argv):
    p = argparse.ArgumentParser(prog="funasr_transcribe.py")
    p.add_argument("audio")
    p.add_argument("--model-dir", required=True)
    p.add_argument("--expected-speakers", type=int)
    p.add_argument("--hotword")
    p.add_argument("--prompt")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    os.environ.setdefault("MODELSCOPE_CACHE", args.model_dir)
    from funasr import AutoModel  # the engine package

    model = AutoModel(
        model="iic/speech_seaco_paraformer_large_asr_nat-zh-cn-16k-common-vocab8404-pytorch",
        vad_model="fsmn-vad",
        punc_model="ct-punc",
        spk_model="cam++",
        disable_update=True,
    )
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
