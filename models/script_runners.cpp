// models/script_runners.cpp
#include "models/script_runners.h"

#include <sstream>

#include "base/log.h"
#include "base/path_text.h"
#include "base/process.h"
#include "manifest/app_config.h"
#include "models/python_envs.h"
#include "models/stt_log_target.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

// Returns "" for empty or all-whitespace text; otherwise the substring between the first and last
// non-whitespace characters.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(space);
  return text.substr(b, e - b + 1);
}

// The last `n` lines of `text`, joined with line feeds.
std::string last_lines(const std::string& text, size_t n) {
  // getline drops the line feeds, and a trailing line feed adds no empty last line.
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  // Starts at max(0, size - n): with 25 lines and n = 20 the lines from index 5 are kept.
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> utf8_output(const std::string& bytes) {
  // Invalid output is an error rather than a lossy conversion, unlike stderr, which goes through
  // utf8_lossy.
  if (!is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

Result<std::string> bridge_script_path(const AppPaths& app, std::string_view file_name) {
#ifndef NDEBUG
  // In debug builds a copy in the source tree wins when it exists; an error from exists() counts
  // as absent and falls through to the resource folder.
  fs::path dev = fs::path(manifest::kSourceDir) / "resources" / fs::path(file_name);
  std::error_code ec;
  if (fs::exists(dev, ec)) return path_to_text(dev);
#endif
  KAVRO_ASSIGN_OR_RETURN(fs::path resources, app.resource_dir());
  // The resource path is returned without checking that the file exists.
  return path_to_text(resources / fs::path(file_name));
}

Result<std::string> script_path(const AppPaths& app) {
  return bridge_script_path(app, "funasr_transcribe.py");
}
Result<std::string> mlx_script_path(const AppPaths& app) {
  return bridge_script_path(app, "mlx_transcribe.py");
}
Result<std::string> moss_script_path(const AppPaths& app) {
  return bridge_script_path(app, "moss_transcribe.py");
}
Result<std::string> qwen3_script_path(const AppPaths& app) {
  return bridge_script_path(app, "qwen3_transcribe.py");
}
Result<std::string> whisperx_script_path(const AppPaths& app) {
  return bridge_script_path(app, "whisperx_transcribe.py");
}

Result<std::string> run_python_with_model_cache(const std::string& python,
                                                const std::vector<std::string>& args,
                                                const fs::path& cache) {
  // Same run through the real run_process; the overload below takes the runner as a parameter.
  return run_python_with_model_cache(python, args, cache, run_process);
}

Result<std::string> run_python_with_model_cache(const std::string& python,
                                                const std::vector<std::string>& args,
                                                const fs::path& cache, const RunProcessFn& run) {
  // Label for the log lines: the file name of args[0] (the script), for example
  // "mlx_transcribe.py", or "python" when there are no args or the name is empty.
  std::string bridge = "python";
  if (!args.empty()) {
    std::string name = utf8_lossy(fs::path(args[0]).filename().native());
    if (!name.empty()) bridge = name;
  }
  ProcessOptions p;
  p.argv.push_back(python);
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  // Both model caches point at the same folder.
  p.set_env["MODELSCOPE_CACHE"] = path_to_text(cache);
  p.set_env["HF_HOME"] = path_to_text(cache);
  // 16 << 20 is a 16 MiB capture limit.
  p.max_capture = 16 << 20;
  Result<ProcessOutput> out = run(p);
  if (!out.ok()) {
    logging::log_error(kSttLogTarget,
                       "[stt] 无法启动 Python 桥 " + bridge + "（" + python + "）：" + out.error());
    return out.status();
  }
  if (!out->status.success()) {
    // The log gets the last 20 lines of stderr, while the returned error carries the whole trimmed
    // stderr.
    std::string err = trimmed(utf8_lossy(out->stderr_text));
    logging::log_error(kSttLogTarget, "[stt] Python 桥 " + bridge + " 异常退出（" +
                                       out->status.describe() + "）：" + last_lines(err, 20));
    if (err.empty()) return Error("MLX 进程退出：" + out->status.describe());
    return Error(err);
  }
  return utf8_output(out->stdout_text);
}

Result<std::string> run_funasr(const AppPaths& app, const std::vector<std::string>& args,
                               const fs::path& cache) {
  return run_funasr(app, args, cache, run_process);
}

Result<std::string> run_funasr(const AppPaths& app, const std::vector<std::string>& args,
                               const fs::path& cache, const RunProcessFn& run) {
  // The interpreter and then its packages must both be ready before every run; either failure
  // returns as is.
  KAVRO_ASSIGN_OR_RETURN(
      std::string python,
      ensure_python_venv(app, "KAVRO_FUNASR_PYTHON", "../../../.venv-funasr", "funasr-venv"));
  KAVRO_RETURN_IF_ERROR(ensure_funasr_packages(app, python));
  ProcessOptions p;
  p.argv.push_back(python);
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  // Sets only MODELSCOPE_CACHE, and unlike run_python_with_model_cache it logs nothing on failure.
  p.set_env["MODELSCOPE_CACHE"] = path_to_text(cache);
  p.max_capture = 16 << 20;
  Result<ProcessOutput> out = run(p);
  if (!out.ok()) return out.status();
  if (!out->status.success()) {
    std::string err = trimmed(utf8_lossy(out->stderr_text));
    if (err.empty()) return Error("FunASR " + out->status.describe());
    return Error(err);
  }
  return utf8_output(out->stdout_text);
}

}  // namespace kavro::models
