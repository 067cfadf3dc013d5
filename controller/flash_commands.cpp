/*
 * Builds the command blocks for reading sectors and for reading, writing, erasing, identifying and
 * testing flash, and passes them to SendCommandIn or SendCommandOut. Each function returns -1
 * without sending anything if its handle or a checked argument is unusable, and otherwise returns
 * the transport's status. Addresses, block numbers and unit counts are stored big-endian, and the
 * flash commands carry a letter in byte 11 that tells them apart.
 */
#include "controller/flash_commands.h"

#include "common/byte_order.h"
#include "controller/transport.h"

namespace tamblin {

namespace {

// The count rule: whole units covering the bytes, at least one.
uint16_t UnitCount(int32_t byte_count, uint16_t unit) {
  // Rounds up: 513 bytes in units of 512 give 1024 / 512 = 2, while 0 bytes give 0, raised to 1
  // below. Unsigned arithmetic keeps the sum from overflowing near the largest byte count.
  uint32_t count = (static_cast<uint32_t>(byte_count) + unit - 1) / unit;
  return static_cast<uint16_t>(count == 0 ? 1 : count);
}

// A negative byte count or a zero unit cannot describe a transfer; they are refused like a
// missing buffer instead of being sent as a huge length or dividing by zero.
bool BadTransfer(int32_t byte_count, uint16_t unit) { return byte_count < 0 || unit == 0; }

}  // namespace

int32_t ReadSectors(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint32_t lba,
                    uint16_t sector_size, int32_t byte_count, void* buffer, uint8_t lun,
                    uint32_t timeout) {
  // Has to come before UnitCount, which divides by the unit.
  if (!platform::IsOpen(device) || !buffer || BadTransfer(byte_count, sector_size)) return -1;
  uint8_t cdb[16] = {0x28};
  StoreBe32(cdb + 2, lba);
  StoreBe16(cdb + 7, UnitCount(byte_count, sector_size));
  return SendCommandIn(io, device, cdb, buffer, static_cast<uint32_t>(byte_count), 10, lun,
                       timeout);
}

// Shares opcode 0x28 with ReadSectors; the chip in byte 10 and the 'R' in byte 11 set it apart.
int32_t ReadFlashPages(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                       uint32_t address, uint16_t unit, int32_t byte_count, void* buffer,
                       uint8_t lun, uint32_t timeout, uint8_t ecc_mode) {
  if (!platform::IsOpen(device) || !buffer || BadTransfer(byte_count, unit)) return -1;
  uint8_t cdb[16] = {0x28};
  StoreBe32(cdb + 2, address);
  cdb[6] = ecc_mode;
  StoreBe16(cdb + 7, UnitCount(byte_count, unit));
  cdb[10] = chip;
  cdb[11] = 'R';
  return SendCommandIn(io, device, cdb, buffer, static_cast<uint32_t>(byte_count), 14, lun,
                       timeout);
}

int32_t WriteFlashPages(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                        uint32_t address, uint16_t unit, int32_t byte_count, const void* buffer,
                        uint8_t lun, uint32_t timeout) {
  if (!platform::IsOpen(device) || !buffer || BadTransfer(byte_count, unit)) return -1;
  uint8_t cdb[16] = {0x2A};
  StoreBe32(cdb + 2, address);
  StoreBe16(cdb + 7, UnitCount(byte_count, unit));
  cdb[10] = chip;
  cdb[11] = 'W';
  return SendCommandOut(io, device, cdb, buffer, static_cast<uint32_t>(byte_count), 14, lun,
                        timeout);
}

int32_t EraseFlashBlocks(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                         uint16_t first_block, uint16_t block_count) {
  if (!platform::IsOpen(device)) return -1;
  uint8_t cdb[16] = {0x04, 0x17};
  StoreBe16(cdb + 3, first_block);
  // A count of 0 is sent as 1, as in UnitCount. The erase carries no data, hence the null buffer
  // and zero length.
  StoreBe16(cdb + 7, block_count == 0 ? 1 : block_count);
  cdb[10] = chip;
  cdb[11] = 'L';
  return SendCommandIn(io, device, cdb, nullptr, 0, 15, 0, 5);
}

int32_t ReadFlashId(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                    uint8_t id[5]) {
  if (!platform::IsOpen(device)) return -1;
  uint8_t cdb[16] = {0x28};
  cdb[6] = chip;
  cdb[8] = 1;
  cdb[11] = 'I';
  // Zeroed so that the id is never filled from uninitialised memory. It is copied out even when
  // the command fails, so callers must look at the status first.
  uint8_t d[8] = {};
  int32_t status = SendCommandIn(io, device, cdb, d, sizeof d, 14, 0, 5);
  // The first four reply bytes are taken in reverse order and the fifth stays in its place.
  id[0] = d[3];
  id[1] = d[2];
  id[2] = d[1];
  id[3] = d[0];
  id[4] = d[4];
  return status;
}

// The buffer must have room for result_length bytes. Most arguments go into the command block
// unchanged, and the timeout is 60 where erase and id read use 5.
int32_t TestFlashBlock(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       uint16_t first_block, uint8_t block_count, uint8_t pages_per_block,
                       uint8_t test_code, uint8_t byte7, uint8_t pattern_seed, bool extended,
                       uint8_t result_length, void* buffer, uint8_t byte2, uint8_t byte12) {
  if (!platform::IsOpen(device) || !buffer) return -1;
  uint8_t cdb[16] = {0x28};
  cdb[2] = byte2;
  cdb[3] = test_code;
  StoreBe16(cdb + 4, first_block);
  cdb[6] = extended ? 0x88 : 0;
  cdb[7] = byte7;
  cdb[8] = block_count;
  cdb[9] = pages_per_block;
  cdb[10] = pattern_seed;
  cdb[11] = 'M';
  cdb[12] = byte12;
  return SendCommandIn(io, device, cdb, buffer, result_length, 14, 0, 60);
}

}  // namespace tamblin
