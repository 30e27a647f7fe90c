"""Command line shared by kavro-desk's bridge scripts: AUDIO to transcribe,
or --download-models instead, and --model-dir always; each script adds its
own options. The hub engines (Qwen3, MOSS, WhisperX) share theirs too:
--model REPO --region cn|global --output FILE [--context TEXT]."""
import argparse


def parse_bridge_args(prog, argv, add_options, needs_output=True):
    """Parses argv; without --download-models AUDIO (and, when the script
    writes its result to a file, --output) must be given."""
    p = argparse.ArgumentParser(prog=prog)
    p.add_argument("audio", nargs="?")
    p.add_argument("--download-models", action="store_true")
    p.add_argument("--model-dir", required=True)
    add_options(p)
    args = p.parse_args(argv)
    if not args.download_models:
        if needs_output and (args.audio is None or args.output is None):
            p.error("the following arguments are required: audio, --output")
        if args.audio is None:
            p.error("the following arguments are required: audio")
    return args


def add_hub_model_options(p):
    """The options of a script whose model comes from the hub by name."""
    p.add_argument("--model", required=True)
    p.add_argument("--region", choices=["cn", "global"], required=True)
    p.add_argument("--output")
    p.add_argument("--context")


def parse_hub_bridge_args(prog, argv):
    return parse_bridge_args(prog, argv, add_hub_model_options)
