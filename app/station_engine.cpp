#include "app/station_engine.h"

#include "volume/zone_writer.h"

namespace tamblin {

SequenceSteps StationSteps() {
  SequenceSteps steps = ProductionEngine::DefaultSteps();
  steps.WriteFileSystems = CreateFileSystems;
  return steps;
}

}  // namespace tamblin
