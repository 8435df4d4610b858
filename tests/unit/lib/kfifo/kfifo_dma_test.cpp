// The DMA forms of the FIFO: the free or filled part of the ring as
// scatterlist entries, with a simulated transfer through them.
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/kfifo.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>

#include "../page_memory.h"

namespace {

using entries = std::vector<std::pair<size_t, unsigned>>;  // (byte offset in the buffer, length)

// A FIFO over a page-aligned static buffer of the image (linear mapping).
class KfifoDma : public ::testing::Test {
protected:
    // Checks that free or filled ring space is described correctly as scatterlist entries, at most
    // two per request because a ring wraps once. A test places the positions, calls a prepare
    // function, moves bytes through the entries as a device would, and then advances the position
    // itself or calls the finish function of the record forms. Prepare leaves the positions alone,
    // so a transfer only counts after that last step. The table is reset before each test, which
    // lets a test see that an entry was not filled.
    void SetUp() override { orvek::sg_init_table(sg_, NENTS); }

    void init(unsigned bytes, unsigned esize, unsigned in, unsigned out)
    {
        // Initialising resets both positions, so they are set afterwards. They are running element
        // counts, not buffer offsets: with 64 elements, position 70 means offset 6.
        ASSERT_EQ(orvek::__kfifo_init(&f_, mem_, bytes, esize), 0);
        f_.in_pos = in;
        f_.out_pos = out;
    }
    // The first n entries, as offsets into the buffer.
    entries described(unsigned n) const
    {
        entries got;
        // Subtracting the buffer's start only makes sense for a FIFO built over mem_. The test
        // with its own page block compares pages and offsets instead.
        for (unsigned k = 0; k < n; ++k)
            got.emplace_back(static_cast<char*>(orvek::sg_virt(&sg_[k])) - mem_, sg_[k].length);
        return got;
    }
    // Stands in for a device writing bytes through the first n entries.
    void device_writes(unsigned n, const std::string& bytes)
    {
        size_t done = 0;
        for (unsigned k = 0; k < n && done < bytes.size(); ++k) {
            // The entries may offer more room than there are bytes, as when a short record is
            // written into a larger prepared space.
            size_t len = std::min<size_t>(sg_[k].length, bytes.size() - done);
            std::memcpy(orvek::sg_virt(&sg_[k]), bytes.data() + done, len);
            done += len;
        }
        // Fails the test if the entries were too small to take the whole string.
        ASSERT_EQ(done, bytes.size());
    }
    std::string device_reads(unsigned n) const
    {
        std::string out;
        for (unsigned k = 0; k < n; ++k)
            out.append(static_cast<const char*>(orvek::sg_virt(&sg_[k])), sg_[k].length);
        return out;
    }

    static constexpr unsigned NENTS = 4;
    // Page alignment keeps the buffer within one page, so a split in the entries comes from the
    // ring's end. The array is static, so its contents carry over between tests.
    alignas(4096) static inline char mem_[4096];
    orvek::kfifo f_{};
    orvek::scatterlist sg_[NENTS];
};

struct prepare_case {
    const char* what;
    bool in;  // the free part (else the filled part)
    // bytes is the buffer size in bytes, while the positions and len count elements. The expected
    // entries are in bytes again.
    unsigned bytes, esize, in_pos, out_pos, len;
    entries want;
};
// GoogleTest finds this by overload and prints the case's name on failure instead of its raw
// bytes.
void PrintTo(const prepare_case& c, std::ostream* os) { *os << c.what; }

class KfifoDmaPrepare : public KfifoDma, public ::testing::WithParamInterface<prepare_case> {};

TEST_P(KfifoDmaPrepare, DescribesThePartOfTheRing)
{
    const prepare_case& c = GetParam();
    init(c.bytes, c.esize, c.in_pos, c.out_pos);
    unsigned n = c.in ? orvek::__kfifo_dma_in_prepare(&f_, sg_, NENTS, c.len)
                      : orvek::__kfifo_dma_out_prepare(&f_, sg_, NENTS, c.len);
    EXPECT_EQ(described(n), c.want) << c.what;
    EXPECT_EQ(f_.in_pos, c.in_pos) << "positions are the caller's to advance";
    EXPECT_EQ(f_.out_pos, c.out_pos);
}

// Offsets come from the position modulo the ring size. In "cut to the free part", 70 - 10 = 60
// bytes are used, so 4 are free at 70 - 64 = 6. With 4-byte elements the ring has 16: position 14
// is byte 56, two elements (8 bytes) reach the end, and the other three (12 bytes) start at 0. For
// "out", 18 - 15 = 3 elements are filled, one before the end and two after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KfifoDmaPrepare,
    ::testing::Values(
        prepare_case{"in, no wrap", true, 64, 1, 0, 0, 10, {{0, 10}}},
        prepare_case{"in, wraps into two entries", true, 64, 1, 60, 60, 10, {{60, 4}, {0, 6}}},
        prepare_case{"in, cut to the free part", true, 64, 1, 70, 10, 100, {{6, 4}}},
        prepare_case{"in, full", true, 64, 1, 64, 0, 10, {}},
        prepare_case{"in, elements of 4 bytes", true, 64, 4, 14, 14, 5, {{56, 8}, {0, 12}}},
        prepare_case{"in, the whole ring from a wrapped position", true, 64, 1, 0xfffffff0u, 0xfffffff0u, 64,
                     {{48, 16}, {0, 48}}},
        prepare_case{"out, wraps into two entries", false, 64, 1, 70, 60, 100, {{60, 4}, {0, 6}}},
        prepare_case{"out, cut to what is asked", false, 64, 1, 70, 60, 3, {{60, 3}}},
        prepare_case{"out, empty", false, 64, 1, 5, 5, 10, {}},
        prepare_case{"out, elements of 4 bytes", false, 64, 4, 18, 15, 16, {{60, 4}, {0, 8}}}),
    [](const ::testing::TestParamInfo<prepare_case>& info) { return "case" + std::to_string(info.index); });

TEST_F(KfifoDma, ATransferThroughTheEntriesIsReadBackInOrder)
{
    init(64, 1, 50, 50);
    std::string data = "0123456789abcdefghij";
    // From offset 50 there are 14 bytes to the end, so the 20 bytes split into 14 and 6.
    unsigned n = orvek::__kfifo_dma_in_prepare(&f_, sg_, NENTS, unsigned(data.size()));
    ASSERT_EQ(n, 2u);
    device_writes(n, data);
    // The plain form has no finish call in this test. Until the position moves, the FIFO does not
    // count the new bytes as data.
    f_.in_pos += unsigned(data.size());
    char out[32] = {};
    EXPECT_EQ(orvek::__kfifo_out(&f_, out, sizeof out), data.size());
    EXPECT_EQ(std::string(out, data.size()), data);

    ASSERT_EQ(orvek::__kfifo_in(&f_, "wrapped text", 12), 12u);  // across the end again (positions 70..81)
    n = orvek::__kfifo_dma_out_prepare(&f_, sg_, NENTS, 64);
    EXPECT_EQ(device_reads(n), "wrapped text");
}

TEST_F(KfifoDma, EntryLimit)
{
    init(64, 1, 60, 60);
    // Ten bytes from offset 60 would need two entries. With one allowed, the result is shortened
    // to the 4 bytes before the end.
    EXPECT_EQ(orvek::__kfifo_dma_in_prepare(&f_, sg_, 1, 10), 1u);
    EXPECT_EQ(described(1), (entries{{60, 4}})) << "only the piece up to the buffer's end";
    EXPECT_EQ(orvek::sg_page(&sg_[1]), nullptr) << "the next entry is left alone";
    EXPECT_EQ(orvek::__kfifo_dma_in_prepare(&f_, sg_, 0, 10), 0u);
    EXPECT_EQ(orvek::__kfifo_dma_out_prepare(&f_, sg_, 0, 10), 0u);
    // The record forms halt on an empty table where the plain ones return 0. The death test runs
    // the call in a child process, so the FIFO here is unaffected.
    EXPECT_DEATH(orvek::__kfifo_dma_in_prepare_r(&f_, sg_, 0, 10, 1), "halted");
    EXPECT_DEATH(orvek::__kfifo_dma_out_prepare_r(&f_, sg_, 0, 10, 1), "halted");
}

TEST_F(KfifoDma, ARunOverSeveralPagesIsOneEntry)
{
    // Order 2 gives four contiguous pages, enough to show that page boundaries inside a run do not
    // split it.
    orvek::page* block = orvek::alloc_pages(orvek::GFP_KERNEL, 2);
    ASSERT_NE(block, nullptr);
    char* buf = static_cast<char*>(orvek::page_address(block));
    ASSERT_EQ(orvek::__kfifo_init(&f_, buf, 4 * 4096, 1), 0);
    f_.in_pos = f_.out_pos = 100;
    // The ring is empty, so all of it is free: 16384 - 100 = 16284 bytes up to the end, then the
    // 100 bytes before the start position.
    ASSERT_EQ(orvek::__kfifo_dma_in_prepare(&f_, sg_, NENTS, 4 * 4096), 2u);
    EXPECT_EQ(orvek::sg_page(&sg_[0]), block);
    EXPECT_EQ(sg_[0].offset, 100u);
    EXPECT_EQ(sg_[0].length, 4u * 4096 - 100);
    EXPECT_EQ(orvek::sg_page(&sg_[1]), block);
    EXPECT_EQ(sg_[1].offset, 0u);
    EXPECT_EQ(sg_[1].length, 100u);
    orvek::__free_pages(block, 2);
}

TEST_F(KfifoDma, RecordInWritesTheLengthHeaderOnFinish)
{
    init(64, 1, 63, 63);  // the 2-byte header wraps: bytes 63 and 0
    unsigned n = orvek::__kfifo_dma_in_prepare_r(&f_, sg_, NENTS, 20, 2);
    EXPECT_EQ(described(n), (entries{{1, 20}})) << "room for the header first";
    EXPECT_EQ(f_.in_pos, 63u);
    device_writes(n, "twenty bytes of data");
    // Finishing stores the length in the reserved header and advances by 20 + 2. The header's low
    // byte goes first, to offset 63, and the high byte wraps to 0.
    orvek::__kfifo_dma_in_finish_r(&f_, 20, 2);
    EXPECT_EQ(f_.in_pos, 63u + 22);
    EXPECT_EQ(static_cast<unsigned char>(mem_[63]), 20u);
    EXPECT_EQ(mem_[0], 0);
    char out[32] = {};
    EXPECT_EQ(orvek::__kfifo_out_r(&f_, out, sizeof out, 2), 20u);
    EXPECT_EQ(std::string(out, 20), "twenty bytes of data");

    // A record that does not fit with its header, and the header's range.
    init(64, 1, 0, 0);
    // 63 + 2 = 65 exceeds the 64-byte ring, while 62 + 2 fills it exactly.
    EXPECT_EQ(orvek::__kfifo_dma_in_prepare_r(&f_, sg_, NENTS, 63, 2), 0u);
    EXPECT_EQ(orvek::__kfifo_dma_in_prepare_r(&f_, sg_, NENTS, 62, 2), 1u);
    ASSERT_EQ(orvek::__kfifo_init(&f_, mem_, 4096, 1), 0);
    // A 1-byte header can state at most 255, so prepare and finish both cut 300 to that, and the
    // position ends at 1 + 255 = 256.
    n = orvek::__kfifo_dma_in_prepare_r(&f_, sg_, NENTS, 300, 1);
    EXPECT_EQ(described(n), (entries{{1, 255}}));
    orvek::__kfifo_dma_in_finish_r(&f_, 300, 1);
    EXPECT_EQ(orvek::__kfifo_len_r(&f_, 1), 255u);
    EXPECT_EQ(f_.in_pos, 256u);
}

TEST_F(KfifoDma, FinishingFewerBytesThanPrepared)
{
    init(64, 1, 10, 10);
    unsigned n = orvek::__kfifo_dma_in_prepare_r(&f_, sg_, NENTS, 40, 1);
    ASSERT_EQ(described(n), (entries{{11, 40}}));
    device_writes(n, "short");
    // The length given to finish decides the record's size, not the prepared 40. The FIFO grows by
    // 1 + 5 = 6 bytes and the other 35 are free again.
    orvek::__kfifo_dma_in_finish_r(&f_, 5, 1);
    EXPECT_EQ(orvek::kfifo_len(&f_), 6u);
    EXPECT_EQ(orvek::__kfifo_len_r(&f_, 1), 5u);
    // The next record follows the short one directly.
    ASSERT_EQ(orvek::__kfifo_in_r(&f_, "next", 4, 1), 4u);
    char out[16] = {};
    EXPECT_EQ(orvek::__kfifo_out_r(&f_, out, sizeof out, 1), 5u);
    EXPECT_EQ(std::string(out, 5), "short");
    EXPECT_EQ(orvek::__kfifo_out_r(&f_, out, sizeof out, 1), 4u);
    EXPECT_EQ(std::string(out, 4), "next");
    EXPECT_TRUE(orvek::kfifo_is_empty(&f_));
}

TEST_F(KfifoDma, RecordOutDescribesTheRecordAndFinishConsumesIt)
{
    init(64, 1, 58, 58);
    ASSERT_EQ(orvek::__kfifo_in_r(&f_, "hello, dma", 10, 2), 10u);  // header at 58-59, data 60..69
    ASSERT_EQ(orvek::__kfifo_in_r(&f_, "two", 3, 2), 3u);
    // The two records fill 12 + 5 = 17 bytes, but 16 bytes with a header would need 18.
    EXPECT_EQ(orvek::__kfifo_dma_out_prepare_r(&f_, sg_, NENTS, 16, 2), 0u) << "more than is there";
    unsigned n = orvek::__kfifo_dma_out_prepare_r(&f_, sg_, NENTS, 10, 2);
    EXPECT_EQ(described(n), (entries{{60, 4}, {0, 6}}));
    EXPECT_EQ(device_reads(n), "hello, dma");
    EXPECT_EQ(f_.out_pos, 58u) << "prepare leaves the record in place";
    // No length is passed: the record's size comes from its header, so the position moves by 2 +
    // 10 to 70, where the second record begins.
    orvek::__kfifo_dma_out_finish_r(&f_, 2);
    EXPECT_EQ(f_.out_pos, 70u);
    char out[8] = {};
    EXPECT_EQ(orvek::__kfifo_out_r(&f_, out, sizeof out, 2), 3u);
    EXPECT_EQ(std::string(out, 3), "two");
}

}  // namespace
