/*
 * Turns test calls into SCSI command blocks for a virtual drive and gives back one number per
 * command, 0 meaning success. The command methods fill a command block and pass it to In or Out,
 * which go through Send to the drive's Execute and then fold the result with StatusOf. Raw
 * commands address flash sectors or blocks, while the standard ones address logical sectors of a
 * LUN. Buffers belong to the caller and must hold the byte count passed with them.
 */
#pragma once

// A host's side of the pass-through for the virtual drive tests: command blocks built as
// the station builds them, results folded into one status number.
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_order.h"
#include "platform/scsi.h"
#include "sim/virtual_drive.h"

namespace tamblin::sim::testing {

// 0 for success, the OS error, 0x200000 | another SCSI status, or the sense packed as
// key << 16 | ASC << 8 | ASCQ.
inline uint32_t StatusOf(const platform::ScsiResult& r) {
  if (r.Category == platform::ScsiCategory::Os) return r.OsError;
  // Sense codes reach 0x0FFFFF at most, so the added 0x200000 keeps the two kinds apart: a BUSY
  // status of 0x08 becomes 0x200008.
  if (r.Category == platform::ScsiCategory::Transport) return 0x200000u | r.Status;
  // The mask keeps the sense key and drops the flag bits above it. Key 2 with ASC 0x3A and ASCQ 0,
  // medium not present, gives 0x023A00.
  return (uint32_t{r.Sense[2] & 0x0Fu} << 16) | (uint32_t{r.Sense[12]} << 8) | r.Sense[13];
}

// Keeps a reference to the drive and no state of its own, so the drive must outlive it.
class Host {
 public:
  explicit Host(VirtualDrive& drive) : drive_(drive) {}

  platform::ScsiResult Send(const std::vector<uint8_t>& cdb, platform::DataDirection dir,
                            uint8_t* buffer, uint32_t bytes, uint8_t lun = 0) {
    platform::ScsiRequest r;
    r.Cdb = cdb;
    r.Direction = dir;
    r.Buffer = buffer;
    r.ByteCount = bytes;
    r.Lun = lun;
    r.TimeoutSeconds = 5;
    return drive_.Execute(r);
  }
  uint32_t In(const std::vector<uint8_t>& cdb, uint8_t* buffer, uint32_t bytes, uint8_t lun = 0) {
    return StatusOf(Send(cdb, platform::DataDirection::In, buffer, bytes, lun));
  }
  uint32_t Out(const std::vector<uint8_t>& cdb, const uint8_t* buffer, uint32_t bytes,
               uint8_t lun = 0) {
    // Send takes one writable pointer for both directions, so the cast relies on the drive not
    // writing to the buffer of an Out command.
    return StatusOf(
        Send(cdb, platform::DataDirection::Out, const_cast<uint8_t*>(buffer), bytes, lun));
  }

  // Sectors needed for a byte count, rounded up and at least 1: 0 and 8 bytes give 1, 513 give 2.
  // The result has 16 bits, so a transfer must stay below 65,536 sectors.
  static uint16_t Count(uint32_t bytes) {
    uint32_t n = (bytes + 511) / 512;
    return static_cast<uint16_t>(n == 0 ? 1 : n);
  }
  // The opcodes are those of READ(10) and WRITE(10); the extra length and the letter in byte 11
  // set the raw commands apart from what Cdb10 builds.
  static std::vector<uint8_t> RawCdb(uint8_t op, char letter, uint32_t sector, uint32_t bytes,
                                     uint8_t ecc, uint8_t chip) {
    std::vector<uint8_t> c(14, 0);
    c[0] = op;
    StoreBe32(&c[2], sector);
    c[6] = ecc;
    StoreBe16(&c[7], Count(bytes));
    c[10] = chip;
    c[11] = static_cast<uint8_t>(letter);
    return c;
  }
  uint32_t RawRead(uint32_t sector, std::span<uint8_t> out, uint8_t ecc = 0x88, uint8_t chip = 0) {
    return In(RawCdb(0x28, 'R', sector, static_cast<uint32_t>(out.size()), ecc, chip), out.data(),
              static_cast<uint32_t>(out.size()));
  }
  uint32_t RawWrite(uint32_t sector, std::span<const uint8_t> data) {
    return Out(RawCdb(0x2A, 'W', sector, static_cast<uint32_t>(data.size()), 0, 0), data.data(),
               static_cast<uint32_t>(data.size()));
  }
  // Counts in blocks, unlike RawRead and RawWrite, which take sectors. A count of 0 is sent as 1,
  // and no data is transferred.
  uint32_t Erase(uint16_t first, uint16_t count) {
    std::vector<uint8_t> c(15, 0);
    c[0] = 0x04;
    c[1] = 0x17;
    StoreBe16(&c[3], first);
    StoreBe16(&c[7], count == 0 ? 1 : count);
    c[11] = 'L';
    return In(c, nullptr, 0);
  }
  // The chip number goes in byte 6 here, not in byte 10 as in RawCdb.
  uint32_t ReadId(uint8_t chip, uint8_t out[8]) {
    std::vector<uint8_t> c(14, 0);
    c[0] = 0x28;
    c[6] = chip;
    c[8] = 1;
    c[11] = 'I';
    return In(c, out, 8);
  }
  uint32_t BlockTest(uint16_t first, uint8_t count, uint8_t code, uint8_t seed, uint8_t* result,
                     uint32_t result_length = 16) {
    std::vector<uint8_t> c(14, 0);
    c[0] = 0x28;
    c[2] = 0x11;
    c[3] = code;
    StoreBe16(&c[4], first);
    c[7] = 0x11;
    c[8] = count;
    c[9] = 64;
    c[10] = seed;
    c[11] = 'M';
    c[12] = 0x11;
    return In(c, result, result_length);
  }
  static std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t count) {
    std::vector<uint8_t> c(10, 0);
    c[0] = op;
    StoreBe32(&c[2], lba);
    StoreBe16(&c[7], count);
    return c;
  }
  // The sector count drops a partial sector but the byte count does not, so the span should be
  // whole sectors; the same goes for Write10.
  uint32_t Read10(uint8_t lun, uint32_t lba, std::span<uint8_t> out) {
    auto n = static_cast<uint16_t>(out.size() / 512);
    return In(Cdb10(0x28, lba, n), out.data(), static_cast<uint32_t>(out.size()), lun);
  }
  uint32_t Write10(uint8_t lun, uint32_t lba, std::span<const uint8_t> data) {
    auto n = static_cast<uint16_t>(data.size() / 512);
    return Out(Cdb10(0x2A, lba, n), data.data(), static_cast<uint32_t>(data.size()), lun);
  }
  uint32_t Inquiry(uint8_t lun, uint8_t out[36]) {
    return In({0x12, 0, 0, 0, 36, 0}, out, 36, lun);
  }
  uint32_t TestUnitReady(uint8_t lun) { return In({0, 0, 0, 0, 0, 0}, nullptr, 0, lun); }
  // Gives the address of the last sector, not the number of sectors. It is stored on failure too,
  // as 0 if the drive returned no data.
  uint32_t ReadCapacity(uint8_t lun, uint32_t* last_lba) {
    uint8_t d[8] = {};
    uint32_t s = In(Cdb10(0x25, 0, 0), d, 8, lun);
    *last_lba = LoadBe32(d);
    return s;
  }
  // MODE SENSE(6) and (10): the write-protect bit of the device-specific parameter.
  uint32_t ModeSenseWp(uint8_t lun, bool ten, bool* wp) {
    uint8_t d[8] = {};
    // The allocation length covers just the mode header, 8 bytes in the long form and 4 in the
    // short one, which puts the parameter at byte 3 or byte 2.
    uint32_t s = ten ? In({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, d, 8, lun)
                     : In({0x1A, 0, 0x3F, 0, 4, 0}, d, 4, lun);
    *wp = ((ten ? d[3] : d[2]) & 0x80) != 0;
    return s;
  }

 private:
  VirtualDrive& drive_;
};

}  // namespace tamblin::sim::testing
