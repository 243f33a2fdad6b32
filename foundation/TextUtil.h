#pragma once
// Text utilities: URL decoding for links, and sizes as text in both directions.
#include <cstdint>

#include "v4oru/string/string.h"

// The value of a hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);
// Decodes in place: '+' becomes a blank, then each '%' with two hexadecimal digits becomes that
// byte (a decoded '%' is not decoded again; a decoded 0 ends the text).
void urlDecode(char* text);
// The number at the start of the text times 2^30 with a 'g', 2^20 with an 'm', 1024 with a 'k'
// anywhere in it (either case, tried in that order), else 1.
float parseSizeText(const char* text);
// "1.00K", "2.50M", "1.20G" above 1000, 1,000,000 and 1,000,000,000; plain "%d" otherwise.
i4_string formatSize(int64_t value);
