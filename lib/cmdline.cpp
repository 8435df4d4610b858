// Integers, ranges, sizes and words of command lines and option lists.
#include <orvek/cmdline.h>
#include <orvek/ctype.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

// Expands "a-b" at *pint into at most n values a, a+1, ... below b; returns
// b - a (in 64 bits: the ends are any two ints). The cursor is left on b,
// which the caller then reads as a number.
long long get_range(char** str, int* pint, int n)
{
    (*str)++;
    int upper_range = int(simple_strtol(*str, nullptr, 0));
    long long inc_counter = (long long)upper_range - *pint;
    for (int x = *pint; n && x < upper_range; x++, n--)
        *pint++ = x;
    return inc_counter;
}

// i + d, held at INT_MAX: a count of numbers in ranges can pass what an
// int holds, and saturates rather than wraps.
int add_count(int i, long long d)
{
    long long sum = (long long)i + d;
    return sum > INT_MAX ? INT_MAX : int(sum);
}

}  // namespace

int get_option(char** str, int* pint)
{
    char* cur = *str;
    if (!cur || !*cur)
        return 0;
    int value;
    // Negated modulo 2^32: "-2147483648" is INT_MIN, with no overflow.
    if (*cur == '-')
        value = int(0u - unsigned(simple_strtoull(++cur, str, 0)));
    else
        value = int(simple_strtoull(cur, str, 0));
    if (pint)
        *pint = value;
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

char* get_options(const char* str, int nints, int* ints)
{
    const bool counting = nints == 0;
    char* cur = const_cast<char*>(str);
    int i = 1;
    while (i < nints || counting) {
        int* pint = counting ? ints : ints + i;
        int res = get_option(&cur, pint);
        if (res == 0)
            break;
        if (res == 3) {
            long long range_nums = get_range(&cur, pint, counting ? 0 : nints - i);
            if (range_nums < 0)
                break;
            // The upper end is read again as the next number.
            i = add_count(i, range_nums - 1);
        }
        i = add_count(i, 1);
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return cur;
}

unsigned long long memparse(const char* ptr, char** retptr)
{
    char* endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
    int shift = 0;
    switch (*endptr) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
    }
    if (shift) {
        ret <<= shift;
        endptr++;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

char* next_arg(char* args, char** param, char** val)
{
    unsigned i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    if (args[i]) {
        args[i] = '\0';
        args += i + 1;
    } else {
        args += i;
    }
    return skip_spaces(args);
}

bool parse_option_str(const char* str, const char* option)
{
    size_t len = strlen(option);
    while (*str) {
        if (!strncmp(str, option, len)) {
            str += len;
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

}  // namespace orvek
