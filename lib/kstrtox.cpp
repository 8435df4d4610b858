// Number parsing: base detection, digit accumulation with overflow
// detection, and the strict (kstrto) and lenient (simple_strto) families.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/uaccess.h>

#include <limits>

#include "vsprintf_internal.h"

namespace orvek {

// Turns digit text into integers in two stages: the base is settled and a hex prefix skipped, then
// a digit loop returns the digit count with an overflow flag in the same word. The lenient family
// masks the flag off, lets values wrap and reports the stopping point through endp. The strict
// numeric family turns the flag into -ERANGE, accepts nothing after the digits but one newline,
// and stores a result only on success. Narrower strict forms parse wide and then check the
// target's limits, while the user-space forms copy a bounded piece to the stack first.
const char* _parse_integer_fixup_radix(const char* s, unsigned int* base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            // The third character must be a hex digit: "0x1f" becomes base 16, while "0xg" is
            // octal and yields the single digit 0 with "xg" left unread.
            if ((s[1] | 0x20) == 'x' && vsp_isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;  // the '0' itself reads as an octal digit
        } else {
            *base = 10;
        }
    }
    // An explicit base 16 drops the prefix without looking further, so "0x" alone leaves no digits
    // and the strict parser answers -EINVAL.
    if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x')
        s += 2;
    return s;
}

// Stops at the first character that is not a digit of the base, or after max_chars. The return
// value mixes the digit count with KSTRTOX_OVERFLOW, so callers must test or mask the flag before
// using it as a length. With no digits, both the return value and *p are 0.
unsigned int _parse_integer_limit(const char* s, unsigned int base, unsigned long long* p, size_t max_chars)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    while (max_chars--) {
        const unsigned c = static_cast<u8>(*s);
        const unsigned lc = c | 0x20;
        unsigned val;
        if (c >= '0' && c <= '9')
            val = c - '0';
        else if (lc >= 'a' && lc <= 'f')
            val = lc - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        // Only a value with one of its top four bits set can overflow on
        // the next digit of a base up to 16.
        if (unlikely(res & (~0ull << 60))) {
            // Tests the next step without computing it. In base 10, a res of 1844674407370955161
            // still takes the digit 5, but for 6 the quotient drops to 1844674407370955160 and the
            // flag is set.
            if (res > (U64_MAX - val) / base)
                rv |= KSTRTOX_OVERFLOW;
        }
        // Digits are still consumed after an overflow, so the count covers the whole run.
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    return rv;
}

unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* p)
{
    return _parse_integer_limit(s, base, p, size_t(INT_MAX));
}

// The prefix counts towards max_chars: "0x1f" with a limit of 3 gives 1, and with a limit of 2
// gives 0 with endp at startp + 2.
unsigned long long simple_strntoull(const char* startp, size_t max_chars, char** endp, unsigned int base)
{
    unsigned long long result = 0;
    const char* cp = _parse_integer_fixup_radix(startp, &base);
    const size_t prefix_chars = size_t(cp - startp);

    if (prefix_chars < max_chars) {
        unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
        cp += rv & ~KSTRTOX_OVERFLOW;  // values wrap
    } else {
        cp = startp + max_chars;
    }
    if (endp)
        *endp = const_cast<char*>(cp);
    return result;
}

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    return simple_strntoull(cp, size_t(INT_MAX), endp, base);
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    // Negating in unsigned arithmetic is defined for every magnitude, including that of LONG_MIN.
    if (*cp == '-')
        return static_cast<long>(0 - simple_strtoul(cp + 1, endp, base));
    return static_cast<long>(simple_strtoul(cp, endp, base));
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
    // The sign uses up one character of the limit.
    if (*cp == '-')
        return static_cast<long long>(0 - simple_strntoull(cp + 1, size_t(INT_MAX) - 1, endp, base));
    return static_cast<long long>(simple_strntoull(cp, size_t(INT_MAX), endp, base));
}

namespace {

// Accepts no sign, so callers strip it first. On failure *res is left untouched.
int parse_unsigned(const char* s, unsigned int base, unsigned long long* res)
{
    unsigned long long value;
    s = _parse_integer_fixup_radix(s, &base);
    unsigned int rv = _parse_integer(s, base, &value);
    // Comes before rv is used as a length, because the flag shares its word. Overflow also wins
    // over trailing text: "99999999999999999999x" in base 10 gives -ERANGE, not -EINVAL.
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    // One newline may end the text; "12\n\n" and "12 " fail the test that follows.
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

// Parses with the wide parser and stores the value when it lies in
// [lo, hi] of the target type T.
template <typename T, typename Wide>
int parse_ranged(int (*parse)(const char*, unsigned int, Wide*), const char* s, unsigned int base, T* res)
{
    Wide tmp;
    int rv = parse(s, base, &tmp);
    if (rv < 0)
        return rv;
    // For example, u8 accepts 255 and refuses 256, while s8 accepts -128 to 127.
    if (tmp < Wide(std::numeric_limits<T>::min()) || tmp > Wide(std::numeric_limits<T>::max()))
        return -ERANGE;
    *res = T(tmp);
    return 0;
}

}  // namespace

int kstrtoull(const char* s, unsigned int base, unsigned long long* res)
{
    if (s[0] == '+')
        s++;
    return parse_unsigned(s, base, res);
}

// The minus branch bypasses kstrtoull, which would skip a plus, so "-+5" is refused.
int kstrtoll(const char* s, unsigned int base, long long* res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        rv = parse_unsigned(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // A magnitude of 2^63 becomes LLONG_MIN and passes; 2^63 + 1 wraps to the positive 2^63 -
        // 1 and is refused. Zero stays 0, so "-0" is valid.
        if (static_cast<long long>(0 - tmp) > 0)
            return -ERANGE;
        *res = static_cast<long long>(0 - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        // A magnitude of 2^63 or more turns negative in the cast.
        if (static_cast<long long>(tmp) < 0)
            return -ERANGE;
        *res = static_cast<long long>(tmp);
    }
    return 0;
}

// Unsigned forms go through kstrtoull, so a minus sign gives -EINVAL rather than -ERANGE.
int _kstrtoul(const char* s, unsigned int base, unsigned long* res) { return parse_ranged(kstrtoull, s, base, res); }
int _kstrtol(const char* s, unsigned int base, long* res) { return parse_ranged(kstrtoll, s, base, res); }
int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return parse_ranged(kstrtoull, s, base, res); }
int kstrtoint(const char* s, unsigned int base, int* res) { return parse_ranged(kstrtoll, s, base, res); }
int kstrtou16(const char* s, unsigned int base, u16* res) { return parse_ranged(kstrtoull, s, base, res); }
int kstrtos16(const char* s, unsigned int base, s16* res) { return parse_ranged(kstrtoll, s, base, res); }
int kstrtou8(const char* s, unsigned int base, u8* res) { return parse_ranged(kstrtoull, s, base, res); }
int kstrtos8(const char* s, unsigned int base, s8* res) { return parse_ranged(kstrtoll, s, base, res); }

// Looks at the first character, or the first two for on and off, and ignores the rest: "y" and
// "yes\n" both give true.
int kstrtobool(const char* s, bool* res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case 'f': case 'F': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        switch (s[1]) {
        case 'n': case 'N':
            *res = true;
            return 0;
        case 'f': case 'F':
            *res = false;
            return 0;
        }
        break;
    }
    return -EINVAL;
}

namespace {

// Copies at most N bytes of the user text, terminates it and parses it.
// The local buffer passes the hardened user-copy check before the copy; it
// starts zeroed, since the compiler takes the check's const pointer for a
// read of unwritten memory.
template <size_t N, typename Parse>
int kstrto_from_user(const char __user* s, size_t count, Parse parse)
{
    // The extra byte holds the terminator when count equals N.
    char buf[N + 1] = {};
    count = min(count, N);
    __check_object_size(buf, count, false);
    // A nonzero return means some bytes were not copied, so partial text is never parsed.
    if (_copy_from_user(buf, s, count))
        return -EFAULT;
    buf[count] = '\0';
    return parse(buf);
}

}  // namespace

#define KSTRTO_FROM_USER(name, type, chars)                                                        \
    int name##_from_user(const char __user* s, size_t count, unsigned int base, type* res)        \
    {                                                                                              \
        return kstrto_from_user<chars>(s, count, [=](const char* buf) { return name(buf, base, res); }); \
    }

// Each limit has room for a binary digit per bit of the type, a sign and a newline: for u8, 8 + 1
// + 1 = 10.
KSTRTO_FROM_USER(kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul, unsigned long, 34)
KSTRTO_FROM_USER(kstrtol, long, 34)
KSTRTO_FROM_USER(kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8, s8, 10)

#undef KSTRTO_FROM_USER

int kstrtobool_from_user(const char __user* s, size_t count, bool* res)
{
    return kstrto_from_user<3>(s, count, [=](const char* buf) { return kstrtobool(buf, res); });
}

}  // namespace orvek
