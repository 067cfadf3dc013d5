/*
 * Offers a virtual drive as a USB device on a Unix socket, to one peer at a time, until SIGINT or
 * SIGTERM. ServeUsb takes no locks itself: HoldDriveForServing does that, and has to come first
 * for the drive to be kept from other servers. The signal handler only sets a flag, which the
 * accept loop and the serving of a peer both look at. Once the loop ends, the socket file is
 * removed and the drive flushed.
 */
#include "cli/serve_usb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "backends/sim/bay_world.h"
#include "cli/commands.h"
#include "sim/bay.h"
#include "sim/usb_mass_storage.h"
#include "sim/usbredir_device.h"

namespace tamblin::cli {

namespace {

// Atomic because a signal handler writes it. Nothing sets it back to false, so after a stop signal
// a further ServeUsb in the same process would accept no peers.
std::atomic<bool> g_stop{false};

void OnStopSignal(int /*signal*/) { g_stop.store(true); }

// Reads errno, so it must be called before any cleanup, such as close, that could change it.
std::string Why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A listening socket at `path`. A socket left there by a server that has ended is replaced;
// one that answers, or anything that is not a socket, is refused (nothing is removed).
int Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes. On Linux
  // sun_path has 108 bytes, so 107 is the longest path.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "the socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
             " bytes long";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link is refused as not a socket, even if it points
  // to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The file alone doesn't tell whether a server is running; a connection that succeeds does.
    // The probe is closed at once, and a live server sees it as a peer that came and went.
    const bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *error = path + " is served by another process";
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Why("socket");
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    *error = Why(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes `file`'s flock (LOCK_SH or LOCK_EX) without waiting; the descriptor stays open, and
// the lock held, until the process ends.
bool LockFile(const std::filesystem::path& file, int operation, const std::string& busy,
              std::string* error) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a held lock fail with EWOULDBLOCK, which gets the caller's own message; other
  // errors are reported as they are. The lock belongs to this open descriptor, so a second
  // exclusive request conflicts even within one process.
  if (::flock(fd, operation | LOCK_NB) != 0) {
    *error =
        errno == EWOULDBLOCK ? busy : "cannot lock " + file.string() + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

// The shared lock lets several servers work in one bay while shutting out a holder of the
// exclusive lock; the second lock allows one server per drive. That file is named after the
// drive's folder, so a folder d1 gives .serve-d1.lock. If the second lock fails, the first stays
// held until the process ends.
bool HoldDriveForServing(const std::string& bay, const std::string& drive_name,
                         std::string* error) {
  sim::Bay b(bay);
  const std::string name = b.DriveFolder(drive_name).filename().string();
  return LockFile(b.Folder() / platform::BayWorld::kBayLockFile, LOCK_SH,
                  "bay " + bay + " is in use by a station", error) &&
         LockFile(b.Folder() / (".serve-" + name + ".lock"), LOCK_EX,
                  name + " is served by another process", error);
}

int ServeUsb(sim::VirtualDrive& drive, const std::string& name, const std::string& socket_path,
             sim::UsbRedirDevice::ResetDelays delays) {
  std::string error;
  // Done before Listen, so a missing library leaves no socket file behind.
  if (!sim::UsbRedirDevice::LoadLibrary(&error)) {
    std::cerr << "tamblin sim serve-usb: " << error << "\n";
    return kExitFailure;
  }
  int listener = Listen(socket_path, &error);
  if (listener < 0) {
    std::cerr << "tamblin sim serve-usb: " << error << "\n";
    return kExitUsage;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;  // no SA_RESTART: poll wakes up
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Lives outside the accept loop: each peer in turn gets the same device, not a fresh one.
  sim::UsbMassStorage device(drive);
  device.SetTransferListener([&name](uint32_t longest_read, uint32_t longest_write) {
    std::cerr << name << ": longest READ(10) " << longest_read << " bytes, WRITE(10) "
              << longest_write << " bytes\n";
  });
  std::cerr << "serving " << name << " (" << std::hex;
  std::fprintf(stderr, "%04x:%04x", device.Identity().VendorId, device.Identity().ProductId);
  std::cerr << std::dec << ", " << device.LunCount() << " LUN) on " << socket_path << "\n";
  while (!g_stop.load()) {
    pollfd p{listener, POLLIN, 0};
    // The 200 ms limit covers a signal that lands after the flag is tested but before poll begins;
    // without it the loop would sleep until a peer came. Timeouts and interrupted calls both go
    // back to the test.
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    std::cerr << name << ": peer connected\n";
    {
      // The inner block destroys redir before its descriptor is closed below.
      sim::UsbRedirDevice redir(device, peer);
      redir.SetResetDelays(delays);
      if (!redir.Serve(g_stop, &error)) {
        // That peer is lost; the next one may come.
        std::cerr << "tamblin sim serve-usb: " << error << "\n";
      } else if (g_stop.load()) {
        // Reached only when serving ended without error and a stop was asked for. The peer is told
        // of the disconnect, and a failure in sending it is ignored because the server is ending
        // anyway.
        redir.SendDisconnect();
        std::string ignored;
        redir.Pump(0, &ignored);
      }
    }
    ::close(peer);
    std::cerr << name << ": peer gone\n";
  }
  ::close(listener);
  ::unlink(socket_path.c_str());
  // Comes after the last peer is gone, so no more writes can follow. A failed flush turns an
  // otherwise normal stop into a failing exit code.
  if (!drive.Flush(&error)) {
    std::cerr << "tamblin sim serve-usb: " << error << "\n";
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace tamblin::cli
