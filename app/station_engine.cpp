#include "app/station_engine.h"

#include "volume/content_copy.h"
#include "volume/zone_writer.h"

namespace tamblin {

SequenceSteps StationSteps() {
  SequenceSteps steps = ProductionEngine::DefaultSteps();
  steps.WriteFileSystems = CreateFileSystems;
  steps.CopyContent = CopyContent;
  return steps;
}

}  // namespace tamblin
