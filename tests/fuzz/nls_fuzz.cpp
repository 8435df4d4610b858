// The UTF-8 and UTF-16 conversions on arbitrary input. The first byte
// chooses the direction, the byte order and the output bound; the rest is
// the string. A conversion never writes beyond its bound, and valid input
// that fits round-trips to itself.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/nls.h>

#include "fuzz_support.h"

namespace {

using namespace orvek;

constexpr u8 CANARY = 0xA5;
constexpr size_t SLACK = 16;

utf16_endian order_of(u8 c) { return utf16_endian(c % 3); }

// Whether every unit pairs up and none is 0: such UTF-16 converts exactly.
bool valid_utf16(const u16* u, size_t n, utf16_endian order)
{
    auto get = [order](u16 v) {
        bool swap = order == UTF16_LITTLE_ENDIAN ? cpu_is_big_endian : order == UTF16_BIG_ENDIAN && !cpu_is_big_endian;
        return swap ? u16(v << 8 | v >> 8) : v;
    };
    for (size_t i = 0; i < n; i++) {
        u16 v = get(u[i]);
        if (!v)
            return false;
        if ((v & 0xF800) != 0xD800)
            continue;
        if (v & 0x400 || i + 1 == n || (get(u[i + 1]) & 0xFC00) != 0xDC00)
            return false;
        i++;
    }
    return true;
}

void utf8_to_16(const u8* s, size_t n, utf16_endian order, int bound)
{
    std::vector<u16> out(size_t(bound) + SLACK, 0xA5A5);
    int units = utf8s_to_utf16s(s, int(n), order, out.data(), bound);
    for (size_t i = size_t(bound); i < out.size(); i++)
        if (out[i] != 0xA5A5)
            std::abort();
    if (units == -EINVAL)
        return;
    if (units < 0 || units > bound)
        std::abort();
    // Input without NUL that fit whole comes back byte for byte.
    if (std::memchr(s, 0, n) || units + 2 > bound)
        return;
    std::vector<u8> back(n + SLACK, CANARY);
    int bytes = utf16s_to_utf8s(out.data(), units, order, back.data(), int(n) + 8);
    if (bytes != int(n) || std::memcmp(back.data(), s, n))
        std::abort();
}

void utf16_to_8(const u8* raw, size_t n, utf16_endian order, int bound)
{
    if (n < 2)
        return;
    std::vector<u16> in(n / 2);
    std::memcpy(in.data(), raw, in.size() * 2);
    std::vector<u8> out(size_t(bound) + SLACK, CANARY);
    int bytes = utf16s_to_utf8s(in.data(), int(in.size()), order, out.data(), bound);
    if (bytes < 0 || bytes > bound)
        std::abort();
    for (size_t i = size_t(bound); i < out.size(); i++)
        if (out[i] != CANARY)
            std::abort();
    if (!valid_utf16(in.data(), in.size(), order) || bytes + 4 > bound)
        return;
    std::vector<u16> back(in.size() + SLACK);
    int units = utf8s_to_utf16s(out.data(), bytes, order, back.data(), int(in.size()) + 4);
    if (units != int(in.size()) || std::memcmp(back.data(), in.data(), in.size() * 2))
        std::abort();
}

}  // namespace

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return -1;
    u8 c = data[0];
    std::vector<u8> s(data + 1, data + size);
    // Bounds from tiny to ample.
    int bound = (c >> 3) ? int(c >> 3) : int(size) * 4;
    if (c & 4)
        utf16_to_8(s.data(), s.size(), order_of(c & 3), bound);
    else
        utf8_to_16(s.data(), s.size(), order_of(c & 3), bound);
    return 0;
}
