#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backends/sim/sim_world.h"
#include "sim/virtual_drive.h"

namespace tamblin::platform {

// The drives of a bay folder plugged into a simulated world. A drive counts as plugged
// unless its folder holds a file named "unplugged"; `tamblin sim plug` and `unplug` set
// that mark from another process, and Poll() carries it out, as hands at the rig would.
class BayWorld {
 public:
  BayWorld(SimWorld& world, std::filesystem::path bay);
  ~BayWorld();  // unplugs the bay's drives and writes their flash back
  BayWorld(const BayWorld&) = delete;
  BayWorld& operator=(const BayWorld&) = delete;

  // Takes the bay for this process, opens every drive of the bay and plugs the ones marked
  // plugged. False with *error when another station holds the bay, or when a drive cannot
  // be opened (drives opened before stay).
  bool Attach(std::string* error);
  // Plugs and unplugs drives whose mark changed since the last look.
  void Poll();

  std::vector<std::string> Drives() const;
  std::shared_ptr<sim::VirtualDrive> Drive(const std::string& name) const;
  int WorldId(const std::string& name) const;

  // The bay's lock file: a station holds it alone (flock LOCK_EX); the servers of its drives
  // (`tamblin sim serve-usb`) share it, so neither starts while the other runs.
  static constexpr const char* kBayLockFile = ".station.lock";

  static bool IsMarkedPlugged(const std::filesystem::path& drive_folder);
  // Sets or clears the mark of a drive ("drive03" or "3"); false with *error when the bay
  // has no such drive or the mark cannot be written.
  static bool SetPlugged(const std::filesystem::path& bay, const std::string& drive, bool plugged,
                         std::string* error);

 private:
  struct Entry {
    std::shared_ptr<sim::VirtualDrive> Drive;
    int WorldId = -1;  // -1 until first plugged
    bool Plugged = false;
  };
  void Apply(const std::string& name, Entry& e, bool plugged);

  bool Lock(std::string* error);

  SimWorld& world_;
  std::filesystem::path bay_;
  // The bay's lock file, held while this world has the bay: two stations on one bay
  // would drive one flash from two processes.
  int lock_fd_ = -1;
  std::map<std::string, Entry> drives_;
};

}  // namespace tamblin::platform
