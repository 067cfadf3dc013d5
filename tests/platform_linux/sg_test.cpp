#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backends/linux/sg_status.h"
#include "backends/linux/sg_transport.h"
#include "controller/transport.h"

namespace tamblin::platform {
namespace {

// Numbers come out in decimal, so ASC 0x24 reads as 36. "none" keeps a missing code apart from a
// code of zeros.
std::string Text(const std::optional<SenseCode>& c) {
  if (!c) return "none";
  return std::to_string(c->Key) + "/" + std::to_string(c->Asc) + "/" + std::to_string(c->Ascq);
}

TEST(SenseDecoding, FixedDescriptorDeferredTruncatedAndEmpty) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Expected;
  };
  std::vector<uint8_t> fixed(18, 0);
  fixed[0] = 0xF0;  // valid information field, current
  fixed[2] = 0x05;
  // Additional length: 10 bytes follow byte 7, which makes the 18 bytes of the buffer.
  fixed[7] = 10;
  fixed[12] = 0x24;
  std::vector<uint8_t> deferred = fixed;
  deferred[0] = 0x71;
  // 0x23 & 0x0F is 3, so the row expects key 3; a decoder that kept the flag bits would give 35.
  deferred[2] = 0x23;  // ILI bit above the key
  // The response code is valid but key, ASC and ASCQ are all 0, which has to decode as no sense at
  // all. A buffer cut after a key of 2 still gives 2/0/0.
  std::vector<uint8_t> zero(18, 0);
  zero[0] = 0x70;
  // Fixed sense (0x70, 0x71) has the key in byte 2 and ASC/ASCQ in bytes 12 and 13; descriptor
  // sense (0x72, 0x73) has them in bytes 1, 2 and 3. So 0x72, 0x06, 0x29 gives 6/41/0.
  const Case cases[] = {
      {"fixed", fixed, "5/36/0"},
      {"fixed deferred, flag bits", deferred, "3/36/0"},
      {"descriptor", {0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0}, "6/41/0"},
      {"descriptor deferred", {0x73, 0x03, 0x11, 0x01}, "3/17/1"},
      {"descriptor without ASCQ", {0x72, 0x02, 0x3A}, "2/58/0"},
      {"fixed cut after the key", {0x70, 0x00, 0x02, 0, 0, 0, 0, 0}, "2/0/0"},
      {"fixed cut before the key", {0x70, 0x00}, "none"},
      {"descriptor cut before the key", {0x72}, "none"},
      {"empty", {}, "none"},
      {"all zero", zero, "none"},
      {"unknown response code", {0x7F, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x24, 0}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(DecodeSense(c.Bytes)), c.Expected) << c.Name;
}

// Sense is read at the fixed-format offsets whatever the device sent, so a descriptor row passes
// only if MapSgOutcome has rewritten it. The first number is the response code: 112 is 0x70.
std::string Describe(const ScsiResult& r) {
  switch (r.Category) {
    case ScsiCategory::Good:
      return "good " + std::to_string(r.Transferred);
    case ScsiCategory::Os:
      return std::string("os ") + std::strerror(static_cast<int>(r.OsError));
    case ScsiCategory::Transport:
      return "transport " + std::to_string(r.Status);
    case ScsiCategory::CheckCondition:
      return "sense " + std::to_string(r.Sense[0]) + " " + std::to_string(r.Sense[2] & 0x0F) + "/" +
             std::to_string(r.Sense[12]) + "/" + std::to_string(r.Sense[13]);
  }
  return "?";
}

// The rows pin which field wins when several are set: a failed ioctl hides the SCSI status, and a
// host error hides even complete sense data. CHECK CONDITION without usable sense falls back to a
// transport result carrying status 2.
TEST(SgStatusMapping, EachFieldInItsOrder) {
  const std::vector<uint8_t> fixed = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
  const std::vector<uint8_t> descriptor = {0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0};
  const std::vector<uint8_t> zeros(18, 0);
  struct Case {
    const char* Name;
    SgOutcome Outcome;
    const char* Expected;
  };
  // With e = 0 the call failed but left no errno; the row expects EIO's text, so the failure is
  // not lost as error 0.
  auto ioctl_error = [](int e) {
    SgOutcome o;
    o.IoctlResult = -1;
    o.Errno = e;
    o.Status = kScsiCheckCondition;  // never read after a failed ioctl
    return o;
  };
  auto host = [](uint16_t h) {
    SgOutcome o;
    o.HostStatus = h;
    return o;
  };
  // The sense parameter is a view, so the vectors above have to stay alive while the table is
  // used.
  auto status = [](uint8_t s, std::span<const uint8_t> sense = {}, uint16_t driver = 0) {
    SgOutcome o;
    o.Status = s;
    o.Sense = sense;
    o.DriverStatus = driver;
    return o;
  };
  SgOutcome host_and_sense = status(kScsiCheckCondition, fixed, kDriverSense);
  host_and_sense.HostStatus = kDidError;
  // The residual is taken off the 512 bytes asked for: 12 leaves 500. A negative one counts as 0,
  // and 4096 is held to the length, giving 0 instead of an unsigned wrap.
  SgOutcome resid = status(kScsiGood);
  resid.Resid = 12;
  SgOutcome negative_resid = status(kScsiGood);
  negative_resid.Resid = -4;
  SgOutcome huge_resid = status(kScsiGood);
  huge_resid.Resid = 4096;
  const Case cases[] = {
      {"EPERM", ioctl_error(EPERM), "os Operation not permitted"},
      {"ENODEV", ioctl_error(ENODEV), "os No such device"},
      {"EINTR", ioctl_error(EINTR), "os Interrupted system call"},
      {"failed without errno", ioctl_error(0), "os Input/output error"},
      {"DID_NO_CONNECT", host(kDidNoConnect), "os No such device"},
      {"DID_BAD_TARGET", host(kDidBadTarget), "os No such device"},
      {"DID_TIME_OUT", host(kDidTimeOut), "os Connection timed out"},
      {"DID_BUS_BUSY", host(kDidBusBusy), "transport 0"},
      {"DID_ABORT", host(kDidAbort), "transport 0"},
      {"DID_ERROR", host(kDidError), "transport 0"},
      {"DID_RESET", host(kDidReset), "transport 0"},
      {"host status before sense", host_and_sense, "transport 0"},
      {"driver time-out", status(kScsiGood, {}, kDriverTimeout), "os Connection timed out"},
      {"other driver error", status(kScsiGood, {}, 0x04), "transport 0"},
      {"CHECK CONDITION fixed", status(kScsiCheckCondition, fixed, kDriverSense),
       "sense 112 3/17/0"},
      {"CHECK CONDITION descriptor", status(kScsiCheckCondition, descriptor, kDriverSense),
       "sense 112 6/41/0"},
      {"CHECK CONDITION no sense", status(kScsiCheckCondition), "transport 2"},
      {"CHECK CONDITION zero sense", status(kScsiCheckCondition, zeros), "transport 2"},
      {"BUSY", status(kScsiBusy), "transport 8"},
      {"RESERVATION CONFLICT", status(kScsiReservationConflict), "transport 24"},
      {"TASK SET FULL", status(kScsiTaskSetFull), "transport 40"},
      {"GOOD", status(kScsiGood), "good 512"},
      {"GOOD with the sense flag", status(kScsiGood, {}, kDriverSense), "good 512"},
      {"residual", resid, "good 500"},
      {"negative residual", negative_resid, "good 512"},
      {"residual past the length", huge_resid, "good 0"},
  };
  for (const Case& c : cases) {
    const ScsiResult r = MapSgOutcome(c.Outcome, 512);
    EXPECT_EQ(Describe(r), c.Expected) << c.Name;
    // Whatever failed must not read as success to the station's commands.
    if (r.Category != ScsiCategory::Good) {
      // The "transport 0" rows carry SCSI status 0, so CommandStatus has to find another non-zero
      // value for them.
      EXPECT_NE(CommandStatus(r), 0) << c.Name;
    }
  }
}

// Fixed sense passes through with its valid bit, information and key-specific bytes intact.
// Descriptor sense is rebuilt in fixed form: 0x73 becomes 0x71, and key and ASC move to bytes 2
// and 12.
TEST(SgStatusMapping, FixedSenseKeepsItsOtherBytesAndDeferredStaysDeferred) {
  std::vector<uint8_t> fixed(20, 0);
  fixed[0] = 0xF0;
  fixed[2] = 0x03;
  fixed[3] = 0x12;  // information
  fixed[6] = 0x34;
  fixed[12] = 0x11;
  fixed[15] = 0x80;  // sense-key specific
  SgOutcome o;
  o.Status = kScsiCheckCondition;
  o.Sense = fixed;
  ScsiResult r = MapSgOutcome(o, 0);
  EXPECT_EQ(r.Sense[0], 0xF0);
  EXPECT_EQ(r.Sense[3], 0x12);
  EXPECT_EQ(r.Sense[6], 0x34);
  EXPECT_EQ(r.Sense[15], 0x80);
  const std::vector<uint8_t> descriptor = {0x73, 0x04, 0x44, 0x00};
  o.Sense = descriptor;
  r = MapSgOutcome(o, 0);
  EXPECT_EQ(r.Sense[0], 0x71);
  EXPECT_EQ(r.Sense[2], 0x04);
  EXPECT_EQ(r.Sense[12], 0x44);
}

// What the stand-in saw of the header and the thread.
struct Seen {
  int Calls = 0;
  // A shallow copy: its pointers may dangle once SgExecute has returned, which is why the CDB
  // bytes are copied out separately.
  sg_io_hdr_t Header = {};
  std::vector<uint8_t> Cdb;
  bool SignalsBlocked = false;
};

ScsiRequest Request(std::span<const uint8_t> cdb, DataDirection dir, uint8_t* buf, uint32_t n) {
  ScsiRequest r;
  r.Cdb = cdb;
  r.Direction = dir;
  r.Buffer = buf;
  r.ByteCount = n;
  // Seconds here, milliseconds in the sg header: the header test expects 7000.
  r.TimeoutSeconds = 7;
  return r;
}

// The answer returns 0 or an errno value, not -1. The header is copied before the answer runs, so
// Seen shows what SgExecute filled in and not what the answer wrote.
SgIoctl Recorder(Seen* seen, std::function<int(sg_io_hdr_t&)> answer) {
  return [seen, answer](int fd, sg_io_hdr_t& h) {
    EXPECT_EQ(fd, 42);
    ++seen->Calls;
    seen->Header = h;
    seen->Cdb.assign(h.cmdp, h.cmdp + h.cmd_len);
    sigset_t now;
    // With a null set the call changes nothing and just reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    seen->SignalsBlocked = sigismember(&now, SIGINT) && sigismember(&now, SIGTERM) &&
                           sigismember(&now, SIGUSR1) && sigismember(&now, SIGALRM);
    return answer(h);
  };
}

TEST(SgExecute, CdbLengthsTheKernelAndUsbStorageCarry) {
  // One byte longer than the longest CDB accepted, so that length 17 still views real memory.
  const uint8_t cdb[17] = {0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (std::size_t length : {5u, 6u, 10u, 12u, 14u, 15u, 16u, 17u}) {
    Seen seen;
    SgIoctl stand_in = Recorder(&seen, [](sg_io_hdr_t&) { return 0; });
    const ScsiResult r =
        SgExecute(stand_in, 42, Request({cdb, length}, DataDirection::Out, nullptr, 0));
    const bool carried = length >= 6 && length <= 16;
    // A refused length must be caught before the ioctl, hence no call at all.
    EXPECT_EQ(seen.Calls, carried ? 1 : 0) << length;
    if (carried) {
      EXPECT_EQ(r.Category, ScsiCategory::Good) << length;
      EXPECT_EQ(seen.Cdb, std::vector<uint8_t>(cdb, cdb + length));  // unpadded
    } else {
      EXPECT_EQ(Describe(r), "os Invalid argument") << length;
    }
  }
}

TEST(SgExecute, HeaderForEachDirectionAndTheTimeOut) {
  const uint8_t cdb[10] = {0x28};
  uint8_t buffer[512] = {};
  struct Case {
    DataDirection Direction;
    uint32_t Count;
    int Expected;
  };
  for (const Case& c : {Case{DataDirection::In, 512, SG_DXFER_FROM_DEV},
                        Case{DataDirection::Out, 512, SG_DXFER_TO_DEV},
                        Case{DataDirection::In, 0, SG_DXFER_NONE}}) {
    Seen seen;
    SgIoctl stand_in = Recorder(&seen, [](sg_io_hdr_t& h) {
      // Set for the empty transfer too, where Transferred must stay 0 and not become 0 - 12.
      h.resid = 12;
      return 0;
    });
    const ScsiResult r = SgExecute(stand_in, 42, Request(cdb, c.Direction, buffer, c.Count));
    EXPECT_EQ(seen.Header.interface_id, 'S');
    EXPECT_EQ(seen.Header.dxfer_direction, c.Expected);
    EXPECT_EQ(seen.Header.dxfer_len, c.Count);
    EXPECT_EQ(seen.Header.timeout, 7000u);
    EXPECT_GE(seen.Header.mx_sb_len, 32);
    EXPECT_EQ(r.Transferred, c.Count ? c.Count - 12 : 0);
  }
  // A byte count without a buffer is refused before the ioctl is reached.
  Seen seen;
  EXPECT_EQ(Describe(SgExecute(Recorder(&seen, [](sg_io_hdr_t&) { return 0; }), 42,
                               Request(cdb, DataDirection::In, nullptr, 512))),
            "os Invalid argument");
  EXPECT_EQ(seen.Calls, 0);
}

TEST(SgExecute, SenseAndErrorsOfTheStandIn) {
  const uint8_t cdb[6] = {0x00};
  Seen seen;
  SgIoctl sense = Recorder(&seen, [](sg_io_hdr_t& h) {
    const uint8_t bytes[] = {0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0};
    std::memcpy(h.sbp, bytes, sizeof bytes);
    h.sb_len_wr = sizeof bytes;
    h.status = kScsiCheckCondition;
    h.driver_status = kDriverSense;
    return 0;
  });
  EXPECT_EQ(Describe(SgExecute(sense, 42, Request(cdb, DataDirection::Out, nullptr, 0))),
            "sense 112 6/41/0");
  SgIoctl gone = Recorder(&seen, [](sg_io_hdr_t&) { return ENODEV; });
  EXPECT_EQ(Describe(SgExecute(gone, 42, Request(cdb, DataDirection::Out, nullptr, 0))),
            "os No such device");
}

// volatile sig_atomic_t is the type a handler may write while the interrupted thread reads it.
volatile sig_atomic_t g_signals = 0;
void OnSignal(int) { g_signals = g_signals + 1; }

TEST(SgExecute, ASignalWaitsUntilTheCommandHasEnded) {
  g_signals = 0;
  int signals_in_command = -1;
  struct sigaction action = {};
  struct sigaction old = {};
  action.sa_handler = OnSignal;
  // Installed before the command, because the default action of SIGUSR1 ends the process.
  sigaction(SIGUSR1, &action, &old);
  Seen seen;
  SgIoctl stand_in = Recorder(&seen, [&signals_in_command](sg_io_hdr_t&) {
    // Sent to this very thread: if SIGUSR1 were not blocked, the handler would run here and the
    // next line would read 1.
    pthread_kill(pthread_self(), SIGUSR1);
    signals_in_command = g_signals;
    return 0;
  });
  const uint8_t cdb[6] = {0x00};
  SgExecute(stand_in, 42, Request(cdb, DataDirection::Out, nullptr, 0));
  // Read before the old action is restored, so it counts what had arrived when SgExecute returned.
  const int signals_at_return = g_signals;
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(seen.SignalsBlocked);
  // Held while the command ran, delivered before the call returned.
  EXPECT_EQ(signals_in_command, 0);
  EXPECT_EQ(signals_at_return, 1);
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGUSR1));  // the caller's mask is back
}

}  // namespace
}  // namespace tamblin::platform
