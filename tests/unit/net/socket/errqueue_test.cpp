// The error queue and transmit timestamps: queueing with its memory limit
// and owner, the pending error kept by the ICMP reports in the queue, the
// purge that keeps timestamp and zerocopy reports, timestamp reports with
// and without the packet, their key and permission, device times, the
// transmit status, and the extended error as a reader receives it.
#include <orvek/capability.h>
#include <orvek/errqueue.h>
#include <orvek/timekeeping.h>
#include <orvek/uio.h>
#include <orvek/socket_abi.h>
#include <orvek/sock.h>

#include <tuple>
#include <vector>

#include "support/as_caller.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using test_support::as_caller;

class ErrQueue : public SockTest {
protected:
    int fd = -1;
    struct sock* sk = nullptr;
    void SetUp() override
    {
        SockTest::SetUp();
        fd = socket_fd();
        ASSERT_GE(fd, 0);
        sk = sk_of(fd);
    }
    // A report of origin with errno err.
    static sk_buff* report(u8 origin, u32 err = 0)
    {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        std::memset(skb->cb, 0, sizeof(skb->cb));
        SKB_EXT_ERR(skb)->ee.ext_origin = origin;
        SKB_EXT_ERR(skb)->ee.ext_errno = err;
        return skb;
    }
    // A sent packet of 10 bytes owned by the socket.
    sk_buff* sent(u8 tx_flags, u32 key = 0)
    {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        std::memset(skb_put(skb, 10), 'p', 10);
        skb_shinfo(skb)->tx_flags = tx_flags;
        skb_shinfo(skb)->ts_key = key;
        skb_set_owner_w(skb, sk);
        return skb;
    }
};

TEST_F(ErrQueue, QueueingChargesTheReceiverAndReportsTheError)
{
    int reports = 0;
    static int* count;
    count = &reports;
    sk->sk_error_report = [](struct sock*) { ++*count; };
    sk_buff* skb = report(SO_EE_ORIGIN_LOCAL, EMSGSIZE);
    unsigned truesize = skb->truesize;
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
    EXPECT_EQ(skb->sk, sk);
    EXPECT_EQ(skb->pkt_type, PACKET_OUTGOING);
    EXPECT_EQ(sk_rmem_alloc_get(sk), int(truesize));
    EXPECT_EQ(reports, 1);
    // Past the receive buffer: refused, nothing charged.
    sk->sk_rcvbuf = int(truesize) + 1;
    sk_buff* more = report(SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(sock_queue_err_skb(sk, more), -ENOMEM);
    kfree_skb(more);
    EXPECT_EQ(sk_rmem_alloc_get(sk), int(truesize));
    kfree_skb(sock_dequeue_err_skb(sk));
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
    EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
}

TEST_F(ErrQueue, DequeueKeepsThePendingErrorOfTheNextIcmpReport)
{
    sk->sk_error_report = [](struct sock*) {};
    ASSERT_EQ(sock_queue_err_skb(sk, report(SO_EE_ORIGIN_ICMP, EHOSTUNREACH)), 0);
    ASSERT_EQ(sock_queue_err_skb(sk, report(SO_EE_ORIGIN_ICMP6, ECONNREFUSED)), 0);
    ASSERT_EQ(sock_queue_err_skb(sk, report(SO_EE_ORIGIN_TIMESTAMPING, ENOMSG)), 0);
    sk->sk_err = EHOSTUNREACH;
    sk_buff* a = sock_dequeue_err_skb(sk);
    EXPECT_EQ(SKB_EXT_ERR(a)->ee.ext_errno, u32(EHOSTUNREACH));
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);  // the next is an ICMPv6 error
    sk_buff* b = sock_dequeue_err_skb(sk);
    EXPECT_EQ(sk->sk_err, 0);  // an ICMP error taken, the next is not one
    sk->sk_err = 7;
    sk_buff* c = sock_dequeue_err_skb(sk);
    EXPECT_EQ(sk->sk_err, 7);  // a timestamp report changes nothing
    for (sk_buff* s : {a, b, c})
        kfree_skb(s);
}

TEST_F(ErrQueue, PurgeKeepsTimestampAndZerocopyReports)
{
    sk->sk_error_report = [](struct sock*) {};
    for (u8 origin : {SO_EE_ORIGIN_ICMP, SO_EE_ORIGIN_TIMESTAMPING, SO_EE_ORIGIN_LOCAL, SO_EE_ORIGIN_ZEROCOPY,
                      SO_EE_ORIGIN_ICMP6})
        ASSERT_EQ(sock_queue_err_skb(sk, report(origin)), 0);
    skb_errqueue_purge(&sk->sk_error_queue);
    std::vector<u8> left;
    while (sk_buff* skb = sock_dequeue_err_skb(sk)) {
        left.push_back(SKB_EXT_ERR(skb)->ee.ext_origin);
        kfree_skb(skb);
    }
    EXPECT_EQ(left, (std::vector<u8>{SO_EE_ORIGIN_TIMESTAMPING, SO_EE_ORIGIN_ZEROCOPY}));
}

TEST_F(ErrQueue, TimestampReports)
{
    sk->sk_error_report = [](struct sock*) {};
    struct {
        u32 tsflags;
        int tstype;
        bool with_data;
        u32 key;  // expected ext_data
    } cases[] = {
        {0, SCM_TSTAMP_SND, true, 0},
        {SOF_TIMESTAMPING_OPT_TSONLY, SCM_TSTAMP_SCHED, false, 0},
        {SOF_TIMESTAMPING_OPT_ID, SCM_TSTAMP_SND, true, 41},
        {SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY, SCM_TSTAMP_ACK, false, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tsflags);
        sk->sk_tsflags = c.tsflags;
        sk_buff* pkt = sent(SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP, 41);
        s64 before = ktime_get_real();
        __skb_tstamp_tx(pkt, nullptr, nullptr, sk, c.tstype);
        kfree_skb(pkt);
        sk_buff* r = sock_dequeue_err_skb(sk);
        ASSERT_NE(r, nullptr);
        const sock_extended_err& ee = SKB_EXT_ERR(r)->ee;
        EXPECT_EQ(ee.ext_errno, u32(ENOMSG));
        EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_TIMESTAMPING);
        EXPECT_EQ(ee.ext_info, u32(c.tstype));
        EXPECT_EQ(ee.ext_data, c.key);
        EXPECT_EQ(r->len, c.with_data ? 10u : 0u);
        if (!c.with_data) {
            EXPECT_EQ(skb_shinfo(r)->tx_flags, SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP);
            EXPECT_EQ(skb_shinfo(r)->ts_key, 41u);
        }
        EXPECT_GE(r->tstamp, before);
        kfree_skb(r);
    }
    // A report for a packet whose device stamp is in progress waits for
    // the device, unless both times are asked for.
    sk->sk_tsflags = 0;
    sk_buff* pkt = sent(SKBTX_HW_TSTAMP | SKBTX_IN_PROGRESS);
    __skb_tstamp_tx(pkt, nullptr, nullptr, sk, SCM_TSTAMP_SND);
    EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
    sk->sk_tsflags = SOF_TIMESTAMPING_OPT_TX_SWHW;
    __skb_tstamp_tx(pkt, nullptr, nullptr, sk, SCM_TSTAMP_SND);
    kfree_skb(sock_dequeue_err_skb(sk));
    // The device's times, through the completion a driver calls on its
    // clone.
    sk_buff* clone = skb_clone(pkt, GFP_KERNEL);
    skb_set_owner_w(clone, sk);
    skb_shared_hwtstamps hw = {123456789};
    skb_complete_tx_timestamp(clone, &hw);
    sk_buff* r = sock_dequeue_err_skb(sk);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(skb_shinfo(r)->hw_tstamp, 123456789u);
    EXPECT_EQ(SKB_EXT_ERR(r)->ee.ext_info, u32(SCM_TSTAMP_SND));
    kfree_skb(r);
    kfree_skb(pkt);
}

// A report with the packet's data carries kernel copies of a zerocopy
// send's user pages, even though the sender let them stay in its packets:
// the report waits on a queue for the reader, and must neither show pages
// the user has reused nor hold back the send's completion.
TEST_F(ErrQueue, AReportWithDataCopiesZerocopyPages)
{
    sk->sk_error_report = [](struct sock*) {};
    sk->sk_tsflags = 0;
    struct record {
        ubuf_info u;
    } rec;
    rec.u.callback = [](sk_buff*, ubuf_info* uarg, bool) { refcount_dec(&uarg->refcnt); };
    refcount_set(&rec.u.refcnt, 1);
    rec.u.flags = SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN;
    sk_buff* pkt = sent(SKBTX_SW_TSTAMP);
    page* pg = alloc_page(GFP_KERNEL);
    std::memset(page_address(pg), 'u', 100);
    skb_fill_page_desc(pkt, 0, pg, 0, 100);
    pkt->len += 100;
    pkt->data_len += 100;
    skb_zcopy_set(pkt, &rec.u);
    __skb_tstamp_tx(pkt, nullptr, nullptr, sk, SCM_TSTAMP_SND);
    sk_buff* r = sock_dequeue_err_skb(sk);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(skb_zcopy(r), nullptr);
    ASSERT_EQ(skb_shinfo(r)->nr_frags, 1);
    EXPECT_NE(skb_frag_page(&skb_shinfo(r)->frags[0]), pg);
    EXPECT_EQ(refcount_read(&rec.u.refcnt), 2u);
    std::vector<char> bytes(r->len);
    ASSERT_EQ(skb_copy_bits(r, 0, bytes.data(), int(r->len)), 0);
    EXPECT_EQ(std::string(bytes.begin() + 10, bytes.end()), std::string(100, 'u'));
    kfree_skb(r);
    kfree_skb(pkt);
    EXPECT_EQ(refcount_read(&rec.u.refcnt), 1u);
}

TEST_F(ErrQueue, DataInReportsNeedsTheSettingOrCapNetRaw)
{
    int saved = net_core.tstamp_allow_data;
    net_core.tstamp_allow_data = 0;
    // A socket opened by an unprivileged user: only reports without the
    // packet, until the setting allows data.
    struct sock* usk;
    {
        as_caller user(1000, 1000, 0);
        usk = sk_of(socket_fd());
    }
    usk->sk_error_report = [](struct sock*) {};
    sk->sk_error_report = [](struct sock*) {};
    struct {
        struct sock* s;
        u32 tsflags;
        int allow;
        bool reported;
    } cases[] = {
        {usk, 0, 0, false},
        {usk, SOF_TIMESTAMPING_OPT_TSONLY, 0, true},
        {usk, 0, 1, true},
        {sk, 0, 0, true},  // opened by root, which has CAP_NET_RAW
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.s == sk) << " " << c.tsflags << " " << c.allow);
        net_core.tstamp_allow_data = c.allow;
        c.s->sk_tsflags = c.tsflags;
        sk_buff* pkt = alloc_skb(64, GFP_KERNEL);
        skb_put(pkt, 10);
        skb_shinfo(pkt)->tx_flags = SKBTX_SW_TSTAMP;
        skb_set_owner_w(pkt, c.s);
        __skb_tstamp_tx(pkt, nullptr, nullptr, c.s, SCM_TSTAMP_SND);
        kfree_skb(pkt);
        sk_buff* r = sock_dequeue_err_skb(c.s);
        EXPECT_EQ(r != nullptr, c.reported);
        kfree_skb(r);
    }
    net_core.tstamp_allow_data = saved;
}

TEST_F(ErrQueue, WifiStatusAndTheReadersExtendedError)
{
    sk->sk_error_report = [](struct sock*) {};
    sk_buff* pkt = sent(0);
    skb_complete_wifi_ack(pkt, true);
    sk_buff* r = skb_peek(&sk->sk_error_queue);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->wifi_acked_valid && r->wifi_acked);
    EXPECT_EQ(SKB_EXT_ERR(r)->ee.ext_origin, SO_EE_ORIGIN_TXSTATUS);
    SKB_EXT_ERR(r)->ee.ext_data = 0x5a5a;
    // The reader gets the 16-byte record that follows the header space.
    u8 data[16];
    kvec v = {data, sizeof(data)};
    msghdr m{};
    iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof(data));
    alignas(8) u8 control[64] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    m.msg_control_is_user = false;
    EXPECT_EQ(sock_recv_errqueue(sk, &m, int(sizeof(data)), 1, 25), 10);
    EXPECT_TRUE(m.msg_flags & MSG_ERRQUEUE);
    cmsghdr h;
    std::memcpy(&h, control, sizeof(h));
    EXPECT_EQ(h.cmsg_len, CMSG_LEN(16));
    sock_extended_err ee;
    std::memcpy(&ee, control + CMSG_LEN(0), sizeof(ee));
    EXPECT_EQ(ee.ext_errno, u32(ENOMSG));
    EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_TXSTATUS);
    EXPECT_EQ(ee.ext_data, 0x5a5au);
}

// The control messages of one error-queue read: (level, type, payload) in
// order, and the bytes the read returned.
struct errqueue_read {
    int ret = 0;
    std::vector<std::tuple<int, int, std::vector<u8>>> cmsgs;
};

errqueue_read read_errqueue(struct sock* sk)
{
    errqueue_read r;
    u8 data[64];
    kvec v = {data, sizeof(data)};
    msghdr m{};
    iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, sizeof(data));
    alignas(8) u8 control[256] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    m.msg_control_is_user = false;
    r.ret = sock_recv_errqueue(sk, &m, int(sizeof(data)), 1, 25);
    size_t used = sizeof(control) - m.msg_controllen;
    for (size_t at = 0; at + sizeof(cmsghdr) <= used;) {
        cmsghdr h;
        std::memcpy(&h, control + at, sizeof(h));
        const u8* payload = control + at + CMSG_LEN(0);
        const u8* end = control + at + h.cmsg_len;
        r.cmsgs.emplace_back(h.cmsg_level, h.cmsg_type, std::vector<u8>(payload, end));
        at += CMSG_ALIGN(h.cmsg_len);
    }
    return r;
}

std::vector<int> types_of(const errqueue_read& r)
{
    std::vector<int> t;
    for (const auto& c : r.cmsgs)
        t.push_back(std::get<1>(c));
    return t;
}

TEST_F(ErrQueue, AReportWithStatisticsHandsThemOverAfterItsStamps)
{
    sk->sk_error_report = [](struct sock*) {};
    const std::vector<u8> stats = {0, 8, 0, 1, 0, 0, 0, 42};  // one attribute, as the statistics are laid out
    struct {
        const char* name;
        bool opt_stats;
        bool with_data;
        std::vector<int> types;
    } cases[] = {
        {"statistics", true, true, {SO_TIMESTAMPING_OLD, SCM_TIMESTAMPING_OPT_STATS, 25}},
        {"a plain report", false, true, {SO_TIMESTAMPING_OLD, 25}},
        {"statistics without data", true, false, {SO_TIMESTAMPING_OLD, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sk->sk_tsflags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_STATS;
        sk_buff* skb = report(SO_EE_ORIGIN_TIMESTAMPING, ENOMSG);
        if (c.with_data)
            std::memcpy(skb_put(skb, unsigned(stats.size())), stats.data(), stats.size());
        SKB_EXT_ERR(skb)->opt_stats = c.opt_stats;
        skb->tstamp = 1700000000123456789;
        ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
        errqueue_read r = read_errqueue(sk);
        EXPECT_EQ(r.ret, c.with_data ? int(stats.size()) : 0);
        EXPECT_EQ(types_of(r), c.types);
        if (c.opt_stats && c.with_data && r.cmsgs.size() == 3) {
            EXPECT_EQ(std::get<0>(r.cmsgs[1]), SOL_SOCKET);
            EXPECT_EQ(std::get<2>(r.cmsgs[1]), stats);
        }
    }
    // Without a stamp reported there is nothing to put the statistics
    // beside.
    sk->sk_tsflags = SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_STATS;
    sk_buff* skb = report(SO_EE_ORIGIN_TIMESTAMPING, ENOMSG);
    std::memcpy(skb_put(skb, unsigned(stats.size())), stats.data(), stats.size());
    SKB_EXT_ERR(skb)->opt_stats = 1;
    skb->tstamp = 1700000000123456789;
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
    EXPECT_EQ(types_of(read_errqueue(sk)), std::vector<int>{25});
}

TEST_F(ErrQueue, AReadWithoutStampMessagesRecordsThePacketsStamp)
{
    sk->sk_error_report = [](struct sock*) {};
    sk->sk_tsflags = 0;
    sock_write_timestamp(sk, SK_STAMP_NONE);
    sk_buff* skb = report(SO_EE_ORIGIN_LOCAL, EMSGSIZE);
    skb->tstamp = 1234567891011;
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
    errqueue_read r = read_errqueue(sk);
    EXPECT_EQ(types_of(r), std::vector<int>{25});
    // The stamp query now reports that packet's time.
    EXPECT_EQ(sock_read_timestamp(sk), 1234567891011);
}

}  // namespace
}  // namespace socktest
