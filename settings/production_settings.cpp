#include "settings/production_settings.h"

#include <cstring>

namespace tamblin {

namespace {

constexpr FieldInfo kOptionFields[] = {TAMBLIN_OPTION_FIELDS(TAMBLIN_FIELD_INFO)};
constexpr FieldInfo kFlashTypeFields[] = {TAMBLIN_FLASH_TYPE_FIELDS(TAMBLIN_FIELD_INFO)};
constexpr FieldInfo kCodeTypeFields[] = {TAMBLIN_CODE_TYPE_FIELDS(TAMBLIN_FIELD_INFO)};

template <typename Row, std::size_t N>
int UsedRows(const Row (&rows)[N]) {
  int n = 0;
  while (n < static_cast<int>(N) && rows[n].IsUsed()) ++n;
  return n;
}

}  // namespace

std::unique_ptr<ProductionSettings> ProductionSettings::Create() {
  auto record = std::make_unique<ProductionSettings>();
  std::memset(record.get(), 0, sizeof(ProductionSettings));
  return record;
}

int ProductionSettings::UsedCodeTypes() const { return UsedRows(CodeTypes); }
int ProductionSettings::UsedFlashTypes() const { return UsedRows(FlashTypes); }

void ProductionSettings::ApplyNewStationDefaults() {
  std::memset(Options.Bytes, 0, sizeof Options.Bytes);
  Options.SetFlashTypeIndex(255);
  Options.SetFlashCount(1);
  Options.SetVendorText("");
  Options.SetProductText("");
}

std::span<const FieldInfo> OptionFields() { return kOptionFields; }
std::span<const FieldInfo> FlashTypeFields() { return kFlashTypeFields; }
std::span<const FieldInfo> CodeTypeFields() { return kCodeTypeFields; }

const FieldInfo* FindField(std::span<const FieldInfo> fields, std::string_view name) {
  for (const FieldInfo& f : fields) {
    if (name == f.Name) return &f;
  }
  return nullptr;
}

}  // namespace tamblin
