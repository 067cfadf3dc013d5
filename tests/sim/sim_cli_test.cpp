// tamblin sim: making a bay, listing it, and reading a produced drive's zone and bad blocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/bay.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/process.h"

namespace tamblin::sim::testing {
namespace {

namespace fs = std::filesystem;

using SimCliTest = tamblin::testing::CliFixture;

// One bay goes through the whole chain: commands create and list it, the test itself then writes a
// system area and data to drive 2, and later commands read back what that left in the bay. Each
// step relies on the state the one before it left, so the order matters.
TEST_F(SimCliTest, CreateListExportAndBadBlocks) {
  Result r =
      Run("sim create bay --drives 2 --id 'AD 76 10 95' --chips 2 --blocks 128 --pages 16 "
          "--sectors 4 --bad-blocks 5,60-61 --revision 1.1A --vid 0x1234");
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = Run("sim list bay");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The four id bytes given are shown filled up to eight with zeros, and the block count covers
  // the whole drive: 2 chips of 128 blocks make 256.
  EXPECT_NE(r.Out.find("drive01  2 x [AD 76 10 95 00 00 00 00]  256 blocks"), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("rom  usb 1234:0001"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("rev \"1.1A\""), std::string::npos) << r.Out;

  // Produce drive 2 with two zones, the second holding known data.
  std::vector<uint8_t> zone2 = Bytes(40 * 512, 77);
  std::string error;
  {
    // The drive object lives only in this scope, so it is gone before the export command below
    // opens the same drive.
    auto drive = Bay(dir_ / "bay").Open("2", &error);
    ASSERT_TRUE(drive) << error;
    Host host(*drive);
    SystemAreaSpec spec;
    spec.Code = BuildFirmwareImage(FirmwareKind::Production, 16);
    spec.ZoneCount = 2;
    spec.ZoneBlocks[0] = 100;
    spec.ZoneBlocks[1] = 10;
    SystemArea area = WriteSystemArea(host, drive->Geometry(), drive->BadBlocks(), spec);
    ASSERT_EQ(area.Status, 0u);
    // Zone 1 takes logical blocks 0 to 99 and a block has 16 pages of 4 sectors, so zone 2 starts
    // at logical sector 100 * 64 = 6400. The 40 sectors of data fit inside its first block.
    ASSERT_EQ(WriteLogical(host, drive->Geometry(), area.Mapping, 100 * 64, zone2), 0u);
    // Block 200 may be erased once: that erase still succeeds, but the block counts as bad
    // afterwards, which is why the badblocks output below ends with 200. Zone 2 ends at logical
    // block 109, mapped to physical block 134, so the worn block holds no zone data.
    drive->SetEraseLimit(200, 1);
    ASSERT_EQ(host.Erase(200, 1), 0u);
  }
  r = Run("sim export bay drive02 --zone 2 -o zone2.img");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::string image = Slurp(dir_ / "zone2.img");
  ASSERT_EQ(image.size(), 10u * 64 * 512);
  EXPECT_TRUE(std::equal(zone2.begin(), zone2.end(), image.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  // The sectors of zone 2 that were not written, the last 24 of its first block and its other nine
  // blocks, must read as erased flash.
  EXPECT_TRUE(
      std::all_of(image.begin() + 40 * 512, image.end(), [](char c) { return c == '\xFF'; }));

  r = Run("sim badblocks bay 2");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "5\n60\n61\n200\n");

  // Failures: a zone not presented, a blank drive, a missing drive, bad options.
  EXPECT_EQ(Run("sim export bay 2 --zone 3 -o z3.img").Status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "z3.img"));
  r = Run("sim export bay 1 --zone 1 -o z1.img");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("no medium"), std::string::npos) << r.Err;
  // An unknown drive is bad usage, as everywhere (exit 2), and no name reaches outside the
  // bay.
  for (const char* unknown : {"sim badblocks bay 7", "sim badblocks bay drive2",
                              "sim export bay drive9 --zone 1 -o z.img", "sim unplug bay 99",
                              "sim plug bay drive1", "sim unplug bay ../bay", "sim unplug bay ."}) {
    // Names have to match in full, so drive2 is refused although drive02 exists.
    r = Run(unknown);
    EXPECT_EQ(r.Status, 2) << unknown;
    EXPECT_NE(r.Err.find("no drive"), std::string::npos) << unknown << ": " << r.Err;
  }
  // The arguments ../bay and . name directories that do exist, so check that unplug left its
  // marker file neither in the bay nor beside it.
  EXPECT_FALSE(fs::exists(dir_ / "unplugged"));
  EXPECT_FALSE(fs::exists(dir_ / "bay" / "unplugged"));
  // This path leaves the bay but comes back to one of its drives, so it is accepted and the marker
  // lands in that drive's own directory.
  EXPECT_EQ(Run("sim unplug bay ../bay/drive02").Status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "bay" / "drive02" / "unplugged"));
  EXPECT_EQ(Run("sim create bay --bad-blocks 1,x").Status, 2);
  EXPECT_EQ(Run("sim create bay --blocks 0").Status, 2);
  EXPECT_EQ(Run("sim list nowhere").Status, 1);
}

// Options that would crash the command, wrap around, or give a drive nothing can describe
// are refused before anything is made.
TEST_F(SimCliTest, CreateRefusesWhatNoDriveCanBe) {
  // The large numbers would wrap in 32 bits: 2 pages of 2147483648 sectors make 4294967296, which
  // becomes 0, and 5-4294967297 would become 5-1. The doubled backslashes leave one for the
  // shell's printf, which then yields a byte 0xFF, not valid UTF-8, and a tab.
  const char* bad[] = {
      "--serial 序列号",
      "--manufacturer \"$(printf '\\377')\"",
      "--product \"$(printf 'a\\tb')\"",
      "--inquiry-vendor TooLongVendor",
      "--pages 2 --sectors 2147483648",
      "--area2-blocks 4 --area2-pages 2 --area2-sectors 2147483648",
      "--bad-blocks 4294967296",
      "--bad-blocks 5-4294967297",
      "--bad-blocks ' 5'",
      "--bad-rate nan",
  };
  for (const char* options : bad) {
    Result r = Run(std::string("sim create bay ") + options);
    EXPECT_EQ(r.Status, 2) << options;
    EXPECT_NE(r.Err.find("tamblin sim create: "), std::string::npos) << options << ": " << r.Err;
    EXPECT_FALSE(fs::exists(dir_ / "bay")) << options;
  }
  Result r = Run("sim create bay --manufacturer 厂商 --serial ABC123");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::string json = Slurp(dir_ / "bay" / "drive01" / "drive.json");
  EXPECT_NE(json.find("\"厂商\""), std::string::npos) << json;
  // The stored serial ends in 1 where the option ended in 3, so drive01 does not carry the
  // option's text unchanged.
  EXPECT_NE(json.find("\"ABC121\""), std::string::npos) << json;
}

// A produced drive's serial is padded with zero bytes, and its texts are whatever went to
// its flash: the list shows them escaped, one line per drive.
TEST_F(SimCliTest, ListEscapesTheIdentityBytes) {
  ASSERT_EQ(Run("sim create bay --blocks 256 --pages 16").Status, 0);
  {
    std::string error;
    auto drive = Bay(dir_ / "bay").Open("1", &error);
    ASSERT_TRUE(drive) << error;
    Host host(*drive);
    SystemAreaSpec spec;
    spec.Code = BuildFirmwareImage(FirmwareKind::Production, 16);
    // The explicit length of 7 keeps the text from ending at its embedded zero byte.
    spec.SerialText = std::string("AB\0\"\\\xB9Z", 7);
    ASSERT_EQ(WriteSystemArea(host, drive->Geometry(), drive->BadBlocks(), spec).Status, 0u);
  }
  Result r = Run("sim list bay");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The zero inside the text is shown, while the nine zeros that pad it to 16 characters in the
  // flash are not.
  EXPECT_NE(r.Out.find(R"(serial "AB\x00\"\\\xB9Z"  rev "1.0A")"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find('\0'), std::string::npos);
}

// A drive whose files are damaged is listed with what is wrong, naming the file.
TEST_F(SimCliTest, ListNamesADamagedFile) {
  ASSERT_EQ(Run("sim create bay --drives 3 --blocks 64").Status, 0);
  // The two drives lose different files, so each message has to name its own, and drive01 stays
  // intact to show that damage elsewhere does not stop its line.
  fs::remove(dir_ / "bay" / "drive02" / "drive.json");
  fs::remove(dir_ / "bay" / "drive03" / "flash.state");
  Result r = Run("sim list bay");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("drive01  1 x"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("drive02  unreadable: cannot open bay/drive02/drive.json"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("drive03  unreadable: bay/drive03/flash.state: missing"), std::string::npos)
      << r.Out;
}

TEST_F(SimCliTest, BadRateIsRepeatableBySeed) {
  ASSERT_EQ(Run("sim create a --drives 1 --blocks 1024 --bad-rate 0.05 --seed 9").Status, 0);
  ASSERT_EQ(Run("sim create b --drives 1 --blocks 1024 --bad-rate 0.05 --seed 9").Status, 0);
  // Equality alone would also hold for two empty outputs, so the line count below is needed to
  // show that the rate had an effect.
  std::string a = Run("sim badblocks a 1").Out, b = Run("sim badblocks b 1").Out;
  EXPECT_EQ(a, b);
  auto lines = std::count(a.begin(), a.end(), '\n');
  // The spread around 51 is about 7, so both limits lie more than four standard deviations away.
  EXPECT_GT(lines, 20);  // about 51 of 1,023
  EXPECT_LT(lines, 90);
  EXPECT_NE(a.substr(0, 2), "0\n");  // block 0 is never bad
}

// A served drive is the server's alone; a path that is not a socket is left as it is.
TEST_F(SimCliTest, ServeUsbHoldsItsDriveAndItsSocket) {
  ASSERT_EQ(Run("sim create bay --drives 2").Status, 0);
  const fs::path socket = dir_ / "usb1.sock";
  // The server runs until it is signalled, so it is spawned in the background instead of going
  // through Run, which waits for a result.
  pid_t server =
      tamblin::testing::Spawn({TAMBLIN_CLI_PATH, "sim", "serve-usb", (dir_ / "bay").string(), "1",
                               "--socket", socket.string()},
                              dir_ / "serve.log");
  ASSERT_GT(server, 0);
  // Waits up to 200 * 20 ms = 4 seconds for the socket file, so the conflicts below are tried
  // against a server that is already up.
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) ::usleep(20'000);
  ASSERT_TRUE(fs::exists(socket)) << Slurp(dir_ / "serve.log");

  // Here the drive is taken and the socket is free; the next command reverses that with the unused
  // drive 2. The first conflict exits with 1, the second with 2.
  Result r = Run("sim serve-usb bay 1 --socket other.sock");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("drive01 is served by another process"), std::string::npos) << r.Err;
  r = Run("sim serve-usb bay 2 --socket usb1.sock");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("usb1.sock is served by another process"), std::string::npos) << r.Err;
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // command runs.
  std::ofstream(dir_ / "plain") << "keep";
  r = Run("sim serve-usb bay 2 --socket plain");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("exists and is not a socket"), std::string::npos) << r.Err;
  EXPECT_EQ(Slurp(dir_ / "plain"), "keep");

  ASSERT_EQ(::kill(server, SIGTERM), 0);
  int status = -1;
  // Waiting first means the server has ended before its exit status and its socket are checked.
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  // SIGTERM has to lead to an orderly exit with 0; a server killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(dir_ / "serve.log");
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace tamblin::sim::testing
