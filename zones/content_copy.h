#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "station/run_context.h"
#include "station/status.h"
#include "volume/dos/dos_files.h"

// The copy step of a drive that came back after production: the secure files of a
// write-protected first zone, or the DOS boot files, written through the drive's own file
// system, then the protection flags of its configuration block. Runs on the station thread.
namespace tamblin {

// Copies, sets the flags and shows the finished text; on a copy failure shows
// kMsgCopyFileError in red and returns it: the run has failed.
Status CopyContent(RunContext& run);

// Copies `source` recursively to `sub_path` on the volume of `letter`. False when the
// source or one of its folders cannot be listed, a source file cannot be read, a
// destination cannot be created within ten tries the station's pause apart, or a write fails (a
// short file on the drive would look copied), at any depth.
bool CopyFolder(RunContext& run, const std::filesystem::path& source, char letter,
                const std::string& sub_path);

// The files a bootable drive gets in its root: the seven DOS files (the station's own
// where it has them) and "autoexec.bat" and "config.sys". False with *error when a
// station's file cannot be read.
bool BootFiles(const std::filesystem::path& station_folder, std::vector<DosFile>* files,
               std::string* error);

// Writes the seven DOS files and "autoexec.bat" and "config.sys" to the volume's root.
// 0 or the system's error code of the failing file call.
uint32_t CopyBootFiles(RunContext& run, char letter);

// Rewrites block 0 with the hidden-zone and write-protect flags of the settings.
int32_t SetProtectionFlags(RunContext& run);

// The two text files a bootable drive gets besides the DOS files.
extern const char kAutoexecBat[];
extern const char kConfigSys[];

}  // namespace tamblin
