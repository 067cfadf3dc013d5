#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "station/block_layout.h"
#include "station/status.h"
#include "station/text_colour.h"

// How a production run ended and what it did to its drive, made once when the run ends.
// Reports, records, the board and the window take a drive's result from here, never from
// what its bar shows later.
namespace tamblin {

enum class Verdict : uint8_t {
  Finished,    // produced: every step done, the copy step too where there was one
  Failed,      // a step failed; Why and Text say which and why
  Stopped,     // a stop request ended it
  NotBack,     // the drive was gone before its run could begin
  CopyNotRun,  // reset for its file copy, the drive was not back before the run ended
};

const char* VerdictName(Verdict verdict);

// What a drive presents to a host after the run, as its configuration sector was written:
// USB string descriptors and INQUIRY texts. Empty when no sector was written.
struct CarriedIdentity {
  std::string UsbVendor;  // string descriptors, as 8-bit characters
  std::string UsbProduct;
  std::string UsbSerial;
  std::string InquiryVendor;
  std::string InquiryProduct;
  std::string InquiryRevision;
};

// The drive read back as a host reads it, once it was back as the product.
enum class VerifyEnd : uint8_t {
  NotAsked,  // no verify step for this run
  Verified,  // everything read back as the run wrote it
  Differs,   // Differences says what
  NotBack,   // reset for the check, the drive did not come back
  Stopped,   // a stop request ended the check
};

const char* VerifyEndName(VerifyEnd end);

struct DriveVerification {
  VerifyEnd End = VerifyEnd::NotAsked;
  std::vector<std::string> Differences;  // ASCII, one finding each
  int64_t Milliseconds = 0;              // the reads, from the drive's return
};

// The flash as the run used it: the library row and the chips detected.
struct FlashFacts {
  std::string Name;  // in the library's code page
  uint32_t MainFlashId = 0;
  int32_t FlashTypeIndex = -1;
  int ChipCount = 0;
  uint32_t BlocksPerChip = 0;
  uint32_t PagesPerBlock = 0;
  uint32_t SectorsPerPage = 0;
};

struct RunOutcome {
  Verdict End = Verdict::Failed;
  Status Why;  // Ok when finished; the failing step's status otherwise
  // The run's last text as its bar showed it (the station's code page) and its colour: the
  // finished text, or the failure's own words.
  std::string Text;
  TextColour Colour = TextColour::Black;

  // The drive as it arrived (its port, and the serial it had before any reset) and where.
  platform::DriveIdentity Drive;
  char Letter = 0;
  std::string DevicePath;

  // What the run did to it.
  std::string SerialText;  // the serial the drive carries, or is to carry
  CarriedIdentity Carries;
  FlashFacts Flash;
  uint32_t TotalBlocks = 0;
  uint32_t BadBlocks = 0;
  uint64_t DiskSizeBytes = 0;  // as the finished text counts it
  uint64_t CapacityBytes = 0;  // the zones' logical capacity, whole
  std::array<uint32_t, 3> ZoneBlocks{};
  uint32_t PrivateZoneBlocks = 0;
  std::shared_ptr<const BlockLayout> Layout;  // where the blocks went; none before a layout
  int FormatMode = 0;
  int32_t ElapsedSeconds = 0;
  DriveVerification Verified;

  bool Finished() const { return End == Verdict::Finished; }
};

}  // namespace tamblin
