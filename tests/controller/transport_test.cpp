/*
 * Checks how the transport helpers build a request from the caller's arguments and fold its result
 * into one status number. A RecordingPassThrough supplies scripted results and keeps the requests.
 * The kinds of failure must stay apart in that number: plain errno values, key/ASC/ASCQ for sense
 * data, 0x100000 and up for sense key 0, and 0x200000 and up when there is no sense data.
 */
#include "controller/transport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/controller/recording_pass_through.h"

namespace tamblin {
namespace {

// Sets the whole of byte 2, so a case can include the flag bits above the 4-bit sense key: 0xE3 is
// key 3 with the top three bits set.
platform::ScsiResult WithSense(uint8_t byte2, uint8_t asc, uint8_t ascq) {
  platform::ScsiResult r = platform::ScsiResult::CheckCondition(0, asc, ascq);
  r.Sense[2] = byte2;
  return r;
}

TEST(Transport, StatusFolding) {
  struct Case {
    const char* What;
    platform::ScsiResult Result;
    int32_t Status;
  };
  platform::ScsiResult os_error = platform::ScsiResult::OsFailure(19);  // ENODEV
  os_error.Sense[2] = 5;  // ignored when the call itself failed
  platform::ScsiResult residual;
  // Less than the 512 bytes the loop asks for, yet a short transfer still counts as success.
  residual.Transferred = 100;
  // Code 0 would read as success, so EIO has to take its place.
  platform::ScsiResult os_without_code = platform::ScsiResult::OsFailure(0);
  // Without sense data the SCSI status byte is added to 0x200000, so BUSY, which is 8, gives
  // 0x200008.
  const Case cases[] = {
      {"good", {}, 0},
      {"good with a residual", residual, 0},
      {"check condition", WithSense(0x05, 0x24, 0x00), 0x052400},
      {"filemark/EOM/ILI bits never enter", WithSense(0xE3, 0x11, 0x00), 0x031100},
      // Sense key 0 with 00/13 would otherwise be 19, the same as ENODEV.
      {"key 0 is a failure apart from any errno", WithSense(0x00, 0x00, 0x13), 0x100013},
      {"key 0 without any code is not success", WithSense(0x00, 0x00, 0x00), 0x100000},
      {"BUSY without sense data", platform::ScsiResult::TransportFailure(platform::kScsiBusy),
       0x200008},
      {"RESERVATION CONFLICT",
       platform::ScsiResult::TransportFailure(platform::kScsiReservationConflict), 0x200018},
      {"host adapter failure", platform::ScsiResult::TransportFailure(platform::kScsiGood),
       0x200000},
      {"system error unchanged", os_error, 19},
      {"a failed call without a code is not success", os_without_code, EIO},
  };
  for (const Case& c : cases) {
    testing::RecordingPassThrough io;
    io.Result = c.Result;
    uint8_t cdb[10] = {0x28};
    uint8_t data[512];
    EXPECT_EQ(SendCommandIn(io, 7, cdb, data, sizeof data, 10, 0, 5), c.Status) << c.What;
  }
}

// The lengths differ from the array sizes on purpose of the check: 14 of 16 command bytes and 1000
// of 1024 data bytes show that the arguments decide, not the arrays.
TEST(Transport, RequestCarriesTheCallersArguments) {
  testing::RecordingPassThrough io;
  const uint8_t cdb[16] = {0x2A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t data[1024] = {};
  SendCommandOut(io, 9, cdb, data, 1000, 14, 2, 30);
  SendCommandIn(io, 9, cdb, nullptr, 0, 15, 0, 5);  // no data phase
  ASSERT_EQ(io.Calls.size(), 2u);
  const auto& out = io.Calls[0];
  EXPECT_EQ(out.Device, 9);
  EXPECT_EQ(out.Cdb, std::vector<uint8_t>(cdb, cdb + 14));
  EXPECT_EQ(out.Direction, platform::DataDirection::Out);
  EXPECT_EQ(out.Buffer, data);
  EXPECT_EQ(out.ByteCount, 1000u);
  EXPECT_EQ(out.Lun, 2);
  EXPECT_EQ(out.Timeout, 30u);
  EXPECT_EQ(io.Calls[1].Direction, platform::DataDirection::In);
  EXPECT_EQ(io.Calls[1].Buffer, nullptr);
  EXPECT_EQ(io.Calls[1].ByteCount, 0u);
}

}  // namespace
}  // namespace tamblin
