#pragma once
// Helpers shared by the record, search and filter tests: byte buffers in and out of memory
// streams, records built from tags, and an output interface that keeps what is printed.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Meta.h"
#include "foundation/MetaTag.h"
#include "foundation/UIGateway.h"
#include "v4oru/file/file.h"
#include "v4oru/memory/malloc4.h"

namespace recordtest {

using Bytes = std::vector<uint8_t>;

// Runs write against a growing memory stream and returns the bytes written.
template <class Fn>
Bytes written(Fn write) {
  i4_ram_file_class file(nullptr, 0, 1024);
  write(&file);
  auto* data = static_cast<uint8_t*>(file.get_data());
  Bytes out(data, data + file.tell());
  i4_free(file.get_data());
  return out;
}

// A stream over exactly the given bytes (the vector must outlive it).
inline i4_ram_file_class streamOver(Bytes& bytes) {
  return i4_ram_file_class(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An int tag with a one-byte (table) name as it sits in a stream.
inline Bytes intTagBytes(uint8_t id, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {0x03,
          0x01,
          0x00,
          id,
          static_cast<uint8_t>(u),
          static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

inline MetaTag* stringTag(const char* name, const char* value) {
  return MetaTag::makeTag(MetaTagType::String, name, value);
}
inline MetaTag* intTag(const char* name, int32_t value) {
  return MetaTag::makeTag(MetaTagType::Int, name, &value);
}

// Keeps every print, message and debug text; installed for the lifetime of the object.
class CaptureGateway : public UIGateway {
 public:
  CaptureGateway() : previous_(getUIGatewayRaw()) {
    setVerbose(true);
    setUIGateway(this);
  }
  ~CaptureGateway() override { setUIGateway(previous_); }
  void vmessage(const char* f, va_list a) override { add(f, a); }
  void vprint(const char* f, va_list a) override { add(f, a); }
  void vdebug(const char* f, va_list a) override { add(f, a); }
  void vprintFlush(const char* f, va_list a) override { add(f, a); }
  void vlog(const char*, va_list) override {}
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
  std::vector<std::string> lines;

 private:
  void add(const char* f, va_list a) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, f, a);
    lines.emplace_back(buffer);
  }
  UIGateway* previous_;
};

}  // namespace recordtest
