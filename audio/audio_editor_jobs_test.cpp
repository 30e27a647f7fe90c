// audio/audio_editor_jobs_test.cpp
// The job frame and the operations against a fake ffmpeg/ffprobe
// (testing/fake_ffmpeg_main.cpp) placed in the resource folder, where the
// companion lookup finds it first.
#include "audio/audio_editor_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>

#include "audio/audio_editor_files.h"
#include "audio/audio_editor_ops.h"
#include "audio/audio_editor_test_support.h"
#include "audio/editor_outputs.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"
#include "testing/fake_clock.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::audio_editor {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::LogCapture;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;
using test_support::child_processes;
using test_support::EventLog;

// The fake clock's fixed time; records made by the jobs carry it as createdAt.
const std::chrono::system_clock::time_point kJobTime{std::chrono::seconds(1738311309)};

// Splits the fake tool's argv file, where each argument ends in a NUL; text after the last NUL is
// dropped, so "a\0b\0" gives {"a", "b"}.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // start moves one past each NUL found; two NULs in a row give an empty argument.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Fixture that places a fake ffmpeg and ffprobe in the resource folder, where the companion lookup
// finds them, and drives them through control files named <tool>.<key> beside them.
class EditorJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources());
    // Both tool names link to the same fake program; its behaviour is set per tool name.
    fs::create_symlink(KAVRO_FAKE_FFMPEG, resources() / "ffmpeg");
    fs::create_symlink(KAVRO_FAKE_FFMPEG, resources() / "ffprobe");
    // Default probe answer of 2.5 seconds, which the jobs turn into 2500 ms.
    fake("ffprobe", "stdout", "2.500000\n");
    // A space in the name checks that the path reaches the tool as one argument; canonical so it
    // equals the paths the operations resolve.
    source_ = fs::canonical(make_file(tmp_ / "in put.wav"));
  }

  fs::path resources() const { return tmp_.path() / "resources"; }
  fs::path edits() const { return tmp_.path() / "data" / "audio-edits"; }
  fs::path store_file() const { return tmp_.path() / "data" / store::kRecordingStore / "index.json"; }

  // Sets one part of the fake tool's behaviour (see fake_ffmpeg_main.cpp).
  void fake(const std::string& tool, const std::string& key, const std::string& value) {
    write_file(resources() / (tool + "." + key), value);
  }
  std::vector<std::string> tool_args(const std::string& tool) const {
    // The fake records the arguments it was started with into <tool>.argv.
    return split_nul(read_file(resources() / (tool + ".argv")));
  }
  bool tool_ran(const std::string& tool) const {
    // The argv file exists only once the tool has been started.
    return fs::exists(resources() / (tool + ".argv"));
  }
  pid_t tool_pid(const std::string& tool) const {
    // The pid the fake wrote, used to check that the process is gone after a cancel.
    return static_cast<pid_t>(std::stol(read_file(resources() / (tool + ".pid"))));
  }
  fs::path make_file(const fs::path& path) {
    write_file(path, "audio");
    return path;
  }
  // A missing edits folder yields an empty list through ec instead of throwing.
  std::vector<fs::path> edits_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(edits(), ec)) out.push_back(e.path());
    return out;
  }
  // Saves one record through the store API; it has no updatedAt, which a later test checks stays
  // absent after a failed overwrite.
  void put_record(const std::string& id, const fs::path& source) {
    Json record = {{"id", id},
                   {"title", "Standup"},
                   {"sourcePath", source.string()},
                   {"status", "done"},
                   {"transcriptText", "hi"},
                   {"durationMs", 9000},
                   {"createdAt", "2025-01-01T00:00:00.000Z"}};
    ASSERT_TRUE(store::save_store_value(app_, store::kRecordingStore, record).ok());
  }

  // Starts a trim that waits inside the tool and returns once the tool is
  // ready to be signalled.
  std::future<Result<Json>> start_waiting_trim(EventLog& log) {
    // Runs on another thread, because the operation blocks until the job ends.
    auto job = std::async(std::launch::async, [this, &log] {
      return trim(editor_, app_, log.sink(), TrimArgs{source_.string(), 0, 1});
    });
    // The fake writes ffmpeg.ready once it is waiting, so a cancel that follows finds the tool
    // running.
    EXPECT_TRUE(log.wait_until([&] { return fs::exists(resources() / "ffmpeg.ready"); }));
    return job;
  }

  // tmp_ comes first so app_ can be built from it; editor_ follows clock_, which it keeps a
  // reference to.
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  FakeClock clock_{kJobTime};
  AudioEditor editor_{clock_};
  fs::path source_;
};

TEST_F(EditorJobsTest, ATrimRunsTheToolAndFilesANewRecord) {
  EventLog log;
  // A selection from 1.5 to 4 seconds, handed to ffmpeg as -ss 1.5 -to 4.
  Result<Json> record = trim(editor_, app_, log.sink(), TrimArgs{source_.string(), 1.5, 4});
  ASSERT_TRUE(record.ok()) << record.error();

  fs::path out = (*record)["sourcePath"].get<std::string>();
  EXPECT_EQ(out.parent_path(), edits());
  EXPECT_TRUE(
      std::regex_match(out.filename().string(), std::regex("audio-edit-clip-[0-9a-f]{32}\\.m4a")));
  EXPECT_EQ((*record)["title"], out.filename().string());
  // 2500 from the fake probe's "2.500000".
  EXPECT_EQ((*record)["durationMs"], 2500);
  EXPECT_EQ((*record)["createdAt"], "2025-01-31T08:15:09.000Z");
  EXPECT_EQ(read_file(out), "fake m4a\n");
  // The new record is the last one in the store.
  EXPECT_EQ(store::read_array(store_file())->back(), *record);

  // Exactly the argument vector, the tool adds nothing of its own; it wrote
  // the partial file, which took the output's name once the record named it.
  // Stdin the null device, and the probe's own arguments on the output.
  const std::string partial = (edits() / (out.stem().string() + ".partial.m4a")).string();
  // AAC at 192k into the partial name; -y lets ffmpeg overwrite a partial file already there.
  EXPECT_EQ(tool_args("ffmpeg"),
            (std::vector<std::string>{"-y", "-ss", "1.5", "-to", "4", "-i", source_.string(),
                                      "-c:a", "aac", "-b:a", "192k", partial}));
  // Only the final file remains: the partial file was renamed, not copied.
  EXPECT_EQ(edits_files(), std::vector<fs::path>{out});
  // The fake records what its stdin was; "null" is its answer for the null device.
  EXPECT_EQ(read_file(resources() / "ffmpeg.stdin"), "null");
  // The probe runs on the partial file, before the record gives it its name.
  EXPECT_EQ(tool_args("ffprobe"),
            (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=noprint_wrappers=1:nokey=1", partial}));

  // Events: the first job is number 1; "processing" before the tool (and at
  // each poll that finds it running), then "done".
  for (const std::string& name : log.event_names()) EXPECT_EQ(name, "audio-editor-progress");
  std::vector<Json> events = log.payloads();
  // At least two events: more "processing" events come at each poll that finds the tool running.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (Json{{"jobId", 1}, {"phase", "processing"}, {"detail", nullptr}}));
  EXPECT_EQ(events.back(), (Json{{"jobId", 1}, {"phase", "done"}, {"detail", nullptr}}));
  // Repeated "processing" events fold into one, so the order of phases is checked however many
  // polls ran.
  EXPECT_EQ(log.folded_phases(), (std::vector<std::string>{"processing", "done"}));
  EXPECT_FALSE(editor_.busy());

  // A second job on the same editor takes the next id, 2.
  EventLog second;
  ASSERT_TRUE(enhance_voice(editor_, app_, second.sink(), {source_.string()}).ok());
  EXPECT_EQ(second.payloads().back()["jobId"], 2);
}

// ffmpeg exits with status 1 after writing the chosen stderr; the message is built from the last
// lines of that output.
TEST_F(EditorJobsTest, ToolFailureMessages) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  std::string last_twelve = "line 19";
  for (int i = 20; i <= 30; ++i) last_twelve += " | line " + std::to_string(i);
  // Lines of 300 characters are each cut to their last 200; 200 + " | " + another 200 exceeds the
  // 400-character limit, so only one is kept.
  const std::string long_line(300, 'x');
  std::string long_lines;
  for (int i = 0; i < 12; ++i) long_lines += long_line + "\n";
  // A progress line of 42 characters.
  const std::string kProgress = "frame=  100 fps=0.0 q=-0.0 size=       0kB";
  // As many whole lines as fit in 400 characters: 8 of 42 and 7 bars.
  std::string flood_joined = kProgress;
  // Nine lines would take 9 * 42 + 8 * 3 = 402 characters, over 400; eight take 8 * 42 + 7 * 3 =
  // 357.
  for (int i = 1; i < 8; ++i) flood_joined += " | " + kProgress;
  const std::string flood = "FFmpeg 处理音频失败：" + flood_joined;
  struct Case {
    const char* name;
    std::string stderr_bytes;
    std::string repeat;
    std::string message;
  };
  const Case cases[] = {
      {"nothing on stderr", "", "1", "FFmpeg 处理音频失败"},
      {"only blank lines", "\n  \r\n", "1", "FFmpeg 处理音频失败"},
      {"the last 12 of 30 lines", thirty, "1", "FFmpeg 处理音频失败：" + last_twelve},
      {"progress lines end in carriage returns",
       "size=1kB time=00:00:01\rsize=2kB time=00:00:02\rError while decoding\n", "1",
       "FFmpeg 处理音频失败：size=1kB time=00:00:01 | size=2kB time=00:00:02 | Error while "
       "decoding"},
      // 12 lines cut to their last 200 characters; two and a bar would not fit.
      {"long lines", long_lines, "1", "FFmpeg 处理音频失败：" + std::string(200, 'x')},
      // Far more than a pipe holds, and more than the capture keeps: the tool
      // never stalls and the tail is whole.
      {"a flood of progress", kProgress + "\r", "40000", flood},
  };
  // Every case exits with status 1.
  fake("ffmpeg", "exit", "1");
  for (const Case& c : cases) {
    fake("ffmpeg", "stderr", c.stderr_bytes);
    // The fake writes stderr_bytes this many times; 40000 copies of the 43-byte progress line is
    // 1,720,000 bytes, above the 1 MiB the capture keeps.
    fake("ffmpeg", "repeat", c.repeat);
    EventLog log;
    Result<Json> record = trim(editor_, app_, log.sink(), TrimArgs{source_.string(), 0, 1});
    const std::string& expected = c.message;
    // The error equals the closing event's detail.
    EXPECT_EQ(record.error(), expected) << c.name;
    EXPECT_EQ(
        log.payloads().back(),
        (Json{{"jobId", log.payloads().back()["jobId"]}, {"phase", "error"}, {"detail", expected}}))
        << c.name;
    // The failed run's output is gone; nothing was filed.
    EXPECT_TRUE(edits_files().empty()) << c.name;
    // The store file was never created, so no record was filed.
    EXPECT_FALSE(fs::exists(store_file())) << c.name;
  }
}

// A tool file without execute permission: the spawn fails and the message is kStartFailedPrefix
// plus the system's text, with the runner's "cannot start <program>: " prefix removed.
TEST_F(EditorJobsTest, AToolThatCannotStart) {
  fs::remove(resources() / "ffmpeg");
  // A shell script with read and write bits only.
  write_file(resources() / "ffmpeg", "#!/bin/sh\n");
  fs::permissions(resources() / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  EventLog log;
  Result<Json> record = trim(editor_, app_, log.sink(), TrimArgs{source_.string(), 0, 1});
  EXPECT_EQ(record.error(), "无法启动 FFmpeg：Permission denied (os error 13)");
  EXPECT_EQ(log.folded_phases(), (std::vector<std::string>{"processing", "error"}));
}

// A locator that always fails: the job fails with its message before any process starts, and
// status and ensure_runtime report the same lookup.
TEST_F(EditorJobsTest, WithoutTheToolJobsFailWithTheLookupMessage) {
  AudioEditor editor(
      clock_, AudioEditor::Options{[](const AppPaths&, std::string_view) -> Result<fs::path> {
        return FailedPrecondition(stt::kRuntimeMissingMessage);
      }});
  EventLog log;
  Result<Json> record = enhance_voice(editor, app_, log.sink(), {source_.string()});
  EXPECT_EQ(record.error(), stt::kRuntimeMissingMessage);
  // Exactly two events: the tool never started, so no poll sent "processing".
  EXPECT_EQ(log.payloads(),
            (std::vector<Json>{
                {{"jobId", 1}, {"phase", "processing"}, {"detail", nullptr}},
                {{"jobId", 1}, {"phase", "error"}, {"detail", stt::kRuntimeMissingMessage}}}));
  EXPECT_EQ(editor.status(app_), (Json{{"ffmpegAvailable", false}}));
  // Without an installer, ensure_runtime answers with the lookup's failure.
  EXPECT_EQ(editor.ensure_runtime(app_).error(), stt::kRuntimeMissingMessage);
}

// The locator finds ffmpeg only after an installer has set `installed`.
TEST_F(EditorJobsTest, EnsureRuntimeInstallsWhenTheToolIsMissing) {
  bool installed = false;
  AudioEditor editor(
      clock_,
      AudioEditor::Options{[&installed](const AppPaths&, std::string_view) -> Result<fs::path> {
        if (installed) return fs::path("/runtime/ffmpeg");
        return FailedPrecondition(stt::kRuntimeMissingMessage);
      }});
  // A failing installer's message is the answer; `installed` stays false.
  EXPECT_EQ(editor.ensure_runtime(app_, [] { return Error("离线转写组件解压失败"); }).error(),
            "离线转写组件解压失败");
  int calls = 0;
  // This installer sets `installed`, so the lookup after it succeeds and the answer is true.
  Result<Json> ensured = editor.ensure_runtime(app_, [&] {
    ++calls;
    installed = true;
    return Status::Ok();
  });
  ASSERT_TRUE(ensured.ok()) << ensured.error();
  EXPECT_EQ(*ensured, (Json{{"ffmpegAvailable", true}}));
  // Found now: the installer is not asked again.
  ASSERT_TRUE(editor
                  .ensure_runtime(app_,
                                  [&] {
                                    ++calls;
                                    return Status::Ok();
                                  })
                  .ok());
  // The last call found ffmpeg before asking the installer, so only the successful install
  // counted.
  EXPECT_EQ(calls, 1);
}

TEST_F(EditorJobsTest, StatusAndEnsureRuntimeWithTheTool) {
  EXPECT_EQ(editor_.status(app_), (Json{{"ffmpegAvailable", true}}));
  Result<Json> ensured = editor_.ensure_runtime(app_);
  ASSERT_TRUE(ensured.ok()) << ensured.error();
  EXPECT_EQ(*ensured, (Json{{"ffmpegAvailable", true}}));
}

// While one job runs, another is refused at once, with no events and no job id taken.
TEST_F(EditorJobsTest, ASecondJobIsRefusedWhileOneRuns) {
  // The fake ignores SIGTERM, so the first job runs until the cancel's kill at the next poll.
  fake("ffmpeg", "mode", "ignore-term");
  EventLog first;
  auto running = start_waiting_trim(first);
  const size_t first_events = first.size();

  EventLog second;
  Result<Json> refused = enhance_voice(editor_, app_, second.sink(), {source_.string()});
  EXPECT_EQ(refused.error(), "已有音频处理任务在进行中");
  // The refused job sent no event at all.
  EXPECT_EQ(second.size(), 0u);
  EXPECT_TRUE(editor_.busy());

  EXPECT_TRUE(editor_.cancel().is_null());
  // A job ended by the kill after a cancel answers kCancelledMessage.
  EXPECT_EQ(running.get().error(), "已取消");
  EXPECT_GE(first.size(), first_events);
  // Every event of the first job carries id 1; the refused job's id would have been 2.
  for (const Json& p : first.payloads()) EXPECT_EQ(p["jobId"], 1);

  // The refused command took no id.
  fake("ffmpeg", "mode", "run");
  EventLog third;
  ASSERT_TRUE(enhance_voice(editor_, app_, third.sink(), {source_.string()}).ok());
  // The refused command took no id, so this job is number 2.
  EXPECT_EQ(third.payloads().front()["jobId"], 2);
}

// A cancel sends SIGTERM. A tool that it ended fails the job with the tool's
// own failure text; one still running at the next poll is killed and the job
// ends cancelled. Either way no output and no process is left.
TEST_F(EditorJobsTest, CancelEndsTheRunningTool) {
  // wait: the fake dies from SIGTERM with nothing on stderr; ffmpeg-term: it prints a line and
  // exits unsuccessfully; ignore-term: it survives and the next poll kills it.
  struct Case {
    const char* mode;
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      {"wait", "FFmpeg 处理音频失败", "FFmpeg 处理音频失败"},
      {"ffmpeg-term", "FFmpeg 处理音频失败：Exiting normally, received signal 15.",
       "FFmpeg 处理音频失败：Exiting normally, received signal 15."},
      {"ignore-term", "已取消", "cancelled"},
  };
  for (const Case& c : cases) {
    fs::remove(resources() / "ffmpeg.ready");
    fake("ffmpeg", "mode", c.mode);
    // The job's thread is held in the event of its first poll that finds the
    // tool running, so that the cancel's signal has done its work before the
    // next poll looks.
    EventLog log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int processing = 0;
    // Wraps the sink; the second "processing" event, from the first poll that finds the tool
    // running, blocks the job's thread until released.
    EmitFn held = [&, sink = log.sink()](std::string_view event, const OrderedJson& payload) {
      sink(event, payload);
      if (payload["phase"] == "processing" && ++processing == 2) released.wait();
    };
    auto running = std::async(std::launch::async, [&] {
      return trim(editor_, app_, held, TrimArgs{source_.string(), 0, 1});
    });
    // If an ASSERT returns early, this destructor releases the job before the future's destructor
    // waits on it, which would otherwise never return.
    struct Releaser {  // destroyed first: never leaves the job held
      std::promise<void>& promise;
      bool done = false;
      void operator()() {
        if (!std::exchange(done, true)) promise.set_value();
      }
      ~Releaser() { (*this)(); }
    } releaser{release};
    // Two events mean the job's thread is now held inside its first poll.
    ASSERT_TRUE(log.wait_until([&] { return log.size() >= 2; })) << c.mode;
    ASSERT_TRUE(kavro::testing::eventually(
        [&] { return fs::exists(resources() / "ffmpeg.ready"); }, std::chrono::seconds(60)));
    const pid_t pid = tool_pid("ffmpeg");
    LogCapture warnings;
    EXPECT_TRUE(editor_.cancel().is_null());
    // For the modes the signal ends, the process becomes a zombie: it has ended but is not reaped,
    // because the held thread has not polled again.
    if (std::string(c.mode) != "ignore-term") {
      // Ended by the signal (not yet reaped).
      EXPECT_TRUE(kavro::testing::eventually([&] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // In /proc/<pid>/stat the state follows the parenthesised command name; Z is a zombie.
        return stat.find(") Z ") != std::string::npos;
      }, std::chrono::seconds(60))) << c.mode;
    }
    // Releases the job; its next poll sees the exit, or for ignore-term sees the cancel and kills
    // the tool.
    releaser();
    Result<Json> record = running.get();

    EXPECT_EQ(record.error(), c.message) << c.mode;
    EXPECT_EQ(log.payloads().back()["phase"], "error") << c.mode;
    EXPECT_EQ(log.payloads().back()["detail"], c.detail) << c.mode;
    EXPECT_EQ(log.folded_phases(), (std::vector<std::string>{"processing", "error"})) << c.mode;
    // The SIGTERM went through the handle, so no warning was logged.
    EXPECT_TRUE(warnings.lines().empty()) << c.mode;
    EXPECT_TRUE(edits_files().empty()) << c.mode;
    // The tool was reaped: no child process is left.
    EXPECT_TRUE(child_processes().empty()) << c.mode;
    // kill with signal 0 fails once the process is reaped and gone.
    EXPECT_NE(::kill(pid, 0), 0) << c.mode;
    EXPECT_FALSE(editor_.busy());
  }
}

// run_job clears the cancel flag before the body runs, so a cancel from inside the body stays set;
// with no tool yet there is nothing to signal.
TEST_F(EditorJobsTest, ACancelBeforeTheToolStartsStopsItAtItsFirstPoll) {
  fake("ffmpeg", "mode", "ignore-term");
  EventLog log;
  Result<Json> record = editor_.run_job(
      app_, log.sink(), "", false, [&](const JobContext& job) -> Result<EditOutput> {
        editor_.cancel();  // no tool runs yet: only the request is noted
        fs::path out = edits() / "x.m4a";
        fs::create_directories(edits());
        KAVRO_RETURN_IF_ERROR(editor_.run_ffmpeg(job, {"-y", out.string()}, out));
        return EditOutput{out, std::nullopt};
      });
  // The fake would wait for ever: only the kill at the first poll ends it.
  EXPECT_EQ(record.error(), "已取消");
  // run_ffmpeg removed its output after the cancelled run.
  EXPECT_TRUE(edits_files().empty());
  EXPECT_TRUE(child_processes().empty());
}

// An idle cancel returns before setting the flag, so the next job runs normally.
TEST_F(EditorJobsTest, CancelWhenIdleDoesNothing) {
  LogCapture warnings;
  EXPECT_TRUE(editor_.cancel().is_null());
  EXPECT_TRUE(warnings.lines().empty());
  EventLog log;
  EXPECT_TRUE(trim(editor_, app_, log.sink(), TrimArgs{source_.string(), 0, 1}).ok());
}

// Each check fails before ffmpeg starts, yet the job still sends "processing" and then "error"
// with the message.
TEST_F(EditorJobsTest, ChecksBeforeTheToolStartNoProcess) {
  put_record("local:live:s1", source_);
  struct Case {
    const char* name;
    std::function<Result<Json>(const EmitFn&)> run;
    std::string message;
  };
  // Start equal to end and end before start are both refused before any source is resolved, so
  // "local:nothing" never reaches the store.
  const Case cases[] = {
      {"empty selection",
       [&](const EmitFn& e) {
         return trim(editor_, app_, e, {"local:nothing", 10, 10});
       },
       "选区无效：结束时间必须晚于开始时间"},
      {"reversed selection",
       [&](const EmitFn& e) {
         return trim(editor_, app_, e, {source_.string(), 4, 1.5});
       },
       "选区无效：结束时间必须晚于开始时间"},
      {"merge of one",
       [&](const EmitFn& e) { return merge(editor_, app_, e, {{source_.string()}}); },
       "合并至少需要两个音频文件"},
      {"merge of none", [&](const EmitFn& e) { return merge(editor_, app_, e, {}); },
       "合并至少需要两个音频文件"},
      {"merge with a missing second source",
       [&](const EmitFn& e) {
         // Resolution stops at the first failing source: the record's message, not the third
         // path's file error.
         return merge(editor_, app_, e, {{source_.string(), "local:missing", "/nonexistent"}});
       },
       "找不到指定的本地音频记录"},
      {"a missing source",
       [&](const EmitFn& e) { return remove_silence(editor_, app_, e, {"/nonexistent.wav"}); },
       "No such file or directory (os error 2)"},
      {"overwrite of a live-session recording",
       [&](const EmitFn& e) {
         // The overwrite flag on a live-session id is refused in run_steps before the body runs.
         return enhance_voice(editor_, app_, e, {"local:live:s1", std::nullopt, true});
       },
       "实时会话录音不支持覆盖原音频，请另存为新录音"},
  };
  for (const Case& c : cases) {
    EventLog log;
    EXPECT_EQ(c.run(log.sink()).error(), c.message) << c.name;
    EXPECT_EQ(log.folded_phases(), (std::vector<std::string>{"processing", "error"})) << c.name;
    EXPECT_EQ(log.payloads().back()["detail"], c.message) << c.name;
    EXPECT_FALSE(tool_ran("ffmpeg")) << c.name;
    EXPECT_TRUE(edits_files().empty()) << c.name;
  }
}

// Names are trimmed and ".m4a" stripped; a name with a path separator, or a blank one, falls back
// to audio-edit-enhanced; ".m4a" strips to empty, leaving just "-<hex>.m4a".
TEST_F(EditorJobsTest, OutNameRules) {
  struct Case {
    std::optional<std::string> out_name;
    std::string pattern;
  };
  const Case cases[] = {
      {"  weekly sync  ", "weekly sync-[0-9a-f]{32}\\.m4a"},
      {"notes.m4a", "notes-[0-9a-f]{32}\\.m4a"},
      {"../escape", "audio-edit-enhanced-[0-9a-f]{32}\\.m4a"},
      {"a/b", "audio-edit-enhanced-[0-9a-f]{32}\\.m4a"},
      {" ", "audio-edit-enhanced-[0-9a-f]{32}\\.m4a"},
      {".m4a", "-[0-9a-f]{32}\\.m4a"},
  };
  for (const Case& c : cases) {
    EventLog log;
    Result<Json> record = enhance_voice(editor_, app_, log.sink(), {source_.string(), c.out_name});
    ASSERT_TRUE(record.ok()) << record.error();
    fs::path out = (*record)["sourcePath"].get<std::string>();
    EXPECT_EQ(out.parent_path(), edits());
    EXPECT_TRUE(std::regex_match(out.filename().string(), std::regex(c.pattern)))
        << out.filename() << " for " << c.out_name.value_or("(none)");
  }
}

TEST_F(EditorJobsTest, OverwriteReplacesTheRecordsAudio) {
  fs::path old_export = make_file(edits() / "old.m4a");
  put_record("local:r1", old_export);
  // The probe prints no number, so the duration is none.
  fake("ffprobe", "stdout", "N/A\n");
  EventLog log;
  // Overwrite keeps the record's id, title, status and transcript and points it at the new output.
  Result<Json> record = enhance_voice(editor_, app_, log.sink(), {"local:r1", std::nullopt, true});
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ((*record)["id"], "local:r1");
  EXPECT_EQ((*record)["title"], "Standup");
  EXPECT_EQ((*record)["status"], "done");
  EXPECT_EQ((*record)["transcriptText"], "hi");
  EXPECT_EQ((*record)["durationMs"], 9000);  // the probe gave no number
  EXPECT_NE((*record)["sourcePath"], old_export.string());
  EXPECT_FALSE(fs::exists(old_export));
  // The record was replaced in place, so the store still holds one record.
  EXPECT_EQ(store::read_array(store_file())->size(), 1u);
}

// The output stays, under the name it was written with: no record names it,
// so it never takes the output's name (the next start removes it).
TEST_F(EditorJobsTest, OverwriteOfAFilePathFailsAfterTheToolAndKeepsTheOutput) {
  EventLog log;
  // An overwrite of a file path passes the live check, runs the tool, and is refused only when
  // filing.
  Result<Json> record =
      trim(editor_, app_, log.sink(), {source_.string(), 0, 1, std::nullopt, true});
  EXPECT_EQ(record.error(), "覆盖原音频仅支持本地录音");
  EXPECT_TRUE(tool_ran("ffmpeg"));
  ASSERT_EQ(edits_files().size(), 1u);
  EXPECT_TRUE(std::regex_match(edits_files()[0].filename().string(),
                               std::regex("audio-edit-clip-[0-9a-f]{32}\\.partial\\.m4a")));
  // The source file is untouched.
  EXPECT_EQ(read_file(source_), "audio");
}

// An output that cannot take its name (it vanished) is not filed: no record
// points at a missing file. A new record is taken back; a replaced record
// keeps its old audio.
TEST_F(EditorJobsTest, AnOutputThatCannotTakeItsNameIsNotFiled) {
  // The body returns a name with nothing at its partial path, so the rename while filing fails
  // with the system's text.
  const fs::path old_export = make_file(edits() / "old.m4a");
  put_record("local:r1", old_export);
  // Both filing paths, a new record and an overwrite, are checked against the same store.
  for (bool overwrite : {false, true}) {
    EventLog log;
    Result<Json> record = editor_.run_job(
        app_, log.sink(), "local:r1", overwrite, [&](const JobContext& job) -> Result<EditOutput> {
          KAVRO_ASSIGN_OR_RETURN(fs::path out, output_path(job.app, std::nullopt, "clip"));
          return EditOutput{out, 1000};  // nothing at partial_path(out)
        });
    EXPECT_EQ(record.error(), "No such file or directory (os error 2)") << overwrite;
    EXPECT_EQ(log.payloads().back()["phase"], "error") << overwrite;
    std::vector<Json> records = *store::read_array(store_file());
    ASSERT_EQ(records.size(), 1u) << overwrite;
    EXPECT_EQ(records[0]["sourcePath"], old_export.string()) << overwrite;
    EXPECT_EQ(records[0]["durationMs"], 9000) << overwrite;
    // The record was not rewritten: no updatedAt was added.
    EXPECT_FALSE(records[0].contains("updatedAt")) << overwrite;
    EXPECT_TRUE(fs::exists(old_export)) << overwrite;
  }
}

TEST_F(EditorJobsTest, ANewRecordWithoutProbeNumberHasNoDuration) {
  fake("ffprobe", "stdout", "N/A\n");
  EventLog log;
  Result<Json> record = remove_silence(editor_, app_, log.sink(), {source_.string()});
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_TRUE((*record)["durationMs"].is_null());
  // The fifth argument is the silence filter with its fixed settings.
  EXPECT_EQ(
      tool_args("ffmpeg")[4],
      "silenceremove=stop_periods=-1:stop_duration=0.6:stop_threshold=-35dB:stop_silence=0.25");
}

// Each source is its own input: paths with quotes and line breaks need no
// escaping, and no list file is written.
TEST_F(EditorJobsTest, AMergeGivesEachSourceItsOwnInput) {
  // A quote and a line break in the names; they reach ffmpeg unchanged as separate arguments.
  fs::path quoted = fs::canonical(make_file(tmp_ / "it's.wav"));
  fs::path broken = fs::canonical(make_file(tmp_ / "two\nlines.wav"));
  put_record("local:r1", quoted);
  EventLog log;
  Result<Json> record =
      merge(editor_, app_, log.sink(), {{source_.string(), "local:r1", broken.string()}, "all"});
  ASSERT_TRUE(record.ok()) << record.error();
  fs::path out = (*record)["sourcePath"].get<std::string>();
  // Each input's first audio stream, numbered 0 to 2, is concatenated into [out]; the duration is
  // 3 * 2500 from the fake probe.
  EXPECT_EQ(tool_args("ffmpeg"),
            (std::vector<std::string>{"-y", "-i", source_.string(), "-i", quoted.string(), "-i",
                                      broken.string(), "-filter_complex",
                                      "[0:a:0][1:a:0][2:a:0]concat=n=3:v=0:a=1[out]", "-map",
                                      "[out]", "-c:a", "aac", "-b:a", "192k",
                                      partial_path(out).string()}));
  // The sum of the three sources' probed durations.
  EXPECT_EQ((*record)["durationMs"], 7500);
  EXPECT_EQ(edits_files(), std::vector<fs::path>{out});
  // rfind at position 0 returns 0 only when the id starts with "local:".
  EXPECT_EQ((*record)["id"].get<std::string>().rfind("local:", 0), 0u);
}

TEST_F(EditorJobsTest, AFailingEventSinkIsIgnored) {
  // The sink throws on every event; send_progress swallows each failure and the job still
  // succeeds.
  EmitFn throwing = [](std::string_view, const Json&) { throw std::runtime_error("window gone"); };
  Result<Json> record = trim(editor_, app_, throwing, {source_.string(), 0, 1});
  EXPECT_TRUE(record.ok()) << record.error();
}

// The exception passes out of run_steps before its closing event and run_job turns it into the
// error; the guard in run_job still clears busy.
TEST_F(EditorJobsTest, ABodyThatThrowsEndsTheJobWithoutClosingEvent) {
  EventLog log;
  Result<Json> record = editor_.run_job(
      app_, log.sink(), "", false,
      [](const JobContext&) -> Result<EditOutput> { throw std::runtime_error("worker died"); });
  EXPECT_EQ(record.error(), "worker died");
  EXPECT_EQ(log.folded_phases(), std::vector<std::string>{"processing"});
  EXPECT_FALSE(editor_.busy());
}

}  // namespace
}  // namespace kavro::audio_editor
