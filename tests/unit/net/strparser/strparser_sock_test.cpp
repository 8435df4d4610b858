// The stream parser attached to a socket: data-ready reads with the
// socket's read operation (a fixture stream whose bytes arrive in
// pieces), waiting for missing bytes, deferral to the work item while a
// process owns the socket, memory failures retried from the work item,
// and aborts that set the socket's error.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/strparser.h>

#include "../socket/sock_fixture.h"

extern int strp_fail_clones;

namespace {

using namespace orvek;

// The fixture stream: buffers queued to the socket, read in order.
struct stream {
    std::deque<sk_buff*> q;
    unsigned offset = 0;  // consumed from the first buffer
    std::vector<std::string> got;
    int reads = 0;
    size_t available() const
    {
        size_t n = 0;
        for (sk_buff* s : q)
            n += s->len;
        return n - offset;
    }
};
stream* cur;

int peek_len(socket*) { return int(cur->available()); }

int read_socket(stream_parser*, read_descriptor_t* desc, strp_recv_actor_t actor)
{
    cur->reads++;
    int total = 0;
    while (desc->count && !cur->q.empty()) {
        sk_buff* skb = cur->q.front();
        int used = actor(desc, skb, cur->offset, skb->len - cur->offset);
        if (used <= 0)
            break;
        total += used;
        cur->offset += unsigned(used);
        if (cur->offset == skb->len) {
            cur->q.pop_front();
            cur->offset = 0;
            kfree_skb(skb);
        }
    }
    return total;
}

int parse(stream_parser*, sk_buff* head)
{
    strp_message* m = strp_msg(head);
    if (int(head->len) - m->message_offset < 2)
        return 0;
    u8 b[2];
    skb_copy_bits(head, m->message_offset, b, 2);
    return 2 + (b[0] << 8 | b[1]);
}

void receive(stream_parser*, sk_buff* head)
{
    strp_message* m = strp_msg(head);
    std::string s(size_t(m->message_len), '\0');
    skb_copy_bits(head, m->message_offset, s.data(), m->message_len);
    cur->got.push_back(s);
    kfree_skb(head);
}

class StrpSock : public ::testing::Test {
protected:
    stream st;
    socket* sock = nullptr;
    proto_ops ops{};
    stream_parser strp{};
    void SetUp() override
    {
        cur = &st;
        strp_fail_clones = 0;
        socktest::tdgram_register();
        ASSERT_EQ(sock_create_kern(&init_net, socktest::TDGRAM_FAMILY, SOCK_DGRAM, 0, &sock), 0);
        // The fixture family's operations with a stream's peek length.
        ops = *sock->ops;
        ops.peek_len = peek_len;
        sock->ops = &ops;
        strp_callback_table cb{};
        cb.parse_message = parse;
        cb.receive_message = receive;
        cb.read_socket = read_socket;
        ASSERT_EQ(strp_init(&strp, sock->sk, &cb), 0);
    }
    void TearDown() override
    {
        strp_stop(&strp);
        strp_done(&strp);
        for (sk_buff* s : st.q)
            kfree_skb(s);
        sock_release(sock);
    }
    void arrive(const std::string& bytes)
    {
        sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 1, GFP_KERNEL);
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        st.q.push_back(skb);
        strp_data_ready(&strp);
    }
    static std::string msg(const std::string& payload)
    {
        return std::string(1, char(payload.size() >> 8)) + char(payload.size() & 0xff) + payload;
    }
};

TEST_F(StrpSock, WaitsForTheMissingBytesBeforeReading)
{
    std::string m = msg(std::string(300, 'a'));
    arrive(m.substr(0, 100));
    EXPECT_TRUE(st.got.empty());
    // The rest is not in the socket yet: the parser waits for it.
    EXPECT_EQ(strp.missing_bytes, 202u);
    int reads = st.reads;
    arrive(m.substr(100, 100));
    EXPECT_EQ(st.reads, reads) << "no read while bytes are missing";
    arrive(m.substr(200) + msg("next"));
    ASSERT_EQ(st.got.size(), 2u);
    EXPECT_EQ(st.got[0], m);
    EXPECT_EQ(st.got[1], msg("next"));
    EXPECT_EQ(strp.missing_bytes, 0u);
    EXPECT_EQ(st.available(), 0u);
}

TEST_F(StrpSock, OwnedSocketDefersToTheWorkItem)
{
    lock_sock(sock->sk);
    arrive(msg("deferred"));
    EXPECT_TRUE(st.got.empty());
    release_sock(sock->sk);
    msleep(20);
    ASSERT_EQ(st.got.size(), 1u);
    EXPECT_EQ(st.got[0], msg("deferred"));
}

TEST_F(StrpSock, MemoryFailureIsRetriedFromTheWorkItem)
{
    strp_fail_clones = 1;
    arrive(msg("retry"));
    EXPECT_EQ(strp.mem_failures, 1u);
    msleep(20);
    ASSERT_EQ(st.got.size(), 1u);
    EXPECT_EQ(st.got[0], msg("retry"));
}

TEST_F(StrpSock, TooBigSetsTheSocketError)
{
    sock->sk->sk_rcvbuf = 100;
    arrive(msg(std::string(200, 'b')));
    EXPECT_TRUE(strp.stopped);
    EXPECT_EQ(sock->sk->sk_err, EMSGSIZE);
    // A stopped parser ignores data.
    int reads = st.reads;
    arrive(msg("x"));
    EXPECT_EQ(st.reads, reads);
}

TEST_F(StrpSock, IncompleteMessageTimesOutWithTheReceiveTimeout)
{
    sock->sk->sk_rcvtimeo = 100;  // one second
    arrive(msg(std::string(50, 't')).substr(0, 20));
    msleep(1100);
    EXPECT_EQ(strp.timeouts, 1u);
    EXPECT_TRUE(strp.stopped);
    EXPECT_EQ(sock->sk->sk_err, ETIMEDOUT);
}

}  // namespace
