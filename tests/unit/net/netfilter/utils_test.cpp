// The helpers of hook code: the transport checksum checks by checksum state
// over IPv4 and IPv6 packets that scapy built (the protocol analyser
// deciding independently which sums are good), the partial check that
// stops at a UDP-Lite coverage, the IPv6 hop-by-hop jumbo check, and the
// lightweight-tunnel hook sysctl.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv4.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/nsproxy.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>

#include "fs/procfs_read.h"
#include "nf_support.h"
#include "support/hex_frames.h"
#include "support/own_process.h"
#include "support/tshark.h"

namespace {

using namespace orvek;
using bytes = std::vector<u8>;

const std::map<std::string, bytes>& frames()
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_NF_FRAMES);
    return m;
}

// Where a packet's transport header starts and what it is.
struct transport {
    unsigned short family;
    unsigned dataoff;
    u8 protocol;
};
transport transport_of(const bytes& p)
{
    if (p[0] >> 4 == 4)
        return {AF_INET, unsigned(p[0] & 0xf) * 4, p[9]};
    if (p[6] == 0)  // a hop-by-hop header first
        return {AF_INET6, 40u + (unsigned(p[41]) + 1) * 8, p[40]};
    return {AF_INET6, 40, p[6]};
}

// The analyser's verdict on a packet's transport checksum: true when good.
// UDP-Lite is judged over its coverage.
bool analyser_says_good(const std::string& name)
{
    const bytes& p = frames().at(name);
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_RAW_IP, {p},
        {"udp.check_checksum:TRUE", "tcp.check_checksum:TRUE", "udplite.check_checksum:TRUE",
         "udplite.ignore_checksum_coverage:FALSE"},
        {"udp.checksum.status", "tcp.checksum.status", "icmp.checksum.status"});
    EXPECT_EQ(rows.size(), 1u) << name;
    if (rows.size() != 1)
        return false;
    for (const std::string& status : rows[0])
        if (!status.empty())
            return status == "1";
    ADD_FAILURE() << name << ": no checksum status";
    return false;
}

// The packet in a buffer as a hook sees it: data and network header at the
// IP header.
sk_buff* packet(const std::string& name)
{
    const bytes& p = frames().at(name);
    sk_buff* skb = alloc_skb(unsigned(p.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(p.size())), p.data(), p.size());
    skb_reset_network_header(skb);
    return skb;
}

const char* const checksum_frames[] = {
    "ip4_udp", "ip4_udp_bad", "ip4_tcp",   "ip4_tcp_bad",   "ip4_icmp",   "ip4_icmp_bad", "ip6_udp",
    "ip6_udp_bad", "ip6_tcp", "ip6_tcp_bad", "ip4opt_udp", "ip6hbh_udp",
};

// Each checksum state at a hook, over every packet: whether the helper
// decides by the data (and so agrees with the analyser) or answers 0 without
// looking, and the state it leaves.
TEST(NfChecksum, EachStateIsCheckedOnlyWhereItMeansSomething)
{
    enum class sum { none, right, wrong };
    struct state_case {
        const char* name;
        u8 ip_summed;
        sum device;
        unsigned hook;
        bool decides;
    } cases[] = {
        {"nobody summed it, at local input", CHECKSUM_NONE, sum::none, NF_INET_LOCAL_IN, true},
        {"nobody summed it, at forwarding", CHECKSUM_NONE, sum::none, NF_INET_FORWARD, true},
        {"the device's sum, at pre-routing", CHECKSUM_COMPLETE, sum::right, NF_INET_PRE_ROUTING, true},
        {"the device's sum, at local input", CHECKSUM_COMPLETE, sum::right, NF_INET_LOCAL_IN, true},
        {"the device's sum, at forwarding", CHECKSUM_COMPLETE, sum::right, NF_INET_FORWARD, false},
        {"a wrong device sum, at local input", CHECKSUM_COMPLETE, sum::wrong, NF_INET_LOCAL_IN, true},
        {"found good before", CHECKSUM_UNNECESSARY, sum::none, NF_INET_LOCAL_IN, false},
        {"summed by the device on the way out", CHECKSUM_PARTIAL, sum::none, NF_INET_LOCAL_OUT, false},
    };
    for (const char* name : checksum_frames) {
        bool good = analyser_says_good(name);
        for (const state_case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.name);
            sk_buff* skb = packet(name);
            transport t = transport_of(frames().at(name));
            skb->ip_summed = c.ip_summed;
            if (c.device != sum::none) {
                skb->csum = csum_partial(skb->data, int(skb->len), 0);
                if (c.device == sum::wrong)
                    skb->csum = csum_add(skb->csum, 1);
            }
            if (c.ip_summed == CHECKSUM_PARTIAL) {
                skb->csum_start = u16(skb_headroom(skb) + t.dataoff);
                skb->csum_offset = 6;
            }
            u16 r = nf_checksum(skb, c.hook, t.dataoff, t.protocol, t.family);
            if (c.decides) {
                EXPECT_EQ(r == 0, good) << "result " << r;
                // Good with the device's own sum: no need to look again.
                if (good && c.device == sum::right) {
                    EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
                } else {
                    EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
                    EXPECT_TRUE(skb->csum_complete_sw);
                    EXPECT_EQ(bool(skb->csum_valid), good);
                }
            } else {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(skb->ip_summed, c.ip_summed);
            }
            kfree_skb(skb);
        }
    }
}

// The partial check covers what the protocol covers (a UDP-Lite coverage):
// a changed byte beyond it is not seen, a changed covered byte is; a length
// that covers everything checks everything, by the device's sum when there
// is one.
TEST(NfChecksum, APartialCheckStopsAtTheGivenLength)
{
    struct partial_case {
        const char* frame;
        u8 ip_summed;
        int len;  // -1: the whole transport part
    } cases[] = {
        {"ip4_lite12", CHECKSUM_NONE, 12},     {"ip4_lite12_tail", CHECKSUM_NONE, 12},
        {"ip4_lite12_bad", CHECKSUM_NONE, 12}, {"ip4_lite12_tail", CHECKSUM_COMPLETE, 12},
        {"ip4_udp", CHECKSUM_COMPLETE, -1},    {"ip4_udp_bad", CHECKSUM_COMPLETE, -1},
        {"ip6_udp", CHECKSUM_COMPLETE, -1},    {"ip6_udp_bad", CHECKSUM_NONE, -1},
    };
    for (const partial_case& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + (c.ip_summed == CHECKSUM_COMPLETE ? " with the device's sum" : "") +
                     " over " + std::to_string(c.len));
        sk_buff* skb = packet(c.frame);
        transport t = transport_of(frames().at(c.frame));
        unsigned len = c.len < 0 ? skb->len - t.dataoff : unsigned(c.len);
        skb->ip_summed = c.ip_summed;
        if (c.ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_partial(skb->data, int(skb->len), 0);
        bool good = analyser_says_good(c.frame);
        u16 r = nf_checksum_partial(skb, NF_INET_LOCAL_IN, t.dataoff, len, t.protocol, t.family);
        EXPECT_EQ(r == 0, good) << "result " << r;
        if (c.len >= 0) {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
        }
        kfree_skb(skb);
    }
    // Unnecessary and partial states need nothing, other families are not
    // checked.
    for (u8 state : {CHECKSUM_UNNECESSARY, CHECKSUM_PARTIAL}) {
        sk_buff* skb = packet("ip4_lite12_bad");
        skb->ip_summed = state;
        EXPECT_EQ(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 12, 136, AF_INET), 0);
        kfree_skb(skb);
    }
    sk_buff* skb = packet("ip4_udp_bad");
    EXPECT_EQ(nf_checksum(skb, NF_INET_LOCAL_IN, 20, 17, 7), 0);
    EXPECT_EQ(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, 17, 7), 0);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
}

// ---- The hop-by-hop jumbo check ----

// An IPv6 packet whose hop-by-hop header holds the given option bytes
// (padded to whole 8-byte units by the caller), then total bytes of
// payload, with the IPv6 payload length given.
sk_buff* hbh_packet(const bytes& options, unsigned total, u16 payload_len)
{
    unsigned hbh = 2 + unsigned(options.size());
    EXPECT_EQ(hbh % 8, 0u);
    sk_buff* skb = alloc_skb(40 + hbh + total + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, 40 + hbh + total));
    std::memset(p, 0, 40 + hbh + total);
    p[0] = 0x60;
    p[4] = u8(payload_len >> 8);
    p[5] = u8(payload_len);
    p[6] = 0;  // hop-by-hop
    p[7] = 64;
    p[40] = 17;
    p[41] = u8(hbh / 8 - 1);
    std::memcpy(p + 42, options.data(), options.size());
    skb_reset_network_header(skb);
    return skb;
}

bytes jumbo(u32 value) { return {0xc2, 4, u8(value >> 24), u8(value >> 16), u8(value >> 8), u8(value)}; }
bytes join(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NfHbhLen, AJumboOptionMustBeWellFormedAndHeldByThePacket)
{
    struct hbh_case {
        const char* name;
        bytes options;
        unsigned total;
        u16 payload_len;
        int ret;
        u32 plen;  // stored when ret is 0 and the option is there
    } cases[] = {
        {"a jumbo payload the packet holds", jumbo(70000), 70000, 0, 0, 70000},
        {"no jumbo: padding only", {1, 4, 0, 0, 0, 0}, 16, 16 + 8, 0, 0},
        {"pad-1 bytes", {0, 0, 0, 0, 0, 0}, 16, 16 + 8, 0, 0},
        {"65535 is no jumbo payload", jumbo(65535), 70000, 0, -EBADMSG, 0},
        {"with a payload length as well", jumbo(70000), 70000, 8, -EBADMSG, 0},
        {"more than the packet holds", jumbo(70009), 70000, 0, -EBADMSG, 0},
        {"misaligned behind a pad-1", join({0}, join(jumbo(70000), {0, 0, 0, 0, 0, 0, 0})), 70000, 0, -EBADMSG, 0},
        {"a wrong option length", {0xc2, 3, 0, 1, 0x11, 0x70}, 70000, 0, -EBADMSG, 0},
        {"an option past the header's end", {1, 5, 0, 0, 0, 0}, 16, 16 + 8, -EBADMSG, 0},
        {"a last option cut short", {1, 2, 0, 0, 0, 1}, 16, 16 + 8, -EBADMSG, 0},
    };
    for (const hbh_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = hbh_packet(c.options, c.total, c.payload_len);
        u32 plen = 0;
        EXPECT_EQ(nf_ip6_check_hbh_len(skb, &plen), c.ret);
        EXPECT_EQ(plen, c.plen);
        kfree_skb(skb);
    }
    // A header longer than the packet cannot be read.
    sk_buff* skb = hbh_packet({1, 4, 0, 0, 0, 0}, 0, 8);
    skb->data[41] = 3;  // 32 bytes claimed, 8 present
    u32 plen = 0;
    EXPECT_EQ(nf_ip6_check_hbh_len(skb, &plen), -ENOMEM);
    kfree_skb(skb);
}

// ---- The lightweight-tunnel hooks sysctl ----

// Reads 0 until set; accepts 0 and 1; once on, it stays on and a 0 is
// refused. The key is global: a new namespace's file shows it too. Once
// set it stays set for the boot: the case has a process of its own.
TEST(NfLwtunnelSysctl, OnceOnItStaysOn)
{
    if (test_support::ran_in_own_process())
        return;
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    const std::string file = "sys/net/netfilter/nf_hooks_lwtunnel";
    ASSERT_FALSE(static_key_enabled(&nf_hooks_lwtunnel_enabled)) << "the test expects a fresh key";
    EXPECT_EQ(nftest::proc_read(m, file), "0\n");
    EXPECT_EQ(nftest::proc_write(m, file, "2"), -EINVAL);
    EXPECT_EQ(nftest::proc_write(m, file, "0"), 1);
    EXPECT_EQ(nftest::proc_read(m, file), "0\n");
    EXPECT_EQ(nftest::proc_write(m, file, "1"), 1);
    EXPECT_TRUE(static_key_enabled(&nf_hooks_lwtunnel_enabled));
    EXPECT_EQ(nftest::proc_read(m, file), "1\n");
    EXPECT_EQ(nftest::proc_write(m, file, "0"), -EBUSY);
    EXPECT_EQ(nftest::proc_read(m, file), "1\n");
    kern_unmount(m);

    struct net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_NE(other->nf.nf_lwtnl_dir_header, nullptr);
    EXPECT_NE(other->nf.nf_lwtnl_dir_header->ctl_table_arg, init_net.nf.nf_lwtnl_dir_header->ctl_table_arg)
        << "another namespace registers a copy";
    put_net(other);
}

}  // namespace
