/*
 * Checks the system area of a flash drive at two levels. The first group builds the configuration
 * sector, or patches a code image, purely in memory and compares bytes at fixed offsets. The
 * second group plugs virtual drives into a station, runs production and reads the raw flash back,
 * so block roles, tables and serials are seen as the drive holds them. Block counts drive much of
 * it: sizes in sectors are rounded up to blocks, the reserve is taken off, and the zones share the
 * rest. Tests that loop over whole production runs restart the station between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/system_area.h"
#include "tests/engine/system_area_fixture.h"

namespace tamblin {
namespace {

using testing::SystemAreaTest;

// ---- The configuration sector, built from a slot's copies

struct ConfigSlot {
  // The builder reads its settings from this slot and also leaves its results here: the sector,
  // the zone block counts and, on a loader pass, the serial.
  std::unique_ptr<SlotContext> Slot = std::make_unique<SlotContext>();
  ConfigSlot() {
    ProductionOptions& o = Slot->SettingsCopy;
    // Zeroed first so that an option a test does not set counts as 0: no fixed sizes, no
    // percentages, zone type 0.
    std::memset(o.Bytes, 0, sizeof o.Bytes);
    o.SetVendorText("ACME");
    o.SetProductText("Flash Disk");
    // One id has the 0x prefix and the other has not; both must be read as hexadecimal, 0x0951 and
    // 0x1603.
    o.SetVendorIdText("0x0951");
    o.SetProductIdText("1603");
    FlashTypeEntry& t = Slot->FlashTypeCopy;
    std::memset(t.Bytes, 0, sizeof t.Bytes);
    t.SetBlocksPerChip(1024);
    t.SetPagesPerBlock(64);
    t.SetSectorsPerPage(4);  // 256 sectors per block
    // With 1000 usable blocks this leaves 972 for the private zone and the three zones, the base
    // of the zone sizes below.
    t.SetReservedBlocks(28);
    Slot->UsableBlocks = 1000;
    // Copies 16 characters without the terminator. Their descriptor takes 2 + 2 * 16 = 34 bytes,
    // offsets 216 to 249, just ahead of the INQUIRY data at 252.
    std::memcpy(Slot->SerialText, "SN00000000000042", 16);
  }
  ProductionOptions& Options() { return Slot->SettingsCopy; }
  // Number 0 in the result means the sector was built; another number names the refusal, and Args
  // holds its figures.
  TableText Build(uint16_t language = 0x0409, bool loader = false) {
    return BuildConfigSector(*Slot, language, loader);
  }
  const uint8_t* Cfg() const { return Slot->ConfigSector; }
};

// Compares whole descriptors and not single fields, so that a shifted or swapped byte shows up.
// The language 0x0804 differs from the default of Build to show that the argument reaches the
// sector.
TEST(ConfigSector, FixedFieldsDescriptorsAndInquiry) {
  ConfigSlot c;
  c.Options().SetLedStatus(1);
  c.Options().SetWorkLed(5);
  c.Options().SetZone1Type(133);
  ASSERT_EQ(c.Build(0x0804).Number, 0);
  const uint8_t* cfg = c.Cfg();
  EXPECT_EQ(cfg[0], 0xAA);
  EXPECT_EQ(cfg[1], 0x55);
  EXPECT_EQ(cfg[2], 0x00);  // LED on
  EXPECT_EQ(cfg[3], 36);    // 12 Hz
  EXPECT_EQ(cfg[4], 0xFF);
  EXPECT_EQ(cfg[5], 0xFF);
  EXPECT_EQ(cfg[30], 0x11);
  const uint8_t device[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x51,
                              0x09, 0x03, 0x16, 0x00, 0x01, 1, 2, 3,  1};
  EXPECT_EQ(std::memcmp(cfg + 36, device, 18), 0);
  // The second device descriptor, at 72, differs in the USB version alone: 0x0110 instead of
  // 0x0200, low byte first.
  uint8_t full_speed[18];
  std::memcpy(full_speed, device, 18);
  full_speed[2] = 0x10;
  full_speed[3] = 0x01;
  EXPECT_EQ(std::memcmp(cfg + 72, full_speed, 18), 0);
  const uint8_t language[4] = {4, 3, 0x04, 0x08};
  EXPECT_EQ(std::memcmp(cfg + 108, language, 4), 0);
  // Walks a string descriptor by its own length byte, skipping the two header bytes and taking the
  // low byte of each UTF-16 unit. A length of 18 gives (18 - 2) / 2 = 8 characters.
  auto descriptor = [&](int at) {
    std::string s;
    for (int k = at + 2; k < at + cfg[at]; k += 2) {
      EXPECT_EQ(cfg[k + 1], 0) << "UTF-16LE high byte at " << k;
      s += static_cast<char>(cfg[k]);
    }
    return s;
  };
  EXPECT_EQ(cfg[144], 18);
  EXPECT_EQ(cfg[145], 3);
  // Vendor text is padded with spaces to 8 characters and product text to 16, which gives the
  // lengths 18 and 34.
  EXPECT_EQ(descriptor(144), "ACME    ");
  EXPECT_EQ(cfg[180], 34);
  EXPECT_EQ(descriptor(180), "Flash Disk      ");
  EXPECT_EQ(cfg[216], 34);
  EXPECT_EQ(descriptor(216), "SN00000000000042");
  // INQUIRY: a CD-ROM first zone.
  const uint8_t inquiry_head[5] = {5, 0x80, 2, 2, 31};
  // The fifth byte counts what follows it: 36 bytes of INQUIRY data less these 5 is 31. The last
  // of the 36 lies at 287, so the zero check below starts at 288.
  EXPECT_EQ(std::memcmp(cfg + 252, inquiry_head, 5), 0);
  // Vendor (8), product (16) and revision (4) follow one another without terminators, hence the
  // explicit length of 28.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cfg + 260), 28),
            "ACME    Flash Disk      1.0A");
  // Nothing outside the listed fields.
  for (int k = 288; k < 512; ++k) ASSERT_EQ(cfg[k], 0) << k;
}

// Byte 10 carries the zone type as set, while the INQUIRY bytes are derived from it: 133 gives a
// CD-ROM (5, removable), 128 a removable disk (0, removable), and 7 the same bytes as type 0.
TEST(ConfigSector, LedBytesAndInquiryTypeByTable) {
  struct Case {
    uint8_t LedStatus, WorkLed, Zone1Type;
    uint8_t Byte2, Byte3, Peripheral, Removable;
  };
  // The last row puts both LED settings out of range and expects the bytes of setting 0, which are
  // 0x20 and 236.
  const Case cases[] = {
      {0, 0, 0, 0x20, 236, 0, 0},     {1, 1, 128, 0x00, 118, 0, 0x80},
      {0, 2, 133, 0x20, 81, 5, 0x80}, {0, 3, 7, 0x20, 59, 0, 0},
      {0, 4, 0, 0x20, 48, 0, 0},      {9, 9, 0, 0x20, 236, 0, 0},  // damaged file: first items
  };
  for (const Case& k : cases) {
    ConfigSlot c;
    c.Options().SetLedStatus(k.LedStatus);
    c.Options().SetWorkLed(k.WorkLed);
    c.Options().SetZone1Type(k.Zone1Type);
    ASSERT_EQ(c.Build().Number, 0);
    // The braces widen the uint8_t to int so that the trace prints a number and not a control
    // character.
    SCOPED_TRACE(int{k.WorkLed});
    EXPECT_EQ(c.Cfg()[2], k.Byte2);
    EXPECT_EQ(c.Cfg()[3], k.Byte3);
    EXPECT_EQ(c.Cfg()[10], k.Zone1Type);
    EXPECT_EQ(c.Cfg()[252], k.Peripheral);
    EXPECT_EQ(c.Cfg()[253], k.Removable);
  }
}

// Zone sizes with 256 sectors per block, 1,000 usable blocks and 28 reserved.
TEST(ConfigSector, ZonesByTable) {
  struct Case {
    const char* What;
    uint32_t PrivateSectors;
    uint32_t Fixed1, Content1, Fixed2, Fixed3;
    uint8_t Percent1, Percent2, Percent3;
    uint32_t Private, Zone1, Zone2, Zone3;
  };
  // The private zone comes off the 972 blocks first, then the zones in order, a percentage being
  // taken of what is left. For 50, 50 and 100 percent that is 486, half of the other 486, then the
  // last 243. A fixed size beats the content size, which beats the percentage: 1000 content
  // sectors take 4 blocks although 50 percent is set. In the shrinking row zone 1 starts at 874
  // (90 percent), leaving 98; the fixed 200 blocks do not fit there, so zone 1 drops to 972 - 200
  // = 772.
  const Case cases[] = {
      {"private 2048 sectors: 8 blocks", 2048, 0, 0, 0, 0, 100, 0, 0, 8, 964, 0, 0},
      {"private 2049 sectors: 9 blocks", 2049, 0, 0, 0, 0, 100, 0, 0, 9, 963, 0, 0},
      {"percentages of what is left", 0, 0, 0, 0, 0, 50, 50, 100, 0, 486, 243, 243},
      {"fixed sectors round up", 0, 257, 0, 512, 256, 0, 0, 0, 0, 2, 2, 1},
      {"content sizes the first zone", 0, 0, 1000, 0, 0, 50, 100, 0, 0, 4, 968, 0},
      {"fixed first zone wins over content", 0, 256, 1000, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {"fixed second zone larger than the rest shrinks the first", 0, 0, 0, 200 * 256, 0, 90, 0,
       100, 0, 772, 200, 0},
      {"no percentages: empty zones", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    ConfigSlot c;
    ProductionOptions& o = c.Options();
    o.SetZoneCount(3);
    o.SetPrivateZoneSectors(k.PrivateSectors);
    o.SetZone1FixedSectors(k.Fixed1);
    o.SetZone1ContentSectors(k.Content1);
    o.SetZone2FixedSectors(k.Fixed2);
    o.SetZone3FixedSectors(k.Fixed3);
    o.SetZone1Percent(k.Percent1);
    o.SetZone2Percent(k.Percent2);
    o.SetZone3Percent(k.Percent3);
    o.SetZone2Type(128);
    o.SetZone3Type(133);
    ASSERT_EQ(c.Build().Number, 0);
    const SlotContext& s = *c.Slot;
    const uint8_t* cfg = c.Cfg();
    EXPECT_EQ(s.PrivateZoneBlocks, k.Private);
    EXPECT_EQ(s.Zone1Blocks, k.Zone1);
    EXPECT_EQ(s.Zone2Blocks, k.Zone2);
    EXPECT_EQ(s.Zone3Blocks, k.Zone3);
    // Byte 7 holds the zone count less one.
    EXPECT_EQ(cfg[7], 2);
    // Zone sizes in blocks are big-endian and alternate with the one-byte zone types; the fields
    // from offset 20 on are little-endian, so the two kinds of loader are not interchangeable.
    EXPECT_EQ(LoadBe16(cfg + 8), k.Zone1);
    EXPECT_EQ(LoadBe16(cfg + 11), k.Zone2);
    EXPECT_EQ(cfg[13], 128);
    EXPECT_EQ(LoadBe16(cfg + 14), k.Zone3);
    EXPECT_EQ(cfg[16], 133);
    EXPECT_EQ(LoadBe16(cfg + 18), k.Private);
    // Sector total of the three zones without the private zone, which has its own total at 24.
    EXPECT_EQ(LoadLe32(cfg + 20), 256 * (k.Zone1 + k.Zone2 + k.Zone3));
    EXPECT_EQ(LoadLe32(cfg + 24), 256 * k.Private);
    EXPECT_EQ(LoadLe16(cfg + 28), 28);
  }
}

TEST(ConfigSector, FlagsByTable) {
  struct Case {
    const char* What;
    bool Loader, Hidden, WriteProtect, Bootable, OnlyScan;
    uint8_t ZoneCount;
    uint8_t Byte6, Byte7, Byte17, Byte30;
  };
  // With no zones byte 7 stays 0, where a plain count less one would wrap to 0xFF. The loader row
  // asks for three zones and still expects 0 there; what marks the loader pass is 0x88 in byte 30.
  const Case cases[] = {
      {"plain", false, false, false, false, false, 1, 0x00, 0, 0x11, 0x11},
      {"hidden second zone, three zones", false, true, false, false, false, 3, 0x55, 2, 0x11, 0x11},
      {"no zones", false, false, false, false, false, 0, 0x00, 0, 0x11, 0x11},
      // The secure files are copied after the reset: the protection comes with the copy.
      {"write protect with the copy pending", false, false, true, false, false, 2, 0x00, 1, 0x11,
       0x11},
      {"write protect without a copy (OnlyScan)", false, false, true, false, true, 1, 0x00, 0, 0x88,
       0x11},
      {"loader pass", true, false, false, false, false, 3, 0x00, 0, 0x11, 0x88},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    ConfigSlot c;
    ProductionOptions& o = c.Options();
    o.SetZone2Hidden(k.Hidden);
    o.SetZone1WriteProtect(k.WriteProtect);
    o.SetBootable(k.Bootable);
    o.SetOnlyScan(k.OnlyScan);
    o.SetZoneCount(k.ZoneCount);
    // In a normal pass these percentages would give zone 2 a size of 486 blocks, and zone 1 has
    // type 0 below. The zero size and type 128 expected on the loader pass therefore show that the
    // settings were overridden.
    o.SetZone1Percent(50);
    o.SetZone2Percent(100);
    o.SetZone1Type(0);
    ASSERT_EQ(c.Build(0x0409, k.Loader).Number, 0);
    const uint8_t* cfg = c.Cfg();
    EXPECT_EQ(cfg[6], k.Byte6);
    EXPECT_EQ(cfg[7], k.Byte7);
    EXPECT_EQ(cfg[17], k.Byte17);
    EXPECT_EQ(cfg[30], k.Byte30);
    if (k.Loader) {
      // Zones and types of the loader configuration, its serial kept whole.
      EXPECT_EQ(LoadBe16(cfg + 11), 0);
      EXPECT_EQ(LoadBe16(cfg + 14), 0);
      EXPECT_EQ(cfg[10], 128);
      EXPECT_EQ(cfg[13], 128);
      EXPECT_EQ(cfg[16], 128);
      EXPECT_EQ(cfg[253], 0x80);
      EXPECT_STREQ(c.Slot->SerialText, "2008010100000001");
      // Offset 248 is the 16th serial character, 216 + 2 + 2 * 15, so the loader's serial is
      // checked in the sector too and not just in the slot.
      EXPECT_EQ(cfg[248], '1');
    } else {
      EXPECT_STREQ(c.Slot->SerialText, "SN00000000000042");
    }
  }
}

// The serial descriptor is as long as the slot's serial: a host reads no NUL inside it.
TEST(ConfigSector, SerialDescriptorAsLongAsTheSerial) {
  // Serials of 16, 11 and 1 characters give descriptor lengths of 34, 24 and 4.
  for (const char* serial : {"SN00000000000042", "0a1b2c3450C", "7"}) {
    SCOPED_TRACE(serial);
    ConfigSlot c;
    // Without this the copy of "7" would be followed by the rest of the constructor's serial, and
    // the builder would find 16 characters.
    std::memset(c.Slot->SerialText, 0, sizeof c.Slot->SerialText);
    std::memcpy(c.Slot->SerialText, serial, std::strlen(serial));
    ASSERT_EQ(c.Build().Number, 0);
    const std::size_t n = std::strlen(serial);
    EXPECT_EQ(c.Cfg()[216], 2 + 2 * n);
    EXPECT_EQ(c.Cfg()[217], 3);
    std::string text;
    // Reads the room of 16 characters whatever the length, so that leftovers behind a short serial
    // would show up as characters other than NUL.
    for (std::size_t i = 0; i < 16; ++i) {
      text += static_cast<char>(c.Cfg()[218 + 2 * i]);
      EXPECT_EQ(c.Cfg()[219 + 2 * i], 0);
    }
    EXPECT_EQ(text, std::string(serial) + std::string(16 - n, '\0'));
  }
}

// A second flash area takes over bytes 6 to 11, which otherwise hold the hidden flag, the zone
// count, the size and type of zone 1 and the high byte of zone 2's size. The hidden option is set
// so that its 0x55 at byte 6 has to give way to 0x04, the high byte of 1024.
TEST(ConfigSector, SecondFlashAreaOverwritesTheZoneBytes) {
  ConfigSlot c;
  c.Slot->FlashTypeCopy.SetFlash2(1);
  c.Slot->FlashTypeCopy.SetBlocksPerChip2(512);
  c.Options().SetZone1Percent(100);
  c.Options().SetZone2Hidden(1);
  ASSERT_EQ(c.Build().Number, 0);
  EXPECT_EQ(LoadBe16(c.Cfg() + 6), 1024);
  EXPECT_EQ(LoadBe16(c.Cfg() + 8), 1024);
  EXPECT_EQ(LoadBe16(c.Cfg() + 10), 512);
  EXPECT_EQ(c.Slot->Zone1Blocks, 972u);  // the zone itself is unchanged
}

TEST(ConfigSector, SizesThatCannotFitAreRefused) {
  struct Case {
    const char* What;
    int32_t Reserved;
    uint32_t Private, Fixed1, Fixed2;
    uint8_t Percent1, Percent2;
    uint16_t Why;
    // Signed, because a refused layout can report a negative size. The reserve message gives the
    // reserve, the private blocks and the usable blocks; the zone message gives the three zone
    // sizes and the blocks left.
    std::vector<int64_t> Numbers;
  };
  // 1000 usable blocks of 256 sectors; the zones get what the reserve leaves.
  const Case cases[] = {
      {"reserve above usable", 1001, 0, 0, 0, 100, 0, kMsgReservedBlocksTooMany, {1001, 0, 1000}},
      {"reserve and private zone",
       28,
       980 * 256,
       0,
       0,
       100,
       0,
       kMsgReservedBlocksTooMany,
       {28, 980, 1000}},
      {"negative reserve", -1, 0, 0, 0, 100, 0, kMsgReservedBlocksTooMany, {-1, 0, 1000}},
      {"fixed first zone too large",
       28,
       0,
       973 * 256,
       0,
       0,
       0,
       kMsgZonesTooLarge,
       {973, 0, 0, 972}},
      {"second zone larger than both",
       28,
       0,
       500 * 256,
       1000 * 256,
       0,
       0,
       kMsgZonesTooLarge,
       {-28, 1000, 0, 972}},
      {"percentages over 100", 28, 0, 0, 0, 200, 0, kMsgZonesTooLarge, {1944, 0, 0, 972}},
  };
  // Two rows need a closer look. With 500 and 1000 fixed blocks zone 1 is shrunk to 972 - 1000 =
  // -28; the sum is then 972 and seems to fit, so the negative size itself has to be refused. With
  // 200 percent zone 1 gets 972 * 2 = 1944 blocks.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    ConfigSlot c;
    c.Slot->FlashTypeCopy.SetReservedBlocks(k.Reserved);
    c.Options().SetPrivateZoneSectors(k.Private);
    c.Options().SetZone1FixedSectors(k.Fixed1);
    c.Options().SetZone2FixedSectors(k.Fixed2);
    c.Options().SetZone1Percent(k.Percent1);
    c.Options().SetZone2Percent(k.Percent2);
    TableText why = c.Build();
    EXPECT_EQ(why.Number, k.Why);
    EXPECT_EQ(why.Args, k.Numbers);
  }
  // The largest layout that fits is accepted.
  ConfigSlot c;
  // Exactly what 1000 usable blocks less 28 reserved leave, one block below the 973 refused above.
  c.Options().SetZone1FixedSectors(972 * 256);
  EXPECT_EQ(c.Build().Number, 0);
}

// ---- The code image patch

TEST(CodePatch, OnlyTheByteAfterTheFirstMarker) {
  std::vector<uint8_t> image(1024, 0x5A);
  std::vector<uint8_t> expected = image;
  // The second marker, at 600, checks that the patch stops after the first hit: byte 604 has to
  // keep its 0x5A.
  std::memcpy(&image[100], kSpeedMarker, 4);
  std::memcpy(&image[600], kSpeedMarker, 4);
  // Copied again once the markers are in place, so that byte 104 is the sole difference to expect.
  expected = image;
  EXPECT_TRUE(PatchCodeImage(image, 0x07));
  expected[104] = 0x07;
  EXPECT_EQ(image, expected);

  // A marker must start below size - 5.
  std::vector<uint8_t> tail(1024, 0);
  // For 1024 bytes the limit is 1019, so a marker there is ignored although the byte after it,
  // 1023, is still inside the image. One place lower, at 1018, it is found and byte 1022 changes.
  std::memcpy(&tail[1019], kSpeedMarker, 4);
  std::vector<uint8_t> before = tail;
  EXPECT_FALSE(PatchCodeImage(tail, 0x07));
  EXPECT_EQ(tail, before);
  std::memcpy(&tail[1018], kSpeedMarker, 4);
  EXPECT_TRUE(PatchCodeImage(tail, 0x07));
  EXPECT_EQ(tail[1022], 0x07);
}

// ---- Block roles and the mapping table, on a virtual drive

TEST_F(SystemAreaTest, BlockAssignmentSkipsBadBlocks) {
  struct Case {
    std::vector<uint32_t> Bad;
    uint16_t First, Info, Spare, Mpt1, Mpt2;
    uint16_t EmptyFirst, EmptyLast, MappingFirst, MappingLast;
  };
  // Good blocks are handed out in ascending order: five roles, then 16 empty blocks, then the
  // blocks of the mapping table. In the last row 1, 3 and 7 are bad, so the roles fall on 2, 4, 5,
  // 6 and 8, the empty blocks on 9 to 24, and the mapping runs from 25 to 254 without 30 and 200.
  const Case cases[] = {
      {{}, 1, 2, 3, 4, 5, 6, 21, 22, 255},
      {{1}, 2, 3, 4, 5, 6, 7, 22, 23, 255},
      {{1, 3, 7, 30, 200, 255}, 2, 4, 5, 6, 8, 9, 24, 25, 254},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.Bad));
    settings_->Options.SetFormatMode(2);
    // Replaces the scan with a fixed result. It has to report the same blocks in the bitmap and in
    // the count, because the checks below cover both the roles and the totals.
    steps_.ScanAndFormat = [&](RunContext& run, std::vector<uint32_t>& bitmap) {
      // One bit per block, 32 to a word: block 200 is bit 8 of word 6.
      for (uint32_t b : k.Bad) bitmap[b / 32] |= 1u << (b % 32);
      run.Slot().BadBlockCount = static_cast<uint32_t>(k.Bad.size());
      return Status();
    };
    Station& s = Start();
    auto drive = MakeDrive({});
    int id = Plug(drive);
    Settle();
    Produce();
    EXPECT_EQ(build_result_, Status());
    // Even without bad blocks 22 are not usable: block 0, the five roles and the 16 empty blocks.
    const uint32_t usable = 256 - 22 - static_cast<uint32_t>(k.Bad.size());
    EXPECT_EQ(s.Slot(0).UsableBlocks, static_cast<int32_t>(usable));
    // With a start position of 0, rfind can match at the beginning alone, so this is a starts-with
    // test.
    EXPECT_EQ(s.BarText(0).rfind(
                  "Finished. Total blocks 256  Bad blocks " + std::to_string(k.Bad.size()), 0),
              0u)
        << s.BarText(0);
    WrittenArea a = ReadArea(*drive, usable);
    EXPECT_EQ(a.First, k.First);
    EXPECT_EQ(a.Info, k.Info);
    EXPECT_EQ(a.Spare, k.Spare);
    EXPECT_EQ(a.Mpt1, k.Mpt1);
    EXPECT_EQ(a.Mpt2, k.Mpt2);
    EXPECT_EQ(a.Logical, usable - 4);
    EXPECT_EQ(a.Empty.front(), k.EmptyFirst);
    EXPECT_EQ(a.Empty.back(), k.EmptyLast);
    EXPECT_EQ(a.EptHead[0], 0xFF);
    EXPECT_EQ(a.EptHead[1], 0xFF);
    EXPECT_EQ(a.EptTail[0], 0x55);
    EXPECT_EQ(a.EptTail[1], 0x88);
    EXPECT_EQ(a.Mapping.front(), k.MappingFirst);
    EXPECT_EQ(a.Mapping.back(), k.MappingLast);
    // Every good block has exactly one role; no bad block has one.
    std::set<uint32_t> roles = {0, a.First, a.Info, a.Spare, a.Mpt1, a.Mpt2};
    roles.insert(a.Empty.begin(), a.Empty.end());
    EXPECT_TRUE(std::is_sorted(a.Mapping.begin(), a.Mapping.end()));
    roles.insert(a.Mapping.begin(), a.Mapping.end());
    // The set drops duplicates, so a block with two roles or a good block without one makes the
    // size too small. With six bad blocks it is 6 + 16 + 228 = 250.
    EXPECT_EQ(roles.size(), 256 - k.Bad.size());
    for (uint32_t b : k.Bad) EXPECT_EQ(roles.count(b), 0u) << b;
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(SystemAreaTest, CodeImageAndBlock0Layout) {
  Station& s = Start();
  auto drive = MakeDrive({});
  Plug(drive);
  Settle();
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  // 64 sectors are the whole of block 0: 16 pages of 4 sectors, 2048 bytes a page.
  std::vector<uint8_t> block0 = ReadRaw(*drive, 0, 64);
  EXPECT_EQ(std::memcmp(block0.data(), s.Slot(0).ConfigSector, 512), 0);
  for (size_t k = 512; k < 2048; ++k) ASSERT_EQ(block0[k], 0xFF) << "rest of page 0 at " << k;
  // The code from page 1, patched with the flash speed.
  std::vector<uint8_t> code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 8);
  // The patched image is the reference for the flash and for the slot's own copy, so that copy has
  // to carry the patch as well.
  PatchCodeImage(code, kFlashSpeed);
  EXPECT_EQ(std::memcmp(block0.data() + 2048, code.data(), code.size()), 0);
  EXPECT_TRUE(std::equal(s.Slot(0).CodeTypeCopy.CodeImage().begin(),
                         s.Slot(0).CodeTypeCopy.CodeImage().begin() + 8192, code.begin()));
  // 8 KB with 4 sectors per page: pages 1-4, the end marker at page 5.
  EXPECT_EQ(block0[5 * 2048], 0x55);
  EXPECT_EQ(block0[5 * 2048 + 1], 0xAA);
  EXPECT_EQ(block0[5 * 2048 + 2], 0xFF);
  // The last page of the block lists big-endian block numbers, info 2, spare info 3 and first
  // block 1, closed by 55 AA.
  const uint8_t list[8] = {0, 2, 0, 3, 0, 1, 0x55, 0xAA};
  EXPECT_EQ(std::memcmp(block0.data() + 15 * 2048, list, 8), 0);
  // The drive starts its production code with that speed.
  drive->Reset();
  ASSERT_EQ(drive->Mode(), sim::BootMode::Normal) << drive->BootMessage();
  EXPECT_EQ(drive->Firmware()->Speed, kFlashSpeed);
}

// Two drives produced together: each serial descriptor holds the slot's serial with the
// slot's digit as its 16th character, in every serial mode.
TEST_F(SystemAreaTest, SerialDescriptorsPerSlotAndMode) {
  struct Case {
    const char* What;
    uint8_t Mode;
    std::string Slot0, Slot1;  // the serials the drives carry
  };
  // In mode 2 the serial is the text, the counter and the slot's digit: "ABCDEFGH", 42, 0 for the
  // first drive and "ABCDEFGH", 43, 1 for the second. That makes 11 characters with the digit
  // last.
  const Case cases[] = {
      {"fixed: the slot's digit replaces the 16th", 1, "SN00000000000040", "SN00000000000041"},
      {"incrementing: one number per slot", 2, "ABCDEFGH420", "ABCDEFGH431"},
      // 31 March 23:59:58.007 in base 15, the milliseconds, "0", then the slot's digit.
      {"automatic", 0, "e34eed00700", "e34eed00701"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    settings_->Options.SetSerialMode(k.Mode);
    settings_->Options.SetSerialTextSetting(k.Mode == 2 ? "ABCDEFGH" : "SN00000000000042");
    settings_->Options.SetSerialCounter(42);
    // The automatic serial is derived from the clock, so the time is fixed to make it predictable.
    system_.SetNow({2026, 3, 31, 23, 59, 58, 7});
    Station& s = Start();
    auto first = MakeDrive({});
    auto second = MakeDrive({});
    int id1 = Plug(first);
    // Settling between the two plugs lets the first drive take slot 0 before the second arrives;
    // the expected digits depend on that.
    Settle();
    int id2 = Plug(second);
    Settle();
    Produce();
    const std::pair<std::shared_ptr<sim::VirtualDrive>, std::string> drives[] = {{first, k.Slot0},
                                                                                 {second, k.Slot1}};
    for (int slot = 0; slot < 2; ++slot) {
      const std::string& expected = drives[slot].second;
      EXPECT_EQ(s.Slot(slot).SerialText, expected);
      std::vector<uint8_t> cfg = ReadRaw(*drives[slot].first, 0, 1);
      ASSERT_EQ(cfg[216], 2 + 2 * expected.size());
      for (size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(cfg[218 + 2 * c], static_cast<uint8_t>(expected[c])) << slot << " at " << c;
        EXPECT_EQ(cfg[219 + 2 * c], 0);
      }
    }
    world_.Unplug(id1);
    world_.Unplug(id2);
    // The test framework calls SetUp once per test, so the loop restarts the fixture by hand.
    // Ending on SetUp leaves something for the framework's own final TearDown to take down.
    TearDown();
    SetUp();
  }
}

TEST_F(SystemAreaTest, LayoutsThatCannotWorkEndTheRunBeforeWriting) {
  struct Case {
    const char* What;
    std::function<void(ProductionSettings&)> Change;
    const char* Why;
  };
  // The small drive has blocks of 16 pages with 4 sectors. 128 pages of 8 sectors make 1024
  // sectors, 512 KB, twice the image size. 17000 blocks less 22 need 16978 two-byte entries, 67
  // sectors, but the empty-block table sits in the last of the block's 64. With 6 pages the code
  // takes pages 1 to 4 and its end marker page 5, which is then also the last page, where the
  // block list goes.
  const Case cases[] = {
      {"blocks larger than the images",
       [](ProductionSettings& p) {
         p.FlashTypes[0].SetPagesPerBlock(128);
         p.FlashTypes[0].SetSectorsPerPage(8);
       },
       "blocks of 1024 sectors exceed the 256 KB system images"},
      {"mapping table reaching the empty-block table",
       [](ProductionSettings& p) { p.FlashTypes[0].SetBlocksPerChip(17000); },
       "would reach the empty-block table"},
      {"code image into the block list",
       [](ProductionSettings& p) { p.FlashTypes[0].SetPagesPerBlock(6); },
       "The code image (8 KB) does not fit in block 0"},
      {"no code image", [](ProductionSettings& p) { p.CodeTypes[0].SetCodeLength(0); },
       "Code type row 0 holds no code image"},
      {"reserved blocks beyond the usable ones",
       [](ProductionSettings& p) { p.FlashTypes[0].SetReservedBlocks(300); },
       "Reserved blocks (300)"},
      {"zones beyond the usable ones",
       [](ProductionSettings& p) { p.Options.SetZone1FixedSectors(300 * 64); },
       "exceed the 230 blocks left"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    k.Change(*settings_);
    Station& s = Start();
    auto drive = MakeDrive({});
    auto recorder = PlugRecorded(drive);
    Produce();
    // The cases share one status, so the text is what tells the reasons apart.
    EXPECT_NE(s.BarText(0).find(k.Why), std::string::npos) << s.BarText(0);
    EXPECT_EQ(s.BarColour(0), TextColour::Red);
    EXPECT_EQ(build_result_, Status::Message(kMsgSystemAreaInvalid));
    // Reads are allowed before the refusal; a write or an erase would cost the drive its content
    // for a layout that cannot work.
    for (const auto& c : recorder->Take()) {
      EXPECT_EQ(c.Kind, 'R') << "nothing written or erased: " << c;
    }
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tamblin
