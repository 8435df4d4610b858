// Socket-buffer test runs: the packet each program kind sees, the frame it
// returns (checked against scapy's frames and read back by tshark), the
// __sk_buff context in and out, and the checksum-complete check.
#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/pkt_sched.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "../../support/tshark.h"
#include "test_run_env.h"
#include "test_run_frames.h"
#include "test_run_support.h"

namespace {

using namespace test_run;

bytes udp6() { return frame(test_run_frames::udp6, sizeof(test_run_frames::udp6)); }

// Builds a context image of full __sk_buff size in which every byte not named stays zero. Each
// pair is a byte offset and a 32-bit value in host byte order, so {{48, 41}} puts 41 into cb[0].
// Offsets are not checked, so each must lie at least 4 bytes before the end. Wider fields have to
// be copied in separately.
bytes skb_ctx(std::initializer_list<std::pair<size_t, u32>> words)
{
    bytes b(sizeof(__sk_buff), 0);
    for (auto& [off, v] : words)
        std::memcpy(b.data() + off, &v, 4);
    return b;
}

// The offset is not checked against the buffer, so callers first assert that the run succeeded and
// that they asked for a context of full size; otherwise ctx_out may be empty.
u32 word_at(const bytes& b, size_t off)
{
    u32 v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// A traffic-control program that writes the packet loads with a prologue
// calling the pull helper, which the type must offer.
bool tc_offers_the_pull_helper() { return tc_cls_act_func_proto(BPF_FUNC_skb_pull_data, nullptr) != nullptr; }

// What tc_rewrite does, as a native program: TTL one lower, UDP port 5000
// to 5001, both checksums fixed incrementally (or, with fix false, the TTL
// alone and no checksum).
u16 csum_replace2(u16 check, u16 old_word, u16 new_word)
{
    // Adds the complement of the old word and the new word to the complemented checksum. With
    // check 0x1234, old 0x4011 and new 0x3f11, the sum is 0xedcb + 0xbfee + 0x3f11 = 0x1ecca,
    // which folds to 0xeccb and complements to 0x1334: a word lowered by 0x100 raises the checksum
    // by 0x100.
    u32 sum = u16(~check);
    sum += u16(~old_word);
    sum += new_word;
    // Two folds are needed because the first can carry again: a sum of 0x1ffff becomes 0x10000,
    // and only the second fold brings it down to 1.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}
// Reads a network-order word byte by byte, so the result is in host order on any machine and can
// be compared directly with 5000. The address need not be aligned.
u16 get16(const u8* p) { return u16(p[0] << 8 | p[1]); }
void put16(u8* p, u16 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
// The context here is the sk_buff itself, not the __sk_buff view that loaded programs use. The
// fixed offsets hold for an Ethernet frame with a 20-byte IPv4 header and UDP: 22 is the TTL, 24
// the IP checksum, 36 the destination port and 40 the UDP checksum. The frame must therefore have
// at least 42 bytes.
u32 native_rewrite(const void* ctx, bool fix)
{
    auto* skb = const_cast<sk_buff*>(static_cast<const sk_buff*>(ctx));
    u8* d = skb->data;
    // The checksum is updated by 16-bit words and the TTL shares its word with the protocol byte,
    // so the whole word has to be saved before the TTL changes.
    u16 old_word = get16(d + 22);
    d[22] -= 1;
    if (!fix)
        return 0;
    put16(d + 24, csum_replace2(get16(d + 24), old_word, get16(d + 22)));
    if (get16(d + 36) == 5000) {
        // Only the port change enters the UDP checksum, as the TTL is not part of the UDP
        // pseudo-header.
        put16(d + 40, csum_replace2(get16(d + 40), 5000, 5001));
        put16(d + 36, 5001);
    }
    skb->mark = 7;
    return 0;
}

// Each test runs with the JIT switched off. The switch is global, so its earlier value is saved
// when the fixture is constructed, before SetUp clears it, and put back afterwards for other tests
// in the process.
struct SkbRun : ::testing::Test {
    int saved_jit = bpf_jit_enable;
    void SetUp() override { bpf_jit_enable = 0; }
    void TearDown() override { bpf_jit_enable = saved_jit; }
};

TEST_F(SkbRun, ClangRewriteMatchesScapyAndTshark)
{
    ASSERT_TRUE(tc_offers_the_pull_helper());
    long fd = load_corpus(BPF_PROG_TYPE_SCHED_CLS, "tc_rewrite");
    ASSERT_GE(fd, 0);
    fd_guard g(fd);
    request r;
    r.data_in = udp4();
    r.ctx_in = skb_ctx({{48, 41}});  // cb[0]
    r.ctx_out = true;
    // collect() cuts the context to the smaller of this size and the reported one, so leaving it 0
    // would give an empty ctx_out for word_at to read.
    r.ctx_size_out = sizeof(__sk_buff);
    result res = run_fd(fd, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, 0u);
    bytes want = frame(test_run_frames::udp4_rewritten, sizeof(test_run_frames::udp4_rewritten));
    EXPECT_EQ(res.data_out, want);
    EXPECT_EQ(word_at(res.ctx_out, 8), 7u);    // mark
    EXPECT_EQ(word_at(res.ctx_out, 48), 42u);  // cb[0]
    // The input context left wire_len at 0, and it comes back as the length of the frame.
    EXPECT_EQ(word_at(res.ctx_out, 160), u32(want.size()));  // wire_len

    // Checksum validation is switched on explicitly, since tshark may otherwise leave the status
    // fields unverified. This gives a second judgement that does not depend on the expected bytes.
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {res.data_out},
                                           {"ip.check_checksum:TRUE", "udp.check_checksum:TRUE"},
                                           {"ip.ttl", "udp.dstport", "ip.checksum.status", "udp.checksum.status"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "63");
    EXPECT_EQ(rows[0][1], "5001");
    EXPECT_EQ(rows[0][2], "1");  // good
    EXPECT_EQ(rows[0][3], "1");

    // With the checksum-complete check the fixed checksums keep the sum.
    r.flags = 0x4;
    // run_fd writes data_in to the user page again, so this run starts from the original frame and
    // not from the rewritten one.
    EXPECT_EQ(run_fd(fd, r).ret, 0);
}

TEST_F(SkbRun, UnfixedChecksumFailsTheCompleteCheck)
{
    ASSERT_TRUE(tc_offers_the_pull_helper());
    long fd = load_corpus(BPF_PROG_TYPE_SCHED_CLS, "tc_ttl_nofix");
    ASSERT_GE(fd, 0);
    fd_guard g(fd);
    request r;
    r.data_in = udp4();
    // The same program and frame pass without the flag, so the error below can come only from the
    // checksum-complete check. Lowering the TTL changes the sum over the packet, and no checksum
    // field makes up for it.
    EXPECT_EQ(run_fd(fd, r).ret, 0);
    r.flags = 0x4;
    EXPECT_EQ(run_fd(fd, r).ret, -EBADMSG);
}

TEST_F(SkbRun, RewriteOutputMatchesScapyAndTshark)
{
    for (bool fix : {true, false}) {
        // native_prog keeps its callable in a static member, so only one may be alive at a time.
        // Declaring it inside the loop destroys the first before the second is made.
        native_prog p(BPF_PROG_TYPE_SCHED_CLS, [fix](const void* ctx) { return native_rewrite(ctx, fix); });
        request r;
        r.data_in = udp4();
        r.ctx_out = true;
        r.ctx_size_out = sizeof(__sk_buff);
        result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
        ASSERT_EQ(res.ret, 0);
        auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {res.data_out},
                                               {"ip.check_checksum:TRUE", "udp.check_checksum:TRUE"},
                                               {"ip.ttl", "udp.dstport", "ip.checksum.status"});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "63");
        if (fix) {
            EXPECT_EQ(res.data_out,
                      frame(test_run_frames::udp4_rewritten, sizeof(test_run_frames::udp4_rewritten)));
            EXPECT_EQ(word_at(res.ctx_out, 8), 7u);
            EXPECT_EQ(rows[0][1], "5001");
            EXPECT_EQ(rows[0][2], "1");  // good
        } else {
            EXPECT_EQ(rows[0][2], "0");  // bad
        }
        // The checksum-complete check passes only when the checksums were
        // fixed.
        r.flags = 0x4;
        EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, fix ? 0 : -EBADMSG) << fix;
    }
}

TEST_F(SkbRun, SocketFilterSeesThePacketAfterTheEthernetHeader)
{
    long fd = load_corpus(BPF_PROG_TYPE_SOCKET_FILTER, "filter_len");
    ASSERT_GE(fd, 0);
    fd_guard g(fd);
    request r;
    r.data_in = udp4();
    result res = run_fd(fd, r);
    ASSERT_EQ(res.ret, 0);
    // This type's data starts at the network header, so the 14 Ethernet bytes are not counted in
    // the length.
    EXPECT_EQ(res.retval, u32(r.data_in.size() - 14));
    // The output carries a zero Ethernet header in front of the packet.
    bytes want(14, 0);
    want.insert(want.end(), r.data_in.begin() + 14, r.data_in.end());
    EXPECT_EQ(res.data_out, want);
}

TEST_F(SkbRun, WhatEachProgramKindSees)
{
    // In each row, l2 says that the data starts at the Ethernet header and not after it, and
    // direct says that the data_end kept in the control block is to be checked.
    struct {
        u32 type;
        bool l2;
        bool direct;
    } kinds[] = {
        {BPF_PROG_TYPE_SOCKET_FILTER, false, false}, {BPF_PROG_TYPE_SCHED_CLS, true, true},
        {BPF_PROG_TYPE_SCHED_ACT, true, true},       {BPF_PROG_TYPE_LWT_IN, false, true},
        {BPF_PROG_TYPE_LWT_OUT, false, true},
    };
    for (auto& k : kinds) {
        int offset = -1;
        bool end_ok = false, sk_ok = false;
        native_prog p(k.type, [&](const void* ctx) {
            auto* skb = static_cast<const sk_buff*>(ctx);
            // The frame starts 66 bytes into the buffer. A distance of 66 from head thus gives 0,
            // the Ethernet header, and 80 gives 14, the network header.
            offset = int(skb->data - skb->head) - 66;
            auto* cb = reinterpret_cast<const bpf_skb_data_end*>(skb->cb);
            end_ok = cb->data_end == skb->data + skb_headlen(skb);
            const struct sock* sk = skb->sk;
            sk_ok = sk && sk->sk_family == AF_INET && sk->sk_rcv_saddr == cpu_to_be32(0x0a000001) &&
                    sk->sk_daddr == cpu_to_be32(0x0a000002) && skb->protocol == cpu_to_be16(0x0800) &&
                    skb->dev == current->nsproxy->net_ns->loopback_dev;
            return 0u;
        });
        request r;
        r.data_in = udp4();
        result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
        ASSERT_EQ(res.ret, 0) << k.type;
        EXPECT_EQ(offset, k.l2 ? 0 : 14) << k.type;
        if (k.direct) {
            EXPECT_TRUE(end_ok) << k.type;
        }
        EXPECT_TRUE(sk_ok) << k.type;
        if (k.l2) {
            EXPECT_EQ(res.data_out, r.data_in) << k.type;
        } else {
            // For types that start at the network header the Ethernet header comes back as zeros,
            // not as the bytes sent in.
            EXPECT_TRUE(std::all_of(res.data_out.begin(), res.data_out.begin() + 14, [](u8 b) { return b == 0; }))
                << k.type;
        }
    }
}

TEST_F(SkbRun, Ipv6PacketBindsTheSocketToItsAddresses)
{
    bool ok = false;
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [&](const void* ctx) {
        auto* skb = static_cast<const sk_buff*>(ctx);
        const struct sock* sk = skb->sk;
        u8 src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        u8 dst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        ok = sk->sk_family == AF_INET6 && !std::memcmp(sk->sk_v6_rcv_saddr, src, 16) &&
             !std::memcmp(sk->sk_v6_daddr, dst, 16);
        return 0u;
    });
    request r;
    r.data_in = udp6();
    EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, 0);
    EXPECT_TRUE(ok);
    // A short IPv6 header is refused.
    r.data_in.resize(14 + 39);
    // These 53 bytes are one short of an Ethernet header plus the fixed 40-byte IPv6 header.
    EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, -EINVAL);
}

TEST_F(SkbRun, ContextFieldsGoInAndComeBack)
{
    bool ok = false;
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [&](const void* ctx) {
        auto* skb = const_cast<sk_buff*>(static_cast<const sk_buff*>(ctx));
        auto* cb = reinterpret_cast<bpf_skb_data_end*>(skb->cb);
        // The timestamp is wider than 32 bits, so losing its upper half on the way in or out would
        // fail the test.
        ok = skb->mark == 5 && skb->priority == 6 && skb->iif == 9 && skb->tstamp == 0x123456789 &&
             cb->qdisc_cb.data[0] == 0xaa && cb->qdisc_cb.pkt_len == 1000 && skb_shinfo(skb)->gso_segs == 3 &&
             skb_shinfo(skb)->gso_size == 1400 && skb_shinfo(skb)->hw_tstamp == 0x55;
        skb->mark = 8;
        skb->priority = 9;
        // The last of the 20 cb bytes is written here and the first was set by the input, so
        // checking both ends shows that the whole array is carried back.
        cb->qdisc_cb.data[19] = 0xbb;
        skb_shinfo(skb)->gso_segs = 4;
        return 0u;
    });
    // By offset: 8 is mark, 32 priority, 36 the incoming interface, 48 cb, 160 wire_len, 164
    // gso_segs and 176 gso_size. The wire_len of 1000 must not be below the frame's length, or the
    // run is refused.
    bytes ctx = skb_ctx({{8, 5}, {32, 6}, {36, 9}, {48, 0xaa}, {160, 1000}, {164, 3}, {176, 1400}});
    u64 ts = 0x123456789, hw = 0x55;
    // The two timestamps, at 152 and 184, are 64-bit and so do not fit skb_ctx's 32-bit words.
    std::memcpy(ctx.data() + 152, &ts, 8);
    std::memcpy(ctx.data() + 184, &hw, 8);
    request r;
    r.data_in = udp4();
    r.ctx_in = ctx;
    r.ctx_out = true;
    r.ctx_size_out = sizeof(__sk_buff);
    result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_TRUE(ok);
    ASSERT_EQ(res.ctx_out.size(), sizeof(__sk_buff));
    EXPECT_EQ(word_at(res.ctx_out, 8), 8u);
    EXPECT_EQ(word_at(res.ctx_out, 32), 9u);
    EXPECT_EQ(word_at(res.ctx_out, 36), 9u);
    // The input left this field at 0, so the value comes from the device the runner gave the
    // packet.
    EXPECT_EQ(word_at(res.ctx_out, 40), 1u);  // the loopback device
    EXPECT_EQ(res.ctx_out[48], 0xaa);
    EXPECT_EQ(res.ctx_out[48 + 19], 0xbb);
    EXPECT_EQ(word_at(res.ctx_out, 160), 1000u);
    EXPECT_EQ(word_at(res.ctx_out, 164), 4u);
    u64 ts_out = 0, hw_out = 0;
    std::memcpy(&ts_out, res.ctx_out.data() + 152, 8);
    std::memcpy(&hw_out, res.ctx_out.data() + 184, 8);
    EXPECT_EQ(ts_out, ts);
    EXPECT_EQ(hw_out, hw);
}

TEST_F(SkbRun, Refusals)
{
    // The program does nothing and returns 0, so an error in the table comes from the runner's own
    // checks.
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [](const void*) { return 0u; });
    bytes f = udp4();
    u32 len = u32(f.size());
    // Limits are tested from both sides, such as 3774 bytes accepted and 3775 refused, or wire_len
    // 65536 accepted and 65537 refused. A changed limit then fails on one of the two rows.
    struct {
        const char* what;
        bytes data;
        bytes ctx;
        u32 flags, cpu, batch;
        long ret;
    } cases[] = {
        {"13 bytes", bytes(13, 0), {}, 0, 0, 0, -EINVAL},
        {"3775 bytes", bytes(3775, 0), {}, 0, 0, 0, -EINVAL},
        {"3774 bytes", bytes(3774, 0), {}, 0, 0, 0, 0},
        {"flag 0x1", f, {}, 0x1, 0, 0, -EINVAL},
        {"flag 0x2", f, {}, 0x2, 0, 0, -EINVAL},
        {"cpu", f, {}, 0, 1, 0, -EINVAL},
        {"batch size", f, {}, 0, 0, 1, -EINVAL},
        {"byte 4 of the context", f, skb_ctx({{4, 1}}), 0, 0, 0, -EINVAL},
        {"hash in the context", f, skb_ctx({{68, 1}}), 0, 0, 0, -EINVAL},
        {"socket slot in the context", f, skb_ctx({{168, 1}}), 0, 0, 0, -EINVAL},
        {"tstamp_type in the context", f, skb_ctx({{180, 1}}), 0, 0, 0, -EINVAL},
        {"ifindex 1 keeps loopback", f, skb_ctx({{40, 1}}), 0, 0, 0, 0},
        {"unknown ifindex", f, skb_ctx({{40, 0x7fff}}), 0, 0, 0, -ENODEV},
        {"wire_len equal to the length", f, skb_ctx({{160, len}}), 0, 0, 0, 0},
        {"wire_len below the length", f, skb_ctx({{160, len - 1}}), 0, 0, 0, -EINVAL},
        {"wire_len 65536", f, skb_ctx({{160, 65536}}), 0, 0, 0, 0},
        {"wire_len 65537", f, skb_ctx({{160, 65537}}), 0, 0, 0, -EINVAL},
        {"gso_segs 65535", f, skb_ctx({{164, 65535}}), 0, 0, 0, 0},
        {"gso_segs 65536", f, skb_ctx({{164, 65536}}), 0, 0, 0, -EINVAL},
        {"IPv4 with 19 header bytes", bytes(f.begin(), f.begin() + 14 + 19), {}, 0, 0, 0, -EINVAL},
        {"IPv4 with 20 header bytes", bytes(f.begin(), f.begin() + 14 + 20), {}, 0, 0, 0, 0},
        {"ARP is left alone", frame(test_run_frames::arp, sizeof(test_run_frames::arp)), {}, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        request r;
        r.data_in = c.data;
        r.ctx_in = c.ctx;
        r.flags = c.flags;
        r.cpu = c.cpu;
        r.batch_size = c.batch;
        EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, c.ret) << c.what;
    }
}

TEST_F(SkbRun, NarrowHeadroomIsWidenedForTheZeroHeader)
{
    // A network-layer program that pulls the head room down to 4 bytes.
    native_prog p(BPF_PROG_TYPE_LWT_IN, [](const void* ctx) {
        auto* skb = const_cast<sk_buff*>(static_cast<const sk_buff*>(ctx));
        // At entry the head room is 66 + 14 = 80 bytes, as the Ethernet header has been pulled.
        // Pushing 76 leaves 4, too few for the 14-byte header put in front on return.
        skb_push(skb, skb_headroom(skb) - 4);
        return 0u;
    });
    request r;
    r.data_in = udp4();
    result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    // 14 zero bytes, then what the program left: the head room bytes it
    // took in (zero) and the packet from its network header.
    ASSERT_EQ(res.data_size_out, 14 + (66 + 14 - 4) + (r.data_in.size() - 14));
    // Compared from the end, because the pushed bytes shift the packet's start in the output.
    EXPECT_TRUE(std::equal(r.data_in.begin() + 14, r.data_in.end(), res.data_out.end() - (r.data_in.size() - 14)));
}

TEST_F(SkbRun, LwtXmitGetsTheNullRoute)
{
    bool routed = false;
    native_prog p(BPF_PROG_TYPE_LWT_XMIT, [&](const void* ctx) {
        auto* skb = static_cast<const sk_buff*>(ctx);
        struct net* net = current->nsproxy->net_ns;
        // The packet must already carry the namespace's IPv6 null route when the program starts,
        // even though this packet is IPv4.
        routed = skb_dst(skb) == &net->ipv6.ip6_null_entry->dst;
        return 0u;
    });
    request r;
    r.data_in = udp4();
    result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
    // The expected result depends on whether the IPv6 stub is set at run time: with none, the
    // runner has no route to attach and refuses this type.
    if (READ_ONCE(ipv6_bpf_stub)) {
        EXPECT_EQ(res.ret, 0);
        EXPECT_TRUE(routed);
    } else {
        EXPECT_EQ(res.ret, -EOPNOTSUPP);
    }
}

}  // namespace
