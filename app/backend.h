#pragma once

// The one place that chooses the platform backend the station runs on: the simulated
// world of a bay of virtual drives, or the host's real drives. The CLI and the window
// both get their station's services from here.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/station.h"

namespace tamblin {

struct BackendOptions {
  std::string Kind = "sim";   // "sim" or "linux" (the host's USB drives)
  std::filesystem::path Bay;  // sim: the bay folder of virtual drives
  double TimeScale = 0;       // sim: the drives' timing model at this share of real time; 0 off
};

// Owns every service a station uses. Destroying it ends the services (a bay's drives are
// unplugged and their flash written back), so it must outlive the Station built on it.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual StationServices Services() = 0;
  // Brings the drives in that are there already; false with *error when it cannot.
  virtual bool Attach(std::string* error) = 0;
  // Carries out what changed outside the station since the last call (a bay's plug marks);
  // call it now and then from the loop that drives the station.
  virtual void Poll() {}
  // Drives the station reset that have not come back yet, as far as the backend can see.
  virtual int ResetsPending() const { return 0; }
  // What the backend has to tell the operator since the last call, a line each (drives it
  // will not bind, and why).
  virtual std::vector<std::string> TakeNotes() { return {}; }
  // The drive's own list of the blocks that were bad when it left the factory, where the
  // backend knows it (a virtual drive does; a real one does not tell).
  virtual std::optional<std::vector<uint32_t>> FactoryBadBlocks(
      const platform::DriveIdentity& /*drive*/) const {
    return std::nullopt;
  }
  // What the station runs on, for the operator ("bay /x, 4 drives").
  virtual std::string Describe() const = 0;
};

// The backend of `options`, or null with *error (an unknown kind, a missing bay). Does not attach
// the drives yet: start the station first, so that it hears them arrive.
std::unique_ptr<Backend> MakeBackend(const BackendOptions& options, std::string* error);

}  // namespace tamblin
