#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "controller/config_sector.h"
#include "platform/devices.h"

// Binding arriving drives to slots and releasing them, on the station thread.
namespace tamblin {

class Station;

// A volume notification: arrival binds the drive (revision check, interface path, slot),
// which queues its identification; removal releases its slot.
void HandleDeviceChange(Station& station, const platform::DeviceEvent& event);

// The letter of a unit mask: an arrival takes the highest set bit, a removal the lowest;
// an empty mask or one with bit 31 set gives none.
std::optional<char> UnitMaskToLetter(uint32_t mask, platform::DeviceEventKind kind);

// True when the drive behind the letter reports a product revision containing `revision`.
bool CheckFirmwareRevision(platform::DeviceManager& devices, char letter,
                           std::string_view revision);

// The USB storage interface path of the drive behind the letter, or nullopt.
//
// All present USB storage interfaces are considered, however many (the list has no fixed
// length). A path longer than a slot's path field (199 characters) is left out: stored cut
// it would never open again. A matched path that has no instance key cannot be compared
// for duplicates and is accepted.
std::optional<std::string> FindDevicePath(platform::DeviceManager& devices, char letter);

// The instance key of a path: after the first '#', up to the first '#' that follows the
// first '&' after the second '#' ("disk&ven_V&prod_P&rev_R#SERIAL&0"); nullopt when the path
// lacks those separators.
std::optional<std::string> InstanceKey(std::string_view path);

// The logical unit a path names: the number after the last '&' of its instance key
// ("...#SERIAL&1" is unit 1); 0 when the path has no such number.
int UnitOfPath(std::string_view path);

// Who the drive behind an open handle is, as far as it can be read; closes the handle.
platform::DriveIdentity IdentityOf(platform::DeviceManager& devices, platform::DeviceHandle h);

// The slot for the drive (its former slot, else the lowest free one; with a socket map,
// `socket_slot`, the slot of its port), bound to it; -1 when none can take it. `drive`: who
// the drive is, as far as it can be read.
int AssignSlot(Station& station, char letter, const std::string& path,
               const platform::DriveIdentity& drive, std::optional<int> socket_slot = {});

void ReleaseSlot(Station& station, char letter);

// True when a configuration sector read from a drive is the one a slot wrote (the bytes
// the copy step changes aside). It carries the drive's geometry, zone sizes and the serial
// with the slot's own digit, so no two slots' sectors are alike.
bool SameConfigSector(std::span<const uint8_t, config_sector::kSize> written,
                      std::span<const uint8_t, config_sector::kSize> read);

// The slot waiting for the drive behind `path` to come back from its reset for the file
// copy or the check, told by the configuration sector on the drive's flash (for the check,
// also by the port of `drive`); -1 when no slot waits for it. Reads the drive only while
// some slot waits.
int SlotAwaitingDrive(Station& station, const std::string& path,
                      const platform::DriveIdentity& drive);

}  // namespace tamblin
