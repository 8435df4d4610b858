// Datagram assembly: buffers cut to fragment size, the more flag, the
// largest datagram by path-MTU mode (with the local error it queues), the
// odd tail moved into the next buffer, and a corked datagram sent through
// the in-place fragmentation path onto wire B.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/inet_sock.h>
#include <orvek/net.h>
#include <orvek/socket_abi.h>
#include <orvek/uio.h>

#include "ip_support.h"

namespace iptest {
namespace {

class IpCorkTest : public IpTest {
protected:
    socket* sock = nullptr;
    struct sock* sk = nullptr;
    ipv4_flow fl4{};
    unsigned saved_mtu = 0;
    u32 tsflags = 0;  // the sends' stamping flags

    void SetUp() override
    {
        IpTest::SetUp();
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &sock), 0);
        sk = sock->sk;
        sk->sk_sndbuf = 1 << 20;
        fl4.saddr = ip4(10, 1, 0, 1);
        fl4.daddr = ip4(10, 1, 0, 5);
        fl4.flowi4_proto = 17;
        saved_mtu = b.dev->mtu;
    }
    void TearDown() override
    {
        ip_flush_pending_frames(sk);
        sock_release(sock);
        WRITE_ONCE(b.dev->mtu, saved_mtu);
        IpTest::TearDown();
    }

    // Appends the data; the first append of a datagram also reserves room
    // for an 8-byte transport header in front of it (written by push()).
    int append(const bytes& data, int transhdrlen, unsigned flags)
    {
        msghdr msg{};
        kvec iov{const_cast<u8*>(data.data()), data.size()};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
        ip_send_params ipc{};
        ipc.tos = -1;
        ipc.sockc.tsflags = tsflags;
        dst_hold(&rts().fwd.dst);
        rtable* rt = &rts().fwd;
        lock_sock(sk);
        int err = ip_append_data(sk, &fl4, ip_generic_getfrag, &msg, int(data.size()) + transhdrlen, transhdrlen,
                                 &ipc, &rt, flags);
        release_sock(sk);
        if (rt)
            ip_rt_put(rt);  // not taken over: the cork already had a route
        return err;
    }

    // Writes the UDP header as UDP would (no checksum) and sends the datagram.
    int push()
    {
        sk_buff* first = skb_peek(&sk->sk_write_queue);
        u8* uh = skb_transport_header(first);
        unsigned len = unsigned(inet_sk(sk)->cork.base.length);
        const u8 hdr[8] = {0x0f, 0xa0, 0x13, 0x88, u8(len >> 8), u8(len), 0, 0};
        std::memcpy(uh, hdr, 8);
        local_bh_disable();
        int err = ip_push_pending_frames(sk, &fl4);
        local_bh_enable();
        return err;
    }

    // The datagram's payload behind the UDP header, from the fragments sent.
    bytes sent_payload(const std::vector<bytes>& out)
    {
        bytes whole;
        for (auto& f : out) {
            ipv4_view v = view(f);
            whole.insert(whole.end(), v.payload.begin(), v.payload.end());
        }
        return bytes(whole.begin() + 8, whole.end());
    }

    std::vector<u8> queued_tx_flags()
    {
        std::vector<u8> out;
        for (sk_buff* skb = sk->sk_write_queue.next; skb != reinterpret_cast<sk_buff*>(&sk->sk_write_queue);
             skb = skb->next)
            out.push_back(skb_shinfo(skb)->tx_flags);
        return out;
    }

    std::vector<unsigned> queued_lengths()
    {
        std::vector<unsigned> out;
        for (sk_buff* skb = sk->sk_write_queue.next; skb != reinterpret_cast<sk_buff*>(&sk->sk_write_queue);
             skb = skb->next)
            out.push_back(skb->len - 20);
        return out;
    }
};

bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 7 + seed);
    return b;
}

TEST_F(IpCorkTest, BuffersAreCutToFragmentSizeAndSentInPlace)
{
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
    bytes data = pattern(4000, 1);  // behind an 8-byte transport header: 4008 bytes
    ASSERT_EQ(append(data, 8, 0), 0);
    EXPECT_EQ(queued_lengths(), (std::vector<unsigned>{1480, 1480, 1048}));

    EXPECT_EQ(push(), 0);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 3u);
    const unsigned offsets[] = {0, 1480, 2960};
    for (size_t i = 0; i < 3; i++) {
        ipv4_view v = view(out[i]);
        EXPECT_EQ(v.offset, offsets[i]);
        EXPECT_EQ(v.mf, i < 2);
        EXPECT_FALSE(v.df);  // longer than the route's MTU
        EXPECT_EQ(v.proto, 17u);
        EXPECT_EQ(v.id, view(out[0]).id);
    }
    EXPECT_EQ(sent_payload(out), data);
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok", "ok"}));
    // Every buffer charged to the socket came back.
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
}

// The datagram's first buffer carries what the send asks of the device:
// the stamps of its stamping flags and, when the socket asked for it, the
// wireless acknowledgement status.
TEST_F(IpCorkTest, TheFirstBufferCarriesTheStampAndWirelessStatusRequests)
{
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
    const struct {
        const char* name;
        u32 tsflags;
        bool wifi;
        u8 first;
    } cases[] = {
        {"nothing asked", 0, false, 0},
        {"the wireless status alone", 0, true, SKBTX_WIFI_STATUS},
        {"a stamp alone", SOF_TIMESTAMPING_TX_SOFTWARE, false, SKBTX_SW_TSTAMP},
        {"both", SOF_TIMESTAMPING_TX_SOFTWARE, true, u8(SKBTX_SW_TSTAMP | SKBTX_WIFI_STATUS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tsflags = c.tsflags;
        if (c.wifi)
            sock_set_flag(sk, SOCK_WIFI_STATUS);
        else
            sock_reset_flag(sk, SOCK_WIFI_STATUS);
        ASSERT_EQ(append(pattern(3000, 1), 8, 0), 0);
        EXPECT_EQ(queued_tx_flags(), (std::vector<u8>{c.first, 0, 0}));
        ip_flush_pending_frames(sk);
    }
}

TEST_F(IpCorkTest, MoreDataFollowsInTheSameBuffer)
{
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
    ASSERT_EQ(append(pattern(10, 1), 8, MSG_MORE), 0);
    ASSERT_EQ(append(pattern(10, 2), 0, MSG_MORE), 0);
    EXPECT_EQ(queued_lengths(), std::vector<unsigned>{28});
    EXPECT_EQ(push(), 0);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 1u);
    bytes want = pattern(10, 1);
    bytes second = pattern(10, 2);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(sent_payload(out), want);
    EXPECT_TRUE(view(out[0]).df);  // within the MTU of an unlocked route, mode "want"
}

TEST_F(IpCorkTest, TheLargestDatagramByMode)
{
    inet_set_bit(INET_FLAGS_RECVERR, sk);
    const struct {
        const char* name;
        u8 mode;
        size_t accepted, refused;
    } cases[] = {
        {"a socket that ignores DF", IP_PMTUDISC_DONT, 65515 - 8, 65516 - 8},
        {"mode do on a 1500-byte route", IP_PMTUDISC_DO, 1480 - 8, 1481 - 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inet_sk(sk)->pmtudisc = c.mode;
        EXPECT_EQ(append(pattern(c.accepted, 3), 8, 0), 0);
        ip_flush_pending_frames(sk);
        EXPECT_EQ(append(pattern(c.refused, 3), 8, 0), -EMSGSIZE);
        ip_flush_pending_frames(sk);
        // The local error reports the MTU.
        sk_buff* err = skb_dequeue(&sk->sk_error_queue);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_errno, u32(EMSGSIZE));
        EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_info, 1500u);
        kfree_skb(err);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    }
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
}

TEST_F(IpCorkTest, AnOddTailMovesIntoTheNextBuffer)
{
    // 1499 bytes: fragments carry 1472 payload bytes (a multiple of 8).
    WRITE_ONCE(b.dev->mtu, 1499u);
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    bytes first = pattern(1471, 4), second = pattern(10, 5);  // 1479 bytes with the header
    ASSERT_EQ(append(first, 8, MSG_MORE), 0);
    EXPECT_EQ(queued_lengths(), std::vector<unsigned>{1479});
    ASSERT_EQ(append(second, 0, 0), 0);
    EXPECT_EQ(queued_lengths(), (std::vector<unsigned>{1472, 17}));

    EXPECT_EQ(push(), 0);
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 2u);
    bytes want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(sent_payload(out), want);
    EXPECT_EQ(view(out[1]).offset, 1472u);
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok"}));
}

// The same when the tail's data sits in page fragments (a gathering
// device): the odd bytes leave the old tail, which keeps only its 1472.
TEST_F(IpCorkTest, AnOddTailMovesOutOfPageData)
{
    WRITE_ONCE(b.dev->mtu, 1499u);
    netdev_features_t saved = b.dev->features;
    b.dev->features |= NETIF_F_SG;
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    bytes first = pattern(10, 4), paged = pattern(1461, 6), second = pattern(10, 5);
    ASSERT_EQ(append(first, 8, MSG_MORE), 0);
    ASSERT_EQ(append(paged, 0, MSG_MORE), 0);
    EXPECT_EQ(queued_lengths(), std::vector<unsigned>{1479});
    EXPECT_TRUE(skb_is_nonlinear(skb_peek(&sk->sk_write_queue)));
    ASSERT_EQ(append(second, 0, 0), 0);
    EXPECT_EQ(queued_lengths(), (std::vector<unsigned>{1472, 17}));

    EXPECT_EQ(push(), 0);
    b.dev->features = saved;
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 2u);
    bytes want = first;
    want.insert(want.end(), paged.begin(), paged.end());
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(sent_payload(out), want);
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(IpCorkTest, OneShotDatagramsUseTheCallersCork)
{
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
    bytes data = pattern(3012, 6);  // the transport's own header in its first 8 bytes
    data[4] = u8(3012 >> 8);
    data[5] = u8(3012 & 0xff);
    data[6] = data[7] = 0;
    msghdr msg{};
    kvec iov{data.data(), data.size()};
    iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
    ip_send_params ipc{};
    ipc.tos = -1;
    dst_hold(&rts().fwd.dst);
    rtable* rt = &rts().fwd;
    ipv4_cork cork{};
    sk_buff* skb = ip_make_skb(sk, &fl4, ip_generic_getfrag, &msg, int(data.size()), 0, &ipc, &rt, &cork, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(skb));
    EXPECT_EQ(rt, nullptr);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
    EXPECT_EQ(skb->len, 3032u);
    local_bh_disable();
    EXPECT_EQ(ip_send_skb(&init_net, skb), 0);
    local_bh_enable();
    auto out = b.sent_ip();
    ASSERT_EQ(out.size(), 3u);
    bytes whole;
    for (auto& f : out) {
        ipv4_view v = view(f);
        whole.insert(whole.end(), v.payload.begin(), v.payload.end());
    }
    EXPECT_EQ(whole, data);
    EXPECT_EQ(analyse(b.sent()), (std::vector<std::string>{"ok", "ok", "ok"}));

    // A probe builds nothing.
    EXPECT_EQ(ip_make_skb(sk, &fl4, ip_generic_getfrag, &msg, 10, 8, &ipc, &rt, &cork, MSG_PROBE), nullptr);
}

// Data appended into pages goes into the sending task's page fragment,
// unless the sock keeps its own (as a control sock does); a one-shot
// datagram always uses the task's.
TEST_F(IpCorkTest, PagedDataGoesIntoTheTasksFragmentUnlessACorkedSockKeepsItsOwn)
{
    struct frag_case {
        bool use_task_frag;
        bool one_shot;
        bool in_task_frag;
    };
    const frag_case cases[] = {
        {true, false, true},
        {false, false, false},
        {true, true, true},
        {false, true, true},
    };
    netdev_features_t saved = b.dev->features;
    b.dev->features |= NETIF_F_SG;
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    for (const frag_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "task fragment allowed " << c.use_task_frag << ", one-shot " << c.one_shot);
        sk->sk_use_task_frag = c.use_task_frag;
        bytes data = pattern(600, 3);
        msghdr msg{};
        kvec iov{data.data(), data.size()};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
        ip_send_params ipc{};
        ipc.tos = -1;
        ipc.gso_size = 1000;  // a segmented datagram keeps its payload in pages
        dst_hold(&rts().fwd.dst);
        rtable* rt = &rts().fwd;
        ipv4_cork cork{};
        sk_buff* skb = nullptr;
        page* socks_own = sk->sk_frag.page;
        lock_sock(sk);
        if (c.one_shot) {
            skb = ip_make_skb(sk, &fl4, ip_generic_getfrag, &msg, int(data.size()) + 8, 8, &ipc, &rt, &cork, 0);
        } else {
            EXPECT_EQ(ip_append_data(sk, &fl4, ip_generic_getfrag, &msg, int(data.size()) + 8, 8, &ipc, &rt, 0), 0);
            skb = skb_peek(&sk->sk_write_queue);
        }
        release_sock(sk);
        if (rt)
            ip_rt_put(rt);
        ASSERT_FALSE(IS_ERR_OR_NULL(skb));
        ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1);
        page* used = skb_shinfo(skb)->frags[0].page;
        if (c.in_task_frag) {
            EXPECT_EQ(used, current->task_frag.page);
            EXPECT_EQ(sk->sk_frag.page, socks_own) << "the sock's own fragment is left alone";
        } else {
            EXPECT_EQ(used, sk->sk_frag.page);
            EXPECT_NE(used, current->task_frag.page);
        }
        if (c.one_shot)
            kfree_skb(skb);
        else
            ip_flush_pending_frames(sk);
    }
    b.dev->features = saved;
}

}  // namespace
}  // namespace iptest
