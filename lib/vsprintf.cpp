// The formatted-print engine: format decoding, integer and string output and
// the public entry points. Pointer extensions are dispatched to
// lib/vsprintf_ptr.cpp.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace {

// For each value 0-99: its units digit, then its tens digit (digits are
// produced least significant first and emitted in reverse).
struct digit_pairs {
    char d[200];
};
// Runs at compile time. The value 47 puts '7' in d[94] and '4' in d[95].
constexpr digit_pairs make_digit_pairs()
{
    digit_pairs t{};
    for (int v = 0; v < 100; ++v) {
        t.d[2 * v] = char('0' + v % 10);
        t.d[2 * v + 1] = char('0' + v / 10);
    }
    return t;
}
constexpr digit_pairs decpair = make_digit_pairs();

// Both bytes are written even when the caller keeps just one, so buf needs room for two.
inline char* put_pair(char* buf, unsigned v)
{
    buf[0] = decpair.d[2 * v];
    buf[1] = decpair.d[2 * v + 1];
    return buf + 2;
}

// Digits of 1 <= r < 10^8, without leading zeros.
char* put_dec_trunc8(char* buf, unsigned r)
{
    unsigned q;

    if (r < 100)
        goto out_r;
    // The factor is 2^32 / 100 rounded up, which makes the high word the quotient. For 1234567, q
    // is 12345 and the pair for 67 goes out as "76"; the next rounds emit "54" and "32", and the
    // final 1 completes "7654321".
    q = unsigned((r * u64(42949673)) >> 32);  // r / 100
    buf = put_pair(buf, r - 100 * q);
    if (q < 100)
        goto out_q;
    r = unsigned((q * u64(42949673)) >> 32);
    buf = put_pair(buf, q - 100 * r);
    if (r < 100)
        goto out_r;
    // Two divisions by 100 have brought r below 10^4, so the product fits in 32 bits and the
    // cheaper factor 5243 / 2^19 is exact enough.
    q = (r * 5243) >> 19;  // r < 10000 here
    buf = put_pair(buf, r - 100 * q);
out_q:
    r = q;
out_r:
    put_pair(buf, r);
    // For r below 10 the tens digit is a leading zero; it has been written but is left out of the
    // returned length.
    return buf + (r < 10 ? 1 : 2);
}

// Exactly four digits of x mod 10^4; returns x / 10^4 (x < 1128869999).
unsigned put_dec_helper4(char* buf, unsigned x)
{
    // The factor is 2^43 / 10^4 rounded up. With a remainder of 1234 the buffer receives "43" and
    // then "21", least significant digit first.
    unsigned q = unsigned((x * u64(879609303)) >> 43);
    unsigned r = x - q * 10000;
    unsigned hi = (r * 5243) >> 19;
    put_pair(buf, r - 100 * hi);
    put_pair(buf + 2, hi);
    return q;
}


}  // namespace

// The first character is taken without a test, so the caller must have seen a digit there. On
// return *s points at the first character that is not a digit.
int skip_atoi(const char** s)
{
    unsigned i = 0;
    do {
        i = i * 10 + unsigned(*((*s)++) - '0');
    } while (vsp_isdigit(**s));
    return int(i);
}

// Decimal digits of n, least significant first; 64-bit values are split into
// 16-bit limbs and carried in base 10^4, so the processor never divides.
char* put_dec(char* buf, unsigned long long n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, unsigned(n));

    unsigned d3 = unsigned(n >> 48);
    unsigned d2 = unsigned(n >> 32) & 0xffff;
    unsigned d1 = unsigned(n >> 16) & 0xffff;
    unsigned d0 = unsigned(n) & 0xffff;
    // Each line gathers one base 10^4 column of the limb weights: 2^48 is 281|4749|7671|0656, 2^32
    // is 42|9496|7296 and 2^16 is 6|5536. The quotient from each helper call is the carry into the
    // next column, and the sums stay under the helper's limit.
    unsigned q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    q += 281 * d3;
    buf += 12;
    // Without a fourth column the twelve digits may end in zeros that would lead the number:
    // 123456789 gives "987654321000", cut back to nine. The loop stops in time because n is at
    // least 10^8 here.
    if (q)
        buf = put_dec_trunc8(buf, q);
    else
        while (buf[-1] == '0')
            --buf;
    return buf;
}

// Writes no terminating NUL and returns the number of characters stored, or 0 with buf untouched
// if the digits or the width exceed size. The number 42 with width 5 gives three spaces and "42",
// and returns 5.
int num_to_str(char* buf, int size, unsigned long long num, unsigned int width)
{
    char tmp[sizeof(num) * 3];
    int len;

    if (num <= 9) {
        tmp[0] = char('0' + num);
        len = 1;
    } else {
        len = int(put_dec(tmp, num) - tmp);
    }
    if (len > size || width > unsigned(size))
        return 0;
    int pad = 0;
    if (width > unsigned(len)) {
        pad = int(width) - len;
        for (int i = 0; i < pad; ++i)
            buf[i] = ' ';
    }
    for (int i = 0; i < len; ++i)
        buf[pad + i] = tmp[len - i - 1];
    return len + pad;
}

// Works out the padding first by taking sign, prefix and digits off field_width, then emits
// spaces, sign, prefix, zeros, digits and trailing spaces in that order. For 42 with width 8 and
// precision 5 that is three spaces and "00042".
vsp_pos number(vsp_pos buf, unsigned long long num, format_spec fspec)
{
    // 22 octal digits hold 2^64 - 1.
    char tmp[3 * sizeof(num)];
    char sign = 0;
    // SMALL is used as a character bit as well as a flag: ORed in, it must turn 'X' into 'x' and
    // leave the digits 0 to 9 as they are.
    const char locase = char(fspec.flags & SMALL);
    const bool need_pfx = (fspec.flags & SPECIAL) && fspec.base != 10;
    const bool is_zero = num == 0;
    int field_width = fspec.field_width;
    int precision = fspec.precision;
    int i;

    // Left justification wins over zero padding, since zeros after the digits would change the
    // value shown.
    if (fspec.flags & LEFT)
        fspec.flags &= ~ZEROPAD;
    if (fspec.flags & SIGN) {
        if (static_cast<long long>(num) < 0) {
            sign = '-';
            // Negating as unsigned is defined for the most negative value too, whose magnitude no
            // signed 64-bit integer can hold.
            num = 0 - num;
            field_width--;
        } else if (fspec.flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (fspec.flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    // Hex takes two columns for its prefix even when the value is zero; octal takes one, and none
    // for zero, whose only digit is already the '0'.
    if (need_pfx) {
        if (fspec.base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    i = 0;
    if (num < fspec.base) {
        tmp[i++] = char(hex_asc_upper[num] | locase);
    } else if (fspec.base != 10) {
        const unsigned mask = fspec.base - 1;
        const int shift = fspec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = char(hex_asc_upper[unsigned(num) & mask] | locase);
            num >>= shift;
        } while (num);
    } else {
        i = int(put_dec(tmp, num) - tmp);
    }

    // From here on precision is the count of digits to print, zeros included, and field_width is
    // the padding still owed.
    if (i > precision)
        precision = i;
    field_width -= precision;
    // Spaces go before the sign, but zeros must follow it: -42 zero-padded to width 6 prints as
    // "-00042".
    if (!(fspec.flags & (ZEROPAD | LEFT)))
        while (--field_width >= 0)
            buf = put_char(buf, ' ');
    if (sign)
        buf = put_char(buf, sign);
    if (need_pfx) {
        if (fspec.base == 16 || !is_zero)
            buf = put_char(buf, '0');
        if (fspec.base == 16)
            buf = put_char(buf, char('X' | locase));
    }
    if (!(fspec.flags & LEFT)) {
        // The sum is '0' only because ZEROPAD has the value of the distance between ' ' and '0',
        // which is 16.
        const char c = char(' ' + (fspec.flags & ZEROPAD));
        while (--field_width >= 0)
            buf = put_char(buf, c);
    }
    while (i <= --precision)
        buf = put_char(buf, '0');
    while (--i >= 0)
        buf = put_char(buf, tmp[i]);
    // Only left-justified output still has padding left here; the loops above have otherwise run
    // field_width below zero.
    while (--field_width >= 0)
        buf = put_char(buf, ' ');
    return buf;
}

// The width covers the prefix and two digits per byte, so the value 0x1f with size 4 prints as
// 0x0000001f.
vsp_pos special_hex_number(vsp_pos buf, unsigned long long num, int size)
{
    return number(buf, num, make_spec(FORMAT_TYPE_PTR, 2 + 2 * size, SPECIAL | SMALL | ZEROPAD, 16, -1));
}

// Expects the n characters of the field to be the last ones counted in buf. Positions past the end
// of the destination count as well, which keeps the total length right when output is cut off.
vsp_pos widen_string(vsp_pos buf, int n, format_spec fspec)
{
    if (n >= fspec.field_width)
        return buf;
    const unsigned spaces = unsigned(fspec.field_width - n);
    if (fspec.flags & LEFT) {
        for (unsigned i = 0; i < spaces; ++i)
            buf = put_char(buf, ' ');
        return buf;
    }
    // Move the n characters just written right by spaces, as far as the
    // destination holds them, and fill the gap in front with spaces.
    const size_t text = buf.count - unsigned(n);
    // With size 6, count 5, n 3 and width 6, text is 2, room 4 and spaces 3: one character moves
    // to index 5 and indexes 2 to 4 become spaces. If room is no larger than spaces, the whole
    // text has been pushed out.
    if (text < buf.size) {
        char* at = buf.start + text;
        const size_t room = buf.size - text;
        if (room <= spaces) {
            memset(at, ' ', room);
        } else {
            const size_t len = min(size_t(n), room - spaces);
            if (len)
                memmove(at + spaces, at, len);
            memset(at, ' ', spaces);
        }
    }
    return vsp_advance(buf, spaces);
}

vsp_pos string_nocheck(vsp_pos buf, const char* s, format_spec fspec)
{
    int len = 0;
    // A negative precision means no limit. With a limit, no byte beyond it is read, so the string
    // then needs no NUL.
    size_t lim = fspec.precision < 0 ? ~size_t(0) : size_t(fspec.precision);
    while (lim--) {
        char c = *s++;
        if (!c)
            break;
        buf = put_char(buf, c);
        ++len;
    }
    return widen_string(buf, len, fspec);
}

vsp_pos error_string(vsp_pos buf, const char* s, format_spec fspec)
{
    // Eight characters are just enough for "(efault)"; a precision given in the format still cuts
    // the message.
    if (fspec.precision == -1)
        fspec.precision = 8;
    return string_nocheck(buf, s, fspec);
}

// Rejects the lowest 4096 addresses, where a member reached through a null pointer would fall, and
// error codes carried in pointers.
bool is_bad_pointer_value(const void* p)
{
    auto v = reinterpret_cast<unsigned long>(p);
    return v < 4096 || IS_ERR_VALUE(v);
}

const char* check_pointer_msg(const void* p)
{
    if (!p)
        return "(null)";
    if (is_bad_pointer_value(p))
        return "(efault)";
    return nullptr;
}

// A nonzero result means that the message has already been written to *buf, so the caller must not
// print anything more for this argument.
int check_pointer(vsp_pos* buf, const void* p, format_spec fspec)
{
    const char* err = check_pointer_msg(p);
    if (err) {
        *buf = error_string(*buf, err, fspec);
        return -EFAULT;
    }
    return 0;
}

vsp_pos string(vsp_pos buf, const char* s, format_spec fspec)
{
    if (check_pointer(&buf, s, fspec))
        return buf;
    return string_nocheck(buf, s, fspec);
}

void set_field_width(format_spec* fspec, int width)
{
    // The value is stored and read back, because the member may be too narrow for it; a difference
    // shows that it was cut, and the clamped width then takes its place.
    fspec->field_width = width;
    if (WARN_ONCE(fspec->field_width != width, "field width %d too large", width))
        fspec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(format_spec* fspec, int prec)
{
    fspec->precision = prec;
    if (WARN_ONCE(fspec->precision != prec, "precision %d too large", prec))
        fspec->precision = clamp(prec, 0, PRECISION_MAX);
}

// Decodes one piece per call, either a literal run or a conversion, and returns the characters
// consumed. A '*' ends the call early: for "%*d" the first call returns 2 with FORMAT_TYPE_WIDTH,
// the caller stores the argument in fspec, and the second call resumes at 'd' and returns 1. The
// type left in fspec is what tells the calls apart.
int format_decode(const char* fmt, format_spec* fspec)
{
    const char* start = fmt;
    char qualifier;

    if (fspec->type == FORMAT_TYPE_WIDTH) {
        // A negative width argument means left justification in the width of its magnitude.
        if (fspec->field_width < 0) {
            fspec->field_width = -fspec->field_width;
            fspec->flags |= LEFT;
        }
        fspec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (fspec->type == FORMAT_TYPE_PRECISION) {
        if (fspec->precision < 0)
            fspec->precision = 0;
        fspec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    fspec->type = FORMAT_TYPE_NONE;
    while (*fmt && *fmt != '%')
        ++fmt;
    // Literal text before a '%' is returned on its own, so a conversion is decoded only when the
    // call starts at its '%'.
    if (fmt != start || !*fmt)
        return int(fmt - start);

    // Cleared only at a new conversion; the resumed calls above jump past this and keep the flags
    // already read.
    fspec->flags = 0;
    for (;;) {
        ++fmt;
        switch (*fmt) {
        case '-': fspec->flags |= LEFT; continue;
        case '+': fspec->flags |= PLUS; continue;
        case ' ': fspec->flags |= SPACE; continue;
        case '#': fspec->flags |= SPECIAL; continue;
        case '0': fspec->flags |= ZEROPAD; continue;
        default: break;
        }
        // Reached at the first character that is not a flag, since each flag case continues the
        // loop.
        break;
    }

    fspec->field_width = -1;
    if (vsp_isdigit(*fmt)) {
        fspec->field_width = skip_atoi(&fmt);
    } else if (*fmt == '*') {
        fspec->type = FORMAT_TYPE_WIDTH;
        return int(++fmt - start);
    }

precision:
    fspec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (vsp_isdigit(*fmt)) {
            fspec->precision = skip_atoi(&fmt);
            if (fspec->precision < 0)
                fspec->precision = 0;
        } else if (*fmt == '*') {
            fspec->type = FORMAT_TYPE_PRECISION;
            return int(++fmt - start);
        }
    }

qualifier:
    qualifier = 0;
    // The 0x20 bit lets 'L' through along with 'l'. A doubled letter folds into its capital, so
    // "ll" and "L" mean the same and "hh" becomes 'H'.
    if (*fmt == 'h' || (*fmt | 0x20) == 'l' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (qualifier == *fmt) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }

    fspec->base = 10;
    switch (*fmt) {
    case 'c':
        fspec->type = FORMAT_TYPE_CHAR;
        return int(++fmt - start);
    case 's':
        fspec->type = FORMAT_TYPE_STR;
        return int(++fmt - start);
    case 'p':
        fspec->type = FORMAT_TYPE_PTR;
        return int(++fmt - start);
    case '%':
        fspec->type = FORMAT_TYPE_PERCENT_CHAR;
        return int(++fmt - start);
    case 'o':
        fspec->base = 8;
        break;
    case 'x':
        fspec->flags |= SMALL;
        [[fallthrough]];
    case 'X':
        fspec->base = 16;
        break;
    case 'd':
    case 'i':
        fspec->flags |= SIGN;
        break;
    case 'u':
        break;
    default:
        WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
        fspec->type = FORMAT_TYPE_INVALID;
        // The unknown character is not consumed, and format_with ends its output at this type.
        return int(fmt - start);
    }

    // Adding SIGN to an unsigned kind must give its signed partner, so the order of those type
    // constants matters. The kinds without a partner leave the sign to the flag, which number
    // reads itself.
    const u8 sign = fspec->flags & SIGN;
    switch (qualifier) {
    case 'L': fspec->type = FORMAT_TYPE_LONG_LONG; break;
    case 'l': fspec->type = FORMAT_TYPE_ULONG + sign; break;
    case 'z': fspec->type = FORMAT_TYPE_SIZE_T; break;
    case 't': fspec->type = FORMAT_TYPE_PTRDIFF; break;
    case 'H': fspec->type = FORMAT_TYPE_UBYTE + sign; break;
    case 'h': fspec->type = FORMAT_TYPE_USHORT + sign; break;
    default: fspec->type = FORMAT_TYPE_UINT + sign; break;
    }
    return int(++fmt - start);
}

vsp_pos vsp_start(char* buf, size_t size)
{
    // The destination never reaches past the last address.
    const size_t above = ~uintptr_t(0) - reinterpret_cast<uintptr_t>(buf);
    return vsp_pos{buf, size > above ? above : size, 0};
}

// Copies only what fits but advances by the full length, so that count ends as the length of the
// untruncated output.
vsp_pos copy_literal(vsp_pos str, const char* text, int len)
{
    if (char* at = vsp_at(str))
        memcpy(at, text, min(vsp_room(str), size_t(len)));
    return vsp_advance(str, size_t(len));
}

// Width 3 gives two spaces and then c, or c first with LEFT. An absent width of -1 adds none.
vsp_pos put_padded_char(vsp_pos str, char c, format_spec fspec)
{
    int width = fspec.field_width;
    if (!(fspec.flags & LEFT))
        while (--width > 0)
            str = put_char(str, ' ');
    str = put_char(str, c);
    while (--width > 0)
        str = put_char(str, ' ');
    return str;
}

void terminate(vsp_pos str)
{
    // On overflow the NUL takes the last byte: "hello" in a size of 4 leaves "hel". A size of 0
    // writes nothing.
    if (str.size > 0)
        str.start[str.count < str.size ? str.count : str.size - 1] = '\0';
}

namespace {

// The main loop of vsnprintf and bstr_printf; Source hands out the arguments
// (a va_list or a packed buffer) through get<T>(), next_string() and
// put_pointer().
template <typename Source>
int format_with(char* buf, size_t size, const char* fmt, Source& src)
{
    // Declared outside the loop because a width or precision taken from a '*' must survive until
    // the next format_decode call.
    format_spec fspec = {};

    // Catches a negative length converted to size_t; nothing is written in this case, not even a
    // NUL.
    if (WARN_ON_ONCE(size > size_t(INT_MAX)))
        return 0;

    vsp_pos str = vsp_start(buf, size);

    while (*fmt) {
        const char* old_fmt = fmt;
        int read = format_decode(fmt, &fspec);
        fmt += read;

        switch (fspec.type) {
        case FORMAT_TYPE_NONE:
            str = copy_literal(str, old_fmt, read);
            break;
        case FORMAT_TYPE_WIDTH:
            set_field_width(&fspec, src.template get<int>());
            break;
        case FORMAT_TYPE_PRECISION:
            set_precision(&fspec, src.template get<int>());
            break;
        case FORMAT_TYPE_CHAR:
            str = put_padded_char(str, char(src.template get<unsigned char>()), fspec);
            break;
        case FORMAT_TYPE_STR:
            str = string(str, src.next_string(), fspec);
            break;
        case FORMAT_TYPE_PTR:
            str = src.put_pointer(fmt, str, fspec);
            // format_decode stops right after the 'p', so the extension letters are skipped here,
            // together with any letters or digits that touch them.
            while (vsp_isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
            str = put_char(str, '%');
            break;
        case FORMAT_TYPE_INVALID:
            // The size of the unknown argument cannot be told, so no later argument could be
            // fetched correctly.
            goto out;
        default: {
            // Widen to 64 bits by kind: signed kinds (and a signed size) with
            // their sign, the others with zeros.
            unsigned long long num;
            switch (fspec.type) {
            case FORMAT_TYPE_LONG_LONG: num = src.template get<unsigned long long>(); break;
            case FORMAT_TYPE_ULONG: num = src.template get<unsigned long>(); break;
            case FORMAT_TYPE_LONG: num = static_cast<unsigned long long>(src.template get<long>()); break;
            case FORMAT_TYPE_SIZE_T:
                if (fspec.flags & SIGN)
                    num = static_cast<unsigned long long>(src.template get<ssize_t>());
                else
                    num = src.template get<size_t>();
                break;
            case FORMAT_TYPE_PTRDIFF: num = static_cast<unsigned long long>(src.template get<ptrdiff_t>()); break;
            case FORMAT_TYPE_UBYTE: num = src.template get<unsigned char>(); break;
            case FORMAT_TYPE_BYTE: num = static_cast<unsigned long long>(src.template get<signed char>()); break;
            case FORMAT_TYPE_USHORT: num = src.template get<unsigned short>(); break;
            case FORMAT_TYPE_SHORT: num = static_cast<unsigned long long>(src.template get<short>()); break;
            case FORMAT_TYPE_INT: num = static_cast<unsigned long long>(src.template get<int>()); break;
            default: num = src.template get<unsigned int>(); break;
            }
            str = number(str, num, fspec);
        }
        }
    }
out:
    terminate(str);
    return int(str.count);
}

struct va_source {
    va_list ap;

    template <typename T>
    T get()
    {
        if constexpr (sizeof(T) < sizeof(int))
            return T(va_arg(ap, int));  // promoted in the argument list
        else
            return va_arg(ap, T);
    }
    const char* next_string() { return va_arg(ap, const char*); }
    vsp_pos put_pointer(const char* fmt, vsp_pos str, format_spec fspec)
    {
        return pointer(fmt, str, va_arg(ap, void*), fspec);
    }
};

// Items of a packed buffer are aligned naturally, but never beyond 4 bytes.
const char* packed_align(const char* p, size_t item_size)
{
    const size_t a = item_size < 4 ? item_size : 4;
    auto v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<const char*>((v + a - 1) & ~uintptr_t(a - 1));
}

// Reads the arguments strictly in sequence, as each fetch moves args past its item; the format
// must therefore match the one used to fill the buffer.
struct packed_source {
    const char* args;

    template <typename T>
    T get()
    {
        args = packed_align(args, sizeof(T));
        T v;
        if constexpr (sizeof(T) == 8) {
            // Most significant word first, on every processor.
            u32 words[2];
            // Copied rather than dereferenced, because an 8-byte item is only sure of 4-byte
            // alignment.
            memcpy(words, args, sizeof words);
            v = T((u64(words[0]) << 32) | words[1]);
        } else {
            memcpy(&v, args, sizeof v);
        }
        args += sizeof(T);
        return v;
    }
    const char* next_string()
    {
        // Strings lie inline with their NUL and are returned in place, so the buffer must outlive
        // the formatting.
        const char* s = args;
        args += strlen(s) + 1;
        return s;
    }
    vsp_pos put_pointer(const char* fmt, vsp_pos str, format_spec fspec)
    {
        if (packed_pointer_value_only(*fmt))
            return pointer(fmt, str, reinterpret_cast<void*>(get<unsigned long>()), fspec);
        // Rendered when the arguments were saved.
        int len = int(strlen(args));
        str = copy_literal(str, args, len);
        args += len + 1;
        return str;
    }
};

}  // namespace

// Returns the length the full output needs without its NUL, so a result of size or more means that
// it was cut. Working on a copy leaves the caller's args where they were.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    va_source src;
    va_copy(src.ap, args);
    int n = format_with(buf, size, fmt, src);
    va_end(src.ap);
    return n;
}

int bstr_printf(char* buf, size_t size, const char* fmt, const u32* bin_buf)
{
    packed_source src{reinterpret_cast<const char*>(bin_buf)};
    return format_with(buf, size, fmt, src);
}

// Returns the characters really stored: "hello" with a size of 4 makes vsnprintf return 5 and this
// return 3. A size of 0 gives 0.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);
    if (likely(size_t(i) < size))
        return i;
    if (size != 0)
        return int(size - 1);
    return 0;
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int vsprintf(char* buf, const char* fmt, va_list args)
{
    // INT_MAX is the largest size format_with accepts and sets no real bound, so the caller must
    // supply a buffer that holds the whole output and its NUL.
    return vsnprintf(buf, size_t(INT_MAX), fmt, args);
}

int sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size_t(INT_MAX), fmt, args);
    va_end(args);
    return i;
}

EXPORT_SYMBOL(scnprintf);
EXPORT_SYMBOL(snprintf);

}  // namespace orvek
