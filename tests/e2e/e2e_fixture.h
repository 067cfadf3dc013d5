#pragma once

// `tamblin produce` run as an operator runs it: a station folder and a bay made with the
// command itself, the run, and then the produced drives read back from the outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/bay.h"
#include "tests/sim/sim_host.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/process.h"

namespace tamblin::testing {

inline constexpr uint32_t kBlocks = 256;  // blocks per drive: small keeps the suite quick

using Settings = std::vector<std::pair<std::string, std::string>>;

// One slot as the run left it: its report row, its production record and the last text
// printed for it.
struct SlotOutcome {
  nlohmann::json Row;
  std::optional<nlohmann::json> Record;
  std::string Printed;
};

// A drive as `tamblin sim list` shows it after the run.
struct DriveState {
  std::string Name;
  std::string Mode;
  std::string Serial;
  int Luns = 0;
};

class E2eTest : public CliFixture {
 protected:
  std::filesystem::path Bay() const { return dir_ / "bay"; }

  // The flash type of the virtual drives, as `library flash set` fields.
  static Settings VirtualFlashRow() {
    return {{"FlashName", "'Virtual SLC 32MB'"},
            {"MainFlashId", "ECDA1095"},
            {"BlocksPerChip", std::to_string(kBlocks)},
            {"PagesPerBlock", "64"},
            {"SectorsPerPage", "4"},
            {"BlocksPerScanStep", "1"},
            {"CodeTypeIndex", "0"},
            {"ScanCodeIndex", "1"},
            {"ReservedBlocks", "4"}};
  }

  // A station with the sample firmware, one flash type matching the virtual drives, and
  // the options of `settings` on top of the common ones.
  void MakeStation(const Settings& settings) {
    const std::string firmware = TAMBLIN_SIM_FIRMWARE;
    std::vector<std::string> commands = {"settings init",
                                         "library code add",
                                         "library code length 0 16",
                                         "library code load 0 " + firmware + "/vc_production.img",
                                         "library code add",
                                         "library code length 1 8",
                                         "library code load 1 " + firmware + "/vc_scan.img",
                                         "library flash add"};
    for (const auto& [field, value] : VirtualFlashRow()) {
      commands.push_back("library flash set 0 " + field + " " + value);
    }
    // Detection picks the flash type; the capacity bars give the zone count.
    Settings all = {{"Zone1Percent", "100"},          {"Zone1Type", "128"},
                    {"Zone1Label", "TAMBLIN"},        {"Zone2Label", "DATA"},
                    {"Zone3Label", "THIRD"},          {"SerialMode", "2"},
                    {"SerialTextSetting", "1E3D0000"}};
    all.insert(all.end(), settings.begin(), settings.end());
    for (const auto& [field, value] : all)
      commands.push_back("settings set " + field + " " + value);
    for (const std::string& c : commands) {
      Result r = Run(c);
      ASSERT_EQ(r.Status, 0) << c << ": " << r.Err;
    }
  }

  void CreateDrives(const std::string& args) {
    Result r = Run("sim create bay --blocks " + std::to_string(kBlocks) + " " + args);
    ASSERT_EQ(r.Status, 0) << args << ": " << r.Err;
  }

  // Wears one block of a drive out before production: it goes bad at its next erase, as
  // the drive's own flash records it (a grown bad block, kept in the drive's folder).
  void GrowBadBlock(const std::string& drive_name, uint32_t block) {
    std::string error;
    std::unique_ptr<sim::VirtualDrive> drive = sim::Bay(Bay()).Open(drive_name, &error);
    ASSERT_TRUE(drive) << error;
    drive->SetEraseLimit(block, 1);
    sim::testing::Host(*drive).Erase(static_cast<uint16_t>(block), 1);
    std::vector<uint32_t> grown = drive->GrownBadBlocks();
    ASSERT_NE(std::find(grown.begin(), grown.end(), block), grown.end());
    ASSERT_TRUE(drive->Flush(&error)) << error;
  }

  // Runs the station on the bay to its end.
  Result Produce(const std::string& extra = "") {
    return Run("produce --bay bay --report report.json --timeout 60 " + extra);
  }

  // The slots of the last run, keyed by slot number, with their record and printed line.
  std::map<int, SlotOutcome> Outcomes(const std::string& printed) {
    std::map<int, SlotOutcome> out;
    nlohmann::json report = nlohmann::json::parse(Slurp(dir_ / "report.json"), nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "report.json is not JSON";
    if (report.is_discarded()) return out;
    report_ = report;
    for (const auto& row : report["slots"]) out[row["slot"].get<int>()].Row = row;
    std::istringstream records(Slurp(dir_ / "production.jsonl"));
    for (std::string line; std::getline(records, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(record.is_discarded()) << "production.jsonl line is not JSON: " << line;
      if (record.is_discarded()) continue;
      // A later run's record of the same slot replaces the earlier one.
      out[record["slot"].get<int>()].Record = record;
    }
    std::istringstream lines(printed);
    static const std::regex kSlotLine(R"(^slot (\d+) \[[^\]]*\] (.*)$)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kSlotLine)) out[std::stoi(m[1])].Printed = m[2];
    }
    return out;
  }

  // The report, the production record and the printed line tell the same story.
  static void ExpectAgreement(const SlotOutcome& o) {
    SCOPED_TRACE("slot " + o.Row.dump());
    ASSERT_TRUE(o.Record.has_value()) << "no production record for the slot";
    for (const char* field : {"result", "serial", "badBlocks", "status", "letter", "colour",
                              "totalBlocks", "finished", "devicePath"}) {
      EXPECT_EQ(o.Row[field], (*o.Record)[field]) << field;
    }
    EXPECT_EQ(o.Printed, o.Row["result"].get<std::string>()) << "printed text";
    // The result text carries the count the report gives.
    if (o.Row["finished"].get<bool>()) {
      EXPECT_NE(o.Row["result"].get<std::string>().find(
                    "Bad blocks " + std::to_string(o.Row["badBlocks"].get<int>()) + " "),
                std::string::npos);
    }
  }

  std::vector<DriveState> ListDrives() {
    Result r = Run("sim list bay");
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<DriveState> drives;
    static const std::regex kLine(
        R"re(^(drive\d+) .*  (\w+)  usb \S+ serial "(.*)"  rev .*  luns (\d+)  bad \d+$)re");
    std::istringstream lines(r.Out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, kLine)) continue;
      drives.push_back({m[1], m[2], Unquoted(m[3]), std::stoi(m[4])});
    }
    return drives;
  }

  // A text as `sim list` quotes it: \" and \\ for themselves, \xNN for other bytes.
  static std::string Unquoted(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 >= text.size()) {
        out += text[i];
      } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        out += text[++i];
      }
    }
    return out;
  }

  // The drive that carries the serial the slot's record names, which ends in the slot's
  // digit.
  std::optional<DriveState> DriveOfSlot(const SlotOutcome& o) {
    const std::string serial = o.Row["serial"].get<std::string>();
    const int slot = o.Row["slot"].get<int>();
    EXPECT_EQ(serial.empty() ? '?' : serial.back(), "0123456789ABCD"[slot - 1]) << serial;
    std::optional<DriveState> found;
    for (const DriveState& d : ListDrives()) {
      if (!serial.empty() && d.Serial == serial) {
        EXPECT_FALSE(found) << "two drives carry serial " << serial;
        found = d;
      }
    }
    return found;
  }

  // The drive's own bad blocks, factory and grown.
  std::set<uint32_t> DriveBadBlocks(const std::string& drive) {
    Result r = Run("sim badblocks bay " + drive);
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::set<uint32_t> blocks;
    std::istringstream in(r.Out);
    for (uint32_t b; in >> b;) blocks.insert(b);
    return blocks;
  }

  // The bad blocks the report lists under the slot's letter, as global block numbers; no
  // value when the list has no node for the letter.
  std::optional<std::set<uint32_t>> ListedBadBlocks(const std::string& letter) {
    std::istringstream in(report_.value("badBlockList", std::string()));
    static const std::regex kChip(R"(^\tChip:(\d+)  Block:(\d+)  is bad block\r?$)");
    static const std::regex kGlobal(R"(^\t  Block:(\d+)  is bad block\r?$)");
    std::optional<std::set<uint32_t>> blocks;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] != '\t') {
        inside = line.rfind(letter + ":", 0) == 0 || line == letter + "\r" || line == letter;
        if (inside) blocks.emplace();
        continue;
      }
      if (!inside) continue;
      std::smatch m;
      if (std::regex_match(line, m, kChip)) {
        blocks->insert(static_cast<uint32_t>(std::stoul(m[1]) * kBlocks + std::stoul(m[2])));
      } else if (std::regex_match(line, m, kGlobal)) {
        blocks->insert(static_cast<uint32_t>(std::stoul(m[1])));
      }
    }
    return blocks;
  }

  // The slot's bad blocks as the report gives them agree with the drive's own: the count,
  // and, for a run that scanned (`listed`), each block listed under the slot's letter.
  void ExpectBadBlocksOfDrive(const SlotOutcome& o, const std::string& drive, bool listed) {
    std::set<uint32_t> own = DriveBadBlocks(drive);
    EXPECT_EQ(o.Row["badBlocks"].get<std::size_t>(), own.size()) << drive;
    std::optional<std::set<uint32_t>> shown = ListedBadBlocks(o.Row["letter"].get<std::string>());
    ASSERT_TRUE(shown.has_value()) << "no node for the slot in\n" << report_.dump(2);
    if (listed) {
      EXPECT_EQ(*shown, own) << drive;
    } else {
      EXPECT_TRUE(shown->empty()) << drive << ": lines without a scan";
    }
  }

  // Zone `zone` of the drive as a host reads it after the drive boots from its flash.
  std::filesystem::path ExportZone(const std::string& drive, int zone) {
    std::filesystem::path out = dir_ / (drive + "-zone" + std::to_string(zone) + ".img");
    Result r = Run("sim export bay " + drive + " --zone " + std::to_string(zone) + " -o '" +
                   out.string() + "'");
    EXPECT_EQ(r.Status, 0) << drive << " zone " << zone << ": " << r.Err;
    return r.Status == 0 ? out : std::filesystem::path();
  }

  // An outside tool's exit status, its output in *output.
  int Tool(const std::vector<std::string>& argv, std::string* output = nullptr) {
    std::string ignored;
    return RunTool(argv, dir_ / "tool.log", output ? output : &ignored, true);
  }

  // Starts produce in the background (a terminal's environment without a locale), its
  // output going to `log`.
  pid_t StartProduce(const std::vector<std::string>& extra, const std::filesystem::path& log,
                     const char* input = "/dev/null") {
    std::vector<std::string> argv = {TAMBLIN_CLI_PATH, "produce",
                                     "--station",      dir_.string(),
                                     "--bay",          Bay().string(),
                                     "--report",       (dir_ / "report.json").string(),
                                     "--timeout",      "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> envp = Environment(&env_, {"LC_", "LANG=", "TAMBLIN_LCID="});
    return Spawn(argv, log, envp.data(), input);
  }

  // Waits for `pid` to end (up to `seconds`); its exit status, or -1.
  static int WaitExit(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  // Waits until `log` holds, after its first `after` text, lines matching `pattern` with
  // `distinct` different first groups (or, without a group, any one such line).
  static bool WaitForLines(const std::filesystem::path& log, const std::string& after,
                           const std::regex& pattern, int distinct, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadText(log);
      std::size_t at = text.find(after);
      if (at != std::string::npos) {
        std::set<std::string> seen;
        std::istringstream lines(text.substr(at));
        for (std::string line; std::getline(lines, line);) {
          std::smatch m;
          if (std::regex_search(line, m, pattern)) seen.insert(m.size() > 1 ? m[1].str() : "");
        }
        if (static_cast<int>(seen.size()) >= distinct) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static bool WaitForLine(const std::filesystem::path& log, const std::string& after,
                          const std::regex& pattern, int seconds) {
    return WaitForLines(log, after, pattern, 1, seconds);
  }

  nlohmann::json report_;
  std::vector<std::string> env_;
};

}  // namespace tamblin::testing
