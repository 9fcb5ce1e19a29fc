// Reading the numbers of the -a and -s options.
#ifndef ZYN_APP_NUMBER_TEXT_H
#define ZYN_APP_NUMBER_TEXT_H

#include <cstdint>

// Reads an address: hexadecimal when the text's second character is 'x' or
// 'X' (a leading "0x"/"0X" accepted), decimal otherwise; leading white space
// and one sign are skipped and reading stops at the first character that
// cannot belong to the number. Gives false when no digit could be read.
// The number lands in 32 bits: a negative one as its two's complement, and
// one beyond 32 bits, or below -2^31, as a value far above any real address,
// so that no such number can wrap around to a small address.
bool read_address_text(const char* text, std::uint32_t* address);

// Reads a decimal count: white space, one optional sign, then digits up to the
// first other character; 0 without any digit. Counts beyond 32 bits are held
// at INT32_MIN or INT32_MAX, which no caller can mistake for a small count.
std::int32_t read_count_text(const char* text);

#endif
