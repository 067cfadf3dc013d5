// The commands that write an output file, against every kind of target a careful user might
// name: each ends with a complete file or a clear error, and nothing that existed before is
// gone or changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "records/production_store.h"
#include "sim/bay.h"
#include "sim/firmware_image.h"
#include "tests/sim/sim_host.h"
#include "tests/sim/system_area.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/files.h"
#include "tests/support/output_targets.h"
#include "tests/support/ready_station.h"
#include "volume/dos/dos_files.h"
#include "volume/tfat.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::Snapshot;

// The zone the exported drive presents: 4 blocks of 64 sectors.
constexpr uint16_t kZoneBlocks = 4;

Bytes ZoneData() {
  Bytes data(kZoneBlocks * 64u * 512u);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
  return data;
}

struct OutputCommand {
  const char* Name;
  std::string Args;   // "{}" stands for the output path
  const char* File;   // the file written, at the output or in the output folder
  bool FolderOutput;  // the output names the folder the files go into
  bool Streams;       // a character device or a FIFO is written in place
  int Ok;             // the exit status of a run whose output was written
  std::function<bool(const Bytes&)> Complete;
  bool DataOnly = false;  // with -o /dev/stdout its standard output carries the data alone
};

const OutputCommand kCommands[] = {
    {"FatBuild", "fat build --sectors 100000 -o {}", "out.img", false, true, 0,
     [](const Bytes& b) {
       return b == TFAT(100000, "unused", kBootModeNone, nullptr).ImageBytes();
     },
     true},
    {"SimExport", "sim export bay 1 --zone 1 -o {}", "out.img", false, true, 0,
     [](const Bytes& b) { return b == ZoneData(); }, true},
    {"DosFiles", "dos files {} --station .", "dos/IO.SYS", true, false, 0,
     [](const Bytes& b) {
       auto io = BuiltInDosFile("IO.SYS");
       return b == Bytes(io.begin(), io.end());
     }},
    // An empty bay: nothing is finished, so the status is 1 even when the report is written.
    {"ProduceReport", "produce --bay bay --report {}", "report.json", false, true, 1,
     [](const Bytes& b) {
       auto report = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
       return report.is_object() && report["slots"].is_array() && report.contains("badBlockList");
     }},
};

enum class Expect {
  kComplete,
  kInPlaceForStreams,    // written through where the command allows it, else an error
  kCompleteIntoAFolder,  // complete where the output is a folder (it is created), else an error
  kError,
};

struct TargetCase {
  const char* Name;
  const char* Below;  // the folder of the file, below the test's "work" folder
  // Makes what is at `file` before the run and returns where a complete output goes, or
  // nothing when it cannot be made here.
  std::function<std::optional<fs::path>(const fs::path& file)> Make;
  Expect Expected;
  rlim_t FileSizeLimit = 0;
};

std::optional<fs::path> OldFile(const fs::path& file) {
  fs::create_directories(file.parent_path());
  ::tamblin::testing::WriteAll(file, Bytes{'o', 'l', 'd'});
  return file;
}

std::optional<fs::path> Device(const fs::path& file, unsigned minor) {
  fs::create_directories(file.parent_path());
  if (!::tamblin::testing::MakeMemoryDevice(file, minor)) return std::nullopt;
  return file;
}

const TargetCase kCases[] = {
    {"ExistingFile", "", OldFile, Expect::kComplete},
    {"LinkToAFile", "",
     [](const fs::path& file) -> std::optional<fs::path> {
       fs::path real = file.parent_path() / "real" / file.filename();
       OldFile(real);
       fs::create_symlink(real, file);
       return real;
     },
     Expect::kComplete},
    {"NullDevice", "", [](const fs::path& f) { return Device(f, testing::kNullMinor); },
     Expect::kInPlaceForStreams},
    {"FullDevice", "", [](const fs::path& f) { return Device(f, testing::kFullMinor); },
     Expect::kError},
    {"MissingFolder", "missing", [](const fs::path& f) -> std::optional<fs::path> { return f; },
     Expect::kCompleteIntoAFolder},
    {"Folder", "",
     [](const fs::path& file) -> std::optional<fs::path> {
       fs::create_directories(file);
       OldFile(file / "inside");
       return file;
     },
     Expect::kError},
    // The write fails half-way, as on a full disk.
    {"WriteFails", "", OldFile, Expect::kError, 16},
};

void PrintTo(const OutputCommand& c, std::ostream* os) { *os << c.Name; }
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.Name; }

class OutputFixture : public ::tamblin::testing::CliFixture {
 protected:
  void PrepareFor(const OutputCommand& command) {
    if (command.Args.find("--bay") != std::string::npos) {
      fs::create_directory(dir_ / "bay");
      ASSERT_TRUE(testing::WriteReadyStation(dir_));  // else produce refuses to start
      // The station's database is there already: a run under a file size cap can open it.
      std::string error;
      ASSERT_TRUE(records::OpenStore("", dir_, &error)) << error;
    }
    if (command.Args.starts_with("sim export")) MakeProducedDrive();
  }

  // One drive whose zone 1 holds ZoneData(), as a production run leaves it.
  void MakeProducedDrive() {
    ASSERT_EQ(Run("sim create bay --drives 1 --blocks 128 --pages 16 --sectors 4").Status, 0);
    std::string error;
    auto drive = sim::Bay(dir_ / "bay").Open("1", &error);
    ASSERT_TRUE(drive) << error;
    sim::testing::Host host(*drive);
    sim::testing::SystemAreaSpec spec;
    spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 16);
    spec.ZoneBlocks[0] = kZoneBlocks;
    sim::testing::SystemArea area =
        sim::testing::WriteSystemArea(host, drive->Geometry(), drive->BadBlocks(), spec);
    ASSERT_EQ(area.Status, 0u);
    ASSERT_EQ(sim::testing::WriteLogical(host, drive->Geometry(), area.Mapping, 0, ZoneData()), 0u);
  }
};

class OutputCommandTest
    : public OutputFixture,
      public ::testing::WithParamInterface<std::tuple<OutputCommand, TargetCase>> {};

TEST_P(OutputCommandTest, CompleteFileOrClearErrorAndNothingLost) {
  const auto& [command, c] = GetParam();
  ASSERT_NO_FATAL_FAILURE(PrepareFor(command));
  fs::path work = dir_ / "work";
  fs::create_directories(work);
  fs::path file = work / c.Below / command.File;
  fs::path output = command.FolderOutput ? file.parent_path() : file;
  std::optional<fs::path> complete_at = c.Make(file);
  if (!complete_at) GTEST_SKIP() << testing::kNoDeviceNodes;
  auto before = Snapshot(work);

  std::string args = command.Args;
  args.replace(args.find("{}"), 2, "'" + output.string() + "'");
  Result r = c.FileSizeLimit ? RunPiped(args, c.FileSizeLimit) : Run(args);
  auto after = Snapshot(work);
  SCOPED_TRACE(r.Err);

  bool complete = c.Expected == Expect::kComplete ||
                  (c.Expected == Expect::kCompleteIntoAFolder && command.FolderOutput);
  bool in_place = c.Expected == Expect::kInPlaceForStreams && command.Streams;
  for (const auto& [name, what] : after) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << name;
  }
  if (complete) {
    EXPECT_EQ(r.Status, command.Ok);
    EXPECT_EQ(r.Err.find("cannot write"), std::string::npos);
    EXPECT_TRUE(command.Complete(ReadAll(*complete_at))) << *complete_at;
    // Everything that was there is there still, the replaced file aside; the rest is new.
    before.erase(complete_at->lexically_relative(work).string());
    for (const auto& [name, what] : before) EXPECT_EQ(after[name], what) << name;
  } else if (in_place) {
    EXPECT_EQ(r.Status, command.Ok);
    EXPECT_EQ(r.Err.find("cannot write"), std::string::npos);
    EXPECT_EQ(after, before);
  } else {
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Err.find("cannot write " + output.string()), std::string::npos);
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputCommandTest,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).Name) + "_" +
                                  std::get<1>(p.param).Name;
                         });

// -o /dev/stdout into a pipe and into a redirected file: standard output holds the data and
// nothing else.
TEST_F(OutputFixture, StandardOutputHoldsTheDataAlone) {
  for (const OutputCommand& command : kCommands) {
    if (!command.DataOnly) continue;
    SCOPED_TRACE(command.Name);
    ASSERT_NO_FATAL_FAILURE(PrepareFor(command));
    std::string args = command.Args;
    args.replace(args.find("{}"), 2, "/dev/stdout");
    Result piped = RunPiped(args);
    EXPECT_EQ(piped.Status, command.Ok) << piped.Err;
    EXPECT_TRUE(command.Complete(Bytes(piped.Out.begin(), piped.Out.end())));
    Result redirected = Run(args);
    EXPECT_EQ(redirected.Status, command.Ok) << redirected.Err;
    EXPECT_TRUE(command.Complete(Bytes(redirected.Out.begin(), redirected.Out.end())));
  }
}

}  // namespace
}  // namespace tamblin
