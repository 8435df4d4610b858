// The LZO library over mutated input. The first byte picks the mode and the
// next two the output capacity:
//   0: the rest decoded as a stream, as it is;
//   1: the rest decoded behind the lzo-rle header;
//   2, 3: the rest compressed by the bounded compressor (plain LZO1X or
//      lzo-rle) into that capacity (modulo the exact size plus 20); a
//      stream that fits is the unbounded compressor's and decodes back to
//      the input.
// Every buffer is a heap block of exactly its size, so AddressSanitizer
// reports any read or write past an end; the decoder's produced length
// stays within the capacity.
#include <orvek/lzo.h>

#include <vector>

#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr size_t max_input = 1 << 17;

void decode(const uint8_t* data, size_t size, size_t capacity, bool header)
{
    size_t len = size + (header ? 2 : 0);
    std::unique_ptr<u8[]> in(new u8[len ? len : 1]);
    if (header) {
        in[0] = 0x11;
        in[1] = 0x01;
    }
    memcpy(in.get() + (header ? 2 : 0), data, size);
    std::unique_ptr<u8[]> out(new u8[capacity ? capacity : 1]);
    size_t produced = capacity;
    int ret = lzo1x_decompress_safe(in.get(), len, out.get(), &produced);
    if (produced > capacity)
        __builtin_trap();
    if (ret == LZO_E_OK || ret == LZO_E_INPUT_NOT_CONSUMED) {
        // The same stream decodes the same way into a roomier buffer.
        std::vector<u8> again(capacity + 64);
        size_t n = again.size();
        if (lzo1x_decompress_safe(in.get(), len, again.data(), &n) != ret || n != produced ||
            memcmp(again.data(), out.get(), produced))
            __builtin_trap();
    }
}

void round_trip(const uint8_t* data, size_t size, size_t capacity, int version)
{
    static std::vector<u16> wrkmem(LZO1X_1_MEM_COMPRESS / 2);
    std::unique_ptr<u8[]> in(new u8[size ? size : 1]);
    memcpy(in.get(), data, size);
    std::vector<u8> full(lzo1x_worst_compress(size));
    size_t full_len = 0;
    if (lzogeneric1x_1_compress(in.get(), size, full.data(), &full_len, wrkmem.data(), version) != LZO_E_OK ||
        full_len > full.size())
        __builtin_trap();
    capacity %= full_len + 20;
    std::unique_ptr<u8[]> out(new u8[capacity ? capacity : 1]);
    size_t len = capacity;
    int ret = lzogeneric1x_1_compress_safe(in.get(), size, out.get(), &len, wrkmem.data(), version);
    if (ret == LZO_E_OUTPUT_OVERRUN) {
        if (capacity >= full_len + 16)
            __builtin_trap();
        return;
    }
    if (ret != LZO_E_OK || len != full_len || memcmp(out.get(), full.data(), len))
        __builtin_trap();
    std::unique_ptr<u8[]> back(new u8[size ? size : 1]);
    size_t produced = size;
    std::unique_ptr<u8[]> stream(new u8[len]);
    memcpy(stream.get(), out.get(), len);
    if (lzo1x_decompress_safe(stream.get(), len, back.get(), &produced) != LZO_E_OK || produced != size ||
        memcmp(back.get(), in.get(), size))
        __builtin_trap();
}

}  // namespace
}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 3 || size > orvek::max_input)
        return -1;
    const size_t capacity = size_t(data[1]) | size_t(data[2]) << 8;
    switch (data[0] & 3) {
    case 0:
        orvek::decode(data + 3, size - 3, capacity, false);
        break;
    case 1:
        orvek::decode(data + 3, size - 3, capacity, true);
        break;
    default:
        orvek::round_trip(data + 3, size - 3, capacity, data[0] & 1);
        break;
    }
    return 0;
}
