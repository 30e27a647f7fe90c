"""Voiceprint bridge of kavro-desk: one CAM++ speaker embedding per segment.

    sherpa_voiceprint.py AUDIO --model MODEL.onnx --segments-json-file SEGMENTS.json
    sherpa_voiceprint.py --download-models --model-dir DIR --sha256 HEX [--url URL]

SEGMENTS.json is a JSON array of {"endMs", "id", "startMs"}. The audio is
decoded once to 16 kHz mono by the ffmpeg that imageio-ffmpeg provides; each
span is cut from it and embedded with sherpa-onnx's speaker-embedding
extractor. The last line of standard output is
{"embeddings": [{"id": ..., "embedding": [...]}, ...]}; spans that cannot be
embedded (bad bounds, outside the audio, too short for the model) are left
out. On failure the reason goes to standard error and the exit status is 1.

Download mode fetches the CAM++ model (sherpa-onnx publishes it as a release
asset, by default from the code host's address below) into DIR, checks its
SHA-256 against --sha256 before it takes its name, and then marks DIR ready.
"""
import argparse
import array
import hashlib
import json
import os
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_download import run_download  # noqa: E402

SAMPLE_RATE = 16000
MODEL_FILE = "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx"
MODEL_URL = ("https://github.com/k2-fsa/sherpa-onnx/releases/download/"
             "speaker-recongition-models/" + MODEL_FILE)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="sherpa_voiceprint.py")
    parser.add_argument("audio", nargs="?")
    parser.add_argument("--model")
    parser.add_argument("--segments-json-file")
    parser.add_argument("--download-models", action="store_true")
    parser.add_argument("--model-dir")
    parser.add_argument("--sha256")
    parser.add_argument("--url", default=MODEL_URL)
    args = parser.parse_args(argv)
    if args.download_models:
        if not args.model_dir or not args.sha256:
            parser.error("the following arguments are required: --model-dir, --sha256")
    elif args.audio is None or not args.model or not args.segments_json_file:
        parser.error("the following arguments are required: audio, --model, --segments-json-file")
    return args


def fetch_model(url, folder, expected):
    """Streams the model to a partial file, checks its digest, then names it."""
    final = os.path.join(folder, MODEL_FILE)
    part = final + ".part"
    digest = hashlib.sha256()
    try:
        with urllib.request.urlopen(url, timeout=60) as answer, open(part, "wb") as out:
            while True:
                piece = answer.read(1 << 16)
                if not piece:
                    break
                digest.update(piece)
                out.write(piece)
        actual = digest.hexdigest()
        if actual != expected.lower():
            raise RuntimeError("digest mismatch: expected %s, got %s" % (expected.lower(), actual))
        os.replace(part, final)
    finally:
        if os.path.exists(part):
            os.remove(part)


def read_requests(path):
    with open(path, "r", encoding="utf-8") as f:
        requests = json.load(f)
    if not isinstance(requests, list):
        raise ValueError("segments file is not a JSON array")
    return requests


def decode_audio(path):
    """The whole file as 16 kHz mono float samples."""
    import imageio_ffmpeg

    ffmpeg = imageio_ffmpeg.get_ffmpeg_exe()
    command = [ffmpeg, "-nostdin", "-v", "error", "-i", path, "-f", "f32le",
               "-acodec", "pcm_f32le", "-ac", "1", "-ar", str(SAMPLE_RATE), "-"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        reason = done.stderr.decode("utf-8", "replace").strip()
        raise RuntimeError("cannot decode audio: " + (reason or "ffmpeg exited with %d" % done.returncode))
    samples = array.array("f")
    usable = len(done.stdout) - len(done.stdout) % samples.itemsize
    samples.frombytes(done.stdout[:usable])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def bounds(request):
    """(first, last) sample of a request, or None when its bounds are unusable."""
    start, end = request.get("startMs"), request.get("endMs")
    for value in (start, end):
        if not isinstance(value, int) or isinstance(value, bool):
            return None
    if start < 0 or end <= start:
        return None
    return start * SAMPLE_RATE // 1000, end * SAMPLE_RATE // 1000


def main(argv):
    args = parse_args(argv)
    if args.download_models:
        return run_download(args.model_dir, lambda: fetch_model(args.url, args.model_dir, args.sha256))
    import sherpa_onnx

    requests = read_requests(args.segments_json_file)
    config = sherpa_onnx.SpeakerEmbeddingExtractorConfig(model=args.model, num_threads=1)
    if hasattr(config, "validate") and not config.validate():
        raise RuntimeError("invalid speaker model: " + args.model)
    extractor = sherpa_onnx.SpeakerEmbeddingExtractor(config)
    samples = decode_audio(args.audio)

    embeddings = []
    for request in requests:
        if not isinstance(request, dict) or not isinstance(request.get("id"), str):
            continue
        span = bounds(request)
        if span is None or span[0] >= len(samples):
            continue
        piece = samples[span[0]:min(span[1], len(samples))]
        if not piece:
            continue
        stream = extractor.create_stream()
        stream.accept_waveform(sample_rate=SAMPLE_RATE, waveform=piece.tolist())
        stream.input_finished()
        if not extractor.is_ready(stream):
            continue
        vector = [float(v) for v in extractor.compute(stream)]
        if vector:
            embeddings.append({"id": request["id"], "embedding": vector})
    sys.stdout.write(json.dumps({"embeddings": embeddings}) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except SystemExit as done:
        # argparse has written its reason already; every failure exits 1.
        sys.exit(0 if done.code in (0, None) else 1)
    except BaseException as error:  # every failure is reported, never a partial answer
        sys.stderr.write("sherpa_voiceprint: %s\n" % error)
        sys.exit(1)
