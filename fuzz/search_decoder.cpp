// Feeds bytes to the search-expression decoder. Whatever decodes must encode to bytes that decode
// and encode again to the same bytes, and matching it against a record must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/FileMeta.h"
#include "core/Search.h"
#include "foundation/MetaTag.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace {

// Writes the expression into a memory file that starts empty and hands back that file's buffer and
// the count of bytes written; the caller frees the buffer with i4_free.
bool encode(Search* search, void** data, int64_t* size) {
  i4_ram_file_class out(nullptr, 0, 1024);
  bool ok = search->toNetwork(&out);
  *data = out.get_data();
  *size = out.tell();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  i4_ram_file_class in(const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0);
  Search* search = new Search();
  search->addRef();
  // Input that does not decode is only released: matching and the round trip run on decoded
  // expressions alone.
  if (search->fromNetwork(&in)) {
    // Built once and kept for every run: a name, a numeric Size tag and a string Type tag give the
    // matcher each kind of field to compare.
    static FileMeta* record = [] {
      auto* r = new FileMeta();
      r->setFileName("Some File Name.mp3");
      int32_t size = 123456;
      r->addTag(MetaTag::makeTagById(TagId::Size, &size));
      r->addTag(MetaTag::makeTagById(TagId::Type, "Audio"));
      return r;
    }();
    search->matches(record);
    void* first = nullptr;
    int64_t firstSize = 0;
    // The senders size their packets from networkSize, so it must equal what toNetwork actually
    // writes.
    if (!encode(search, &first, &firstSize) || firstSize != search->networkSize()) std::abort();
    i4_ram_file_class again(first, static_cast<uint32_t>(firstSize), 0);
    Search* copy = new Search();
    copy->addRef();
    if (!copy->fromNetwork(&again)) std::abort();
    void* second = nullptr;
    int64_t secondSize = 0;
    encode(copy, &second, &secondSize);
    // The re-decoded copy must encode to exactly the first encoding, byte for byte; only then are
    // both buffers freed.
    if (secondSize != firstSize || std::memcmp(first, second, static_cast<size_t>(firstSize)) != 0)
      std::abort();
    i4_free(first);
    i4_free(second);
    // Keyword extraction runs on the copy, which is known to have come from a valid encoding.
    copy->extractKeyword();
    copy->release();
  }
  search->release();
  return 0;
}
