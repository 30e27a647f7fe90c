// webdav/notes_push_test.cpp
// The note push's file names: every name it gives a note is one it deletes
// again later, names it never gives are left alone, and notes of one title
// get one name each.
#include "webdav/notes_push.h"

#include <gtest/gtest.h>

#include <set>

namespace kavro::webdav {
namespace {

Json index_entry(const std::string& name) { return Json{{"fileName", name}, {"hash", "h"}}; }

// Titles whose names the servers and the title cleaning treat in their own
// ways: a percent sign, full stops and spaces at the end, slashes, long CJK.
const char* const kAwkwardTitles[] = {
    "100% done",
    "%2e%2e",
    "50%25 off",
    "abc. .",
    ". .",
    "..",
    "x . . .",
    "  spaced    out  \t",
    "a/b\\c: d?",
    "[draft] ^v2 #1 & co; a=b+c 'q' ~",
    "Ünïcödé café",
    "会议纪要。",
    "",
    "\x01\x7f",
    "untitled",
};

// Long titles about the limits of a name: 80 characters, 240 bytes.
std::vector<std::string> long_titles() {
  std::vector<std::string> titles;
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "会";
  titles.push_back(cjk);
  titles.push_back("a" + cjk);
  for (size_t n : {76, 77, 78, 79, 80}) titles.push_back(std::string(n, 'x') + ". .");
  std::string last(79, 'x');
  last += "会. .";  // built in place: GCC 12 takes the temporary's sum for an overflow
  titles.push_back(last);
  return titles;
}

TEST(NoteFileNames, EveryNameGivenIsOneThePushDeletesAgain) {
  std::vector<std::string> titles(std::begin(kAwkwardTitles), std::end(kAwkwardTitles));
  for (const std::string& t : long_titles()) titles.push_back(t);
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    const vault::VaultNote note{"inspiration:0f1e2d3c", title, "text"};
    // Free; taken by another note; that and the suffixed name taken too.
    Json index = Json::object();
    std::set<std::string> names;
    for (int round = 0; round < 3; ++round) {
      const std::string name = resolve_note_file_name(index, Json::object(), note);
      EXPECT_TRUE(is_own_note_file_name(name)) << name;
      EXPECT_LE(name.size(), 255u) << name;
      EXPECT_TRUE(names.insert(name).second) << name;
      index["other-" + std::to_string(round)] = index_entry(name);
    }
  }
  EXPECT_EQ(resolve_note_file_name(Json::object(), Json::object(), {"n", "100% done", ""}),
            "100% done.md");
  EXPECT_EQ(resolve_note_file_name(Json::object(), Json::object(), {"n", "abc. .", ""}), "abc..md");
}

TEST(NoteFileNames, OnlyNamesThePushGivesAreItsOwn) {
  const std::string a80(80, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"a.md", true},
      {"100% done.md", true},
      {"..md", true},
      {"abc..md", true},
      {"untitled.md", true},
      {"a-.md", true},
      {a80 + ".md", true},
      {a80 + "-.md", true},
      {a80 + "-inspir.md", true},
      {a80 + "-inspir-12.md", true},
      // Not a Markdown file: a folder, the index, a bare dot name.
      {"", false},
      {".", false},
      {"..", false},
      {"notes", false},
      {"index.json", false},
      {"abc.", false},
      // More than one path segment.
      {"../x.md", false},
      {"a/b.md", false},
      {"a\\b.md", false},
      // What the title cleaning removes or changes.
      {".md", false},
      {" a.md", false},
      {"a .md", false},
      {"a  b.md", false},
      {"a\tb.md", false},
      {"a\nb.md", false},
      {"a:b.md", false},
      {"a?.md", false},
      {"\xff.md", false},
      // Longer than a title's name and its suffixes.
      {"a" + a80 + ".md", false},
      {a80 + "-inspira.md", false},
      {a80 + "-x-y.md", false},
  };
  for (const auto& [name, own] : cases) {
    EXPECT_EQ(is_own_note_file_name(name), own) << name;
  }
}

TEST(NoteFileNames, NotesOfOneTitleGetOneNameEach) {
  // The program's note ids all begin "inspiration:".
  const std::vector<vault::VaultNote> notes = {{"inspiration:aaaa", "Same", "1"},
                                               {"inspiration:bbbb", "Same", "2"},
                                               {"inspiration:cccc", "Same", "3"},
                                               {"inspiration:dddd", "Same", "4"}};
  Json first = Json::object();
  for (const vault::VaultNote& note : notes) {
    first[note.file_id] = index_entry(resolve_note_file_name(Json::object(), first, note));
  }
  EXPECT_EQ(first, (Json{{"inspiration:aaaa", index_entry("Same.md")},
                         {"inspiration:bbbb", index_entry("Same-inspir.md")},
                         {"inspiration:cccc", index_entry("Same-inspir-2.md")},
                         {"inspiration:dddd", index_entry("Same-inspir-3.md")}}));
  // The next push, in the other order, keeps every name.
  Json next = Json::object();
  for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
    next[note->file_id] = index_entry(resolve_note_file_name(first, next, *note));
  }
  EXPECT_EQ(next, first);
}

// A renamed note's earlier file that could not be deleted is kept in the
// index as "<fileId>:<name>"; that name is still the note's own.
TEST(NoteFileNames, ANotesLeftoverFileIsItsOwnName) {
  const Json index = {{"inspiration:aaaa", index_entry("New.md")},
                      {"inspiration:aaaa:Old.md", index_entry("Old.md")},
                      {"inspiration:bbbb:Other.md", index_entry("Other.md")}};
  EXPECT_EQ(resolve_note_file_name(index, Json::object(), {"inspiration:aaaa", "Old", ""}),
            "Old.md");
  EXPECT_EQ(resolve_note_file_name(index, Json::object(), {"inspiration:aaaa", "Other", ""}),
            "Other-inspir.md");
}

}  // namespace
}  // namespace kavro::webdav
