/*
 * Pins down the command bytes and transport arguments that the flash command functions produce,
 * without a device. A RecordingPassThrough takes the place of the transport: a test calls a
 * function, then looks at the recorded request, the returned status or the bytes handed back.
 * Besides well-formed commands, the tests cover arguments that must be refused before anything is
 * sent, and transport failures that must reach the caller.
 */
#include "controller/flash_commands.h"

#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/controller/recording_pass_through.h"

namespace tamblin {
namespace {

using Cdb = std::vector<uint8_t>;
using platform::DataDirection;

// What one call must hand to the transport. The device is left out because every case in the table
// uses handle 5.
struct Sent {
  Cdb Bytes;
  DataDirection Direction;
  uint32_t ByteCount;
  uint8_t Lun;
  uint32_t Timeout;
};

TEST(FlashCommands, CdbBytes) {
  // Large enough for the biggest transfer in the table. The recorder has no Reply set in this
  // test, so the buffer is never filled and only has to be non-null.
  uint8_t buf[65536];
  struct Case {
    const char* What;
    std::function<int32_t(platform::ScsiPassThrough&)> Call;
    Sent Expected;
  };
  // Addresses go out high byte first: 0x01020304 becomes 1, 2, 3, 4 in bytes 2 to 5. Lengths are
  // counted in units of the given size and rounded up, so 1000 bytes at 512 give 2 and 65536 bytes
  // give 128, the 0x80 in byte 8.
  const Case cases[] = {
      {"READ(10), 1000 bytes is two sectors",
       [&](auto& io) { return ReadSectors(io, 5, 0x01020304, 512, 1000, buf, 1, 20); },
       {{0x28, 0, 1, 2, 3, 4, 0, 0, 2, 0}, DataDirection::In, 1000, 1, 20}},
      {"READ(10), 0 bytes is sent as one sector",
       [&](auto& io) { return ReadSectors(io, 5, 0, 512, 0, buf, 0, 10); },
       {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDirection::In, 0, 0, 10}},
      {"raw read of 64 KB: count 128, ECC byte, chip",
       [&](auto& io) { return ReadFlashPages(io, 5, 3, 0xA0B0C0D0, 512, 65536, buf, 0, 30, 0x11); },
       {{0x28, 0, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x00, 0x80, 0, 3, 'R', 0, 0},
        DataDirection::In,
        65536,
        0,
        30}},
      {"raw read of 512 bytes is one unit",
       [&](auto& io) { return ReadFlashPages(io, 5, 0, 64, 512, 512, buf, 0, 5, 0x88); },
       {{0x28, 0, 0, 0, 0, 64, 0x88, 0, 1, 0, 0, 'R', 0, 0}, DataDirection::In, 512, 0, 5}},
      {"raw write: byte 6 stays 0",
       [&](auto& io) { return WriteFlashPages(io, 5, 1, 0x100, 512, 2048, buf, 0, 5); },
       {{0x2A, 0, 0, 0, 1, 0, 0, 0, 4, 0, 1, 'W', 0, 0}, DataDirection::Out, 2048, 0, 5}},
      {"erase of 0 blocks erases one",
       [&](auto& io) { return EraseFlashBlocks(io, 5, 2, 0x1234, 0); },
       {{0x04, 0x17, 0, 0x12, 0x34, 0, 0, 0, 1, 0, 2, 'L', 0, 0, 0}, DataDirection::In, 0, 0, 5}},
      {"erase of 10 blocks",
       [&](auto& io) { return EraseFlashBlocks(io, 5, 0, 0, 10); },
       {{0x04, 0x17, 0, 0, 0, 0, 0, 0, 10, 0, 0, 'L', 0, 0, 0}, DataDirection::In, 0, 0, 5}},
      {"block test, not extended",
       [&](auto& io) {
         // Block 0x0203 is split over bytes 4 and 5, and byte 6 is 0 because the extended flag is
         // false. The 60-second timeout is not among the arguments, so the function has to supply
         // it.
         return TestFlashBlock(io, 5, 0x0203, 16, 64, 0x88, 0x11, 0x5A, false, 16, buf, 0x11, 0x11);
       },
       {{0x28, 0, 0x11, 0x88, 0x02, 0x03, 0x00, 0x11, 16, 64, 0x5A, 'M', 0x11, 0},
        DataDirection::In,
        16,
        0,
        60}},
      {"block test, extended",
       [&](auto& io) {
         // With the extended flag set, byte 6 becomes 0x88.
         return TestFlashBlock(io, 5, 7, 4, 128, 0x11, 0x11, 0, true, 16, buf, 0x11, 0x11);
       },
       {{0x28, 0, 0x11, 0x11, 0, 7, 0x88, 0x11, 4, 128, 0, 'M', 0x11, 0},
        DataDirection::In,
        16,
        0,
        60}},
  };
  for (const Case& c : cases) {
    testing::RecordingPassThrough io;
    EXPECT_EQ(c.Call(io), 0) << c.What;
    // Has to be an ASSERT, because the next line would index an empty list if nothing had been
    // sent.
    ASSERT_EQ(io.Calls.size(), 1u) << c.What;
    const auto& call = io.Calls[0];
    EXPECT_EQ(call.Cdb, c.Expected.Bytes) << c.What;
    EXPECT_EQ(call.Direction, c.Expected.Direction) << c.What;
    EXPECT_EQ(call.ByteCount, c.Expected.ByteCount) << c.What;
    EXPECT_EQ(call.Lun, c.Expected.Lun) << c.What;
    EXPECT_EQ(call.Timeout, c.Expected.Timeout) << c.What;
    EXPECT_EQ(call.Device, 5) << c.What;
  }
}

// The first four reply bytes come back reversed: 12 34 56 78 is stored as 78 56 34 12, which a
// little-endian load reads as 0x12345678. The fifth byte keeps its place. The command asks for 8
// bytes although the caller's array holds only 5.
TEST(FlashCommands, ReadFlashIdReordersTheBytes) {
  testing::RecordingPassThrough io;
  io.Reply = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  uint8_t id[5] = {};
  ASSERT_EQ(ReadFlashId(io, 5, 6, id), 0);
  EXPECT_EQ(LoadLe32(id), 0x12345678u);
  EXPECT_EQ(id[4], 0x9A);
  ASSERT_EQ(io.Calls.size(), 1u);
  EXPECT_EQ(io.Calls[0].Cdb, (Cdb{0x28, 0, 0, 0, 0, 0, 6, 0, 1, 0, 0, 'I', 0, 0}));
  EXPECT_EQ(io.Calls[0].ByteCount, 8u);
}

// Both 0 and -1 count as a missing handle. One recorder serves all the calls, so the empty list at
// the end shows that none of them reached the transport.
TEST(FlashCommands, MissingHandleOrBufferSendsNothing) {
  testing::RecordingPassThrough io;
  uint8_t buf[512];
  uint8_t id[5];
  for (platform::DeviceHandle h : {0, -1}) {
    EXPECT_EQ(ReadSectors(io, h, 0, 512, 512, buf, 0, 5), -1);
    EXPECT_EQ(ReadFlashPages(io, h, 0, 0, 512, 512, buf, 0, 5, 0x88), -1);
    EXPECT_EQ(WriteFlashPages(io, h, 0, 0, 512, 512, buf, 0, 5), -1);
    EXPECT_EQ(EraseFlashBlocks(io, h, 0, 0, 1), -1);
    EXPECT_EQ(ReadFlashId(io, h, 0, id), -1);
    EXPECT_EQ(TestFlashBlock(io, h, 0, 1, 64, 0x88, 0x11, 0, false, 16, buf, 0x11, 0x11), -1);
  }
  EXPECT_EQ(ReadSectors(io, 5, 0, 512, 512, nullptr, 0, 5), -1);
  EXPECT_EQ(ReadFlashPages(io, 5, 0, 0, 512, 512, nullptr, 0, 5, 0x88), -1);
  EXPECT_EQ(WriteFlashPages(io, 5, 0, 0, 512, 512, nullptr, 0, 5), -1);
  EXPECT_EQ(TestFlashBlock(io, 5, 0, 1, 64, 0x88, 0x11, 0, false, 16, nullptr, 0x11, 0x11), -1);
  // Transfers no length can describe are refused the same way.
  EXPECT_EQ(ReadFlashPages(io, 5, 0, 0, 512, -1, buf, 0, 5, 0x88), -1);
  // With a unit size of 0 the byte count cannot be turned into a number of units.
  EXPECT_EQ(ReadFlashPages(io, 5, 0, 0, 0, 512, buf, 0, 5, 0x88), -1);
  EXPECT_TRUE(io.Calls.empty());
}

// Sense key, ASC and ASCQ take one byte each in the status, so 3, 0x11 and 0 give 0x031100. A
// system error comes back as its plain number, here 110.
TEST(FlashCommands, StatusOfTheTransportIsReturnedUnchanged) {
  testing::RecordingPassThrough io;
  io.Result = platform::ScsiResult::CheckCondition(3, 0x11, 0);
  uint8_t buf[512];
  EXPECT_EQ(ReadFlashPages(io, 5, 0, 0, 512, 512, buf, 0, 5, 0x88), 0x031100);
  io.Result = platform::ScsiResult::OsFailure(110);
  EXPECT_EQ(EraseFlashBlocks(io, 5, 0, 0, 1), 110);
}

}  // namespace
}  // namespace tamblin
