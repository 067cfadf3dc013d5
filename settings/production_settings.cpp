/*
 * Creates the settings record, counts its used rows and looks up fields by name. The field tables
 * are built from the same lists as the record's accessors, so both agree on offsets and sizes. The
 * lookups run from strict to loose: FindField wants the exact name, FindTypedField then ignores
 * case, and NearestField offers a guess by edit distance. The returned pointers refer to the
 * static tables and are not to be freed.
 */
#include "settings/production_settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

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
  // Must follow the memset, which would wipe these values.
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

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits (insert, delete, change) between two names, ignoring case.
std::size_t NameDistance(std::string_view a, std::string_view b) {
  // A single row of the edit table is kept: row[j] is the distance from the first i letters of a
  // to the first j of b. diagonal saves the previous pass's row[j - 1], which has been overwritten
  // by then.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const FieldInfo* FindTypedField(std::span<const FieldInfo> fields, std::string_view name) {
  if (const FieldInfo* exact = FindField(fields, name)) return exact;
  for (const FieldInfo& f : fields) {
    if (std::ranges::equal(name, std::string_view(f.Name),
                           [](char a, char b) { return Lower(a) == Lower(b); })) {
      return &f;
    }
  }
  return nullptr;
}

const FieldInfo* NearestField(std::span<const FieldInfo> fields, std::string_view name) {
  const FieldInfo* nearest = nullptr;
  // Starts one above the edits allowed, since the test below is strict: a 12-letter name may be 4
  // edits off, one of up to 8 letters 2. On a tie the earlier field in the table wins.
  std::size_t best = std::max<std::size_t>(2, name.size() / 3) + 1;
  for (const FieldInfo& f : fields) {
    const std::size_t d = NameDistance(name, f.Name);
    if (d < best) {
      best = d;
      nearest = &f;
    }
  }
  return nearest;
}

}  // namespace tamblin
