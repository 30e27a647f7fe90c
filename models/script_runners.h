// models/script_runners.h
// The engines' bridge scripts: where they are (the source folder's
// resources/ in debug builds when present, else the program's resource
// folder) and how they run: the interpreter with the script and its
// arguments, the model cache handed over by environment (MODELSCOPE_CACHE,
// and HF_HOME except for FunASR), standard output as the answer and standard
// error as the failure. Blocks until the script exits; no shared state.
//
//   KAVRO_ASSIGN_OR_RETURN(std::string script, mlx_script_path(app));
//   KAVRO_ASSIGN_OR_RETURN(std::string out, run_python_with_model_cache(python, {script,
//   "--download-models"}, dir));
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/process.h"
#include "base/status.h"

namespace kavro::models {

// The path of a bridge script by file name.
Result<std::string> bridge_script_path(const AppPaths& app, std::string_view file_name);
Result<std::string> script_path(const AppPaths& app);           // funasr_transcribe.py
Result<std::string> mlx_script_path(const AppPaths& app);       // mlx_transcribe.py
Result<std::string> moss_script_path(const AppPaths& app);      // moss_transcribe.py
Result<std::string> qwen3_script_path(const AppPaths& app);     // qwen3_transcribe.py
Result<std::string> whisperx_script_path(const AppPaths& app);  // whisperx_transcribe.py

// Runs `python` with `args` (the script first), MODELSCOPE_CACHE and HF_HOME
// set to `cache`. A failing exit is the trimmed standard error (all of it;
// the log keeps the last 20 lines), or "MLX 进程退出：<exit status>" when
// that is empty.
Result<std::string> run_python_with_model_cache(const std::string& python,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& cache);
// How a runner runs its child (run_process, or a caller's tracked runner).
using RunProcessFn = std::function<Result<ProcessOutput>(const ProcessOptions&)>;
Result<std::string> run_python_with_model_cache(const std::string& python,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& cache,
                                                const RunProcessFn& run);

// The FunASR environment and packages, then the script with MODELSCOPE_CACHE
// set to `cache`; a failing exit is the trimmed standard error or
// "FunASR exited with code 2" (or "FunASR killed by signal ...").
Result<std::string> run_funasr(const AppPaths& app, const std::vector<std::string>& args,
                               const std::filesystem::path& cache);
Result<std::string> run_funasr(const AppPaths& app, const std::vector<std::string>& args,
                               const std::filesystem::path& cache, const RunProcessFn& run);

}  // namespace kavro::models
