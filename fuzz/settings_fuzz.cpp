// A damaged settings file, then library edits as the CLI makes them: nothing may crash, and
// what is saved must load back byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "settings/field_text.h"
#include "settings/libraries.h"
#include "settings/settings_file.h"

namespace {

// In memory where the system has it: every run writes and syncs two 2 MB files.
std::filesystem::path TempFile(const char* name) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
  return folder / ("tamblin-fuzz-" + std::to_string(::getpid()) + "-" + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamblin;
  FuzzedDataProvider in(data, size);
  static const std::filesystem::path file = TempFile("settings.dll");
  static const std::filesystem::path copy = TempFile("copy.dll");

  // The records are made once: a 2 MB allocation in every run would cost more than the run.
  static const auto base = [] {
    auto r = ProductionSettings::Create();
    AddCodeType(*r);
    AddFlashType(*r);
    return r;
  }();
  static const auto record = ProductionSettings::Create();
  static const auto loaded = ProductionSettings::Create();
  static const auto again = ProductionSettings::Create();

  // A file of some length (the loader fills only what is there), with damaged bytes.
  auto bytes = record->AsBytes();
  std::memcpy(bytes.data(), base->AsBytes().data(), bytes.size());
  const int patches = in.ConsumeIntegralInRange(0, 16);
  for (int i = 0; i < patches; ++i) {
    const auto at = in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1);
    const std::string patch = in.ConsumeRandomLengthString(64);
    std::memcpy(bytes.data() + at, patch.data(), std::min(patch.size(), bytes.size() - at));
  }
  const auto length =
      in.ConsumeBool() ? bytes.size() : in.ConsumeIntegralInRange<size_t>(0, bytes.size());
  {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(bytes.data(), 1, length, out);
    std::fclose(out);
  }
  std::memset(loaded->AsBytes().data(), 0, ProductionSettings::kSize);
  if (!LoadSettings(*loaded, file)) return 0;

  // A few edits each: a delete moves up to 2 MB of rows.
  for (int edits = 0; edits < 8 && in.remaining_bytes() > 0; ++edits) {
    const int row = in.ConsumeIntegralInRange(-2, 220);
    switch (in.ConsumeIntegralInRange(0, 8)) {
      case 0:
        AddCodeType(*loaded);
        break;
      case 1:
        AddFlashType(*loaded);
        break;
      case 2:
        RenameCodeType(*loaded, row, in.ConsumeRandomLengthString(80));
        break;
      case 3:
        RenameFlashType(*loaded, row, in.ConsumeRandomLengthString(40));
        break;
      case 4:
        SetCodeLength(*loaded, row, in.ConsumeIntegral<int>());
        break;
      case 5:
        DeleteCodeType(*loaded, row);
        break;
      case 6:
        DeleteFlashType(*loaded, row);
        break;
      case 7: {
        const std::string field = in.ConsumeRandomLengthString(24);
        SetFlashField(*loaded, row, field, in.ConsumeRandomLengthString(16));
        break;
      }
      default: {
        // `settings set` and `settings show` on an option field.
        auto fields = OptionFields();
        const FieldInfo& f = fields[in.ConsumeIntegralInRange<size_t>(0, fields.size() - 1)];
        SetFieldFromText(loaded->AsBytes().data(), f, in.ConsumeRandomLengthString(16));
        FieldValueText(loaded->AsBytes().data(), f);
        break;
      }
    }
  }
  if (!SaveSettings(*loaded, copy)) return 0;
  std::memset(again->AsBytes().data(), 0, ProductionSettings::kSize);
  if (!LoadSettings(*again, copy) ||
      std::memcmp(again->AsBytes().data(), loaded->AsBytes().data(), ProductionSettings::kSize)) {
    __builtin_trap();  // what was saved does not load back
  }
  return 0;
}
