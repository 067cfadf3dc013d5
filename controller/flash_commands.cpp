#include "controller/flash_commands.h"

#include "common/byte_order.h"
#include "controller/transport.h"

namespace tamblin {

namespace {

// The count rule: whole units covering the bytes, at least one.
uint16_t UnitCount(int32_t byteCount, uint16_t unit) {
  uint32_t count = (static_cast<uint32_t>(byteCount) + unit - 1) / unit;
  return static_cast<uint16_t>(count == 0 ? 1 : count);
}

// A negative byte count or a zero unit cannot describe a transfer; they are refused like a
// missing buffer instead of being sent as a huge length or dividing by zero.
bool BadTransfer(int32_t byteCount, uint16_t unit) { return byteCount < 0 || unit == 0; }

}  // namespace

int32_t ReadSectors(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint32_t lba,
                    uint16_t sectorSize, int32_t byteCount, void* buffer, uint8_t lun,
                    uint32_t timeout) {
  if (!platform::IsOpen(device) || !buffer || BadTransfer(byteCount, sectorSize)) return -1;
  uint8_t cdb[16] = {0x28};
  StoreBe32(cdb + 2, lba);
  StoreBe16(cdb + 7, UnitCount(byteCount, sectorSize));
  return SendCommandIn(io, device, cdb, buffer, static_cast<uint32_t>(byteCount), 10, lun, timeout);
}

int32_t ReadFlashPages(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                       uint32_t address, uint16_t unit, int32_t byteCount, void* buffer,
                       uint8_t lun, uint32_t timeout, uint8_t eccMode) {
  if (!platform::IsOpen(device) || !buffer || BadTransfer(byteCount, unit)) return -1;
  uint8_t cdb[16] = {0x28};
  StoreBe32(cdb + 2, address);
  cdb[6] = eccMode;
  StoreBe16(cdb + 7, UnitCount(byteCount, unit));
  cdb[10] = chip;
  cdb[11] = 'R';
  return SendCommandIn(io, device, cdb, buffer, static_cast<uint32_t>(byteCount), 14, lun, timeout);
}

int32_t WriteFlashPages(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                        uint32_t address, uint16_t unit, int32_t byteCount, const void* buffer,
                        uint8_t lun, uint32_t timeout) {
  if (!platform::IsOpen(device) || !buffer || BadTransfer(byteCount, unit)) return -1;
  uint8_t cdb[16] = {0x2A};
  StoreBe32(cdb + 2, address);
  StoreBe16(cdb + 7, UnitCount(byteCount, unit));
  cdb[10] = chip;
  cdb[11] = 'W';
  return SendCommandOut(io, device, cdb, buffer, static_cast<uint32_t>(byteCount), 14, lun,
                        timeout);
}

int32_t EraseFlashBlocks(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                         uint16_t firstBlock, uint16_t blockCount) {
  if (!platform::IsOpen(device)) return -1;
  uint8_t cdb[16] = {0x04, 0x17};
  StoreBe16(cdb + 3, firstBlock);
  StoreBe16(cdb + 7, blockCount == 0 ? 1 : blockCount);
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
  uint8_t d[8] = {};
  int32_t status = SendCommandIn(io, device, cdb, d, sizeof d, 14, 0, 5);
  id[0] = d[3];
  id[1] = d[2];
  id[2] = d[1];
  id[3] = d[0];
  id[4] = d[4];
  return status;
}

int32_t TestFlashBlock(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       uint16_t firstBlock, uint8_t blockCount, uint8_t pagesPerBlock,
                       uint8_t testCode, uint8_t byte7, uint8_t patternSeed, bool extended,
                       uint8_t resultLength, void* buffer, uint8_t byte2, uint8_t byte12) {
  if (!platform::IsOpen(device) || !buffer) return -1;
  uint8_t cdb[16] = {0x28};
  cdb[2] = byte2;
  cdb[3] = testCode;
  StoreBe16(cdb + 4, firstBlock);
  cdb[6] = extended ? 0x88 : 0;
  cdb[7] = byte7;
  cdb[8] = blockCount;
  cdb[9] = pagesPerBlock;
  cdb[10] = patternSeed;
  cdb[11] = 'M';
  cdb[12] = byte12;
  return SendCommandIn(io, device, cdb, buffer, resultLength, 14, 0, 60);
}

}  // namespace tamblin
