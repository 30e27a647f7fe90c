// models/script_runners_test.cpp
// The bridge runners and the progress watcher with stub interpreters: /bin/sh
// stands in for Python and runs small shell scripts.
#include "models/script_runners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "models/download_test_fixture.h"
#include "models/model_download.h"
#include "models/model_status.h"
#include "models/runtime_archive.h"

namespace kavro::models::test {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

class ScriptRunnerTest : public DownloadTest {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = tmp_ / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(ScriptRunnerTest, RunnerHandsTheCacheOverAndJudgesTheExit) {
  const fs::path cache = tmp_ / "cache";
  fs::path ok = script("ok.sh", "echo \"$MODELSCOPE_CACHE|$HF_HOME|$1\"\n");
  Result<std::string> out = run_python_with_model_cache("/bin/sh", {ok.string(), "--x"}, cache);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, cache.string() + "|" + cache.string() + "|--x\n");

  fs::path boom = script("boom.sh", "echo out; echo '  boom  ' >&2; exit 3\n");
  EXPECT_EQ(run_python_with_model_cache("/bin/sh", {boom.string()}, cache).error(), "boom");
  fs::path quiet = script("quiet.sh", "echo only stdout; exit 3\n");
  EXPECT_EQ(run_python_with_model_cache("/bin/sh", {quiet.string()}, cache).error(),
            "MLX 进程退出：exited with code 3");
  EXPECT_EQ(run_python_with_model_cache(tmp_.path().string() + "/no-python", {}, cache)
                .status()
                .message()
                .rfind("cannot start", 0),
            0u);
}

TEST_F(ScriptRunnerTest, FailureKeepsAllOfStderrTheLogTheLastTwentyLines) {
  MemoryWriter::install();
  fs::path many =
      script("many.sh", "for i in $(seq 1 50); do echo \"line $i\" >&2; done; exit 1\n");
  Result<std::string> out = run_python_with_model_cache("/bin/sh", {many.string()}, tmp_ / "c");
  std::string all;
  for (int i = 1; i <= 50; ++i) all += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(out.error(), all);
  const std::string log = MemoryWriter::logged();
  const size_t at = log.find("[stt] Python 桥 many.sh 异常退出（exited with code 1）：");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string logged = log.substr(at);
  EXPECT_EQ(logged.find("line 30\n"), std::string::npos);
  EXPECT_NE(logged.find("line 31\nline 32"), std::string::npos);
  EXPECT_NE(logged.find("line 50"), std::string::npos);
}

TEST_F(ScriptRunnerTest, WatcherReportsTheFolderUntilTheRunEnds) {
  const fs::path folder = tmp_ / "model";
  fs::create_directories(folder);
  DownloadServices s = services();
  Result<std::string> ran = run_python_model_download_with_progress(
      s, "mlx", "whisper-large-v3-turbo", folder, 100, [&]() -> Result<std::string> {
        for (int i = 1; i <= 3; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          write_file(folder / ("part" + std::to_string(i)), std::string(60, 'x'));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::string("fine");
      });
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(*ran, "fine");
  std::vector<Json> ev = events();
  ASSERT_GE(ev.size(), 3u);
  ASSERT_LE(ev.size(), 5u);  // every 500 ms over about 1.6 s
  uint64_t last = 0;
  for (const Json& e : ev) {
    EXPECT_EQ(e["phase"], "downloading");
    EXPECT_EQ(e["totalBytes"], 100);
    EXPECT_LE(e["percent"].get<uint64_t>(), 99u);
    EXPECT_GE(e["receivedBytes"].get<uint64_t>(), last);
    last = e["receivedBytes"];
  }
  EXPECT_GT(last, 100u);  // not capped
  EXPECT_EQ(ev.back()["percent"], 99);
  // No event follows the end of the run.
  const size_t count = events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(events().size(), count);
}

// A stub interpreter for the MLX environment: it answers the import probes
// (recording their HF_HUB_OFFLINE) and, for a bridge script, records its
// arguments and cache and fills the model folder (argument 4) as a
// successful download does.
class PythonDownloadTest : public ScriptRunnerTest {
 protected:
  PythonDownloadTest() {
    fill_runtime();
    write_file(tmp_ / "resources" / "qwen3_transcribe.py", "# bridge");
    write_file(tmp_ / "resources" / "whisperx_transcribe.py", "# bridge");
    stub_ = script("python",
                   R"(if [ "$1" = "-c" ]; then echo "probe HF_HUB_OFFLINE=$HF_HUB_OFFLINE" >> ")" +
                       (tmp_ / "trace").string() + R"("; exit 0; fi
echo "run $* cache=$MODELSCOPE_CACHE" >> ")" +
                       (tmp_ / "trace").string() + R"("
if [ -n "$STUB_FAIL" ]; then echo boom >&2; exit 3; fi
head -c 3000 /dev/zero > "$4/weights.bin"
sleep 0.7
: > "$4/.ready"
)");
    ::setenv("KAVRO_MLX_PYTHON", stub_.c_str(), 1);
    ::setenv("KAVRO_WHISPERX_PYTHON", stub_.c_str(), 1);
  }
  ~PythonDownloadTest() override {
    ::unsetenv("KAVRO_MLX_PYTHON");
    ::unsetenv("KAVRO_WHISPERX_PYTHON");
    ::unsetenv("STUB_FAIL");
  }
  fs::path stub_;
};

TEST_F(PythonDownloadTest, WhisperXModelIsFetchedByItsScriptWithProgress) {
  Result<OrderedJson> status =
      local_stt_download_model(services(), gate_, "whisperx", "whisperx-latest");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["models"][9]["status"], "installed");
  const fs::path dir = data() / "local-asr-models" / "whisperx" / "whisperx-latest";
  EXPECT_EQ(read_file(tmp_ / "trace"),
            "run " + (tmp_ / "resources" / "whisperx_transcribe.py").string() +
                " --download-models --model-dir " + dir.string() +
                " --model Systran/faster-whisper-large-v3 --region global cache=" + dir.string() +
                "\n");
  std::vector<std::string> p = phases();
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(events().front()["percent"], nullptr);
  EXPECT_EQ(p.back(), "done");
  for (size_t i = 0; i + 1 < p.size(); ++i) EXPECT_EQ(p[i], "downloading");
  EXPECT_FALSE(gate_.busy);
}

// The removal of an installed model, and a download of the same model asked
// for at the moment the removal lets the download flag go (the gate's end()
// starts it). The download's script (a stub for the WhisperX bridge) fetches
// a first file, says so through a FIFO, waits for the test's word through a
// second one, fetches the rest and writes ".ready", as the bridge does. A
// removal that let the flag go before it removed the folder would delete the
// first file under the running download, which then ends listed as
// installed with its files gone; held until the folder is gone, the download
// runs after the removal and installs the whole model.
class RemovalDuringDownloadTest : public ScriptRunnerTest {
 protected:
  // Runs `on_end` once, the first time the flag is given back.
  class HookGate final : public ModelDownloadGate {
   public:
    HookGate(FlagGate& flag, std::function<void()> on_end)
        : flag_(flag), on_end_(std::move(on_end)) {}
    bool try_begin() override { return flag_.try_begin(); }
    void end() override {
      flag_.end();
      if (!fired_) {
        fired_ = true;
        on_end_();
      }
    }

   private:
    FlagGate& flag_;
    std::function<void()> on_end_;
    bool fired_ = false;
  };

  RemovalDuringDownloadTest() {
    fill_runtime();
    write_file(tmp_ / "resources" / "whisperx_transcribe.py", "# bridge");
    EXPECT_EQ(::mkfifo(fetched_.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(go_.c_str(), 0600), 0);
    const fs::path stub = script("python", R"(if [ "$1" = "-c" ]; then exit 0; fi
mkdir -p "$4" && rm -f "$4/.ready"
head -c 3000 /dev/zero > "$4/weights.bin"
echo fetched > ")" + fetched_.string() + R"("
read word < ")" + go_.string() + R"("
mkdir -p "$4/tokenizer" && echo '{}' > "$4/tokenizer/vocab.json"
: > "$4/.ready"
)");
    ::setenv("KAVRO_WHISPERX_PYTHON", stub.c_str(), 1);
  }
  ~RemovalDuringDownloadTest() override { ::unsetenv("KAVRO_WHISPERX_PYTHON"); }

  // The first line written into the FIFO `fd` (opened for reading and
  // writing, so that it never sees an end); blocks until one comes.
  static std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  const fs::path fetched_ = tmp_ / "fetched";
  const fs::path go_ = tmp_ / "go";
};

TEST_F(RemovalDuringDownloadTest, ADownloadAskedForMeanwhileEndsWithTheWholeModel) {
  const fs::path dir = data() / "local-asr-models" / "whisperx" / "whisperx-latest";
  write_file(dir / "weights.bin", "old");
  write_file(dir / "old-cache" / "blob", "old");
  write_file(dir / ".ready", "");

  std::optional<Result<OrderedJson>> downloaded;
  std::thread download;
  std::string said;
  HookGate gate(gate_, [&] {
    // Open before the download starts, so that its word never finds no reader.
    const int fd = ::open(fetched_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    download = std::thread([&] {
      downloaded = local_stt_download_model(services(), gate_, "whisperx", "whisperx-latest");
      // A download that ended without its script running wakes the reader.
      const int fd = ::open(fetched_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "ended\n", 6), 6);
        ::close(fd);
      }
    });
    said = read_line(fd);
    ::close(fd);
  });
  Result<OrderedJson> removed =
      local_stt_delete_model(app_, ModelSources{}, gate, "whisperx", "whisperx-latest");
  if (said == "fetched") std::ofstream(go_) << "go\n";
  if (download.joinable()) download.join();
  ASSERT_EQ(said, "fetched");
  ASSERT_TRUE(removed.ok()) << removed.error();
  ASSERT_TRUE(downloaded.has_value());
  ASSERT_TRUE(downloaded->ok()) << downloaded->error();

  EXPECT_EQ((**downloaded)["models"][9]["status"], "installed");
  EXPECT_TRUE(fs::exists(dir / "weights.bin"));
  EXPECT_TRUE(fs::exists(dir / "tokenizer" / "vocab.json"));
  EXPECT_FALSE(fs::exists(dir / "old-cache"));  // the removal's work stays done
  EXPECT_EQ(read_file(dir / "weights.bin").size(), 3000u);
  EXPECT_FALSE(gate_.busy);
}

TEST_F(PythonDownloadTest, Qwen3IsRefusedHereBeforeAnyInstall) {
  Result<OrderedJson> status =
      local_stt_download_model(services(), gate_, "qwen3", "qwen3-asr-0.6b-4bit");
  EXPECT_EQ(status.status().message(), engine_availability("qwen3").reason);
  EXPECT_FALSE(fs::exists(tmp_ / "trace"));  // no probe, no script
  EXPECT_TRUE(events().empty());
}

TEST_F(PythonDownloadTest, FailingScriptSendsItsStderrAsTheError) {
  ::setenv("STUB_FAIL", "1", 1);
  Result<OrderedJson> status =
      local_stt_download_model(services(), gate_, "whisperx", "whisperx-latest");
  EXPECT_EQ(status.status().message(), "boom");
  EXPECT_EQ(events().back()["phase"], "error");
  EXPECT_EQ(events().back()["error"], "boom");
  EXPECT_FALSE(gate_.busy);
  EXPECT_NE(
      read_file(tmp_ / "trace").find("--model Systran/faster-whisper-large-v3 --region global"),
      std::string::npos);
}

TEST_F(PythonDownloadTest, WhisperXNeedsTheOfflineRuntime) {
  fs::remove_all(runtime());
  // No ffmpeg on the search path, and no archive digest pinned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (tmp_ / "no-programs").c_str(), 1);
  Result<OrderedJson> status =
      local_stt_download_model(services(), gate_, "whisperx", "whisperx-latest");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(status.status().message(), kFfmpegMissing);
  EXPECT_EQ(events().back()["error"], kFfmpegMissing);
  EXPECT_FALSE(fs::exists(tmp_ / "trace"));  // the script never ran
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ScriptRunnerTest, FunasrRunnerSetsOnlyTheModelscopeCache) {
  fs::path stub = script("funasr-python", R"(if [ "$1" = "-c" ]; then exit 0; fi
if [ "$2" = "fail" ]; then exit 2; fi
echo "${MODELSCOPE_CACHE}|${HF_HOME:-unset}"
)");
  ::setenv("KAVRO_FUNASR_PYTHON", stub.c_str(), 1);
  ::unsetenv("HF_HOME");
  Result<std::string> out = run_funasr(app_, {"script.py", "ok"}, tmp_ / "funasr");
  EXPECT_EQ(out.ok() ? *out : out.error(), (tmp_ / "funasr").string() + "|unset\n");
  EXPECT_EQ(run_funasr(app_, {"script.py", "fail"}, tmp_ / "funasr").error(),
            "FunASR exited with code 2");
  ::unsetenv("KAVRO_FUNASR_PYTHON");
}

}  // namespace
}  // namespace kavro::models::test
