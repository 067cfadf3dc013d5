// Drives kept in a folder, and bays of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/nand_pattern.h"
#include "sim/bay.h"
#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-sim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FolderTest, FlashSurvivesBetweenRuns) {
  DriveDescription d = SmallDrive();
  d.BlocksPerChip = 4096;  // 128 MB
  std::string error;
  std::vector<uint8_t> data = Bytes(64 * 1024, 1);
  {
    auto drive = VirtualDrive::Create(dir_ / "d1", d, &error);
    ASSERT_TRUE(drive) << error;
    EXPECT_FALSE(VirtualDrive::Create(dir_ / "d1", d, &error));  // already there
    Host host(*drive);
    EnterLoader(*drive);
    uint8_t status[16];
    ASSERT_EQ(host.BlockTest(50, 1, 0x88, 51, status), 0u);
    ASSERT_EQ(host.RawWrite(3000 * 64, data), 0u);  // blocks 3000 and 3001
    ASSERT_EQ(host.RawWrite(77 * 64 + 5, std::span<const uint8_t>(data).first(512)), 0u);
    drive->SetEraseLimit(60, 1);
    ASSERT_EQ(host.Erase(60, 1), 0u);
    ASSERT_TRUE(drive->Flush(&error)) << error;
    // Erased after the flush: its sectors must not come back from the file.
    ASSERT_EQ(host.Erase(3001, 1), 0u);
  }  // closing writes the rest

  // Only the written sectors take space.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "d1" / "flash.dat").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{4096} * 64 * 512);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);

  auto drive = VirtualDrive::Open(dir_ / "d1", &error);
  ASSERT_TRUE(drive) << error;
  EXPECT_EQ(drive->Mode(), BootMode::Loader);  // booted from the kept block 0
  Host host(*drive);
  std::vector<uint8_t> out(64 * 512);
  ASSERT_EQ(host.RawRead(3000 * 64, out), 0u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  ASSERT_EQ(host.RawRead(3001 * 64, out), 0u);
  EXPECT_TRUE(AllEqual(out, 0xFF));
  ASSERT_EQ(host.RawRead(50 * 64, out), 0u);
  std::vector<uint8_t> pattern(out.size());
  FillPatternSequence(pattern, 51);
  EXPECT_EQ(out, pattern);
  std::vector<uint8_t> sectors(3 * 512);
  ASSERT_EQ(host.RawRead(77 * 64 + 4, sectors), 0u);
  EXPECT_TRUE(
      std::all_of(sectors.begin(), sectors.begin() + 512, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(sectors.begin() + 512, sectors.begin() + 1024, data.begin()));
  EXPECT_EQ(drive->GrownBadBlocks(), std::vector<uint32_t>{60});
  EXPECT_EQ(drive->EraseCount(60), 1u);

  // Erasing gives the space back.
  auto used = [this] {
    struct stat s {};
    EXPECT_EQ(::stat((dir_ / "d1" / "flash.dat").c_str(), &s), 0);
    return static_cast<uint64_t>(s.st_blocks) * 512;
  };
  uint64_t before = used();
  ASSERT_GE(before, 32u * 1024);
  ASSERT_EQ(host.Erase(3000, 1), 0u);
  ASSERT_TRUE(drive->Flush(&error)) << error;
  EXPECT_LE(used(), before - 32 * 1024);
}

// A damaged drive folder is an error that names the damaged file, never a drive that opens
// blank or different.
TEST_F(FolderTest, DamagedStateIsReportedNotGuessed) {
  auto put = [](const fs::path& file, const std::string& text, bool append = false) {
    std::ofstream(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
  };
  // Changes one thing in the drive's own description, so the rest still fits its flash.
  auto edit = [&](const fs::path& d, const std::function<void(nlohmann::json&)>& change) {
    std::ifstream in(d / kDescriptionFileName);
    nlohmann::json j = nlohmann::json::parse(in);
    change(j);
    put(d / kDescriptionFileName, j.dump());
  };
  struct Case {
    const char* What;
    std::function<void(const fs::path&)> Damage;
    const char* File;
    const char* Why;
  };
  const Case cases[] = {
      {"garbage state", [&](const fs::path& d) { put(d / "flash.state", "garbage"); },
       "flash.state", "not a flash state"},
      {"state lost", [](const fs::path& d) { fs::remove(d / "flash.state"); }, "flash.state",
       "missing"},
      {"state with bytes after its records",
       [&](const fs::path& d) { put(d / "flash.state", "more", true); }, "flash.state", "damaged"},
      {"no blocks",
       [&](const fs::path& d) { edit(d, [](nlohmann::json& j) { j["blocksPerChip"] = 0; }); },
       "drive.json", "blocks per chip"},
      {"block size wraps",
       [&](const fs::path& d) {
         edit(d, [](nlohmann::json& j) {
           j["pagesPerBlock"] = 2;
           j["sectorsPerPage"] = 0x80000000u;
         });
       },
       "drive.json", "512 KB"},
      {"serial with a zero byte",
       [&](const fs::path& d) {
         edit(d, [](nlohmann::json& j) { j["usb"]["serial"] = std::string("12\0", 3); });
       },
       "drive.json", "serial"},
      {"empty description", [&](const fs::path& d) { put(d / kDescriptionFileName, ""); },
       "drive.json", "not valid JSON"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path folder = dir_ / ("d" + std::to_string(++n));
    std::string error;
    ASSERT_TRUE(VirtualDrive::Create(folder, SmallDrive(), &error)) << error;
    c.Damage(folder);
    error.clear();
    EXPECT_FALSE(VirtualDrive::Open(folder, &error)) << c.What;
    EXPECT_NE(error.find((folder / c.File).string()), std::string::npos) << c.What << ": " << error;
    EXPECT_NE(error.find(c.Why), std::string::npos) << c.What << ": " << error;
  }
}

// A description that cannot be written as JSON fails cleanly and leaves no file behind.
TEST_F(FolderTest, DescriptionThatCannotBeSavedLeavesNothing) {
  DriveDescription d = SmallDrive();
  d.Manufacturer = "\xFF";
  std::string error;
  EXPECT_FALSE(SaveDescription(dir_ / "drive.json", d, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(VirtualDrive::Create(dir_ / "d", d, &error));
  EXPECT_NE(error.find("manufacturer"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

// A drive that lost its description stays in the bay, so using it says what is wrong.
TEST_F(FolderTest, BayKeepsADriveThatLostItsDescription) {
  Bay bay(dir_ / "bay");
  std::string error;
  ASSERT_TRUE(bay.Create(2, SmallDrive(), &error)) << error;
  fs::remove(dir_ / "bay" / "drive02" / kDescriptionFileName);
  EXPECT_EQ(bay.List(), (std::vector<std::string>{"drive01", "drive02"}));
  EXPECT_FALSE(bay.Open("2", &error));
  EXPECT_NE(error.find("drive02/drive.json"), std::string::npos) << error;
  ASSERT_TRUE(bay.Create(1, SmallDrive(), &error)) << error;
  EXPECT_TRUE(fs::exists(dir_ / "bay" / "drive03")) << "the damaged drive's folder is not reused";
}

TEST_F(FolderTest, BayCreatesListsAndOpensDrives) {
  Bay bay(dir_ / "bay");
  std::string error;
  ASSERT_TRUE(bay.Create(3, SmallDrive(), &error)) << error;
  ASSERT_TRUE(bay.Create(1, SmallDrive(), &error)) << error;
  EXPECT_EQ(bay.List(), (std::vector<std::string>{"drive01", "drive02", "drive03", "drive04"}));
  auto two = bay.Open("2", &error);
  ASSERT_TRUE(two) << error;
  auto three = bay.Open("drive03", &error);
  ASSERT_TRUE(three) << error;
  EXPECT_EQ(two->Identity().Serial, "0000000000000002");
  EXPECT_EQ(three->Identity().Serial, "0000000000000003");
  EXPECT_FALSE(bay.Open("9", &error));
  EXPECT_NE(error.find("no drive"), std::string::npos);
}

}  // namespace
}  // namespace tamblin::sim::testing
