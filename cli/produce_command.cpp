// tamblin produce: the station's main job, run headless.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/backend.h"
#include "app/block_picture.h"
#include "app/production_recorder.h"
#include "app/production_report.h"
#include "app/slot_control.h"
#include "app/socket_map.h"
#include "app/station_check.h"
#include "cli/board.h"
#include "cli/commands.h"
#include "engine/production_engine.h"
#include "platform/file.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The run waits for the station's events; between them it looks at the bay's folder (plugs
// and pulls asked for from outside) and at signals this often.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);
// How long the slots a time-out or a signal stops may take to end their runs.
constexpr auto kStopGrace = std::chrono::seconds(30);

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_terminate{false};

extern "C" void OnInterrupt(int) { g_interrupts.fetch_add(1); }
extern "C" void OnTerminate(int) { g_terminate = true; }

// SIGTERM and SIGHUP stop all as a confirmed "全部停止" does, so the run still writes its
// report and records. Not restarted: a wait for the operator's Enter ends too.
void CatchTermination(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? OnTerminate : SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

// The report may go to a terminal or a pipe (--report /dev/stdout) as well as to a file.
constexpr platform::OutputOptions kReportOutput{.StreamsInPlace = true};

struct Args {
  std::string Station = ".";
  std::string Backend;
  std::string Bay;
  std::string Start = "auto";
  std::string Report;
  std::string BadBlocks;
  std::string Maps;  // a folder for a picture of each drive's blocks
  double Timeout = 120;
  double TimeScale = 0;
  bool ListBadBlocks = true;
  bool Verify = false;
  std::string Database;     // empty: TAMBLIN_DATABASE, else SQLite in the station folder
  std::string StationName;  // empty: host and folder name
};

// The station's check before any drive is touched: errors refuse the run, warnings are said.
bool StationReady(const fs::path& folder) {
  StationCheck check = CheckStation(folder);
  for (const CheckFinding& f : check.Findings) {
    std::cerr << "tamblin produce: " << (f.Error ? "" : "warning: ") << f.Text << "\n";
  }
  if (!check.Passed()) {
    std::cerr << "tamblin produce: not started; 'tamblin settings check' lists the same\n";
  }
  return check.Passed();
}

class Run {
 public:
  explicit Run(const Args& args) : args_(args), board_(::isatty(STDOUT_FILENO) == 1) {}

  int Execute() {
    fs::path station_folder = fs::absolute(args_.Station);
    std::string error;
    if (args_.Backend == "sim" && args_.Bay.empty()) {
      std::cerr << "tamblin produce: the sim backend needs a bay (--bay)\n";
      return kExitUsage;
    }
    if (!StationReady(station_folder)) return kExitUsage;
    BackendOptions options;
    options.Kind = args_.Backend.empty() ? (args_.Bay.empty() ? "linux" : "sim") : args_.Backend;
    options.Bay = args_.Bay;
    options.TimeScale = args_.TimeScale;
    std::unique_ptr<Backend> backend = MakeBackend(options, &error);
    if (!backend) {
      std::cerr << "tamblin produce: " << error << "\n";
      return kExitUsage;
    }
    // A report that cannot be written is found before the drives are touched, not after.
    for (const std::string& file : {args_.Report, args_.BadBlocks}) {
      if (!file.empty() && !platform::CheckOutputTarget(file, kReportOutput, &error)) {
        std::cerr << "tamblin produce: " << error << "\n";
        return kExitUsage;
      }
    }
    if (!args_.Maps.empty()) {
      std::error_code ec;
      fs::create_directories(args_.Maps, ec);
      if (!fs::is_directory(args_.Maps)) {
        std::cerr << "tamblin produce: --maps " << args_.Maps << " is no folder that can be made"
                  << (ec ? ": " + ec.message() : std::string()) << "\n";
        return kExitUsage;
      }
    }
    recorder_ = ProductionRecorder::Open(station_folder, args_.Database, args_.StationName, &error);
    if (!recorder_) {
      SayRed(
          "tamblin produce: the production database cannot be reached, production is not "
          "started: " +
          error);
      return kExitFailure;
    }
    SayNotes();
    QueuedStationView view;
    ProductionEngine engine;
    // The socket map was checked with the station: here it is known to be usable.
    Station station(backend->Services(), view, station_folder,
                    Station::Options{.Sockets = LoadSocketMap(station_folder).Sockets});
    recorder_->ServeSerials(station);
    recorder_->Follow(station);
    // The records follow the station until it goes, whatever way the run ends.
    struct Unfollow {
      ProductionRecorder& Recorder;
      ~Unfollow() { Recorder.Unfollow(); }
    } unfollow{*recorder_};
    StartStation(station, engine);
    if (!backend->Attach(&error)) {
      std::cerr << "tamblin produce: " << error << "\n";
      return kExitFailure;
    }
    std::signal(SIGINT, OnInterrupt);
    CatchTermination(true);

    Say("station " + station_folder.string() + ", " + backend->Describe() + ", records " +
        recorder_->Describe());
    // Start all once every bound drive is identified and none is away (a drive that had a
    // loader pass comes back and is identified again).
    WaitUntilSettled(station, view, *backend);
    const bool go =
        !g_terminate && (args_.Start != "manual" || WaitForEnter(station, view, *backend));
    bool any = false;
    for (int i = 0; i < kSlotCount; ++i) any = any || station.Life(i).Bound();
    if (!go) {
      Say("ended before start all: no drive was started");
    } else if (any) {
      Say("全部开始");
      station.RunSynchronized([&] {
        station.SetListWhileFormatting(args_.ListBadBlocks);
        station.SetVerifyDrives(args_.Verify);
        StartAllClick(station);
      });
      started_ = true;
      timed_out_ = WaitUntilSettled(station, view, *backend);
    } else {
      Say("no drive is bound to a slot");
    }
    EndRuns(station, view, *backend);
    if (pending_question_) Answer(station, false);  // every slot ended before the answer
    int status = Summarise(station);
    if (!WriteMaps(station, *backend) && status == kExitOk) status = kExitFailure;
    station.RunSynchronized([&] { CloseStation(station); });
    std::signal(SIGINT, SIG_DFL);
    CatchTermination(false);
    return status;
  }

 private:
  // One SVG picture per drive whose run built a system area, named by slot, letter and port.
  bool WriteMaps(Station& station, const Backend& backend) {
    if (args_.Maps.empty()) return true;
    bool ok = true;
    int written = 0;
    for (int i = 0; i < kSlotCount; ++i) {
      const SlotLife life = station.Life(i);
      if (!life.LastRun || !life.LastRun->Layout) continue;
      const BlockLayout& layout_of_run = *life.LastRun->Layout;
      const BlockLayout* layout = &layout_of_run;
      const platform::DriveIdentity drive = life.LastRun->Drive;
      BlockPicture picture = ClassifyBlocks(*layout, backend.FactoryBadBlocks(drive));
      char slot_text[16];
      std::snprintf(slot_text, sizeof slot_text, "slot%02d", i + 1);
      std::string name = slot_text;
      if (!drive.Port.empty()) name += "-" + drive.Port;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
          c = '_';
      }
      const std::string title = std::string("Slot ") + std::to_string(i + 1) + "  " +
                                DriveText(drive) + "  " + std::to_string(layout->TotalBlocks) +
                                " blocks, " + std::to_string(layout->BadBlocks.size()) + " bad";
      const fs::path file = fs::path(args_.Maps) / (name + ".svg");
      if (!WriteOutput(file.string(), BlockPictureSvg(picture, title))) {
        ok = false;
        continue;
      }
      ++written;
    }
    Say(std::to_string(written) + (written == 1 ? " block picture" : " block pictures") +
        " written to " + args_.Maps);
    return ok;
  }

  // Prints updates until the station has settled: no slot works or waits to identify its
  // drive, no drive is away for its reset, no notification waits. A signal ends the wait
  // once the stopped slots have ended. True when the time-out ended it first.
  bool WaitUntilSettled(Station& station, QueuedStationView& view, Backend& backend) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(args_.Timeout);
    // What was posted so far (the bay's drives arriving) is taken before the first look.
    station.WaitIdle();
    settled_ = station.Settled();
    for (;;) {
      backend.Poll();
      for (const std::string& note : backend.TakeNotes()) Say(note);
      Print(station, view);
      if (board_ && Clock::now() - last_redraw_ >= kRedrawPeriod) Redraw(station);
      HandleInterrupts(station);
      SayNotes();
      // Stopped by a signal: the slots have ended; drives away are not waited for.
      if (g_terminate && !AnyRunning()) {
        // The signal came while a step held the station thread, and every slot has ended.
        if (!stop_now_) Say("terminated: every slot had ended");
        return false;
      }
      if (settled_ && backend.ResetsPending() == 0) {
        Print(station, view);
        if (board_) Redraw(station);
        return false;
      }
      if (Clock::now() > deadline) return true;
      view.WaitForUpdate(kPollPeriod);
    }
  }

  bool AnyRunning() const {
    return std::any_of(lives_.begin(), lives_.end(),
                       [](const SlotLife& life) { return life.Working(); });
  }

  // The run is over (settled, timed out or stopped by a signal): slots still running are
  // stopped and end their runs, and drives still away are no longer waited for, so that every
  // run that began ends with its outcome (and its record) before the summary.
  void EndRuns(Station& station, QueuedStationView& view, Backend& backend) {
    if (AnyRunning() || !settled_) {
      for (int i = 0; i < kSlotCount; ++i) station.Slot(i).RunFlag = 0;
      station.WaitForRunsToEnd(kStopGrace);
    }
    station.RunSynchronized([&] {
      for (int i = 0; i < kSlotCount; ++i) station.GiveUpWait(i);
    });
    backend.Poll();
    Print(station, view);
  }

  // The board goes on showing each slot's identification (and drives that come and go)
  // while the operator looks it over. False when Ctrl+C ended the wait: nothing starts.
  bool WaitForEnter(Station& station, QueuedStationView& view, Backend& backend) {
    Say("press Enter to start all (Ctrl+C: end without starting)");
    for (;;) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 100) == 1) {
        std::string line;
        std::getline(std::cin, line);  // at the end of input, start as Enter would
        // A terminal echoed the Enter under the board.
        if (board_rows_ > 0 && ::isatty(STDIN_FILENO) == 1) ++board_rows_;
        station.WaitIdle();
        return true;
      }
      backend.Poll();
      Print(station, view);
      if (board_) Redraw(station);
      if (g_interrupts.load() > 0 || g_terminate) {
        g_interrupts = 0;
        return false;
      }
    }
  }

  // Ctrl+C does what "全部停止" does: it asks, and the operator answers y or n on a
  // terminal. A second Ctrl+C stops all without waiting for the answer.
  void HandleInterrupts(Station& station) {
    if (g_terminate && !stop_now_) {
      stop_asked_ = stop_now_ = true;
      Say("terminated: stopping all");
      StopAllClick(station);
    }
    int n = g_interrupts.load();
    if (n > 0 && !stop_asked_) {
      stop_asked_ = true;
      StopAllClick(station);
    }
    if (n > 1) stop_now_ = true;
    if (pending_question_ && stop_now_) Answer(station, true);
    if (pending_question_ && ::isatty(STDIN_FILENO) == 1) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      char reply[256];
      ssize_t got = ::poll(&in, 1, 0) == 1 ? ::read(STDIN_FILENO, reply, sizeof reply) : 0;
      if (got > 0) {
        if (board_rows_ > 0) ++board_rows_;  // the terminal echoed the answer under the board
        Answer(station, reply[0] == 'y' || reply[0] == 'Y');
      }
    }
  }

  void Answer(Station& station, bool ok) {
    station.Answer(*pending_question_, ok);
    pending_question_.reset();
    if (!ok) {  // a later Ctrl+C asks again
      stop_asked_ = false;
      g_interrupts = 0;
    }
    Say(ok ? "stopping all" : "going on");
  }

  // One line per slot whose text changed since the last look.
  bool Print(Station& station, QueuedStationView& view) {
    bool changed = false;
    std::map<int, std::string> latest;
    for (ViewUpdate& u : view.Drain()) {
      if (auto* bar = std::get_if<BarTextUpdate>(&u)) {
        latest[bar->Slot] = DisplayText(station.Table(), bar->Text);
        colours_[bar->Slot] = bar->Colour;
        changed = true;
      } else if (auto* pos = std::get_if<BarPositionUpdate>(&u)) {
        positions_[pos->Slot] = pos->Percent;
        changed = true;
      } else if (auto* q = std::get_if<QuestionUpdate>(&u)) {
        if (q->TextNumber != kMsgStopAll || !stop_asked_) {
          station.Answer(q->Id, false);  // no question of ours: nobody here to say OK
        } else {
          pending_question_ = q->Id;
          Say(DisplayText(station.Table(), station.Message(q->TextNumber)) +
              " [y/N]  (Ctrl+C again stops all)");
        }
      } else if (auto* note = std::get_if<DriveNoteUpdate>(&u)) {
        changed = true;
        notes_.erase(std::remove_if(notes_.begin(), notes_.end(),
                                    [&](const DriveNoteUpdate& n) {
                                      return platform::SameDrive(n.Drive, note->Drive);
                                    }),
                     notes_.end());
        notes_.push_back(*note);
        if (!board_) {
          std::cout << "drive [" << (note->Letter ? std::string(1, note->Letter) : "-") << "] "
                    << DriveText(note->Drive) << " " << NoteText(*note) << std::endl;
        }
      } else if (auto* life = std::get_if<SlotUpdate>(&u)) {
        lives_[static_cast<std::size_t>(life->Slot)] = life->Life;
        // A drive bound takes its notes back.
        if (life->Life.Bound()) {
          notes_.erase(std::remove_if(notes_.begin(), notes_.end(),
                                      [&](const DriveNoteUpdate& n) {
                                        return platform::SameDrive(n.Drive, life->Life.Drive);
                                      }),
                       notes_.end());
        }
        changed = true;
      } else if (auto* settled = std::get_if<SettledUpdate>(&u)) {
        settled_ = settled->Settled;
      } else {
        changed = true;
      }
    }
    for (const auto& [slot, text] : latest) {
      if (text.empty() || text == last_text_[slot]) continue;
      last_text_[slot] = text;
      if (board_) continue;
      const char letter = lives_[static_cast<std::size_t>(slot)].Letter;
      std::cout << "slot " << slot + 1 << " [" << (letter ? std::string(1, letter) : "") << "] "
                << ShownText(text, positions_[slot]) << std::endl;
    }
    return changed;
  }

  // A line of its own: on a terminal it goes above the board, which is drawn again below.
  void Say(const std::string& line) {
    if (board_rows_ > 0) std::cout << "\x1b[" << board_rows_ << "F\x1b[J";
    board_rows_ = 0;
    std::cout << line << std::endl;
  }

  // The board drawn over its last drawing, with every slot's latest text and its clock,
  // and under it the drives that have no slot.
  void Redraw(Station& station) {
    last_redraw_ = Clock::now();
    winsize size{};
    const bool sized = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
    const int columns = sized ? size.ws_col - 1 : 79;
    const int height = sized && size.ws_row > 0 ? size.ws_row : 24;
    // Wide enough, a drive shows its port and serial; else the port alone where known.
    const bool whole_identity = columns >= 110;
    std::vector<BoardSlot> rows;
    int drive_width = 0;
    for (int i = 0; i < kSlotCount; ++i) {
      const SlotLife& life = lives_[static_cast<std::size_t>(i)];
      const platform::DriveIdentity& drive = life.Drive;
      BoardSlot row{i + 1,
                    life.Letter ? std::string(1, life.Letter) : std::string(),
                    whole_identity || drive.Port.empty() ? DriveText(drive) : drive.Port,
                    positions_[i],
                    ShownText(last_text_[i], positions_[i]),
                    colours_[i],
                    station.Slot(i).ElapsedSeconds.load(),
                    false};
      // Done as the summary judges it: its last run finished, and none began since.
      row.Done = life.LastRun && life.LastRun->Finished() && life.RunsStarted == life.RunsEnded;
      if (!row.Letter.empty()) drive_width = std::max(drive_width, DisplayColumns(row.Drive));
      rows.push_back(std::move(row));
    }
    const std::vector<DriveNoteUpdate>& notes = notes_;
    std::vector<std::string> lines;
    // Texts wrap while the board fits the terminal; else each keeps one line.
    for (bool wrap : {true, false}) {
      BoardLayout layout = LayoutFor(columns, drive_width);
      layout.Wrap = wrap;
      lines.clear();
      for (const BoardSlot& row : rows) {
        for (std::string& line : BoardRow(row, layout)) lines.push_back(std::move(line));
      }
      for (const DriveNoteUpdate& note : notes) {
        const std::string letter = note.Letter ? std::string(1, note.Letter) : "";
        std::string what = NoteText(note);
        if (note.Slot >= 0) what = "slot " + std::to_string(note.Slot + 1) + ": " + what;
        for (std::string& line : BoardNote(letter, DriveText(note.Drive), what, layout)) {
          lines.push_back(std::move(line));
        }
      }
      if (static_cast<int>(lines.size()) < height - 1) break;
    }
    std::string frame;
    if (board_rows_ > 0) frame = "\x1b[" + std::to_string(board_rows_) + "F";
    for (const std::string& line : lines) frame += "\x1b[2K" + line + "\n";
    // A board shorter than the last one clears what is left below it.
    frame += "\x1b[J";
    board_rows_ = static_cast<int>(lines.size());
    std::cout << frame << std::flush;
  }

  int Summarise(Station& station) {
    RunReport outcome;
    station.RunSynchronized([&] { outcome = CollectReport(station); });
    outcome.TimedOut = timed_out_;
    if (board_) Redraw(station);
    board_rows_ = 0;  // the board stays above the summary
    // A result the slot's last line did not show (a drive gone before its run, a run whose
    // drive was identified again since) is printed as the slot's last word.
    for (const ReportRow& s : outcome.Slots) {
      if (s.Result != last_text_[s.Slot - 1]) {
        std::cout << "slot " << s.Slot << " [" << s.Letter << "] " << s.Result << "\n";
      }
    }
    std::size_t drive_width = 5;
    for (const ReportRow& s : outcome.Slots) {
      drive_width = std::max(drive_width, DriveText(s.Drive).size());
    }
    for (const RefusedDrive& r : outcome.Refused) {
      drive_width = std::max(drive_width, DriveText(r.Drive).size());
    }
    auto line = [&](const std::string& slot, const std::string& letter,
                    const platform::DriveIdentity& drive, const std::string& result) {
      std::string who = DriveText(drive);
      who.resize(drive_width, ' ');
      std::cout << std::string(slot.size() < 4 ? 4 - slot.size() : 0, ' ') << slot << "   "
                << (letter.empty() ? "-" : letter) << "    " << who << "  " << result << "\n";
    };
    std::string heading = "drive";
    heading.resize(drive_width, ' ');
    std::cout << "\nslot letter " << heading << "  result\n";
    for (const ReportRow& s : outcome.Slots) {
      line(std::to_string(s.Slot), s.Letter, s.Drive, s.Result);
    }
    for (const RefusedDrive& r : outcome.Refused) line("-", r.Letter, r.Drive, r.Reason);
    if (timed_out_) {
      std::cout << "timed out after " << args_.Timeout
                << " s with slots still working or drives not back\n";
    }
    // A drive that leaves the bench without its record is a lost record: the run fails.
    // Records kept in the spool are not lost: they wait for the database.
    std::string error;
    recorder_->RecordLostDrives(station.DriveNotes());
    const bool recorded = recorder_->Flush(&error);
    if (!recorded) std::cerr << "tamblin produce: production record not written: " << error << "\n";
    const bool reported = WriteOutput(args_.Report, ReportJson(outcome));
    // The bad-block list as the bad block view saves it.
    const bool listed = WriteOutput(args_.BadBlocks, outcome.BadBlockFile);
    recorder_->RetrySpool(true);
    SayNotes();
    if (const std::size_t waiting = recorder_->Spooled()) {
      SayRed(std::to_string(waiting) + " records wait in " + recorder_->Spool().string() +
             " for the production database");
    }
    const bool all_finished = outcome.AllFinished();
    std::cout << outcome.CountsLine() << " - "
              << (all_finished ? "all finished" : "not all finished")
              << (recorded ? "" : ", production record not written")
              << (reported ? "" : ", report not written")
              << (listed ? "" : ", bad-block list not written") << "\n";
    return all_finished && reported && recorded && listed ? kExitOk : kExitFailure;
  }

  // Writes `text` to `file` whole or not at all; true when there is no file to write.
  static bool WriteOutput(const std::string& file, const std::string& text) {
    if (file.empty()) return true;
    platform::AtomicFileWriter out(file, kReportOutput);
    out.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (out.Commit()) return true;
    std::cerr << "tamblin produce: " << out.Error() << "\n";
    return false;
  }

  void SayNotes() {
    for (const RecorderNote& note : recorder_->TakeNotes()) {
      if (note.Red) {
        SayRed(note.Text);
      } else {
        Say(note.Text);
      }
    }
  }

  void SayRed(const std::string& line) {
    if (board_rows_ > 0) std::cout << "\x1b[" << board_rows_ << "F\x1b[J" << std::flush;
    board_rows_ = 0;
    const bool colour = ::isatty(STDERR_FILENO) == 1;
    std::cerr << (colour ? "\x1b[31m" : "") << line << (colour ? "\x1b[0m" : "") << std::endl;
  }

  const Args& args_;
  const bool board_;  // a live board on a terminal, else one line per change
  Clock::time_point last_redraw_{};
  int board_rows_ = 0;  // rows of the board now on screen, under the cursor's line
  bool started_ = false;
  bool timed_out_ = false;
  bool stop_asked_ = false;  // "全部停止" pressed by a Ctrl+C
  bool stop_now_ = false;    // a second Ctrl+C: stop without waiting for the answer
  std::optional<uint64_t> pending_question_;
  std::map<int, std::string> last_text_;
  std::map<int, TextColour> colours_;
  std::map<int, int> positions_;
  // The station as its events have told it so far.
  std::array<SlotLife, kSlotCount> lives_{};
  std::vector<DriveNoteUpdate> notes_;
  bool settled_ = true;
  std::unique_ptr<ProductionRecorder> recorder_;
};

}  // namespace

namespace {

// A finite number of seconds above 0 (or from 0 when `zero` is allowed); CLI11's own
// number checks let NaN through.
CLI::Validator Seconds(bool zero) {
  return CLI::Validator(
      [zero](std::string& text) -> std::string {
        double value = 0;
        std::size_t used = 0;
        try {
          value = std::stod(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != text.size() || !std::isfinite(value) || value < 0 || (!zero && value == 0)) {
          return text + " is not a number of seconds " + (zero ? "from 0" : "above 0");
        }
        return {};
      },
      zero ? "SECONDS>=0" : "SECONDS>0");
}

}  // namespace

void AddProduceCommand(CLI::App& app, int* status) {
  auto args = std::make_shared<Args>();
  CLI::App* cmd =
      app.add_subcommand("produce", "Run the station on its drives: identify, start all, report");
  cmd->add_option("--station", args->Station,
                  "station folder with settings.dll, login and dos (default: current folder)");
  cmd->add_option("--backend", args->Backend,
                  "sim: a bay of virtual drives; linux: the host's drives (default: sim with "
                  "--bay, else linux)")
      ->check(CLI::IsMember({"sim", "linux"}));
  cmd->add_option("--bay", args->Bay, "bay folder of virtual drives (the sim backend)");
  cmd->add_option("--start", args->Start, "auto: press start when identified; manual: on Enter")
      ->check(CLI::IsMember({"auto", "manual"}));
  cmd->add_option(
      "--report", args->Report,
      "write a JSON report of every slot to FILE (a terminal or a pipe is written in place)");
  cmd->add_option("--bad-blocks", args->BadBlocks,
                  "write the bad-block list to FILE as the bad block view saves it (.txt: a tab "
                  "per level, CRLF, the station's code page)");
  cmd->add_option("--maps", args->Maps,
                  "folder for a picture (SVG) of each drive's blocks: good, bad (factory and "
                  "grown on virtual drives), system blocks, mapping table, zones");
  cmd->add_option("--timeout", args->Timeout,
                  "seconds to wait for drives that do not come back (default 120)")
      ->check(Seconds(false));
  cmd->add_option("--time-scale", args->TimeScale,
                  "run the drives' timing model at this share of real time (0: off)")
      ->check(Seconds(true));
  cmd->add_flag("--list-bad-blocks,!--no-list-bad-blocks", args->ListBadBlocks,
                "list each bad block the scan finds in the report's bad-block list (default on)");
  cmd->add_flag("--verify", args->Verify,
                "once a drive is finished, reset it and read it back as a host does (USB "
                "serial, INQUIRY, each unit's capacity, every FAT zone, the CD-ROM image and "
                "copied files byte for byte); a drive that differs fails, and its record says "
                "what differed");
  cmd->add_option("--database", args->Database,
                  "production database: postgresql://... or sqlite:FILE (default: "
                  "TAMBLIN_DATABASE, else production.db in the station folder)");
  cmd->add_option("--station-name", args->StationName,
                  "the station's name in its records (default: host:folder)");
  cmd->callback([args, status] { *status = Run(*args).Execute(); });
}

}  // namespace tamblin::cli
