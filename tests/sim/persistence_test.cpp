// Drives kept in a folder, and bays of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/nand_pattern.h"
#include "sim/bay.h"
#include "sim/nand_flash.h"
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

// Every command is kept as it ends: a process killed without closing its drive leaves what
// its commands did, and only that.
TEST_F(FolderTest, KilledProcessLeavesWhatItsCommandsDid) {
  const fs::path folder = dir_ / "d1";
  std::string error;
  const std::vector<uint8_t> data = Bytes(64 * 1024, 1);
  const std::vector<uint8_t> saved = Bytes(32 * 512, 2);
  {
    auto drive = VirtualDrive::Create(folder, SmallDrive(), &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_EQ(Host(*drive).RawWrite(200 * 64, saved), 0u);  // block 200, in flash.state
  }
  std::vector<uint8_t> state_before;
  {
    std::ifstream in(folder / "flash.state", std::ios::binary);
    state_before.assign(std::istreambuf_iterator<char>(in), {});
  }

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Any step that fails exits plainly, which the parent tells from the kill.
    auto drive = VirtualDrive::Open(folder, &error);
    if (!drive) ::_exit(2);
    EnterLoader(*drive);
    Host host(*drive);
    uint8_t status[16];
    bool ok = host.BlockTest(50, 2, 0x88, 51, status) == 0 &&  // blocks 50 and 51
              host.RawWrite(51 * 64 + 3, std::span<const uint8_t>(data).first(512)) == 0 &&
              host.RawWrite(100 * 64, data) == 0 &&  // blocks 100 and 101
              host.RawWrite(100 * 64, std::span<const uint8_t>(saved).first(512)) == 0 &&
              host.Erase(101, 1) == 0 && host.Erase(200, 1) == 0;
    drive->SetEraseLimit(60, 1);
    ok = ok && host.Erase(60, 1) == 0;
    if (!ok) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child failed before it was killed: exit " << WEXITSTATUS(status);

  // Nothing was saved: it is all in the journal.
  {
    std::ifstream in(folder / "flash.state", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), state_before);
  }
  EXPECT_GT(fs::file_size(folder / "flash.journal"), 0u);

  auto drive = VirtualDrive::Open(folder, &error);
  ASSERT_TRUE(drive) << error;
  EXPECT_EQ(drive->Mode(), BootMode::Loader);  // the system area the child wrote
  Host host(*drive);
  std::vector<uint8_t> block(64 * 512);
  ASSERT_EQ(host.RawRead(50 * 64, block), 0u);
  std::vector<uint8_t> pattern(block.size());
  FillPatternSequence(pattern, 51);
  EXPECT_EQ(block, pattern);
  // A pattern block programmed in one sector keeps its pattern in the others.
  ASSERT_EQ(host.RawRead(51 * 64, block), 0u);
  std::vector<uint8_t> expected = pattern;
  for (size_t i = 0; i < 512; ++i) expected[3 * 512 + i] &= data[i];
  EXPECT_EQ(block, expected);
  // Programmed twice: the bits both left set.
  ASSERT_EQ(host.RawRead(100 * 64, block), 0u);
  expected.assign(data.begin(), data.begin() + 32 * 1024);
  for (size_t i = 0; i < 512; ++i) expected[i] &= saved[i];
  EXPECT_EQ(block, expected);
  for (uint32_t erased : {101u, 200u}) {
    ASSERT_EQ(host.RawRead(erased * 64, block), 0u);
    EXPECT_TRUE(AllEqual(block, 0xFF)) << "block " << erased;
  }
  EXPECT_EQ(drive->GrownBadBlocks(), std::vector<uint32_t>{60});
  EXPECT_EQ(drive->EraseCount(200), 1u);

  // Closing it folds the journal into flash.state, gives the space of the blocks erased
  // back (32 KB of block 101, 16 KB of block 200), and the drive reads the same after.
  auto used = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((folder / "flash.dat").c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };
  const uint64_t before = used();
  ASSERT_EQ(host.RawWrite(70 * 64, std::span<const uint8_t>(data).first(512)), 0u);
  drive.reset();
  EXPECT_EQ(fs::file_size(folder / "flash.journal"), 0u);
  EXPECT_LE(used() + 40 * 1024, before);
  drive = VirtualDrive::Open(folder, &error);
  ASSERT_TRUE(drive) << error;
  Host again(*drive);
  ASSERT_EQ(again.RawRead(100 * 64, block), 0u);
  EXPECT_TRUE(std::equal(block.begin() + 512, block.begin() + 32 * 1024, data.begin() + 512));
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(again.RawRead(70 * 64, sector), 0u);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data.begin()));
  EXPECT_EQ(drive->GrownBadBlocks(), std::vector<uint32_t>{60});
}

// The journal as a killed process leaves it: one entry per commit, the last one maybe cut
// short. The flash is used directly: dropping it without Save leaves the files as a kill does.
class JournalTest : public FolderTest {
 protected:
  static FlashGeometry Geometry() { return SmallDrive().Geometry(); }
  // Three commits: block 5 programmed, block 6 programmed, block 5 erased.
  void WriteThreeCommits() {
    NandFlash flash(Geometry(), {});
    std::string error;
    ASSERT_TRUE(flash.Save(dir_, &error)) << error;
    const std::vector<uint8_t> data = Bytes(512, 3);
    flash.Program(5 * 64, 1, data.data());
    ASSERT_TRUE(flash.Commit(&error)) << error;
    entry_ends_.push_back(fs::file_size(dir_ / "flash.journal"));
    flash.Program(6 * 64, 1, data.data());
    ASSERT_TRUE(flash.Commit(&error)) << error;
    entry_ends_.push_back(fs::file_size(dir_ / "flash.journal"));
    flash.Erase(5);
    ASSERT_TRUE(flash.Commit(&error)) << error;
    entry_ends_.push_back(fs::file_size(dir_ / "flash.journal"));
  }
  std::vector<uint8_t> Journal() const {
    std::ifstream in(dir_ / "flash.journal", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void SetJournal(const std::vector<uint8_t>& bytes) const {
    std::ofstream(dir_ / "flash.journal", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static bool Programmed(const NandFlash& flash, uint32_t block) {
    std::vector<uint8_t> sector(512);
    flash.Read(uint64_t{block} * 64, 1, sector.data());
    return sector == Bytes(512, 3);
  }
  std::vector<uint64_t> entry_ends_;
};

TEST_F(JournalTest, TornLastEntryIsLeftOutAndCutBeforeTheNextOne) {
  WriteThreeCommits();
  const std::vector<uint8_t> whole = Journal();
  struct Case {
    const char* What;
    size_t Keep;      // bytes of the journal left
    bool FlipInLast;  // a byte of the last entry's records changed
    bool Block5;      // what reads back
    uint32_t Erases5;
  };
  const Case cases[] = {
      {"whole", whole.size(), false, false, 1},
      {"last entry's records cut", whole.size() - 3, false, true, 0},
      {"last entry's header cut", entry_ends_[1] + 5, false, true, 0},
      {"last entry's bytes wrong", whole.size(), true, true, 0},
      {"only the journal's header", 7, false, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.Keep));
    if (c.FlipInLast) bytes[bytes.size() - 5] ^= 0x40;
    SetJournal(bytes);
    NandFlash flash(Geometry(), {});
    std::string error;
    ASSERT_TRUE(flash.Load(dir_, &error)) << c.What << ": " << error;
    EXPECT_EQ(Programmed(flash, 5), c.Block5) << c.What;
    EXPECT_EQ(Programmed(flash, 6), c.Keep > entry_ends_[1]) << c.What;
    EXPECT_EQ(flash.EraseCount(5), c.Erases5) << c.What;

    // A commit after a torn entry goes where the torn one began, so the journal stays whole.
    flash.Erase(7);
    ASSERT_TRUE(flash.Commit(&error)) << c.What << ": " << error;
    NandFlash again(Geometry(), {});
    ASSERT_TRUE(again.Load(dir_, &error)) << c.What << ": " << error;
    EXPECT_EQ(again.EraseCount(7), 1u) << c.What;
    EXPECT_EQ(Programmed(again, 5), c.Block5) << c.What;
  }
}

TEST_F(JournalTest, DamagedJournalIsNamed) {
  WriteThreeCommits();
  const std::vector<uint8_t> whole = Journal();
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = whole;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* What;
    std::vector<uint8_t> Bytes;
    const char* Why;
  };
  const Case cases[] = {
      {"not a journal", std::vector<uint8_t>(40, 'x'), "not a flash journal"},
      {"other version", with(4, 9), "unknown version"},
      {"other flash", with(8, 7), "block count"},
      {"entry damaged before the last", with(static_cast<size_t>(entry_ends_[0]) + 10, 0x77),
       "damaged entry"},
  };
  for (const Case& c : cases) {
    SetJournal(c.Bytes);
    NandFlash flash(Geometry(), {});
    std::string error;
    EXPECT_FALSE(flash.Load(dir_, &error)) << c.What;
    EXPECT_NE(error.find((dir_ / "flash.journal").string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.Why), std::string::npos) << c.What << ": " << error;
  }
  // A journal beside no flash.state cannot be read against anything.
  SetJournal(whole);
  fs::remove(dir_ / "flash.state");
  fs::remove(dir_ / "flash.dat");
  NandFlash flash(Geometry(), {});
  std::string error;
  EXPECT_FALSE(flash.Load(dir_, &error));
  EXPECT_NE(error.find("flash.state: missing beside flash.journal"), std::string::npos) << error;
}

// A folder that cannot take a command's changes fails the command; once it can again, the
// next command keeps them all.
TEST_F(FolderTest, CommandThatCannotBeKeptIsAWriteError) {
  const fs::path folder = dir_ / "d1";
  std::string error;
  auto drive = VirtualDrive::Create(folder, SmallDrive(), &error);
  ASSERT_TRUE(drive) << error;
  Host host(*drive);
  const std::vector<uint8_t> data = Bytes(1024, 4);
  fs::create_directory(folder / "flash.journal");  // no file can be made there
  EXPECT_EQ(host.RawWrite(10 * 64, data), 0x030C00u);
  fs::remove(folder / "flash.journal");
  ASSERT_EQ(host.Erase(20, 1), 0u);

  auto reader = VirtualDrive::Open(folder, &error);  // the files as they are, drive still open
  ASSERT_TRUE(reader) << error;
  std::vector<uint8_t> out(1024);
  ASSERT_EQ(Host(*reader).RawRead(10 * 64, out), 0u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(reader->EraseCount(20), 1u);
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
