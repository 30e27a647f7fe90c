// models/python_envs.h
// The Python environments of the engines that run as bridge scripts: MLX
// (also Qwen3-ASR and MOSS), WhisperX, FunASR and Sherpa (voiceprints). Each
// answers the interpreter to run: an override variable's value, a
// development environment beside the source tree (debug builds only), or a
// virtual environment under the application-data folder, created on first
// use and filled with the engine's packages:
//   <env>/bin/python -m pip install --isolated --no-input --quiet
//     --disable-pip-version-check [--index-url $KAVRO_PIP_INDEX_URL] <packages>
// from the default index (so the Python engines need the internet on first
// use), or, when a hash-locked requirements file
// <resources>/python-locks/<name>.txt ships beside the program, with
// "--require-hashes -r <lock>" in place of the packages.
// An environment counts as filled only once its marker ".kavro-complete"
// exists (written after pip succeeded); one without it is filled again.
// Blocks the calling thread (venv and pip may take minutes); one lock per
// environment keeps concurrent callers from filling the same one at once.
#pragma once

#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::models {

inline constexpr char kEnvCompleteMarker[] = ".kavro-complete";

// The first of python3.12, python3.11, python3.13, python3 (by $PATH) that
// runs "--version" with status 0; "" when none does.
std::string probe_base_python();

// Interpreter of the FunASR or Sherpa environment (`folder` "funasr-venv" or
// "sherpa-venv", `dev_path` "../../../.venv-funasr" or ".venv-sherpa" under
// the source folder), created without packages when missing.
Result<std::string> ensure_python_venv(const AppPaths& app, const char* override_var,
                                       std::string_view dev_path, std::string_view folder);

// The MLX environment ("mlx-venv", created with python3; mlx-whisper,
// imageio-ffmpeg or the lock "mlx-venv.txt").
Result<std::string> ensure_mlx_venv(const AppPaths& app);
// The WhisperX environment ("whisperx-venv"; whisperx, imageio-ffmpeg or
// "whisperx-venv.txt").
Result<std::string> ensure_whisperx_venv(const AppPaths& app);
// The Sherpa environment with its packages (sherpa-onnx, imageio-ffmpeg or
// "sherpa-venv.txt") checked.
Result<std::string> ensure_sherpa_venv(const AppPaths& app);

// Package checks on an interpreter: the import probe, and when it fails the
// install. FunASR: funasr, modelscope, librosa, soundfile ("funasr-venv.txt");
// MOSS: mlx-lm, tokenizers, soundfile, imageio-ffmpeg ("mlx-venv-moss.txt");
// Qwen3-ASR: mlx-qwen3-asr, imageio-ffmpeg, modelscope ("mlx-venv-qwen3.txt").
// MOSS and Qwen3-ASR probe with HF_HUB_OFFLINE=1.
Status ensure_moss_packages(const AppPaths& app, const std::string& python);
Status ensure_qwen3_asr_package(const AppPaths& app, const std::string& python);
Status ensure_funasr_packages(const AppPaths& app, const std::string& python);

}  // namespace kavro::models
