#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/devices.h"
#include "platform/system.h"
#include "platform/volume_files.h"
#include "settings/production_settings.h"
#include "station/block_layout.h"
#include "station/slot_context.h"
#include "station/slot_life.h"
#include "station/station_view.h"

// What one run of a slot may read and do. The station makes it when the run starts: a
// plan, fixed for the run, of everything the run takes from the shared settings, and a
// narrow context around it (the slot's working record, its device, its bar, its stop
// token, the two values a scan reads live). The engine takes nothing else of the station.
namespace tamblin {

class Station;
struct MessageTable;
class EngineSteps;

enum class RunPurpose : uint8_t {
  Identification,  // the station thread identifies a newly bound drive
  LoaderPass,      // identification writes the scan code to block 0 and resets the drive
  Production,      // the slot's worker produces the drive
  Review,          // the slot's worker lists the bad blocks a produced drive records
  Copy,            // the station thread copies files onto a drive back from its reset
};

// Taken on the station thread when the run starts; the run reads the settings only here.
struct RunPlan {
  RunPurpose Purpose = RunPurpose::Production;
  ProductionOptions Options{};
  int32_t FlashTypeIndex = -1;  // the library row, as chosen (may be outside the library)
  FlashTypeEntry FlashType{};   // that row, or an empty row when it is outside
  uint8_t ChipCount = 0;
  // The code image written to block 0: the row's scan code in a loader pass, its production
  // code otherwise. CodeIndex may be outside the library (-1: no flash row); Code is then
  // empty.
  int CodeIndex = -1;
  CodeTypeEntry Code{};
  std::string SerialText;
  std::filesystem::path Folder;  // the station folder: login, dos, autoplay
  uint16_t Language = 0;         // the string descriptors' language id
  // A finished run resets its drive and reads it back as a host would before it ends.
  bool Verify = false;
};

// The options and the flash row a plan takes for a slot, and the code row for its purpose.
RunPlan MakeRunPlan(const ProductionSettings& settings, RunPurpose purpose, int32_t flash_row,
                    uint8_t chip_count);

// Values the description has a running scan read as they are now, not as they were at the
// run's start: the ECC choice of the options and the bad block view's list box.
struct LiveValues {
  std::atomic<uint8_t> EccOpen{0};
  std::atomic<bool> ListWhileFormatting{false};
};

class RunContext {
 public:
  RunContext(Station& station, int slot, std::shared_ptr<const RunPlan> plan);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  int SlotIndex() const { return slot_; }
  SlotContext& Slot() { return slot_record_; }
  const SlotContext& Slot() const { return slot_record_; }
  const RunPlan& Plan() const { return *plan_; }
  const std::shared_ptr<const RunPlan>& SharedPlan() const { return plan_; }
  RunPurpose Purpose() const { return plan_->Purpose; }
  bool LoaderPass() const { return plan_->Purpose == RunPurpose::LoaderPass; }

  // --- The drive: who it was when it arrived, the letter it had when the run started.
  platform::DriveIdentity Drive() const;
  char Letter() const { return letter_; }
  platform::DeviceManager& Devices() { return devices_; }
  platform::DeviceHandle Device() const { return slot_record_.DeviceHandle; }
  // Files on the drive's volume, for the copy step; null when the backend has none.
  platform::VolumeFiles* Files() { return files_; }
  std::chrono::milliseconds VolumeRetryPause() const;
  // Closes the device and asks for the drive's reset: the station counts the drive away
  // from now until it is back, whatever the system has announced.
  void ResetDrive(AwayReason why);
  AwayReason ResetAskedFor() const { return reset_; }

  // --- The bar (the texts in the station's code page) and the tree
  const MessageTable& Table() const;
  std::string Message(uint32_t number) const;
  void SetText(std::string_view text, TextColour colour);
  void SetPosition(int percent);
  // The slot's StatusText, shown in the colour.
  void ShowStatus(TextColour colour);
  // The last text this run showed, and its colour.
  std::string LastText() const { return last_text_; }
  TextColour LastColour() const { return last_colour_; }
  // A line under the run's tree node (none: nothing), and text added to the node's own.
  void AddTreeLine(std::string text);
  void AppendToTreeNode(std::string_view suffix);

  // --- Stop token: a stop request clears the slot's RunFlag.
  bool StopAsked() const { return slot_record_.RunFlag == 0; }

  // --- What a scan reads live.
  uint8_t EccOpen() const;
  bool ListWhileFormatting() const;

  // --- The host
  platform::System& System();
  bool OnStationThread() const;

  // --- The engine's steps, for the builder's writers.
  EngineSteps& Steps();

  // Where the run put the drive's blocks; kept for the outcome.
  void NoteLayout(BlockLayout layout) {
    layout_ = std::make_shared<BlockLayout>(std::move(layout));
  }
  std::shared_ptr<const BlockLayout> Layout() const { return layout_; }

 private:
  Station& station_;
  int slot_;
  SlotContext& slot_record_;
  std::shared_ptr<const RunPlan> plan_;
  platform::DeviceManager& devices_;
  platform::VolumeFiles* files_;
  AwayReason reset_ = AwayReason::None;
  std::string last_text_;
  TextColour last_colour_ = TextColour::Black;
  std::shared_ptr<const BlockLayout> layout_;
  char letter_;  // the slot's letter when the run started: its reset's target
};

// The size a finished drive is shown with, in MB: its whole capacity less the file
// systems' own share.
int64_t FinishedSizeMb(const SlotContext& slot);

// "Finished. Total blocks ..." of the run's slot, in the run's table.
std::string FinishedText(const RunContext& run);

}  // namespace tamblin
