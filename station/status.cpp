/*
 * Turns the enumerators of a step's status kind, a run's verdict and a drive check's end into
 * fixed English words, each through a plain switch over string literals, so a result stays valid
 * for the whole program.
 */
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
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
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

const char* VerifyEndName(VerifyEnd end) {
  switch (end) {
    case VerifyEnd::NotAsked:
      return "not asked";
    case VerifyEnd::Verified:
      return "verified";
    case VerifyEnd::Differs:
      return "differs";
    case VerifyEnd::NotBack:
      return "not back";
    case VerifyEnd::Stopped:
      return "stopped";
  }
  // "not back" and "stopped" are also verdict names, so the word alone does not tell which enum it
  // came from.
  return "?";
}

}  // namespace tamblin
