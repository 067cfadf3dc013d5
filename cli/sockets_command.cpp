// tamblin sockets: the bench's socket map, learnt by plugging one drive per socket in turn.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/backend.h"
#include "app/socket_map.h"
#include "cli/commands.h"
#include "devices/device_arrival.h"
#include "station/slot_context.h"

namespace tamblin::cli {

namespace fs = std::filesystem;

namespace {

// Both subcommands share these values. Count starts at kSlotCount, so learning covers the whole
// bench unless --sockets lowers it.
struct SocketArgs {
  std::string Station = ".";
  std::string Bay;
  std::string Backend;
  int Count = kSlotCount;
};

// Drives arriving, as the backend announces them (its thread) and the loop takes them.
class Arrivals {
 public:
  void Push(char letter) {
    std::lock_guard lock(mutex_);
    letters_.push_back(letter);
  }
  // Swaps the whole queue out under the lock, so each arrival is handed over once and the caller
  // can open drives without holding up the announcing thread.
  std::deque<char> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(letters_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<char> letters_;
};

enum class Answer { None, Skip, Done };

// A line the operator typed, if one is there within `wait`: Enter skips the socket, "q" or
// the end of the input ends the learning.
Answer ReadAnswer(std::chrono::milliseconds wait) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both count as no answer, so the caller simply comes round
  // again. End of input also makes the descriptor ready, which is how getline gets to report it as
  // Done.
  if (::poll(&in, 1, static_cast<int>(wait.count())) != 1) return Answer::None;
  std::string line;
  if (!std::getline(std::cin, line)) return Answer::Done;
  if (line == "q" || line == "Q") return Answer::Done;
  // Any line other than q or Q counts as a skip, not just an empty one.
  return Answer::Skip;
}

int Learn(const SocketArgs& args) {
  const fs::path station = fs::absolute(args.Station);
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined ends in the same
  // message as a missing folder.
  if (!fs::is_directory(station, ec)) {
    std::cerr << "tamblin sockets learn: no station folder " << station.string() << "\n";
    return kExitUsage;
  }
  if (args.Count < 1 || args.Count > kSlotCount) {
    std::cerr << "tamblin sockets learn: --sockets is 1 to " << kSlotCount << "\n";
    return kExitUsage;
  }
  BackendOptions options;
  // A named backend wins. Without one, a bay folder selects sim and no bay selects linux.
  options.Kind = args.Backend.empty() ? (args.Bay.empty() ? "linux" : "sim") : args.Backend;
  options.Bay = args.Bay;
  std::string error;
  std::unique_ptr<Backend> backend = MakeBackend(options, &error);
  if (!backend) {
    std::cerr << "tamblin sockets learn: " << error << "\n";
    return kExitUsage;
  }
  StationServices services = backend->Services();
  platform::DeviceManager& devices = services.Devices;
  Arrivals arrivals;
  // Set before Attach, so that arrivals announced while attaching are queued as well. The lambda
  // holds a reference to arrivals and must be removed before that object goes away.
  devices.SetListener([&arrivals](const platform::DeviceEvent& event) {
    if (event.Kind != platform::DeviceEventKind::Arrival) return;
    if (std::optional<char> letter = UnitMaskToLetter(event.UnitMask, event.Kind)) {
      arrivals.Push(*letter);
    }
  });
  // Declared after backend and arrivals, so it is destroyed before them on every return below, and
  // the listener never outlives the queue it pushes to.
  struct StopListening {
    platform::DeviceManager& Devices;
    ~StopListening() { Devices.SetListener(nullptr); }
  } stop_listening{devices};
  if (!backend->Attach(&error)) {
    std::cerr << "tamblin sockets learn: " << error << "\n";
    return kExitFailure;
  }
  auto identity_of = [&](char letter) {
    return IdentityOf(devices, devices.OpenVolume(letter, nullptr));
  };
  // Drives plugged in before the learning began are no answer to any socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  backend->Poll();
  int present = 0;
  // Taking the letters also empties the queue, which is what keeps these drives from answering the
  // first prompt. Their ports are not put in the map, so plugging one in again can still teach its
  // socket.
  for (char letter : arrivals.Take()) present += identity_of(letter).Port.empty() ? 0 : 1;
  if (present > 0) {
    std::cout << present << " drive(s) plugged in already are left out; a socket that holds "
              << "one is learnt when its drive is plugged in again\n";
  }
  std::cout << "Plug one drive into each socket in turn. Enter skips a socket, q ends.\n";

  // Port to socket number, counted from 0; the messages add 1. Skipped sockets leave a gap:
  // learning the first and third but skipping the second stores 0 and 2.
  std::map<std::string, int> sockets;
  int socket = 0;
  while (socket < args.Count) {
    std::cout << "socket " << socket + 1 << ": plug a drive in\n" << std::flush;
    bool next = false;
    // Each round polls the backend, handles what arrived, then waits up to 100 ms for a typed
    // line. That wait also paces the loop, which would otherwise spin.
    while (!next) {
      backend->Poll();
      for (char letter : arrivals.Take()) {
        const platform::DriveIdentity drive = identity_of(letter);
        if (drive.Port.empty()) {
          std::cerr << "tamblin sockets learn: the drive " << letter
                    << ": has no port this system can tell; it cannot be mapped\n";
          continue;
        }
        auto known = sockets.find(drive.Port);
        // A port already in the map keeps its first socket. Nothing is stored and next is not set,
        // so the prompt still waits for a drive on a new port.
        if (known != sockets.end()) {
          // A drive's further zones arrive on its port too.
          if (known->second != socket - 1) {
            std::cout << "port " << drive.Port << " is socket " << known->second + 1
                      << " already\n";
          }
          continue;
        }
        if (next) continue;  // one drive per socket; the next prompt takes what follows
        sockets[drive.Port] = socket;
        std::cout << "socket " << socket + 1 << " = port " << drive.Port
                  << (drive.Serial.empty() ? "" : " (drive " + drive.Serial + ")") << "\n";
        next = true;
      }
      // Leaves before ReadAnswer, so that a line typed after a drive was learnt is kept for the
      // next prompt and does not skip a socket unseen.
      if (next) break;
      const Answer answer = ReadAnswer(std::chrono::milliseconds(100));
      if (answer == Answer::Done) {
        // Ends the outer loop as well: the increment below takes socket past Count. What was
        // learnt so far is still saved.
        socket = args.Count;
        break;
      }
      if (answer == Answer::Skip) {
        std::cout << "socket " << socket + 1 << " skipped\n";
        next = true;
      }
    }
    ++socket;
  }
  // Returns before SaveSocketMap, so a run in which every socket was skipped does not replace an
  // existing map with an empty one.
  if (sockets.empty()) {
    std::cout << "no socket learnt; " << kSocketMapFileName << " is left as it was\n";
    return kExitFailure;
  }
  if (!SaveSocketMap(station, sockets, &error)) {
    std::cerr << "tamblin sockets learn: " << error << "\n";
    return kExitFailure;
  }
  std::cout << sockets.size() << " socket(s) written to " << (station / kSocketMapFileName).string()
            << "\n";
  return kExitOk;
}

}  // namespace

// The option values live in a shared_ptr that the callbacks hold, because parsing happens after
// this function has returned. The status pointer is kept as it is and must stay valid until the
// callbacks have run.
void AddSocketsCommands(CLI::App& app, int* status) {
  CLI::App* sockets = app.add_subcommand(
      "sockets", "The bench's socket map: which USB port is which slot, for every run");
  sockets->require_subcommand(1);
  auto args = std::make_shared<SocketArgs>();

  CLI::App* learn = sockets->add_subcommand(
      "learn", "Learn the map: plug one drive into each socket in turn, from socket 1");
  learn->add_option("--station", args->Station, "station folder (default: the current folder)");
  learn->add_option("--bay", args->Bay, "bay folder of virtual drives (the sim backend)");
  learn->add_option("--backend", args->Backend,
                    "sim: a bay of virtual drives; linux: the host's drives (default: sim with "
                    "--bay, else linux)");
  learn->add_option("--sockets", args->Count, "how many sockets to learn (default 14)");
  learn->callback([args, status] { *status = Learn(*args); });

  CLI::App* show = sockets->add_subcommand("show", "Print the station's socket map");
  show->add_option("--station", args->Station, "station folder (default: the current folder)");
  show->callback([args, status] {
    SocketMapFile file = LoadSocketMap(fs::absolute(args->Station));
    // A load error is checked before Present, so a map that could not be loaded is not reported as
    // a missing one. Having no map is a normal state and exits with kExitOk.
    if (!file.Error.empty()) {
      std::cerr << "tamblin sockets show: " << file.Error << "\n";
      *status = kExitFailure;
      return;
    }
    if (!file.Present) {
      std::cout << "no socket map: a drive takes the first free slot\n";
    } else {
      std::cout << SocketMapText(file.Sockets);
    }
    *status = kExitOk;
  });
}

}  // namespace tamblin::cli
