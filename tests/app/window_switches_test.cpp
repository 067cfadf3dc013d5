// The window's switches in their file beside the station's settings.
#include "app/window_switches.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/files.h"

namespace tamblin {
namespace {

TEST(WindowSwitches, ReadAsWrittenAndDefaultWhenUnclear) {
  struct Case {
    const char* Text;  // the file's content; null: no file
    bool Verify;
  };
  // The switch goes on for the exact line VerifyDrives=1, wherever it stands and with or without a
  // line end. Blanks around the sign or another word leave it off.
  const Case cases[] = {
      {nullptr, false},
      {"VerifyDrives=1\n", true},
      {"VerifyDrives=1\r\n", true},  // edited on Windows
      {"# a note\nOther=1\nVerifyDrives=1", true},
      {"VerifyDrives=0\n", false},
      {"VerifyDrives=yes\n", false},
      {"VerifyDrives = 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text ? c.Text : "(no file)");
    testing::TempDir dir;
    // The folder is new for each case, so a null text really means no file. The unnamed stream
    // closes at the end of this statement, before the load.
    if (c.Text) std::ofstream(dir.Path() / kWindowSwitchesFileName) << c.Text;
    EXPECT_EQ(LoadWindowSwitches(dir.Path()).VerifyDrives, c.Verify);
  }
}

TEST(WindowSwitches, SavedSwitchesLoadBackAndAFailedSaveSaysWhy) {
  testing::TempDir dir;
  std::string error;
  // On comes before off because off is also the default: only the replacing of a saved 1 shows
  // that a 0 is written.
  for (bool on : {true, false}) {
    ASSERT_TRUE(SaveWindowSwitches(dir.Path(), {.VerifyDrives = on}, &error)) << error;
    EXPECT_EQ(LoadWindowSwitches(dir.Path()).VerifyDrives, on);
  }
  EXPECT_FALSE(SaveWindowSwitches(dir.Path() / "missing", {.VerifyDrives = true}, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace tamblin
