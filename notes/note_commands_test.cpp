// notes/note_commands_test.cpp
// The note save, delete and addresses over a real application-data folder:
// one table of saves (the input, what is stored, which files moved), the
// refused ids and image names, the image name clash, the store write that
// fails after media moved, the delete with its mirror, the exact URLs, and
// the list withdrawing the remembered deletes of notes it shows.
#include "notes/note_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "notes/cloud/cloud_state.h"
#include "notes/note_record.h"
#include "store/record_store.h"
#include "store/vault_mirror.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

class NoteCommandsTest : public ::testing::Test {
 public:
  // Fixes the wall clock so the first save stamps createdAt and updatedAt with the instant
  // FirstSaveMakesANewNote expects; tests that need distinct stamps advance it from here.
  NoteCommandsTest() { clock_.set_wall(std::chrono::system_clock::from_time_t(1717200000)); }

  fs::path data() const { return tmp_.path() / "data"; }
  // The notes content folder: each note's media folder sits directly below it, named by
  // folder_name of the id, beside capture-, staging and other folders the cases create.
  fs::path content() const { return data() / "inspirations"; }
  // Pending images whose source is in this folder are moved (the source disappears after the
  // save); images picked from anywhere else are copied and their source stays.
  fs::path staging() const { return content() / "staging"; }
  // The notes store's file; stored() parses it as an array so each success case can require
  // exactly one record equal to the answer.
  fs::path store_file() const { return data() / kNotesStore / "index.json"; }
  std::vector<Json> stored() const { return store::read_array(store_file()).value(); }
  // Writes a record straight into the store, without media moves or the Markdown mirror, so a case
  // can start from an existing note.
  void put(const Json& record) {
    ASSERT_TRUE(store::save_store_value(app_, kNotesStore, record).ok());
  }
  Result<Json> save(const Json& input) { return save_inspiration(app_, clock_, input); }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  FakeClock clock_;
};

TEST_F(NoteCommandsTest, FirstSaveMakesANewNote) {
  // The text is padded with spaces to show trimming; sensitivity, aiContextEnabled and version on
  // a first save do not reach the answer, which holds only the keys compared below.
  Result<Json> saved = save(Json{{"text", "  hello  "},
                                 {"sensitivity", "private"},
                                 {"aiContextEnabled", false},
                                 {"version", 3}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  // rfind with start 0 is a starts-with check: the generated id begins with the prefix.
  EXPECT_EQ(id.rfind(kIdPrefix, 0), 0u);
  // The part after the prefix is exactly 36 characters long.
  EXPECT_EQ(id.size(), std::string(kIdPrefix).size() + 36);
  // A new note gets an empty tags array and transcriptStatus "none", and both stamps equal the
  // fixed clock.
  EXPECT_EQ(*saved, (Json{{"id", id},
                          {"text", "hello"},
                          {"tags", Json::array()},
                          {"createdAt", "2024-06-01T00:00:00.000Z"},
                          {"updatedAt", "2024-06-01T00:00:00.000Z"},
                          {"transcriptStatus", "none"}}));
  EXPECT_EQ(stored(), std::vector<Json>{*saved});

  // A later save of the stored note takes the three keys and may empty the text.
  clock_.advance(std::chrono::seconds(1));
  // Tags given as null are stored as null rather than turned into an empty array; createdAt stays
  // from the first save while updatedAt shows the one-second advance.
  saved = save(Json{{"id", id},
                    {"sensitivity", "private"},
                    {"aiContextEnabled", false},
                    {"version", 3},
                    {"tags", nullptr}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["text"], "");
  EXPECT_EQ((*saved)["sensitivity"], "private");
  EXPECT_EQ((*saved)["aiContextEnabled"], false);
  EXPECT_EQ((*saved)["version"], 3);
  EXPECT_EQ((*saved)["tags"], nullptr);
  EXPECT_EQ((*saved)["updatedAt"], "2024-06-01T00:00:01.000Z");
  EXPECT_EQ((*saved)["createdAt"], "2024-06-01T00:00:00.000Z");
}

// One row: files before, the input, the answer or the error, files after.
struct SaveCase {
  std::string name;
  // Optional: an empty function is skipped by the loop, so a case can start from the cleaned
  // folders alone.
  std::function<void(NoteCommandsTest&)> arrange;
  // Built after arrange, so the input can name files that arrange just wrote under the fixture's
  // folders.
  std::function<Json(NoteCommandsTest&)> input;
  std::string error;  // empty: must succeed
  // Runs on success with the answer, and on failure with a null Json, so error cases can still
  // check the files.
  std::function<void(NoteCommandsTest&, const Json&)> check;
};

// The refused image name leaves no media folder "abc", so the name is checked before any folder is
// made.
void no_change(NoteCommandsTest& t, const Json&) { EXPECT_FALSE(fs::exists(t.content() / "abc")); }

TEST_F(NoteCommandsTest, SaveTable) {
  const std::vector<SaveCase> cases = {
      {"nothing to save",
       {},
       [](NoteCommandsTest&) {
         // Whitespace-only text trims to nothing; with no audio or images the save is refused.
         return Json{{"text", "   "}};
       },
       "Inspiration text, image or audio is required",
       {}},
      {"not an object",
       {},
       [](NoteCommandsTest&) { return Json::array(); },
       "Inspiration must be an object",
       {}},
      {"prefix only",
       {},
       [](NoteCommandsTest&) {
         // The prefix alone leaves an empty folder name, which is refused.
         return Json{{"id", "inspiration:"}, {"text", "x"}};
       },
       "Invalid inspiration id",
       {}},
      {"dot dot",
       {},
       [](NoteCommandsTest& t) {
         write_file(t.tmp_.path() / "clip.wav", "RIFF");
         // The ".." id is refused and the check shows the clip file still in place, so the id is
         // checked before any file moves.
         return Json{{"id", "inspiration:.."},
                     {"text", "x"},
                     {"pendingAudioPath", (t.tmp_.path() / "clip.wav").string()}};
       },
       "Invalid inspiration id",
       [](NoteCommandsTest& t, const Json&) {
         EXPECT_TRUE(fs::exists(t.tmp_.path() / "clip.wav"));
       }},
      {"slash",
       {},
       [](NoteCommandsTest&) {
         return Json{{"id", "inspiration:a/b"}, {"text", "x"}};
       },
       "Invalid inspiration id",
       {}},
      {"unsafe image name",
       {},
       [](NoteCommandsTest&) {
         // An image file name that climbs out of the media folder is refused with its own message.
         return Json{{"id", "inspiration:abc"}, {"images", {{{"file", "../x.png"}}}}};
       },
       "Invalid image file name",
       no_change},
      {"trimmed id with a voice clip from a capture folder",
       [](NoteCommandsTest& t) { write_file(t.content() / "capture-x" / "audio.wav", "clip"); },
       [](NoteCommandsTest& t) {
         // The spaces around the id are trimmed; the clip sits in a capture- folder inside the
         // content folder, so it is moved in as audio.wav and that capture folder is removed.
         return Json{{"id", " inspiration:abc "},
                     {"pendingAudioPath", (t.content() / "capture-x" / "audio.wav").string()},
                     {"pendingAudioDurationMs", 1500}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["id"], "inspiration:abc");
         // The audio entry records the fixed name audio.wav and the given duration.
         EXPECT_EQ(saved["audio"], (Json{{"file", "audio.wav"}, {"durationMs", 1500}}));
         EXPECT_EQ(read_file(t.content() / "abc" / "audio.wav"), "clip");
         EXPECT_FALSE(fs::exists(t.content() / "capture-x"));
       }},
      {"clip in a folder of another name is copied",
       [](NoteCommandsTest& t) { write_file(t.content() / "clips" / "a.wav", "clip"); },
       [](NoteCommandsTest& t) {
         // A clip in a content subfolder not named capture- is copied and its source kept; a
         // negative duration of -20 is stored unchanged.
         return Json{{"id", "inspiration:abc"},
                     {"pendingAudioPath", (t.content() / "clips" / "a.wav").string()},
                     {"pendingAudioDurationMs", -20}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["audio"]["durationMs"], -20);
         EXPECT_EQ(read_file(t.content() / "clips" / "a.wav"), "clip");
         EXPECT_EQ(read_file(t.content() / "abc" / "audio.wav"), "clip");
       }},
      {"capture folder elsewhere is not removed",
       [](NoteCommandsTest& t) { write_file(t.tmp_.path() / "capture-y" / "audio.wav", "clip"); },
       [](NoteCommandsTest& t) {
         // A capture- folder outside the content folder is not treated as a capture: the clip is
         // copied and the folder kept; the fractional duration 1500.5 is stored as 0.
         return Json{{"text", "x"},
                     {"id", "inspiration:abc"},
                     {"pendingAudioPath", (t.tmp_.path() / "capture-y" / "audio.wav").string()},
                     {"pendingAudioDurationMs", 1500.5}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["audio"]["durationMs"], 0);
         EXPECT_TRUE(fs::exists(t.tmp_.path() / "capture-y" / "audio.wav"));
         EXPECT_TRUE(fs::exists(t.content() / "abc" / "audio.wav"));
       }},
      {"link into a capture folder is copied, the folder kept",
       [](NoteCommandsTest& t) {
         // The real capture folder is inside the content folder; only the link to it sits outside,
         // under "other".
         write_file(t.content() / "capture-z" / "audio.wav", "clip");
         fs::create_directories(t.tmp_.path() / "other");
         fs::create_symlink(t.content() / "capture-z", t.tmp_.path() / "other" / "capture-l");
       },
       [](NoteCommandsTest& t) {
         // The path runs through the link; the duration given as the string "1500" is stored as 0.
         return Json{
             {"id", "inspiration:abc"},
             {"pendingAudioPath", (t.tmp_.path() / "other" / "capture-l" / "audio.wav").string()},
             {"pendingAudioDurationMs", "1500"}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         // The link resolves into the notes folder's capture folder: that one
         // is the capture, moved and removed.
         EXPECT_EQ(saved["audio"]["durationMs"], 0);
         EXPECT_EQ(read_file(t.content() / "abc" / "audio.wav"), "clip");
         EXPECT_FALSE(fs::exists(t.content() / "capture-z"));
       }},
      {"empty pending path is ignored",
       {},
       [](NoteCommandsTest&) {
         // An empty pending path acts as no path: no audio key and no media folder.
         return Json{{"text", "x"}, {"id", "inspiration:abc"}, {"pendingAudioPath", ""}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_FALSE(saved.contains("audio"));
         EXPECT_FALSE(fs::exists(t.content() / "abc"));
       }},
      {"a note's clip is never replaced",
       [](NoteCommandsTest& t) {
         // The stored note already has a clip; the check shows durationMs stays 7 and the pending
         // file is neither moved nor removed.
         t.put(Json{{"id", "inspiration:abc"},
                    {"audio", {{"file", "audio.wav"}, {"durationMs", 7}}}});
         write_file(t.content() / "capture-n" / "audio.wav", "new");
       },
       [](NoteCommandsTest& t) {
         return Json{{"id", "inspiration:abc"},
                     {"pendingAudioPath", (t.content() / "capture-n" / "audio.wav").string()},
                     {"pendingAudioDurationMs", 99}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["audio"]["durationMs"], 7);
         EXPECT_EQ(read_file(t.content() / "capture-n" / "audio.wav"), "new");
       }},
      {"kept and pending images",
       [](NoteCommandsTest& t) {
         t.put(Json{
             {"id", "inspiration:abc"},
             {"images",
              {{{"file", "img-1.png"}}, {{"file", "img-2.png"}, {"width", 4}, {"height", 3}}}}});
         // notes.txt is in the media folder but in no image list, to show that only the files of
         // dropped images are removed.
         write_file(t.content() / "abc" / "img-1.png", "one");
         write_file(t.content() / "abc" / "img-2.png", "two");
         write_file(t.content() / "abc" / "notes.txt", "mine");
         write_file(t.staging() / "paste-1.jpg", "jpeg");
       },
       [](NoteCommandsTest& t) {
         // img-2.png is kept by name only; the string "x" and the entry whose file is a number are
         // dropped; the second pending entry has no sourcePath and yields nothing.
         return Json{{"id", "inspiration:abc"},
                     {"images", {{{"file", "img-2.png"}}, "x", {{"file", 5}}}},
                     {"pendingImages",
                      {{{"sourcePath", (t.staging() / "paste-1.jpg").string()},
                        {"width", 640.5},
                        {"height", 480}},
                       {{"width", 1}}}}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         // The kept image takes its width and height from the stored record; the staged jpg
         // becomes img-2.jpg, free because only img-2.png exists; width 640.5 is not a whole
         // number and is dropped, height 480 kept.
         EXPECT_EQ(saved["images"], Json::parse(R"([{"file":"img-2.png","height":3,"width":4},
                                   {"file":"img-2.jpg","height":480}])"));
         // img-1.png was stored but not kept, so its file is removed.
         EXPECT_FALSE(fs::exists(t.content() / "abc" / "img-1.png"));
         EXPECT_EQ(read_file(t.content() / "abc" / "img-2.jpg"), "jpeg");
         EXPECT_TRUE(fs::exists(t.content() / "abc" / "notes.txt"));
         EXPECT_FALSE(fs::exists(t.staging() / "paste-1.jpg"));
       }},
      {"a new image never takes a kept image's name",
       [](NoteCommandsTest& t) {
         t.put(Json{{"id", "inspiration:abc"},
                    {"images", {{{"file", "img-1.png"}}, {{"file", "img-2.png"}}}}});
         write_file(t.content() / "abc" / "img-1.png", "one");
         write_file(t.content() / "abc" / "img-2.png", "two");
         // Picked outside the staging folder, so it is copied; the upper-case extension is stored
         // lower-case.
         write_file(t.tmp_.path() / "Photo.PNG", "new");
       },
       [](NoteCommandsTest& t) {
         return Json{{"id", "inspiration:abc"},
                     {"images", {{{"file", "img-2.png"}}}},
                     {"pendingImages", {{{"sourcePath", (t.tmp_.path() / "Photo.PNG").string()}}}}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         // img-2.png is kept, so the new picture skips that number and becomes img-3.png.
         EXPECT_EQ(saved["images"], Json::parse(R"([{"file":"img-2.png"},{"file":"img-3.png"}])"));
         EXPECT_EQ(read_file(t.content() / "abc" / "img-2.png"), "two");
         EXPECT_EQ(read_file(t.content() / "abc" / "img-3.png"), "new");
         EXPECT_FALSE(fs::exists(t.content() / "abc" / "img-1.png"));
         EXPECT_TRUE(fs::exists(t.tmp_.path() / "Photo.PNG"));  // picked elsewhere: copied
       }},
      {"a new image never takes the file of an image the save drops",
       [](NoteCommandsTest& t) {
         t.put(Json{{"id", "inspiration:abc"},
                    {"images", {{{"file", "img-1.png"}}, {{"file", "img-2.png"}}}}});
         write_file(t.content() / "abc" / "img-1.png", "one");
         write_file(t.content() / "abc" / "img-2.png", "two");
         // img-2.png is stored but dropped by this save; its file is still on disk when the new
         // name is chosen.
         write_file(t.staging() / "paste.png", "new");
       },
       [](NoteCommandsTest& t) {
         return Json{{"id", "inspiration:abc"},
                     {"images", {{{"file", "img-1.png"}}}},
                     {"pendingImages", {{{"sourcePath", (t.staging() / "paste.png").string()}}}}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         // Dropped img-2.png is not reused: the new picture becomes img-3.png, and only then does
         // img-2.png go.
         EXPECT_EQ(saved["images"], Json::parse(R"([{"file":"img-1.png"},{"file":"img-3.png"}])"));
         EXPECT_EQ(read_file(t.content() / "abc" / "img-3.png"), "new");
         EXPECT_FALSE(fs::exists(t.content() / "abc" / "img-2.png"));
         EXPECT_FALSE(fs::exists(t.staging() / "paste.png"));
       }},
      {"extensions of pending images",
       [](NoteCommandsTest& t) {
         write_file(t.tmp_.path() / "photo", "a");
         write_file(t.tmp_.path() / ".hidden", "b");
         // No extension, a name that is only a leading dot, and an extension with a space each
         // fall back to "img".
         write_file(t.tmp_.path() / "x.t ar", "c");
       },
       [](NoteCommandsTest& t) {
         return Json{{"id", "inspiration:abc"},
                     {"pendingImages",
                      {{{"sourcePath", (t.tmp_.path() / "photo").string()}},
                       {{"sourcePath", (t.tmp_.path() / ".hidden").string()}},
                       {{"sourcePath", (t.tmp_.path() / "x.t ar").string()}}}}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["images"], Json::parse(R"([{"file":"img-1.img"},{"file":"img-2.img"},
                                                   {"file":"img-3.img"}])"));
         // Names follow the order of pendingImages: the second entry's bytes land in img-2.img.
         EXPECT_EQ(read_file(t.content() / "abc" / "img-2.img"), "b");
       }},
      {"an empty list removes every image file",
       [](NoteCommandsTest& t) {
         t.put(Json{{"id", "inspiration:abc"}, {"images", {{{"file", "img-1.png"}}}}});
         write_file(t.content() / "abc" / "img-1.png", "one");
       },
       [](NoteCommandsTest&) {
         // An explicit empty list differs from no list: every listed image file is removed.
         return Json{{"id", "inspiration:abc"}, {"images", Json::array()}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["images"], Json::array());
         EXPECT_FALSE(fs::exists(t.content() / "abc" / "img-1.png"));
       }},
      {"no list leaves the images alone",
       [](NoteCommandsTest& t) {
         t.put(Json{{"id", "inspiration:abc"}, {"images", {{{"file", "img-1.png"}}}}});
         write_file(t.content() / "abc" / "img-1.png", "one");
       },
       [](NoteCommandsTest&) {
         // Without an images key the stored list and its files stay as they are.
         return Json{{"id", "inspiration:abc"}, {"text", "t"}};
       },
       "",
       [](NoteCommandsTest& t, const Json& saved) {
         EXPECT_EQ(saved["images"], Json::parse(R"([{"file":"img-1.png"}])"));
         EXPECT_TRUE(fs::exists(t.content() / "abc" / "img-1.png"));
       }},
      {"a missing pending file fails with the system's text",
       {},
       [](NoteCommandsTest& t) {
         // The error is the system's text with its error number, and the empty store shows the
         // failure comes before any record is written.
         return Json{{"id", "inspiration:abc"},
                     {"pendingAudioPath", (t.tmp_.path() / "gone.wav").string()}};
       },
       "No such file or directory (os error 2)",
       [](NoteCommandsTest& t, const Json&) { EXPECT_TRUE(t.stored().empty()); }},
      {"a folder where the media folder should be",
       [](NoteCommandsTest& t) {
         // A plain file where the note's media folder belongs makes the move fail; again nothing
         // is stored.
         write_file(t.content() / "abc", "a file, not a folder");
         write_file(t.tmp_.path() / "c.wav", "clip");
       },
       [](NoteCommandsTest& t) {
         return Json{{"id", "inspiration:abc"},
                     {"pendingAudioPath", (t.tmp_.path() / "c.wav").string()}};
       },
       "Not a directory (os error 20)",
       [](NoteCommandsTest& t, const Json&) { EXPECT_TRUE(t.stored().empty()); }},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty data folder and without the stray files and folders that
    // arrange functions write into the temporary folder itself.
    fs::remove_all(tmp_.path() / "data");
    fs::remove_all(tmp_.path() / "other");
    for (const char* f : {"clip.wav", "Photo.PNG", "photo", ".hidden", "x.t ar", "c.wav"}) {
      fs::remove(tmp_.path() / f);
    }
    fs::remove_all(tmp_.path() / "capture-y");
    // arrange runs before input, so input may point at what arrange created.
    if (c.arrange) c.arrange(*this);
    Result<Json> saved = save(c.input(*this));
    if (c.error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error();
      // A success must leave exactly one stored record, equal to the answer.
      ASSERT_EQ(stored().size(), 1u);
      EXPECT_EQ(stored()[0], *saved);
      if (c.check) c.check(*this, *saved);
    } else {
      EXPECT_EQ(saved.error(), c.error);
      // Error cases get a null Json, since there is no answer to check.
      if (c.check) c.check(*this, Json());
    }
  }
}

TEST_F(NoteCommandsTest, AClipOnAnotherFileSystemIsCopied) {
  // A folder on another file system than the data folder, where a plain rename cannot move the
  // clip.
  testing::OtherFileSystemDir shm(tmp_.path());
  // When no such folder is available the test is skipped.
  if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm on another file system";
  fs::create_directories(shm.path() / "capture-s");
  write_file(shm.path() / "capture-s" / "audio.wav", "clip");
  Result<Json> saved =
      save(Json{{"pendingAudioPath", (shm.path() / "capture-s" / "audio.wav").string()}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // folder_name strips the prefix, giving the media folder's name.
  const std::string folder = folder_name((*saved)["id"].get<std::string>());
  EXPECT_EQ(read_file(content() / folder / "audio.wav"), "clip");
  // Though it sits in a capture- folder, the clip on the other file system is copied and its
  // source stays.
  EXPECT_EQ(read_file(shm.path() / "capture-s" / "audio.wav"), "clip");
}

// The store file cannot be replaced: every temporary name it would use is a
// folder that holds a file.
void block_store_writes(const fs::path& store_folder) {
  // Covers sequence numbers 0 to 3999 for this process id, so no temporary name in that range is
  // free.
  for (int seq = 0; seq < 4000; ++seq) {
    const fs::path blocker = store_folder / ("index.json." + std::to_string(::getpid()) + "-" +
                                             std::to_string(seq) + ".tmp");
    // Each name becomes a folder holding a file, so the store cannot put its temporary file there.
    fs::create_directories(blocker);
    write_file(blocker / "x", "");
  }
}

// The store write fails after a save that drops img-1.png: its file stays and the stored record
// keeps listing it, so the files of dropped images go only after the record is written.
TEST_F(NoteCommandsTest, AFailedStoreWriteKeepsTheImagesTheStoredNoteLists) {
  put(Json{{"id", "inspiration:abc"}, {"images", {{{"file", "img-1.png"}}}}});
  write_file(content() / "abc" / "img-1.png", "one");
  block_store_writes(store_file().parent_path());
  Result<Json> saved = save(Json{{"id", "inspiration:abc"}, {"images", Json::array()}});
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(fs::exists(content() / "abc" / "img-1.png"));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["images"], Json::parse(R"([{"file":"img-1.png"}])"));
}

// A save of a stored note that failed after its staged images moved in is
// repeated with the same input: the moved files are taken over as the new
// images, beside the kept ones, and none is lost. When the save drops a
// stored image, its file (still there while the save failed) is not taken
// for the new picture.
TEST_F(NoteCommandsTest, ASaveThatFailedAfterMovingImagesCanBeRepeated) {
  const struct {
    const char* name;
    // Each stored image's file holds its own name as content, so the checks can tell old files
    // from moved ones.
    const char* stored_images;  // the stored note's list; its files hold their names
    const char* kept_images;    // the input's list
    // The name the failed attempt gave a.png: img-2.png when only img-1.png is stored, img-3.png
    // when img-2.png is a stored image being dropped.
    const char* first_moved;    // where the first attempt put a.png
    const char* images;         // the list the repeat stores
    std::vector<std::pair<const char*, const char*>> files;  // the folder after the repeat
    std::vector<const char*> gone;
  } rows[] = {
      {"the save keeps the stored image",
       R"([{"file":"img-1.png"}])",
       R"([{"file":"img-1.png"}])",
       "img-2.png",
       R"([{"file":"img-1.png"},{"file":"img-2.png","width":4},{"file":"img-3.jpg"}])",
       {{"img-1.png", "img-1.png"}, {"img-2.png", "first"}, {"img-3.jpg", "second"}},
       {}},
      {"the save drops a stored image",
       R"([{"file":"img-1.png"},{"file":"img-2.png"}])",
       R"([{"file":"img-1.png"}])",
       "img-3.png",
       R"([{"file":"img-1.png"},{"file":"img-3.png","width":4},{"file":"img-3.jpg"}])",
       {{"img-1.png", "img-1.png"}, {"img-3.png", "first"}, {"img-3.jpg", "second"}},
       {"img-2.png"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty media folder; put replaces the stored record.
    fs::remove_all(content() / "abc");
    const Json stored_images = Json::parse(row.stored_images);
    put(Json{{"id", "inspiration:abc"}, {"images", stored_images}});
    for (const Json& image : stored_images) {
      const std::string file = image["file"].get<std::string>();
      write_file(content() / "abc" / file, file);
    }
    write_file(staging() / "a.png", "first");
    write_file(staging() / "b.jpg", "second");
    const Json input{{"id", "inspiration:abc"},
                     {"images", Json::parse(row.kept_images)},
                     {"pendingImages",
                      {{{"sourcePath", (staging() / "a.png").string()}, {"width", 4}},
                       {{"sourcePath", (staging() / "b.jpg").string()}}}}};
    const fs::path store_folder = store_file().parent_path();
    // The first attempt moves the staged files in and then fails at the store write.
    block_store_writes(store_folder);
    ASSERT_FALSE(save(input).ok());
    EXPECT_EQ(read_file(content() / "abc" / row.first_moved), "first");
    EXPECT_FALSE(fs::exists(staging() / "a.png"));
    // Removes the blocking folders so the repeated save can write the store.
    for (const auto& entry : fs::directory_iterator(store_folder)) {
      if (entry.is_directory()) fs::remove_all(entry.path());
    }

    Result<Json> saved = save(input);
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Both rows list a.png under the name the first attempt gave it, with its width 4, and b.jpg
    // as img-3.jpg.
    EXPECT_EQ((*saved)["images"], Json::parse(row.images));
    EXPECT_EQ(stored()[0]["images"], (*saved)["images"]);
    for (const auto& [file, text] : row.files) {
      EXPECT_EQ(read_file(content() / "abc" / file), text) << file;
    }
    // A dropped stored image's file is removed once the repeated save succeeds.
    for (const char* file : row.gone) EXPECT_FALSE(fs::exists(content() / "abc" / file)) << file;
  }
}

// The note is stored once and the save answers it; the journal file that
// could not be written is named beside the record, never stored with it.
TEST_F(NoteCommandsTest, AnUnwrittenJournalFileNeitherFailsNorDoublesTheSave) {
  // A plain file where the Journal folder belongs makes the mirror write fail, while the save
  // itself must succeed.
  write_file(data() / "vault" / "Journal", "a file where the folder goes");
  Result<Json> saved = save(Json{{"text", "Kept once"}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The warning names the path it could not write and the system's reason with its error number.
  EXPECT_EQ((*saved)["mirrorWarning"], (Json{{"path", (data() / "vault" / "Journal").string()},
                                             {"reason", "Not a directory (os error 20)"}}));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_FALSE(stored()[0].contains("mirrorWarning"));
  Json answered = *saved;
  // Apart from the warning the answer equals the stored record exactly.
  answered.erase("mirrorWarning");
  EXPECT_EQ(answered, stored()[0]);
}

TEST_F(NoteCommandsTest, DeleteRemovesRecordMirrorAndMediaFolder) {
  // The clip lies outside the staging folder and is copied; the image lies in staging and is
  // moved.
  write_file(tmp_.path() / "clip.wav", "RIFFclip");
  write_file(staging() / "paste-a.png", "png");
  Result<Json> saved =
      save(Json{{"text", "Voice and picture"},
                {"pendingAudioPath", (tmp_.path() / "clip.wav").string()},
                {"pendingImages", {{{"sourcePath", (staging() / "paste-a.png").string()}}}}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  const std::string key = folder_name(id);
  const fs::path mirror = data() / "vault";
  // The mirror file is named after the note's text, and its Markdown refers to the image under
  // attachments/<folder name>/.
  ASSERT_TRUE(fs::exists(mirror / "Journal" / "Voice and picture.md"));
  const std::string markdown = read_file(mirror / "Journal" / "Voice and picture.md");
  EXPECT_NE(markdown.find("attachments/" + key + "/img-1.png"), std::string::npos) << markdown;
  // The mirror keeps its own copies of the clip and the image under attachments.
  EXPECT_EQ(read_file(mirror / "attachments" / key / "audio.wav"), "RIFFclip");
  EXPECT_EQ(read_file(mirror / "attachments" / key / "img-1.png"), "png");

  // One delete removes the store record, the Markdown file, the mirror's attachments folder and
  // the note's media folder.
  ASSERT_TRUE(inspiration_delete(app_, clock_, id).ok());
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(fs::exists(mirror / "Journal" / "Voice and picture.md"));
  EXPECT_FALSE(fs::exists(mirror / "attachments" / key));
  EXPECT_FALSE(fs::exists(content() / key));
}

// A note delete of an earlier release made while account "u" was not bound
// remembered the delete in "u"'s cache before the note left the store; a
// kill in between left "u"'s cache naming notes the store still holds.
// Listing the notes, with no account, another one or "u" itself bound,
// withdraws those deletes and puts the notes' copies back into "u"'s cache
// (so that a later loss of the store does not drop them); the delete of a
// note the store lacks stays, and a damaged cache of another account is
// left for its own sync to mend.
TEST_F(NoteCommandsTest, ListingTheNotesWithdrawsADeleteKilledBeforeTheNoteLeftTheStore) {
  // The same listing is checked with no account bound, with another account and with "u" itself.
  const char* const bound_cases[] = {"", "v", "u"};
  for (const std::string bound : bound_cases) {
    SCOPED_TRACE("bound: " + (bound.empty() ? std::string("none") : bound));
    // A fresh temporary folder per pass, so no cache or binding carries over between passes.
    TempDir tmp;
    const AppPaths app = AppPaths::under(tmp.path());
    for (const char* id : {"inspiration:n1", "inspiration:n2"}) {
      ASSERT_TRUE(save_inspiration(app, clock_, Json{{"id", id}, {"text", id}}).ok());
    }
    const fs::path u = cloud::account_dir(app, "u").value();
    const fs::path w = cloud::account_dir(app, "w").value();
    // u's cache holds n1, and unsent deletes for n2 (version 3), which the store still has, and
    // for a note the store lacks.
    write_file(
        u / "cache.json",
        Json{{"cursor", "c-4"},
             {"records", {{{"id", "inspiration:n1"}, {"version", 1}, {"syncState", "synced"}}}},
             {"tombstones", Json::array()},
             {"unsentDeletes", {{"inspiration:n2", 3}, {"inspiration:gone", 2}}}}
            .dump());
    // "records" is a number here, so w's cache is damaged.
    const std::string damaged = R"({"records": 7, "unsentDeletes": {"inspiration:n2": 3}})";
    write_file(w / "cache.json", damaged);
    if (!bound.empty()) {
      ASSERT_TRUE(cloud::inspiration_cloud_bind(app, clock_, bound, "http://127.0.0.1:9").ok());
    }

    Result<Json> listed = inspiration_list(app);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), 2u);
    const cloud::AccountCache cache = cloud::load_cache(u);
    // Only n2's delete is withdrawn, since the store still holds n2; the delete of the missing
    // note stays.
    EXPECT_EQ(cache.unsent_deletes, (Json{{"inspiration:gone", 2}}));
    ASSERT_EQ(cache.records.size(), 2u);
    // n2's copy is added after n1 with the store's text, the version from the withdrawn delete (3)
    // and syncState "synced".
    EXPECT_EQ(cache.records[1].value("id", ""), "inspiration:n2");
    EXPECT_EQ(cache.records[1].value("text", ""), "inspiration:n2");
    EXPECT_EQ(cache.records[1]["version"], 3);
    EXPECT_EQ(cache.records[1]["syncState"], "synced");
    // w's damaged cache is left byte for byte as it was.
    EXPECT_EQ(read_file(w / "cache.json"), damaged);
  }
}

TEST_F(NoteCommandsTest, DeleteOfAnUnsafeIdTouchesNoFolder) {
  // A folder and a file that a wrong path join for the ids below could reach.
  write_file(content() / "keep" / "audio.wav", "a");
  write_file(data() / "desktop-mcp.json", "{}");
  // An empty folder name, "..", "." and an id without the prefix that climbs out of the content
  // folder.
  for (const std::string id : {"inspiration:", "inspiration:..", "inspiration:.", "../data"}) {
    SCOPED_TRACE(id);
    put(Json{{"id", id}, {"text", "x"}});
    // Each delete still succeeds and removes the record, while neither guarded path is touched.
    ASSERT_TRUE(inspiration_delete(app_, clock_, id).ok());
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(fs::exists(content() / "keep" / "audio.wav"));
    EXPECT_TRUE(fs::exists(data() / "desktop-mcp.json"));
  }
  // A stored note that was never saved here still loses its folder.
  write_file(content() / "loose" / "img-1.png", "x");
  ASSERT_TRUE(inspiration_delete(app_, clock_, "inspiration:loose").ok());
  EXPECT_FALSE(fs::exists(content() / "loose"));
  // A link in the notes folder is not followed out of it.
  fs::create_directories(tmp_.path() / "elsewhere");
  write_file(tmp_.path() / "elsewhere" / "f", "x");
  // A link inside the content folder to a folder outside it.
  fs::create_symlink(tmp_.path() / "elsewhere", content() / "linked");
  // This delete fails, and the file behind the link stays.
  EXPECT_FALSE(inspiration_delete(app_, clock_, "inspiration:linked").ok());
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / "f"));
}

TEST_F(NoteCommandsTest, AddressesAreExactAndNullForAnUnknownNote) {
  const std::string id = "inspiration:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  put(Json{{"id", id}, {"createdAt", "2024-01-01T00:00:00.000Z"}});
  // Every character but letters and digits is percent-encoded, ':' and '-' included; the audio
  // address is the encoded id alone.
  EXPECT_EQ(*inspiration_audio_url(app_, id),
            "local-media://localhost/inspiration%3A1b4e28ba%2D2fa1%2D11d2%2D883f%2D0016d3cca427");
  // The image address encodes id, "/" and file name as one segment, so '/', '-' and '.' are
  // encoded too.
  EXPECT_EQ(*inspiration_image_url(app_, id, "img-1.png"),
            "local-media://localhost/inspiration%3A1b4e28ba%2D2fa1%2D11d2%2D883f%2D0016d3cca427"
            "%2Fimg%2D1%2Epng");
  // An id with no record answers null instead of an error.
  EXPECT_EQ(*inspiration_audio_url(app_, "inspiration:none"), Json(nullptr));
  EXPECT_EQ(*inspiration_image_url(app_, "inspiration:none", "img-1.png"), Json(nullptr));
  // A non-ASCII character is encoded byte by byte in UTF-8.
  EXPECT_EQ(media_url("é"), "local-media://localhost/%C3%A9");
  Result<Json> list = inspiration_list(app_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
}

// folder_name strips the prefix when present and leaves other ids unchanged; checked_folder_name
// refuses an empty name, dot names, spaces, slashes and non-ASCII, and accepts letters, digits,
// '-', '_' and '.' inside a name.
TEST(NoteRecord, FolderNames) {
  EXPECT_EQ(folder_name("inspiration:abc"), "abc");
  EXPECT_EQ(folder_name("abc"), "abc");
  EXPECT_EQ(folder_name("inspiration:"), "");
  EXPECT_EQ(*checked_folder_name("plain-id_1.x"), "plain-id_1.x");
  for (const char* bad : {"inspiration:", "inspiration:..", ".", "a b", "a/b", "é"}) {
    EXPECT_EQ(checked_folder_name(bad).error(), "Invalid inspiration id") << bad;
  }
  // A name of 129 characters is refused.
  EXPECT_FALSE(checked_folder_name(std::string(129, 'a')).ok());
}

}  // namespace
}  // namespace kavro::notes
