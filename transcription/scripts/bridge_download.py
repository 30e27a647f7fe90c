"""Download mode shared by kavro-desk's bridge scripts: the engine's own
tooling fetches the model into the model folder, and only after the whole
model is in place is the empty marker ".ready" created there (written
beside it and renamed, so it never appears half made). A marker left from
before is removed first, so a failed or interrupted fetch leaves none. The
reason of a failure goes to standard error and the exit status is 1."""
import os
import sys

READY = ".ready"


def run_download(model_dir, fetch):
    """Runs fetch() (which raises on failure) and marks `model_dir` ready."""
    try:
        os.makedirs(model_dir, exist_ok=True)
        marker = os.path.join(model_dir, READY)
        if os.path.lexists(marker):
            os.remove(marker)
        fetch()
        tmp = marker + ".tmp"
        with open(tmp, "w", encoding="utf-8"):
            pass
        os.replace(tmp, marker)
    except Exception as error:  # the engine's tooling raises many kinds
        sys.stderr.write("%s: model download failed: %s\n" % (os.path.basename(sys.argv[0]), error))
        return 1
    return 0


def use_region(region):
    """In China the model hub is reached through its mirror."""
    if region == "cn" and "HF_ENDPOINT" not in os.environ:
        os.environ["HF_ENDPOINT"] = os.environ.get("KAVRO_MODEL_MIRROR_URL", "https://hf-mirror.com")


def snapshot(repo):
    """Fetches a whole model repository from the hub into HF_HOME (which the
    caller points at the model folder)."""
    from huggingface_hub import snapshot_download  # the engines' hub client

    return snapshot_download(repo_id=repo)
