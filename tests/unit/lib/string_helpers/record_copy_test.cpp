// In-line copy and clear of small fixed-size records: every word of the record
// and nothing around it.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/string.h>

namespace {

template <unsigned Words>
struct record {
    unsigned long w[Words];
};

// The record sits between guard words; the copy must leave them alone.
template <unsigned Words>
struct framed {
    unsigned long before;
    record<Words> r;
    unsigned long after;
};

template <unsigned Words>
void check_copy_and_clear()
{
    SCOPED_TRACE(Words);
    framed<Words> src{}, dst{};
    for (unsigned i = 0; i < Words; ++i) {
        src.r.w[i] = 0x9e3779b9ul * (i + 1);
        dst.r.w[i] = ~0ul - i;
    }
    src.before = src.after = 0x1111;
    dst.before = dst.after = 0x2222;
    orvek::copy_record(&dst.r, &src.r);
    EXPECT_EQ(0, std::memcmp(&dst.r, &src.r, sizeof(src.r)));
    EXPECT_EQ(0x2222ul, dst.before);
    EXPECT_EQ(0x2222ul, dst.after);

    orvek::clear_record(&dst.r);
    for (unsigned i = 0; i < Words; ++i)
        EXPECT_EQ(0ul, dst.r.w[i]) << i;
    EXPECT_EQ(0x2222ul, dst.before);
    EXPECT_EQ(0x2222ul, dst.after);
}

TEST(RecordCopy, EverySizeCopiesAndClearsExactlyTheRecord)
{
    // One word, a few, the sizes the kernel uses it for, and the largest.
    check_copy_and_clear<1>();
    check_copy_and_clear<3>();
    check_copy_and_clear<64 / sizeof(unsigned long)>();
    check_copy_and_clear<48 / sizeof(unsigned long)>();
    check_copy_and_clear<128 / sizeof(unsigned long)>();
}

// A record of 32-bit words only (a table of limit pairs), on 4-byte alignment.
TEST(RecordCopy, ArrayOfWordPairs)
{
    struct {
        orvek::u32 before;
        orvek::u32 pairs[3][2];
        orvek::u32 after;
    } src{}, dst{};
    for (unsigned i = 0; i < 3; ++i) {
        src.pairs[i][0] = 0x100u + i;
        src.pairs[i][1] = ~0u - i;
    }
    dst.before = dst.after = 0x2222;
    orvek::copy_record(&dst.pairs, &src.pairs);
    EXPECT_EQ(0, std::memcmp(dst.pairs, src.pairs, sizeof(src.pairs)));
    EXPECT_EQ(0x2222u, dst.before);
    EXPECT_EQ(0x2222u, dst.after);
    orvek::clear_record(&dst.pairs);
    for (auto& pair : dst.pairs)
        EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
    EXPECT_EQ(0x2222u, dst.after);
}

}  // namespace
