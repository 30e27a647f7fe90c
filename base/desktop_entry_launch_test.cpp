// base/desktop_entry_launch_test.cpp
// A desktop entry's command line with a file given: the file's field codes
// carry it as one word each, the path or its URI, whatever characters it
// has; without a file they drop out. (Starting the program, and the other
// field codes, are the settings opener's and the folder reveal's tests.)
#include "base/desktop_entry_launch.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kavro {
namespace {

TEST(DesktopEntryCommandLine, FillsInTheFileAsOneWord) {
  testing::TempDir dir;
  const std::string file = (dir / "it's \"my\" $(recordings)").string();
  const std::string uri = "file://" + dir.path().string() + "/it's%20%22my%22%20$(recordings)";
  struct Case {
    std::string exec;
    std::string file;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"sh %f", file, {"sh", file}},
      {"sh --new-window %U", file, {"sh", "--new-window", uri}},
      {"sh %F --select", file, {"sh", file, "--select"}},
      {"sh %u", "", {"sh"}},
      {"sh", file, {"sh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec + " with \"" + c.file + "\"");
    const std::filesystem::path entry_file = dir / "files.desktop";
    testing::write_file(entry_file,
                        "[Desktop Entry]\nType=Application\nName=Files\nExec=" + c.exec + "\n");
    GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(entry_file.c_str());
    ASSERT_NE(entry, nullptr);
    Result<std::vector<std::string>> argv = desktop_entry_command_line(entry, c.file);
    g_object_unref(entry);
    ASSERT_TRUE(argv.ok()) << argv.error();
    EXPECT_EQ(*argv, c.argv);
  }
}

}  // namespace
}  // namespace kavro
