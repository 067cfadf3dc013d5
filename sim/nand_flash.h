#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/drive_description.h"

namespace tamblin::sim {

// The NAND chips behind a controller. Blocks are kept lazily: an erased block holds
// nothing, a block that the block test filled holds only its test code and seed, and only
// a block with programmed sectors holds its bytes. Programming clears bits (new = old AND
// data), as NAND does; only an erase sets them again.
//
// A bad block (from the factory or grown by wear) takes every command, but an erased bad
// block does not read back all 0xFF and data programmed into it reads back changed.
//
// Not thread-safe: the controller that owns it serialises the calls.
class NandFlash {
 public:
  NandFlash(const FlashGeometry& geometry, const std::vector<uint32_t>& factory_bad);
  ~NandFlash();
  NandFlash(const NandFlash&) = delete;
  NandFlash& operator=(const NandFlash&) = delete;

  const FlashGeometry& Geometry() const { return geometry_; }

  // Sector ranges must lie inside the flash (the controller checks addresses first).
  void Read(uint64_t sector, uint32_t count, uint8_t* out) const;
  void Program(uint64_t sector, uint32_t count, const uint8_t* data);
  void Erase(uint32_t block);
  // The block test's fill: test code 0x88 writes the pattern sequence from the seed,
  // restarted every 2,048 bytes of the block; 0x11 writes the seed into every byte.
  void FillPattern(uint32_t block, uint8_t test_code, uint8_t seed);

  // True when sectors [sector, sector + count) lie in one good block and every page they
  // touch is still erased, so they can be programmed without an erase first.
  bool PagesErased(uint64_t sector, uint32_t count) const;

  bool IsBad(uint32_t block) const;
  bool IsFactoryBad(uint32_t block) const;
  std::vector<uint32_t> FactoryBadBlocks() const;
  std::vector<uint32_t> GrownBadBlocks() const;
  uint32_t EraseCount(uint32_t block) const;
  // The block goes bad at its `erases`-th erase from now on (0 clears the limit).
  void SetEraseLimit(uint32_t block, uint32_t erases);

  // Bytes of block data held in memory (the programmed pieces of blocks), and the
  // bookkeeping.
  uint64_t StoredBytes() const;

  // Keeps the flash in `folder`: "flash.state" (block states), "flash.dat" (programmed
  // sectors at their flash offsets; a sparse file, erased sectors take no space) and
  // "flash.journal" (the states of the blocks changed since flash.state was written, one entry
  // per commit). Once loaded from or saved to a folder, the flash writes programmed sectors to
  // flash.dat as they are programmed, and Commit() appends the changed blocks' states to the
  // journal: what was committed survives the process being killed. Nothing is synced before
  // Save, so a machine that loses power may lose what was committed since.
  //
  // Save writes flash.state whole (atomically), punches blocks erased since out of flash.dat,
  // syncs the files and empties the journal. Saving to another folder writes only the blocks
  // changed since the last save: the folder is the flash's home from then on.
  // Load replays the journal over flash.state; a torn last entry (a process killed while
  // appending it) is left out. It takes a folder without files as erased flash; a damaged
  // file, or a missing flash.state beside a flash.dat, is an error naming the file.
  bool Save(const std::filesystem::path& folder, std::string* error);
  bool Load(const std::filesystem::path& folder, std::string* error);
  // Makes the changes since the last commit durable in the folder; true at once for a flash
  // in memory. False with *error when a file could not be written: those changes are then
  // not kept (the flash in memory has them).
  bool Commit(std::string* error);
  bool Dirty() const { return dirty_; }

 private:
  enum : uint8_t { kErased = 0, kPattern = 1, kData = 2 };
  // kBlockDirty: changed since last written to the folder (or committed); kOnDisk: flash.dat
  // may hold bytes of the block.
  enum : uint8_t { kFactoryBad = 1, kGrownBad = 2, kBlockDirty = 4, kOnDisk = 8 };

  // A block's programmed bytes, kept in pieces of kChunkSectors sectors. A piece whose
  // programmed sectors all hold one byte value (the zeros of a FAT, a block test's fill)
  // keeps that value alone; a piece with nothing programmed keeps nothing.
  static constexpr uint32_t kChunkSectors = 8;
  struct Chunk {
    std::unique_ptr<uint8_t[]> Bytes;  // kChunkSectors * 512, 0xFF where not programmed
    uint8_t Fill = 0xFF;               // without Bytes: what each programmed sector holds
  };
  struct BlockData {
    std::vector<Chunk> Chunks;
    std::vector<uint64_t> Programmed;  // one bit per sector
    bool IsProgrammed(uint32_t s) const { return (Programmed[s / 64] >> (s % 64)) & 1; }
  };
  struct Block {
    std::unique_ptr<BlockData> Data;
    uint32_t EraseCount = 0;
    uint8_t State = kErased;
    uint8_t TestCode = 0;
    uint8_t Seed = 0;
    uint8_t Flags = 0;
  };

  void ReadBlock(uint32_t block, uint32_t first, uint32_t count, uint8_t* out) const;
  static void ReadData(const BlockData& d, uint32_t first, uint32_t count, uint8_t* out);
  // Programs sectors [first, first + count) of `d` (new = old AND data where programmed).
  static void ProgramData(BlockData& d, uint32_t first, uint32_t count, const uint8_t* data);
  BlockData& Materialise(uint32_t block);
  void MarkChanged(uint32_t block);
  void WriteSectors(uint32_t block, uint32_t first, uint32_t count);
  bool OpenDataFile(std::string* error);
  void PutRecord(std::vector<uint8_t>& out, uint32_t block) const;
  bool ApplyRecords(const std::vector<uint8_t>& in, size_t at, size_t end, bool journal);
  void Damage(uint32_t block, uint32_t first, uint32_t count, uint8_t* out) const;

  FlashGeometry geometry_;
  std::vector<Block> blocks_;
  void Release(std::unique_ptr<BlockData> data);

  std::map<uint32_t, uint32_t> erase_limits_;
  uint64_t data_blocks_ = 0;
  std::vector<uint8_t> scratch_;  // a block's bytes on their way to or from flash.dat
  bool dirty_ = false;

  // Kept in a folder (empty: in memory only).
  std::filesystem::path folder_;
  bool state_saved_ = false;  // flash.state is there to journal against
  int data_fd_ = -1;
  int journal_fd_ = -1;
  uint64_t journal_bytes_ = 0;     // its valid part; a torn tail beyond it is cut off on append
  std::vector<uint32_t> changed_;  // blocks changed since the last commit
  std::string write_error_;        // the first failed write since the last commit
  bool rewrite_ = false;           // a commit failed: the next one saves everything
};

}  // namespace tamblin::sim
