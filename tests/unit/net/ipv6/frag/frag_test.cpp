// IPv6 datagram building and fragmentation: corked datagrams cut at
// fragment boundaries and sent in place, appends with and without
// scatter-gather, the message-too-long rules with their MTU reports, the
// copying path over extension-header chains, and the packet-too-big rules.
// Every fragment set is reassembled by scapy.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/icmpv6.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/transp_v6.h>
#include <orvek/uio.h>

#include "support/python_oracle.h"
#include "support/tshark.h"

using namespace orvek;
using bytes = std::vector<u8>;

// ---- What the wraps record ----
namespace frag6 {
// One global instance serves every wrap, since link-time replacements have no other way to reach a
// test. SetUp replaces it whole. Tests that loop over cases either replace it again or clear only
// the lists they compare.
struct record {
    std::vector<bytes> sent;  // fragments (or whole packets) in order
    std::vector<u32> local_errors, rxpmtus;
    struct icmp {
        u8 type, code;
        u32 info;
    };
    std::vector<icmp> icmps;
    // The wrap of get_random_u32 counts this down, so a test that sees it back at 0 knows each
    // planned zero was really drawn.
    int zero_ids = 0;  // identifications drawn as 0 before a real one
    // The buffers of the last datagram handed to local output (head, then
    // its chained buffers) and the buffers that left, in order.
    std::vector<sk_buff*> built, left;
    // Of each built buffer: its transmit-stamp flags and confirmation request.
    std::vector<u8> tx_flags;
    std::vector<bool> confirm;
};
record rec;
}  // namespace frag6

using frag6::rec;

namespace {

// Stands in for the last output step, both as the callback given to ip6_fragment and when called
// directly for a packet that fits. It takes ownership of the buffer and frees it, which also
// returns the socket charge and route reference the tests check afterwards.
int collect(struct net*, struct sock*, sk_buff* skb)
{
    // The address is kept only to be compared with rec.built. The buffer is freed below, so
    // entries of this list must not be dereferenced.
    rec.left.push_back(skb);
    bytes b(skb->len);
    // Copying through skb_copy_bits gives the same flat bytes whether the data lies in the linear
    // part, in page fragments or in chained buffers.
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    rec.sent.push_back(b);
    consume_skb(skb);
    return 0;
}

}  // namespace

extern "C" {
// Local output: a packet longer than its route's MTU goes to the
// fragmenter, the rest is caught whole. The UDP header the transport would
// write is filled in first.
int __wrap__ZN5orvek13ip6_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(struct net* net, struct sock* sk, sk_buff* skb)
{
    // The length covers everything from the transport header to the end of the chain, because
    // skb->len of the head includes its chained buffers. With 1452 data bytes skb->len is 1500,
    // the header sits at 40, and the UDP length becomes 1460.
    u8* th = skb_transport_header(skb);
    u16 len = u16(skb->len - (th - skb->data));
    // These fixed bytes must match what udp() builds, or every comparison with the expected
    // datagram fails. The destination port 0x5678 is the 22136 that the tshark filter selects.
    th[0] = 0x12, th[1] = 0x34, th[2] = 0x56, th[3] = 0x78;
    th[4] = u8(len >> 8), th[5] = u8(len), th[6] = 0, th[7] = 0;
    // The buffers have to be listed before ip6_fragment runs, because sending in place takes the
    // chain apart. Clearing rec.left here makes left and built describe the same datagram.
    rec.built.assign(1, skb);
    rec.left.clear();
    for (sk_buff* f = skb_shinfo(skb)->frag_list; f; f = f->next)
        rec.built.push_back(f);
    rec.tx_flags.clear();
    rec.confirm.clear();
    // Flags are read from the buffers before they are sent and freed; afterwards the pointers are
    // good for comparison only.
    for (sk_buff* f : rec.built) {
        rec.tx_flags.push_back(skb_shinfo(f)->tx_flags);
        rec.confirm.push_back(f->dst_confirm_pending);
    }
    // A chained datagram goes to the fragmenter whatever its length, since its buffers are already
    // cut as fragments. Only an unchained packet within the MTU goes straight to collect.
    if (skb->len > dst_mtu(skb_dst(skb)) || skb_has_frag_list(skb))
        return ip6_fragment(net, sk, skb, collect);
    return collect(net, sk, skb);
}
void __wrap__ZN5orvek16ipv6_local_errorEPNS_4sockEiPNS_6flowi6Ej(struct sock*, int err, flowi6*, u32 info)
{
    // The error arrives here as a positive number, while the sending functions return the same
    // error negated.
    EXPECT_EQ(err, EMSGSIZE);
    rec.local_errors.push_back(info);
}
void __wrap__ZN5orvek17ipv6_local_rxpmtuEPNS_4sockEPNS_6flowi6Ej(struct sock*, flowi6*, u32 mtu)
{
    rec.rxpmtus.push_back(mtu);
}
void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff*, u8 type, u8 code, u32 info, const in6_addr*, const inet6_skb_parm*)
{
    rec.icmps.push_back({type, code, info});
}
u32 __real__ZN5orvek14get_random_u32Ev();
u32 __wrap__ZN5orvek14get_random_u32Ev()
{
    // Hands out the planned zeros first and then falls through to the real generator, so a caller
    // that rejects 0 as an identification must draw again.
    if (rec.zero_ids > 0) {
        rec.zero_ids--;
        return 0;
    }
    return __real__ZN5orvek14get_random_u32Ev();
}
}

namespace {

// ---- A route and a socket ----

unsigned route_mtu = 1500;
// The MTU is read from the variable at each call, so a test changes the path MTU by assigning
// route_mtu, with no need to touch the route.
unsigned int test_mtu(const dst_entry*) { return route_mtu; }
dst_ops test_dst_ops = [] {
    dst_ops o{};
    o.family = AF_INET6;
    o.mtu = test_mtu;
    return o;
}();

// The inet part must come first: the generic socket pointer from sk_alloc is cast to this type in
// SetUp to reach the IPv6 part behind it.
struct t6_sock {
    inet_sock inet;
    ipv6_sock_info inet6;
};
// obj_size makes sk_alloc reserve room for both parts of t6_sock. The structure starts zeroed and
// the copy stops one byte short, so the name stays terminated.
proto t6_proto = [] {
    proto p{};
    p.obj_size = sizeof(t6_sock);
    std::strncpy(p.name, "T6FRAG", sizeof(p.name) - 1);
    return p;
}();

// An address in the documentation prefix; only the last byte varies, so source and destination
// differ in that byte alone.
in6_addr a6(unsigned last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20, a.s6_addr[1] = 0x01, a.s6_addr[2] = 0x0d, a.s6_addr[3] = 0xb8;
    a.s6_addr[15] = u8(last);
    return a;
}

// Adding i >> 8 breaks the repetition that i * 7 alone would have every 256 bytes. With seed 0,
// byte 0 is 0 and byte 256 is 1, so a block shifted by 256 bytes, or put in the wrong place by a
// multiple of it, does not compare equal by accident.
bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 7 + seed + (i >> 8));
    return b;
}

// One captured packet taken apart at its fragment header. When has_fh is false only rest is
// filled, with everything behind the fixed header.
struct frag_view {
    bool has_fh;
    u8 nexthdr;  // the fragment header's
    unsigned offset;
    bool mf;
    u32 id;
    bytes rest;  // after the fragment header
};

// With the default header length, byte 6 of the fixed header tells whether a fragment header
// follows. For a longer chain the caller states where the fragment header must be and its presence
// is taken for granted, so a misplaced one shows up as wrong offset, flag or chain bytes.
frag_view view(const bytes& p, unsigned hlen = 40)
{
    frag_view v{};
    u8 nh = hlen == 40 ? p[6] : 0;
    v.has_fh = hlen == 40 ? nh == NEXTHDR_FRAGMENT : true;
    if (!v.has_fh) {
        v.rest.assign(p.begin() + 40, p.end());
        return v;
    }
    const u8* fh = p.data() + hlen;
    v.nexthdr = fh[0];
    // The 16-bit field holds the offset in 8-byte units in its upper 13 bits and flags in the
    // lower three. Masking the flags off therefore leaves the offset in bytes: 0x05a9 is byte 1448
    // with more fragments to follow.
    u16 off = u16(fh[2] << 8 | fh[3]);
    v.offset = off & IP6_OFFSET;
    v.mf = off & IP6_MF;
    v.id = u32(fh[4]) << 24 | u32(fh[5]) << 16 | u32(fh[6]) << 8 | fh[7];
    v.rest.assign(p.begin() + hlen + 8, p.end());
    return v;
}

// scapy's reassembly of each fragment set.
std::vector<bytes> reassemble(const std::vector<std::vector<bytes>>& sets)
{
    // Each fragment set becomes one request line of hex strings parted by spaces, and the answers
    // come back in the same order, so result i belongs to set i.
    std::vector<std::string> req;
    for (auto& s : sets) {
        std::string line;
        for (auto& f : s)
            line += (line.empty() ? "" : " ") + testsupport::oracle_hex(f.data(), f.size());
        req.push_back(line);
    }
    std::vector<bytes> out;
    // A set scapy rejects becomes an empty vector, which the callers' size checks then report as a
    // mismatch.
    for (auto& l : testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_DEFRAG6, req))
        out.push_back(l == "bad" ? bytes{} : testsupport::oracle_unhex(l));
    return out;
}

// Gives each test a route over the loopback device and a datagram socket built by hand, without a
// route lookup or a bind. append() and send() drive the corked path, the wraps fill rec, and
// check_fragments() judges what left. The route is a plain member, so its reference count must
// never fall to zero.
class Ip6FragTest : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    unsigned saved_mtu = 0;
    netdev_features_t saved_features = 0;
    rt6_info rt{};
    metrics_block allfrag_metrics{};
    struct sock* sk = nullptr;
    ipv6_sock_info* np = nullptr;
    flowi6 fl6{};

    void SetUp() override
    {
        rec = frag6::record{};
        dev = init_net.loopback_dev;
        ASSERT_NE(dev, nullptr);
        saved_mtu = dev->mtu;
        saved_features = dev->features;
        dev->mtu = 1500;
        // Without scatter-gather or checksum offload data is copied into linear buffers by
        // default. Tests of the paged path switch NETIF_F_SG on themselves.
        dev->features &= ~(NETIF_F_SG | NETIF_F_CSUM_MASK);
        route_mtu = 1500;
        rt.dst.device = dev;
        rt.dst.family_ops = &test_dst_ops;
        // The metrics word is a pointer with flag bits in its low end; the read-only flag marks
        // the shared default block as one that must not be written through this route.
        rt.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
        rcuref_init(&rt.dst.refs, 1);  // the test's own reference: never the last

        sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &t6_proto, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_family = AF_INET6;
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = IPPROTO_UDP;
        // A 4 MiB send buffer leaves room for the largest datagram, so no append fails for lack of
        // buffer space.
        sk->sk_sndbuf = 1 << 22;
        np = &reinterpret_cast<t6_sock*>(sk)->inet6;
        // The IPv6 helpers find their part of the socket through this pointer, so it has to be set
        // before anything is sent.
        inet_sk(sk)->pinet6 = np;
        np->uc_hops = -1;
        set_pmtu_mode(IPV6_PMTUDISC_WANT);
        fl6.flowi6_proto = IPPROTO_UDP;
        fl6.saddr = a6(1);
        fl6.daddr = a6(2);
    }
    void TearDown() override
    {
        // Queued buffers are charged to the socket and the cork may hold a route reference, so
        // both are dropped before the socket itself goes.
        ip6_flush_pending_frames(sk);
        sk_free(sk);
        // The loopback device is shared by everything in this process, so its MTU and features
        // must be put back for later tests.
        dev->mtu = saved_mtu;
        dev->features = saved_features;
    }
    void set_pmtu_mode(unsigned mode)
    {
        // The mode is a small field inside a word of flags: the old value is masked out first, or
        // the bits of two modes would mix, and the other options stay as they are.
        np->opt_flags = u16((np->opt_flags & ~IPV6_OPT_PMTU_MODE_MASK) | (mode << IPV6_OPT_PMTU_MODE_SHIFT));
    }

    // Appends data to the socket's datagram; the first append reserves an
    // 8-byte UDP header.
    u32 tsflags = 0;
    // Both settings are copied into the cookie of every append, so they hold until the test
    // changes them; 0 asks for no segmentation.
    u16 gso_size = 0;
    int append(const bytes& data, unsigned flags, s8 dontfrag = -1)
    {
        msghdr msg{};
        kvec iov{const_cast<u8*>(data.data()), data.size()};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
        ipv6_send_cookie ipc6;
        ipv6_send_cookie_init(&ipc6);
        ipc6.hlimit = 64;
        ipc6.tclass = 0;
        ipc6.dontfrag = dontfrag;
        ipc6.sockc.tsflags = tsflags;
        ipc6.gso_size = gso_size;
        // An empty queue marks the first piece of a datagram. Its 8 header bytes are counted in
        // the length but are not in the data, so the later pieces must pass 0 or the datagram
        // would grow by 8 bytes for each of them.
        int transhdrlen = skb_queue_empty(&sk->sk_write_queue) ? 8 : 0;
        return ip6_append_data(sk, ip_generic_getfrag, &msg, data.size() + size_t(transhdrlen), transhdrlen, &ipc6,
                               &fl6, &rt, flags);
    }
    int send(const bytes& data, unsigned flags = 0, s8 dontfrag = -1)
    {
        // A failed append can leave earlier buffers in the queue. Flushing them returns their
        // charge and keeps them out of the next datagram.
        int err = append(data, flags, dontfrag);
        if (err) {
            ip6_flush_pending_frames(sk);
            return err;
        }
        return ip6_push_pending_frames(sk);
    }
    // The datagram as sent: the UDP header the capture writes, then the data.
    static bytes udp(const bytes& data)
    {
        // The length field covers header and data, high byte first: 1453 data bytes give 1461, or
        // 0x05 0xb5.
        bytes d{0x12, 0x34, 0x56, 0x78, u8((data.size() + 8) >> 8), u8(data.size() + 8), 0, 0};
        d.insert(d.end(), data.begin(), data.end());
        return d;
    }
    // Checks the fragments in rec.sent against the rules and scapy's
    // reassembly against the datagram: the fragmentable part's sizes.
    std::vector<unsigned> check_fragments(const bytes& datagram, unsigned mtu)
    {
        std::vector<unsigned> sizes;
        // A lone packet without a fragment header must carry the datagram unchanged; its single
        // size is returned so that callers can treat both outcomes alike.
        if (rec.sent.size() == 1 && !view(rec.sent[0]).has_fh) {
            EXPECT_EQ(view(rec.sent[0]).rest, datagram);
            return {unsigned(datagram.size())};
        }
        // The first fragment's identification is the reference for the rest: a set with mixed
        // values could not be reassembled.
        u32 id = view(rec.sent[0]).id;
        EXPECT_NE(id, 0u);
        unsigned at = 0;
        for (size_t i = 0; i < rec.sent.size(); i++) {
            frag_view v = view(rec.sent[i]);
            EXPECT_TRUE(v.has_fh) << i;
            EXPECT_EQ(v.nexthdr, NEXTHDR_UDP) << i;
            EXPECT_LE(rec.sent[i].size(), mtu) << i;
            EXPECT_EQ(v.id, id) << i;
            // The expected offset is the sum of the sizes before it, which rules out gaps,
            // overlaps and reordering at once.
            EXPECT_EQ(v.offset, at) << i;
            EXPECT_EQ(v.mf, i + 1 < rec.sent.size()) << i;
            if (i + 1 < rec.sent.size()) {
                // Offsets are carried in units of 8 bytes, so only the last fragment may have a
                // size that is not a multiple of 8.
                EXPECT_EQ(v.rest.size() % 8, 0u) << i;
            }
            // The payload length in the fixed header leaves out that header's own 40 bytes but
            // counts the fragment header.
            unsigned plen = unsigned(rec.sent[i][4] << 8 | rec.sent[i][5]);
            EXPECT_EQ(plen + 40, rec.sent[i].size()) << i;
            sizes.push_back(unsigned(v.rest.size()));
            at += unsigned(v.rest.size());
        }
        // The reassembled packet has its 40-byte header again and no fragment header. The bytes
        // are compared only once the size fits, so that the iterators stay in range.
        bytes whole = reassemble({rec.sent})[0];
        EXPECT_EQ(whole.size(), datagram.size() + 40);
        if (whole.size() == datagram.size() + 40) {
            EXPECT_EQ(bytes(whole.begin() + 40, whole.end()), datagram);
        }
        return sizes;
    }
};

// ---- Corked datagrams ----

TEST_F(Ip6FragTest, DatagramsAreCutAtEightByteBoundariesBelowTheMtu)
{
    // At 1500, 1452 data bytes plus 8 and 40 fill the packet exactly. One byte more needs
    // fragments of (1500 - 40 - 8) rounded down to 1448, leaving 13 of 1461. At 1280 the share is
    // 1232, which is already a multiple of 8, so 3000 bytes split into 1232, 1232 and 536.
    const struct {
        const char* name;
        unsigned mtu;
        size_t data;
        std::vector<unsigned> sizes;  // fragmentable bytes of each packet
    } cases[] = {
        {"1452 bytes fill a 1500 MTU whole", 1500, 1452, {1460}},
        {"1453 bytes need two fragments", 1500, 1453, {1448, 13}},
        {"3000 bytes at the minimum MTU", 1280, 2992, {1232, 1232, 536}},
        {"the largest datagram", 1500, 65527, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.sent.clear();
        route_mtu = c.mtu;
        bytes data = pattern(c.data, unsigned(c.mtu));
        ASSERT_EQ(send(data), 0);
        auto sizes = check_fragments(udp(data), c.mtu);
        // The buffers the datagram was built in are its fragments.
        EXPECT_EQ(rec.left, rec.built);
        if (!c.sizes.empty()) {
            EXPECT_EQ(sizes, c.sizes);
        } else {
            // 65527 data bytes and the UDP header make 65535, the most a payload length can hold.
            // Divided by 1448 and rounded up that is 46 packets, the last with 375 bytes.
            EXPECT_EQ(rec.sent.size(), (65535u + 1447) / 1448);
        }
    }
    EXPECT_TRUE(rec.local_errors.empty());
}

TEST_F(Ip6FragTest, RandomDatagramsAtRandomMtusReassembleToTheBytesSent)
{
    // The fixed seed repeats the same sizes and MTUs on every run, so a failing index can be
    // reproduced.
    std::mt19937 rng(20270101);
    std::vector<std::vector<bytes>> sets;
    std::vector<bytes> datagrams;
    for (int i = 0; i < 24; i++) {
        rec.sent.clear();
        // Gives 1280 to 1500 inclusive, so many MTUs are not 8-byte aligned and the rounding of
        // the fragment size is exercised.
        route_mtu = 1280 + rng() % 221;
        bool sg = rng() & 1;
        dev->features = sg ? (dev->features | NETIF_F_SG) : (dev->features & ~NETIF_F_SG);
        bytes data = pattern(1 + rng() % 20000, unsigned(i));
        ASSERT_EQ(send(data), 0) << i;
        for (auto& f : rec.sent)
            EXPECT_LE(f.size(), route_mtu) << i;
        // Packets that left whole are passed over, as they hold no fragment header to reassemble.
        // The sets are gathered and given to scapy in one call after the loop.
        if (rec.sent.size() > 1) {
            sets.push_back(rec.sent);
            datagrams.push_back(udp(data));
        }
    }
    auto whole = reassemble(sets);
    for (size_t i = 0; i < sets.size(); i++) {
        ASSERT_EQ(whole[i].size(), datagrams[i].size() + 40) << i;
        EXPECT_EQ(bytes(whole[i].begin() + 40, whole[i].end()), datagrams[i]) << i;
    }
}

// Pieces announced with MSG_MORE make the same datagram as one send, whether
// they are copied into the buffers' tail room (no scatter-gather: whole-MTU
// buffers) or into page fragments.
TEST_F(Ip6FragTest, MoreDataAppendsMakeOneDatagram)
{
    route_mtu = 1280;
    bytes data = pattern(4000, 3);
    // Every row adds up to 4000 bytes, which with the UDP header makes 4008, or three times 1232
    // and 312. The first fragment has room for 1224 data bytes, so in the second and third rows
    // the second piece crosses its end, and the third also leaves odd lengths to continue from.
    const std::vector<size_t> cuts[] = {{4000}, {1000, 1000, 2000}, {1, 1231, 7, 2761}};
    for (bool sg : {false, true}) {
        dev->features = sg ? (dev->features | NETIF_F_SG) : (dev->features & ~NETIF_F_SG);
        for (const auto& cut : cuts) {
            SCOPED_TRACE(std::string(sg ? "sg " : "linear ") + std::to_string(cut.size()));
            rec.sent.clear();
            size_t at = 0;
            for (size_t i = 0; i < cut.size(); i++) {
                bytes piece(data.begin() + long(at), data.begin() + long(at + cut[i]));
                ASSERT_EQ(append(piece, i + 1 < cut.size() ? MSG_MORE : 0), 0);
                // This can be seen only after the first piece: the buffer must already have room
                // for a full 1280-byte packet, or later pieces could not be copied in behind it.
                if (i == 0 && !sg && cut.size() > 1) {
                    sk_buff* first = skb_peek(&sk->sk_write_queue);
                    EXPECT_GE(first->len + skb_tailroom(first), 1280u);
                }
                at += cut[i];
            }
            // MSG_MORE only announces more data; nothing leaves until the queue is pushed here.
            ASSERT_EQ(ip6_push_pending_frames(sk), 0);
            EXPECT_EQ(check_fragments(udp(data), 1280), (std::vector<unsigned>{1232, 1232, 1232, 312}));
            EXPECT_EQ(rec.left, rec.built);
        }
    }
}

TEST_F(Ip6FragTest, TooLongDatagramsFailWithTheirMtu)
{
    // A dontfrag of -1 leaves the choice to the socket, 0 allows fragments and 1 forbids them.
    // 1232 data bytes make exactly 1280 with both headers, while 1300 make 1348. Don't-fragment
    // reports through both channels, path-MTU mode do only through the local error. 65528 bytes
    // fail at any MTU, as the UDP header brings them to 65536.
    const struct {
        const char* name;
        unsigned mtu;
        unsigned pmtu_mode;
        s8 dontfrag;
        size_t data;
        int result;
        std::vector<u32> errors, rxpmtus;
        bool sock_nofrag = false;  // the socket's IPV6_DONTFRAG
    } cases[] = {
        {"don't-fragment over the path MTU", 1280, IPV6_PMTUDISC_WANT, 1, 1300, -EMSGSIZE, {1280}, {1280}},
        {"the socket's don't-fragment, no choice in the send", 1280, IPV6_PMTUDISC_WANT, -1, 1300, -EMSGSIZE, {1280},
         {1280}, true},
        {"the send's choice over the socket's", 1280, IPV6_PMTUDISC_WANT, 0, 1300, 0, {}, {}, true},
        {"don't-fragment that fits", 1280, IPV6_PMTUDISC_WANT, 1, 1232, 0, {}, {}},
        {"path-MTU mode do", 1280, IPV6_PMTUDISC_DO, -1, 1300, -EMSGSIZE, {1280}, {}},
        {"path-MTU mode do, 1232 bytes", 1280, IPV6_PMTUDISC_DO, -1, 1232, 0, {}, {}},
        {"over the largest payload", 1500, IPV6_PMTUDISC_WANT, -1, 65528, -EMSGSIZE, {1500}, {}},
        {"an MTU below the header", 40, IPV6_PMTUDISC_WANT, -1, 10, -EMSGSIZE, {40}, {}},
        // 15 bytes past the header leave 8 for a fragment, all of it the
        // fragment header's room: nothing of the datagram can be placed.
        {"an MTU without room for a fragment's data", 55, IPV6_PMTUDISC_WANT, -1, 100, -EINVAL, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole record is replaced because the error lists are compared exactly; reports from
        // an earlier case would otherwise add up.
        rec = frag6::record{};
        route_mtu = c.mtu;
        set_pmtu_mode(c.pmtu_mode);
        ipv6_opt_assign(np, IPV6_OPT_NO_FRAG, c.sock_nofrag);
        int err = send(pattern(c.data, 1), 0, c.dontfrag);
        // The option is cleared straight after the send, so that a failed expectation below cannot
        // carry it into the next case.
        ipv6_opt_assign(np, IPV6_OPT_NO_FRAG, false);
        EXPECT_EQ(err, c.result);
        EXPECT_EQ(rec.local_errors, c.errors);
        EXPECT_EQ(rec.rxpmtus, c.rxpmtus);
        EXPECT_EQ(rec.sent.empty(), c.result != 0);
        // Holds for both outcomes: sent buffers were freed by collect, and those of a refused
        // datagram by the flush in send().
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
}

TEST_F(Ip6FragTest, AProbeSendsNothingAndAnIdentificationIsNeverZero)
{
    // A probe reports success yet queues nothing, so the send that follows starts a fresh datagram
    // with its own UDP header.
    ASSERT_EQ(append(pattern(3000, 1), MSG_PROBE), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
    // Three zeros are drawn before a usable value. The counter back at 0 proves the redraws, and
    // check_fragments insists on an identification other than 0.
    rec.zero_ids = 3;
    ASSERT_EQ(send(pattern(3000, 1)), 0);
    EXPECT_EQ(rec.zero_ids, 0);
    check_fragments(udp(pattern(3000, 1)), 1500);
}

// ---- The fragmenter alone ----

// A linear packet: the fixed header, the given extension headers (each
// {type, 8-byte units beyond the first}), and the payload behind them.
sk_buff* linear_packet(const std::vector<std::pair<u8, u8>>& exts, u8 last, const bytes& payload, rt6_info* rt,
                       bytes* image)
{
    // The image is assembled as plain bytes first, so that tests can compare fragments with a copy
    // the fragmenter never touches.
    bytes p(40, 0);
    p[0] = 0x60;
    p[7] = 64;
    in6_addr s = a6(1), d = a6(2);
    std::memcpy(&p[8], &s, 16);
    std::memcpy(&p[24], &d, 16);
    // nh_at is the place that names whatever comes next. It starts at byte 6 of the fixed header
    // and moves to the first byte of each header added. For hop-by-hop then options, byte 6 names
    // the first, byte 40 the second and byte 48 the payload's protocol.
    size_t nh_at = 6;
    for (auto& [type, units] : exts) {
        p[nh_at] = type;
        nh_at = p.size();
        bytes h((units + 1u) * 8, 0);
        h[1] = units;
        // Options headers need valid contents. One PadN option fills them: two bytes of header and
        // two of option type and length leave size - 4, so 4 for an 8-byte header and 12 for a
        // 16-byte one.
        if (type == NEXTHDR_DEST || type == NEXTHDR_HOP)
            h[2] = IPV6_TLV_PADN, h[3] = u8(h.size() - 4);
        p.insert(p.end(), h.begin(), h.end());
    }
    p[nh_at] = last;
    p.insert(p.end(), payload.begin(), payload.end());
    unsigned plen = unsigned(p.size() - 40);
    p[4] = u8(plen >> 8), p[5] = u8(plen);
    *image = p;
    // The 128 bytes of headroom leave space to put headers in front of the packet without
    // reallocating it.
    sk_buff* skb = alloc_skb(unsigned(p.size()) + 128, GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(p.size())), p.data(), p.size());
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x86DD);
    // The buffer owns a route reference that is dropped when it is freed, so one is taken here to
    // keep the test's own intact.
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    // The fragmenter reads frag_max_size from the control block; zero means the packet was not
    // reassembled from fragments.
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    return skb;
}

TEST_F(Ip6FragTest, TheUnfragmentablePartEndsBehindTheRoutingHeader)
{
    // A header with n further units is (n + 1) * 8 bytes long, so the routing header with 2 takes
    // 24. In the last row the options behind it are not counted, because they are for the final
    // destination and travel inside the fragments.
    const struct {
        const char* name;
        std::vector<std::pair<u8, u8>> exts;
        int hlen;
    } cases[] = {
        {"no extension header", {}, 40},
        {"hop-by-hop", {{NEXTHDR_HOP, 0}}, 48},
        {"destination options alone stay unfragmentable", {{NEXTHDR_DEST, 1}}, 56},
        {"hop-by-hop, options, routing; later options travel",
         {{NEXTHDR_HOP, 0}, {NEXTHDR_DEST, 0}, {NEXTHDR_ROUTING, 2}, {NEXTHDR_DEST, 0}}, 40 + 8 + 8 + 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes image;
        sk_buff* skb = linear_packet(c.exts, NEXTHDR_UDP, pattern(100, 2), &rt, &image);
        u8* nh = nullptr;
        EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), c.hlen);
        // Finding the boundary only reads the packet, so it is still the test's to free.
        kfree_skb(skb);
    }
    // A chain running past the packet is malformed.
    bytes image;
    // The hop-by-hop header names a destination options header at byte 48, which is exactly where
    // the packet ends.
    sk_buff* skb = linear_packet({{NEXTHDR_HOP, 0}}, NEXTHDR_DEST, {}, &rt, &image);
    u8* nh = nullptr;
    EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), -EINVAL);
    // The fragmenter takes the packet over even when it fails, so nothing is freed after this
    // call.
    EXPECT_EQ(ip6_fragment(&init_net, nullptr, skb, collect), -EINVAL);
    EXPECT_TRUE(rec.sent.empty());
}

TEST_F(Ip6FragTest, ALinearPacketIsCopiedIntoFragmentsBehindItsHeaderChain)
{
    // In the second row the routing header starts at byte 48, so its first byte is the one
    // rewritten to name the fragment header. In the first row no extension header exists and byte
    // 6 of the fixed header plays that part.
    const struct {
        const char* name;
        std::vector<std::pair<u8, u8>> exts;
        unsigned hlen;
        unsigned nh_at;  // the next-header byte that names the fragment header
        unsigned mtu;
        size_t payload;
    } cases[] = {
        {"3000 bytes at 1280", {}, 40, 6, 1280, 3000},
        {"behind a routing header, with options that travel",
         {{NEXTHDR_HOP, 0}, {NEXTHDR_ROUTING, 2}, {NEXTHDR_DEST, 1}}, 40 + 8 + 24, 48, 1400, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.sent.clear();
        route_mtu = c.mtu;
        bytes image;
        sk_buff* skb = linear_packet(c.exts, NEXTHDR_UDP, pattern(c.payload, 9), &rt, &image);
        // Marks the packet as one that may be cut here. Without it the fragmenter answers
        // packet-too-big, as PacketTooBigRules shows.
        skb->ignore_df = 1;
        ASSERT_EQ(ip6_fragment(&init_net, nullptr, skb, collect), 0);
        // The second row gives 1400 - 72 - 8 = 1320 bytes a fragment. Behind the chain lie 16
        // bytes of options and 5000 of payload, so 5016 bytes take four fragments, the last with
        // 1056.
        unsigned per = (c.mtu - c.hlen - 8) & ~7u;
        size_t total = image.size() - c.hlen;
        ASSERT_EQ(rec.sent.size(), (total + per - 1) / per);
        unsigned at = 0;
        for (size_t i = 0; i < rec.sent.size(); i++) {
            frag_view v = view(rec.sent[i], c.hlen);
            EXPECT_LE(rec.sent[i].size(), c.mtu);
            EXPECT_EQ(v.offset, at);
            EXPECT_EQ(v.mf, i + 1 < rec.sent.size());
            EXPECT_EQ(v.rest.size(), i + 1 < rec.sent.size() ? per : total - at);
            // The chain before the fragment header is the packet's, with
            // the last unfragmentable header naming the fragment header.
            bytes chain(image.begin(), image.begin() + c.hlen);
            chain[c.nh_at] = NEXTHDR_FRAGMENT;
            // The comparison starts at byte 6 because the payload length before it differs from
            // fragment to fragment.
            EXPECT_EQ(bytes(rec.sent[i].begin() + 6, rec.sent[i].begin() + c.hlen), bytes(chain.begin() + 6, chain.end()));
            at += unsigned(v.rest.size());
        }
        EXPECT_EQ(at, total);
        bytes whole = reassemble({rec.sent})[0];
        ASSERT_EQ(whole.size(), image.size());
        // The bytes behind the chain include the travelling options, which must come back in front
        // of the payload.
        EXPECT_EQ(bytes(whole.begin() + c.hlen, whole.end()), bytes(image.begin() + c.hlen, image.end()));
    }
}

TEST_F(Ip6FragTest, PacketTooBigRules)
{
    // The unfragmentable part is 48 bytes and the fragment header 8. A limit of 1000 is raised to
    // 1280, whose 1224 data bytes fill it exactly. A limit of 1300 leaves 1244, rounded down to
    // 1240, so the largest fragment is 1296. An MTU of 60 leaves 4, less than one unit of 8.
    const struct {
        const char* name;
        bool ignore_df;
        u16 frag_max_size;
        unsigned mtu;
        int result;
        u32 reported;     // the MTU in the packet-too-big, 0 for none
        unsigned largest;  // the largest fragment sent
    } cases[] = {
        {"may not be cut here", false, 0, 1400, -EMSGSIZE, 1400, 0},
        {"reassembled from fragments larger than the path", true, 1450, 1400, -EMSGSIZE, 1400, 0},
        {"reassembled from small fragments: cut no larger, but at 1280 at least", true, 1000, 1500, 0, 0, 1280},
        {"reassembled from 1300-byte fragments", true, 1300, 1500, 0, 0, 1296},
        {"an MTU without room for 8 bytes", true, 0, 60, -EMSGSIZE, 60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec = frag6::record{};
        route_mtu = c.mtu;
        bytes image;
        sk_buff* skb = linear_packet({{NEXTHDR_HOP, 0}}, NEXTHDR_UDP, pattern(3000, 4), &rt, &image);
        skb->ignore_df = c.ignore_df;
        // This is the size of the largest fragment the packet arrived in; 0 stands for a packet
        // that was never in fragments.
        IP6CB(skb)->frag_max_size = c.frag_max_size;
        EXPECT_EQ(ip6_fragment(&init_net, nullptr, skb, collect), c.result);
        if (c.reported) {
            ASSERT_EQ(rec.icmps.size(), 1u);
            EXPECT_EQ(rec.icmps[0].type, ICMPV6_PKT_TOOBIG);
            EXPECT_EQ(rec.icmps[0].code, 0);
            EXPECT_EQ(rec.icmps[0].info, c.reported);
            // A refusal must come before any fragment has left, since a partial set could never be
            // completed by the receiver.
            EXPECT_TRUE(rec.sent.empty());
        } else {
            EXPECT_TRUE(rec.icmps.empty());
            unsigned largest = 0;
            for (auto& f : rec.sent)
                largest = std::max(largest, unsigned(f.size()));
            EXPECT_EQ(largest, c.largest);
            EXPECT_EQ(reassemble({rec.sent})[0].size(), image.size());
        }
    }
}

// A chain whose middle buffer is not a multiple of 8 cannot be sent in
// place: its members go back to the head, which is copied instead; the
// fragments are the same a linear packet gives.
TEST_F(Ip6FragTest, AChainThatCannotLeaveInPlaceIsCopied)
{
    route_mtu = 1280;
    bytes image;
    // Built only for its byte image, which the chain below carries in pieces and the result is
    // compared with.
    sk_buff* lin = linear_packet({}, NEXTHDR_UDP, pattern(3500, 5), &rt, &image);
    kfree_skb(lin);
    auto piece = [](const u8* data, unsigned n) {
        sk_buff* p = alloc_skb(n + 128, GFP_KERNEL);
        skb_reserve(p, 128);
        std::memcpy(skb_put(p, n), data, n);
        return p;
    };
    // The first chained buffer is charged to the socket before the second
    // is refused; the charge goes back.
    const std::vector<unsigned> sizes = {40 + 1000, 1000, 1001, 499};
    // The head holds the 40-byte header and 1000 bytes; with 1000, 1001 and 499 that makes 3500.
    // The third buffer is neither last nor a multiple of 8, so the one behind it would start at an
    // offset no fragment header can express.
    sk_buff* head = piece(image.data(), sizes[0]);
    skb_reset_network_header(head);
    // link always points at the pointer to fill next, first the head's list and then the last
    // buffer's next, so the pieces are appended in order.
    sk_buff** link = &skb_shinfo(head)->frag_list;
    unsigned at = sizes[0];
    for (size_t i = 1; i < sizes.size(); i++) {
        sk_buff* p = piece(image.data() + at, sizes[i]);
        *link = p;
        link = &p->next;
        at += sizes[i];
        // The head must account for the whole chain: len and data_len give the fragmenter the
        // packet's length, and truesize the memory it stands for.
        head->len += sizes[i];
        head->data_len += sizes[i];
        head->truesize += p->truesize;
    }
    dst_hold(&rt.dst);
    skb_dst_set(head, &rt.dst);
    std::memset(IP6CB(head), 0, sizeof(inet6_skb_parm));
    head->ignore_df = 1;
    // Done after the loop because the charge is the head's truesize, which only now includes the
    // chained buffers.
    skb_set_owner_w(head, sk);
    ASSERT_EQ(ip6_fragment(&init_net, sk, head, collect), 0);
    ASSERT_EQ(rec.sent.size(), 3u);
    std::vector<unsigned> got;
    for (auto& f : rec.sent)
        got.push_back(unsigned(view(f).rest.size()));
    // Twice 1232 out of 3500 leaves 1036. The cuts follow the MTU and no longer the 1000-byte
    // borders of the chain.
    EXPECT_EQ(got, (std::vector<unsigned>{1232, 1232, 1036}));
    bytes whole = reassemble({rec.sent})[0];
    ASSERT_EQ(whole.size(), image.size());
    EXPECT_EQ(bytes(whole.begin() + 40, whole.end()), bytes(image.begin() + 40, image.end()));
    // Zero shows that both the head's charge and the one moved to the first chained buffer were
    // returned exactly once.
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
}

}  // namespace

namespace {

// ---- One-shot datagrams, the cork's options copy, flow labels ----

TEST_F(Ip6FragTest, AOneShotDatagramCarriesTheCorksHeaderValues)
{
    route_mtu = 1280;
    bytes data = pattern(3000, 6);
    // Builds a datagram on a private queue with a cork on the stack, so the socket's own queue
    // takes no part. Each call starts from an empty cork and adds one route reference, which must
    // be given back on failure or travel with the buffer.
    auto make = [&](unsigned flags, s8 dontfrag) {
        msghdr msg{};
        kvec iov{data.data(), data.size()};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
        ipv6_send_cookie ipc6;
        ipv6_send_cookie_init(&ipc6);
        ipc6.hlimit = 33;
        ipc6.tclass = 0x28;
        ipc6.dontfrag = dontfrag;
        inet_cork_full cork{};
        cork.fl6 = fl6;
        dst_hold(&rt.dst);  // the reference the datagram takes over
        return ip6_make_skb(sk, ip_generic_getfrag, &msg, data.size() + 8, 8, &ipc6, &rt, flags, &cork);
    };
    // Each outcome below has to return to this count, which catches both a leaked and a doubly
    // dropped reference.
    unsigned refs = rcuref_read(&rt.dst.refs);

    // A probe builds nothing and gives the route back.
    EXPECT_EQ(make(MSG_PROBE, -1), nullptr);
    EXPECT_EQ(rcuref_read(&rt.dst.refs), refs);

    // Too long with don't-fragment: nothing is left queued or charged.
    sk_buff* skb = make(0, 1);
    ASSERT_TRUE(IS_ERR(skb));
    EXPECT_EQ(PTR_ERR(skb), -EMSGSIZE);
    EXPECT_EQ(rec.rxpmtus, std::vector<u32>{1280});
    EXPECT_EQ(rcuref_read(&rt.dst.refs), refs);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);

    // No choice in the send: the socket's IPV6_DONTFRAG holds.
    ipv6_opt_assign(np, IPV6_OPT_NO_FRAG, true);
    skb = make(0, -1);
    ASSERT_TRUE(IS_ERR(skb));
    EXPECT_EQ(PTR_ERR(skb), -EMSGSIZE);
    EXPECT_EQ(rec.rxpmtus, (std::vector<u32>{1280, 1280}));
    // Has to be cleared before the next datagram, which is expected to be fragmented.
    ipv6_opt_assign(np, IPV6_OPT_NO_FRAG, false);

    skb = make(0, -1);
    ASSERT_FALSE(IS_ERR_OR_NULL(skb));
    EXPECT_EQ(skb_dst(skb), &rt.dst);
    const ipv6hdr* h = ipv6_hdr(skb);
    EXPECT_EQ(h->hop_limit, 33);
    EXPECT_EQ(ipv6_get_dsfield(h), 0x28);
    EXPECT_EQ(h->nexthdr, NEXTHDR_UDP);
    EXPECT_TRUE(skb->ignore_df);
    EXPECT_TRUE(skb_has_frag_list(skb));
    ASSERT_EQ(ip6_send_skb(skb), 0);
    EXPECT_EQ(rec.left, rec.built);
    // The 3008 bytes behind the fixed header are two shares of 1232 and 544. Equal left and built
    // lists show that they were sent without copying.
    EXPECT_EQ(check_fragments(udp(data), 1280), (std::vector<unsigned>{1232, 1232, 544}));
    for (auto& f : rec.sent) {
        EXPECT_EQ(f[7], 33);
        // The traffic class straddles two bytes: its upper half is the low nibble of byte 0, its
        // lower half the high nibble of byte 1. For 0x28 those bytes read 0x62 and 0x8?, and the
        // shifts join the 2 and the 8. Every fragment must repeat it.
        EXPECT_EQ(u8((f[0] << 4) | (f[1] >> 4)), 0x28);
    }
    EXPECT_EQ(rcuref_read(&rt.dst.refs), refs);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
}

// A one-shot datagram is built by the calling task alone: its paged data
// goes into that task's page fragment, whatever the sock's setting.
TEST_F(Ip6FragTest, AOneShotDatagramKeepsItsPagedDataInTheTasksFragment)
{
    // Data is placed in page fragments only when the device can gather it; otherwise there would
    // be no page to look at.
    dev->features |= NETIF_F_SG;
    bytes data = pattern(600, 2);
    for (bool use_task_frag : {true, false}) {
        SCOPED_TRACE(use_task_frag ? "a sock that may use it" : "a sock that keeps its own");
        sk->sk_use_task_frag = use_task_frag;
        msghdr msg{};
        kvec iov{data.data(), data.size()};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
        ipv6_send_cookie ipc6;
        ipv6_send_cookie_init(&ipc6);
        ipc6.hlimit = 64;
        ipc6.tclass = 0;
        ipc6.gso_size = 1000;  // a segmented datagram keeps its payload in pages
        inet_cork_full cork{};
        cork.fl6 = fl6;
        dst_hold(&rt.dst);
        sk_buff* skb = ip6_make_skb(sk, ip_generic_getfrag, &msg, data.size() + 8, 8, &ipc6, &rt, 0, &cork);
        ASSERT_FALSE(IS_ERR_OR_NULL(skb));
        ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1);
        // The page must be the running task's even in the second round, where the socket's setting
        // asks for its own.
        EXPECT_EQ(skb_shinfo(skb)->frags[0].page, current->task_frag.page);
        EXPECT_EQ(sk->sk_frag.page, nullptr) << "the sock pins no page of its own";
        kfree_skb(skb);
    }
}

TEST_F(Ip6FragTest, TheCorkOwnsCopiesOfTheOptions)
{
    // A next header of 17 is UDP. Each array is one complete header padded by a single PadN
    // option; the bytes of dst1 that are not listed are zero.
    u8 hop[8] = {17, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
    u8 dst1[16] = {17, 1, IPV6_TLV_PADN, 12};
    ipv6_txoptions opt{};
    opt.hopopt = reinterpret_cast<ipv6_opt_hdr*>(hop);
    opt.dst1opt = reinterpret_cast<ipv6_opt_hdr*>(dst1);
    // opt_nflen counts the bytes that stay in front of a fragment header, here hop-by-hop, and
    // opt_flen those behind it, here the destination options.
    opt.opt_nflen = 8;
    opt.opt_flen = 16;
    ipv6_send_cookie ipc6;
    ipv6_send_cookie_init(&ipc6);
    ipc6.opt = &opt;
    inet_cork_full cork{};
    inet6_cork v6{};
    // The cork takes this reference over and gives it back in ip6_cork_release.
    dst_hold(&rt.dst);
    ASSERT_EQ(ip6_setup_cork(sk, &cork, &v6, &ipc6, &rt), 0);
    ASSERT_NE(v6.opt, nullptr);
    EXPECT_EQ(v6.opt->tot_len, int(sizeof(ipv6_txoptions)));
    EXPECT_EQ(v6.opt->opt_nflen, 8);
    EXPECT_EQ(v6.opt->opt_flen, 16);
    // A different address with equal bytes proves a real copy, so the caller may change or free
    // its options while the cork is still open. Headers that were not given stay null.
    ASSERT_NE(v6.opt->hopopt, opt.hopopt);
    EXPECT_EQ(std::memcmp(v6.opt->hopopt, hop, sizeof(hop)), 0);
    ASSERT_NE(v6.opt->dst1opt, opt.dst1opt);
    EXPECT_EQ(std::memcmp(v6.opt->dst1opt, dst1, sizeof(dst1)), 0);
    EXPECT_EQ(v6.opt->srcrt, nullptr);
    EXPECT_EQ(v6.opt->dst0opt, nullptr);
    // A cork that already holds options refuses new ones.
    ipv6_txoptions* held = v6.opt;
    // Replacing the held options would leak them, so the call is refused and the old pointer stays
    // in place.
    EXPECT_EQ(ip6_setup_cork(sk, &cork, &v6, &ipc6, &rt), -EINVAL);
    EXPECT_EQ(v6.opt, held);
    unsigned refs = rcuref_read(&rt.dst.refs);
    ip6_cork_release(&cork, &v6);
    EXPECT_EQ(v6.opt, nullptr);
    EXPECT_EQ(cork.base.dst, nullptr);
    // The release drops exactly the one reference the cork held and clears its pointers, leaving
    // the cork ready for new use.
    EXPECT_EQ(rcuref_read(&rt.dst.refs), refs - 1);
}

TEST_F(Ip6FragTest, AutomaticFlowLabelsComeFromThePacketHash)
{
    struct net* net = &init_net;
    // These settings belong to the shared init_net, so they are saved here and written back at the
    // end.
    u8 saved_mode = net->ipv6.sysctl_auto_flowlabels, saved_ranges = net->ipv6.sysctl_flowlabel_state_ranges;
    // The label is the hash turned by 16 bits and cut to 20: 0xabcd1234 becomes 0x1234abcd, then
    // 0x4abcd. The range bit adds 0x80000 and gives 0xcabcd. A given 0x0ab12345 keeps its low 20
    // bits, 0x12345, and the hash is not used.
    const struct {
        const char* name;
        u8 mode;
        bool autolabel;
        u8 ranges;
        u32 given;
        u32 label;
    } cases[] = {
        {"off", 0, true, 0, 0, 0},
        {"opt-out, the socket takes them", 1, true, 0, 0, 0x4abcd},
        {"opt-out, the socket declines", 1, false, 0, 0, 0},
        {"forced whatever the socket says", 3, false, 0, 0, 0x4abcd},
        {"with the stateless range bit", 3, false, 1, 0, 0xcabcd},
        {"a given label wins, less its traffic class", 3, true, 0, 0x0ab12345, 0xb12345 & 0xfffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net->ipv6.sysctl_auto_flowlabels = c.mode;
        net->ipv6.sysctl_flowlabel_state_ranges = c.ranges;
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        skb->hash = 0xabcd1234;
        // Marks the stored hash as valid, so it is used as it stands and not computed anew from
        // the flow.
        skb->sw_hash = 1;
        EXPECT_EQ(be32_to_cpu(ip6_make_flowlabel(net, skb, cpu_to_be32(c.given), c.autolabel, &fl6)), c.label);
        kfree_skb(skb);
    }
    // Without a hash the flow's is computed and kept.
    net->ipv6.sysctl_auto_flowlabels = 3;
    net->ipv6.sysctl_flowlabel_state_ranges = 0;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    u32 label = be32_to_cpu(ip6_make_flowlabel(net, skb, be32{}, true, &fl6));
    EXPECT_TRUE(skb->sw_hash);
    // The computed value is not known beforehand, so the label is checked against the hash left in
    // the buffer, turned and cut in the same way as above.
    EXPECT_EQ(label, ((skb->hash << 16) | (skb->hash >> 16)) & 0xfffff);
    kfree_skb(skb);
    net->ipv6.sysctl_auto_flowlabels = saved_mode;
    net->ipv6.sysctl_flowlabel_state_ranges = saved_ranges;
}

}  // namespace

namespace {

TEST_F(Ip6FragTest, TheAnalyserReadsTheFragmentsAsOneDatagram)
{
    route_mtu = 1280;
    bytes data = pattern(2992, 8);
    ASSERT_EQ(send(data), 0);
    ASSERT_EQ(rec.sent.size(), 3u);
    char id[16];
    // Written the way tshark prints the field, so the rows can be compared as text.
    std::snprintf(id, sizeof id, "0x%08x", view(rec.sent[0]).id);
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_RAW_IP, {rec.sent.begin(), rec.sent.end()}, {"ipv6.defragment:TRUE"},
        {"ipv6.fraghdr.offset", "ipv6.fraghdr.more", "ipv6.fraghdr.ident", "_ws.malformed", "ipv6.reassembled.length",
         "udp.length"},
        {"udp.port==22136,data"});
    // The offset column is in units of 8 bytes: 1232 / 8 is 154 and 2464 / 8 is 308. Only the last
    // row has a length, because the datagram is complete there: 2992 data bytes and the UDP header
    // make 3000. The empty malformed column shows that tshark raised no complaint.
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"0", "1", id, "", "", ""},
                                                           {"154", "1", id, "", "", ""},
                                                           {"308", "0", id, "", "3000", "3000"}}));
}

// Per-send settings that belong to the datagram's first buffer only, and a
// segmentation size that builds one large packet instead of fragments.
TEST_F(Ip6FragTest, OnlyTheFirstBufferIsStampedAndConfirms)
{
    // At this MTU 3008 bytes take three buffers, hence the three entries in each expected list.
    route_mtu = 1280;
    tsflags = SOF_TIMESTAMPING_TX_SOFTWARE;
    ASSERT_EQ(send(pattern(3000, 2), MSG_CONFIRM), 0);
    EXPECT_EQ(rec.tx_flags, (std::vector<u8>{SKBTX_SW_TSTAMP, 0, 0}));
    EXPECT_EQ(rec.confirm, (std::vector<bool>{true, false, false}));

    tsflags = 0;
    gso_size = 1200;
    // A large packet keeps its payload in pages, so the device must support scatter-gather for
    // this part.
    dev->features |= NETIF_F_SG;
    rec.sent.clear();
    ASSERT_EQ(send(pattern(3000, 2)), 0);
    // The 3048-byte packet is over the MTU and still arrives at local output as one buffer, where
    // it would otherwise be a chain of three.
    EXPECT_EQ(rec.built.size(), 1u);
}

}  // namespace

namespace {

// A packet too big for a route that fragments everything turns the sending
// socket's segmentation offload off; on another route it stays on.
TEST_F(Ip6FragTest, TooBigOnAnAllFragmentRouteStopsSegmentationOffload)
{
    // The plain route goes first. Each round sets the socket's offload state again, so the result
    // depends on that round's route alone.
    for (bool allfrag : {false, true}) {
        SCOPED_TRACE(allfrag ? "all-fragment route" : "plain route");
        rec = frag6::record{};
        sk->sk_gso_disabled = 0;
        sk->sk_route_caps = NETIF_F_GSO_MASK;
        // Metrics are numbered from 1 but stored from index 0, hence the - 1.
        allfrag_metrics.metrics[RTAX_FEATURES - 1] = allfrag ? RTAX_FEATURE_ALLFRAG : 0;
        rt.dst.metrics_word = reinterpret_cast<unsigned long>(&allfrag_metrics) | metrics_read_only;
        route_mtu = 1400;
        bytes image;
        sk_buff* skb = linear_packet({}, NEXTHDR_UDP, pattern(2000, 1), &rt, &image);
        // Makes the socket the packet's owner, through which the fragmenter can find the sender,
        // and charges it; the charge has to be gone after the refusal.
        skb_set_owner_w(skb, sk);
        // linear_packet leaves ignore_df unset, so 2040 bytes against an MTU of 1400 are refused
        // and reported, not cut.
        EXPECT_EQ(ip6_fragment(&init_net, sk, skb, collect), -EMSGSIZE);
        ASSERT_EQ(rec.icmps.size(), 1u);
        EXPECT_EQ(rec.icmps[0].info, 1400u);
        EXPECT_EQ(bool(sk->sk_gso_disabled), allfrag);
        EXPECT_EQ(sk->sk_route_caps & NETIF_F_GSO_MASK, allfrag ? 0 : NETIF_F_GSO_MASK);
        EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    }
    rt.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
}

}  // namespace
