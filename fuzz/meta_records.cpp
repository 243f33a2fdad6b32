// Tags, records and record lists read from arbitrary bytes: every reader must fail cleanly, and a
// record that reads must write back a form that reads to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/BitField.h"
#include "foundation/Meta.h"
#include "foundation/MetaList.h"
#include "foundation/MetaTag.h"
#include "v4oru/error/error.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

// The record must write, and the written length must equal getSize() exactly, or the run traps.
std::vector<uint8_t> networkForm(Meta* record) {
  i4_ram_file_class out(nullptr, 0, 256);
  if (!record->toNetwork(&out)) __builtin_trap();
  auto* data = static_cast<uint8_t*>(out.get_data());
  std::vector<uint8_t> bytes(data, data + out.size());
  i4_free(data);
  if (static_cast<int>(bytes.size()) != record->getSize()) __builtin_trap();
  return bytes;
}

void readTags(std::vector<uint8_t>& bytes) {
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  // At most 64 tags are read, stopping at the first one that does not read.
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<MetaTag> tag(MetaTag::fromStream(&in));
    if (!tag) break;
    char text[64];
    tag->toString(text, sizeof text);
    tag->getName();
  }
}

void readRecord(std::vector<uint8_t>& bytes) {
  i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  Meta record;
  // A record read from the network must round-trip: its network form must read through fromDisk
  // and write the same bytes again.
  if (!record.fromNetwork(&in)) return;
  std::vector<uint8_t> first = networkForm(&record);
  Meta again;
  i4_ram_file_class in2(first.data(), static_cast<uint32_t>(first.size()), 0);
  if (!again.fromDisk(&in2)) __builtin_trap();
  if (networkForm(&again) != first) __builtin_trap();
  record.getTagInt("\x02");
  record.getName();

  // Setters on names that came from outside, whatever kind they arrived with.
  auto* head = static_cast<MetaTag*>(record.getTagList()->getAt(0));
  // The name of the first tag, or empty when there is no tag or it has no name of its own.
  std::string name = head != nullptr && head->getOwnName() != nullptr ? head->getOwnName() : "";
  // The largest int32 and an all-zero hash go through every setter. The final networkForm then
  // checks that getSize still matches what is written.
  int32_t number = 0x7FFFFFFF;
  uint8_t hash[16] = {};
  record.setTag(name.c_str(), &number, MetaTagType::Int);
  record.setTag(name.c_str(), hash, MetaTagType::Hash);
  record.setTagById(TagId::Size, &number);
  record.setTagById(TagId::PartHash, hash);
  record.setTagById(TagId::Name, "name");
  networkForm(&record);
}

void readLists(std::vector<uint8_t>& bytes) {
  {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    MetaList list;
    try {
      // Disk reading may raise i4_err, which is swallowed. The list is cleared either way.
      list.fromDisk(&in);
    } catch (const i4_err&) {
    }
    list.clear();
  }
  {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    MetaList list;
    list.fromNetwork(&in);
    list.getSize();
    list.clear();
  }
  {
    i4_ram_file_class in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    BitField field;
    try {
      // Loading may raise i4_err; the field is discarded either way.
      field.load(&in);
    } catch (const i4_err&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // The input is copied into an owned vector, and each reader wraps it in its own RAM file
  // starting at offset 0.
  std::vector<uint8_t> bytes(data, data + size);
  readTags(bytes);
  readRecord(bytes);
  readLists(bytes);
  return 0;
}
