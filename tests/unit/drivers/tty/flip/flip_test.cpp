// Flip buffers: chunk sizes and flag bytes, the memory cap, delivery by the
// work item through the port's default client into the tty's discipline,
// look-ahead, flushes and exclusive users.
#include <orvek/errno.h>

#include "drivers/tty/line_fixture.h"

namespace {

using namespace orvek;
using namespace tty_test;
using wq_boot::run_queued_work;

// The letters cycle through the alphabet, so text(28) ends in "AB". A lost or swapped piece of a
// long string then shows up when the result is compared with the source.
std::string text(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char('A' + i % 26);
    return s;
}
const u8* bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// A copy of a tty_buffer's bookkeeping, so that a whole chain can be compared with one expected
// vector and printed when it differs.
struct chunk {
    unsigned size, used;
    bool has_flags;
    bool operator==(const chunk&) const = default;
};
std::ostream& operator<<(std::ostream& o, const chunk& c)
{
    return o << "{" << c.size << ", " << c.used << ", " << c.has_flags << "}";
}

class Flip : public Line {
protected:
    void SetUp() override
    {
        Line::SetUp();
        open_ldisc();
    }
    // The chunks after the sentinel, oldest first.
    std::vector<chunk> chain()
    {
        std::vector<chunk> v;
        // The head may still be the sentinel, which holds no characters of its own, so it is
        // skipped by address and not by position.
        for (tty_buffer* b = port.buf.head; b; b = b->next)
            if (b != &port.buf.sentinel)
                v.push_back({b->size, b->used, b->has_flags});
        return v;
    }
    int mem_used() { return atomic_read(&port.buf.mem_used); }
    // The push commits what was inserted and queues the work; running the queue here makes
    // delivery finish before the next expectation.
    void push_and_run()
    {
        tty_flip_buffer_push(&port);
        run_queued_work();
    }
};

TEST_F(Flip, TenCharactersTakeOneSmallChunkWithoutFlagBytes)
{
    std::string s = text(10);
    EXPECT_EQ(tty_insert_flip_string(&port, bytes(s), 10), 10u);
    // Ten characters are rounded up to a chunk of 256, and the memory count goes by chunk size,
    // not by characters stored.
    EXPECT_EQ(chain(), (std::vector<chunk>{{256, 10, false}}));
    EXPECT_EQ(mem_used(), 256);
    push_and_run();
    EXPECT_EQ(ld_a.receive_sizes, std::vector<size_t>{10});
    EXPECT_EQ(ld_a.received, s);
    ASSERT_EQ(ld_a.flags_seen.size(), 1u);
    EXPECT_TRUE(ld_a.flags_seen[0].empty());
    // What was handed over does not stay in the chunk.
    tty_buffer* b = port.buf.tail;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(char_buf_ptr(b, 0)), 10), std::string(10, '\0'));
}

TEST_F(Flip, FiveThousandCharactersTakeTwoChunks)
{
    std::string s = text(5000);
    EXPECT_EQ(tty_insert_flip_string(&port, bytes(s), s.size()), 5000u);
    // 1792 characters per request; twice 1792 fit a chunk without flags.
    EXPECT_EQ(chain(), (std::vector<chunk>{{1792, 3584, false}, {1536, 1416, false}}));
    EXPECT_EQ(mem_used(), 1792 + 1536);
    push_and_run();
    EXPECT_EQ(ld_a.receive_sizes, (std::vector<size_t>{3584, 1416}));
    EXPECT_EQ(ld_a.received, s);
    // The reader frees what it left behind, but never the last chunk.
    EXPECT_EQ(chain(), (std::vector<chunk>{{1536, 1416, false}}));
    EXPECT_EQ(mem_used(), 1536);
}

TEST_F(Flip, AFlaggedCharacterStartsAChunkWithFlagBytes)
{
    EXPECT_EQ(tty_insert_flip_string(&port, bytes("ab"), 2), 2u);
    // The chunk holding "ab" has plenty of room but nowhere to keep a flag, so 'x' opens a second
    // one. "yz" then joins it, giving 3 used.
    EXPECT_EQ(tty_insert_flip_char(&port, 'x', TTY_PARITY), 1u);
    const u8 flags[] = {TTY_NORMAL, TTY_FRAME};
    EXPECT_EQ(tty_insert_flip_string_flags(&port, bytes("yz"), flags, 2), 2u);
    EXPECT_EQ(chain(), (std::vector<chunk>{{256, 2, false}, {256, 3, true}}));
    push_and_run();
    EXPECT_EQ(ld_a.received, "abxyz");
    ASSERT_EQ(ld_a.flags_seen.size(), 2u);
    EXPECT_TRUE(ld_a.flags_seen[0].empty());
    EXPECT_EQ(ld_a.flags_seen[1], (std::vector<u8>{TTY_PARITY, TTY_NORMAL, TTY_FRAME}));
}

TEST_F(Flip, AFlaggedCharacterIsDroppedWhenNoChunkWithFlagsCanBeHad)
{
    ASSERT_EQ(tty_buffer_set_limit(&port, 256), 0);
    std::string s = text(300);
    // The cap is compared with the memory already in use, which is 0 here, so a chunk of 512 is
    // granted despite the limit of 256. From then on 512 exceeds the limit and no further chunk
    // can be had.
    ASSERT_EQ(tty_insert_flip_string(&port, bytes(s), s.size()), 300u);
    EXPECT_EQ(tty_insert_flip_char(&port, 'x', TTY_BREAK), 0u);
    // Normal characters still fit the chunk without flags.
    EXPECT_EQ(tty_insert_flip_char(&port, 'y', TTY_NORMAL), 1u);
    EXPECT_EQ(chain(), (std::vector<chunk>{{512, 301, false}}));
}

TEST_F(Flip, TheMemoryCapStopsAppendsUntilTheReaderFreesChunks)
{
    ASSERT_EQ(tty_buffer_set_limit(&port, 512), 0);
    size_t stored = 0;
    for (int i = 0; i < 1000; ++i)
        stored += tty_insert_flip_char(&port, 'f', TTY_FRAME);
    // Chunks of 256 with flag bytes until more than 512 bytes are in use.
    EXPECT_EQ(stored, 768u);
    EXPECT_EQ(mem_used(), 768);
    EXPECT_EQ(tty_buffer_space_avail(&port), 0u);
    EXPECT_EQ(tty_insert_flip_char(&port, 'f', TTY_FRAME), 0u);
    push_and_run();
    EXPECT_EQ(ld_a.received.size(), 768u);
    // Two chunks are freed and the last one stays, which leaves 512 - 256 = 256 available. That
    // last chunk is full, so 'g' needs a new one.
    EXPECT_EQ(mem_used(), 256);
    EXPECT_EQ(tty_buffer_space_avail(&port), 256u);
    EXPECT_EQ(tty_insert_flip_char(&port, 'g', TTY_FRAME), 1u);
}

TEST_F(Flip, TheLimitIsAtLeastOneSmallChunk)
{
    EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
    // A refused limit leaves the previous value in place.
    EXPECT_EQ(port.buf.mem_limit, 655360);
    EXPECT_EQ(tty_buffer_set_limit(&port, 256), 0);
    EXPECT_EQ(port.buf.mem_limit, 256);
}

TEST_F(Flip, AClientThatTakesThreeOfTenIsShownTheRestOnce)
{
    // The first call takes 3 of 10, the second is offered the other 7 and takes none. That ends
    // the work's run, and the 7 go to look-ahead.
    ld_a.takes = {3, 0};
    std::string s = text(10);
    tty_insert_flip_string(&port, bytes(s), 10);
    push_and_run();
    EXPECT_EQ(ld_a.receive_sizes, (std::vector<size_t>{10, 7}));
    EXPECT_EQ(ld_a.lookahead_sizes, std::vector<size_t>{7});
    EXPECT_EQ(ld_a.received, s.substr(0, 3));
    // The client asks again when it has room; what it saw is not shown
    // again, but new characters are.
    tty_insert_flip_string(&port, bytes("KL"), 2);
    ld_a.takes = {0};
    push_and_run();
    // Nine characters are now waiting, but 7 of them were shown before, so look-ahead gets just
    // "KL".
    EXPECT_EQ(ld_a.lookahead_sizes, (std::vector<size_t>{7, 2}));
    tty_buffer_restart_work(&port);
    run_queued_work();
    EXPECT_EQ(ld_a.received, s + "KL");
    EXPECT_EQ(ld_a.lookahead_sizes, (std::vector<size_t>{7, 2}));
}

TEST_F(Flip, AFlushDiscardsCommittedCharactersAndKeepsTheUncommitted)
{
    tty_insert_flip_string(&port, bytes("abc"), 3);
    tty_insert_flip_char(&port, 'd', TTY_BREAK);
    tty_flip_buffer_push(&port);
    tty_insert_flip_char(&port, 'e', TTY_BREAK);
    tty_ldisc_flush(tty);
    EXPECT_EQ(joined(), "a.flush");
    // 'd' and 'e' share the flagged chunk. Only 'd' was committed by the push, so the chunk must
    // survive the flush with both still counted in used, while reading resumes at 'e'.
    EXPECT_EQ(chain(), (std::vector<chunk>{{256, 2, true}}));
    EXPECT_EQ(mem_used(), 256);
    push_and_run();
    EXPECT_EQ(ld_a.received, "e");
}

TEST_F(Flip, TheWorkGivesWayToAFlusherAtItsNextStep)
{
    tty_insert_flip_string(&port, bytes("abc"), 3);
    tty_insert_flip_char(&port, 'd', TTY_BREAK);
    // A flusher arrives while the first chunk is being handed over.
    ld_a.on_receive = [this] {
        // The raised priority makes the work stop before the chunk with 'd'. Clearing the hook
        // keeps this to a single increment, matched by the one decrement below.
        atomic_inc(&port.buf.priority);
        ld_a.on_receive = nullptr;
    };
    push_and_run();
    EXPECT_EQ(ld_a.received, "abc");
    atomic_dec(&port.buf.priority);
    tty_buffer_flush(tty, nullptr);
    tty_buffer_restart_work(&port);
    run_queued_work();
    // 'd' was committed but not delivered, so the flush discarded it and the restarted work finds
    // nothing to hand over.
    EXPECT_EQ(ld_a.received, "abc");
}

TEST_F(Flip, AnExclusiveUserKeepsTheWorkOutAndRestartsIt)
{
    tty_buffer_lock_exclusive(&port);
    tty_insert_flip_string(&port, bytes("hello"), 5);
    tty_flip_buffer_push(&port);
    run_queued_work();
    EXPECT_EQ(ld_a.received, "");
    // The work queued by the push has already run and delivered nothing, so the unlock has to
    // queue it again; no second push is made here.
    tty_buffer_unlock_exclusive(&port);
    run_queued_work();
    EXPECT_EQ(ld_a.received, "hello");
}

TEST_F(Flip, InsertAndPushDeliversWithNormalFlags)
{
    EXPECT_EQ(tty_insert_flip_string_and_push_buffer(&port, bytes("pty"), 3), 3u);
    run_queued_work();
    EXPECT_EQ(ld_a.received, "pty");
}

TEST_F(Flip, PreparedRoomIsFilledInPlaceWithNormalFlags)
{
    // The flagged '!' opens a chunk with flag bytes, so the prepared room lies in that chunk and
    // needs its four flags set to normal.
    tty_insert_flip_char(&port, '!', TTY_OVERRUN);
    u8* at = nullptr;
    ASSERT_EQ(tty_prepare_flip_string(&port, &at, 4), 4u);
    // The room counts as used once prepared, so it must be filled before the push hands it to the
    // reader.
    std::memcpy(at, "wxyz", 4);
    push_and_run();
    EXPECT_EQ(ld_a.received, "!wxyz");
    ASSERT_EQ(ld_a.flags_seen.size(), 1u);
    EXPECT_EQ(ld_a.flags_seen[0], (std::vector<u8>{TTY_OVERRUN, 0, 0, 0, 0}));
}

// Kept outside the fixture because the callback is a plain function with no pointer to the test;
// the test clears it before use.
std::vector<size_t> plain_sizes;
void plain_receive_buf(tty_struct*, const u8*, const u8*, size_t count) { plain_sizes.push_back(count); }

TEST_F(Flip, ADisciplineWithoutReceiveBuf2GetsNoMoreThanTheInputRoom)
{
    tty_ldisc_ops plain = {.name = "plain", .num = 9, .receive_buf = plain_receive_buf};
    tty_ldisc ld = {&plain, tty};
    plain_sizes.clear();
    tty->input_room = 4;
    EXPECT_EQ(tty_ldisc_receive_buf(&ld, bytes("abcdefghij"), nullptr, 10), 4u);
    tty->input_room = 0;
    EXPECT_EQ(tty_ldisc_receive_buf(&ld, bytes("abcdefghij"), nullptr, 10), 0u);
    // The first call is cut to min(10, 4) = 4. With no room the callback is not called at all, so
    // no 0 is recorded.
    EXPECT_EQ(plain_sizes, std::vector<size_t>{4});
}

TEST_F(Flip, FreeingAllReturnsThePortToAnEmptyChain)
{
    std::string s = text(5000);
    tty_insert_flip_string(&port, bytes(s), s.size());
    push_and_run();
    // At this point the chain holds a delivered chunk of 1536 and a flagged one whose character
    // was never pushed; both have to go.
    tty_insert_flip_char(&port, 'q', TTY_PARITY);
    libtest::log_capture log;
    tty_buffer_free_all(&port);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(port.buf.head, &port.buf.sentinel);
    EXPECT_EQ(port.buf.tail, &port.buf.sentinel);
    EXPECT_EQ(mem_used(), 0);
    EXPECT_TRUE(chain().empty());
}

}  // namespace
