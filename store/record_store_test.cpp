// store/record_store_test.cpp
#include "store/record_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/time_format.h"
#include "store/json_text.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::store {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// The store name every fixture test uses; store_file() joins it under the application-data folder
// the same way local_store_path does.
constexpr char kStore[] = "local-todos";

// 2025-01-31T08:15:09Z.
const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1738311309)};

// Each test gets its own temporary folder, so store files, quarantined copies and stray temporary
// files from one test never show up in another test's folder listing.
class RecordStoreTest : public ::testing::Test {
 protected:
  // Assumes AppPaths::under puts the application data in <tmp>/data, so this is the path
  // local_store_path gives for kStore; tests write it directly to set up a file as if another
  // program had written it.
  fs::path store_file() const { return tmp_.path() / "data" / kStore / "index.json"; }
  std::string file_text() const { return read_file(store_file()); }

  // Objects with an `id` give that id dumped as JSON, so string ids come back quoted ("\"r1\"")
  // and the expectations quote them too; any other row is dumped whole, e.g. the number 7 gives
  // "7".
  static std::vector<std::string> ids(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const Json& r : records)
      out.push_back(r.is_object() && r.contains("id") ? r["id"].dump() : r.dump());
    return out;
  }
  // On a failed listing this records a non-fatal failure and returns an empty list, so the
  // caller's comparison also fails instead of dereferencing an error.
  std::vector<std::string> listed_ids() {
    Result<std::vector<Json>> listed = list_store(app_, kStore);
    EXPECT_TRUE(listed.ok()) << listed.error();
    return listed.ok() ? ids(*listed) : std::vector<std::string>{};
  }
  // Sorted because directory_iterator yields entries in no set order; tests compare this with
  // {store_file()} to show that no quarantined copy or leftover temporary file was created.
  std::vector<fs::path> folder_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(store_file().parent_path()))
      out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // tmp_ is declared before app_, so it is constructed first and app_ is built from a folder that
  // already exists.
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
};

// A read of a store that was never written creates its folder (local_store_path does) but no
// index.json: reading a missing file yields an empty store without writing one.
TEST_F(RecordStoreTest, ListingANeverWrittenStoreCreatesOnlyItsFolder) {
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_TRUE(fs::is_directory(store_file().parent_path()));
  EXPECT_TRUE(folder_entries().empty());
}

// Per the header, a removal rewrites the file even when nothing matched, so a missing file becomes
// the empty array, written without a trailing newline.
TEST_F(RecordStoreTest, RemovingFromAMissingFileWritesAnEmptyArray) {
  ASSERT_TRUE(remove_store_value(app_, kStore, "x").ok());
  EXPECT_EQ(file_text(), "[]");
}

// The written form sorts members by name, indents by two spaces, leaves "/" unescaped and ends
// without a newline, as the expected text shows.
TEST_F(RecordStoreTest, SavedFileHasTheWrittenForm) {
  // Members given as b, a, id are written as a, b, id.
  Json record = Json::object();
  record["b"] = 2;
  record["a"] = "x/y";
  record["id"] = "r1";
  ASSERT_TRUE(save_store_value(app_, kStore, record).ok());
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"a\": \"x/y\",\n"
            "    \"b\": 2,\n"
            "    \"id\": \"r1\"\n"
            "  }\n"
            "]");
}

// Removing an absent id forces a full rewrite of what was parsed. The expected text shows what
// survives the round trip: 3.0 keeps its ".0", the largest unsigned and smallest signed 64-bit
// integers stay exact, 1e300 becomes 1e+300, "\/" becomes "/", U+0001 stays escaped while DEL
// (0x7F) and non-ASCII text are written raw, and the rows 7 and "text" keep their places.
TEST_F(RecordStoreTest, RewriteKeepsNumbersAndTextAsRead) {
  write_file(store_file(),
             R"([{"id":"n","f":3.0,"i":3,"u":18446744073709551615,"s":-9223372036854775808,)"
             R"("e":1e300,"t":"\u0001\u007f\/é中\"\\\n\t\b\f\r","a":[],"o":{}},)"
             R"( 7, "text", {"id":"m","createdAt":"2025"}])");
  ASSERT_TRUE(remove_store_value(app_, kStore, "absent").ok());
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"a\": [],\n"
            "    \"e\": 1e+300,\n"
            "    \"f\": 3.0,\n"
            "    \"i\": 3,\n"
            "    \"id\": \"n\",\n"
            "    \"o\": {},\n"
            "    \"s\": -9223372036854775808,\n"
            "    \"t\": \"\\u0001\x7F/é中\\\"\\\\\\n\\t\\b\\f\\r\",\n"
            "    \"u\": 18446744073709551615\n"
            "  },\n"
            "  7,\n"
            "  \"text\",\n"
            "  {\n"
            "    \"createdAt\": \"2025\",\n"
            "    \"id\": \"m\"\n"
            "  }\n"
            "]");
}

// One file content fed to read_array, with the failure text it should produce, or an empty reason
// when the content must read as an empty store.
struct UnreadableCase {
  const char* name;
  std::string bytes;
  // Empty: the file reads as an empty store and stays as it is. Otherwise
  // the file is damaged: moved aside, and the first read fails with this.
  std::string reason;
};

TEST(RecordStoreFiles, UnreadableFiles) {
  const UnreadableCase cases[] = {
      {"blank", " \n\t \r\n ", ""},
      {"unicode blanks", "\xC2\xA0\xE3\x80\x80\n", ""},
      {"object", "{}", "expected a JSON array, found an object at line 1 column 1"},
      {"null", " null", "expected a JSON array, found null at line 1 column 2"},
      {"string", "\n\"[]\"", "expected a JSON array, found a string at line 2 column 1"},
      {"unterminated array", "[{\"id\":\"a\"}",
       "syntax error while parsing array - unexpected end of input; expected ']' at line 1 "
       "column 12"},
      {"trailing text", "[]\n]",
       "syntax error while parsing value - unexpected ']'; expected end of input at line 2 "
       "column 1"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "unexpected byte-order mark at line 1 column 1"},
      {"invalid UTF-8", "[{\"id\":\"\xFF\"}]", "stream did not contain valid UTF-8"},
      {"empty file", "", "the file is empty"},
      {"nested too deep", std::string(513, '[') + std::string(513, ']'),
       "JSON nested deeper than 512 levels"},
  };
  FakeClock clock(kTime);
  const std::string stamp = format_local(kTime, "%Y%m%d-%H%M%S");
  ASSERT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}-[0-9]{6}")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    AppPaths app = AppPaths::under(tmp.path());
    fs::path file = tmp.path() / "data" / kStore / "index.json";
    fs::path preserved = file.string() + ".corrupt-" + stamp;
    write_file(file, c.bytes);
    // The clock only names the quarantined copy; it plays no part in reading a good file.
    Result<std::vector<Json>> r = read_array(file, clock);
    // A blank file must be left exactly as written, not quarantined or rewritten.
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->empty());
      EXPECT_EQ(read_file(file), c.bytes);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Damaged files are reported as kCorruption, not as a generic error, so callers can tell them
    // apart from I/O failures.
    EXPECT_EQ(r.status().code(), StatusCode::kCorruption);
    EXPECT_EQ(r.error(), "Local store " + file.string() + " is unreadable (" + c.reason +
                             "); preserved as " + preserved.string());
    // The damaged file was moved, not copied: it is gone from its place and the preserved copy
    // holds the original bytes unchanged.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(preserved), c.bytes);
    // From then on the store reads as empty, and the next write starts anew.
    Result<std::vector<Json>> next = list_store(app, kStore);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(next->empty());
    ASSERT_TRUE(save_store_value(app, kStore, Json{{"id", "new"}}).ok());
    EXPECT_EQ(read_file(file), "[\n  {\n    \"id\": \"new\"\n  }\n]");
    EXPECT_EQ(read_file(preserved), c.bytes);
  }
}

// The save reads before it writes, so the damaged content (an object, not an array) fails the
// whole save. The file was moved aside and nothing was written in its place.
TEST_F(RecordStoreTest, TheFirstOperationOnAnUnreadableFileFails) {
  write_file(store_file(), "{\"id\":\"a\"}");
  Result<Json> saved = save_store_value(app_, kStore, Json{{"id", "b"}});
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("; preserved as "), std::string::npos) << saved.error();
  EXPECT_FALSE(fs::exists(store_file()));  // nothing was written
}

// The name for this second is already taken, so the damaged file goes to the same name plus "-2"
// and the older copy keeps its content. "nul" is an incomplete literal, so it fails to parse.
TEST_F(RecordStoreTest, AnExistingPreservedCopyIsKept) {
  FakeClock clock(kTime);
  fs::path preserved = store_file().string() + ".corrupt-" + format_local(kTime, "%Y%m%d-%H%M%S");
  write_file(preserved, "older copy");
  write_file(store_file(), "nul");
  Result<std::vector<Json>> r = read_array(store_file(), clock);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("; preserved as " + preserved.string() + "-2"), std::string::npos)
      << r.error();
  EXPECT_EQ(read_file(preserved), "older copy");
  EXPECT_EQ(read_file(preserved.string() + "-2"), "nul");
}

// A 250-byte name plus ".corrupt-" (9 bytes) and the 15-byte stamp is 274 bytes, beyond the usual
// 255-byte limit on a file name, so the rename fails with error 36 (ENAMETOOLONG on Linux).
TEST_F(RecordStoreTest, WhenTheMoveFailsTheFileStaysAndEveryOperationFails) {
  FakeClock clock(kTime);
  // A name with no room for the copy's longer one.
  const fs::path file = store_file().parent_path() / std::string(250, 'x');
  write_file(file, "{}");
  Result<std::vector<Json>> r = read_array(file, clock);
  EXPECT_EQ(r.error(), "Local store " + file.string() +
                           " is unreadable (expected a JSON array, found an object at line 1 "
                           "column 1); could not preserve it (File name too long (os error 36))");
  // Because the move failed, the file stays where it is, and the next read finds the same bytes
  // and fails with the same message; the store does not become empty.
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(read_array(file, clock).error(), r.error());
}

// jan2's stamp sorts above jan1's. "none" has no `createdAt` and "number" has a non-string one, so
// both go last in file order.
TEST_F(RecordStoreTest, ListingIsNewestFirstThenRecordsWithoutStamp) {
  write_file(store_file(), R"([
    {"id":"jan1","createdAt":"2025-01-01T00:00:00.000Z"},
    {"id":"none"},
    {"id":"jan2","createdAt":"2025-01-02T00:00:00.000Z"},
    {"id":"number","createdAt":5}
  ])");
  EXPECT_EQ(listed_ids(),
            (std::vector<std::string>{"\"jan2\"", "\"jan1\"", "\"none\"", "\"number\""}));
}

// Stamps compare as bytes: "2025-01-01T" outranks "2025-01-01" because it is longer with the same
// start, and "é" (UTF-8 lead byte 0xC3) outranks "T" (0x54). The two equal stamps keep their file
// order because the sort is stable.
TEST_F(RecordStoreTest, ListingKeepsFileOrderForEqualStamps) {
  write_file(store_file(), R"([
    {"id":"first","createdAt":"2025-01-01"},
    {"id":"second","createdAt":"2025-01-01"},
    {"id":"later","createdAt":"2025-01-01T"},
    {"id":"é","createdAt":"2025-01-01\u00e9"}
  ])");
  EXPECT_EQ(listed_ids(),
            (std::vector<std::string>{"\"é\"", "\"later\"", "\"first\"", "\"second\""}));
}

// Rows that are not objects with a string `id` are part of the store: read
// and listed (after every row with a string `createdAt`), kept in their
// place by every save, update and removal, written as they are, and never
// found, replaced or removed by an id. None sets the file aside.
TEST_F(RecordStoreTest, RowsWithoutAStringIdAreKeptAndNeverMatched) {
  // Each row is placed inside the array, so its written lines carry the two-space indent of an
  // array element.
  const struct {
    const char* name;
    const char* row;
    const char* written;  // its lines in the written file
  } cases[] = {
      {"a number", "7", "  7"},
      {"a string", "\"b\"", "  \"b\""},
      {"null", "null", "  null"},
      {"a boolean", "true", "  true"},
      {"an array", "[\"b\"]", "  [\n    \"b\"\n  ]"},
      {"an empty object", "{}", "  {}"},
      {"an object without id", "{\"noid\":1}", "  {\n    \"noid\": 1\n  }"},
      {"a number id", "{\"id\":2}", "  {\n    \"id\": 2\n  }"},
      {"a null id", "{\"id\":null}", "  {\n    \"id\": null\n  }"},
      {"an array id", "{\"id\":[\"b\"]}", "  {\n    \"id\": [\n      \"b\"\n    ]\n  }"},
      {"an object id", "{\"id\":{\"id\":\"b\"}}",
       "  {\n    \"id\": {\n      \"id\": \"b\"\n    }\n  }"},
  };
  // a and b carry stamps, so the listing puts b, then a, then the unstamped row.
  const Json a = Json::parse(R"({"id":"a","createdAt":"2025-01-01"})");
  const Json b = Json::parse(R"({"id":"b","createdAt":"2025-01-02"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json row = Json::parse(c.row);
    // The row is placed between two real records, so every later check can see that it kept its
    // position.
    write_file(store_file(), "[" + a.dump() + "," + c.row + "," + b.dump() + "]");

    // Read in file order and listed after the stamped records; nothing set aside.
    Result<std::vector<Json>> read = read_array(store_file(), FakeClock(kTime));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(Json(*read), Json::array({a, row, b}));
    Result<std::vector<Json>> listed = list_store(app_, kStore);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(Json(*listed), Json::array({b, a, row}));
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{store_file()});

    // Never found by an id: not by "b" (an id inside it), "2", "" or "null".
    for (const std::string id : {"b", "2", "", "null", "7"}) {
      Result<std::optional<Json>> got = get_store_value(app_, kStore, id);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->value_or(Json()), id == "b" ? b : Json()) << id;
    }
    // The number id 2 is not the string "2", so the update finds no record and returns absent.
    Result<std::optional<Json>> missed = update_store_value(app_, kStore, "2", Json{{"x", 1}});
    ASSERT_TRUE(missed.ok() && !missed->has_value());

    // Kept in its place, as it was, by a save, an update and removals.
    const Json a2 = Json::parse(R"({"id":"a","createdAt":"2025-01-01","v":2})");
    ASSERT_TRUE(save_store_value(app_, kStore, a2).ok());
    EXPECT_EQ(file_text(), pretty_json_array({a2, row, b}));
    EXPECT_NE(file_text().find(",\n" + std::string(c.written) + ",\n"), std::string::npos)
        << file_text();
    Result<std::optional<Json>> updated = update_store_value(app_, kStore, "b", Json{{"v", 3}});
    ASSERT_TRUE(updated.ok() && updated->has_value());
    EXPECT_EQ(file_text(), pretty_json_array({a2, row, **updated}));
    // Only "b" matches a record; the other ids match nothing, yet each removal rewrites the file,
    // and the row must survive every rewrite.
    for (const char* id : {"2", "", "null", "7", "b"}) {
      ASSERT_TRUE(remove_store_value(app_, kStore, id).ok());
    }
    EXPECT_EQ(file_text(), pretty_json_array({a2, row}));

    // Written as given, by a plain write and by an edit.
    ASSERT_TRUE(write_array(store_file(), {row, a}).ok());
    EXPECT_EQ(file_text(), pretty_json_array({row, a}));
    // put() replaces only a record with the same string id, so a row without one is appended and
    // the file ends up holding it twice.
    ASSERT_TRUE(modify_records(store_file(), FakeClock(kTime), [&](RecordEdit& edit) {
                  edit.put(row);  // appended: it replaces nothing
                  return Result<bool>(true);
                }).ok());
    EXPECT_EQ(file_text(), pretty_json_array({row, a, row}));
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{store_file()});
  }
}

// Lookup follows the listing order, not the file order: of the two "a" records, the 2025-01-02 one
// lists first, so "new" wins. "A" is a different id, the empty string is a valid id, and "a " is
// not trimmed to match "a".
TEST_F(RecordStoreTest, GetReturnsTheFirstListedRecordOfAnId) {
  write_file(store_file(), R"([
    {"id":"a","createdAt":"2025-01-01","v":"old"},
    {"id":"A","createdAt":"2025-01-03"},
    {"id":"a","createdAt":"2025-01-02","v":"new"},
    {"id":"","v":"empty id"}
  ])");
  Result<std::optional<Json>> a = get_store_value(app_, kStore, "a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((**a)["v"], "new");
  Result<std::optional<Json>> empty = get_store_value(app_, kStore, "");
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ((**empty)["v"], "empty id");
  Result<std::optional<Json>> unknown = get_store_value(app_, kStore, "a ");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
}

// Only the first "b" is replaced; the duplicate after it stays, and the unknown id "c" is appended
// at the end. The save returns the record as given.
TEST_F(RecordStoreTest, SaveReplacesInPlaceOrAppends) {
  write_file(store_file(), R"([{"id":"a","keep":1},{"id":"b","old":true},{"id":"b","dup":1}])");
  Json replacement{{"id", "b"}, {"new", true}};
  Result<Json> saved = save_store_value(app_, kStore, replacement);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, replacement);
  ASSERT_TRUE(save_store_value(app_, kStore, Json{{"id", "c"}}).ok());
  Result<std::vector<Json>> records = read_array(store_file());
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(Json(*records), Json::parse(R"([{"id":"a","keep":1},{"id":"b","new":true},
                                             {"id":"b","dup":1},{"id":"c"}])"));
}

// The id check comes before any read. Had the file been read, "not even JSON" would have been
// quarantined, so its unchanged content shows that nothing was read.
TEST_F(RecordStoreTest, SaveWithoutStringIdWritesNothing) {
  const Json bad[] = {Json{{"id", 7}}, Json{{"title", "x"}}, Json::array({"id"}),
                      Json("id"),      Json(nullptr),        Json{{"id", nullptr}}};
  write_file(store_file(), "not even JSON");  // nothing is read either
  for (const Json& record : bad) {
    Result<Json> r = save_store_value(app_, kStore, record);
    EXPECT_EQ(r.error(), "Record id is required") << record;
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(file_text(), "not even JSON");
}

// The merge is shallow: meta is replaced whole ({"a":1,"b":2} becomes {"c":3}), a null patch value
// is stored as a member rather than deleting it, untouched members such as n remain, and the
// second record with the same id is left alone.
TEST_F(RecordStoreTest, UpdateMergesShallowlyAndStoresNull) {
  write_file(store_file(),
             R"([{"id":"x","title":"t","meta":{"a":1,"b":2},"n":1},{"id":"x","second":true}])");
  Result<std::optional<Json>> merged = update_store_value(
      app_, kStore, "x", Json{{"title", nullptr}, {"meta", {{"c", 3}}}, {"added", "yes"}});
  ASSERT_TRUE(merged.ok() && merged->has_value()) << merged.error();
  Json expected = Json::parse(R"({"id":"x","title":null,"meta":{"c":3},"n":1,"added":"yes"})");
  EXPECT_EQ(**merged, expected);
  Result<std::vector<Json>> records = read_array(store_file());
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], expected);
  EXPECT_TRUE((*records)[0].contains("title"));
  EXPECT_EQ((*records)[1], Json::parse(R"({"id":"x","second":true})"));
}

// The patch may overwrite `id` itself; afterwards the record is found only under its new id.
TEST_F(RecordStoreTest, UpdateMayChangeTheIdAndStamp) {
  write_file(store_file(), R"([{"id":"x","createdAt":"1"}])");
  ASSERT_TRUE(update_store_value(app_, kStore, "x", Json{{"id", "y"}, {"createdAt", "2"}}).ok());
  EXPECT_FALSE(get_store_value(app_, kStore, "x")->has_value());
  EXPECT_EQ(get_store_value(app_, kStore, "y")->value(),
            Json::parse(R"({"id":"y","createdAt":"2"})"));
}

// A missing file stays missing, and with a file present the near misses "X" and "x " match
// nothing; the unchanged modification time shows that no write happened.
TEST_F(RecordStoreTest, UpdateOfAnUnknownIdWritesNothing) {
  Result<std::optional<Json>> missing = update_store_value(app_, kStore, "x", Json{{"a", 1}});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(store_file()));

  const std::string text = R"([{"id":"X"},{"id":"x "}])";
  write_file(store_file(), text);
  fs::file_time_type before = fs::last_write_time(store_file());
  missing = update_store_value(app_, kStore, "x", Json{{"a", 1}});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(file_text(), text);
  EXPECT_EQ(fs::last_write_time(store_file()), before);
}

// The patch is checked before anything is read, so the unparseable file is neither quarantined nor
// changed.
TEST_F(RecordStoreTest, UpdateNeedsAnObjectPatch) {
  write_file(store_file(), "garbage");
  EXPECT_EQ(update_store_value(app_, kStore, "x", Json::array()).error(),
            "Patch must be a JSON object");
  EXPECT_EQ(file_text(), "garbage");
}

// Every record whose id is exactly "a" goes, wherever it stands; "A" and a record with a different
// member "ID" equal to "a" stay.
TEST_F(RecordStoreTest, RemoveDropsEveryRecordOfTheId) {
  write_file(store_file(),
             R"([{"id":"a"},{"id":"b"},{"id":"A"},{"id":"a","x":1},{"id":"b","ID":"a"}])");
  ASSERT_TRUE(remove_store_value(app_, kStore, "a").ok());
  Result<std::vector<Json>> records = read_array(store_file());
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(Json(*records), Json::parse(R"([{"id":"b"},{"id":"A"},{"id":"b","ID":"a"}])"));
}

// With no application-data folder, every operation stops at the path step with the same message;
// remove_store_value returns a plain Status, hence message() instead of error().
TEST(RecordStoreFiles, UnknownApplicationDataFolder) {
  AppPaths app(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(app_data_dir(app).error(), "unknown path");
  EXPECT_EQ(list_store(app, kStore).error(), "unknown path");
  EXPECT_EQ(get_store_value(app, kStore, "a").error(), "unknown path");
  EXPECT_EQ(save_store_value(app, kStore, Json{{"id", "a"}}).error(), "unknown path");
  EXPECT_EQ(update_store_value(app, kStore, "a", Json::object()).error(), "unknown path");
  EXPECT_EQ(remove_store_value(app, kStore, "a").message(), "unknown path");
}

// app_data_dir creates x/y/data with all its parents; local_store_path adds the store folder but
// not index.json. A path through a regular file then fails with the OS text for ENOTDIR (20).
TEST(RecordStoreFiles, AppDataFolderIsCreatedWithParents) {
  TempDir tmp;
  AppPaths app(tmp.path() / "x" / "y" / "data", std::nullopt, std::nullopt);
  Result<fs::path> dir = app_data_dir(app);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs::is_directory(*dir));
  Result<fs::path> store = local_store_path(app, "recording-card");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(*store, tmp.path() / "x" / "y" / "data" / "recording-card" / "index.json");
  EXPECT_TRUE(fs::is_directory(store->parent_path()));
  EXPECT_FALSE(fs::exists(*store));

  write_file(tmp.path() / "file", "");
  EXPECT_EQ(
      app_data_dir(AppPaths(tmp.path() / "file" / "data", std::nullopt, std::nullopt)).error(),
      "Not a directory (os error 20)");
}

// kTime has no sub-second part, so the fraction is ".000"; after 7 ms it reads ".007", padded to
// three digits. The real stamp is 24 characters: 19 for the date and time, 4 for the fraction and
// 1 for "Z".
TEST(RecordStoreTime, NowHasMillisecondsAndZ) {
  FakeClock clock(kTime);
  EXPECT_EQ(now(clock), "2025-01-31T08:15:09.000Z");
  clock.advance(std::chrono::milliseconds(7));
  EXPECT_EQ(now(clock), "2025-01-31T08:15:09.007Z");
  std::string real = now();
  EXPECT_EQ(real.size(), 24u);
  EXPECT_TRUE(std::regex_match(real, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

// NBSP, the ideographic space and CRLF count as white space: they are trimmed at the ends, and
// inner runs such as "\n\t " or NBSP plus EM SPACE collapse to one blank. ZERO WIDTH SPACE is kept
// as it is, and every non-string value gives "".
TEST(RecordStoreText, ValueText) {
  const Json with_spaces(" \t\n two \n\t words\u3000\u00a0\r\n");
  const Json nbsp_inside("a\u00a0\u2003b");
  const Json not_space("\u200bx\u200b");  // ZERO WIDTH SPACE is not white space
  const Json number(5), null(nullptr), array = Json::array({"a"}), object = Json{{"a", "b"}};
  EXPECT_EQ(value_text(&with_spaces), "two words");
  EXPECT_EQ(value_text(&nbsp_inside), "a b");
  EXPECT_EQ(value_text(&not_space), "\u200bx\u200b");
  EXPECT_EQ(value_text(&number), "");
  EXPECT_EQ(value_text(&null), "");
  EXPECT_EQ(value_text(&array), "");
  EXPECT_EQ(value_text(&object), "");
  EXPECT_EQ(value_text(nullptr), "");
}

// Sets the file's modification time to `sec`.`nsec`.
void set_mtime(const fs::path& path, const timespec& when) {
  // Both the access and the modification times are set to `when`; ASSERT_EQ is allowed here only
  // because the function returns void, and on failure it returns early.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat stat_of(const fs::path& path) {
  // Zero-initialised, so a failed stat is reported by EXPECT_EQ and yields all-zero fields instead
  // of garbage.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

TEST_F(RecordStoreTest, ChangesByAnotherProgramAreSeen) {
  // Each outside change keeps all but one part of the file's identity.
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const struct stat&)> change;
  };
  // Each case keeps the size, modification time and inode except for one part. The second case is
  // safe from a stale match because the process keeps open the version it wrote, so that inode
  // number cannot be handed to either replacement.
  const std::vector<Case> cases = {
      {"replaced: same size and time, new inode",
       [](const fs::path& file, const struct stat& old) {
         const fs::path temp = file.string() + ".new";
         // Replacing "a" with "b" keeps the byte count, so only the inode differs from what the
         // store recorded.
         write_file(temp, read_file(file).replace(read_file(file).find("\"a\""), 3, "\"b\""));
         set_mtime(temp, old.st_mtim);
         fs::rename(temp, file);
       }},
      {"replaced twice in one clock tick: the second may take the inode the first freed",
       [](const fs::path& file, const struct stat& old) {
         const std::string text = read_file(file);
         for (const char* v : {"\"c\"", "\"b\""}) {
           const fs::path temp = file.string() + ".new";
           write_file(temp, std::string(text).replace(text.find("\"a\""), 3, v));
           set_mtime(temp, old.st_mtim);
           fs::rename(temp, file);
         }
       }},
      {"changed in place: same size, one nanosecond later",
       [](const fs::path& file, const struct stat& old) {
         std::string text = read_file(file);
         text.replace(text.find("\"a\""), 3, "\"b\"");
         // Opening with in|out does not truncate, so this overwrites the bytes in place and keeps
         // the inode; the size is unchanged because "b" replaces "a".
         std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << text;
         timespec later = old.st_mtim;
         // Adding 1 ns carries into the next second when tv_nsec reaches 1000000000, keeping the
         // timespec valid.
         if (++later.tv_nsec == 1000000000) later = {later.tv_sec + 1, 0};
         set_mtime(file, later);
       }},
      {"changed in place: same time, other size",
       [](const fs::path& file, const struct stat& old) {
         std::string text = read_file(file);
         // "bb" is one byte longer, so only the size differs once the modification time is put
         // back.
         text.replace(text.find("\"a\""), 3, "\"bb\"");
         write_file(file, text);
         set_mtime(file, old.st_mtim);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each iteration starts from the process's own write, so the parsed copy is current; the get
    // on the next line is served from that copy.
    ASSERT_TRUE(save_store_value(app_, kStore, Json{{"id", "r1"}, {"v", "a"}}).ok());
    ASSERT_EQ((*get_store_value(app_, kStore, "r1"))->at("v"), "a");  // the parsed copy
    // The change is made behind the store's back; the next get must notice the changed identity
    // and parse again.
    c.change(store_file(), stat_of(store_file()));
    Result<std::optional<Json>> seen = get_store_value(app_, kStore, "r1");
    ASSERT_TRUE(seen.ok() && seen->has_value());
    EXPECT_NE((**seen)["v"], "a");
  }
}

TEST_F(RecordStoreTest, OwnWritesAreServedWithoutReadingTheFileAgain) {
  ASSERT_TRUE(save_store_value(app_, kStore, Json{{"id", "r1"}, {"v", "kept"}}).ok());
  // Garbage of the same size with the identity put back: only a re-read
  // would see it.
  const struct stat before = stat_of(store_file());
  // The in-place overwrite keeps the inode and size, and the restored modification time completes
  // the identity, so only an actual re-read could see the '#' bytes.
  std::string text = read_file(store_file());
  std::ofstream(store_file(), std::ios::in | std::ios::out | std::ios::binary)
      << std::string(text.size(), '#');
  set_mtime(store_file(), before.st_mtim);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"\"r1\""});
  // A real change is read again (and found unreadable).
  write_file(store_file(), "#");
  EXPECT_FALSE(list_store(app_, kStore).ok());
}

// The held pointer keeps the records as they were read; later writes swap in a new parsed copy
// instead of changing the shared one.
TEST_F(RecordStoreTest, SharedRecordsStayAsReadWhileTheStoreChanges) {
  ASSERT_TRUE(save_store_value(app_, kStore, Json{{"id", "r1"}}).ok());
  Result<std::shared_ptr<const std::vector<Json>>> held = read_store(app_, kStore);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(save_store_value(app_, kStore, Json{{"id", "r2"}}).ok());
  ASSERT_TRUE(update_store_value(app_, kStore, "r1", Json{{"x", 1}}).ok());
  EXPECT_EQ(ids(**held), std::vector<std::string>{"\"r1\""});
  EXPECT_FALSE((**held)[0].contains("x"));
  EXPECT_EQ(ids(*read_array(store_file())), (std::vector<std::string>{"\"r1\"", "\"r2\""}));
}

TEST_F(RecordStoreTest, ModifyWritesOnlyAChange) {
  ASSERT_TRUE(save_store_value(app_, kStore, Json{{"id", "r1"}}).ok());
  const struct stat before = stat_of(store_file());
  // Returning false means nothing changed, so no file is written.
  EXPECT_TRUE(modify_store(store_file(), SystemClock(), [](std::vector<Json>&) -> Result<bool> {
                return false;
              }).ok());
  // The change clears the records and then fails; the cleared vector must neither be written nor
  // left as the kept copy, which the same inode and the listing confirm.
  Status failed =
      modify_store(store_file(), SystemClock(), [](std::vector<Json>& r) -> Result<bool> {
        r.clear();
        return Error("no");
      });
  EXPECT_EQ(failed.message(), "no");
  EXPECT_EQ(stat_of(store_file()).st_ino, before.st_ino);  // never replaced
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"\"r1\""});
  // Returning true writes the appended record after r1.
  ASSERT_TRUE(modify_store(store_file(), SystemClock(), [](std::vector<Json>& r) -> Result<bool> {
                r.push_back(Json{{"id", "r2"}});
                return true;
              }).ok());
  EXPECT_EQ(ids(*read_array(store_file())), (std::vector<std::string>{"\"r1\"", "\"r2\""}));
}

// Each step changes the store through one of its writers and the expected
// records alike; after every step the file must be exactly the whole
// records serialised afresh, so a kept text that no longer fits its record
// shows as a difference.
TEST_F(RecordStoreTest, WritesOfSomeRecordsGiveTheBytesOfWritingAll) {
  const fs::path file = store_file();
  std::vector<Json> expected;
  for (int i = 0; i < 6; ++i) {
    expected.push_back(Json{{"id", "r" + std::to_string(i)},
                            {"n", i},
                            {"tags", Json::array({"a", i})},
                            {"nested", Json{{"x", 0.5}, {"y", nullptr}}}});
  }
  ASSERT_TRUE(write_array(file, expected).ok());
  // A reader holding the records makes the next change work on a copy.
  std::shared_ptr<const std::vector<Json>> held;
  // Wraps modify_records for steps that always report a change.
  const auto edit = [&](const std::function<void(RecordEdit&)>& step) {
    return modify_records(file, SystemClock(), [&](RecordEdit& e) -> Result<bool> {
      step(e);
      return true;
    });
  };
  const std::vector<std::pair<const char*, std::function<Status()>>> steps = {
      {"save in the middle",
       [&] {
         expected[2] = Json{{"id", "r2"}, {"n", "two"}};
         return save_store_value(app_, kStore, expected[2]).status();
       }},
      {"update a member",
       [&] {
         expected[4]["n"] = 40;
         return update_store_value(app_, kStore, "r4", Json{{"n", 40}}).status();
       }},
      {"same number, other kind",
       [&] {
         // 1 and 1.0 are equal to Json's ==, but their written forms differ ("1" and "1.0"), so
         // the kept text must not be reused.
         expected[1]["n"] = 1.0;
         return update_store_value(app_, kStore, "r1", Json{{"n", 1.0}}).status();
       }},
      {"append",
       [&] {
         expected.push_back(Json{{"id", "r6"}});
         return save_store_value(app_, kStore, expected.back()).status();
       }},
      {"one session: two writes, then an edit left unwritten",
       [&] {
         // The session needs the lock held from open() onward. The last change is never written,
         // so the next step must not find it in the file or in the parsed copy; expected is left
         // without it.
         auto lock = lock_store(file);
         Result<StoreSession> session = StoreSession::open(file, SystemClock());
         if (!session.ok()) return session.status();
         expected[0]["n"] = "once";
         session->edit().change(0)["n"] = "once";
         KAVRO_RETURN_IF_ERROR(session->write());
         expected.push_back(Json{{"id", "r7"}});
         session->edit().put(expected.back());
         KAVRO_RETURN_IF_ERROR(session->write());
         session->edit().change(1)["n"] = "never written";
         return Status::Ok();
       }},
      {"remove from the start",
       [&] {
         // Removing the first record shifts every position, so each kept text has to follow its
         // record, not its index.
         expected.erase(expected.begin());
         return remove_store_value(app_, kStore, "r0");
       }},
      {"change through the edit, with a reader holding the records",
       [&] {
         // A reader still holds the records, so the edit works on a copy. After r0's removal, r4
         // sits at index 3; -0.0 is written apart from 0.5, and it must be written as a change.
         held = *read_store(app_, kStore);
         expected[3]["nested"]["x"] = -0.0;
         return edit([](RecordEdit& e) { e.change(*e.find_id("r4"))["nested"]["x"] = -0.0; });
       }},
      {"remove through the edit",
       [&] {
         // Releasing the held records lets the next edit take the parsed copy over instead of
         // copying it.
         held.reset();
         std::erase_if(expected, [](const Json& r) { return r["id"] == "r3"; });
         return edit(
             [](RecordEdit& e) { e.remove_if([](const Json& r) { return r["id"] == "r3"; }); });
       }},
      {"change every record",
       [&] {
         for (Json& r : expected) r["all"] = 1;
         // modify_store exposes the raw vector, so every record is treated as changed and
         // serialised anew.
         return modify_store(file, SystemClock(), [](std::vector<Json>& records) -> Result<bool> {
           for (Json& r : records) r["all"] = 1;
           return true;
         });
       }},
      {"whole array with an insert at the front and a change at the end",
       [&] {
         // A record inserted at the front shifts all the others, and the last record changes,
         // which tests write_array's reuse of kept text from the start and the end.
         expected.insert(expected.begin(), Json{{"id", "first"}});
         expected.back()["n"] = "last";
         return write_array(file, expected);
       }},
      {"whole array of other kinds of the same values",
       [&] {
         for (Json& r : expected) {
           // Turning 1 into 1.0 keeps the records equal by == but changes their bytes, so the kept
           // text must be dropped.
           if (r.contains("all")) r["all"] = 1.0;  // equal to 1 for Json's ==
         }
         return write_array(file, expected);
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    Status done = step();
    ASSERT_TRUE(done.ok()) << done.message();
    // After each step the file must be byte-identical to serialising all expected records, and the
    // parsed copy must equal them too.
    EXPECT_EQ(file_text(), pretty_json_array(expected));
    EXPECT_EQ(*read_array(file), expected);  // the parsed copy the process keeps
  }
  // What another program reads back is what was written.
  write_file(file, file_text());
  EXPECT_EQ(*read_array(file), expected);
}

TEST_F(RecordStoreTest, ConcurrentSavesOfDistinctIdsLoseNone) {
  // 8 threads × 25 saves give 200 distinct ids; updates at i = 4, 9, 14, 19, 24 give 5 per thread,
  // 40 in all.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread reaches the store through its own (equivalent) path.
      AppPaths app = AppPaths::under(t % 2 ? tmp_.path() : tmp_.path() / "." / "");
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(save_store_value(app, kStore, Json{{"id", id}, {"createdAt", now()}}).ok());
        if (i % 5 == 4) {
          EXPECT_TRUE(update_store_value(app, kStore, id, Json{{"updated", true}})->has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  Result<std::vector<Json>> records = read_array(store_file());
  ASSERT_TRUE(records.ok()) << records.error();
  std::set<std::string> seen;
  int updated = 0;
  for (const Json& r : *records) {
    seen.insert(r["id"].get<std::string>());
    updated += r.contains("updated") ? 1 : 0;
  }
  // 200 distinct ids and exactly 200 records mean no save was lost and none was duplicated; 40
  // updated records mean no update was lost to a concurrent save.
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  EXPECT_EQ(records->size(), size_t{kThreads * kEach});
  EXPECT_EQ(updated, kThreads * kEach / 5);
}

}  // namespace
}  // namespace kavro::store
