// Produce runs where something happens: a drive the library does not know, a drive pulled
// out mid-run, the operator stopping the run, and a second run over a produced bay that
// keeps the old bad blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/system_area.h"
#include "settings/production_settings.h"
#include "station/message_numbers.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/files.h"

namespace tamblin::testing {
namespace {

// The drives' timing model at this share of real time makes a fast format of a small
// drive last a few seconds, long enough to act while it runs.
const std::string kTimeScale = "4";

class ProduceEvents : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    log_ = dir_ / "produce.log";
    MakeStation({{"FormatMode", "2"}});
  }

  // Starts produce in the background and waits until every one of the `drives` slots shows
  // progress after start all, so that each drive is in its run; the pid, or -1 (with a
  // failure) when that never came.
  pid_t StartAndWaitForProgress(int drives) {
    pid_t pid = StartProduce({"--time-scale", kTimeScale}, log_);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    // Running slots' progress texts ("...Progress: 3%...").
    const std::regex progress(R"(^slot (\d+) \[\w*\] .*Progress: )");
    if (!WaitForLines(log_, "全部开始", progress, drives, 30)) {
      ADD_FAILURE() << "no slot showed progress:\n" << ReadText(log_);
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  std::filesystem::path log_;
};

TEST_F(ProduceEvents, AnUnknownDriveFailsAloneAndEveryDriveIsRecorded) {
  CreateDrives("--drives 2 --bad-blocks 9,77");
  CreateDrives("--drives 1 --id 'AD 76 00 00'");
  if (HasFatalFailure()) return;
  Result r = Produce();
  EXPECT_EQ(r.Status, 1) << "the unknown drive did not finish\n" << r.Out << r.Err;
  auto report = nlohmann::json::parse(Slurp(dir_ / "report.json"));
  ASSERT_EQ(report["slots"].size(), 3u) << r.Out;
  int finished = 0;
  for (const auto& slot : report["slots"]) {
    if (slot["finished"]) {
      ++finished;
      EXPECT_EQ(slot["badBlocks"], 2);
      EXPECT_EQ(slot["status"], 0);
      EXPECT_EQ(slot["colour"], "blue");
    } else {
      EXPECT_EQ(slot["colour"], "red");
    }
  }
  EXPECT_EQ(finished, 2);
  // Every drive that ran left one whole line in the production record.
  std::string record = Slurp(dir_ / "production.jsonl");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3);
  // The produced drives' zones are file systems.
  std::filesystem::path zone = ExportZone("drive01", 1);
  ASSERT_FALSE(zone.empty());
  EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}), 0);
}

TEST_F(ProduceEvents, ADriveRemovedMidRunFailsItsSlotAndTheOthersFinish) {
  CreateDrives("--drives 3 --bad-blocks 9,77");
  pid_t pid = StartAndWaitForProgress(3);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(Run("sim unplug bay drive02").Status, 0);
  int status = WaitExit(pid, 90);
  std::string printed = ReadText(log_);
  EXPECT_EQ(status, 1) << printed;

  std::map<int, SlotOutcome> slots = Outcomes(printed);
  ASSERT_EQ(slots.size(), 3u) << printed;
  int failed = 0;
  std::set<std::string> finished_drives;
  for (const auto& [number, o] : slots) {
    SCOPED_TRACE("slot " + std::to_string(number));
    ExpectAgreement(o);
    if (o.Row["finished"].get<bool>()) {
      std::optional<DriveState> drive = DriveOfSlot(o);
      ASSERT_TRUE(drive.has_value()) << o.Row;
      finished_drives.insert(drive->Name);
      EXPECT_EQ(drive->Mode, "normal");
      ExpectBadBlocksOfDrive(o, drive->Name, true);
      std::filesystem::path zone = ExportZone(drive->Name, 1);
      if (!zone.empty()) {
        EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}), 0);
      }
      continue;
    }
    // The pulled drive's slot says so in red, with the failing step's status.
    ++failed;
    EXPECT_EQ(o.Row["colour"], "red") << o.Row;
    EXPECT_EQ(o.Row["result"].get<std::string>().find("Finished"), std::string::npos);
    EXPECT_TRUE(o.Row["status"].is_number() && o.Row["status"] != 0) << o.Row;
  }
  EXPECT_EQ(failed, 1) << printed;
  EXPECT_EQ(finished_drives, (std::set<std::string>{"drive01", "drive03"})) << printed;
}

TEST_F(ProduceEvents, StopRequestEndsEverySlotAndStillReports) {
  CreateDrives("--drives 2");
  pid_t pid = StartAndWaitForProgress(2);
  ASSERT_GT(pid, 0);
  // The first Ctrl+C asks, the second stops all.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_TRUE(WaitForLine(log_, "全部开始", std::regex("Stop all\\?"), 10)) << ReadText(log_);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = WaitExit(pid, 60);
  std::string printed = ReadText(log_);
  EXPECT_EQ(status, 1) << printed;

  std::map<int, SlotOutcome> slots = Outcomes(printed);
  ASSERT_EQ(slots.size(), 2u) << printed;
  for (const auto& [number, o] : slots) {
    SCOPED_TRACE("slot " + std::to_string(number));
    ExpectAgreement(o);
    EXPECT_FALSE(o.Row["finished"].get<bool>());
    EXPECT_EQ(o.Row["colour"], "purple") << o.Row;
    EXPECT_EQ(o.Row["status"], kMsgCancel) << o.Row;
  }
}

// A signal that ends the process stops every slot as a confirmed stop does, and the run
// still reports and records each drive.
TEST_F(ProduceEvents, TerminationStopsAllAndStillReportsAndRecords) {
  CreateDrives("--drives 2");
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove(dir_ / "production.jsonl");
    std::filesystem::remove(log_);
    pid_t pid = StartAndWaitForProgress(2);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = WaitExit(pid, 60);
    std::string printed = ReadText(log_);
    EXPECT_EQ(status, 1) << printed;
    std::map<int, SlotOutcome> slots = Outcomes(printed);
    ASSERT_EQ(slots.size(), 2u) << printed;
    for (const auto& [number, o] : slots) {
      EXPECT_FALSE(o.Row["finished"].get<bool>()) << o.Row;
      EXPECT_EQ(o.Row["status"], kMsgCancel) << o.Row;
    }
    std::string record = Slurp(dir_ / "production.jsonl");
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
  }
}

// A SIGTERM during each step of production: the run stops all and still ends as a run
// does (each slot's record in production.jsonl and in the production store, the report,
// exit 1 unless every drive finished), no slot says "Finished" that did not finish, and
// settings.dll stays whole. The signal comes when the step's own text is printed (recovery and the
// system data show no text of their own and follow start all at once in a high-level format); the
// drives' timing model makes the step last long enough to be inside it. A step that tests the stop
// ends its slot stopped; the steps that run on the station thread (the system data, the
// file systems, the copy) end first, and a drive away for its copy is not waited for.
TEST_F(ProduceEvents, TerminationAtEachStep) {
  struct Case {
    const char* Step;
    Settings Options;
    const char* TimeScale;
    const char* Marker;  // the printed text that says the step runs
    bool Stops;          // the step itself tests the stop
  };
  const Case cases[] = {
      {"recovery and system data", {{"FormatMode", "0"}}, "20", "全部开始", false},
      {"scan and format", {{"FormatMode", "2"}}, "4", R"(^slot \d+ \[\w*\] .*Progress: )", true},
      {"file systems",
       {{"FormatMode", "0"}},
       "20",
       R"(^slot \d+ \[\w*\] Creating file system)",
       false},
      {"content copy",
       {{"FormatMode", "0"}, {"Bootable", "1"}},
       "20",
       R"(^slot \d+ \[\w*\]  Copying bootable files)",
       false},
  };
  const std::vector<uint8_t> libraries_before = [&] {
    std::vector<uint8_t> b = ReadAll(dir_ / "settings.dll");
    const std::size_t options = std::min(b.size(), ProductionOptions::kSize);
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(options), b.end());
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    for (const char* file : {"production.jsonl", "report.json", "produce.log", "production.db"}) {
      std::filesystem::remove(dir_ / file);
    }
    std::filesystem::remove_all(Bay());
    Settings options = {{"FormatMode", "0"}, {"Bootable", "0"}};
    options.insert(options.end(), c.Options.begin(), c.Options.end());
    for (const auto& [field, value] : options) {
      ASSERT_EQ(Run("settings set " + field + " " + value).Status, 0) << field;
    }
    CreateDrives("--drives 2");
    pid_t pid = StartProduce({"--time-scale", c.TimeScale}, log_);
    ASSERT_GT(pid, 0);
    const bool seen = WaitForLine(log_, "全部开始", std::regex(c.Marker), 60);
    ::kill(pid, SIGTERM);
    const int status = WaitExit(pid, 90);
    const std::string printed = ReadText(log_);
    ASSERT_TRUE(seen) << printed;
    EXPECT_NE(printed.find("terminated: "), std::string::npos) << printed;

    std::map<int, SlotOutcome> slots = Outcomes(printed);
    ASSERT_EQ(slots.size(), 2u) << printed;
    int stopped = 0;
    for (const auto& [number, o] : slots) {
      SCOPED_TRACE("slot " + std::to_string(number));
      ExpectAgreement(o);
      const bool finished = o.Row["finished"].get<bool>();
      EXPECT_EQ(o.Row["result"].get<std::string>().rfind("Finished", 0) == 0, finished) << o.Row;
      if (!finished) {
        ++stopped;
        EXPECT_NE(o.Row["colour"], "blue") << o.Row;
      }
    }
    if (c.Stops) {
      EXPECT_EQ(stopped, 2) << printed;
    }
    // Exit 0 only when every drive finished all the same (the signal came while the last
    // step held the station thread).
    EXPECT_EQ(status, stopped > 0 ? 1 : 0) << printed;
    std::string record = Slurp(dir_ / "production.jsonl");
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
    Result store = Run("records list");
    EXPECT_NE(store.Out.find("\n2 records"), std::string::npos) << store.Out << store.Err;
    // The settings file: whole, and only the options part may change (the serial counter).
    std::vector<uint8_t> settings = ReadAll(dir_ / "settings.dll");
    ASSERT_EQ(settings.size(), ProductionSettings::kSize);
    EXPECT_TRUE(std::equal(libraries_before.begin(), libraries_before.end(),
                           settings.begin() + ProductionOptions::kSize));
  }
}

// Each drive's record is written when its slot ends, not at the end of the run: a run
// killed while a bigger drive still works keeps the record of the drive that finished.
TEST_F(ProduceEvents, ADrivesRecordIsWrittenWhenItEnds) {
  // The bigger drive is a flash type of its own, sixteen times the small one.
  const std::vector<std::string> big_type = {"library flash add",
                                             "library flash set 1 FlashName Big",
                                             "library flash set 1 MainFlashId ECDC1095",
                                             "library flash set 1 BlocksPerChip 4096",
                                             "library flash set 1 PagesPerBlock 64",
                                             "library flash set 1 SectorsPerPage 4",
                                             "library flash set 1 CodeTypeIndex 0",
                                             "library flash set 1 ScanCodeIndex 1",
                                             "library flash set 1 ReservedBlocks 4"};
  for (const std::string& c : big_type) ASSERT_EQ(Run(c).Status, 0) << c;
  CreateDrives("--drives 1");
  ASSERT_EQ(Run("sim create bay --drives 1 --blocks 4096 --id 'EC DC 10 95'").Status, 0);
  pid_t pid = StartAndWaitForProgress(2);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForLine(log_, "全部开始", std::regex("Finished"), 60)) << ReadText(log_);
  std::string record;
  for (int tries = 0; tries < 50 && record.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record = Slurp(dir_ / "production.jsonl");
  }
  ::kill(pid, SIGKILL);
  WaitExit(pid, 30);
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << ReadText(log_);
  auto line = nlohmann::json::parse(record);
  EXPECT_TRUE(line["finished"].get<bool>()) << line;
  EXPECT_EQ(Slurp(dir_ / "production.jsonl"), record) << "nothing more after the kill";
}

// A station killed outright leaves its drives as their commands left them: a drive that
// finished before the kill boots from its flash and its zone is a whole file system.
TEST_F(ProduceEvents, ADriveFinishedBeforeAKillStaysProduced) {
  // One SLC drive and three of slower MLC cells: the slots work side by side, so drives
  // alike would finish together, and the kill must come while some still run.
  CreateDrives("--drives 1");
  CreateDrives("--drives 3 --cell MLC");
  pid_t pid = StartProduce({"--time-scale", kTimeScale}, log_);
  ASSERT_GT(pid, 0);
  const std::regex finished(R"(^slot (\d+) \[\w*\] Finished\. )");
  const bool seen = WaitForLine(log_, "全部开始", finished, 60);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string printed = ReadText(log_);
  ASSERT_TRUE(seen) << printed;
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill\n" << printed;

  std::set<int> done;
  std::istringstream lines(printed.substr(printed.find("全部开始")));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, finished)) done.insert(std::stoi(m[1]));
  }
  ASSERT_FALSE(done.empty());
  ASSERT_LT(done.size(), 4u) << "every drive finished before the kill:\n" << printed;
  const std::vector<DriveState> drives = ListDrives();
  for (int slot : done) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const DriveState* drive = nullptr;
    // Produced drives carry the series' serials, ending in their slot's digit; one still
    // in its loader pass carries the loader's.
    for (const DriveState& d : drives) {
      if (d.Serial.rfind("1E3D0000", 0) == 0 && d.Serial.back() == "0123456789ABCD"[slot - 1]) {
        drive = &d;
      }
    }
    ASSERT_NE(drive, nullptr) << "no drive carries the slot's serial";
    EXPECT_EQ(drive->Mode, "normal");
    std::filesystem::path zone = ExportZone(drive->Name, 1);
    ASSERT_FALSE(zone.empty());
    EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}), 0);
  }
}

TEST_F(ProduceEvents, SecondRunKeepsTheOldBadBlocks) {
  CreateDrives("--drives 2 --bad-blocks 9,77,200");
  GrowBadBlock("drive02", 130);
  ASSERT_FALSE(HasFatalFailure());
  Result first = Produce();
  ASSERT_EQ(first.Status, 0) << first.Out << first.Err;
  // Drives may come back in other slots: the first run's counts are kept by drive.
  std::map<std::string, nlohmann::json> first_count;
  for (const auto& [number, o] : Outcomes(first.Out)) {
    std::optional<DriveState> drive = DriveOfSlot(o);
    ASSERT_TRUE(drive.has_value()) << o.Row;
    first_count[drive->Name] = o.Row["badBlocks"];
  }

  // A high-level format that keeps the old bad blocks: no scan, the bad blocks come from
  // the system area the first run left.
  for (const char* args : {"settings set FormatMode 0", "settings set KeepOldBadBlocks 1"}) {
    ASSERT_EQ(Run(args).Status, 0) << args;
  }
  Result second = Produce();
  ASSERT_EQ(second.Status, 0) << second.Out << second.Err;
  std::map<int, SlotOutcome> after = Outcomes(second.Out);
  ASSERT_EQ(after.size(), 2u) << second.Out;
  // Every run left its own record of every slot.
  std::string records = Slurp(dir_ / "production.jsonl");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 4) << records;

  for (const auto& [number, o] : after) {
    SCOPED_TRACE("slot " + std::to_string(number));
    ExpectAgreement(o);
    EXPECT_EQ((*o.Record)["formatMode"], 0);
    EXPECT_TRUE(o.Row["finished"].get<bool>()) << o.Row;
    std::optional<DriveState> drive = DriveOfSlot(o);
    ASSERT_TRUE(drive.has_value()) << o.Row;
    EXPECT_EQ(o.Row["badBlocks"], first_count[drive->Name]) << drive->Name;
    EXPECT_EQ(drive->Mode, "normal");
    // Recovered, not scanned: counted, but no block is listed.
    ExpectBadBlocksOfDrive(o, drive->Name, false);
    std::filesystem::path zone = ExportZone(drive->Name, 1);
    if (!zone.empty()) {
      EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}), 0);
    }
  }
}

// A time-out that is no number of seconds is refused before anything runs; one that ends
// the run while drives still work says so, and the run fails.
TEST_F(ProduceEvents, TheTimeOutIsCheckedAndNamedWhenItEndsTheRun) {
  CreateDrives("--drives 1");
  if (HasFatalFailure()) return;
  for (const char* bad : {"0", "-1", "nan", "inf", "ten"}) {
    Result r = Run(std::string("produce --bay bay --timeout ") + bad);
    EXPECT_EQ(r.Status, 2) << bad << ": " << r.Out << r.Err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "production.jsonl")) << bad;
  }
  Result r = Run("produce --bay bay --report report.json --timeout 2 --time-scale " + kTimeScale);
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("timed out after 2 s"), std::string::npos) << r.Out;
  auto report = nlohmann::json::parse(Slurp(dir_ / "report.json"));
  EXPECT_EQ(report["timedOut"], true);
  ASSERT_EQ(report["slots"].size(), 1u);
  EXPECT_EQ(report["slots"][0]["finished"], false);
  EXPECT_EQ(report["slots"][0]["timedOut"], true);
}

// A production record that cannot be written is a failed run, whatever the drives did.
TEST_F(ProduceEvents, ALostRecordFailsTheRun) {
  CreateDrives("--drives 1");
  if (HasFatalFailure()) return;
  std::filesystem::create_directory(dir_ / "production.jsonl");
  Result r = Produce();
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("production record not written"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("all finished, production record not written"), std::string::npos) << r.Out;
}

// A station DOS file that cannot be used would fail every bootable drive at the very end of
// its run with a copy error that names no cause: the run is refused before any drive is
// touched, naming the file.
TEST_F(ProduceEvents, AnEmptyDosFileIsFoundBeforeAnyDriveIsTouched) {
  for (const char* args : {"settings set Bootable 1", "settings set BootType 2"}) {
    ASSERT_EQ(Run(args).Status, 0) << args;
  }
  std::filesystem::create_directory(dir_ / "dos");
  WriteAll(dir_ / "dos" / "IO.SYS", {});
  CreateDrives("--drives 2");
  if (HasFatalFailure()) return;
  Result r = Produce();
  EXPECT_EQ(r.Status, 2) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("IO.SYS"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "production.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "report.json"));
  for (const DriveState& d : ListDrives()) EXPECT_EQ(d.Mode, "rom") << d.Name << " was touched";

  Result check = Run("settings check");
  EXPECT_EQ(check.Status, 2);
  EXPECT_NE(check.Out.find("IO.SYS"), std::string::npos) << check.Out;
}

// A drive the station refuses is named with its port, serial and reason, in the summary,
// the report and the printed lines; it takes no slot and, as before, fails nothing. The
// bad-block list is written as the bad block view saves it.
TEST_F(ProduceEvents, ARefusedDriveIsNamedAndTheBadBlockListIsSavedAsText) {
  CreateDrives("--drives 2 --bad-blocks 9,77");
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path json = Bay() / "drive02" / "drive.json";
  std::string description = Slurp(json);
  const std::string from = "\"romRevision\": \"1.0A\"";
  ASSERT_NE(description.find(from), std::string::npos) << description;
  description.replace(description.find(from), from.size(), "\"romRevision\": \"1.2A\"");
  WriteAll(json, std::vector<uint8_t>(description.begin(), description.end()));

  Result r = Produce("--bad-blocks blocks.txt");
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("drive [E] drive02 0000000000000002 refused: firmware revision \"1.2A\""),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("-   E    drive02 0000000000000002  refused: "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\n1 finished, 0 failed, 0 stopped, 1 refused, 0 did not come back - all "
                       "finished\n"),
            std::string::npos)
      << r.Out;
  auto report = nlohmann::json::parse(Slurp(dir_ / "report.json"));
  ASSERT_EQ(report["slots"].size(), 1u);
  EXPECT_EQ(report["slots"][0]["port"], "drive01");
  EXPECT_EQ(report["slots"][0]["driveSerial"], "0000000000000001");
  ASSERT_EQ(report["refused"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["refused"][0]["port"], "drive02");
  EXPECT_EQ(report["refused"][0]["letter"], "E");

  const std::string list = Slurp(dir_ / "blocks.txt");
  EXPECT_EQ(list, report["badBlockList"].get<std::string>()) << "ASCII: the same bytes";
  EXPECT_EQ(list.rfind("D: DiskSize: 28MB\r\n", 0), 0u) << list;
  EXPECT_NE(list.find("\tChip:0  Block:77  is bad block\r\n"), std::string::npos) << list;
}

// With --start manual, a drive pulled after its identification while the station waits for
// Enter is reported as not finished, with its record; the run fails.
TEST_F(ProduceEvents, ADrivePulledBeforeStartIsReportedNotForgotten) {
  CreateDrives("--drives 2");
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path fifo = dir_ / "enter";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing first, so that the station's open of it does not wait.
  const int enter = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(enter, 0);
  pid_t pid = StartProduce({"--start", "manual"}, log_, fifo.c_str());
  ASSERT_GT(pid, 0);
  bool waiting = WaitForLine(log_, "press Enter", std::regex("."), 30);
  if (waiting) {
    EXPECT_EQ(Run("sim unplug bay drive02").Status, 0);
    waiting = WaitForLine(log_, "press Enter", std::regex(R"(^drive \[E\] drive02 .*left)"), 30);
  }
  EXPECT_EQ(::write(enter, "\n", 1), 1);
  ::close(enter);
  int status = WaitExit(pid, 60);
  std::string printed = ReadText(log_);
  ASSERT_TRUE(waiting) << printed;
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("1 finished, 0 failed, 0 stopped, 0 refused, 1 did not come back - not "
                         "all finished"),
            std::string::npos)
      << printed;
  auto report = nlohmann::json::parse(Slurp(dir_ / "report.json"));
  ASSERT_EQ(report["slots"].size(), 2u) << report.dump(2);
  int left = 0;
  for (const auto& row : report["slots"]) {
    if (row["port"] != "drive02") continue;
    ++left;
    EXPECT_FALSE(row["finished"].get<bool>());
    EXPECT_EQ(row["result"], "the drive left before its run began");
    EXPECT_EQ(row["letter"], "E");
  }
  EXPECT_EQ(left, 1) << report.dump(2);
  std::string record = Slurp(dir_ / "production.jsonl");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
  EXPECT_NE(record.find("\"port\":\"drive02\""), std::string::npos) << record;
}

// The block picture of a produced drive names its blocks as the drive's own flash knows
// them: factory and grown bad blocks exactly, and every other block in a role.
TEST_F(ProduceEvents, BlockPicturesClassTheDrivesOwnBadBlocks) {
  CreateDrives("--drives 1 --bad-blocks 5,6,200");
  GrowBadBlock("drive01", 100);
  Result r = Produce("--maps maps");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("1 block picture written to maps"), std::string::npos) << r.Out;
  const std::string svg = Slurp(dir_ / "maps" / "slot01-drive01.svg");
  ASSERT_FALSE(svg.empty());
  std::map<std::string, std::vector<uint32_t>> by_class;
  static const std::regex kCell(R"(<title>block (\d+): ([^<]+)</title>)");
  uint32_t expected_block = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kCell); it != std::sregex_iterator();
       ++it) {
    const auto block = static_cast<uint32_t>(std::stoul((*it)[1]));
    EXPECT_EQ(block, expected_block++);  // every block once, in order
    by_class[(*it)[2]].push_back(block);
  }
  EXPECT_EQ(expected_block, kBlocks);

  std::string error;
  std::unique_ptr<sim::VirtualDrive> drive = sim::Bay(Bay()).Open("drive01", &error);
  ASSERT_TRUE(drive) << error;
  EXPECT_EQ(by_class["factory bad"], drive->FactoryBadBlocks());
  EXPECT_EQ(by_class["grown bad"], drive->GrownBadBlocks());
  EXPECT_EQ(by_class["grown bad"], std::vector<uint32_t>{100});
  EXPECT_EQ(by_class["block 0 (configuration, firmware)"], std::vector<uint32_t>{0});
  EXPECT_EQ(by_class["system blocks"].size(), 19u);
  EXPECT_EQ(by_class["mapping table"].size(), 2u);
  EXPECT_EQ(by_class["spare (reserved)"].size(), 4u);
  EXPECT_EQ(by_class["zone 1"].size(), kBlocks - 4 - 1 - 19 - 2 - 4);
  EXPECT_TRUE(by_class["bad"].empty());
}

}  // namespace
}  // namespace tamblin::testing
