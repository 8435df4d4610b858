// Formatted scanning: a restricted sscanf over the number parsers.
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/sprintf.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

// Walks a format string and an input string together: white space skips white space, other
// characters must match exactly, and a '%' field converts input and stores it through the next
// pointer in the argument list. Text fields are copied in place, while numeric fields share one
// path that checks the first digit, calls the number parser, then stores by qualifier. A mismatch
// or unsupported conversion ends the scan, leaving earlier stores in place and returning their
// count.
const char* scan_skip_spaces(const char* s)
{
    while (vsp_isspace(*s))
        ++s;
    return s;
}

// A byte set of 256 members, for "%[".
struct byte_set {
    u32 bits[8];

    // Word c / 32, bit c % 32: 'A' (65) is bit 1 of bits[2].
    void add(u8 c) { bits[c / 32] |= 1u << (c % 32); }
    bool has(u8 c) const { return (bits[c / 32] >> (c % 32)) & 1; }
    void complement()
    {
        for (u32& w : bits)
            w = ~w;
    }
};

// The magnitude is negated in unsigned arithmetic, which wraps instead of overflowing. Width 3 on
// "-123" leaves two digits and gives -12.
long long simple_strntoll(const char* cp, size_t max_chars, char** endp, unsigned int base)
{
    // The '-' counts against the width.
    if (*cp == '-' && max_chars > 0)
        return static_cast<long long>(0 - simple_strntoull(cp + 1, max_chars - 1, endp, base));
    return static_cast<long long>(simple_strntoull(cp, max_chars, endp, base));
}


}  // namespace

// Returns the number of fields stored, so empty input gives 0 and not EOF as in standard C.
int vsscanf(const char* buf, const char* fmt, va_list args)
{
    const char* str = buf;
    char* next;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount of it, also none.
        if (vsp_isspace(*fmt)) {
            fmt = scan_skip_spaces(++fmt);
            str = scan_skip_spaces(str);
        }
        if (*fmt != '%' && *fmt) {
            // At the end of input the NUL differs from the format character, so str is not read
            // beyond the terminator.
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // A suppressed field skips one word of input.
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!vsp_isspace(*fmt) && *fmt != '%' && *fmt) {
                // Suppressed sets are not supported.
                if (*fmt++ == '[')
                    return num;
            }
            while (!vsp_isspace(*str) && *str)
                str++;
            continue;
        }

        // -1 means no width was given; each conversion picks its own default.
        s16 field_width = -1;
        if (vsp_isdigit(*fmt)) {
            field_width = s16(skip_atoi(&fmt));
            // Zero ends the scan, and so does 40000, which becomes -25536 in an s16.
            if (field_width <= 0)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || (*fmt | 0x20) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;
        // Stores the bytes consumed so far as an int whatever the qualifier, and does not raise
        // num.
        if (*fmt == 'n') {
            // Works also when the input is exhausted.
            *va_arg(args, int*) = int(str - buf);
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = 1;
            // Copies raw bytes, white space included, and adds no NUL. Input shorter than the
            // width still counts as a field.
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char* s = va_arg(args, char*);
            // The buffer must hold the width plus the NUL, so up to 32768 bytes here.
            if (field_width == -1)
                field_width = 32767;
            str = scan_skip_spaces(str);
            while (*str && !vsp_isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char* s = va_arg(args, char*);
            byte_set set = {};
            unsigned len = 0;
            const bool negate = *fmt == '^';
            // A set without an explicit width is refused before anything is stored.
            if (field_width == -1)
                return num;
            if (negate)
                ++fmt;
            // Characters are taken literally: "a-z" means 'a', '-' and 'z', not a range.
            for (; *fmt && *fmt != ']'; ++fmt, ++len)
                set.add(u8(*fmt));
            if (!*fmt || !len)
                return num;
            ++fmt;
            // Complementing switches the NUL bit on; left set, it would let the copy loop run past
            // the end of the input.
            if (negate) {
                set.complement();
                set.bits[0] &= ~1u;  // never the NUL
            }
            if (!set.has(u8(*str)))
                return num;
            while (set.has(u8(*str)) && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            // Base 0 leaves the parser to choose the base from the number's prefix.
            base = 0;
            [[fallthrough]];
        case 'd':
            is_sign = true;
            [[fallthrough]];
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = scan_skip_spaces(str);
        char digit = *str;
        if (is_sign && digit == '-') {
            // A width of 1 has room for the sign but no digit, so the scan ends.
            if (field_width == 1)
                break;
            digit = *(str + 1);
        }
        // Checked before parsing, so a field without a valid first digit stores nothing: "-5"
        // fails "%u", and "8" fails "%o".
        if (!digit || (base == 16 && !vsp_isxdigit(digit)) || (base <= 10 && !vsp_isdigit(digit)) ||
            (base == 8 && digit > '7'))
            break;

        const size_t limit = field_width >= 0 ? size_t(field_width) : size_t(INT_MAX);
        unsigned long long val;
        if (is_sign)
            val = static_cast<unsigned long long>(simple_strntoll(str, limit, &next, base));
        else
            val = simple_strntoull(str, limit, &next, base);

        // Values are narrowed without a range check: 300 read with "%hhu" stores 44. The qualifier
        // must match the pointer's type, since it decides how many bytes are written.
        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char*) = static_cast<signed char>(val);
            else
                *va_arg(args, unsigned char*) = static_cast<unsigned char>(val);
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short*) = static_cast<short>(val);
            else
                *va_arg(args, unsigned short*) = static_cast<unsigned short>(val);
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long*) = static_cast<long long>(val);
            else
                *va_arg(args, unsigned long long*) = val;
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long*) = static_cast<long>(val);
            else
                *va_arg(args, unsigned long*) = static_cast<unsigned long>(val);
            break;
        case 'z':
            *va_arg(args, size_t*) = static_cast<size_t>(val);
            break;
        default:
            if (is_sign)
                *va_arg(args, int*) = static_cast<int>(val);
            else
                *va_arg(args, unsigned int*) = static_cast<unsigned int>(val);
            break;
        }
        num++;
        if (!next)
            break;
        str = next;
    }
    return num;
}

// The pointers must follow the order and types of the fields; suppressed fields take none.
int sscanf(const char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}

}  // namespace orvek
