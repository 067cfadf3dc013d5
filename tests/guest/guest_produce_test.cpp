// The Linux backend through a real kernel: virtual drives served as USB mass-storage devices
// to a QEMU guest (usb-redir on an EHCI bus), produced there by `tamblin produce --backend
// linux` through usb-storage, sd, sg, usbfs and udev, then checked on this side as the
// end-to-end tests check a drive produced on the sim backend.
//
// Not part of ctest: `./run guest-test` builds the guest (scripts/guest/build.sh) and runs
// this with TAMBLIN_GUEST_DIR naming it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/files.h"

namespace tamblin::testing {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Base64Decode(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// What the guest's run printed on its console.
struct GuestRun {
  std::string Console;  // without carriage returns
  int ProduceStatus = -1;
  double BootSeconds = -1;     // kernel start to udev settled, as the guest measured it
  double ProduceSeconds = -1;  // the produce command, as the guest measured it
  double WallSeconds = -1;     // QEMU's start to its end, here
  int Reenumerated = -1;       // the kernel's "device firmware changed" after a reset
};

class GuestTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    const char* guest = std::getenv("TAMBLIN_GUEST_DIR");
    ASSERT_NE(guest, nullptr) << "TAMBLIN_GUEST_DIR names the guest scripts/guest/build.sh made";
    guest_ = fs::absolute(guest);
    ASSERT_TRUE(fs::exists(guest_ / "vmlinuz") && fs::exists(guest_ / "initrd.gz")) << guest_;
  }
  void TearDown() override {
    for (pid_t pid : servers_) {
      ::kill(pid, SIGTERM);
      WaitExit(pid, 10);
    }
    E2eTest::TearDown();
  }

  // One `tamblin sim serve-usb` per drive of the bay, with `options` added; their sockets,
  // in drive order.
  std::vector<fs::path> ServeDrives(int drives, const std::vector<std::string>& options = {}) {
    std::vector<fs::path> sockets;
    for (int n = 1; n <= drives; ++n) {
      fs::path socket = dir_ / ("usb" + std::to_string(n) + ".sock");
      std::vector<std::string> argv = {
          TAMBLIN_CLI_PATH,  "sim",      "serve-usb",    Bay().string(),
          std::to_string(n), "--socket", socket.string()};
      argv.insert(argv.end(), options.begin(), options.end());
      pid_t pid = Spawn(argv, dir_ / ("serve" + std::to_string(n) + ".log"));
      EXPECT_GT(pid, 0);
      servers_.push_back(pid);
      for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(fs::exists(socket)) << ReadText(dir_ / ("serve" + std::to_string(n) + ".log"));
      sockets.push_back(socket);
    }
    return sockets;
  }

  // Boots the guest with the station folder at /guest/station and `script` as its run, the
  // drives on an EHCI bus (device ids redir1, redir2, ...). `during`, when given, is called
  // with the console log's path while the guest runs.
  GuestRun Boot(const std::string& script, const std::vector<fs::path>& sockets,
                const std::vector<std::string>& extra_qemu = {},
                const std::function<void(const fs::path&)>& during = nullptr) {
    GuestRun run;
    fs::path extra = dir_ / "extra";
    fs::remove_all(extra);
    fs::create_directories(extra / "guest" / "station");
    fs::copy_file(dir_ / "settings.dll", extra / "guest" / "station" / "settings.dll");
    for (const char* folder : {"login", "autoplay"}) {
      if (fs::exists(dir_ / folder)) {
        fs::copy(dir_ / folder, extra / "guest" / "station" / folder, fs::copy_options::recursive);
      }
    }
    std::ofstream(extra / "guest" / "run.sh") << "#!/bin/sh\n" << script;
    fs::permissions(extra / "guest" / "run.sh", fs::perms::owner_all, fs::perm_options::add);
    const std::string pack =
        "cd '" + extra.string() +
        "' && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1 >'" +
        (dir_ / "extra.gz").string() + "' && cat '" + (guest_ / "initrd.gz").string() + "' '" +
        (dir_ / "extra.gz").string() + "' >'" + (dir_ / "initrd.gz").string() + "'";
    EXPECT_EQ(std::system(pack.c_str()), 0);

    std::vector<std::string> argv = {
        "qemu-system-x86_64", "-m", "1024", "-nographic", "-no-reboot", "-kernel",
        (guest_ / "vmlinuz").string(), "-initrd", (dir_ / "initrd.gz").string(), "-append",
        // no_timer_check: a starved emulator fails the kernel's timer IRQ check at boot
        // ("IO-APIC + timer doesn't work!"), a panic that says nothing of the drives.
        "console=ttyS0 quiet panic=-1 no_timer_check", "-monitor",
        "unix:" + (dir_ / "monitor.sock").string() + ",server=on,wait=off"};
    // An EHCI controller has six ports: a bench of fourteen drives takes three ("ehci",
    // "ehci2", "ehci3").
    constexpr size_t kPortsPerController = 6;
    for (size_t c = 0; c == 0 || c * kPortsPerController < sockets.size(); ++c) {
      argv.insert(argv.end(),
                  {"-device", "usb-ehci,id=ehci" + (c ? std::to_string(c + 1) : std::string())});
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const size_t c = i / kPortsPerController;
      const std::string bus = "ehci" + (c ? std::to_string(c + 1) : std::string()) + ".0";
      argv.insert(argv.end(),
                  {"-chardev", "socket,id=usb" + id + ",path=" + sockets[i].string(), "-device",
                   "usb-redir,chardev=usb" + id + ",id=redir" + id + ",bus=" + bus});
    }
    argv.insert(argv.end(), extra_qemu.begin(), extra_qemu.end());
    fs::path console = dir_ / "console.log";
    auto start = std::chrono::steady_clock::now();
    pid_t qemu = Spawn(argv, console);
    EXPECT_GT(qemu, 0);
    if (during) during(console);
    const int status = WaitExit(qemu, 900);
    run.WallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 0) << "QEMU did not end well:\n" << ReadText(console);
    for (char c : ReadText(console)) {
      if (c != '\r') run.Console += c;
    }
    EXPECT_NE(run.Console.find("guest: end"), std::string::npos) << run.Console;
    std::smatch m;
    if (std::regex_search(run.Console, m, std::regex(R"(guest: up after ([0-9.]+) s)"))) {
      run.BootSeconds = std::stod(m[1]);
    }
    if (std::regex_search(run.Console, m, std::regex(R"(=== produce (\d+) ([0-9.]+) ([0-9.]+))"))) {
      run.ProduceStatus = std::stoi(m[1]);
      run.ProduceSeconds = std::stod(m[3]) - std::stod(m[2]);
    }
    if (std::regex_search(run.Console, m, std::regex(R"(=== firmware changed (\d+))"))) {
      run.Reenumerated = std::stoi(m[1]);
    }
    // The files the run left, as the guest sent them.
    static const std::regex kFile(R"(=== file (\S+)\n([A-Za-z0-9+/=\n]*)=== end)");
    for (auto it = std::sregex_iterator(run.Console.begin(), run.Console.end(), kFile);
         it != std::sregex_iterator(); ++it) {
      WriteAll(dir_ / (*it)[1].str(), Base64Decode((*it)[2].str()));
    }
    std::cout << "[ figures  ] guest boot " << run.BootSeconds << " s, produce "
              << run.ProduceSeconds << " s, QEMU wall " << run.WallSeconds << " s\n";
    return run;
  }

  // The guest's part: produce as `user` (root when empty), with `options` added and drives
  // not back waited for `timeout` seconds, then send what it wrote.
  static std::string ProduceScript(const std::string& user = "", const std::string& before = "",
                                   const std::string& options = "", int timeout = 300) {
    std::string produce = "tamblin produce --backend linux --report report.json --timeout " +
                          std::to_string(timeout) + options + "; echo $? >status";
    if (!user.empty()) produce = "su " + user + " -s /bin/sh -c '" + produce + "'";
    return before +
           "cd /guest/station\n"
           "start=$(cut -d' ' -f1 /proc/uptime)\n"
           "( " +
           produce +
           " ) 2>&1 | tee produce.log\n"
           "end=$(cut -d' ' -f1 /proc/uptime)\n"
           "echo \"=== produce $(cat status) $start $end\"\n"
           "echo \"=== firmware changed $(dmesg | grep -c 'device firmware changed')\"\n"
           "echo \"=== blocks $(ls /sys/block | tr '\\n' ' ')\"\n"
           "for f in report.json production.jsonl; do\n"
           "  [ -e $f ] || continue\n"
           "  echo \"=== file $f\"; base64 $f; echo '=== end'\n"
           "done\n";
  }

  // Every slot finished, and the drive that carries its serial is right from outside:
  // it boots from its flash as a product, its bad blocks are the drive's own, its zone is
  // a clean FAT volume with the station's label.
  // `by_letter`: the bad-block list has the slot's node under the letter the slot ends
  // with. A drive of several LUNs may come back from its reset under another letter (its
  // old one taken by another unit meanwhile): then only the count is compared.
  void ExpectProducedDrives(const GuestRun& run, size_t drives, bool by_letter = true) {
    EXPECT_EQ(run.ProduceStatus, 0) << run.Console;
    std::map<int, SlotOutcome> slots = Outcomes(run.Console);
    ASSERT_EQ(slots.size(), drives) << run.Console;
    std::set<std::string> seen;
    for (const auto& [number, o] : slots) {
      SCOPED_TRACE("slot " + std::to_string(number));
      ExpectAgreement(o);
      EXPECT_TRUE(o.Row["finished"].get<bool>()) << o.Row.dump();
      EXPECT_EQ(o.Row["colour"], "blue");
      EXPECT_EQ(o.Row["flashId"], "ECDA1095");
      std::optional<DriveState> drive = DriveOfSlot(o);
      ASSERT_TRUE(drive.has_value()) << "no drive carries serial " << o.Row["serial"];
      EXPECT_TRUE(seen.insert(drive->Name).second) << drive->Name;
      EXPECT_EQ(drive->Mode, "normal") << drive->Name;
      if (by_letter) {
        ExpectBadBlocksOfDrive(o, drive->Name, /*listed=*/true);
      } else {
        EXPECT_EQ(o.Row["badBlocks"].get<size_t>(), DriveBadBlocks(drive->Name).size());
      }
      fs::path zone = ExportZone(drive->Name, 1);
      ASSERT_FALSE(zone.empty());
      std::string output;
      EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}, &output), 0) << output;
      EXPECT_EQ(Tool({"mdir", "-i", zone.string(), "::"}, &output), 0) << output;
      EXPECT_NE(output.find("Volume in drive : is TAMBLIN"), std::string::npos) << output;
      zones_[drive->Name] = zone;
    }
  }

  // Sends one command to the QEMU monitor.
  bool Monitor(const std::string& command) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "monitor.sock").string();
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string line = command + "\n";
    ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitor answers
    if (fd >= 0) ::close(fd);
    return ok;
  }

  fs::path guest_;
  std::vector<pid_t> servers_;
  std::map<std::string, fs::path> zones_;
};

// A write-protected first zone with the station's secure files: a loader pass, the
// production run, then the copy step's reset, after which the drive re-enumerates as the
// product and its files are written through the FAT writer over sg. A virtio disk beside
// the drives is never bound.
TEST_F(GuestTest, ProducesDrivesWithSecureFilesThroughTheKernel) {
  fs::create_directories(dir_ / "login" / "a");
  std::ofstream(dir_ / "login" / "a" / "b.txt", std::ios::binary) << "secure\r\n";
  std::vector<uint8_t> big(300'000);
  std::mt19937 random(5);
  for (uint8_t& b : big) b = static_cast<uint8_t>(random());
  WriteAll(dir_ / "login" / "c.bin", big);
  MakeStation({{"FormatMode", "2"}, {"Zone1WriteProtect", "1"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 3 --bad-blocks 9,77,200");
  if (HasFatalFailure()) return;
  GrowBadBlock("drive02", 130);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> disk(16 << 20, 0);
  WriteAll(dir_ / "virtio.img", disk);

  WriteAll(dir_ / "scsi.img", disk);
  // A USB stick that is none of the station's drives: QEMU's own usb-storage on the same bus.
  std::vector<uint8_t> stick(4 << 20);
  for (uint8_t& b : stick) b = static_cast<uint8_t>(random());
  WriteAll(dir_ / "stick.img", stick);
  GuestRun run = Boot(ProduceScript(), ServeDrives(3),
                      {"-drive", "file=" + (dir_ / "virtio.img").string() + ",if=virtio,format=raw",
                       "-device", "virtio-scsi-pci,id=scsi0", "-drive",
                       "file=" + (dir_ / "scsi.img").string() + ",if=none,id=scsidisk,format=raw",
                       "-device", "scsi-hd,drive=scsidisk,bus=scsi0.0", "-drive",
                       "file=" + (dir_ / "stick.img").string() + ",if=none,id=stick,format=raw",
                       "-device", "usb-storage,bus=ehci.0,drive=stick"});
  // The stick is refused with its reason, and nothing on it is written.
  EXPECT_TRUE(std::regex_search(run.Console, std::regex("refused: firmware revision")))
      << run.Console;
  EXPECT_TRUE(ReadAll(dir_ / "stick.img") == stick) << "the foreign stick was written";
  // The SCSI disk on virtio is refused with its reason; the virtio block disk has no SCSI
  // unit at all and is never looked at. Neither takes a slot (three slots, three drives).
  EXPECT_TRUE(std::regex_search(run.Console, std::regex("not binding sd[a-z]+: it is not on USB")))
      << run.Console;
  EXPECT_TRUE(std::regex_search(run.Console, std::regex("=== blocks .*vda"))) << run.Console;
  ExpectProducedDrives(run, 3);
  if (HasFatalFailure()) return;
  for (const auto& [name, zone] : zones_) {
    SCOPED_TRACE(name);
    fs::path out = dir_ / ("copied-" + name);
    fs::create_directories(out);
    std::string log;
    ASSERT_EQ(
        Tool({"mcopy", "-n", "-i", zone.string(), "::/a/b.txt", "::/c.bin", out.string()}, &log), 0)
        << log;
    EXPECT_EQ(ReadText(out / "b.txt"), "secure\r\n");
    EXPECT_EQ(ReadAll(out / "c.bin"), big);
  }
  // The kernel saw each drive come back from both resets (the loader pass, the copy step)
  // with other descriptors, and enumerated it anew.
  EXPECT_EQ(run.Reenumerated, 6) << run.Console;
}

// The operator is no root: the udev rule of `tamblin udev install` gives group tamblin the
// drives' sg nodes and USB devices, and the whole run (loader pass, reset, production) works
// through them.
TEST_F(GuestTest, NonRootOperatorWithTheUdevRule) {
  MakeStation({{"FormatMode", "2"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 2 --bad-blocks 9,77");
  if (HasFatalFailure()) return;
  const std::string setup =
      "echo 'operator:x:1000:1000:operator:/tmp:/bin/sh' >>/etc/passwd\n"
      "echo 'operator:x:1000:' >>/etc/group\n"
      "echo 'tamblin:x:900:operator' >>/etc/group\n"
      "mkdir -p /etc/udev/rules.d\n"
      "tamblin udev install --group tamblin\n"
      "udevadm control --reload\n"
      "udevadm trigger --action=add\n"
      "udevadm settle --timeout=60\n"
      "chown -R operator /guest/station\n"
      "echo \"=== user $(su operator -s /bin/sh -c id)\"\n"
      "for n in /dev/sg* /dev/bus/usb/*/*; do echo \"=== node $n $(stat -c '%G %a' $n)\"; done\n";
  GuestRun run = Boot(ProduceScript("operator", setup), ServeDrives(2));
  EXPECT_TRUE(
      std::regex_search(run.Console, std::regex("=== user uid=1000\\(operator\\).*tamblin")))
      << run.Console;
  // Both drives' sg nodes are the group's, and nobody else's.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(run.Console, m, std::regex("=== node /dev/sg0 tamblin 660")))
      << run.Console;
  EXPECT_TRUE(std::regex_search(run.Console, m, std::regex("=== node /dev/sg1 tamblin 660")))
      << run.Console;
  ExpectProducedDrives(run, 2);
  EXPECT_EQ(run.Reenumerated, 2) << run.Console;  // each drive's loader pass
}

// A drive taken off the bus mid-run (QEMU's device_del): its slot ends in red, the others
// finish, and production says not all finished.
TEST_F(GuestTest, DriveDetachedMidRunEndsItsSlotInRed) {
  MakeStation({{"FormatMode", "1"}, {"ScanLevel", "4"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 3 --bad-blocks 9,77");
  if (HasFatalFailure()) return;
  bool detached = false;
  GuestRun run = Boot(ProduceScript(), ServeDrives(3), {}, [&](const fs::path& console) {
    // Once every slot is past its start, drive 2 goes.
    if (WaitForLines(console, "全部开始", std::regex(R"(slot (\d+) \[.\] .*(formating|Scaning))"),
                     3, 300)) {
      detached = Monitor("device_del redir2");
    }
  });
  ASSERT_TRUE(detached) << run.Console;
  EXPECT_EQ(run.ProduceStatus, 1) << run.Console;
  std::map<int, SlotOutcome> slots = Outcomes(run.Console);
  ASSERT_EQ(slots.size(), 3u) << run.Console;
  int finished = 0, red = 0;
  for (const auto& [number, o] : slots) {
    SCOPED_TRACE("slot " + std::to_string(number));
    ExpectAgreement(o);
    if (o.Row["finished"].get<bool>()) {
      ++finished;
      std::optional<DriveState> drive = DriveOfSlot(o);
      ASSERT_TRUE(drive.has_value()) << o.Row.dump();
      EXPECT_EQ(drive->Mode, "normal");
      fs::path zone = ExportZone(drive->Name, 1);
      std::string output;
      EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}, &output), 0) << output;
    } else {
      red += o.Row["colour"] == "red";
    }
  }
  EXPECT_EQ(finished, 2) << run.Console;
  EXPECT_EQ(red, 1) << run.Console;
}

// Two zones, the first write-protected with the secure files: after the copy step's reset
// the drive comes back with two LUNs, two SCSI disks to the kernel, and the files go to
// the first zone's. The verify step resets each drive once more and reads it back through
// the kernel: both units, their file systems and the copied file.
TEST_F(GuestTest, SecureFilesGoToTheFirstOfTwoZones) {
  fs::create_directories(dir_ / "login");
  std::ofstream(dir_ / "login" / "hello.txt", std::ios::binary) << "first zone\r\n";
  // Long enough to go out in commands as long as the kernel's queue takes.
  std::vector<uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  WriteAll(dir_ / "login" / "big.bin", big);
  MakeStation({{"FormatMode", "2"},
               {"Zone1WriteProtect", "1"},
               {"Zone1Percent", "50"},
               {"Zone2Percent", "100"},
               {"Zone2Type", "128"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 2 --bad-blocks 9");
  if (HasFatalFailure()) return;
  GuestRun run = Boot(ProduceScript("", "", " --verify") +
                          "echo \"=== disks $(ls /sys/block | tr '\\n' ' ')\"\n"
                          "q=/sys/block/sda/queue; echo \"=== queue $(cat $q/max_sectors_kb) "
                          "$(cat $q/max_hw_sectors_kb)\"\n",
                      ServeDrives(2));
  ExpectProducedDrives(run, 2, /*by_letter=*/false);
  if (HasFatalFailure()) return;
  for (const auto& [number, o] : Outcomes(run.Console)) {
    ASSERT_TRUE(o.Record) << "slot " << number;
    EXPECT_EQ((*o.Record)["verify"]["result"], "verified") << (*o.Record).dump();
    std::cout << "[ figures  ] slot " << number << " verified in "
              << (*o.Record)["verify"]["milliseconds"] << " ms of a "
              << (*o.Record)["elapsedSeconds"] << " s run\n";
  }
  // Four disks at the end: each drive's two zones.
  EXPECT_TRUE(std::regex_search(run.Console, std::regex("=== disks sda sdb sdc sdd")))
      << run.Console;
  for (const auto& [name, zone] : zones_) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ListDrives().at(std::stoul(name.substr(5)) - 1).Luns, 2);
    fs::path out = dir_ / ("copied-" + name);
    fs::create_directories(out);
    std::string log;
    ASSERT_EQ(Tool({"mcopy", "-n", "-i", zone.string(), "::/hello.txt", out.string()}, &log), 0)
        << log;
    EXPECT_EQ(ReadText(out / "hello.txt"), "first zone\r\n");
    ASSERT_EQ(Tool({"mcopy", "-n", "-i", zone.string(), "::/big.bin", out.string()}, &log), 0)
        << log;
    EXPECT_EQ(ReadAll(out / "big.bin"), big);
    fs::path second = ExportZone(name, 2);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(Tool({"fsck.fat", "-n", second.string()}, &log), 0) << log;
  }
  // The copy's writes were as long as the guest's queue allows, as the drive saw them.
  std::smatch queue;
  ASSERT_TRUE(std::regex_search(run.Console, queue, std::regex(R"(=== queue (\d+) (\d+))")))
      << run.Console;
  const uint32_t allowed = static_cast<uint32_t>(std::stoul(queue[1])) * 1024;
  for (int n = 1; n <= 2; ++n) {
    const std::string log = ReadText(dir_ / ("serve" + std::to_string(n) + ".log"));
    static const std::regex kLongest(R"(longest READ\(10\) (\d+) bytes, WRITE\(10\) (\d+) bytes)");
    std::string read, write;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kLongest);
         it != std::sregex_iterator(); ++it) {
      read = (*it)[1];
      write = (*it)[2];
    }
    ASSERT_FALSE(write.empty()) << log;
    EXPECT_EQ(std::stoul(write), allowed) << log;
    std::cout << "[ figures  ] drive " << n << ": queue max_sectors_kb " << queue[1]
              << ", max_hw_sectors_kb " << queue[2] << "; longest READ(10) " << read
              << " bytes, WRITE(10) " << write << " bytes\n";
  }
}

// Real drives take one to three seconds to re-enumerate after a reset, and the kernel tells
// of a departure only once the drive has left the bus. Served that way (the drive goes on as
// it was, then leaves, then comes back booted anew), every drive still goes through its
// loader pass, its copy step's reset and its check's, and is produced: the station counts a
// drive away from the reset it asked for, whatever the kernel has announced.
class SlowReenumeration : public GuestTest,
                          public ::testing::WithParamInterface<std::pair<double, double>> {};

TEST_P(SlowReenumeration, EveryDriveIsProduced) {
  const auto [before_detach, before_attach] = GetParam();
  fs::create_directories(dir_ / "login");
  std::ofstream(dir_ / "login" / "hello.txt", std::ios::binary) << "slow drive\r\n";
  MakeStation({{"FormatMode", "2"}, {"Zone1WriteProtect", "1"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 3 --bad-blocks 9");
  if (HasFatalFailure()) return;
  GuestRun run = Boot(ProduceScript("", "", " --verify"),
                      ServeDrives(3, {"--detach-delay", std::to_string(before_detach),
                                      "--attach-delay", std::to_string(before_attach)}));
  ExpectProducedDrives(run, 3, /*by_letter=*/false);
  if (HasFatalFailure()) return;
  for (const auto& [number, o] : Outcomes(run.Console)) {
    ASSERT_TRUE(o.Record) << "slot " << number;
    EXPECT_EQ((*o.Record)["verify"]["result"], "verified") << (*o.Record).dump();
  }
  for (const auto& [name, zone] : zones_) {
    SCOPED_TRACE(name);
    fs::path out = dir_ / ("copied-" + name);
    fs::create_directories(out);
    std::string log;
    ASSERT_EQ(Tool({"mcopy", "-n", "-i", zone.string(), "::/hello.txt", out.string()}, &log), 0)
        << log;
    EXPECT_EQ(ReadText(out / "hello.txt"), "slow drive\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowReenumeration,
                         ::testing::Values(std::pair{0.0, 3.0}, std::pair{1.0, 1.0},
                                           std::pair{3.0, 3.0}),
                         [](const ::testing::TestParamInfo<std::pair<double, double>>& p) {
                           return "Leaves" + std::to_string(static_cast<int>(p.param.first)) +
                                  "sBack" + std::to_string(static_cast<int>(p.param.second)) + "s";
                         });

// A bench's fourteen drives through the kernel at once, on three EHCI controllers: every one
// bound, given its loader pass, produced, and checked from outside. The same drives on the sim
// backend give the figure to hold the guest's time against.
TEST_F(GuestTest, FourteenDrivesAtOnce) {
  MakeStation({{"FormatMode", "2"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 14 --bad-blocks 9");
  if (HasFatalFailure()) return;
  GuestRun run = Boot(ProduceScript(), ServeDrives(14));
  ExpectProducedDrives(run, 14, /*by_letter=*/false);
  if (HasFatalFailure()) return;
  // The same bay once more, fresh, on the sim backend.
  fs::remove_all(Bay());
  CreateDrives("--drives 14 --bad-blocks 9");
  if (HasFatalFailure()) return;
  const auto start = std::chrono::steady_clock::now();
  Result sim = Produce();
  const double sim_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(sim.Status, 0) << sim.Out << sim.Err;
  std::cout << "[ figures  ] 14 drives: guest produce " << run.ProduceSeconds << " s, sim backend "
            << sim_seconds << " s, ratio " << run.ProduceSeconds / sim_seconds << "\n";
}

// A CD-ROM first zone through the kernel: the drive comes back with a CD-ROM unit (sr, and
// its sg node) and a disk; the verify step reads the image back through the kernel, and so
// does the host, byte for byte, with the second zone a clean FAT volume.
TEST_F(GuestTest, ACdRomZoneIsWrittenAndReadBackThroughTheKernel) {
  fs::create_directories(dir_ / "cd");
  std::ofstream(dir_ / "cd" / "hello.txt", std::ios::binary) << "from the CD-ROM zone\r\n";
  fs::create_directories(dir_ / "autoplay");
  const fs::path iso = dir_ / "autoplay" / "cd.iso";
  ASSERT_EQ(Tool({"xorriso", "-as", "mkisofs", "-V", "TAMBLINCD", "-o", iso.string(),
                  (dir_ / "cd").string()}),
            0);
  MakeStation({{"FormatMode", "2"},
               {"Zone1Type", "133"},
               {"IsoPath", "'.\\autoplay\\cd.iso'"},
               {"Zone1Percent", "50"},
               {"Zone2Percent", "100"},
               {"Zone2Type", "128"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 2");
  if (HasFatalFailure()) return;
  GuestRun run = Boot(ProduceScript("", "", " --verify") +
                          "echo \"=== cdroms $(ls /sys/class/block | grep -c '^sr')\"\n",
                      ServeDrives(2));
  EXPECT_EQ(run.ProduceStatus, 0) << run.Console;
  EXPECT_TRUE(std::regex_search(run.Console, std::regex("=== cdroms 2"))) << run.Console;
  std::map<int, SlotOutcome> slots = Outcomes(run.Console);
  ASSERT_EQ(slots.size(), 2u) << run.Console;
  const std::vector<uint8_t> image = ReadAll(iso);
  for (const auto& [number, o] : slots) {
    SCOPED_TRACE("slot " + std::to_string(number));
    ExpectAgreement(o);
    EXPECT_TRUE(o.Row["finished"].get<bool>()) << o.Row.dump();
    EXPECT_EQ((*o.Record)["verify"]["result"], "verified") << (*o.Record).dump();
    std::optional<DriveState> drive = DriveOfSlot(o);
    ASSERT_TRUE(drive.has_value()) << "no drive carries serial " << o.Row["serial"];
    EXPECT_EQ(drive->Mode, "normal");
    EXPECT_EQ(drive->Luns, 2);
    const fs::path cd = ExportZone(drive->Name, 1);
    ASSERT_FALSE(cd.empty());
    std::vector<uint8_t> read = ReadAll(cd);
    ASSERT_GE(read.size(), image.size());
    read.resize(image.size());
    EXPECT_TRUE(read == image) << "the CD-ROM zone differs from its image";
    const fs::path second = ExportZone(drive->Name, 2);
    ASSERT_FALSE(second.empty());
    std::string log;
    EXPECT_EQ(Tool({"fsck.fat", "-n", second.string()}, &log), 0) << log;
  }
}

// A produced drive whose zone the operator has mounted is refused at the next run with its
// reason, and never written: it keeps the serial of the run that made it, while the drive
// beside it is produced anew.
TEST_F(GuestTest, AMountedDriveIsRefusedAndNeverWritten) {
  MakeStation({{"FormatMode", "2"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 2");
  if (HasFatalFailure()) return;
  const std::string first_run =
      "cd /guest/station\n"
      // The verify step leaves each drive re-enumerated as the product, its zone a disk.
      "tamblin produce --backend linux --report first.json --timeout 300 --verify >first.log "
      "2>&1\n"
      "echo \"=== first run $?\"\n"
      "udevadm settle --timeout=60\n"
      "mkdir -p /mnt/zone && mount -t vfat -o ro /dev/sda /mnt/zone && echo '=== mounted sda'\n";
  GuestRun run = Boot(ProduceScript("", first_run) + "umount /mnt/zone\n", ServeDrives(2));
  ASSERT_TRUE(std::regex_search(run.Console, std::regex("=== first run 0"))) << run.Console;
  ASSERT_TRUE(std::regex_search(run.Console, std::regex("=== mounted sda"))) << run.Console;
  EXPECT_TRUE(std::regex_search(
      run.Console, std::regex("not binding sda: it holds a mounted file system \\(sda on "
                              "/mnt/zone\\)")))
      << run.Console;
  EXPECT_EQ(run.ProduceStatus, 0) << run.Console;
  // The second run's slots (production.jsonl holds the first run's too).
  std::vector<SlotOutcome> second;
  for (const auto& [number, slot] : Outcomes(run.Console)) {
    if (!slot.Row.is_null()) second.push_back(slot);
  }
  ASSERT_EQ(second.size(), 1u) << run.Console;
  const SlotOutcome& o = second.front();
  ExpectAgreement(o);
  EXPECT_TRUE(o.Row["finished"].get<bool>()) << o.Row.dump();
  // From outside: one drive carries the second run's serial, the other still the first's.
  std::optional<DriveState> produced = DriveOfSlot(o);
  ASSERT_TRUE(produced.has_value()) << "no drive carries serial " << o.Row["serial"];
  for (const DriveState& d : ListDrives()) {
    EXPECT_EQ(d.Mode, "normal") << d.Name;
    if (d.Name == produced->Name) continue;
    EXPECT_NE(d.Serial, o.Row["serial"].get<std::string>());
    EXPECT_EQ(d.Serial.rfind("1E3D0000", 0), 0u) << "made by the first run: " << d.Serial;
  }
}

// A drive pulled during its loader pass (the scan code written, the drive reset and away) never
// comes back, and nothing tells the station so: once its wait is over (30 s here), it tells the
// drive as not back from its loader pass, with its record, and the two drives beside it are
// produced. The drives take 3 s to come back, so all three are away when drive 2 goes.
TEST_F(GuestTest, ADrivePulledDuringItsLoaderPassIsToldAndTheOthersProduced) {
  MakeStation({{"FormatMode", "2"}});
  if (HasFatalFailure()) return;
  CreateDrives("--drives 3");
  if (HasFatalFailure()) return;
  bool pulled = false;
  GuestRun run = Boot(ProduceScript("", "", "", 30), ServeDrives(3, {"--attach-delay", "3"}), {},
                      [&](const fs::path& console) {
                        if (WaitForLines(console, "guest: up",
                                         std::regex(R"(slot (\d+) \[.?\] Detecting)"), 3, 300)) {
                          pulled = Monitor("device_del redir2");
                        }
                      });
  ASSERT_TRUE(pulled) << run.Console;
  EXPECT_EQ(run.ProduceStatus, 1) << run.Console;
  std::map<int, SlotOutcome> slots = Outcomes(run.Console);
  int finished = 0, not_back = 0;
  for (const auto& [number, o] : slots) {
    SCOPED_TRACE("slot " + std::to_string(number));
    if (o.Row["finished"].get<bool>()) {
      ++finished;
      ExpectAgreement(o);
      std::optional<DriveState> drive = DriveOfSlot(o);
      ASSERT_TRUE(drive.has_value()) << o.Row.dump();
      EXPECT_EQ(drive->Mode, "normal");
      std::string output;
      EXPECT_EQ(Tool({"fsck.fat", "-n", ExportZone(drive->Name, 1).string()}, &output), 0)
          << output;
    } else {
      ++not_back;
      EXPECT_NE(o.Row["result"].get<std::string>().find("loader pass"), std::string::npos)
          << o.Row.dump();
      EXPECT_TRUE(o.Record.has_value()) << "no record of the drive not back";
    }
  }
  EXPECT_EQ(finished, 2) << run.Console;
  EXPECT_EQ(not_back, 1) << run.Console;
  // From outside: drive 2 holds the scan code its loader pass wrote, nothing more.
  for (const DriveState& d : ListDrives()) {
    EXPECT_EQ(d.Mode, d.Name == "drive02" ? "loader" : "normal") << d.Name;
  }
}

}  // namespace
}  // namespace tamblin::testing
