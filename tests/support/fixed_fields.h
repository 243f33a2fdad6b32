#pragma once
// The check each protocol makes before a message's decoder runs: a body of exactly the fixed
// fields of its message passes, one byte less is refused, and a message without fixed fields
// passes empty. One row per opcode, with the length the test states.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "v4oru/file/file.h"

namespace testsupport {

struct FixedFieldRow {
  uint8_t opcode;
  int bytes;
};

template <class Fits>
void expectFixedFields(Fits fits, std::initializer_list<FixedFieldRow> rows,
                       std::initializer_list<uint8_t> withoutFixedFields) {
  auto fitsLength = [&](uint8_t opcode, int length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    i4_ram_file_class body(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return fits(opcode, &body);
  };
  for (const FixedFieldRow& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.opcode));
    EXPECT_TRUE(fitsLength(row.opcode, row.bytes));
    EXPECT_FALSE(fitsLength(row.opcode, row.bytes - 1));
  }
  for (uint8_t opcode : withoutFixedFields) {
    SCOPED_TRACE(static_cast<int>(opcode));
    EXPECT_TRUE(fitsLength(opcode, 0));
  }
}

}  // namespace testsupport
