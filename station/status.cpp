#include "station/status.h"
#include "station/run_outcome.h"

namespace tamblin {

std::string_view KindName(StatusKind kind) {
  switch (kind) {
    case StatusKind::Ok:
      return "ok";
    case StatusKind::NoDevice:
      return "no device";
    case StatusKind::System:
      return "system error";
    case StatusKind::Sense:
      return "sense";
    case StatusKind::ScsiStatus:
      return "SCSI status";
    case StatusKind::Message:
      return "message";
  }
  return "?";
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Finished:
      return "finished";
    case Verdict::Failed:
      return "failed";
    case Verdict::Stopped:
      return "stopped";
    case Verdict::NotBack:
      return "not back";
    case Verdict::CopyNotRun:
      return "copy not run";
  }
  return "?";
}

}  // namespace tamblin
