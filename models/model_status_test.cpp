// models/model_status_test.cpp
#include "models/model_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "models/model_catalogue.h"
#include "store/stt_lookup.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kavro::models {
namespace {
namespace fs = std::filesystem;
using kavro::testing::TempDir;
using kavro::testing::write_file;

class FlagGate final : public ModelDownloadGate {
 public:
  // exchange returns the old value, so a second try_begin without an end in between returns false.
  bool try_begin() override { return !busy.exchange(true); }
  void end() override { busy = false; }
  std::atomic<bool> busy{false};
};

using kavro::testing::ScopedEnv;

// PATH for one test.
class ScopedPath : public ScopedEnv {
 public:
  // Points PATH at the given value through ScopedEnv while the object lives, so program lookups
  // see only folders the test controls.
  explicit ScopedPath(const std::string& value) : ScopedEnv("PATH", value) {}
};

// A shell stub with owner read, write and execute bits, enough for a program lookup to accept it.
// fs::permissions replaces the existing bits with owner_all.
void put_program(const fs::path& folder, const std::string& name) {
  write_file(folder / name, "#!/bin/sh\n");
  fs::permissions(folder / name, fs::perms::owner_all);
}

class ModelStatusTest : public ::testing::Test {
 protected:
  // The folder the tests expect models_root to give when AppPaths::under puts the app data at
  // <tmp>/data.
  fs::path models() const { return tmp_.path() / "data" / "local-asr-models"; }
  // Writes a placeholder for each required runtime name into the runtime folder of the running
  // version. This makes the runtime complete without any program on PATH. The Result from
  // runtime_dir is dereferenced unchecked.
  void fill_runtime() {
    fs::path rt = *stt::runtime_dir(app_, stt::runtime_version_key());
    for (const std::string& name : stt::required_runtime_names()) write_file(rt / name, "x");
  }
  // Builds a fresh status list on each call, so the answer reflects the files as they are now;
  // "absent" means no row matched the pair.
  std::string status_of(const std::string& engine, const std::string& id) {
    const OrderedJson status = model_status_list(app_, sources_);
    for (const auto& row : status["models"]) {
      if (row["provider"] == engine && row["id"] == id) return row["status"];
    }
    return "absent";
  }

  // tmp_ is declared before app_ so that the temporary folder exists when app_ is initialised from
  // its path.
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  ModelSources sources_;
  FlagGate gate_;
};

// With no files present, every catalogue row is not_installed and its folder is created. Each
// folder is <engine>/<id>, except FunASR, whose single folder is "funasr".
TEST_F(ModelStatusTest, ListsElevenRowsInOrderAndCreatesEveryFolder) {
  OrderedJson status = model_status_list(app_, sources_);
  const auto& rows = status["models"];
  ASSERT_EQ(rows.size(), 11u);
  const std::vector<std::pair<std::string, std::string>> order = {
      {"funasr", "funasr-paraformer"},    {"qwen3", "qwen3-asr-1.7b-8bit"},
      {"qwen3", "qwen3-asr-0.6b-4bit"},   {"moss", "moss-transcribe-8bit"},
      {"whisper", "small-q5_1"},          {"whisper", "medium-q5_0"},
      {"whisper", "large-v3-turbo-q5_0"}, {"vibeasr", "vibeasr-bitnet-1.5b"},
      {"mlx", "whisper-large-v3-turbo"},  {"whisperx", "whisperx-latest"},
      {"sherpa", "3dspeaker-campplus"}};
  const std::vector<uint64_t> sizes = {2218608047ULL, 2147483648ULL, 644245094ULL, 1181116006ULL,
                                       190085487ULL,  539212467ULL,  574041195ULL, 1695957664ULL,
                                       1610612736ULL, 3221225472ULL, 28281138ULL};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["provider"], order[i].first);
    EXPECT_EQ(rows[i]["id"], order[i].second);
    EXPECT_EQ(rows[i]["sizeBytes"], sizes[i]) << order[i].second;
    EXPECT_EQ(rows[i]["status"], "not_installed");
    const std::string dir = rows[i]["modelDir"];
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    const fs::path expected = order[i].first == "funasr"
                                  ? models() / "funasr"
                                  : models() / order[i].first / order[i].second;
    EXPECT_EQ(fs::path(dir), expected);
  }
  // Row 7 is the vibeasr row in the order above.
  EXPECT_EQ(std::string(rows[7]["label"]),
            "VibeVoice-ASR-BitNet 1.5B（本地·CPU，中英法等 7 语种，~1.6 GiB）");
}

// Each model gets a different kind of evidence. Whisper gets its named file but no runtime. Qwen3
// gets only the ".ready" marker. MOSS gets a file whose name is not one of its download files.
// Sherpa gets its named file and needs no runtime. Vibeasr gets one of its two files.
TEST_F(ModelStatusTest, InstalledRuleNeedsFilesMarkerAndRuntime) {
  write_file(models() / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "w");
  write_file(models() / "qwen3" / "qwen3-asr-0.6b-4bit" / ".ready", "");
  write_file(models() / "moss" / "moss-transcribe-8bit" / "weights.bin", "partial");
  write_file(models() / "vibeasr" / "vibeasr-bitnet-1.5b" / "vibeasr-vae-encoder-i8_s.gguf", "v");
  write_file(models() / "whisperx" / "whisperx-latest" / ".ready", "");
  write_file(models() / "sherpa" / "3dspeaker-campplus" /
                 "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
             "s");
  // This machine's own programs stay out of it until the test puts them.
  ScopedPath path((tmp_.path() / "empty-bin").string());
  EXPECT_EQ(status_of("qwen3", "qwen3-asr-0.6b-4bit"), "installed");
  EXPECT_EQ(status_of("moss", "moss-transcribe-8bit"), "not_installed");
  EXPECT_EQ(status_of("sherpa", "3dspeaker-campplus"), "installed");
  // Without a complete runtime the runtime engines are not installed.
  EXPECT_EQ(status_of("whisper", "small-q5_1"), "not_installed");
  EXPECT_EQ(status_of("whisperx", "whisperx-latest"), "not_installed");
  // Once the runtime folder is complete, the runtime engines with their files become installed.
  // Vibeasr still lacks its second file.
  fill_runtime();
  EXPECT_EQ(status_of("whisper", "small-q5_1"), "installed");
  EXPECT_EQ(status_of("whisperx", "whisperx-latest"), "installed");
  EXPECT_EQ(status_of("vibeasr", "vibeasr-bitnet-1.5b"), "not_installed");  // one file of two
  // "whisper-large-v3-turbo" is an mlx id, so under "whisper" it is no catalogue row and counts as
  // not installed.
  EXPECT_FALSE(model_is_installed(app_, sources_, "whisper", "whisper-large-v3-turbo"));
}

// Programs found on PATH stand in for the runtime folder, one at a time. Whisperx needs ffmpeg and
// ffprobe. Whisper also needs whisper-cli, reported under the name "whisper".
TEST_F(ModelStatusTest, ProgramsOnThePathAreTheRuntime) {
  write_file(models() / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "w");
  write_file(models() / "whisperx" / "whisperx-latest" / ".ready", "");
  const fs::path bin = tmp_.path() / "bin";
  ScopedPath path(bin.string());
  put_program(bin, "ffmpeg");
  // whisperx needs only the audio tools; whisper needs whisper.cpp too.
  EXPECT_EQ(status_of("whisper", "small-q5_1"), "not_installed");
  put_program(bin, "ffprobe");
  EXPECT_EQ(status_of("whisperx", "whisperx-latest"), "installed");
  EXPECT_EQ(status_of("whisper", "small-q5_1"), "not_installed");
  EXPECT_EQ(missing_runtime_programs(app_, "whisper"), std::vector<std::string>{"whisper"});
  // The editor caller needs only the two audio tools, and both are present here.
  EXPECT_TRUE(missing_runtime_programs(app_, "editor").empty());
  put_program(bin, "whisper-cli");
  EXPECT_EQ(status_of("whisper", "small-q5_1"), "installed");
  EXPECT_TRUE(runtime_ready(app_));
}

// A downloaded Whisper model without whisper.cpp's program is not offered
// for download again: its row says it is downloaded and what it waits for,
// and the list says where the program was looked for. A program started from
// the desktop's menu may lack the shell's PATH, so ~/.local/bin counts too.
TEST_F(ModelStatusTest, DownloadedModelSaysWhichProgramItLacksAndWhereItWasLookedFor) {
  write_file(models() / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "w");
  const fs::path bin = tmp_.path() / "bin";
  const fs::path home = tmp_.path() / "home";
  // PATH holds bin, a relative entry, and bin again with a trailing slash. The expected lookedIn
  // lists bin once, drops the relative entry, then adds /usr/local/bin and HOME's .local/bin.
  ScopedPath path(bin.string() + ":relative/bin:" + bin.string() + "/");
  // HOME is pointed inside tmp so that ~/.local/bin is a folder the test controls.
  ScopedEnv home_var("HOME", home.string());
  put_program(bin, "ffmpeg");
  put_program(bin, "ffprobe");
  // Returns an empty OrderedJson when no whisper row has the id.
  auto row_of = [this](const OrderedJson& status, const std::string& id) {
    for (const auto& row : status["models"]) {
      if (row["provider"] == "whisper" && row["id"] == id) return row;
    }
    return OrderedJson();
  };

  OrderedJson status = model_status_list(app_, sources_);
  OrderedJson small = row_of(status, "small-q5_1");
  EXPECT_EQ(small["status"], "not_installed");
  EXPECT_EQ(small["downloaded"], true);
  EXPECT_EQ(small["missingPrograms"], OrderedJson::array({"whisper"}));
  OrderedJson medium = row_of(status, "medium-q5_0");
  EXPECT_EQ(medium["downloaded"], false);
  // medium-q5_0 has no file, so it is not downloaded and lists no missing programs, even though
  // whisper-cli is absent.
  EXPECT_EQ(medium["missingPrograms"], OrderedJson::array());
  EXPECT_TRUE(status["whisperCli"]["path"].is_null());
  EXPECT_EQ(status["whisperCli"]["lookedIn"],
            OrderedJson::array({bin.string(), "/usr/local/bin", (home / ".local/bin").string()}));

  // whisper-cli placed only in ~/.local/bin, which is not on PATH, is still found and fills
  // whisperCli.path.
  put_program(home / ".local" / "bin", "whisper-cli");
  status = model_status_list(app_, sources_);
  small = row_of(status, "small-q5_1");
  EXPECT_EQ(small["status"], "installed");
  EXPECT_EQ(small["downloaded"], true);
  EXPECT_EQ(small["missingPrograms"], OrderedJson::array());
  EXPECT_EQ(status["whisperCli"]["path"], (home / ".local/bin/whisper-cli").string());
  EXPECT_TRUE(model_is_installed(app_, sources_, "whisper", "small-q5_1"));
}

// mlx, qwen3, moss and vibeasr rows are unavailable with a non-empty reason. All other rows are
// available with a null reason.
TEST_F(ModelStatusTest, EnginesThatCannotRunHereCarryTheirReason) {
  const OrderedJson status = model_status_list(app_, sources_);
  for (const auto& row : status["models"]) {
    const std::string engine = row["provider"];
    const bool can_run =
        engine != "mlx" && engine != "qwen3" && engine != "moss" && engine != "vibeasr";
    EXPECT_EQ(row["available"], can_run) << engine;
    if (can_run) {
      EXPECT_TRUE(row["reason"].is_null()) << engine;
    } else {
      EXPECT_FALSE(std::string(row["reason"]).empty()) << engine;
    }
  }
  EXPECT_NE(engine_availability("qwen3").reason.find("Apple Silicon"), std::string::npos);
  EXPECT_NE(engine_availability("vibeasr").reason.find("Linux"), std::string::npos);
}

// Catalogue lookup compares engine and id exactly. A wrong engine for an existing id, or a
// different letter case, gives the unknown-model message.
TEST_F(ModelStatusTest, CatalogueLookupIsExact) {
  EXPECT_EQ(stt_model_entry(sources_, "whisper", "whisper-large-v3-turbo").status().message(),
            "未知的 STT 模型：whisper/whisper-large-v3-turbo");
  EXPECT_EQ(stt_model_entry(sources_, "Whisper", "small-q5_1").status().message(),
            "未知的 STT 模型：Whisper/small-q5_1");
  Result<SttModelEntry> campp = stt_model_entry(sources_, "sherpa", "3dspeaker-campplus");
  ASSERT_TRUE(campp.ok());
  EXPECT_EQ(model_download_targets(*campp)[0].url,
            "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
            "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
  // The mlx row has no download targets, which is why Python models are judged by the ".ready"
  // marker.
  EXPECT_TRUE(
      model_download_targets(*stt_model_entry(sources_, "mlx", "whisper-large-v3-turbo")).empty());
}

// Files of 10 and 5 bytes give 15. The link then adds its own size, which on POSIX is the length
// of its target path. It does not add the 10 bytes of the file it points to.
TEST_F(ModelStatusTest, DirectorySizeCountsFilesAndLinksNotTargets) {
  EXPECT_EQ(directory_size(tmp_.path() / "missing"), 0u);
  write_file(tmp_.path() / "d" / "ten", "0123456789");
  write_file(tmp_.path() / "d" / "sub" / "five", "01234");
  EXPECT_EQ(directory_size(tmp_.path() / "d"), 15u);
  fs::create_symlink(tmp_.path() / "d" / "ten", tmp_.path() / "d" / "link");
  EXPECT_EQ(directory_size(tmp_.path() / "d"),
            15u + fs::read_symlink(tmp_.path() / "d" / "link").native().size());
}

// A pair names its folder whether or not the catalogue lists it; "funasr"
// names the whole FunASR folder, whatever the id. Only that folder goes.
TEST_F(ModelStatusTest, DeleteRemovesOnlyThePairsFolder) {
  struct Case {
    const char* engine;
    const char* id;
    fs::path removed;  // relative to local-asr-models
  } cases[] = {
      {"whisper", "small-q5_1", "whisper/small-q5_1"},
      {"whisper", "custom", "whisper/custom"},  // not in the catalogue
      {"mine", "x", "mine/x"},
      {"funasr", "funasr-paraformer", "funasr"},
      {"funasr", "anything-else", "funasr"},
      {"moss", "moss-transcribe-8bit", "moss/moss-transcribe-8bit"},  // never downloaded
  };
  const std::vector<fs::path> all = {"whisper/small-q5_1/ggml-small-q5_1.bin",
                                     "whisper/medium-q5_0/ggml-medium-q5_0.bin",
                                     "whisper/custom/ggml-custom.bin",
                                     "mine/x/model.bin",
                                     "mine/y/model.bin",
                                     "funasr/hub/paraformer/model.pt",
                                     "funasr/.ready"};
  // All files are rewritten before each case, so every case starts from the same tree whatever the
  // earlier cases removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + "/" + c.id);
    for (const fs::path& file : all) write_file(models() / file, "m");
    Result<OrderedJson> status = local_stt_delete_model(app_, sources_, gate_, c.engine, c.id);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ((*status)["models"].size(), 11u);
    for (const fs::path& file : all) {
      // A file is inside when its path relative to the removed folder does not begin with "..".
      // Example: removing "mine/x" leaves "mine/y/model.bin", because its relative path is
      // "../y/model.bin". Removing "funasr" takes "funasr/.ready", whose relative path is
      // ".ready".
      const bool inside = !file.lexically_relative(c.removed).empty() &&
                          *file.lexically_relative(c.removed).begin() != "..";
      EXPECT_EQ(fs::exists(models() / file), !inside) << file;
    }
    EXPECT_FALSE(gate_.busy);
    // funasr/.ready is recreated each round, so FunASR reads not_installed only in the cases that
    // remove the funasr folder.
    EXPECT_EQ(status_of("funasr", "funasr-paraformer"),
              c.removed == "funasr" ? "not_installed" : "installed");
  }
}

// Each escape must be refused with the unknown-model message, leave the gate free and remove
// nothing. "linked/x" has plain names but resolves through the link to a folder outside
// local-asr-models.
TEST_F(ModelStatusTest, DeleteRefusesPathsOutsideAndRunningDownloads) {
  write_file(tmp_.path() / "data" / "keep.txt", "k");
  write_file(models() / "whisper" / "keep.bin", "k");
  // An engine folder that is a link to a folder outside local-asr-models.
  write_file(tmp_.path() / "elsewhere" / "x" / "keep.bin", "k");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", models() / "linked");
  const std::pair<const char*, const char*> escapes[] = {
      {"..", ".."},    {"whisper", ".."},        {"..", "whisper"}, {"whisper", "a/../.."},
      {"../..", "x"},  {"whisper", "."},         {"", ""},          {"whisper", ""},
      {"linked", "x"}, {"whisper/../..", "data"}};
  for (const auto& [engine, id] : escapes) {
    Result<OrderedJson> r = local_stt_delete_model(app_, sources_, gate_, engine, id);
    EXPECT_EQ(r.status().message(),
              "未知的 STT 模型：" + std::string(engine) + "/" + std::string(id));
    EXPECT_FALSE(gate_.busy);
  }
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "keep.txt"));
  EXPECT_TRUE(fs::exists(models() / "whisper" / "keep.bin"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / "x" / "keep.bin"));

  const fs::path file = models() / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin";
  write_file(file, "w");
  // The test takes the gate itself, as a download would. The delete is then refused, the file
  // stays, and the gate stays busy, because the delete must not end a gate it did not take.
  ASSERT_TRUE(gate_.try_begin());
  EXPECT_EQ(
      local_stt_delete_model(app_, sources_, gate_, "whisper", "small-q5_1").status().message(),
      kDeleteWhileDownloading);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(gate_.busy);
}

}  // namespace
}  // namespace kavro::models
