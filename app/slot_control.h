#pragma once

#include <memory>

#include "station/station.h"

// Start-up, close, and the starting, stopping and dispatching of the slot workers. The
// click handlers and InitFlash run on the station thread; Thread0Execute is the body of
// every slot worker.
namespace tamblin {

// Start-up: chooses the message table, loads the settings, zeroes the slots, starts the
// USB library, listens for drives and binds the drives already present (D: upward, as if
// each had just arrived), starts the pop-up worker, then stores the settings. Runs on the
// station thread and returns when it is done.
void StartStation(Station& station, EngineSteps& engine);

// Clears every running slot's RunFlag and stops the pop-up worker; waits for nothing.
void CloseStation(Station& station);

// Starts every bound idle slot and, on a system whose minor version is 0, a pass of the
// storage library's cleanup (none while one still runs). Drives away for a reset are no
// longer waited for.
void StartAllClick(Station& station);
// Safe from any thread: a stop must not wait for the station thread.
void StopAllClick(Station& station);
void DiskClick(Station& station, int slot);
// The bad-block view's review start: empties the tree and starts the review run on every
// bound idle slot, each under a new node of its drive letter.
void ReviewBadBlkClick(Station& station);

void Thread0Execute(Station& station, int slot, WorkerJob job);
// Identification of a drive just bound, or the copy step of one back for it.
void InitFlash(Station& station, int slot);

// Copies the options and the flash row into the slot, makes its serial number, zeroes its
// clock and gives it a tree node: the run's plan, for the caller to start. None (the
// slot's bar red with the reason) when the station's serial store gave no serial.
std::shared_ptr<const RunPlan> PrepareSlot(Station& station, int slot);

// The settings page's store as start-up needs it: the page's flash selection and chip count
// back into the record, the fixed-width texts padded, then the file written. False when the
// file could not be written.
bool StoreSettings(Station& station);

}  // namespace tamblin
