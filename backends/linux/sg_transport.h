#pragma once

#include <scsi/sg.h>

#include <functional>

#include "platform/scsi.h"

namespace tamblin::platform {

// The SG_IO system call on an open sg node: 0, or the errno value it failed with. Tests put a
// stand-in here; RealSgIoctl is the kernel's.
using SgIoctl = std::function<int(int fd, sg_io_hdr_t& header)>;
int RealSgIoctl(int fd, sg_io_hdr_t& header);

// Sends one request through SG_IO on `fd` and maps what came back (MapSgOutcome). A CDB of a
// length SG_IO cannot carry, or data without a buffer, is refused with Os EINVAL and nothing
// is sent. A time-out of 0 seconds leaves the kernel's default.
//
// Every signal is blocked on the calling thread while the command runs: SG_IO interrupted by
// a signal leaves its command running, and a restarted call would send it a second time.
ScsiResult SgExecute(const SgIoctl& ioctl, int fd, const ScsiRequest& request);

}  // namespace tamblin::platform
