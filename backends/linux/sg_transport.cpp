/*
 * Turns a ScsiRequest into one SG_IO header, hands it to the given ioctl and passes what the
 * kernel filled in to MapSgOutcome. Requests that fail the two checks at the top return before a
 * header exists. The calling thread's signal mask changes only around the ioctl itself.
 */
#include "backends/linux/sg_transport.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "backends/linux/sg_status.h"

namespace tamblin::platform {

namespace {

// Room for the longest sense data a device sends; more than ScsiResult keeps, so descriptor
// sense is whole when it is converted.
constexpr unsigned char kSenseRoom = 64;

class SignalsBlocked {
 public:
  // Keeps the thread's previous mask so that the destructor puts back exactly that, including
  // signals the caller had already blocked. SIGKILL and SIGSTOP cannot be blocked.
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

int RealSgIoctl(int fd, sg_io_hdr_t& header) { return ::ioctl(fd, SG_IO, &header) < 0 ? errno : 0; }

ScsiResult SgExecute(const SgIoctl& ioctl, int fd, const ScsiRequest& request) {
  if (!CdbLengthSupported(request.Cdb.size())) return ScsiResult::OsFailure(EINVAL);
  if (request.ByteCount > 0 && request.Buffer == nullptr) return ScsiResult::OsFailure(EINVAL);

  unsigned char sense[kSenseRoom] = {};
  sg_io_hdr_t header = {};
  header.interface_id = 'S';
  if (request.ByteCount == 0) {
    header.dxfer_direction = SG_DXFER_NONE;
  } else {
    header.dxfer_direction =
        request.Direction == DataDirection::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    header.dxferp = request.Buffer;
    header.dxfer_len = request.ByteCount;
  }
  header.cmd_len = static_cast<unsigned char>(request.Cdb.size());
  // SG_IO only reads the CDB.
  header.cmdp = const_cast<unsigned char*>(request.Cdb.data());
  header.mx_sb_len = kSenseRoom;
  header.sbp = sense;
  // The header counts milliseconds in 32 bits, so the cap is 4294967 seconds; one second more
  // would wrap to 704 ms.
  constexpr uint32_t kMaxSeconds = 0xFFFFFFFFu / 1000;
  header.timeout = std::min(request.TimeoutSeconds, kMaxSeconds) * 1000;

  int error = 0;
  {
    SignalsBlocked blocked;
    error = ioctl(fd, header);
  }
  SgOutcome outcome;
  outcome.IoctlResult = error ? -1 : 0;
  outcome.Errno = error;
  outcome.Status = header.status;
  outcome.HostStatus = header.host_status;
  outcome.DriverStatus = header.driver_status;
  outcome.Resid = header.resid;
  // The span points into the local array, so the outcome has to be mapped before this function
  // returns.
  outcome.Sense =
      std::span<const uint8_t>(sense, std::min<std::size_t>(header.sb_len_wr, kSenseRoom));
  return MapSgOutcome(outcome, request.ByteCount);
}

}  // namespace tamblin::platform
