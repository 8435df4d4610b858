// Byte, element and record FIFOs: capacities, wrap-around of data, headers
// and positions.
#include <cerrno>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/kfifo.h>

namespace {

// Checks capacity, copying and record handling of the FIFO against small buffers whose contents
// can be predicted. The positions run freely through 32 bits and are reduced to a buffer offset on
// use, so the tests set them directly to reach the buffer's end or the counter's wrap at once.
// Plain transfers are shortened to the room or data there is, while a record is stored whole with
// its length header or not at all. A random run compares the FIFO with a deque to cover mixed
// sequences.
TEST(Kfifo, CapacitiesRoundToPowersOfTwo)
{
    orvek::kfifo f;
    ASSERT_EQ(orvek::__kfifo_alloc(&f, 5, 1, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::kfifo_size(&f), 8u);
    orvek::__kfifo_free(&f);
    EXPECT_EQ(f.buffer, nullptr);
    // Fewer than two elements are refused, and the failed call leaves no buffer and a zero mask.
    for (unsigned n : {0u, 1u}) {
        EXPECT_EQ(orvek::__kfifo_alloc(&f, n, 1, orvek::GFP_KERNEL), -EINVAL);
        EXPECT_EQ(f.buffer, nullptr);
        EXPECT_EQ(f.mask, 0u);
    }
    // 0x10000000 * 64 is 2 to the power 34, more than a 32-bit size can hold.
    EXPECT_EQ(orvek::__kfifo_alloc(&f, 0x10000000, 64, orvek::GFP_KERNEL), -ENOMEM) << "size overflows";
    EXPECT_EQ(f.buffer, nullptr);

    alignas(4) static unsigned char mem[100];
    // A given buffer cannot grow, so its capacity is rounded down, whereas the allocating form
    // above rounds 5 up to 8.
    EXPECT_EQ(orvek::__kfifo_init(&f, mem, 100, 4), 0);
    EXPECT_EQ(orvek::kfifo_size(&f), 16u) << "25 elements round down to 16";
    EXPECT_EQ(orvek::__kfifo_init(&f, mem, 64, 4), 0);
    EXPECT_EQ(orvek::kfifo_size(&f), 16u);
    // 7 / 4 leaves one element, too few for a ring. The mask set by the previous call is cleared
    // as well.
    EXPECT_EQ(orvek::__kfifo_init(&f, mem, 7, 4), -EINVAL);
    EXPECT_EQ(f.mask, 0u);
}

TEST(Kfifo, ElementWriteWrapsAroundTheEnd)
{
    orvek::kfifo f;
    int mem[8];
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, sizeof(int)), 0);
    f.in_pos = f.out_pos = 5;
    int in[6] = {10, 11, 12, 13, 14, 15};
    // Three elements fit in slots 5 to 7 and the other three continue in slots 0 to 2.
    EXPECT_EQ(orvek::__kfifo_in(&f, in, 6), 6u);
    EXPECT_EQ(mem[5], 10);
    EXPECT_EQ(mem[7], 12);
    EXPECT_EQ(mem[0], 13);
    EXPECT_EQ(mem[2], 15);
    EXPECT_EQ(orvek::__kfifo_in(&f, in, 6), 2u) << "cut to the free room";
    int out[8] = {};
    // Peeking copies without consuming, so the length is still 8 and the full read below starts
    // again at 10.
    EXPECT_EQ(orvek::__kfifo_out_peek(&f, out, 3), 3u);
    EXPECT_EQ(orvek::kfifo_len(&f), 8u);
    EXPECT_EQ(orvek::__kfifo_out(&f, out, 8), 8u);
    EXPECT_EQ(std::vector<int>(out, out + 8), (std::vector<int>{10, 11, 12, 13, 14, 15, 10, 11}));
    EXPECT_TRUE(orvek::kfifo_is_empty(&f));
    EXPECT_EQ(orvek::__kfifo_out(&f, out, 1), 0u);
}

TEST(Kfifo, PositionsWrapPast32Bits)
{
    orvek::kfifo f;
    unsigned char mem[16];
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, 1), 0);
    f.in_pos = 1;
    f.out_pos = 0xFFFFFFFEu;
    // Unsigned subtraction gives 1 - 0xFFFFFFFE = 3 modulo 2 to the power 32, so the length holds
    // although in_pos is the smaller number.
    EXPECT_EQ(orvek::kfifo_len(&f), 3u);
    EXPECT_EQ(orvek::kfifo_avail(&f), 13u);
}

// A bounded random producer/consumer run against a deque, for a FIFO sized
// by a power of two and one built over a buffer that is not.
TEST(Kfifo, RandomTrafficMatchesAQueue)
{
    // 100 rounds down to 64, so both buffers hold 64 bytes, the limit used in the check below. The
    // size also seeds the generator, which makes a run repeatable.
    for (unsigned bytes : {64u, 100u}) {
        std::mt19937 rng(bytes);
        std::vector<unsigned char> mem(bytes);
        orvek::kfifo f;
        ASSERT_EQ(orvek::__kfifo_init(&f, mem.data(), bytes, 1), 0);
        f.in_pos = f.out_pos = 0xFFFFFFF0u;  // cross the 32-bit wrap on the way
        std::deque<unsigned char> model;
        unsigned char next = 0;
        for (int step = 0; step < 2000; step++) {
            std::vector<unsigned char> buf(rng() % 40);
            if (rng() % 2) {
                for (auto& b : buf)
                    b = next++;
                unsigned n = orvek::__kfifo_in(&f, buf.data(), buf.size());
                ASSERT_EQ(n, std::min<size_t>(buf.size(), 64 - model.size()));
                model.insert(model.end(), buf.begin(), buf.begin() + n);
                // Takes back the values of refused bytes so the stream stays consecutive. If 10 of
                // 30 bytes are accepted, next steps back by 20.
                next = static_cast<unsigned char>(next - (buf.size() - n));
            } else {
                unsigned n = orvek::__kfifo_out(&f, buf.data(), buf.size());
                ASSERT_EQ(n, std::min(buf.size(), model.size()));
                for (unsigned i = 0; i < n; i++) {
                    ASSERT_EQ(buf[i], model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(orvek::kfifo_len(&f), model.size());
        }
    }
}

TEST(KfifoRecords, HeadersWrapAndShortReadsDropTheRest)
{
    orvek::kfifo f;
    unsigned char mem[16];
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, 1), 0);
    f.in_pos = f.out_pos = 15;  // the 2-byte header straddles the end
    const char rec[] = "abcdefghij";
    EXPECT_EQ(orvek::__kfifo_in_r(&f, rec, 10, 2), 10u);
    EXPECT_EQ(mem[15], 10);
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(orvek::__kfifo_len_r(&f, 2), 10u);
    EXPECT_EQ(orvek::__kfifo_in_r(&f, rec, 3, 2), 0u) << "a whole record or nothing";
    // The first record took 12 of 16 bytes. Three more with a header need 5, but two need exactly
    // the 4 that are left.
    EXPECT_EQ(orvek::__kfifo_in_r(&f, rec, 2, 2), 2u);
    EXPECT_TRUE(orvek::kfifo_is_full(&f));
    char out[16] = {};
    EXPECT_EQ(orvek::__kfifo_out_peek_r(&f, out, 16, 2), 10u);
    // A short read still consumes the whole record, so the next read starts at the following
    // header.
    EXPECT_EQ(orvek::__kfifo_out_r(&f, out, 4, 2), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(orvek::__kfifo_out_r(&f, out, 16, 2), 2u) << "the other 6 bytes were dropped";
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(orvek::__kfifo_out_r(&f, out, 16, 2), 0u);

    // 10 bytes need 12 with the header: 11 free bytes are not enough.
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, 1), 0);
    // Initialising put both positions back to 0, so this leaves 5 bytes in use and 11 free.
    f.in_pos = 5;
    EXPECT_EQ(orvek::kfifo_avail(&f), 11u);
    EXPECT_EQ(orvek::__kfifo_in_r(&f, rec, 10, 2), 0u);
    f.out_pos = 5;
    EXPECT_EQ(orvek::__kfifo_in_r(&f, rec, 9, 1), 9u);
    // Skipping reads the length from the header and moves past 1 + 9 bytes, from 5 to 15.
    orvek::__kfifo_skip_r(&f, 1);
    EXPECT_EQ(f.out_pos, 15u);
    // The limit is the largest length the header can state, 255 for one byte and 65535 for two.
    // Smaller lengths pass unchanged.
    EXPECT_EQ(orvek::__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(orvek::__kfifo_max_r(70000, 2), 65535u);
    EXPECT_EQ(orvek::__kfifo_max_r(7, 2), 7u);
}

}  // namespace
