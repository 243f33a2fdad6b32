#pragma once
// The console's one rule for text that came from outside (files, peers, servers, a controller):
// every control byte is replaced, so no name or message can move the cursor, clear the screen or
// send escape sequences to the user's terminal.
#include <string>
#include <string_view>

// The byte that stands in for a control character.
inline constexpr char kControlStandIn = '?';

// The text with each C0 control byte (0x00 to 0x1F, tab and newline included), DEL (0x7F) and
// C1 control (0x80 to 0x9F, as a lone byte or in its two-byte UTF-8 form) replaced by
// kControlStandIn. Every other byte, valid UTF-8 or not, is kept.
std::string safeText(std::string_view text);
// The same for a zero-terminated text; null gives an empty text.
std::string safeText(const char* text);
