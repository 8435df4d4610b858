// TODO(interim): number parsing, until the formatted-scanning code with its
// full set of kstrto* forms replaces this file.
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>

namespace orvek {

namespace {

// Parses numbers in small steps: the base is settled and a hex prefix skipped, digits are gathered
// along with an overflow flag, and the callers decide what to do with the rest. The simple_
// functions ignore the flag and report where reading stopped. The kstrto functions return an error
// for overflow, missing digits or trailing text, and store a result only on success.
const char* fixup_radix(const char* s, unsigned int* base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            *base = (tolower(s[1]) == 'x' && isxdigit(s[2])) ? 16 : 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
        s += 2;
    return s;
}

// Gives 16 for anything that is not a hex digit, the terminator included. As 16 is not below any
// base up to 16, one comparison ends the digit loop.
int digit_value(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    if (isdigit(c))
        return c - '0';
    c = static_cast<unsigned char>(tolower(c));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 16;
}

// Reads digits of the base; returns their count and whether the value overflowed.
unsigned parse_integer(const char* s, unsigned int base, unsigned long long* p, bool* overflow)
{
    unsigned long long res = 0;
    unsigned n = 0;
    *overflow = false;
    for (;; ++n) {
        int v = digit_value(s[n]);
        // Also stops at digits too large for the base: "129" in base 8 gives two digits and the
        // value 10.
        if (v >= int(base))
            break;
        // The flag stays set once raised, and the loop runs on so that n counts the whole digit
        // run.
        if (__builtin_mul_overflow(res, base, &res) || __builtin_add_overflow(res, unsigned(v), &res))
            *overflow = true;
    }
    *p = res;
    return n;
}

}  // namespace

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    cp = fixup_radix(cp, &base);
    unsigned long long result;
    bool overflow;
    cp += parse_integer(cp, base, &result, &overflow);
    if (endp)
        *endp = const_cast<char*>(cp);
    return result;
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -static_cast<long>(simple_strtoul(cp + 1, endp, base));
    return static_cast<long>(simple_strtoul(cp, endp, base));
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -static_cast<long long>(simple_strtoull(cp + 1, endp, base));
    return static_cast<long long>(simple_strtoull(cp, endp, base));
}

int kstrtoull(const char* s, unsigned int base, unsigned long long* res)
{
    if (s[0] == '+')
        s++;
    s = fixup_radix(s, &base);
    unsigned long long v;
    bool overflow;
    unsigned n = parse_integer(s, base, &v, &overflow);
    if (n == 0)
        return -EINVAL;
    // Checked before the trailing text, so an overflowing number followed by junk reports -ERANGE.
    if (overflow)
        return -ERANGE;
    s += n;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}

int kstrtouint(const char* s, unsigned int base, unsigned int* res)
{
    unsigned long long v;
    int rv = kstrtoull(s, base, &v);
    if (rv < 0)
        return rv;
    // 4294967295 passes and 4294967296 is refused, instead of being cut down to 0 by the cast.
    if (v > UINT_MAX)
        return -ERANGE;
    *res = static_cast<unsigned int>(v);
    return 0;
}

}  // namespace orvek
