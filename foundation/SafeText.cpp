#include "foundation/SafeText.h"

namespace {

bool isC0OrDel(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// As a lone byte a terminal in an 8-bit mode reads these as C1 controls (0x9B is a CSI).
bool isC1(unsigned char c) {
  return c >= 0x80 && c <= 0x9F;
}

// The length of the well-formed UTF-8 character at text[i] (shortest form, no surrogates), or 0
// when the bytes there are not one. An overlong form of a control byte is therefore not a
// character, and its bytes are judged one by one.
size_t utf8Length(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string safeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0x80 ? utf8Length(text, i) : 0;
    if (n == 2 && c == 0xC2 && isC1(static_cast<unsigned char>(text[i + 1]))) {
      // U+0080 to U+009F: a terminal in UTF-8 mode reads these as C1 controls.
      out.push_back(kControlStandIn);
    } else if (n > 0) {
      out.append(text.substr(i, n));
    } else {
      n = 1;
      out.push_back(isC0OrDel(c) || isC1(c) ? kControlStandIn : static_cast<char>(c));
    }
    i += n;
  }
  return out;
}

std::string safeText(const char* text) {
  return text != nullptr ? safeText(std::string_view(text)) : std::string();
}
