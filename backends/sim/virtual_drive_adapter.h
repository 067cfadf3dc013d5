/*
 * Presents a sim::VirtualDrive as a SimDrive by trimming its INQUIRY texts, turning its LUNs into
 * CD-ROM flags and forwarding commands and power cycles. It shares ownership of the drive.
 */
#pragma once

#include <memory>
#include <string>

#include "backends/sim/sim_world.h"
#include "sim/virtual_drive.h"

namespace tamblin::platform {

// A virtual drive of sim/ as the simulated world plugs it in.
class VirtualDriveAdapter final : public SimDrive {
 public:
  explicit VirtualDriveAdapter(std::shared_ptr<sim::VirtualDrive> drive)
      : drive_(std::move(drive)) {}

  Identity CurrentIdentity() override {
    // LUN 0 speaks for the whole drive; the serial comes from Identity() and is passed on
    // untrimmed.
    sim::InquiryIdentity inquiry = drive_->Inquiry(0);
    return {Trim(inquiry.Vendor), Trim(inquiry.Product), Trim(inquiry.Revision),
            drive_->Identity().Serial};
  }
  std::vector<bool> Units() override {
    std::vector<bool> units;
    if (drive_->MediumPresent()) {
      // The position in the result serves as the LUN, so the order of Luns() is kept.
      for (const sim::LunInfo& lun : drive_->Luns()) units.push_back(lun.ZoneType == 133);
    }
    if (units.empty()) units.push_back(false);  // the removable unit without medium
    return units;
  }
  ScsiResult Execute(const ScsiRequest& request) override { return drive_->Execute(request); }
  void PowerCycle() override { drive_->Reset(); }

  sim::VirtualDrive& Drive() { return *drive_; }

 private:
  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
  }

  std::shared_ptr<sim::VirtualDrive> drive_;
};

}  // namespace tamblin::platform
