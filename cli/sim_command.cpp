// tamblin sim: bays of virtual drives for tests, demos and training.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backends/sim/bay_world.h"
#include "cli/commands.h"
#include "cli/serve_usb.h"
#include "common/byte_order.h"
#include "common/text_encoding.h"
#include "platform/file.h"
#include "sim/bay.h"

namespace tamblin::cli {

namespace {

// A block number as typed: decimal digits within 32 bits (stoul would wrap 4294967296 to
// block 0 and read "-1" as a huge number).
std::optional<uint32_t> BlockNumber(const std::string& text) {
  // Refuses an empty text, signs and spaces first, so from_chars sees digits alone.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches numbers beyond 32 bits: 4294967295 passes, 4294967296 gives an out-of-range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Appends the blocks in the order typed, without sorting or dropping repeats: "5,17,100-103" adds
// 5, 17, 100, 101, 102 and 103. When it returns false, *out may already hold the items before the
// bad one, so a caller must not use it then.
bool ParseBlockList(const std::string& text, std::vector<uint32_t>* out) {
  std::stringstream in(text);
  std::string item;
  // An empty text yields no item at all, so leaving the option off succeeds with nothing added.
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    // The split is at the first dash. "5-" and "-5" leave an empty side and "1-2-3" leaves "2-3"
    // on the right, and BlockNumber refuses all of these.
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      std::optional<uint32_t> block = BlockNumber(item);
      if (!block) return false;
      out->push_back(*block);
      continue;
    }
    std::optional<uint32_t> a = BlockNumber(item.substr(0, dash));
    std::optional<uint32_t> b = BlockNumber(item.substr(dash + 1));
    // The order test stands before the subtraction, which would wrap in unsigned arithmetic if *b
    // were smaller. The last test bounds what one range can add: 0-65536 is accepted (65537
    // blocks), 0-65537 is not.
    if (!a || !b || *b < *a || *b - *a > 65536) return false;
    // The counter has 64 bits because a range may end at 4294967295; a 32-bit one would wrap to 0
    // there and the loop would not end.
    for (uint64_t k = *a; k <= *b; ++k) out->push_back(static_cast<uint32_t>(k));
  }
  return true;
}

// Identity bytes between quotes: a drive's texts are whatever the station wrote to the
// flash.
std::string Quoted(const std::string& bytes) { return QuotedBytes(bytes); }

// Pads to four lower-case digits. For a one-byte value callers drop the first two with substr(2):
// 0x3a gives "003a" and then "3a".
std::string Hex4(uint16_t v) {
  std::ostringstream s;
  s << std::hex << std::setw(4) << std::setfill('0') << v;
  return s.str();
}

// A drive of the bay named on the command line: an unknown name is bad usage (exit 2),
// unlike a drive whose files cannot be read.
bool KnownDrive(const std::string& command, const std::string& bay, const std::string& drive) {
  // Only a drive the bay lists: a name such as "../x" never reaches a folder outside it.
  sim::Bay b(bay);
  const std::filesystem::path folder = b.DriveFolder(drive).lexically_normal();
  const std::vector<std::string> names = b.List();
  // Appending "" ends the bay path in a slash, so parent_path takes off the slash and not the
  // folder: "bay" becomes "bay/" and then "bay" again, which is also the parent of "bay/drive01".
  // The listed names are compared with the folder's last part and not with the typed text, so
  // another way of naming a drive matches too, once DriveFolder has turned it into a listed
  // folder.
  if (folder.parent_path() == (b.Folder() / "").lexically_normal().parent_path() &&
      std::find(names.begin(), names.end(), folder.filename().string()) != names.end()) {
    return true;
  }
  // Prints the message only; the caller sets kExitUsage.
  std::cerr << "tamblin sim " << command << ": no drive " << drive << " in " << bay
            << " (a drive is named drive01, drive02, ... or by its number)\n";
  return false;
}

// The zone's sectors as a host reads them: READ(10) on the zone's LUN after a reset.
int ExportZone(sim::VirtualDrive& drive, int zone, const std::string& file) {
  drive.Reset();
  if (drive.Mode() != sim::BootMode::Normal) {
    std::cerr << "tamblin sim export: the drive presents no medium ("
              << sim::BootModeName(drive.Mode()) << ": " << drive.BootMessage() << ")\n";
    return kExitFailure;
  }
  std::vector<sim::LunInfo> luns = drive.Luns();
  // Searches by zone number, since the LUN list holds just the zones the drive presents and its
  // positions need not follow the zone numbers.
  auto it = std::find_if(luns.begin(), luns.end(),
                         [zone](const sim::LunInfo& l) { return l.Zone == zone; });
  if (it == luns.end()) {
    std::cerr << "tamblin sim export: zone " << zone
              << " is not presented (hidden, empty or beyond the zone count)\n";
    return kExitFailure;
  }
  // A LUN number is the position in the list: if the drive presents zones 2 and 3, zone 3 is LUN
  // 1.
  auto lun = static_cast<uint8_t>(it - luns.begin());
  // With the zone on standard output (-o /dev/stdout) the closing line goes to stderr.
  std::ostream& text = platform::IsStandardOutput(file) ? std::cerr : std::cout;
  // A terminal or a pipe is written through; a file is replaced only by the whole zone.
  platform::AtomicFileWriter out(file, {.StreamsInPlace = true});
  // The writer reports a failed open through Error(), so it has to be asked before the first read.
  if (!out.Error().empty()) {
    std::cerr << "tamblin sim export: " << out.Error() << "\n";
    return kExitFailure;
  }
  // Sectors per read, 64 KiB at 512 bytes each. The count must fit the 16-bit length field of the
  // command.
  constexpr uint32_t kChunk = 128;
  std::vector<uint8_t> buffer(kChunk * 512);
  uint64_t total = it->Sectors;
  int shown = -1;
  for (uint64_t lba = 0; lba < total; lba += kChunk) {
    // The last read is cut to what is left: 300 sectors go as 128, 128 and 44.
    auto n = static_cast<uint16_t>(std::min<uint64_t>(kChunk, total - lba));
    uint8_t cdb[10] = {0x28};
    // READ(10) carries its start sector big-endian in bytes 2 to 5 and its length in bytes 7 and
    // 8, counted in sectors and not bytes.
    StoreBe32(cdb + 2, static_cast<uint32_t>(lba));
    StoreBe16(cdb + 7, n);
    platform::ScsiRequest r;
    r.Cdb = cdb;
    r.Direction = platform::DataDirection::In;
    r.Buffer = buffer.data();
    // The request counts bytes where the command block counts sectors, and the two must agree: 128
    // sectors are 65536 bytes, which is why the product is formed in unsigned int and not in 16
    // bits.
    r.ByteCount = n * 512u;
    r.Lun = lun;
    r.TimeoutSeconds = 30;
    platform::ScsiResult res = drive.Execute(r);
    if (res.Category != platform::ScsiCategory::Good) {
      // Each category carries its detail in a different member of the result, so the text is built
      // from the one that applies.
      std::string why;
      switch (res.Category) {
        case platform::ScsiCategory::Os:
          why = std::string("OS error ") + std::strerror(static_cast<int>(res.OsError));
          break;
        case platform::ScsiCategory::Transport:
          why = "SCSI status " + Hex4(res.Status).substr(2);
          break;
        default:
          // In fixed-format sense data the key is the low half of byte 2, and bytes 12 and 13 hold
          // the additional code and its qualifier. Bytes 03, 11 and 00 (hex) print as "sense
          // 3/11/00".
          why = "sense " + std::to_string(res.Sense[2] & 0x0F) + "/" +
                Hex4(res.Sense[12]).substr(2) + "/" + Hex4(res.Sense[13]).substr(2);
      }
      // The leading newline moves off the progress line, which is drawn with a carriage return and
      // has no newline of its own.
      std::cerr << "\ntamblin sim export: READ(10) at sector " << lba << " failed (" << why
                << ")\n";
      // Returning without Commit means a partly read zone does not replace an existing file. What
      // has gone to a pipe or terminal by then stays written.
      return kExitFailure;
    }
    // Writes n sectors and not the whole buffer, whose tail still holds the previous read when the
    // last one is short.
    if (!out.Write({buffer.data(), n * 512u})) {
      std::cerr << "\ntamblin sim export: " << out.Error() << "\n";
      return kExitFailure;
    }
    // The product is 64-bit, so a large zone does not overflow it. total cannot be zero here,
    // because the loop body would not have been entered.
    int percent = static_cast<int>((lba + n) * 100 / total);
    // Integer division compares the tens, so the line is redrawn when a new ten is reached: going
    // from 19% to 20% prints, going from 21% to 29% does not.
    if (percent / 10 != shown / 10) {
      std::cerr << "\rexporting zone " << zone << ": " << percent << "%" << std::flush;
      shown = percent;
    }
  }
  std::cerr << "\n";
  // The closing step can fail after every write has succeeded, so the success line waits for it.
  if (!out.Commit()) {
    std::cerr << "tamblin sim export: " << out.Error() << "\n";
    return kExitFailure;
  }
  // The braces turn the LUN into an int; a stream would print a uint8_t as a character.
  text << "zone " << zone << " (LUN " << int{lun} << "): " << total << " sectors written to "
       << file << "\n";
  return kExitOk;
}

}  // namespace

void AddSimCommands(CLI::App& app, int* status) {
  CLI::App* sim_cmd = app.add_subcommand("sim", "Make and inspect bays of virtual drives");
  sim_cmd->require_subcommand(1);

  struct Args {
    std::string Bay;
    std::string Drive;
    int Drives = 1;
    std::vector<std::string> Ids;
    int Chips = 0;
    std::string AbsentId = "00";
    // Optional, so that an option left off differs from a typed 0: without a value the drive
    // description's own default stays.
    std::optional<uint32_t> Blocks, Pages, Sectors;
    uint32_t Area2Blocks = 0, Area2Pages = 0, Area2Sectors = 0;
    std::string BadBlocks;
    double BadRate = 0;
    uint32_t Seed = 1;
    std::string Vid, Pid, Manufacturer, Product, Serial, InquiryVendor, InquiryProduct;
    std::string Revision = "1.0A";
    std::string Cell = "SLC";
    int Zone = 1;
    std::string Output;
    std::string Socket;
    double DetachDelay = 0;
    double AttachDelay = 0;
  };
  // Shared by all the callbacks below, which run after this function has returned; the options are
  // bound to its members by reference.
  auto args = std::make_shared<Args>();

  CLI::App* create = sim_cmd->add_subcommand("create", "Add virtual drives to a bay folder");
  create->add_option("BAY", args->Bay, "bay folder (made when missing)")->required();
  create->add_option("--drives", args->Drives, "number of drives to add")->check(CLI::Range(1, 64));
  create->add_option("--id", args->Ids,
                     "chip ID bytes d0..d7 in hex (\"EC DA 10 95 44\"), one per chip position");
  create->add_option("--chips", args->Chips, "chips: repeats the first --id this many times")
      ->check(CLI::Range(1, 8));
  create->add_option("--absent-id", args->AbsentId, "what absent chip positions answer: 00 or FF")
      ->check(CLI::IsMember({"00", "FF", "ff"}));
  create->add_option("--blocks", args->Blocks, "blocks per chip");
  create->add_option("--pages", args->Pages, "pages per block");
  create->add_option("--sectors", args->Sectors, "512-byte sectors per page");
  create->add_option("--area2-blocks", args->Area2Blocks, "blocks of a second flash area");
  create->add_option("--area2-pages", args->Area2Pages, "pages per block of the second area");
  create->add_option("--area2-sectors", args->Area2Sectors, "sectors per page of the second area");
  create->add_option("--bad-blocks", args->BadBlocks,
                     "factory bad blocks: global numbers and ranges (\"5,17,100-103\")");
  create->add_option("--bad-rate", args->BadRate,
                     "share of blocks that left the factory bad (0 to 0.5), chosen per drive");
  create->add_option("--seed", args->Seed, "seed for --bad-rate (drive n uses seed + n)");
  create->add_option("--vid", args->Vid, "ROM USB vendor id (hex)");
  create->add_option("--pid", args->Pid, "ROM USB product id (hex)");
  create->add_option("--manufacturer", args->Manufacturer, "ROM USB manufacturer string (UTF-8)");
  create->add_option("--product", args->Product, "ROM USB product string (UTF-8)");
  create->add_option("--serial", args->Serial,
                     "ROM serial (printable ASCII); its last digits become the drive number");
  create->add_option("--inquiry-vendor", args->InquiryVendor,
                     "ROM INQUIRY vendor (printable ASCII, 8 characters at most)");
  create->add_option("--inquiry-product", args->InquiryProduct,
                     "ROM INQUIRY product (printable ASCII, 16 characters at most)");
  create->add_option("--revision", args->Revision, "ROM product revision")
      ->check(CLI::IsMember({"1.0A", "1.1A"}));
  create->add_option("--cell", args->Cell, "cell type for default timings")
      ->check(CLI::IsMember({"SLC", "MLC"}));
  // Builds and checks a full description before the bay is opened, so a usage error leaves the bay
  // as it was.
  create->callback([args, status] {
    sim::DriveDescription d;
    // Returns void, so `return usage(...)` in this callback both reports the mistake and leaves.
    auto usage = [status](const std::string& why) {
      std::cerr << "tamblin sim create: " << why << "\n";
      *status = kExitUsage;
    };
    if (!args->Ids.empty()) {
      // Typed IDs replace the default ones; without the clear they would be added behind them.
      d.ChipIds.clear();
      for (const std::string& text : args->Ids) {
        sim::ChipId id;
        if (!sim::ParseChipId(text, &id)) return usage("bad chip ID '" + text + "'");
        d.ChipIds.push_back(id);
      }
    }
    // The resize works both ways. One ID with --chips 4 gives four equal chips, three IDs with
    // --chips 2 keep the first two, and three IDs with --chips 4 repeat the first as the fourth.
    // It reads front(), so the list must hold an ID even when none was typed.
    if (args->Chips > 0) d.ChipIds.resize(static_cast<size_t>(args->Chips), d.ChipIds.front());
    d.AbsentIdByte = args->AbsentId == "00" ? 0x00 : 0xFF;
    d.BlocksPerChip = args->Blocks.value_or(d.BlocksPerChip);
    d.PagesPerBlock = args->Pages.value_or(d.PagesPerBlock);
    d.SectorsPerPage = args->Sectors.value_or(d.SectorsPerPage);
    d.Area2Blocks = args->Area2Blocks;
    d.Area2PagesPerBlock = args->Area2Pages;
    d.Area2SectorsPerPage = args->Area2Sectors;
    if (!ParseBlockList(args->BadBlocks, &d.FactoryBadBlocks)) {
      return usage("bad block list '" + args->BadBlocks +
                   "' (decimal block numbers and ranges, as 5,17,100-103)");
    }
    // Written so that NaN fails too.
    if (!(args->BadRate >= 0 && args->BadRate <= 0.5)) {
      return usage("--bad-rate is a share from 0 to 0.5");
    }
    auto hex = [](const std::string& text, uint16_t* v) {
      try {
        size_t used = 0;
        unsigned long n = std::stoul(text, &used, 16);
        // stoul stops at the first character it cannot read, so the used length must equal the
        // whole text: "12g4" stops after 2 of 4 characters and is refused. Text with no digits or
        // too large for unsigned long throws instead, which the catch turns into the same false.
        if (used != text.size() || n > 0xFFFF) return false;
        *v = static_cast<uint16_t>(n);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (!args->Vid.empty() && !hex(args->Vid, &d.VendorId)) return usage("bad --vid");
    if (!args->Pid.empty() && !hex(args->Pid, &d.ProductId)) return usage("bad --pid");
    // An empty text counts as not given, here and for the four texts below, and leaves the default
    // in place.
    if (!args->Manufacturer.empty()) d.Manufacturer = args->Manufacturer;
    if (!args->Product.empty()) d.Product = args->Product;
    if (!args->Serial.empty()) d.Serial = args->Serial;
    if (!args->InquiryVendor.empty()) d.InquiryVendor = args->InquiryVendor;
    if (!args->InquiryProduct.empty()) d.InquiryProduct = args->InquiryProduct;
    d.RomRevision = args->Revision;
    d.CellType = args->Cell;
    std::string why = d.Validate();
    if (!why.empty()) return usage(why);

    double rate = args->BadRate;
    uint32_t seed = args->Seed;
    // Create is handed this to give each drive its own bad blocks. The generator is seeded with
    // the seed plus the drive's number, so drive 3 under --seed 7 uses 10, and the same command
    // draws the same blocks again for that number.
    auto adjust = [rate, seed](int number, sim::DriveDescription& drive) {
      if (rate <= 0) return;
      std::mt19937 random(seed + static_cast<uint32_t>(number));
      std::bernoulli_distribution bad(rate);
      uint32_t total = drive.Geometry().TotalBlocks();
      for (uint32_t b = 1; b < total; ++b) {  // block 0 is guaranteed good, as on NAND
        if (bad(random)) drive.FactoryBadBlocks.push_back(b);
      }
      // unique drops only neighbouring repeats, so the list must be sorted first. A block both
      // typed and drawn is then kept once: typed 5, 17 and drawn 5, 9 become 5, 9, 17.
      std::sort(drive.FactoryBadBlocks.begin(), drive.FactoryBadBlocks.end());
      drive.FactoryBadBlocks.erase(
          std::unique(drive.FactoryBadBlocks.begin(), drive.FactoryBadBlocks.end()),
          drive.FactoryBadBlocks.end());
    };
    sim::Bay bay(args->Bay);
    // Create reports only success or failure, so the new drives are found by comparing the bay's
    // list before and after.
    std::vector<std::string> before = bay.List();
    std::string error;
    bool ok = bay.Create(args->Drives, d, &error, adjust);
    std::vector<std::string> after = bay.List();
    // Runs before the result is tested, so drives that were added before a failure are still
    // named.
    for (const std::string& name : after) {
      if (std::find(before.begin(), before.end(), name) == before.end()) {
        std::cout << "created " << (bay.Folder() / name).string() << "\n";
      }
    }
    if (!ok) {
      std::cerr << "tamblin sim create: " << error << "\n";
      *status = kExitFailure;
      return;
    }
    *status = kExitOk;
  });

  CLI::App* list = sim_cmd->add_subcommand("list", "List the drives of a bay as they power on");
  list->add_option("BAY", args->Bay, "bay folder")->required();
  list->callback([args, status] {
    sim::Bay bay(args->Bay);
    std::vector<std::string> names = bay.List();
    if (names.empty()) {
      std::cerr << "tamblin sim list: no drives in " << args->Bay << "\n";
      *status = kExitFailure;
      return;
    }
    *status = kExitOk;
    for (const std::string& name : names) {
      std::string error;
      auto drive = bay.Open(name, &error);
      // One unreadable drive does not end the listing, but the command still fails: kExitOk is set
      // once before the loop, and a later readable drive does not restore it.
      if (!drive) {
        std::cout << name << "  unreadable: " << error << "\n";
        *status = kExitFailure;
        continue;
      }
      const sim::DriveDescription& d = drive->Description();
      sim::FlashGeometry g = d.Geometry();
      sim::UsbIdentity id = drive->Identity();
      sim::InquiryIdentity q = drive->Inquiry(0);
      // 2048 sectors of 512 bytes make one MB, rounded down: 262144 sectors show as 128 MB. The
      // chip ID shown is that of position 0 only, and a drive without a medium shows 0 LUNs.
      std::cout << name << "  " << g.ChipCount << " x [" << sim::ChipIdText(d.IdAt(0)) << "]  "
                << g.TotalBlocks() << " blocks (" << g.TotalSectors() / 2048 << " MB)  "
                << sim::BootModeName(drive->Mode()) << "  usb " << Hex4(id.VendorId) << ":"
                << Hex4(id.ProductId) << " serial " << Quoted(id.Serial) << "  rev "
                << Quoted(q.Revision) << "  luns "
                << (drive->MediumPresent() ? drive->LunCount() : 0) << "  bad "
                << drive->BadBlocks().size() << "\n";
    }
  });

  CLI::App* export_cmd =
      sim_cmd->add_subcommand("export", "Write a zone, as the drive presents it, to a file");
  export_cmd->add_option("BAY", args->Bay, "bay folder")->required();
  export_cmd->add_option("DRIVE", args->Drive, "drive name or number")->required();
  export_cmd->add_option("--zone", args->Zone, "zone 1 to 3")->check(CLI::Range(1, 3));
  export_cmd
      ->add_option("-o,--output", args->Output,
                   "output file (a terminal, a pipe or /dev/null is written in place)")
      ->required();
  export_cmd->callback([args, status] {
    // Tested before Open so that a wrong name exits with kExitUsage, while a known drive that
    // cannot be opened exits with kExitFailure. The other commands that take a drive keep the same
    // order.
    if (!KnownDrive("export", args->Bay, args->Drive)) {
      *status = kExitUsage;
      return;
    }
    std::string error;
    auto drive = sim::Bay(args->Bay).Open(args->Drive, &error);
    if (!drive) {
      std::cerr << "tamblin sim export: " << error << "\n";
      *status = kExitFailure;
      return;
    }
    *status = ExportZone(*drive, args->Zone, args->Output);
  });

  CLI::App* bad =
      sim_cmd->add_subcommand("badblocks", "Print the factory and grown bad blocks of a drive");
  bad->add_option("BAY", args->Bay, "bay folder")->required();
  bad->add_option("DRIVE", args->Drive, "drive name or number")->required();
  bad->callback([args, status] {
    if (!KnownDrive("badblocks", args->Bay, args->Drive)) {
      *status = kExitUsage;
      return;
    }
    std::string error;
    auto drive = sim::Bay(args->Bay).Open(args->Drive, &error);
    if (!drive) {
      std::cerr << "tamblin sim badblocks: " << error << "\n";
      *status = kExitFailure;
      return;
    }
    // One number per line with no heading, so the output can be fed to another program. A drive
    // without bad blocks prints nothing and still succeeds.
    for (uint32_t b : drive->BadBlocks()) std::cout << b << "\n";
    *status = kExitOk;
  });

  CLI::App* serve = sim_cmd->add_subcommand(
      "serve-usb", "Serve a drive as a USB mass-storage device over usbredir (QEMU's usb-redir)");
  serve->add_option("BAY", args->Bay, "bay folder")->required();
  serve->add_option("DRIVE", args->Drive, "drive name or number")->required();
  serve->add_option("--socket", args->Socket, "Unix socket to listen on")->required();
  serve
      ->add_option("--detach-delay", args->DetachDelay,
                   "seconds a reset drive goes on as it was before it leaves the bus (default "
                   "0: it boots again at once, keeping its place on the bus)")
      ->check(CLI::Range(0.0, 600.0));
  serve
      ->add_option("--attach-delay", args->AttachDelay,
                   "seconds a reset drive stays off the bus before it comes back booted anew, "
                   "as real drives take 1 to 3 s")
      ->check(CLI::Range(0.0, 600.0));
  serve->callback([args, status] {
    if (!KnownDrive("serve-usb", args->Bay, args->Drive)) {
      *status = kExitUsage;
      return;
    }
    std::string error;
    // The locks are taken before the drive is opened, so its files are not opened for serving
    // while a station or another server has them. They last as long as the process, so no path
    // below releases them.
    if (!HoldDriveForServing(args->Bay, args->Drive, &error)) {
      std::cerr << "tamblin sim serve-usb: " << error << "\n";
      *status = kExitFailure;
      return;
    }
    auto drive = sim::Bay(args->Bay).Open(args->Drive, &error);
    if (!drive) {
      std::cerr << "tamblin sim serve-usb: " << error << "\n";
      *status = kExitFailure;
      return;
    }
    // Cuts to whole milliseconds: 1.5 becomes 1500 and 0.0004 becomes 0. The option's range check
    // limits the input to 600 seconds, so the product stays small.
    auto ms = [](double seconds) {
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    };
    *status =
        ServeUsb(*drive, args->Drive, args->Socket, {ms(args->DetachDelay), ms(args->AttachDelay)});
  });

  // Plugging and unplugging by hand: a station running on the bay sees the change.
  for (bool plug : {true, false}) {
    CLI::App* cmd =
        sim_cmd->add_subcommand(plug ? "plug" : "unplug", plug ? "Plug a drive of the bay back in"
                                                               : "Pull a drive of the bay out");
    cmd->add_option("BAY", args->Bay, "bay folder")->required();
    cmd->add_option("DRIVE", args->Drive, "drive name or number")->required();
    // plug is captured by value because the loop variable is gone by the time the callback runs;
    // each of the two commands keeps its own copy.
    cmd->callback([args, status, plug] {
      if (!KnownDrive(plug ? "plug" : "unplug", args->Bay, args->Drive)) {
        *status = kExitUsage;
        return;
      }
      std::string error;
      // Changes only the drive's plugged mark; the drive itself is not opened here, so this
      // command does not report unreadable drive files.
      if (!platform::BayWorld::SetPlugged(args->Bay, args->Drive, plug, &error)) {
        std::cerr << "tamblin sim " << (plug ? "plug" : "unplug") << ": " << error << "\n";
        *status = kExitFailure;  // the mark could not be written
        return;
      }
      *status = kExitOk;
    });
  }
}

}  // namespace tamblin::cli
