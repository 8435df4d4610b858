// IPsec with AES-GCM on a test NIC's wire: UDP from kernel sockets through
// transport and tunnel associations found by the output policy lookup,
// read by scapy's AES-GCM ESP with the same keys; ESP that scapy made,
// received by the NIC and delivered to a kernel socket. Extended sequence
// numbers across 2^32, ESP in UDP on port 4500, a corrupted check value,
// the tunnel's payload MTU for local and forwarded don't-fragment packets,
// the outer ECN and DSCP marks and the asynchronous transform.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esp_gcm_type.h"
#include "support/icmp_send_recorder.h"
#include "support/python_oracle.h"
#include "support/tshark.h"
#include "xfrm_support.h"

#include "../ipv4/ifaddr_helper.h"
#include "test_nic.h"

#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/sockptr.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/udp.h>
#include <orvek/uio.h>
#include <orvek/workqueue.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

using bytes = std::vector<u8>;

constexpr u32 LOCAL = 0x0a090001, PEER = 0x0a090002;
// Installed as a permanent neighbour entry in SetUp and expected by sent() as the destination of
// outgoing frames.
constexpr u8 PEER_MAC[6] = {0x02, 0, 0, 0, 0x99, 2};
// Both directions use 4000 as the source port and 5000 as the destination: our_payload() checks it
// for this host's datagrams, and peer_datagram() writes the same pair for the peer's.
constexpr u16 SPORT = 4000, DPORT = 5000;

std::string hex_of(const bytes& b) { return testsupport::oracle_hex(b.data(), b.size()); }
// Two digits make one byte, so "4500" gives 0x45, 0x00. A single digit left at the end is ignored,
// and an empty string gives no bytes.
bytes from_hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A kernel UDP socket.
struct ksock {
    // Stays null when creation fails, which is why the destructor tests it before the release.
    socket* s = nullptr;
    ksock() { EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s), 0); }
    ~ksock()
    {
        if (s)
            sock_release(s);
    }
    int bind(u32 addr, u16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(port);
        a.sin_addr.s_addr = cpu_to_be32(addr);
        return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int setopt(int level, int name, int value)
    {
        // The value lives in this kernel stack frame, so it is passed as a kernel sockptr and not
        // as a user pointer.
        return do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(&value), sizeof value);
    }
    int send(u32 addr, u16 port, const bytes& data)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(port);
        a.sin_addr.s_addr = cpu_to_be32(addr);
        msghdr m{};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        // kvec has a non-const base because it also serves receiving; a send only reads through
        // it, so casting the const away does not change the caller's data. The result is the byte
        // count or a negative errno, which tests compare directly.
        kvec v = {const_cast<u8*>(data.data()), data.size()};
        return kernel_sendmsg(s, &m, &v, 1, data.size());
    }
    // The next queued datagram without waiting: its length or the error.
    long recv(bytes* data)
    {
        // 65536 bytes is more than an IPv4 UDP datagram can carry, so a length the tests compare
        // is not a truncated one.
        data->resize(65536);
        msghdr m{};
        kvec v = {data->data(), data->size()};
        const long n = kernel_recvmsg(s, &m, &v, 1, data->size(), MSG_DONTWAIT);
        // On an error such as -EAGAIN the buffer becomes empty, so bytes from an earlier receive
        // cannot pass for new data.
        data->resize(n > 0 ? size_t(n) : 0);
        return n;
    }
};

// The terminating NUL is left out, so text("first") is 5 bytes, the length that the receive checks
// expect.
bytes text(const char* t) { return bytes(t, t + std::strlen(t)); }

// A UDP datagram from the peer to this host, in its IPv4 packet (UDP
// checksum 0: none).
bytes peer_datagram(const bytes& payload, u8 tos = 0)
{
    // 20 bytes of IPv4 header without options and 8 bytes of UDP header, zero-filled; the fields
    // not written below, both checksums among them, start as 0.
    bytes p(28);
    p[0] = 0x45;
    p[1] = tos;
    put_unaligned_be16(u16(28 + payload.size()), &p[2]);
    put_unaligned_be16(0x0102, &p[4]);
    // Don't fragment, offset 0. The forwarding test builds its oversized packet from this function
    // and depends on this bit to get "fragmentation needed" instead of fragments.
    put_unaligned_be16(0x4000, &p[6]);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    put_unaligned_be32(PEER, &p[12]);
    put_unaligned_be32(LOCAL, &p[16]);
    // The Internet checksum: the ten 16-bit words of the header are added while the checksum field
    // is still 0, the carries folded back in and the complement stored.
    u32 s = 0;
    for (int i = 0; i < 20; i += 2)
        s += u32(p[i]) << 8 | p[i + 1];
    // One fold can carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, and that
    // becomes 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    put_unaligned_be16(u16(~s), &p[10]);
    put_unaligned_be16(SPORT, &p[20]);
    put_unaligned_be16(DPORT, &p[22]);
    // The UDP length counts its own 8-byte header, so a 5-byte payload gives 13 here and 33 in the
    // IPv4 total length.
    put_unaligned_be16(u16(8 + payload.size()), &p[24]);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The MTU of the next local "message too long" error on the socket's
// error queue, -1 when there is none (other errors fail the test).
int local_error_mtu(sock* sk)
{
    // The dequeued buffer belongs to this function, which frees it after reading the MTU. One call
    // takes one error, so a second call can show that no further one was queued.
    sk_buff* err = skb_dequeue(&sk->sk_error_queue);
    if (!err)
        return -1;
    EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_errno, u32(EMSGSIZE));
    EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_origin, SO_EE_ORIGIN_LOCAL);
    const int mtu = int(SKB_EXT_ERR(err)->ee.ext_info);
    kfree_skb(err);
    return mtu;
}

// Options for add_sa(), made for designated initialisers: a test names what differs from a
// transport association with 32-bit sequence numbers starting at 0 and no UDP encapsulation.
struct sa_opts {
    u8 mode = XFRM_MODE_TRANSPORT;
    bool esn = false;
    u32 seq = 0, seq_hi = 0;  // the starting sequence number (out: last sent; in: highest seen)
    // The UDP encapsulation type; 0 leaves the state without an encapsulation template, as plain
    // ESP.
    u16 encap = 0;
    // Used by the forwarding test, where the protected packets come from a network behind this
    // host and not from the tunnel's own end.
    u32 sel_src = 0;  // the selector's source prefix (0: the state's source, /32)
    u8 sel_src_plen = 32;
};

// Gives a test a NIC with LOCAL on it, a resolved peer, and the AES-GCM type and ESP handler
// registered. A test then adds associations with out_sa() or in_sa(), drives kernel sockets or
// receive(), and reads the wire with sent(). Policies and states are recorded as they are made so
// that TearDown can remove them before it unregisters what they use.
class GcmWire : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    // Registered by address, so it has to stay in place until TearDown deregisters it; as a
    // fixture member it outlives the test body.
    xfrm4_protocol handler = {
        .receive = gcm_rcv,
        .receive_with_spi = gcm_rcv_spi,
        .callback = gcm_cb,
        .error = gcm_err,
        .next = nullptr,
        .priority = 0,
    };
    // pols[i] was inserted in direction pol_dirs[i], so whatever removes an entry from one vector
    // has to remove it from the other.
    std::vector<xfrm_policy*> pols;
    std::vector<int> pol_dirs;
    // Holds one reference per state, taken in add_sa() and dropped in TearDown, so tests can read
    // counters through their raw pointers.
    std::vector<xfrm_state*> states;

    void SetUp() override
    {
        // The control block is global and outlasts a test: the asynchronous test leaves its async
        // flag set, and without this reset later tests would inherit it.
        gcm_ctl = {};
        // The key bytes count up from 0x40, so byte 3 is 0x43. Oracle requests carry no key, so a
        // change here needs the same change on the Python side.
        for (unsigned i = 0; i < GCM_KEY; i++)
            gcm_ctl.key[i] = u8(0x40 + i);
        test_nic::options o;
        o.data = true;
        o.name = "gcm%d";
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        // Ethernet header operations put the 14-byte link header on outgoing packets; sent()
        // checks that header and strips it.
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        const u8 mac[6] = {0x02, 0, 0, 0, 0x11, 1};
        // register_netdevice() expects its caller to hold the RTNL lock, unlike register_netdev(),
        // which takes it itself.
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        ASSERT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        fibtest::up_with_addr(dev, cpu_to_be32(LOCAL), 24, true);
        be32 peer = cpu_to_be32(PEER);
        // A permanent entry spares the test an ARP exchange: datagrams leave at once, and no ARP
        // request appears among the frames, where sent() would fail it for not being type 0x0800.
        neighbour* n = __neigh_create(&arp_tbl, &peer, dev, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(n));
        ASSERT_EQ(neigh_update(n, PEER_MAC, NUD_PERMANENT, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
        // Drops the reference that creation returned to the caller; the neighbour table keeps its
        // own for the entry.
        neigh_release(n);
        // Type and protocol handler are in place before a test can create a state or receive ESP,
        // because add_sa() initialises its states against the registered type.
        ASSERT_EQ(xfrm_register_type(&esp_gcm_type, AF_INET), 0);
        ASSERT_EQ(xfrm4_protocol_register(&handler, IPPROTO_ESP), 0);
    }
    void TearDown() override
    {
        // Deletion takes the policy out of the lookup, and the put then drops the fixture's own
        // reference. Policies go before states, so no lookup can ask for a state that is being
        // removed.
        for (size_t i = 0; i < pols.size(); i++) {
            xfrm_policy_delete(pols[i], pol_dirs[i]);
            xfrm_pol_put(pols[i]);
        }
        {
            // The double-underscore flush leaves the locking to its caller, hence the guard around
            // this one call.
            spin_bh_guard guard(&init_net.xfrm.policy_lock);
            __xfrm_policy_inexact_flush(&init_net);
        }
        for (xfrm_state* x : states) {
            // Deletion unhashes the state; the put after it matches the extra hold in add_sa(), so
            // the last reference can go.
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
        rt_cache_flush(&init_net);
        // Destruction of states can be deferred to RCU callbacks and to garbage-collection work.
        // Both are waited for here, before the type that the states were built on is unregistered.
        rcu_barrier();
        xfrm_flush_gc();
        EXPECT_EQ(xfrm4_protocol_deregister(&handler, IPPROTO_ESP), 0);
        xfrm_unregister_type(&esp_gcm_type, AF_INET);
        // Takes the RTNL lock itself, so it is called without it. The device memory may be freed
        // only after this returns.
        unregister_netdev(dev);
        free_netdev(dev);
        rcu_barrier();
    }

    // A policy for this host's datagrams to the peer (outbound) or the
    // peer's to this host (inbound), one ESP template of the mode.
    // sel_src/sel_src_plen: the selector's source when it is not the
    // template's.
    void policy(int dir, u8 mode, u32 reqid, u32 sel_src = 0, u8 sel_src_plen = 32)
    {
        const bool out = dir == XFRM_POLICY_OUT;
        // The two ends of the association seen from the packet's direction: out is LOCAL to PEER,
        // in is PEER to LOCAL.
        const u32 src = out ? LOCAL : PEER, dst = out ? PEER : LOCAL;
        xfrm_policy* p = policy4(&init_net, dst, 32, sel_src ? sel_src : src, sel_src_plen, 10);
        p->action = XFRM_POLICY_ALLOW;
        p->template_count = 1;
        xfrm_template& t = p->xfrm_vec[0];
        t.id.ipsec_proto = IPPROTO_ESP;
        t.id.dst_addr = addr4(dst);
        t.src_addr = addr4(src);
        t.outer_family = AF_INET;
        // Ties the policy to its state: add_sa() stores the same number in props.reqid. out_sa()
        // and in_sa() use the SPI for it, so associations with different SPIs are not confused.
        t.request_id = reqid;
        t.mode = mode;
        // Accepts a state whatever its algorithm, so the template needs no algorithm masks.
        t.any_algorithm = 1;
        ASSERT_EQ(xfrm_policy_insert(dir, p, 0), 0);
        pols.push_back(p);
        pol_dirs.push_back(dir);
    }

    // A valid association from src to dst under the test type.
    xfrm_state* add_sa(u32 src, u32 dst, u32 spi, u32 reqid, const sa_opts& o)
    {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        x->id.daddr = addr4(dst);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        x->props.family = AF_INET;
        x->props.saddr = addr4(src);
        x->props.mode = o.mode;
        x->props.reqid = reqid;
        x->selector.family = AF_INET;
        // Has to agree with the selector of the policy that leads here, which is why out_sa()
        // hands the same source prefix to both.
        x->selector.src_addr = addr4(o.sel_src ? o.sel_src : src);
        x->selector.src_prefix_len = o.sel_src_plen;
        x->selector.dst_addr = addr4(dst);
        x->selector.dst_prefix_len = 32;
        if (o.esn) {
            x->props.flags |= XFRM_STATE_ESN;
            // The current counters and the last notified copy are separate allocations of the same
            // layout. The 4 extra bytes are the single 32-bit bitmap word behind the structure,
            // and that one word is what a window of 32 needs.
            for (xfrm_replay_ext** r : {&x->replay_esn, &x->replay_esn_notified}) {
                *r = static_cast<xfrm_replay_ext*>(kzalloc(sizeof(xfrm_replay_ext) + 4, GFP_KERNEL));
                (*r)->bitmap_words = 1;
                (*r)->window = 32;
            }
            // Both directions are set because the helper does not know which one the state will
            // serve; a test reads the one it uses. For output the first packet carries seq + 1.
            x->replay_esn->out_seq = x->replay_esn->in_seq = o.seq;
            x->replay_esn->out_seq_hi = x->replay_esn->in_seq_hi = o.seq_hi;
        } else {
            // Without extended numbers the counters sit in the state itself, with a bitmap that
            // starts empty.
            x->props.replay_window = 32;
            x->replay.out_seq = x->replay.in_seq = o.seq;
        }
        if (o.encap) {
            // Both ports are 4500, the port that the NAT traversal tests look for on the wire and
            // bind their encapsulation socket to.
            x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
            x->encap->encap_type = o.encap;
            x->encap->encap_sport = cpu_to_be16(4500);
            x->encap->encap_dport = cpu_to_be16(4500);
        }
        // Initialisation comes before the insertion, so a lookup cannot find a state whose
        // transform is not ready yet.
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        // A reference of the fixture's own: deleting the state drops the one from allocation, and
        // the pointer must still be valid for the put in TearDown.
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    }
    xfrm_state* out_sa(u32 spi, const sa_opts& o = {})
    {
        // The policy goes in first with the SPI as request id, then the state that answers it; no
        // packet is sent between the two, so none meets the policy without its state.
        policy(XFRM_POLICY_OUT, o.mode, spi, o.sel_src, o.sel_src_plen);
        return add_sa(LOCAL, PEER, spi, spi, o);
    }
    // An inbound association; a tunnel one with the inbound policy that
    // accepts what comes out of it (a packet decapsulated from a tunnel
    // needs a policy asking for it).
    xfrm_state* in_sa(u32 spi, const sa_opts& o = {})
    {
        if (o.mode == XFRM_MODE_TUNNEL)
            policy(XFRM_POLICY_IN, o.mode, spi);
        return add_sa(PEER, LOCAL, spi, spi, o);
    }

    // The IPv4 packets the NIC sent since the last call.
    std::vector<bytes> sent()
    {
        // Completing transmissions can let further queued frames out, so completion and pending
        // work alternate until a round completes nothing.
        while (test_nic::complete_tx(dev, 0) > 0)
            test_nic::run_pending();
        std::vector<bytes>& wire = test_nic::data(dev).wire;
        std::vector<bytes> out;
        for (const bytes& f : wire) {
            // Bytes 0 to 5 are the destination address, 12 and 13 the type, and the IPv4 packet
            // starts at byte 14. Callers therefore index from the IPv4 header: p[9] is the
            // protocol, p[12] the source.
            EXPECT_EQ(get_unaligned_be16(&f[12]), 0x0800);
            EXPECT_EQ(bytes(f.begin(), f.begin() + 6), bytes(PEER_MAC, PEER_MAC + 6));
            out.emplace_back(f.begin() + 14, f.end());
        }
        wire.clear();
        return out;
    }
    // An IPv4 packet from the peer, received by the NIC.
    void receive(const bytes& packet)
    {
        bytes f(14);
        // Addressed to the NIC's own address, so the stack takes the frame as one for this host.
        std::memcpy(&f[0], dev->dev_addr, 6);
        std::memcpy(&f[6], PEER_MAC, 6);
        put_unaligned_be16(0x0800, &f[12]);
        f.insert(f.end(), packet.begin(), packet.end());
        ASSERT_TRUE(test_nic::receive(dev, 0, f));
        settle();
    }
    static void settle()
    {
        // One step can queue work for another: the NIC's pending work raises softirqs, which run
        // when bottom halves are enabled again, and these can queue work items. Several rounds let
        // such a chain finish before a test looks at a socket.
        for (int i = 0; i < 5; i++) {
            test_nic::run_pending();
            local_bh_disable();
            local_bh_enable();
            flush_workqueue(system_percpu_wq);
        }
    }

    // One request line gives one answer at the same index. Tests compare the counts before
    // indexing, and batch their requests to use a single call.
    static std::vector<std::string> oracle(const std::vector<std::string>& requests)
    {
        return testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_GCM_ORACLE, requests);
    }
    // scapy's protection of a datagram from the peer.
    static bytes scapy_enc(u32 spi, const char* mode, const std::string& hi, const char* natt, u32 seq,
                           const bytes& packet)
    {
        // For SPI 0x2100 in transport mode with sequence number 7 the request reads "enc 8448
        // transport - - 7 " and the packet in hex. The first dash stands for no extended upper
        // half, the second for no UDP encapsulation.
        const auto a = oracle({"enc " + std::to_string(spi) + " " + mode + " " + hi + " " + natt + " " +
                               std::to_string(seq) + " " + hex_of(packet)});
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? bytes{} : from_hex(a[0]);
    }

    // The analyser's reading: each frame ESP (in UDP on port 4500 when
    // natt) with the SPI, good IPv4 checksums, nothing malformed.
    void analyse(const std::vector<bytes>& packets, u32 spi, bool natt = false)
    {
        // sent() has removed the Ethernet header, so the packets are handed over with the raw IP
        // link type.
        std::vector<testsupport::frame_bytes> frames(packets.begin(), packets.end());
        const auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"ip.check_checksum:TRUE"},
                                                     {"ip.proto", "esp.spi", "ip.checksum.status", "_ws.malformed",
                                                      "ip.len", "udp.dstport"});
        ASSERT_EQ(rows.size(), packets.size());
        char want_spi[16];
        // The analyser prints the SPI as eight hex digits, so 0x1100 is compared as "0x00001100".
        std::snprintf(want_spi, sizeof want_spi, "0x%08x", spi);
        for (size_t i = 0; i < rows.size(); i++) {
            // Protocol 17 is UDP and 50 is ESP. With encapsulation the outer protocol is UDP and
            // ESP is recognised behind port 4500.
            EXPECT_EQ(rows[i][0], natt ? "17" : "50") << i;
            EXPECT_EQ(rows[i][1], want_spi) << i;
            EXPECT_EQ(rows[i][2], "1") << i;
            EXPECT_EQ(rows[i][3], "") << i;
            EXPECT_EQ(rows[i][4], std::to_string(packets[i].size())) << i;
            EXPECT_EQ(rows[i][5], natt ? "4500" : "") << i;
        }
    }
};

// What scapy's decryption gave: the sequence number and the packet.
struct decrypted {
    bool ok = false;
    u32 seq = 0;
    bytes packet;
};
// A successful answer is the decimal sequence number, a space and the packet in hex: "3 4500..."
// gives seq 3 and a packet starting 0x45, 0x00. A refusal such as "bad" has no space and leaves ok
// false.
decrypted parse(const std::string& answer)
{
    decrypted d;
    const auto sp = answer.find(' ');
    if (sp == std::string::npos)
        return d;
    d.ok = true;
    d.seq = u32(std::stoul(answer.substr(0, sp)));
    d.packet = from_hex(answer.substr(sp + 1));
    return d;
}

// The UDP payload of an IPv4 packet, checked to be this host's datagram to
// the peer.
bytes our_payload(const bytes& p)
{
    // A function that returns a value cannot use ASSERT, so the expectation records the failure
    // and the explicit return keeps the reads below inside the packet.
    EXPECT_GE(p.size(), 28u);
    if (p.size() < 28)
        return {};
    EXPECT_EQ(p[9], IPPROTO_UDP);
    EXPECT_EQ(get_unaligned_be32(&p[12]), LOCAL);
    EXPECT_EQ(get_unaligned_be32(&p[16]), PEER);
    EXPECT_EQ(get_unaligned_be16(&p[20]), SPORT);
    EXPECT_EQ(get_unaligned_be16(&p[22]), DPORT);
    // Holds when nothing follows the datagram, so leftover ESP padding or trailer bytes in the
    // decrypted packet would show up here.
    EXPECT_EQ(get_unaligned_be16(&p[24]), p.size() - 20);
    return bytes(p.begin() + 28, p.end());
}

// Sends three datagrams in each mode, checks the outer packets, and compares what scapy decrypts
// with what the socket sent.
TEST_F(GcmWire, DatagramsThroughTransportAndTunnelReadByScapy)
{
    struct {
        u8 mode;
        const char* name;
        u32 spi;
    } cases[] = {{XFRM_MODE_TRANSPORT, "transport", 0x1100}, {XFRM_MODE_TUNNEL, "tunnel", 0x1200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xfrm_state* x = out_sa(c.spi, {.mode = c.mode});
        ksock s;
        ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
        std::vector<bytes> payloads;
        for (int i = 0; i < 3; i++) {
            payloads.push_back(text(("datagram " + std::to_string(i) + " of " + c.name).c_str()));
            ASSERT_EQ(s.send(PEER, DPORT, payloads.back()), int(payloads.back().size()));
        }
        const std::vector<bytes> wire = sent();
        ASSERT_EQ(wire.size(), 3u);
        analyse(wire, c.spi);
        std::vector<std::string> req;
        for (const bytes& p : wire) {
            EXPECT_EQ(get_unaligned_be32(&p[12]), LOCAL);
            EXPECT_EQ(get_unaligned_be32(&p[16]), PEER);
            // The SPI is in decimal, 4352 for 0x1100. The dashes say that there is no upper
            // sequence half and no UDP encapsulation.
            req.push_back("dec " + std::to_string(c.spi) + " " + c.name + " - - " + hex_of(p));
        }
        const auto answers = oracle(req);
        ASSERT_EQ(answers.size(), 3u);
        for (u32 i = 0; i < 3; i++) {
            const decrypted d = parse(answers[i]);
            ASSERT_TRUE(d.ok) << answers[i];
            // The counter holds the last number sent and starts at 0, so the first packet carries
            // 1 and the counter ends at 3.
            EXPECT_EQ(d.seq, i + 1) << "consecutive sequence numbers";
            EXPECT_EQ(our_payload(d.packet), payloads[i]) << "the datagram sent";
        }
        EXPECT_EQ(x->replay.out_seq, 3u);
        EXPECT_EQ(x->usage.packets, 3u);
        // The policy goes before the next mode's.
        xfrm_policy_delete(pols.back(), XFRM_POLICY_OUT);
        // This drops the fixture's reference early, so both vectors lose the entry; otherwise
        // TearDown would delete the policy a second time. The state stays recorded in states.
        xfrm_pol_put(pols.back());
        pols.pop_back();
        pol_dirs.pop_back();
    }
}

TEST_F(GcmWire, ExtendedSequenceNumbersCrossTwoToThe32)
{
    // 0xfffffffe is the last number sent, so the four datagrams take 0xffffffff, then 0, 1 and 2
    // with the upper half raised to 1.
    xfrm_state* x = out_sa(0x1300, {.esn = true, .seq = 0xfffffffe});
    ksock s;
    ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(s.send(PEER, DPORT, text(("esn " + std::to_string(i)).c_str())), 5);
    const std::vector<bytes> wire = sent();
    ASSERT_EQ(wire.size(), 4u);
    analyse(wire, 0x1300);
    // 2^32 - 1, 2^32, 2^32 + 1, 2^32 + 2: the upper half given to scapy.
    const u32 hi[] = {0, 1, 1, 1};
    const u32 lo[] = {0xffffffff, 0, 1, 2};
    std::vector<std::string> req;
    // 4864 is SPI 0x1300. ESP transmits just the low 32 bits, so the upper half has to be supplied
    // with the request.
    for (int i = 0; i < 4; i++)
        req.push_back("dec 4864 transport " + std::to_string(hi[i]) + " - " + hex_of(wire[i]));
    // The upper half is in the associated data: a wrong one does not verify.
    req.push_back("dec 4864 transport 0 - " + hex_of(wire[1]));
    const auto answers = oracle(req);
    ASSERT_EQ(answers.size(), 5u);
    for (int i = 0; i < 4; i++) {
        const decrypted d = parse(answers[i]);
        ASSERT_TRUE(d.ok) << i << " " << answers[i];
        EXPECT_EQ(d.seq, lo[i]);
        EXPECT_EQ(our_payload(d.packet), text(("esn " + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(answers[4], "bad");
    // 0xfffffffe plus four packets is 2^32 + 2: low half 2, upper half 1.
    EXPECT_EQ(x->replay_esn->out_seq, 2u);
    EXPECT_EQ(x->replay_esn->out_seq_hi, 1u);
}

// Checks that the encapsulated packet has both ports at 4500, a correct UDP length, and ESP
// directly behind the UDP header.
TEST_F(GcmWire, NatTraversalOutputIsEspInUdpOnPort4500)
{
    xfrm_state* x = out_sa(0x1400, {.encap = UDP_ENCAP_ESPINUDP});
    ksock s;
    ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
    ASSERT_EQ(s.send(PEER, DPORT, text("behind a NAT")), 12);
    ASSERT_EQ(s.send(PEER, DPORT, text("and again")), 9);
    const std::vector<bytes> wire = sent();
    ASSERT_EQ(wire.size(), 2u);
    analyse(wire, 0x1400, true);
    std::vector<std::string> req;
    for (const bytes& p : wire) {
        ASSERT_GE(p.size(), 28u);
        EXPECT_EQ(p[9], IPPROTO_UDP);
        EXPECT_EQ(get_unaligned_be16(&p[20]), 4500);
        EXPECT_EQ(get_unaligned_be16(&p[22]), 4500);
        EXPECT_EQ(get_unaligned_be16(&p[24]), p.size() - 20);
        // Byte 28 follows 20 bytes of IPv4 and 8 of UDP. Four zero bytes here would mark IKE
        // traffic on this port, so the SPI itself has to stand there.
        EXPECT_EQ(get_unaligned_be32(&p[28]), 0x1400u) << "no non-ESP marker";
        req.push_back("dec 5120 transport - natt " + hex_of(p));
    }
    const auto answers = oracle(req);
    ASSERT_EQ(answers.size(), 2u);
    const decrypted a = parse(answers[0]), b = parse(answers[1]);
    ASSERT_TRUE(a.ok && b.ok) << answers[0] << " " << answers[1];
    EXPECT_EQ(a.seq, 1u);
    EXPECT_EQ(b.seq, 2u);
    EXPECT_EQ(our_payload(a.packet), text("behind a NAT"));
    EXPECT_EQ(our_payload(b.packet), text("and again"));
    EXPECT_EQ(x->usage.packets, 2u);
}

TEST_F(GcmWire, ScapyEspReachesAKernelSocket)
{
    struct {
        u8 mode;
        const char* name;
        u32 spi;
    } cases[] = {{XFRM_MODE_TRANSPORT, "transport", 0x2100}, {XFRM_MODE_TUNNEL, "tunnel", 0x2200}};
    // One socket serves both modes, because the inner datagram is the same kind whether or not it
    // had a tunnel header around it.
    ksock rx;
    ASSERT_EQ(rx.bind(LOCAL, DPORT), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xfrm_state* x = in_sa(c.spi, {.mode = c.mode});
        const bytes msg = text((std::string("from scapy, ") + c.name).c_str());
        // Sequence number 7 on a fresh state is ahead of the window, so it is accepted despite the
        // gap, and the window's top moves from 0 to 7.
        receive(scapy_enc(c.spi, c.name, "-", "-", 7, peer_datagram(msg)));
        bytes got;
        ASSERT_EQ(rx.recv(&got), long(msg.size()));
        EXPECT_EQ(got, msg);
        EXPECT_EQ(x->usage.packets, 1u);
        EXPECT_EQ(x->replay.in_seq, 7u);
        EXPECT_EQ(x->stats.integrity_failures, 0u);
    }
}

// A packet that fails authentication must not use up its sequence number. The genuine packet with
// the same number is sent afterwards to prove it.
TEST_F(GcmWire, CorruptedCheckValueIsDroppedAndTheGenuinePacketTaken)
{
    xfrm_state* x = in_sa(0x2300);
    ksock rx;
    ASSERT_EQ(rx.bind(LOCAL, DPORT), 0);
    receive(scapy_enc(0x2300, "transport", "-", "-", 1, peer_datagram(text("first"))));
    bytes got;
    ASSERT_EQ(rx.recv(&got), 5);
    // Taken after one good packet, so the comparison below is against a window that is already in
    // use.
    const u32 in_seq = x->replay.in_seq, bitmap = x->replay.bitmap;
    const bytes genuine = scapy_enc(0x2300, "transport", "-", "-", 2, peer_datagram(text("second")));
    bytes bad = genuine;
    bad.back() ^= 0x01;  // the last byte of the check value
    receive(bad);
    // The forgery carried number 2. Had the window been advanced before the check value was
    // verified, the genuine packet 2 would now be dropped as a replay.
    EXPECT_EQ(rx.recv(&got), -EAGAIN);
    EXPECT_EQ(x->stats.integrity_failures, 1u);
    EXPECT_EQ(x->replay.in_seq, in_seq) << "the window is unchanged";
    EXPECT_EQ(x->replay.bitmap, bitmap);
    EXPECT_EQ(x->stats.replay_drops, 0u);
    receive(genuine);
    ASSERT_EQ(rx.recv(&got), 6);
    EXPECT_EQ(got, text("second"));
    EXPECT_EQ(x->replay.in_seq, 2u);
    EXPECT_EQ(x->stats.integrity_failures, 1u);
    // The same packet again is a replay.
    receive(genuine);
    EXPECT_EQ(rx.recv(&got), -EAGAIN);
    // Number 2 is marked in the bitmap by now, so the duplicate counts as a replay and not as an
    // integrity failure.
    EXPECT_EQ(x->stats.replay_drops, 1u);
}

// scapy's ESP packet split into two IPv4 fragments on the wire: put
// together by this host before the transform, delivered whole.
TEST_F(GcmWire, FragmentedEspIsReassembledBeforeTheTransform)
{
    xfrm_state* x = in_sa(0x2b00, {.mode = XFRM_MODE_TUNNEL});
    ksock rx;
    ASSERT_EQ(rx.bind(LOCAL, DPORT), 0);
    // 2000 bytes of payload make the ESP packet larger than 1500, so it needs two fragments. The
    // varying bytes would expose pieces joined at the wrong offset.
    bytes msg(2000);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = u8(i * 13);
    bytes esp = scapy_enc(0x2b00, "tunnel", "-", "-", 9, peer_datagram(msg));
    ASSERT_GT(esp.size(), 1500u);
    // Set before the lambda copies the header, so both fragments carry the same identification, by
    // which the receiver matches them.
    put_unaligned_be16(0x7a7a, &esp[4]);
    // from and to count bytes of the outer payload, behind the 20-byte header. from has to be a
    // multiple of 8, because the header stores the offset in 8-byte units: 1480 becomes 185.
    auto fragment = [&](size_t from, size_t to, bool more) {
        bytes f(esp.begin(), esp.begin() + 20);
        f.insert(f.end(), esp.begin() + 20 + long(from), esp.begin() + 20 + long(to));
        put_unaligned_be16(u16(f.size()), &f[2]);
        // Replaces the whole field, so don't-fragment is clear; 0x2000 says that more fragments
        // follow.
        put_unaligned_be16(u16((more ? 0x2000 : 0) | from / 8), &f[6]);
        // The copied checksum belonged to the unfragmented header and has to be 0 while the new
        // sum is formed.
        put_unaligned_be16(0, &f[10]);
        u32 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += u32(f[i]) << 8 | f[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        put_unaligned_be16(u16(~sum), &f[10]);
        return f;
    };
    const size_t payload = esp.size() - 20;
    // With the end arriving first, the host has to hold it: nothing reaches the socket until the
    // first 1480 bytes close the gap.
    receive(fragment(1480, payload, false));  // the tail first
    bytes got;
    EXPECT_EQ(rx.recv(&got), -EAGAIN);
    receive(fragment(0, 1480, true));
    ASSERT_EQ(rx.recv(&got), long(msg.size()));
    EXPECT_EQ(got, msg);
    EXPECT_EQ(x->replay.in_seq, 9u);
}

TEST_F(GcmWire, ExtendedSequenceNumbersInAcrossTwoToThe32)
{
    // 0xfffffffe is the highest number seen, so the next packet still belongs to the lower half of
    // the sequence space and the one after it crosses over.
    xfrm_state* x = in_sa(0x2400, {.esn = true, .seq = 0xfffffffe});
    ksock rx;
    ASSERT_EQ(rx.bind(LOCAL, DPORT), 0);
    bytes got;
    receive(scapy_enc(0x2400, "transport", "0", "-", 0xffffffff, peer_datagram(text("below"))));
    ASSERT_EQ(rx.recv(&got), 5);
    // The low half 1 stands for 2^32 + 1: the upper half 1 is in the
    // associated data scapy protected.
    receive(scapy_enc(0x2400, "transport", "1", "-", 1, peer_datagram(text("above"))));
    ASSERT_EQ(rx.recv(&got), 5);
    EXPECT_EQ(got, text("above"));
    EXPECT_EQ(x->replay_esn->in_seq, 1u);
    EXPECT_EQ(x->replay_esn->in_seq_hi, 1u);
    // A late packet from below 2^32, inside the window: its upper half is
    // the previous one, and the window keeps its place.
    receive(scapy_enc(0x2400, "transport", "0", "-", 0xfffffff0, peer_datagram(text("late!"))));
    // With the top at 2^32 + 1 and a window of 32, the lowest acceptable low half is 0xffffffe2.
    // 0xfffffff0 is above that, 17 behind the top, so the receiver infers upper half 0.
    ASSERT_EQ(rx.recv(&got), 5);
    EXPECT_EQ(got, text("late!"));
    EXPECT_EQ(x->replay_esn->in_seq, 1u);
    EXPECT_EQ(x->replay_esn->in_seq_hi, 1u);
    // Protected as 2^32 + 3 with the old upper half: it does not verify.
    receive(scapy_enc(0x2400, "transport", "0", "-", 3, peer_datagram(text("wrong"))));
    // A low half of 3 is below 0xffffffe2, so the receiver takes it as 2^32 + 3 and authenticates
    // with upper half 1, while scapy used 0.
    EXPECT_EQ(rx.recv(&got), -EAGAIN);
    EXPECT_EQ(x->stats.integrity_failures, 1u);
    EXPECT_EQ(x->replay_esn->in_seq, 1u);
}

TEST_F(GcmWire, NatTraversalInputThroughAnEncapsulationSocket)
{
    xfrm_state* x = in_sa(0x2500, {.encap = UDP_ENCAP_ESPINUDP});
    ksock encap;
    ASSERT_EQ(encap.bind(LOCAL, 4500), 0);
    // This option makes UDP pass ESP that arrives on the socket to the IPsec input instead of
    // queueing it as data.
    ASSERT_EQ(encap.setopt(SOL_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), 0);
    ksock rx;
    ASSERT_EQ(rx.bind(LOCAL, DPORT), 0);
    receive(scapy_enc(0x2500, "transport", "-", "natt", 3, peer_datagram(text("through the NAT"))));
    bytes got;
    ASSERT_EQ(rx.recv(&got), 15);
    EXPECT_EQ(got, text("through the NAT"));
    EXPECT_EQ(encap.recv(&got), -EAGAIN) << "nothing for the encapsulation socket itself";
    EXPECT_EQ(x->usage.packets, 1u);
    // Without UDP the state is not the packet's.
    receive(scapy_enc(0x2500, "transport", "-", "-", 4, peer_datagram(text("bare"))));
    // The state demands UDP encapsulation, so correctly protected ESP with its SPI is still
    // refused when it arrives directly over IPv4.
    EXPECT_EQ(rx.recv(&got), -EAGAIN);
    EXPECT_EQ(x->usage.packets, 1u);
}

TEST_F(GcmWire, TunnelPayloadMtuRefusesALargerDontFragmentDatagram)
{
    out_sa(0x1500, {.mode = XFRM_MODE_TUNNEL});
    ksock s;
    ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
    ASSERT_EQ(s.setopt(SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0);
    // 1500 leaves 1500 - 20 (outer) - 16 (ESP, IV) - 16 (check value),
    // a multiple of 4, minus the 2 trailer bytes: 1446 for the inner packet.
    ASSERT_EQ(s.setopt(SOL_IP, IP_RECVERR, 1), 0);
    // Less the 28 bytes of IPv4 and UDP header, the limit leaves 1418 bytes of payload that fit
    // and 1419 that are one too many.
    const bytes fits(1446 - 28, 0x5a), too_big(1446 - 28 + 1, 0x5a);
    EXPECT_EQ(s.send(PEER, DPORT, too_big), -EMSGSIZE);
    EXPECT_EQ(local_error_mtu(s.s->sk), 1446) << "the socket learns the MTU";
    // 20 outer, 16 ESP and IV, 1446 inner, 2 trailer and 16 check value make exactly 1500, so no
    // padding is needed.
    EXPECT_EQ(s.send(PEER, DPORT, fits), int(fits.size()));
    // A socket that probes sends by the device's MTU with don't-fragment:
    // the tunnel refuses the packet and reports to the socket.
    ASSERT_EQ(s.setopt(SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE), 0);
    // 1472 bytes and 28 of headers are 1500, which the device's own MTU allows; it is the tunnel's
    // limit of 1446 that this datagram breaks.
    EXPECT_EQ(s.send(PEER, DPORT, bytes(1500 - 28, 0x5b)), -EMSGSIZE);
    EXPECT_EQ(local_error_mtu(s.s->sk), 1446) << "reported by the tunnel";
    EXPECT_EQ(local_error_mtu(s.s->sk), -1) << "once";
    const std::vector<bytes> wire = sent();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].size(), 1500u) << "the outer packet fills the link";
    EXPECT_EQ(get_unaligned_be16(&wire[0][6]) & 0x4000, 0x4000) << "don't fragment, from the inner header";
    const auto answers = oracle({"dec 5376 tunnel - - " + hex_of(wire[0])});
    ASSERT_EQ(answers.size(), 1u);
    const decrypted d = parse(answers[0]);
    ASSERT_TRUE(d.ok) << answers[0];
    EXPECT_EQ(our_payload(d.packet), fits);
}

// A datagram larger than the tunnel's payload MTU from a socket that lets
// it be fragmented: protected whole, the outer packet fragmented on the
// link; the fragments put together decrypt to the datagram.
TEST_F(GcmWire, LargeDatagramWithoutDontFragmentLeavesInOuterFragments)
{
    out_sa(0x1900, {.mode = XFRM_MODE_TUNNEL});
    ksock s;
    ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
    // Clears don't-fragment on what the socket sends, so size is no reason to refuse the datagram.
    ASSERT_EQ(s.setopt(SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT), 0);
    bytes big(3000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = u8(i * 7);
    ASSERT_EQ(s.send(PEER, DPORT, big), int(big.size()));
    const std::vector<bytes> wire = sent();
    ASSERT_GE(wire.size(), 2u);
    // Put the outer fragments together by their offsets.
    bytes whole(20);
    // The first fragment's header is the base for the rebuilt one; length, flags and checksum are
    // corrected after the loop.
    std::memcpy(whole.data(), wire[0].data(), 20);
    u16 id = get_unaligned_be16(&wire[0][4]);
    bool last_seen = false;
    for (const bytes& f : wire) {
        ASSERT_LE(f.size(), 1500u);
        EXPECT_EQ(get_unaligned_be16(&f[4]), id);
        EXPECT_EQ(f[9], IPPROTO_ESP);
        const u16 ff = get_unaligned_be16(&f[6]);
        EXPECT_EQ(ff & 0x4000, 0);
        // The low 13 bits count 8-byte units, so a field value of 185 is byte 1480.
        const size_t off = size_t(ff & 0x1fff) * 8;
        // whole already holds a 20-byte header, so its size less 20 is the offset at which the
        // next fragment has to begin.
        EXPECT_EQ(off, whole.size() - 20) << "in order, no gaps";
        whole.insert(whole.end(), f.begin() + 20, f.end());
        last_seen = !(ff & 0x2000);
    }
    EXPECT_TRUE(last_seen);
    // scapy is to see one unfragmented packet: the total length covers the joined payload, the
    // fragment field is cleared, and the checksum is summed again from 0.
    put_unaligned_be16(u16(whole.size()), &whole[2]);
    put_unaligned_be16(0, &whole[6]);
    put_unaligned_be16(0, &whole[10]);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += u32(whole[i]) << 8 | whole[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put_unaligned_be16(u16(~sum), &whole[10]);
    const auto answers = oracle({"dec 6400 tunnel - - " + hex_of(whole)});
    ASSERT_EQ(answers.size(), 1u);
    const decrypted d = parse(answers[0]);
    ASSERT_TRUE(d.ok) << answers[0];
    // One ESP packet was made for the whole datagram. Had the inner packet been fragmented first,
    // the pieces would have been protected under separate numbers.
    EXPECT_EQ(d.seq, 1u);
    EXPECT_EQ(our_payload(d.packet), big);
}

// A host behind this one (10.8.0.5 on a second NIC) sends to the peer
// through the tunnel: a don't-fragment packet larger than the tunnel's
// payload MTU is answered with "fragmentation needed" and that MTU; one
// that fits is forwarded, protected, with its TTL decremented.
TEST_F(GcmWire, ForwardedDontFragmentPacketTooLargeForTheTunnel)
{
    constexpr u32 LAN = 0x0a080001, LAN_HOST = 0x0a080005;
    test_nic::options o;
    o.data = true;
    o.name = "lan%d";
    net_device* lan = test_nic::alloc(o);
    ASSERT_NE(lan, nullptr);
    // Cleans up the second NIC on every way out of the test body, including a failed ASSERT. An
    // unregistered device is just freed. It runs before TearDown, which knows about dev alone.
    struct gone {
        net_device* d;
        bool registered = false;
        ~gone()
        {
            if (registered)
                unregister_netdev(d);
            free_netdev(d);
        }
    } lan_guard{lan};
    lan->header_ops = &eth_header_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0x11, 2};
    rtnl_lock();
    eth_hw_addr_set(lan, mac);
    ASSERT_EQ(register_netdevice(lan), 0);
    lan_guard.registered = true;
    rtnl_unlock();
    fibtest::up_with_addr(lan, cpu_to_be32(LAN), 24, true);
    rtnl_lock();
    // Packets enter on lan and their answers or onward route involve dev, so forwarding is
    // switched on for both, under the RTNL lock that this accessor expects.
    IN_DEV_CONF_SET(__in_dev_get_rtnl(lan), FORWARDING, 1);
    IN_DEV_CONF_SET(__in_dev_get_rtnl(dev), FORWARDING, 1);
    rtnl_unlock();
    xfrm_state* x = out_sa(0x1800, {.mode = XFRM_MODE_TUNNEL, .sel_src = 0x0a080000, .sel_src_plen = 24});
    // Reuses the peer's datagram for its don't-fragment bit and TTL of 64, then swaps the
    // addresses and recomputes the checksum, which the old addresses were part of. The result is a
    // whole Ethernet frame addressed to the LAN NIC.
    auto lan_packet = [&](unsigned payload) {
        bytes p = peer_datagram(bytes(payload, 0x3c));
        put_unaligned_be32(LAN_HOST, &p[12]);
        put_unaligned_be32(PEER, &p[16]);
        put_unaligned_be16(0, &p[10]);
        u32 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += u32(p[i]) << 8 | p[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        put_unaligned_be16(u16(~sum), &p[10]);
        bytes f(14);
        std::memcpy(&f[0], lan->dev_addr, 6);
        std::memcpy(&f[6], "\x02\x00\x00\x00\x99\x05", 6);
        put_unaligned_be16(0x0800, &f[12]);
        f.insert(f.end(), p.begin(), p.end());
        return f;
    };
    // Discards earlier records, so the count below belongs to this packet.
    testsupport::icmp_record_take(nullptr, 0);
    // 1419 bytes of payload and 28 of headers are 1447, one more than the tunnel can take.
    ASSERT_TRUE(test_nic::receive(lan, 0, lan_packet(1446 - 28 + 1)));
    settle();
    testsupport::icmp_record rec[2];
    ASSERT_EQ(testsupport::icmp_record_take(rec, 2), 1u);
    // Type 3 is destination unreachable and code 4 is fragmentation needed with don't-fragment
    // set.
    EXPECT_EQ(rec[0].type, 3);
    EXPECT_EQ(rec[0].code, 4);
    EXPECT_EQ(be32_to_cpu(rec[0].info), 1446u) << "the tunnel's payload MTU";
    EXPECT_EQ(get_unaligned_be32(&rec[0].quoted[12]), LAN_HOST) << "about the host's packet";
    EXPECT_TRUE(sent().empty());
    // The packet was refused before the transform, so it used no sequence number and left no trace
    // in the counters.
    EXPECT_EQ(x->usage.packets, 0u);
    ASSERT_TRUE(test_nic::receive(lan, 0, lan_packet(1446 - 28)));
    settle();
    EXPECT_EQ(testsupport::icmp_record_take(rec, 2), 0u);
    const std::vector<bytes> wire = sent();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].size(), 1500u);
    EXPECT_EQ(get_unaligned_be32(&wire[0][12]), LOCAL);
    EXPECT_EQ(get_unaligned_be32(&wire[0][16]), PEER);
    analyse(wire, 0x1800);
    const auto answers = oracle({"dec 6144 tunnel - - " + hex_of(wire[0])});
    ASSERT_EQ(answers.size(), 1u);
    const decrypted d = parse(answers[0]);
    ASSERT_TRUE(d.ok) << answers[0];
    ASSERT_EQ(d.packet.size(), 1446u);
    EXPECT_EQ(get_unaligned_be32(&d.packet[12]), LAN_HOST);
    // peer_datagram() wrote 64. The inner header carries 63, so the hop was counted before the
    // packet was protected.
    EXPECT_EQ(d.packet[8], 63) << "forwarded: one hop less";
    EXPECT_EQ(bytes(d.packet.begin() + 28, d.packet.end()), bytes(1446 - 28, 0x3c));
}

// Compares the outer TOS byte with the expected copy, and the decrypted inner one with what the
// socket asked for.
TEST_F(GcmWire, TunnelOuterHeaderTakesTheSocketsDscpAndEcn)
{
    out_sa(0x1600, {.mode = XFRM_MODE_TUNNEL});
    ksock s;
    ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
    struct {
        int tos;
        u8 outer;
    } cases[] = {
        {0xb8 | 1, 0xb8 | 1},  // DSCP 46 and ECT(1) copied
        {0x28 | 2, 0x28 | 2},  // DSCP 10 and ECT(0)
        {0x48 | 3, 0x48 | 2},  // CE is not copied out: ECT(0)
        {0, 0},
    };
    std::vector<std::string> req;
    for (const auto& c : cases) {
        ASSERT_EQ(s.setopt(SOL_IP, IP_TOS, c.tos), 0);
        ASSERT_EQ(s.send(PEER, DPORT, text("marked")), 6);
        // Collected inside the loop, so a packet is compared with the marks that were set just
        // before it was sent. Decryption waits until the requests can go together.
        const std::vector<bytes> wire = sent();
        ASSERT_EQ(wire.size(), 1u);
        // For the congestion case the socket sets 0x4b and the outer byte is 0x4a: the DSCP bits
        // are kept and CE is replaced by ECT(0).
        EXPECT_EQ(wire[0][1], c.outer) << c.tos;
        req.push_back("dec 5632 tunnel - - " + hex_of(wire[0]));
    }
    const auto answers = oracle(req);
    ASSERT_EQ(answers.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const decrypted d = parse(answers[i]);
        ASSERT_TRUE(d.ok) << answers[i];
        EXPECT_EQ(d.packet[1], u8(cases[i].tos)) << "the inner header keeps the socket's marks";
    }
}

// With the async flag set the transform keeps the packet, and the test plays the part of its
// completion by calling the resume functions itself.
TEST_F(GcmWire, AsynchronousTransformCompletesThroughBothResumeEntries)
{
    out_sa(0x1700);
    xfrm_state* in = in_sa(0x2700);
    ksock s;
    ASSERT_EQ(s.bind(LOCAL, SPORT), 0);
    ksock rx;
    ASSERT_EQ(rx.bind(LOCAL, DPORT), 0);
    // Set after both associations exist, and it then applies to the output and the input half of
    // the test.
    gcm_ctl.async = true;
    ASSERT_EQ(s.send(PEER, DPORT, text("later")), 5);
    EXPECT_TRUE(sent().empty()) << "the transform has the packet";
    ASSERT_NE(gcm_ctl.pending_out, nullptr);
    // Completions normally run in softirq context, so the resume is called with bottom halves off
    // and inside an RCU read section. The same holds for the input side below.
    local_bh_disable();
    rcu_read_lock();
    // The last argument is the transform's status; 0 lets the output path carry on and transmit.
    EXPECT_EQ(xfrm_output_resume(gcm_ctl.pending_out->sk, gcm_ctl.pending_out, 0), 0);
    rcu_read_unlock();
    local_bh_enable();
    const std::vector<bytes> wire = sent();
    ASSERT_EQ(wire.size(), 1u);
    const auto answers = oracle({"dec 5888 transport - - " + hex_of(wire[0])});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(our_payload(parse(answers[0]).packet), text("later"));

    receive(scapy_enc(0x2700, "transport", "-", "-", 1, peer_datagram(text("in later"))));
    bytes got;
    // The packet is parked in the transform, so the socket has nothing yet. The window is still at
    // 0 because authentication has not been reported.
    EXPECT_EQ(rx.recv(&got), -EAGAIN);
    ASSERT_NE(gcm_ctl.pending_in, nullptr);
    EXPECT_EQ(in->replay.in_seq, 0u) << "the window moves when the transform is done";
    local_bh_disable();
    rcu_read_lock();
    // Passes on the result that the transform stored with the packet, so the input path decides on
    // it as it would after a synchronous return.
    xfrm_input_resume(gcm_ctl.pending_in, gcm_ctl.pending_in_result);
    rcu_read_unlock();
    local_bh_enable();
    settle();
    ASSERT_EQ(rx.recv(&got), 8);
    EXPECT_EQ(got, text("in later"));
    EXPECT_EQ(in->replay.in_seq, 1u);
}

}  // namespace

namespace {

// The payload MTU of an ESP state reads its AEAD transform: the 16-byte
// check value and the block size 1 (rounded to 4) of rfc4106(gcm(aes)). An
// ESP state without a transform is measured by its header alone.
TEST_F(GcmWire, PayloadMtuReadsTheStatesTransform)
{
    // No packet is sent here; the states exist for their header and transform sizes. The tunnel
    // header takes 36 bytes, 20 outer IPv4 and 16 ESP and IV, against 16 in transport mode.
    xfrm_state* tr = in_sa(0x2800);
    xfrm_state* tu = in_sa(0x2900, {.mode = XFRM_MODE_TUNNEL});
    xfrm_state* nat = in_sa(0x2a00, {.encap = UDP_ENCAP_ESPINUDP});
    struct {
        xfrm_state* x;
        int mtu;
        u32 payload;
    } cases[] = {
        {tr, 1500, 1466},  // (1500 - 16 - 16 - 20) & ~3, + 20 - 2
        {tu, 1500, 1446},  // (1500 - 36 - 16) & ~3, - 2
        {tu, 1503, 1446},  // 1451 rounded down to 1448
        {nat, 1500, 1458}, // the UDP header too
        {tu, 52, 1},       // nothing left
        {tu, 55, 1},       // 3 bytes round down to none
        {tu, 56, 2},
    };
    // When no room is left the result is 1 and not 0: with 52 bytes, 52 - 36 - 16 is 0. With 56
    // the remaining 4 bytes less the 2 of the trailer give 2.
    for (const auto& c : cases)
        EXPECT_EQ(xfrm_state_mtu(c.x, c.mtu), c.payload) << c.x->props.mode << " " << c.mtu;
    // The same state with its transform taken away.
    void* aead = tr->data;
    tr->data = nullptr;
    EXPECT_EQ(xfrm_state_mtu(tr, 1500), 1500u - 16);
    // A header as large as the MTU leaves 0 bytes, and the lower limit of 1 applies on this path
    // too.
    tr->props.header_len = 1500;
    EXPECT_EQ(xfrm_state_mtu(tr, 1500), 1u);
    // Restores the real header length of a transport state, so teardown meets the state as it was
    // initialised.
    tr->props.header_len = 16;
    tr->data = aead;
}

}  // namespace
