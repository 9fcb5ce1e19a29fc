/*
 * Turns option text into 32-bit numbers in two stages: a signed_magnitude gathers the sign and a
 * capped magnitude, then each public reader fits it to its own result type. Both readers pass one
 * zeroed struct first through skip_blanks_and_sign, which returns where the digits may begin, then
 * through read_digits. The text must be NUL-terminated, because the terminator is what stops a
 * scan that meets no other foreign character.
 */
#include "app/number_text.h"

namespace {

// Magnitudes are held at this ceiling once they pass 32 bits, so that long
// digit strings never overflow while they are read.
constexpr std::uint64_t MAGNITUDE_CEILING = std::uint64_t{1} << 33;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives -1 for a character outside the base, NUL included, which ends the loop in read_digits.
int digit_value(char c, unsigned base)
{
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value;
}

struct signed_magnitude {
    bool negative;
    bool has_digits;
    std::uint64_t magnitude;  // at most MAGNITUDE_CEILING
};

const char* skip_blanks_and_sign(const char* p, bool allow_minus, signed_magnitude* number)
{
    while (is_blank(*p)) {
        ++p;
    }
    if (*p == '+' || (allow_minus && *p == '-')) {
        number->negative = (*p == '-');
        ++p;
    }
    return p;
}

void read_digits(const char* p, unsigned base, signed_magnitude* number)
{
    for (int digit = digit_value(*p, base); digit >= 0; digit = digit_value(*++p, base)) {
        number->has_digits = true;
        number->magnitude = number->magnitude * base + static_cast<unsigned>(digit);
        // Capping after each digit keeps the next step below 2^38 even in base 16, far from 64-bit
        // overflow.
        if (number->magnitude > MAGNITUDE_CEILING) {
            number->magnitude = MAGNITUDE_CEILING;
        }
    }
}

}  // namespace

bool read_address_text(const char* text, std::uint32_t* address)
{
    // Looks at the raw text before blanks or a sign are skipped, so "-0x10" is decimal and reads
    // as 0.
    const bool hexadecimal = text[0] != '\0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hexadecimal ? 16 : 10;

    signed_magnitude number{false, false, 0};
    const char* p = skip_blanks_and_sign(text, true, &number);
    // "0x" counts as a prefix only when a hex digit follows; otherwise the
    // "0" is the number and reading stops at the 'x'.
    if (hexadecimal && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
        p += 2;
    }
    read_digits(p, base, &number);
    if (!number.has_digits) {
        return false;
    }

    // "-1" becomes 0xFFFFFFFF, which lies past DUMP_WINDOW_END, so run_dump refuses it.
    if (!number.negative) {
        *address = number.magnitude > UINT32_MAX ? UINT32_MAX
                                                 : static_cast<std::uint32_t>(number.magnitude);
    } else if (number.magnitude <= (std::uint64_t{1} << 31)) {
        *address = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(number.magnitude));
    } else {
        *address = std::uint32_t{1} << 31;
    }
    return true;
}

std::int32_t read_count_text(const char* text)
{
    signed_magnitude number{false, false, 0};
    read_digits(skip_blanks_and_sign(text, true, &number), 10, &number);

    // A magnitude of 2^31 is caught before the cast, as its positive form does not fit
    // std::int32_t.
    if (number.negative) {
        return number.magnitude >= (std::uint64_t{1} << 31)
                   ? INT32_MIN
                   : -static_cast<std::int32_t>(number.magnitude);
    }
    return number.magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(number.magnitude);
}
