// The formatting and number-parsing helpers of programs on fuzzed input.
//
// Control byte bit 0 clear: bpf_snprintf on a fuzzed format, output size
// and up to twelve arguments, packed into the last of the three per-CPU
// areas (the two below are held), so that AddressSanitizer reports any
// byte read or written past its 512 bytes. An argument is a number or,
// when its kind byte says so, the address of a byte in a fuzzed string
// pool; numbers stay below the kernel window, so the pointer forms given
// one read nothing. The result is checked against the check-time walk of
// the same format: both accept it or both refuse it with -EINVAL, and the
// output is terminated within its size.
//
// Bit 0 set: bpf_strtol and bpf_strtoul on the rest of the input with
// fuzzed flags, against a reference parser written here from the rules
// (white space, sign, base prefix, 63 bytes seen, 64-bit overflow, the
// 32-bit ranges of the results).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr size_t MAX_FORMAT = 300;
constexpr size_t POOL_SIZE = 64;

// The pool lies with the image's statics, in the kernel window. Its
// addresses are its first POOL_SIZE bytes; the zero tail behind them ends
// every string and holds the 16 bytes an IPv6 address needs.
char string_pool[POOL_SIZE + 16];

u64 arg_of(const void* p) { return u64(uintptr_t(p)); }

void fuzz_snprintf(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    static const u32 out_sizes[] = {0, 1, 7, 64, 600};
    const u32 out_size = out_sizes[data[0] % 5];
    data++;
    size--;

    // The format: up to its zero byte, in a block of exactly its size.
    size_t fmt_len = strnlen(reinterpret_cast<const char*>(data), min(size, MAX_FORMAT));
    std::vector<char> fmt(data, data + fmt_len);
    fmt.push_back('\0');
    data += min(fmt_len + 1, size);
    size -= min(fmt_len + 1, size);

    // The pool, then the arguments: a kind byte and eight value bytes each.
    memset(string_pool, 0, sizeof(string_pool));
    size_t pool_len = min(size, POOL_SIZE);
    memcpy(string_pool, data, pool_len);
    data += pool_len;
    size -= pool_len;
    std::vector<u64> args;
    while (size >= 9 && args.size() < MAX_BPRINTF_VARARGS) {
        u64 v;
        memcpy(&v, data + 1, 8);
        if (data[0] & 1)
            v = (v & 0xffffffff00000000ull) | u32(uintptr_t(string_pool + (v % POOL_SIZE)));
        else
            v &= 0xffffffff00000fffull;
        args.push_back(v);
        data += 9;
        size -= 9;
    }

    bpf_bprintf_data check = {.bin_args = nullptr, .get_bin_args = false};
    int check_err = bpf_bprintf_prepare(fmt.data(), u32(fmt.size()), nullptr, u32(args.size()), &check);

    static const u64 one = 1;
    bpf_bprintf_data held[2];
    for (auto& h : held) {
        h = {.bin_args = nullptr, .get_bin_args = true};
        if (bpf_bprintf_prepare("%d", 3, &one, 1, &h))
            abort();
    }
    std::vector<char> out(out_size ? out_size : 1, '\xee');
    s64 ret = s64(bpf_snprintf(out_size ? arg_of(out.data()) : 0, out_size, arg_of(fmt.data()),
                               args.empty() ? 0 : arg_of(args.data()), args.size() * 8));
    for (auto& h : held)
        bpf_bprintf_cleanup(&h);

    if (check_err == -EINVAL) {
        // The helper copies the strings into its buffer as it walks the
        // format, so a buffer that fills before the walk reaches the
        // refused conversion ends it first (-ENOSPC).
        if (ret != -EINVAL && ret != -ENOSPC) {
            fprintf(stderr, "the check refused the format, the helper returned %lld\n", (long long)ret);
            abort();
        }
        return;
    }
    if (check_err) {
        fprintf(stderr, "the check walk failed with %d\n", check_err);
        abort();
    }
    if (ret == -ENOSPC)
        return;
    if (ret < 1) {
        fprintf(stderr, "a checked format failed with %lld\n", (long long)ret);
        abort();
    }
    if (out_size && memchr(out.data(), 0, min<u64>(u64(ret), out_size)) == nullptr) {
        fprintf(stderr, "the output is not terminated within its size\n");
        abort();
    }
    // A level left taken would make the next input's helper call busy.
    bpf_bprintf_data all[3];
    for (auto& a : all) {
        a = {.bin_args = nullptr, .get_bin_args = true};
        if (bpf_bprintf_prepare("%d", 3, &one, 1, &a))
            abort();
    }
    for (auto& a : all)
        bpf_bprintf_cleanup(&a);
}

// The reference: the consumed count and the value, or an error.
struct parsed {
    long long ret;
    bool negative;
    u64 value;
};

bool is_space(u8 c) { return (c >= 9 && c <= 13) || c == ' ' || c == 0xa0; }

int digit_of(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return 99;
}

parsed reference_parse(const u8* buf, size_t len, u64 flags)
{
    unsigned base = unsigned(flags & 0x1f);
    if (!len || (flags & ~u64(0x1f)) || (base != 0 && base != 8 && base != 10 && base != 16))
        return {-EINVAL, false, 0};
    size_t i = 0;
    while (i < len && is_space(buf[i]))
        i++;
    bool negative = i < len && buf[i] == '-';
    if (negative)
        i++;
    if (i == len)
        return {-EINVAL, false, 0};
    u8 t[66] = {};
    memcpy(t, buf + i, min<size_t>(len - i, 63));
    size_t j = 0;
    if (base == 0)
        base = t[0] != '0' ? 10 : ((t[1] | 0x20) == 'x' && digit_of(t[2]) < 16) ? 16 : 8;
    if (base == 16 && t[0] == '0' && (t[1] | 0x20) == 'x')
        j = 2;
    u64 v = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; t[j] && digit_of(t[j]) < int(base); j++, digits++) {
        u64 next;
        if (__builtin_mul_overflow(v, u64(base), &next) || __builtin_add_overflow(next, u64(digit_of(t[j])), &next))
            overflow = true;
        v = next;
    }
    if (overflow)
        return {-ERANGE, false, 0};
    if (!digits)
        return {-EINVAL, false, 0};
    return {(long long)(i + j), negative, v};
}

void fuzz_strtox(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static const u64 flag_choices[] = {0, 8, 10, 16, 2, 0x20, u64(1) << 32, 0x1f};
    const u64 flags = flag_choices[data[0] % 8];
    data++;
    size--;
    std::vector<u8> buf(data, data + size);  // exactly the input: reads past it are reported
    parsed p = reference_parse(buf.data(), buf.size(), flags);

    long long want_l = p.ret, want_ul = p.ret;
    s64 val_l = 0;
    u64 val_ul = 0;
    if (p.ret >= 0) {
        if (p.negative) {
            want_ul = -EINVAL;
            if (p.value > (u64(1) << 31))
                want_l = -ERANGE;
            else
                val_l = -s64(p.value);
        } else {
            if (p.value > 0x7fffffffull)
                want_l = -ERANGE;
            else
                val_l = s64(p.value);
            if (p.value > 0xffffffffull)
                want_ul = -ERANGE;
            else
                val_ul = p.value;
        }
    }
    alignas(8) s64 res_l = 0x55;
    alignas(8) u64 res_ul = 0x55;
    const u64 ptr = buf.empty() ? 0 : arg_of(buf.data());
    long long got_l = s64(bpf_strtol(ptr, buf.size(), flags, arg_of(&res_l), 0));
    long long got_ul = s64(bpf_strtoul(ptr, buf.size(), flags, arg_of(&res_ul), 0));
    if (got_l != want_l || res_l != (want_l >= 0 ? val_l : 0) || got_ul != want_ul ||
        res_ul != (want_ul >= 0 ? val_ul : 0)) {
        fprintf(stderr, "strtol %lld/%lld (reference %lld/%lld), strtoul %lld/%llu (reference %lld/%llu)\n", got_l,
                (long long)res_l, want_l, (long long)val_l, got_ul, (unsigned long long)res_ul, want_ul,
                (unsigned long long)val_ul);
        abort();
    }
}

}  // namespace
}  // namespace orvek

namespace fuzz {

int test_one_input(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        orvek::fuzz_strtox(data + 1, size - 1);
    else
        orvek::fuzz_snprintf(data + 1, size - 1);
    return 0;
}

}  // namespace fuzz
