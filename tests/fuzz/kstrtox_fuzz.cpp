// The number parsers over a mutated string in each base callers use: the
// strict kstrto family at every width, the boolean parser and the lenient
// simple_strto family, whose end pointer must stay inside the string.
#include <orvek/kstrtox.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

void check_end(const char* s, const char* end)
{
    if (end < s || end > s + strlen(s))
        __builtin_trap();
}

}  // namespace

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 256)
        return -1;
    static constexpr unsigned bases[] = {0, 8, 10, 16};
    unsigned base = bases[data[0] % 4];
    auto str = fuzz::exact_str(data + 1, size - 1);
    const char* s = str.get();

    unsigned long long ull;
    long long ll;
    unsigned long ul;
    long l;
    unsigned int ui;
    int i;
    u16 u16v;
    s16 s16v;
    u8 u8v;
    s8 s8v;
    bool b;
    int r_ull = kstrtoull(s, base, &ull);
    int r_ll = kstrtoll(s, base, &ll);
    (void)kstrtoul(s, base, &ul);
    (void)kstrtol(s, base, &l);
    int r_ui = kstrtouint(s, base, &ui);
    (void)kstrtoint(s, base, &i);
    (void)kstrtou16(s, base, &u16v);
    (void)kstrtos16(s, base, &s16v);
    int r_u8 = kstrtou8(s, base, &u8v);
    (void)kstrtos8(s, base, &s8v);
    (void)kstrtobool(s, &b);
    // A narrower parse succeeds only where the widest one does, with the
    // same value.
    if (r_ui == 0 && (r_ull != 0 || ull != ui))
        __builtin_trap();
    if (r_u8 == 0 && (r_ull != 0 || ull != u8v))
        __builtin_trap();
    if (r_ll == 0 && r_ull == 0 && ll >= 0 && (unsigned long long)ll != ull)
        __builtin_trap();

    char* end;
    simple_strtoull(s, &end, base);
    check_end(s, end);
    simple_strtoll(s, &end, base);
    check_end(s, end);
    simple_strtoul(s, &end, base);
    check_end(s, end);
    simple_strtol(s, &end, base);
    check_end(s, end);
    simple_strntoull(s, data[0] / 4, &end, base);
    check_end(s, end);
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
