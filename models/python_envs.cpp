// models/python_envs.cpp
#include "models/python_envs.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/process.h"
#include "manifest/app_config.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

// One lock per environment folder, for the life of the process.
std::mutex& env_mutex(const std::string& key) {
  // Entries are never erased, so the folder mutex a caller gets back stays valid after table_mu is
  // released; the caller locks it itself, after this returns.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  // operator[] adds an empty slot the first time a key is seen and the next line fills it, so each
  // folder name gets exactly one mutex for the whole process.
  std::unique_ptr<std::mutex>& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool path_exists(const fs::path& p) {
  // The error_code overload reports a path it cannot inspect as absent instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<std::string> override_value(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one whose bytes are not valid UTF-8 both mean no override; a set but
  // empty value comes back as "", and each caller decides what that means.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The development interpreter under the source folder; debug builds only.
std::optional<std::string> development_python(std::string_view dev_path) {
#ifndef NDEBUG
  // For example, a dev_path of "../../../.venv-mlx" gives <source
  // dir>/../../../.venv-mlx/bin/python; the file only has to exist, and whether it runs is not
  // checked.
  fs::path p = fs::path(manifest::kSourceDir) / fs::path(dev_path) / "bin" / "python";
  if (path_exists(p)) return path_to_text(p);
#else
  (void)dev_path;
#endif
  return std::nullopt;
}

// The texts of one package set's failures.
struct InstallTexts {
  std::string cannot_start;  // prefix, then the system's text
  std::string failed;
};

// <resources>/python-locks/<name>.txt when it exists; none otherwise.
std::optional<fs::path> lock_file(const AppPaths& app, std::string_view name) {
  // A resource folder that cannot be found, or is empty, counts as having no lock, so the install
  // falls back to the named packages.
  Result<fs::path> resources = app.resource_dir();
  if (!resources.ok() || resources->empty()) return std::nullopt;
  fs::path lock = *resources / "python-locks" / (std::string(name) + ".txt");
  if (!path_exists(lock)) return std::nullopt;
  return lock;
}

// Installs into `python`'s environment: from the hash lock
// python-locks/<lock_name>.txt when it ships beside the program, else the
// named packages from the index (the default one, or $KAVRO_PIP_INDEX_URL).
// pip's own settings (environment, configuration files) are ignored.
Status pip_install(const AppPaths& app, const std::string& python, std::string_view lock_name,
                   const std::vector<std::string>& packages, const InstallTexts& texts) {
  std::optional<fs::path> lock = lock_file(app, lock_name);
  ProcessOptions pip;
  // --isolated makes pip ignore PIP_* environment variables and the user's configuration files, so
  // only the arguments built here steer it.
  pip.argv = {python,       "-m",         "pip",     "install",
              "--isolated", "--no-input", "--quiet", "--disable-pip-version-check"};
  // This is added only with a lock; in hash mode every requirement needs a hash, so one lock line
  // without a hash fails the whole install.
  if (lock) pip.argv.push_back("--require-hashes");
  // The index override applies to locked and unlocked installs alike; an empty value is ignored,
  // and pip's default index is used.
  if (std::optional<std::string> index = override_value("KAVRO_PIP_INDEX_URL");
      index && !index->empty()) {
    pip.argv.push_back("--index-url");
    pip.argv.push_back(*index);
  }
  if (lock) {
    pip.argv.push_back("-r");
    pip.argv.push_back(path_to_text(*lock));
  } else {
    pip.argv.insert(pip.argv.end(), packages.begin(), packages.end());
  }
  // pip's stdout goes straight to this program's stdout; only stderr is captured, and it feeds the
  // log line below.
  pip.stdout_mode = Stdio::kInherit;
  Result<ProcessOutput> out = run_process(pip);
  // This is the case where pip could not be launched at all: the caller's prefix is followed by
  // the system's text, which is distinct from pip running and failing.
  if (!out.ok()) return Error(texts.cannot_start + out.error());
  if (!out->status.success()) {
    // The log gets the exit description and the last 20 stderr lines; the caller gets only the
    // fixed texts.failed, with none of pip's output.
    logging::log_error(kSttLogTarget, "[stt] pip " + out->status.describe() + ": " +
                                          stderr_tail(out->stderr_text, 20));
    return Error(texts.failed);
  }
  return Status::Ok();
}

// The marker is empty, and only whether it exists is ever checked.
Status write_marker(const fs::path& env) { return atomic_write(env / kEnvCompleteMarker, ""); }

// Runs `python -m venv <folder>`.
Status create_venv(const std::string& base, const fs::path& folder, const InstallTexts& texts) {
  std::error_code ec;
  // Parent folders are created first, so venv runs against a folder that already exists.
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  ProcessOptions venv;
  venv.argv = {base, "-m", "venv", path_to_text(folder)};
  Result<ProcessOutput> out = run_process(venv);
  if (!out.ok()) return Error(texts.cannot_start + out.error());
  if (!out->status.success()) {
    logging::log_error(kSttLogTarget, "[stt] venv " + out->status.describe() + ": " +
                                          stderr_tail(out->stderr_text));
    return Error(texts.failed);
  }
  return Status::Ok();
}

// probe is Python source run with -c, and exit status 0 means the packages import. offline_hub
// sets HF_HUB_OFFLINE=1 for the probe only, not for pip. The remaining fields are the texts and
// the inputs of pip_install.
struct PackageCheck {
  const char* probe;
  bool offline_hub;
  const char* start_failed;  // prefix
  const char* log_line;
  InstallTexts install;
  const char* lock_name;
  std::vector<std::string> packages;
};

// Probe; when it fails (or the environment's marker is missing), the locked
// install, a second probe, and the marker.
Status check_packages(const AppPaths& app, const std::string& python, const PackageCheck& check,
                      const std::optional<fs::path>& marker_env) {
  // The probe returns an error only when the interpreter cannot be started; a failing import exits
  // non-zero and yields false, which leads to an install rather than an error.
  auto probe = [&]() -> Result<bool> {
    ProcessOptions p;
    p.argv = {python, "-c", check.probe};
    if (check.offline_hub) p.set_env["HF_HUB_OFFLINE"] = "1";
    Result<ProcessOutput> out = run_process(p);
    if (!out.ok()) return Error(std::string(check.start_failed) + out.error());
    return out->status.success();
  };
  // Without marker_env (an override, a development interpreter, or the MLX checks) marked is true
  // and the probe alone decides; with one, a missing marker forces an install even when the
  // imports succeed.
  const bool marked = !marker_env || path_exists(*marker_env / kEnvCompleteMarker);
  KAVRO_ASSIGN_OR_RETURN(bool present, probe());
  if (present && marked) return Status::Ok();
  logging::log_info(kSttLogTarget, check.log_line);
  KAVRO_RETURN_IF_ERROR(pip_install(app, python, check.lock_name, check.packages, check.install));
  // A second probe confirms the packages really import; if pip reports success but the import
  // still fails, the answer is the same texts.failed.
  KAVRO_ASSIGN_OR_RETURN(bool now_present, probe());
  if (!now_present) return Error(check.install.failed);
  // The marker is written only after both pip and the second probe succeed, so any failure leaves
  // it absent and the next call installs again.
  if (marker_env) KAVRO_RETURN_IF_ERROR(write_marker(*marker_env));
  return Status::Ok();
}

// The fields are positional in declaration order: probe, offline_hub, start_failed, log_line,
// install {cannot_start, failed}, lock_name, packages. The lock name "funasr-venv" means
// <resources>/python-locks/funasr-venv.txt.
const PackageCheck kFunasrCheck{
    "import funasr, torch, modelscope",
    false,
    "无法运行 FunASR Python：",
    "[stt] 安装 FunASR 依赖…",
    {"安装 FunASR 依赖失败：", "安装 FunASR 依赖失败，请检查网络后重试"},
    "funasr-venv",
    {"funasr", "modelscope", "librosa", "soundfile"}};
const PackageCheck kSherpaCheck{
    "import sherpa_onnx, imageio_ffmpeg",
    false,
    "无法运行声纹 Python：",
    "[stt] 首次使用声纹引擎，安装 sherpa-onnx 依赖…",
    {"安装 sherpa-onnx 失败：", "安装 sherpa-onnx 失败（请检查网络，或手动安装到声纹虚拟环境）"},
    "sherpa-venv",
    {"sherpa-onnx", "imageio-ffmpeg"}};
// MOSS and Qwen3 share the MLX interpreter but each has its own lock file, and both probe with the
// hub offline.
const PackageCheck kMossCheck{
    "import mlx_lm, tokenizers, soundfile, imageio_ffmpeg",
    true,
    "无法运行 MLX Python：",
    "[stt] 首次使用 MOSS 引擎，安装 mlx-lm/tokenizers/soundfile 依赖…",
    {"安装 MOSS 转写依赖失败：", "安装 MOSS 转写依赖失败（请检查网络，或手动安装到 MLX 虚拟环境）"},
    "mlx-venv-moss",
    {"mlx-lm", "tokenizers", "soundfile", "imageio-ffmpeg"}};
const PackageCheck kQwen3Check{"import mlx_qwen3_asr",
                               true,
                               "无法运行 MLX Python：",
                               "[stt] 首次使用 Qwen3 引擎，安装 mlx-qwen3-asr 依赖…",
                               {"安装 mlx-qwen3-asr 失败：",
                                "安装 mlx-qwen3-asr 失败（请检查网络，或手动安装到 MLX 虚拟环境）"},
                               "mlx-venv-qwen3",
                               {"mlx-qwen3-asr", "imageio-ffmpeg", "modelscope"}};

// The environment folder under the application data, when the interpreter
// is that environment's own (not an override or a development one).
std::optional<fs::path> managed_env_of(const AppPaths& app, const std::string& python,
                                       std::string_view folder) {
  // When the data folder is unknown, the interpreter counts as unmanaged, so no marker is checked
  // for it.
  Result<fs::path> data = store::app_data_dir(app);
  if (!data.ok()) return std::nullopt;
  fs::path env = *data / fs::path(folder);
  // The comparison is on text: only the exact spelling <data>/<folder>/bin/python counts, so an
  // override that names the same file in another way is treated as unmanaged.
  if (python != path_to_text(env / "bin" / "python")) return std::nullopt;
  return env;
}

// An environment created and filled with its creation packages.
struct FilledEnv {
  const char* override_var;
  std::string_view dev_path;
  std::string_view folder;
  bool probe_base;           // else "python3"
  const char* no_base;       // when no base interpreter is found
  std::string creating_log;  // "{base}" and "{path}" stand for the values
  InstallTexts venv;
  InstallTexts install;  // empty `failed`: no packages at creation
  std::vector<std::string> packages;
};

// Only the first occurrence of each placeholder is replaced, and 6 is the length of "{base}" and
// of "{path}". For example, "[stt] 创建 MLX 虚拟环境：{path}" with the path /d/mlx-venv becomes "[stt] 创建
// MLX 虚拟环境：/d/mlx-venv", and a missing {base} is left alone.
std::string fill(std::string text, const std::string& base, const std::string& path) {
  if (size_t at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, base);
  if (size_t at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
  return text;
}

Result<std::string> ensure_env(const AppPaths& app, const FilledEnv& spec) {
  // An override is returned as it is, without checking that it exists and without touching any
  // environment.
  if (std::optional<std::string> v = override_value(spec.override_var)) return *v;
  if (std::optional<std::string> dev = development_python(spec.dev_path)) return *dev;
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  const fs::path env = data / fs::path(spec.folder);
  const std::string python = path_to_text(env / "bin" / "python");
  // For example, ensure_python_venv passes an empty install, so its environments are only created,
  // and bin/python existing is enough for them.
  const bool has_packages = !spec.install.failed.empty();
  // The folder lock is taken before the existence checks and held through venv and pip, so a
  // second caller for the same folder waits and then sees the first caller's result.
  std::lock_guard lock(env_mutex(std::string(spec.folder)));
  if (path_exists(env / "bin" / "python") &&
      (!has_packages || path_exists(env / kEnvCompleteMarker))) {
    return python;
  }
  // If the interpreter exists but the marker is missing, venv is skipped and only the packages are
  // installed again.
  if (!path_exists(env / "bin" / "python")) {
    // Without probing, the literal "python3" is used and no_base is never reached; a missing
    // python3 then shows up as create_venv's cannot_start text.
    std::string base = spec.probe_base ? probe_base_python() : std::string("python3");
    if (base.empty()) return FailedPrecondition(spec.no_base);
    logging::log_info(kSttLogTarget, fill(spec.creating_log, base, path_to_text(env)));
    KAVRO_RETURN_IF_ERROR(create_venv(base, env, spec.venv));
  }
  if (has_packages) {
    // The lock file carries the folder's name, for example "mlx-venv.txt".
    std::string lock_name = std::string(spec.folder);
    KAVRO_RETURN_IF_ERROR(pip_install(app, python, lock_name, spec.packages, spec.install));
    // The marker follows pip's success directly; unlike check_packages, no import probe runs here.
    KAVRO_RETURN_IF_ERROR(write_marker(env));
  }
  return python;
}

}  // namespace

std::string probe_base_python() {
  // Names are tried in this fixed order, and each is launched by name; a launch failure or a
  // non-zero status moves on to the next.
  for (const char* name : {"python3.12", "python3.11", "python3.13", "python3"}) {
    ProcessOptions p;
    p.argv = {name, "--version"};
    Result<ProcessOutput> out = run_process(p);
    if (out.ok() && out->status.success()) return name;
  }
  return "";
}

Result<std::string> ensure_python_venv(const AppPaths& app, const char* override_var,
                                       std::string_view dev_path, std::string_view folder) {
  // The folder name is copied into the texts, for example "创建 sherpa-venv 虚拟环境失败".
  const std::string name(folder);
  return ensure_env(
      app, FilledEnv{override_var,
                     dev_path,
                     folder,
                     true,
                     "未找到可用的 python3 解释器",
                     "[stt] 创建 " + name + " 虚拟环境（{base}）：{path}",
                     {"无法创建 " + name + " 虚拟环境：", "创建 " + name + " 虚拟环境失败"},
                     {},
                     {}});
}

// probe_base is false, so the environment is always created with python3, and the empty no_base
// text is never used.
Result<std::string> ensure_mlx_venv(const AppPaths& app) {
  return ensure_env(
      app, FilledEnv{"KAVRO_MLX_PYTHON",
                     "../../../.venv-mlx",
                     "mlx-venv",
                     false,
                     "",
                     "[stt] 创建 MLX 虚拟环境：{path}",
                     {"无法创建 MLX 虚拟环境（python3 不可用）：", "创建 MLX 虚拟环境失败"},
                     {"安装 mlx-whisper 失败：",
                      "安装 mlx-whisper 失败（请检查网络，或手动安装到 .venv-mlx）"},
                     {"mlx-whisper", "imageio-ffmpeg"}});
}

Result<std::string> ensure_whisperx_venv(const AppPaths& app) {
  return ensure_env(app,
                    FilledEnv{"KAVRO_WHISPERX_PYTHON",
                              "../../../.venv-whisperx",
                              "whisperx-venv",
                              true,
                              "未找到可用的 python3 解释器（whisperx 需要 3.10–3.13）",
                              "[stt] 创建 WhisperX 虚拟环境（{base}）：{path}",
                              {"无法创建 WhisperX 虚拟环境：", "创建 WhisperX 虚拟环境失败"},
                              {"安装 whisperx 失败：",
                               "安装 whisperx 失败（请检查网络，或手动安装到 .venv-whisperx）"},
                              {"whisperx", "imageio-ffmpeg"}});
}

Result<std::string> ensure_sherpa_venv(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(
      std::string python,
      ensure_python_venv(app, "KAVRO_SHERPA_PYTHON", "../../../.venv-sherpa", "sherpa-venv"));
  // A marker is checked only when the answer is the managed sherpa-venv interpreter; an override
  // or a development interpreter is checked by the probe alone.
  std::optional<fs::path> env = managed_env_of(app, python, "sherpa-venv");
  // ensure_env has already released this folder's lock on return, so taking it again here cannot
  // deadlock, and it serialises the package check with other Sherpa callers.
  std::lock_guard lock(env_mutex("sherpa-venv"));
  KAVRO_RETURN_IF_ERROR(check_packages(app, python, kSherpaCheck, env));
  return python;
}

Status ensure_funasr_packages(const AppPaths& app, const std::string& python) {
  // The interpreter may come from anywhere; the marker is used only when it is the managed
  // funasr-venv one.
  std::optional<fs::path> env = managed_env_of(app, python, "funasr-venv");
  std::lock_guard lock(env_mutex("funasr-venv"));
  return check_packages(app, python, kFunasrCheck, env);
}

Status ensure_moss_packages(const AppPaths& app, const std::string& python) {
  // The lock is the one ensure_mlx_venv uses for "mlx-venv", so this check waits for MLX creation
  // and for the Qwen3 check; with no marker, the probe decides on every call.
  std::lock_guard lock(env_mutex("mlx-venv"));
  return check_packages(app, python, kMossCheck, std::nullopt);
}

Status ensure_qwen3_asr_package(const AppPaths& app, const std::string& python) {
  std::lock_guard lock(env_mutex("mlx-venv"));
  return check_packages(app, python, kQwen3Check, std::nullopt);
}

}  // namespace kavro::models
