// The stream parser in general mode: a length-prefixed stream cut at
// random into buffers of random geometry comes out as the model's
// messages; framing errors, the message timeout in virtual time, and
// memory failures retried without loss.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/strparser.h>

using namespace orvek;

// Clones fail while this is positive (counting down).
int strp_fail_clones = 0;
// These two names follow the linker's --wrap option: calls to skb_clone from other objects land in
// the __wrap_ function, and __real_ reaches the real one. The rest of each name is the mangled
// signature, so a change to skb_clone's parameters or namespace must be repeated here.
extern "C" sk_buff* __real__ZN5orvek9skb_cloneEPNS_7sk_buffENS_5gfp_tE(sk_buff* skb, gfp_t gfp);
extern "C" sk_buff* __wrap__ZN5orvek9skb_cloneEPNS_7sk_buffENS_5gfp_tE(sk_buff* skb, gfp_t gfp)
{
    // Each failed clone uses up one count, so a value of 1 fails the next clone and lets the one
    // after it through.
    if (strp_fail_clones > 0) {
        strp_fail_clones--;
        return nullptr;
    }
    return __real__ZN5orvek9skb_cloneEPNS_7sk_buffENS_5gfp_tE(skb, gfp);
}

namespace {

// A copy of one delivered message, taken because recv_cb frees the buffers before the test looks
// at them.
struct received {
    std::string data;
    int message_len;
    int message_offset;
    int chain;  // buffers in the head's chain, the head included
};

struct harness {
    stream_parser strp;
    std::vector<received> got;
    // The parse function: a 4-byte big-endian payload length, then the
    // payload; overridden by tests that script lengths.
    int (*parse)(stream_parser*, sk_buff*) = nullptr;
    int aborts = 0;
    int last_abort = 0;
};
// The parser's callbacks are plain functions without a context argument, so they find the running
// test's harness here. SetUp points it at the fixture's member before the parser is initialised.
harness* cur_harness;

int prefix_parse(stream_parser*, sk_buff* head)
{
    strp_message* m = strp_msg(head);
    // Returning 0 asks the parser for more bytes. With 7 bytes in the head and the message at
    // offset 5 only 2 of the prefix are there. The cast keeps the subtraction signed.
    if (int(head->len) - m->message_offset < 4)
        return 0;
    u8 b[4];
    EXPECT_EQ(skb_copy_bits(head, m->message_offset, b, 4), 0);
    // The length handed back includes the prefix itself: a payload of 1000 arrives as 0, 0, 3,
    // 0xe8 and gives 1004.
    return 4 + int((u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | b[3]);
}
int parse_cb(stream_parser* s, sk_buff* head)
{
    return cur_harness->parse ? cur_harness->parse(s, head) : prefix_parse(s, head);
}
// The callback owns the head it is given, so it copies the message out and then frees the whole
// chain.
void recv_cb(stream_parser*, sk_buff* head)
{
    strp_message* m = strp_msg(head);
    received r;
    r.data.resize(size_t(m->message_len));
    EXPECT_EQ(skb_copy_bits(head, m->message_offset, r.data.data(), m->message_len), 0);
    r.message_len = m->message_len;
    r.message_offset = m->message_offset;
    r.chain = 1;
    // Buffers after the first hang off the head's frag_list, linked by next; a message in a single
    // buffer has an empty list and counts 1.
    for (sk_buff* f = skb_shinfo(head)->frag_list; f; f = f->next)
        r.chain++;
    cur_harness->got.push_back(r);
    kfree_skb(head);
}
// General mode refuses a table without lock and unlock; these tests need no exclusion, so an empty
// function fills both.
void nolock(stream_parser*) {}

class Strp : public ::testing::Test {
protected:
    harness h;
    void SetUp() override
    {
        cur_harness = &h;
        strp_fail_clones = 0;
        strp_callback_table cb{};
        cb.parse_message = parse_cb;
        cb.receive_message = recv_cb;
        cb.lock = nolock;
        cb.unlock = nolock;
        // A null socket selects general mode, in which the test pushes the buffers in through
        // strp_process.
        ASSERT_EQ(strp_init(&h.strp, nullptr, &cb), 0);
    }
    void TearDown() override
    {
        strp_stop(&h.strp);
        strp_done(&h.strp);
    }
    // A buffer of the bytes behind `junk` leading bytes; with parts > 1 the
    // bytes are spread over a head and a chain of further buffers.
    static sk_buff* make(const std::string& bytes, int parts)
    {
        std::vector<std::string> pieces;
        // Rounding up makes parts an upper bound: 10 bytes in 3 parts give pieces of 4, 4 and 2,
        // while 4 bytes in 4 parts give just two pieces of 2.
        size_t per = bytes.size() / size_t(parts) + 1;
        for (size_t at = 0; at < bytes.size(); at += per)
            pieces.push_back(bytes.substr(at, per));
        // The head below is built from pieces[0], so empty input still needs one piece.
        if (pieces.empty())
            pieces.push_back("");
        sk_buff* head = alloc_skb(unsigned(pieces[0].size()) + 1, GFP_KERNEL);
        std::memcpy(skb_put(head, unsigned(pieces[0].size())), pieces[0].data(), pieces[0].size());
        // link is the place where the next buffer's address goes, first frag_list and then each
        // buffer's next, which keeps the pieces in stream order.
        sk_buff** link = &skb_shinfo(head)->frag_list;
        for (size_t i = 1; i < pieces.size(); i++) {
            sk_buff* f = alloc_skb(unsigned(pieces[i].size()) + 1, GFP_KERNEL);
            std::memcpy(skb_put(f, unsigned(pieces[i].size())), pieces[i].data(), pieces[i].size());
            *link = f;
            link = &f->next;
            // The head's len covers the whole chain and data_len the part outside the head. For
            // pieces of 4, 4 and 2 that is len 10 and data_len 6; without these sums the chained
            // bytes would not count as data.
            head->len += f->len;
            head->data_len += f->len;
            head->truesize += f->truesize;
        }
        return head;
    }
    // Feeds bytes as one buffer, passing junk as the offset so that the leading bytes are not part
    // of the stream. The buffer is freed on return, so a message spread over several calls lives
    // on in the parser's own clones.
    int feed(const std::string& bytes, int parts = 1, unsigned junk = 0, size_t max = 1 << 20, long timeo = 0)
    {
        std::string all = std::string(junk, 'J') + bytes;
        sk_buff* skb = make(all, parts);
        int r = strp_process(&h.strp, skb, junk, bytes.size(), max, timeo);
        kfree_skb(skb);
        return r;
    }
    // The prefix counts the payload without its own 4 bytes, the same layout that prefix_parse
    // reads.
    static std::string msg(size_t payload, char fill)
    {
        std::string s(4 + payload, fill);
        s[0] = char(payload >> 24);
        s[1] = char(payload >> 16);
        s[2] = char(payload >> 8);
        s[3] = char(payload);
        return s;
    }
};

TEST_F(Strp, InitChecksItsCallbacks)
{
    // The same table gains one callback per step, so each refusal is due to what is still absent
    // at that point.
    stream_parser p;
    strp_callback_table cb{};
    EXPECT_EQ(strp_init(&p, nullptr, nullptr), -EINVAL);
    cb.parse_message = parse_cb;
    EXPECT_EQ(strp_init(&p, nullptr, &cb), -EINVAL);
    cb.receive_message = recv_cb;
    // General mode needs lock and unlock.
    EXPECT_EQ(strp_init(&p, nullptr, &cb), -EINVAL);
    cb.lock = nolock;
    EXPECT_EQ(strp_init(&p, nullptr, &cb), -EINVAL);
    cb.unlock = nolock;
    EXPECT_EQ(strp_init(&p, nullptr, &cb), 0);
}

TEST_F(Strp, MessageInThreeSegmentsIsOneChain)
{
    std::string m = msg(1000, 'a');
    // The cuts are 300, 400 and 304 bytes of a 1004-byte message, one buffer each, which is why
    // the chain below is 3 long.
    ASSERT_EQ(feed(m.substr(0, 300)), 0);
    ASSERT_EQ(feed(m.substr(300, 400)), 0);
    EXPECT_TRUE(h.got.empty());
    ASSERT_EQ(feed(m.substr(700)), 0);
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(h.got[0].data, m);
    EXPECT_EQ(h.got[0].message_len, 1004);
    EXPECT_EQ(h.got[0].message_offset, 0);
    EXPECT_EQ(h.got[0].chain, 3);
    EXPECT_EQ(h.strp.messages, 1u);
}

TEST_F(Strp, TwoMessagesInOneSegment)
{
    std::string a = msg(10, 'a'), b = msg(20, 'b');
    ASSERT_EQ(feed(a + b, 1, 5), 0);
    ASSERT_EQ(h.got.size(), 2u);
    EXPECT_EQ(h.got[0].data, a);
    EXPECT_EQ(h.got[1].data, b);
    // Offsets are from the start of each head's data (junk included).
    EXPECT_EQ(h.got[0].message_offset, 5);
    // The first message is 4 + 10 bytes, so the second starts at 5 + 14 = 19 in the same buffer.
    EXPECT_EQ(h.got[1].message_offset, 5 + int(a.size()));
}

TEST_F(Strp, RandomCutsMatchTheModel)
{
    // The fixed seed makes the cuts and the failures the same on each run.
    std::mt19937 rng(77);
    std::vector<std::string> model;
    std::string stream;
    for (int i = 0; i < 300; i++) {
        // About a third of the payloads are under 8 bytes, zero included, so one buffer can hold
        // many messages and some consist of the prefix alone.
        size_t n = rng() % 3 == 0 ? rng() % 8 : rng() % 2500;
        model.push_back(msg(n, char('A' + i % 26)));
        stream += model.back();
    }
    size_t at = 0;
    int calls = 0, retried = 0;
    while (at < stream.size()) {
        size_t n = std::min(stream.size() - at, size_t(1 + rng() % 3000));
        int parts = 1 + int(rng() % 4);
        unsigned junk = rng() % 3 == 0 ? unsigned(rng() % 40) : 0;
        std::string piece = stream.substr(at, n);
        // Now and then the first clone of a call fails: nothing is taken,
        // and the same bytes are fed again.
        if (rng() % 7 == 0) {
            // The failing call spends the single count, so the repeat below succeeds. at has not
            // moved, and bytes kept from the failed call would show up twice in the output.
            strp_fail_clones = 1;
            ASSERT_EQ(feed(piece, parts, junk), -ENOMEM);
            retried++;
        }
        ASSERT_EQ(feed(piece, parts, junk), 0) << "call " << calls;
        at += n;
        calls++;
    }
    ASSERT_EQ(h.got.size(), model.size());
    for (size_t i = 0; i < model.size(); i++)
        ASSERT_EQ(h.got[i].data, model[i]) << i;
    EXPECT_EQ(h.strp.messages, model.size());
    EXPECT_EQ(h.strp.mem_failures, u32(retried));
    // Guards the test itself: without one failed clone the retry path would not have been
    // exercised.
    EXPECT_GT(retried, 0);
}

TEST_F(Strp, TooBigAbortsWithEmsgsize)
{
    // The whole message is 104 bytes against a limit of 50, and all of it is present, so the limit
    // alone causes the abort.
    EXPECT_EQ(feed(msg(100, 'x'), 1, 0, 50), -EMSGSIZE);
    EXPECT_EQ(h.strp.too_big, 1u);
    EXPECT_TRUE(h.strp.stopped);
    EXPECT_EQ(h.strp.head, nullptr);
}

TEST_F(Strp, LengthAlreadyCoveredAbortsWithEproto)
{
    // The length comes only with the second buffer, and is shorter than
    // what the first already held.
    h.parse = [](stream_parser*, sk_buff* head) { return head->len < 4 ? 0 : 2; };
    ASSERT_EQ(feed("abc"), 0);
    EXPECT_EQ(h.strp.need_more_header, 1u);
    // The second call makes the length known as 2, less than the 3 bytes held from the first call,
    // so the message would have ended in a buffer already taken.
    EXPECT_EQ(feed("defg"), -EPROTO);
    EXPECT_EQ(h.strp.bad_header_length, 1u);
    EXPECT_TRUE(h.strp.stopped);
}

TEST_F(Strp, NegativeParseResults)
{
    struct row {
        int parse_result;
        bool data_before;
        int error;
        bool unrecoverable, interrupted;
    } rows[] = {
        {-ESTRPIPE, true, -ENODATA, true, false},
        {-ESTRPIPE, false, -ESTRPIPE, false, true},
        {-EBADMSG, false, -EBADMSG, false, true},
    };
    // A row leaves the parser stopped, so each one initialises it afresh. The same -ESTRPIPE ends
    // as unrecoverable or as interrupted depending on whether bytes of the message were already
    // held.
    for (const row& r : rows) {
        strp_callback_table cb{};
        cb.parse_message = parse_cb;
        cb.receive_message = recv_cb;
        cb.lock = nolock;
        cb.unlock = nolock;
        ASSERT_EQ(strp_init(&h.strp, nullptr, &cb), 0);
        // The lambda must convert to a plain function pointer and so cannot capture; statics carry
        // the row's values into it.
        static int result;
        static bool first;
        result = r.parse_result;
        first = r.data_before;
        h.parse = [](stream_parser*, sk_buff*) {
            // The first parse asks for more, which leaves "ab" held by the parser when the error
            // comes with "cd".
            if (first) {
                first = false;
                return 0;
            }
            return result;
        };
        if (r.data_before) {
            ASSERT_EQ(feed("ab"), 0);
        }
        EXPECT_EQ(feed("cd"), r.error);
        EXPECT_EQ(bool(h.strp.unrecoverable), r.unrecoverable);
        EXPECT_EQ(bool(h.strp.interrupted), r.interrupted);
        EXPECT_TRUE(h.strp.stopped);
        strp_done(&h.strp);
    }
}

TEST_F(Strp, IncompleteMessageTimesOutInVirtualTime)
{
    std::string m = msg(100, 't');
    // One second at 100 ticks a second, from the first bytes of a header.
    ASSERT_EQ(feed(m.substr(0, 2), 1, 0, 1 << 20, 100), 0);
    ASSERT_EQ(feed(m.substr(2, 50), 1, 0, 1 << 20, 100), 0);
    msleep(500);
    EXPECT_EQ(h.strp.timeouts, 0u);
    EXPECT_FALSE(h.strp.stopped);
    // The sleeps add up to 1200 ms, past the one-second limit, while the first check at 500 ms was
    // still within it.
    msleep(700);
    EXPECT_EQ(h.strp.timeouts, 1u);
    EXPECT_TRUE(h.strp.stopped);
    EXPECT_EQ(h.strp.head, nullptr);
}

TEST_F(Strp, CompleteMessageStopsTheTimer)
{
    std::string m = msg(100, 't');
    ASSERT_EQ(feed(m.substr(0, 2), 1, 0, 1 << 20, 100), 0);
    ASSERT_EQ(feed(m.substr(2), 1, 0, 1 << 20, 100), 0);
    // Longer than the one-second timeout, so a timer left armed by the first two bytes would have
    // fired by now.
    msleep(1500);
    EXPECT_EQ(h.strp.timeouts, 0u);
    ASSERT_EQ(h.got.size(), 1u);
}

TEST_F(Strp, PausedParserTakesNothing)
{
    h.strp.paused = 1;
    EXPECT_EQ(feed(msg(3, 'p')), 0);
    EXPECT_TRUE(h.got.empty());
    // The call reports success, yet none of the 7 bytes is counted; a caller learns of the pause
    // from the 0 taken.
    EXPECT_EQ(h.strp.bytes, 0u);
    h.strp.paused = 0;
}

}  // namespace
