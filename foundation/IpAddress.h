#pragma once
// IPv4 addresses as the rest of the client holds them: a u32 whose four bytes in memory order are
// the four dotted numbers, first number first (so 10.0.0.1 is the bytes 10, 0, 0, 1). The value 0
// means "no address".
#include <cstdint>

class i4_string;

// The /24 network of an address (its first three numbers, the fourth 0): the addresses one host
// can easily take lie in one network.
uint32_t networkOf(uint32_t ip);

// Sets text to "a.b.c.d" of the four bytes in memory order and returns its text.
const char* ipToString(uint32_t ip, i4_string& text);

// Writes the dotted form into buffer (at least kIpTextSize bytes) and returns buffer.
constexpr int kIpTextSize = 16;
char* ipToBuffer(uint32_t ip, char* buffer);

// Reads four decimal numbers separated by single dots, each optionally preceded by blanks and a
// sign; only the low 8 bits of each are kept and whatever follows the fourth is ignored. Null
// text, or fewer than four numbers, gives 0.
uint32_t ipFromString(const char* text);

// An address as a user types it: exactly four decimal numbers of 0 to 255 separated by single
// dots, nothing before or after. False (and ip untouched) for anything else, so that "256.1.1.1"
// or "1.2.3.4.5" is refused rather than read as some other address.
bool dottedQuad(const char* text, uint32_t* ip);
