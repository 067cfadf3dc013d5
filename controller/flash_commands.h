#pragma once

#include <cstdint>

#include "platform/scsi.h"

// The controller's flash access commands and one standard READ(10). Every function is
// stateless: it builds its CDB, sends it through the transport and returns the status
// (0 success; -1 when the device handle, or a buffer the command needs, is missing; else the
// transport's sense code or system error).
//
// Raw flash is addressed in 512-byte units: ((global block * pages per block) + page) *
// sectors per page + sector, with global block = chip * blocks per chip + block.
namespace tamblin {

inline constexpr uint8_t kEccOn = 0x88;
inline constexpr uint8_t kEccOff = 0x11;
inline constexpr uint8_t kBlockGood = 0x88;  // TestFlashBlock's answer for a good block

// Logical sectors of a presented unit; data in.
int32_t ReadSectors(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint32_t lba,
                    uint16_t sector_size, int32_t byte_count, void* buffer, uint8_t lun,
                    uint32_t timeout);

int32_t ReadFlashPages(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                       uint32_t address, uint16_t unit, int32_t byte_count, void* buffer,
                       uint8_t lun, uint32_t timeout, uint8_t ecc_mode);

int32_t WriteFlashPages(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                        uint32_t address, uint16_t unit, int32_t byte_count, const void* buffer,
                        uint8_t lun, uint32_t timeout);

// Erases blockCount blocks (0 erases one) from a global block.
int32_t EraseFlashBlocks(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                         uint16_t first_block, uint16_t block_count);

// The chip's ID bytes in the order the chip sends them: id[0..3] read as a little-endian
// number is the flash type's stored main ID, id[4] the fifth byte. Meaningful only when the
// status is 0.
int32_t ReadFlashId(platform::ScsiPassThrough& io, platform::DeviceHandle device, uint8_t chip,
                    uint8_t id[5]);

// The controller tests blockCount blocks from firstBlock itself; buffer byte i is the status
// of block firstBlock + i (kBlockGood or bad).
int32_t TestFlashBlock(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       uint16_t first_block, uint8_t block_count, uint8_t pages_per_block,
                       uint8_t test_code, uint8_t byte7, uint8_t pattern_seed, bool extended,
                       uint8_t result_length, void* buffer, uint8_t byte2, uint8_t byte12);

}  // namespace tamblin
