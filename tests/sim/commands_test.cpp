// The vendor flash commands and the NAND behaviour behind them.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "common/nand_pattern.h"
#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : drive_(SmallDrive()), host_(drive_) {}
  VirtualDrive drive_;
  Host host_;
};

TEST(ReadIdTest, PresentAndAbsentChipPositions) {
  DriveDescription d = SmallDrive();
  d.ChipIds.push_back({0xEC, 0x75, 0xA5, 0xBD, 0x11, 0, 0, 0});
  d.ChipIds.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  d.AbsentIdByte = 0x00;
  VirtualDrive drive(d);
  Host host(drive);
  EXPECT_EQ(drive.Geometry().ChipCount, 2u);
  struct Case {
    uint8_t Chip;
    uint32_t Status;
    uint8_t First;
    uint8_t Last;
  };
  const Case cases[] = {{0, 0, 0xEC, 0x44},
                        {1, 0, 0xEC, 0x00},
                        {2, 0, 0xFF, 0xFF},
                        {7, 0, 0x00, 0x00},
                        {8, 0x052400, 0, 0}};
  for (const Case& c : cases) {
    uint8_t id[8] = {};
    EXPECT_EQ(host.ReadId(c.Chip, id), c.Status) << int{c.Chip};
    EXPECT_EQ(id[0], c.First) << int{c.Chip};
    EXPECT_EQ(id[7], c.Last) << int{c.Chip};
  }
}

// READ ID sent without a data phase (no buffer) moves nothing and still succeeds. Copying
// zero bytes to the null buffer is undefined behaviour that the sanitizer build stops on.
TEST(ReadIdTest, WithoutADataPhase) {
  VirtualDrive drive(SmallDrive());
  Host host(drive);
  const std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'I', 0, 0};
  platform::ScsiResult r = host.Send(cdb, platform::DataDirection::In, nullptr, 0);
  EXPECT_EQ(StatusOf(r), 0u);
  EXPECT_EQ(r.Transferred, 0u);
}

TEST(DescriptionTest, ChipsAtAnyPositionAndWhatNoDriveCanBe) {
  // A double-die part answering at positions 0 and 2: two chips of flash.
  DriveDescription gap = SmallDrive();
  gap.ChipIds.push_back({0, 0, 0, 0, 0, 0, 0, 0});
  gap.ChipIds.push_back({0xEC, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(gap.Validate(), "");
  EXPECT_EQ(gap.Geometry().TotalBlocks(), 512u);
  // No chip answers: a drive without flash, which still answers its ROM's commands.
  DriveDescription none = SmallDrive();
  none.ChipIds = {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}};
  ASSERT_EQ(none.Validate(), "");
  VirtualDrive blank(none);
  Host host(blank);
  std::vector<uint8_t> out(512);
  EXPECT_EQ(blank.Mode(), BootMode::Rom);
  EXPECT_EQ(host.RawRead(0, out), 0x052100u);
  EXPECT_EQ(host.Erase(0, 1), 0x052100u);

  DriveDescription bad_block = SmallDrive();
  bad_block.FactoryBadBlocks = {256};
  EXPECT_NE(bad_block.Validate(), "");
  DriveDescription no_pages = SmallDrive();
  no_pages.PagesPerBlock = 1;
  EXPECT_NE(no_pages.Validate(), "");
  EXPECT_THROW(VirtualDrive{no_pages}, std::invalid_argument);

  // Sizes whose products wrap in 32 bits, and identities that no descriptor, INQUIRY
  // answer or drive.json can carry.
  const std::function<void(DriveDescription&)> refused[] = {
      [](DriveDescription& d) { d.SectorsPerPage = 0x80000000; },
      [](DriveDescription& d) {
        d.Area2Blocks = 4;
        d.Area2PagesPerBlock = 2;
        d.Area2SectorsPerPage = 0x80000000;
      },
      [](DriveDescription& d) { d.Serial = "序列号"; },
      [](DriveDescription& d) { d.Serial = std::string("12\0", 3); },
      [](DriveDescription& d) { d.Serial = std::string(127, '1'); },
      [](DriveDescription& d) { d.Manufacturer = "\xFF"; },
      [](DriveDescription& d) { d.Product = "a\nb"; },
      [](DriveDescription& d) { d.Product = std::string(127, 'p'); },
      [](DriveDescription& d) { d.InquiryVendor = "Vendor 12"; },
      [](DriveDescription& d) { d.InquiryProduct = "产品"; },
  };
  for (const auto& change : refused) {
    DriveDescription d = SmallDrive();
    change(d);
    EXPECT_NE(d.Validate(), "") << d.Serial << " " << d.Manufacturer << " " << d.Product;
  }
  DriveDescription wide = SmallDrive();
  wide.Manufacturer = "厂商";
  wide.Product = std::string(126, 'p');
  wide.Serial = std::string(126, '1');
  EXPECT_EQ(wide.Validate(), "");

  // The JSON form round-trips.
  DriveDescription d = SmallDrive();
  d.FactoryBadBlocks = {9, 3};
  d.Area2Blocks = 16;
  d.Area2PagesPerBlock = 8;
  d.Area2SectorsPerPage = 4;
  DriveDescription back;
  std::string error;
  ASSERT_TRUE(DescriptionFromJson(DescriptionToJson(d), &back, &error)) << error;
  EXPECT_EQ(back.FactoryBadBlocks, (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(back.ChipIds, d.ChipIds);
  EXPECT_EQ(back.Area2PagesPerBlock, 8u);
  nlohmann::json broken = DescriptionToJson(d);
  broken["chips"] = {"zz"};
  EXPECT_FALSE(DescriptionFromJson(broken, &back, &error));
  EXPECT_NE(error.find("chip"), std::string::npos);
}

TEST_F(CommandsTest, ProgramReadEraseAcrossBlocks) {
  std::vector<uint8_t> out(64 * 1024);
  ASSERT_EQ(host_.RawRead(0, out), 0u);
  EXPECT_TRUE(AllEqual(out, 0xFF));

  // 128 sectors from sector 32: the second half of block 0, all of block 1, half of block 2.
  std::vector<uint8_t> data = Bytes(64 * 1024, 1);
  ASSERT_EQ(host_.RawWrite(32, data), 0u);
  ASSERT_EQ(host_.RawRead(32, out), 0u);
  EXPECT_EQ(out, data);

  // Programming again without an erase can only clear bits.
  std::vector<uint8_t> other = Bytes(512, 2);
  ASSERT_EQ(host_.RawWrite(64, other), 0u);
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(host_.RawRead(64, sector), 0u);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(sector[i], data[32 * 512 + i] & other[i]);

  // Erasing block 1 alone leaves its neighbours.
  ASSERT_EQ(host_.Erase(1, 1), 0u);
  ASSERT_EQ(host_.RawRead(32, out), 0u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32 * 512, data.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 32 * 512, out.begin() + 96 * 512,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(out.begin() + 96 * 512, out.end(), data.begin() + 96 * 512));
  EXPECT_EQ(drive_.EraseCount(1), 1u);
}

TEST_F(CommandsTest, CountRuleAndShortDataPhase) {
  std::vector<uint8_t> data = Bytes(1024, 3);
  ASSERT_EQ(host_.RawWrite(10, data), 0u);
  // 1,000 bytes: count 2, the device moves what the host has room for.
  std::vector<uint8_t> out(1000);
  auto cdb = Host::RawCdb(0x28, 'R', 10, 1000, 0x88, 0);
  ASSERT_EQ(cdb[8], 2);
  platform::ScsiResult r = host_.Send(cdb, platform::DataDirection::In, out.data(), 1000);
  EXPECT_EQ(StatusOf(r), 0u);
  EXPECT_EQ(r.Transferred, 1000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

  // Count 0 in the block means one sector; erase count 0 means one block.
  cdb = Host::RawCdb(0x28, 'R', 11, 512, 0x11, 0);
  cdb[7] = cdb[8] = 0;
  std::vector<uint8_t> one(512);
  ASSERT_EQ(host_.In(cdb, one.data(), 512), 0u);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), data.begin() + 512));
  ASSERT_EQ(host_.Erase(0, 0), 0u);
  EXPECT_EQ(drive_.EraseCount(0), 1u);
  EXPECT_EQ(drive_.EraseCount(1), 0u);

  // A short write programs the rest of the sectors as 0xFF.
  ASSERT_EQ(host_.Erase(3, 1), 0u);
  std::vector<uint8_t> part = Bytes(700, 4);
  ASSERT_EQ(host_.Out(Host::RawCdb(0x2A, 'W', 3 * 64, 700, 0, 0), part.data(), 700), 0u);
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(host_.RawRead(3 * 64, back), 0u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 700, back.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(CommandsTest, MalformedAndOutOfRangeCommands) {
  std::vector<uint8_t> buf(128 * 1024);
  const uint32_t sectors = 256 * 64;
  auto raw = [&](uint32_t sector, uint32_t bytes, uint8_t ecc, uint8_t chip) {
    return host_.In(Host::RawCdb(0x28, 'R', sector, bytes, ecc, chip), buf.data(), bytes);
  };
  EXPECT_EQ(raw(sectors - 1, 512, 0x88, 0), 0u);
  EXPECT_EQ(raw(sectors - 1, 1024, 0x88, 0), 0x052100u);
  EXPECT_EQ(raw(sectors, 512, 0x88, 0), 0x052100u);
  EXPECT_EQ(raw(0, 129 * 512, 0x88, 0), 0x052400u);  // beyond the 64 KB buffer
  EXPECT_EQ(raw(0, 512, 0x00, 0), 0x052400u);        // unknown ECC mode
  EXPECT_EQ(raw(0, 512, 0x88, 8), 0x052400u);        // no chip position 8
  EXPECT_EQ(host_.Erase(255, 2), 0x052100u);
  EXPECT_EQ(drive_.EraseCount(255), 0u);  // nothing erased by a refused command

  auto unknown_letter = Host::RawCdb(0x28, 'Q', 0, 512, 0x88, 0);
  EXPECT_EQ(host_.In(unknown_letter, buf.data(), 512), 0x052400u);
  EXPECT_EQ(host_.In({0xC7, 0, 0, 0, 0, 0}, nullptr, 0), 0x052000u);
  // A raw read with a data-out phase is malformed.
  EXPECT_EQ(host_.Out(Host::RawCdb(0x28, 'R', 0, 512, 0x88, 0), buf.data(), 512), 0x052400u);
  // A data phase without a buffer never reaches the device.
  EXPECT_EQ(StatusOf(host_.Send(Host::RawCdb(0x28, 'R', 0, 512, 0x88, 0),
                                platform::DataDirection::In, nullptr, 512)),
            static_cast<uint32_t>(EFAULT));
}

TEST(SecondAreaTest, RawSectorsContinueIntoTheSecondArea) {
  VirtualDrive drive(SmallDriveWithSecondArea());
  Host host(drive);
  const uint32_t area2 = 256 * 64;
  std::vector<uint8_t> data = Bytes(16 * 512, 5);
  // Global block 256 + 3 holds sectors area2 + 48 to area2 + 63.
  ASSERT_EQ(host.Erase(259, 1), 0u);
  ASSERT_EQ(host.RawWrite(area2 + 48, data), 0u);
  std::vector<uint8_t> out(16 * 512);
  ASSERT_EQ(host.RawRead(area2 + 48, out), 0u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(host.RawRead(area2 + 8 * 16, std::span<uint8_t>(out).first(512)), 0x052100u);
  EXPECT_EQ(host.Erase(264, 1), 0x052100u);
}

TEST(BadBlockTest, BadBlocksTakeCommandsButDoNotKeepData) {
  DriveDescription d = SmallDrive();
  d.FactoryBadBlocks = {5};
  VirtualDrive drive(d);
  Host host(drive);
  EnterLoader(drive);
  ASSERT_EQ(drive.Mode(), BootMode::Loader);
  std::vector<uint8_t> out(64 * 512);
  ASSERT_EQ(host.Erase(5, 1), 0u);
  ASSERT_EQ(host.RawRead(5 * 64, out), 0u);
  EXPECT_FALSE(AllEqual(out, 0xFF));
  // Every sector is damaged, so no read-back of a whole page or piece can pass.
  for (size_t s = 0; s < 64; ++s) {
    EXPECT_FALSE(std::all_of(out.begin() + static_cast<long>(s * 512),
                             out.begin() + static_cast<long>(s * 512 + 512),
                             [](uint8_t b) { return b == 0xFF; }));
  }
  std::vector<uint8_t> data = Bytes(64 * 512, 6);
  ASSERT_EQ(host.RawWrite(5 * 64, data), 0u);
  ASSERT_EQ(host.RawRead(5 * 64, out), 0u);
  EXPECT_NE(out, data);

  uint8_t status[16] = {};
  ASSERT_EQ(host.BlockTest(4, 3, 0x88, 9, status), 0u);
  EXPECT_EQ(status[0], 0x88);
  EXPECT_NE(status[1], 0x88);
  EXPECT_EQ(status[2], 0x88);
  EXPECT_EQ(drive.BadBlocks(), std::vector<uint32_t>{5});
  EXPECT_EQ(drive.FactoryBadBlocks(), std::vector<uint32_t>{5});
  EXPECT_TRUE(drive.GrownBadBlocks().empty());
}

TEST(BlockTestTest, FillsThePatternOfItsCodeAndSeed) {
  VirtualDrive drive(SmallDrive());
  Host host(drive);
  uint8_t status[16];
  // The ROM does not know the block test.
  EXPECT_EQ(host.BlockTest(10, 1, 0x88, 11, status), 0x052000u);
  EnterLoader(drive);

  // Test code 0x88: the pattern sequence from the seed, anew every 2,048 bytes.
  std::vector<uint8_t> data = Bytes(64 * 512, 7);
  ASSERT_EQ(host.RawWrite(10 * 64, data), 0u);  // overwritten by the test
  std::fill(std::begin(status), std::end(status), uint8_t{0xEE});
  ASSERT_EQ(host.BlockTest(10, 2, 0x88, 11, status), 0u);
  EXPECT_EQ(status[0], 0x88);
  EXPECT_EQ(status[1], 0x88);
  EXPECT_EQ(status[2], 0xEE);  // only block count bytes are answered
  std::vector<uint8_t> expected(64 * 512);
  FillPatternSequence(expected, 11);
  std::vector<uint8_t> out(64 * 512);
  ASSERT_EQ(host.RawRead(10 * 64, out), 0u);
  EXPECT_EQ(out, expected);
  // A read piece from the middle of the block matches its own restart.
  std::vector<uint8_t> piece(4096);
  ASSERT_EQ(host.RawRead(11 * 64 + 8, piece), 0u);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin()));

  // Test code 0x11: every byte the seed; seed 0 gives zeros.
  ASSERT_EQ(host.BlockTest(12, 1, 0x11, 0x55, status), 0u);
  ASSERT_EQ(host.RawRead(12 * 64, out), 0u);
  EXPECT_TRUE(AllEqual(out, 0x55));
  ASSERT_EQ(host.BlockTest(13, 1, 0x88, 0, status), 0u);
  ASSERT_EQ(host.RawRead(13 * 64, out), 0u);
  EXPECT_TRUE(AllEqual(out, 0x00));

  // Blocks past the end are reported bad; a first block past the end is refused.
  ASSERT_EQ(host.BlockTest(254, 4, 0x11, 1, status), 0u);
  EXPECT_EQ(status[0], 0x88);
  EXPECT_EQ(status[1], 0x88);
  EXPECT_NE(status[2], 0x88);
  EXPECT_NE(status[3], 0x88);
  EXPECT_EQ(host.BlockTest(256, 1, 0x11, 1, status), 0x052100u);
  EXPECT_EQ(host.BlockTest(20, 1, 0x22, 1, status), 0x052400u);
}

TEST(MemoryTest, StorageFollowsTheDataWritten) {
  // 4 GiB: two chips of 8,192 blocks of 128 pages of 2 KB.
  DriveDescription d;
  d.ChipIds = {{0xAD, 0xD5, 0x14, 0xB6, 0x44, 0, 0, 0}, {0xAD, 0xD5, 0x14, 0xB6, 0x44, 0, 0, 0}};
  d.BlocksPerChip = 8192;
  d.PagesPerBlock = 128;
  d.SectorsPerPage = 4;
  VirtualDrive drive(d);
  Host host(drive);
  EXPECT_EQ(drive.Geometry().TotalSectors() * 512, uint64_t{4} << 30);
  for (uint32_t b = 0; b < 16384; b += 4096)
    ASSERT_EQ(host.Erase(static_cast<uint16_t>(b), 4096), 0u);
  // The bookkeeping of 16,384 blocks alone.
  const uint64_t empty = drive.StoredBytes();
  EXPECT_LT(empty, 1u << 20);
  // 64 KB into a block of 256 KB: what was written is kept, not the whole block.
  std::vector<uint8_t> data = Bytes(64 * 1024, 8);
  ASSERT_EQ(host.RawWrite(1000 * 512, data), 0u);
  const uint64_t one = drive.StoredBytes();
  EXPECT_GE(one - empty, 64u * 1024);
  EXPECT_LT(one - empty, 72u * 1024);
  // Zeros (a file system's empty tables) and a sector of data among them.
  std::vector<uint8_t> zeros(256 * 1024, 0);
  std::copy_n(data.begin(), 512, zeros.begin() + 100 * 512);
  std::vector<uint8_t> back(zeros.size());
  for (uint32_t at = 0; at < zeros.size(); at += 64 * 1024) {
    const uint32_t sector = 2048 * 512 + at / 512;
    ASSERT_EQ(host.RawWrite(sector, std::span(zeros).subspan(at, 64 * 1024)), 0u);
    ASSERT_EQ(host.RawRead(sector, std::span(back).subspan(at, 64 * 1024)), 0u);
  }
  EXPECT_LT(drive.StoredBytes() - one, 8u * 1024);
  EXPECT_TRUE(back == zeros);
  back.resize(data.size());
  ASSERT_EQ(host.RawRead(1000 * 512, back), 0u);
  EXPECT_TRUE(back == data);
}

}  // namespace
}  // namespace tamblin::sim::testing
