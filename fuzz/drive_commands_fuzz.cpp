// Any command a host can send, in any order, with resets between: a virtual drive answers
// each with a status and never crashes, whatever its CDB or data phase.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "sim/virtual_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamblin;
  FuzzedDataProvider in(data, size);
  sim::DriveDescription d;
  d.BlocksPerChip = 64;  // small: each input builds a fresh drive
  d.PagesPerBlock = 16;
  sim::VirtualDrive drive(d);
  drive.Reset();
  std::vector<uint8_t> buffer;
  for (int commands = 0; commands < 32 && in.remaining_bytes() > 0; ++commands) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      drive.Reset();
      continue;
    }
    std::vector<uint8_t> cdb = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 17));
    platform::ScsiRequest r;
    r.Cdb = cdb;
    r.Lun = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    r.Direction = static_cast<platform::DataDirection>(in.ConsumeIntegralInRange(0, 1));
    const auto bytes = in.ConsumeIntegralInRange<uint32_t>(0, 70'000);
    buffer = in.ConsumeBytes<uint8_t>(bytes);
    buffer.resize(bytes);
    r.Buffer = buffer.empty() ? nullptr : buffer.data();
    r.ByteCount = bytes;
    drive.Execute(r);
  }
  return 0;
}
