// The lockless ring buffer on small rings: reservation, wrap-around, the
// size limits, data-less records, extension of the newest record and
// readers that fall behind.
#include <gtest/gtest.h>

#include <orvek/printk_ringbuffer.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using orvek::printk_info;
using orvek::printk_record;
using orvek::prb_reserved_entry;

// Owns the memory behind one ring buffer. The ring keeps using the three arrays handed to
// prb_init, so the vectors must not be resized and an object must not be copied while in use.
class Ring {
public:
    // Both sizes are given as powers of two: Ring(8, 4) has 256 text bytes and 16 descriptors,
    // with one info for each descriptor.
    Ring(unsigned size_bits, unsigned count_bits)
        : text(1u << size_bits), descs(1u << count_bits), infos(1u << count_bits)
    {
        orvek::prb_init(&rb, text.data(), size_bits, descs.data(), count_bits, infos.data());
    }
    unsigned size() const { return unsigned(text.size()); }
    unsigned count() const { return unsigned(descs.size()); }

    // Stores one finalized record; returns its sequence number or -1.
    long long write(const std::string& s, unsigned caller = 1, bool final = true)
    {
        prb_reserved_entry e;
        printk_record r;
        // The request must state the text size before prb_reserve, which uses it to pick a block.
        // The caller then fills text and info and commits; until that commit the reserved entry
        // belongs to the writer.
        orvek::prb_rec_init_wr(&r, unsigned(s.size()));
        if (!orvek::prb_reserve(&e, &rb, &r))
            return -1;
        // A record without text gets no block, so there is nowhere to copy to.
        if (!s.empty())
            std::memcpy(r.text_buf, s.data(), s.size());
        r.info->text_len = orvek::u16(s.size());
        r.info->caller_id = caller;
        // Space, text address and number are noted before the commit, while the entry is still
        // held by this writer.
        last_space = orvek::prb_record_text_space(&e);
        last_text = r.text_buf;
        long long seq = (long long)r.info->seq;
        // A final commit makes the record readable at once. A plain commit leaves it open, so that
        // prb_reserve_in_last can extend it, and hidden from readers until a newer record is
        // reserved.
        if (final)
            orvek::prb_final_commit(&e);
        else
            orvek::prb_commit(&e);
        return seq;
    }

    // The record read at or after seq: its number and text.
    bool read(orvek::u64 seq, orvek::u64* got, std::string* out)
    {
        printk_info info;
        char buf[1024];
        printk_record r;
        orvek::prb_rec_init_rd(&r, &info, buf, sizeof buf);
        if (!orvek::prb_read_valid(&rb, seq, &r))
            return false;
        *got = info.seq;
        // text_len gives the length of the stored text, which may be more than the buffer took,
        // hence the limit.
        out->assign(buf, std::min<size_t>(info.text_len, sizeof buf));
        return true;
    }

    std::vector<char> text;
    std::vector<orvek::prb_desc> descs;
    std::vector<printk_info> infos;
    orvek::printk_ringbuffer rb{};
    unsigned last_space = 0;
    char* last_text = nullptr;
};

// Letters in alphabetical order starting at salt: pattern(3, 25) is "zab". Different salts give
// neighbouring records different text, so reading the wrong block is noticed.
std::string pattern(size_t n, unsigned salt)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i + salt) % 26);
    return s;
}

TEST(RingBuffer, InitialStateMakesTheFirstRecordDescriptorZeroWithSequenceZero)
{
    Ring ring(17, 12);
    // The low twelve bits are 4095, the last slot, so the first reservation steps on to slot 0.
    // The text position is minus 2^17 in 32 bits, which is index 0 of the ring. The sequence
    // number in slot 0 is minus 4096; reusing a slot adds the descriptor count, which gives 0 for
    // the first record.
    EXPECT_EQ(ring.rb.head_id, 0x3fffefffu);
    EXPECT_EQ(ring.rb.head_pos, 0xfffe0000u);
    EXPECT_EQ(ring.infos[0].seq, 0xfffffffffffff000ull);
    EXPECT_EQ(ring.write("a"), 0);
    EXPECT_EQ(ring.write("b"), 1);
    EXPECT_EQ(ring.rb.head_id & 4095, 1u);
    EXPECT_EQ(orvek::prb_next_seq(&ring.rb), 2u);
    EXPECT_EQ(orvek::prb_first_valid_seq(&ring.rb), 0u);
}

TEST(RingBuffer, SlotZeroAfterOneFullTurnGetsTheDescriptorCount)
{
    // Nine one-letter records need 8 bytes each, far less than the 1024 here, so only the
    // descriptors run out. The ninth record reuses slot 0, whose number goes from 0 to 8.
    Ring ring(10, 3);
    for (unsigned i = 0; i < ring.count(); ++i)
        ASSERT_EQ(ring.write("x"), (long long)i);
    EXPECT_EQ(ring.write("y"), (long long)ring.count());
    EXPECT_EQ(ring.infos[0].seq, ring.count());
}

TEST(RingBuffer, RecordsOfEverySizeUpToTheLargestWrapAndReadBack)
{
    Ring ring(8, 4);  // 256 text bytes, 16 descriptors
    unsigned largest = 0;
    // A block is a 4-byte header plus the text, rounded up to a multiple of 4, and may take at
    // most the ring size less 4. With 256 bytes the loop ends at 248: (248 + 7) & ~3 is 252, while
    // 249 would need 256.
    while (((largest + 1 + 7) & ~3u) <= ring.size() - 4)
        ++largest;
    orvek::u64 expect_seq = 0;
    for (int round = 0; round < 3; ++round) {
        for (unsigned len = 0; len <= largest; ++len) {
            std::string s = pattern(len, len + unsigned(round));
            unsigned blk = (len + 7) & ~3u;
            long long seq;
            bool placeable = true;
            // Retries the same text until it fits. Each failed try has used up a sequence number,
            // and so does each small record written in between; expect_seq follows both.
            for (int attempt = 0; (seq = ring.write(s)) < 0; ++attempt) {
                // Only a block of more than half the ring that skips the end
                // of the ring and would then reach its own start cannot be
                // placed: that record stays without text, a gap in the
                // numbers. A small record moves the head on.
                unsigned head_index = ring.rb.head_pos & (ring.size() - 1);
                ASSERT_GT(blk, ring.size() / 2) << "length " << len;
                ASSERT_GT(head_index + blk, ring.size()) << "length " << len;
                // Skipping to index 0 costs the rest of the ring as well as the block. With the
                // head at 100, a block of 200 would use 156 + 200 = 356 of 256 bytes; it fits only
                // if it is no longer than the head index.
                ASSERT_GT(blk, head_index) << "length " << len;
                ++expect_seq;
                // After the first wrap the head index is at least 8, so the
                // few largest blocks never fit again.
                if (blk > ring.size() - 8) {
                    placeable = false;
                    break;
                }
                // The filler record has a block of 8 bytes, so 32 of them go once round the ring,
                // and 64 tries are more than enough to meet a usable head position.
                ASSERT_LT(attempt, 64) << "length " << len;
                ASSERT_EQ(ring.write("."), (long long)expect_seq);
                ++expect_seq;
            }
            if (!placeable)
                continue;
            ASSERT_EQ(seq, (long long)expect_seq) << "length " << len;
            // Positions only grow and wrap at 32 bits. The unsigned difference still gives the
            // bytes in use, which may never exceed the ring.
            ASSERT_LE(ring.rb.head_pos - ring.rb.tail_pos, ring.size()) << "length " << len;
            orvek::u64 got;
            std::string text;
            ASSERT_TRUE(ring.read(expect_seq, &got, &text));
            EXPECT_EQ(got, expect_seq);
            EXPECT_EQ(text, s) << "length " << len;
            ++expect_seq;
            EXPECT_EQ(orvek::prb_next_seq(&ring.rb), expect_seq);
        }
    }
    // Each of the 3 * 249 lengths consumes at least one number, either for its record or for the
    // gap it left.
    EXPECT_GT(expect_seq, 3u * (largest + 1) - 1);
}

TEST(RingBuffer, TheLargestTextIsAcceptedAndFourBytesMoreRefusedWithoutTouchingTheRing)
{
    Ring ring(8, 4);
    unsigned largest = ring.size() - 4 - 7;  // (len + 7) & ~3 == size - 4
    ASSERT_EQ((largest + 7) & ~3u, ring.size() - 4);
    EXPECT_EQ(ring.write(pattern(largest, 0)), 0);
    // An oversized request is turned away before a descriptor is taken. Unlike the text that found
    // no place in the test above, it leaves no gap in the numbers.
    orvek::u32 head = ring.rb.head_id;
    orvek::u32 pos = ring.rb.head_pos;
    EXPECT_EQ(ring.write(pattern(largest + 4, 0)), -1);
    EXPECT_EQ(ring.rb.head_id, head);
    EXPECT_EQ(ring.rb.head_pos, pos);
    EXPECT_EQ(orvek::prb_next_seq(&ring.rb), 1u);
}

TEST(RingBuffer, EmptyTextReadsAsAnEmptyString)
{
    Ring ring(8, 4);
    ASSERT_EQ(ring.write(""), 0);
    // Both positions hold the same special value instead of a place in the ring, which is how a
    // reader tells an empty record from one whose text was lost.
    EXPECT_EQ(ring.descs[0].text_begin, orvek::EMPTY_LINE_LPOS);
    EXPECT_EQ(ring.descs[0].text_next, orvek::EMPTY_LINE_LPOS);
    orvek::u64 got;
    std::string text = "junk";
    ASSERT_TRUE(ring.read(0, &got, &text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(ring.last_space, 0u);
}

TEST(RingBuffer, ABlockThatWouldCrossTheEndStartsAtIndexZeroAndCountsTheSkippedTail)
{
    Ring ring(8, 4);
    ASSERT_EQ(ring.write(pattern(200, 0)), 0);  // block of 208 bytes at 0
    ASSERT_EQ(ring.write(pattern(60, 1)), 1);   // 68 bytes: would cross 256
    // The text begins after the 4-byte header of a block at index 0.
    EXPECT_EQ(ring.last_text, ring.text.data() + 4);
    // The bytes left unused at the end are charged to the record that skipped them, 116 in all.
    EXPECT_EQ(ring.last_space, 256u - 208u + 68u);
    orvek::u64 got;
    std::string text;
    ASSERT_TRUE(ring.read(1, &got, &text));
    EXPECT_EQ(text, pattern(60, 1));
    // The first record's block was overwritten: the reader moves on.
    ASSERT_TRUE(ring.read(0, &got, &text));
    EXPECT_EQ(got, 1u);
}

TEST(RingBuffer, AReaderThatFellBehindGetsTheOldestRecord)
{
    // Eight blocks of 24 bytes fit the 256 bytes easily, so it is the 8 descriptors that limit how
    // far back a reader can go. After 40 records nothing below number 32 can be left.
    Ring ring(8, 3);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(ring.write(pattern(20, unsigned(i))), i);
    orvek::u64 got;
    std::string text;
    ASSERT_TRUE(ring.read(0, &got, &text));
    EXPECT_EQ(got, orvek::prb_first_valid_seq(&ring.rb));
    EXPECT_GE(got, 40u - ring.count());
    EXPECT_EQ(text, pattern(20, unsigned(got)));
    EXPECT_FALSE(ring.read(40, &got, &text)) << "one past the newest";
}

TEST(RingBuffer, ACommittedRecordIsReadableOnlyOnceANewerOneIsReserved)
{
    Ring ring(8, 4);
    ASSERT_EQ(ring.write("open", 1, false), 0);
    orvek::u64 got;
    std::string text;
    EXPECT_FALSE(ring.read(0, &got, &text));
    EXPECT_EQ(orvek::prb_next_seq(&ring.rb), 0u);
    // This reservation finalizes record 0. That the new record is itself left open makes no
    // difference.
    ASSERT_EQ(ring.write("next", 1, false), 1);
    ASSERT_TRUE(ring.read(0, &got, &text));
    EXPECT_EQ(text, "open");
}

TEST(RingBuffer, ReopeningTheNewestRecordNeedsTheSameCallerAndNoNewerRecord)
{
    Ring ring(8, 4);
    ASSERT_EQ(ring.write("abc", 7, false), 0);
    prb_reserved_entry e;
    printk_record r;
    orvek::prb_rec_init_wr(&r, 3);
    EXPECT_FALSE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 8, 1024)) << "another caller";

    orvek::prb_rec_init_wr(&r, 3);
    ASSERT_TRUE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 7, 1024));
    // The buffer size covers the whole record, 3 old bytes and 3 new ones, and text_buf points at
    // its start. New text therefore goes in at text_len, which is raised only after that.
    EXPECT_EQ(r.text_buf_size, 6u);
    std::memcpy(r.text_buf + r.info->text_len, "def", 3);
    r.info->text_len += 3;
    orvek::prb_final_commit(&e);
    orvek::u64 got;
    std::string text;
    ASSERT_TRUE(ring.read(0, &got, &text));
    EXPECT_EQ(text, "abcdef");

    ASSERT_EQ(ring.write("g", 7, false), 1);
    ASSERT_EQ(ring.write("h", 9, false), 2);
    orvek::prb_rec_init_wr(&r, 1);
    // Only the newest record can be reopened, and that one belongs to caller 9. Caller 7 cannot
    // get back to its own record 1.
    EXPECT_FALSE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 7, 1024)) << "a newer record exists";
    orvek::prb_rec_init_wr(&r, 2000);
    // The caller matches this time, so it is the length that is refused: 1 + 2000 is over the 1024
    // allowed.
    EXPECT_FALSE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 9, 1024)) << "beyond the maximum";
}

TEST(RingBuffer, ExtendingABlockAcrossTheEndMovesItsTextToIndexZero)
{
    Ring ring(8, 4);
    ASSERT_EQ(ring.write(pattern(180, 0), 1), 0);
    ASSERT_EQ(ring.write(pattern(40, 3), 2, false), 1);  // 48 bytes at 188
    prb_reserved_entry e;
    printk_record r;
    orvek::prb_rec_init_wr(&r, 30);
    // With 70 bytes of text the block no longer fits before the end of the ring. It is placed at
    // index 0 over the first record, and the 40 bytes already written are carried along, as the
    // final comparison shows.
    ASSERT_TRUE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 2, 1024));
    EXPECT_EQ(r.text_buf, ring.text.data() + 4);
    std::memcpy(r.text_buf + r.info->text_len, pattern(30, 9).data(), 30);
    r.info->text_len += 30;
    orvek::prb_final_commit(&e);
    orvek::u64 got;
    std::string text;
    ASSERT_TRUE(ring.read(1, &got, &text));
    EXPECT_EQ(text, pattern(40, 3) + pattern(30, 9));
}

TEST(RingBuffer, LineCountsComeWithTheInfo)
{
    Ring ring(8, 4);
    ASSERT_EQ(ring.write("a\nb\nc"), 0);
    ASSERT_EQ(ring.write(""), 1);
    printk_info info;
    unsigned lines = 0;
    ASSERT_TRUE(orvek::prb_read_valid_info(&ring.rb, 0, &info, &lines));
    // Lines are counted as newlines plus one: two newlines give 3, and an empty text still counts
    // as 1.
    EXPECT_EQ(lines, 3u);
    ASSERT_TRUE(orvek::prb_read_valid_info(&ring.rb, 1, &info, &lines));
    EXPECT_EQ(lines, 1u);
}

}  // namespace

namespace orvek {
printk_ringbuffer* printk_rb();
}

namespace {

// Whether some record of the kernel log holds text.
bool kernel_log_has(const std::string& text)
{
    orvek::printk_ringbuffer* rb = orvek::printk_rb();
    printk_info info;
    char buf[1024];
    printk_record r;
    orvek::prb_rec_init_rd(&r, &info, buf, sizeof buf);
    // A read that asks for an overwritten number delivers the oldest record left. The next number
    // must therefore come from info, which the read filled in, and not from seq.
    for (orvek::u64 seq = 0; orvek::prb_read_valid(rb, seq, &r); seq = info.seq + 1)
        if (std::string(buf, std::min<size_t>(info.text_len, sizeof buf)).find(text) != std::string::npos)
            return true;
    return false;
}

TEST(RingBuffer, EachWrongTextLengthIsReportedAndRepairedOnReopening)
{
    Ring ring(8, 4);
    prb_reserved_entry e;
    printk_record r;

    // A record without a block that claims text.
    ASSERT_EQ(ring.write("", 5, false), 0);
    // Changes the stored length behind the ring's back while the record is open. The complaint
    // goes to the kernel log, not to this small ring, so that is where the test looks for it.
    ring.infos[0].text_len = 3;
    orvek::prb_rec_init_wr(&r, 2);
    ASSERT_TRUE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 5, 1024));
    EXPECT_EQ(r.info->text_len, 0u);
    EXPECT_EQ(r.text_buf_size, 2u);
    orvek::prb_final_commit(&e);
    EXPECT_TRUE(kernel_log_has("wrong text_len value (3, expecting 0)"));

    // A record that claims more text than its block holds.
    ASSERT_EQ(ring.write("abcd", 6, false), 1);
    ring.infos[1].text_len = 9;
    orvek::prb_rec_init_wr(&r, 1);
    ASSERT_TRUE(orvek::prb_reserve_in_last(&e, &ring.rb, &r, 6, 1024));
    // The block for "abcd" is 8 bytes, 4 of them header, so at most 4 can be text. The claimed 9
    // is cut to 4, and one more byte makes a buffer size of 5.
    EXPECT_EQ(r.info->text_len, 4u);
    EXPECT_EQ(r.text_buf_size, 5u);
    orvek::prb_final_commit(&e);
    EXPECT_TRUE(kernel_log_has("wrong text_len value (9, expecting <=4)"));
}

}  // namespace
