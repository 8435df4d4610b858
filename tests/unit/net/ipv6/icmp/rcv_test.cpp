// ICMPv6 receive: echo replies (their source, traffic class, label and the
// ignore settings), extended echo, drops by reason, the hand-off of ND and
// MLD messages, delivery of errors to the quoted protocol and the raw
// sockets, ICMPv6's own error handler, the error-number table and the
// "net/ipv6/icmp" table.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/sysctl.h>
#include <orvek/xfrm.h>

#include "icmp6_support.h"
#include "support/tshark.h"

namespace icmp6test {
namespace {

// What the tests' transport (next header 253) error handler saw.
struct seen_error {
    // The offset counts from the start of the quoted IPv6 packet, so 40 means the transport header
    // follows the fixed header directly.
    int type, code, offset;
    u32 info;
    bool with_cb;  // the packet's control block came along
};
// The handlers below are plain functions with no test object to write to, so what they see is kept
// in a static list that outlives each test.
std::vector<seen_error>& seen()
{
    static std::vector<seen_error> v;
    return v;
}

// The handler owns the packet. Consuming it, rather than freeing it as a drop, adds nothing to the
// recorded drops.
int t253_rcv(sk_buff* skb)
{
    consume_skb(skb);
    return 0;
}

// This handler only looks at the packet and does not free it. The info word is turned to host
// order so that rows can hold plain numbers such as 1280, and comparing pointers shows that opt is
// the packet's own control block, not a copy.
int t253_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    seen().push_back({type, code, offset, be32_to_cpu(info), opt == IP6CB(skb)});
    return 0;
}

const inet6_protocol t253 = {t253_rcv, t253_err, INET6_PROTO_NOPOLICY};

class Icmp6RcvTest : public Icmp6Test {
protected:
    // The base comes first because the tests need its device. The list is static, so entries from
    // an earlier test would otherwise still be there.
    void SetUp() override
    {
        Icmp6Test::SetUp();
        seen().clear();
        ASSERT_EQ(inet6_add_protocol(&t253, 253), 0);
    }
    // Undone in reverse order: the handler is unregistered while the base's state still stands,
    // which also leaves 253 free for the next test's SetUp.
    void TearDown() override
    {
        EXPECT_EQ(inet6_del_protocol(&t253, 253), 0);
        Icmp6Test::TearDown();
    }
    // Received with the local input route (its flags as set) attached.
    void receive_routed(const bytes& pkt, u32 flags = RTF_LOCAL)
    {
        // This rewrites the one shared route, so the flags apply to the arriving packet and to the
        // route that the reply's output lookup returns.
        set_route(128, flags, "2001:db8::1");
        sk_buff* skb = rx_skb(pkt, dev);
        skb_dst_set_noref(skb, &rte().rt.dst);
        // Moves the data past the 40-byte IPv6 header to the ICMPv6 header. The network header
        // stays where rx_skb put it, so the addresses can still be read.
        skb_pull(skb, sizeof(ipv6hdr));
        skb_reset_transport_header(skb);
        local_bh_disable();
        rcu_read_lock();
        // The packet belongs to icmpv6_rcv from here on and must not be touched afterwards.
        icmpv6_rcv(skb);
        rcu_read_unlock();
        local_bh_enable();
    }
};

// Values are kept as the analyser prints them, so tests compare text such as "0x1234" or
// "0x00000028", not numbers.
struct echo_reading {
    std::string src, dst, type, code, csum, id, seq, tclass, flow;
};

// The field list, the r[] indices and the members of echo_reading share one order, so a new field
// must go in the same place in all three. Recorded packets start at the IPv6 header, hence the raw
// IP link type. A wrong row count does not stop this function, so callers assert the size before
// indexing.
std::vector<echo_reading> analyse_echoes(const std::vector<bytes>& pkts)
{
    std::vector<testsupport::frame_bytes> frames(pkts.begin(), pkts.end());
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {},
                                           {"ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.code",
                                            "icmpv6.checksum.status", "icmpv6.echo.identifier",
                                            "icmpv6.echo.sequence_number", "ipv6.tclass", "ipv6.flow"});
    std::vector<echo_reading> out;
    for (auto& r : rows)
        out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]});
    EXPECT_EQ(out.size(), pkts.size());
    return out;
}

// The caller must keep from within the packet's size.
bytes tail(const bytes& b, size_t from) { return bytes(b.begin() + long(from), b.end()); }

TEST_F(Icmp6RcvTest, AnEchoRequestIsAnsweredByteForByte)
{
    // Routing would pick ::77, so a reply from ::1 proves that the source came from the request's
    // destination.
    st().route_src = addr6("2001:db8::77");
    receive_routed(frame("echo"));
    auto m = analyse_echoes(st().sent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].src, "2001:db8::1") << "a local route: from the address asked";
    EXPECT_EQ(m[0].dst, "2001:db8::2");
    EXPECT_EQ(m[0].type, "129");
    EXPECT_EQ(m[0].code, "0");
    EXPECT_EQ(m[0].csum, "1");
    EXPECT_EQ(m[0].id, "0x1234");
    EXPECT_EQ(m[0].seq, "7");
    EXPECT_EQ(m[0].tclass, "0x00000028") << "the request's traffic class";
    // 44 is the 40-byte IPv6 header plus type, code and checksum, which must differ between
    // request and reply. Everything after that has to match.
    EXPECT_EQ(tail(st().sent[0], 44), tail(frame("echo"), 44)) << "identifier, sequence and data returned";
    EXPECT_TRUE(st().drops.empty());

    init_net.ipv6.sysctl_flowlabel_reflect = 4;
    receive_routed(frame("echo"));
    // The sent list was not cleared, so the first reply is read again and the new one is m[1].
    m = analyse_echoes(st().sent);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].flow, "0x012345") << "the request's label with reflection on";
}

TEST_F(Icmp6RcvTest, EchoSettingsAndDestinations)
{
    // With routing's source fixed at ::77, the src column shows which rule chose the address: ::1
    // is the address asked, ::77 is routing's choice. The two last anycast rows differ only in
    // ac_src, which switches between them.
    struct row {
        const char* pkt;
        u32 route_flags;
        u8 ignore_all, ignore_mc, ignore_ac, ac_src;
        const char* src;  // null: no reply
    } rows[] = {
        {"echo", RTF_LOCAL, 1, 0, 0, 0, nullptr},
        {"echo_mc", 0, 0, 0, 0, 0, "2001:db8::77"},  // a group: routing's unicast source
        {"echo_mc", 0, 0, 1, 0, 0, nullptr},
        {"echo", RTF_ANYCAST, 0, 0, 1, 0, nullptr},
        {"echo", RTF_ANYCAST, 0, 0, 0, 0, "2001:db8::77"},
        {"echo", RTF_ANYCAST, 0, 0, 0, 1, "2001:db8::1"},
        {"echo", 0, 0, 1, 0, 0, "2001:db8::77"},  // the group setting leaves unicast alone
    };
    for (const row& r : rows) {
        // Each row sets the source and all four settings again, so no row depends on the one
        // before.
        st().sent.clear();
        st().drops.clear();
        st().route_src = addr6("2001:db8::77");
        init_net.ipv6.sysctl_icmpv6_echo_ignore_all = r.ignore_all;
        init_net.ipv6.sysctl_icmpv6_echo_ignore_multicast = r.ignore_mc;
        init_net.ipv6.sysctl_icmpv6_echo_ignore_anycast = r.ignore_ac;
        init_net.ipv6.sysctl_anycast_src_echo_reply = r.ac_src;
        receive_routed(frame(r.pkt), r.route_flags);
        if (!r.src) {
            EXPECT_TRUE(st().sent.empty()) << r.pkt << " " << r.route_flags;
            // An ignored request leaves exactly one drop, while an answered one leaves none.
            EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
            continue;
        }
        auto m = analyse_echoes(st().sent);
        ASSERT_EQ(m.size(), 1u) << r.pkt << " " << r.route_flags;
        EXPECT_EQ(m[0].src, r.src) << r.pkt << " " << r.route_flags;
        EXPECT_EQ(m[0].csum, "1");
        EXPECT_TRUE(st().drops.empty());
    }
}

TEST_F(Icmp6RcvTest, ExtendedEchoIsAnsweredOnlyWithProbesOn)
{
    // The probe switch sits among the IPv4 settings although it governs ICMPv6 too. The fixture's
    // saved6 has room for IPv6 settings only, so the test turns the switch off again itself.
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 0;
    receive_routed(frame("ext_echo"));
    EXPECT_TRUE(st().sent.empty());
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 1;
    receive_routed(frame("ext_echo"));
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 0;
    auto m = analyse_echoes(st().sent);
    ASSERT_EQ(m.size(), 1u);
    // 161 is the extended echo reply, the answer to request type 160.
    EXPECT_EQ(m[0].type, "161");
    EXPECT_EQ(m[0].csum, "1");
}

// Messages that are not used, and errors whose quote cannot be delivered,
// by reason.
TEST_F(Icmp6RcvTest, DropsCarryTheirReason)
{
    struct row {
        const char* pkt;
        int reason;
    } rows[] = {
        {"echo_badsum", SKB_DROP_REASON_ICMP_CSUM},
        {"short4", SKB_DROP_REASON_NOT_SPECIFIED},
        {"unreach_raw255", SKB_DROP_REASON_NOT_SPECIFIED},
        {"unreach_short", SKB_DROP_REASON_PKT_TOO_SMALL},
        {"unreach_udp_short", SKB_DROP_REASON_PKT_TOO_SMALL},
        {"ptb_short", SKB_DROP_REASON_NOT_SPECIFIED},
        {"unknown_info", SKB_DROP_REASON_NOT_SPECIFIED},
        {"ni_query", SKB_DROP_REASON_NOT_SPECIFIED},
    };
    for (const row& r : rows) {
        st().drops.clear();
        receive(frame(r.pkt));
        // Comparing the whole list also catches a packet that is dropped twice or not at all.
        EXPECT_EQ(st().drops, std::vector<int>{r.reason}) << r.pkt;
    }
    // These lists are not cleared inside the loop, so the checks cover every row.
    EXPECT_TRUE(st().sent.empty());
    EXPECT_TRUE(st().raw_errors.empty()) << "nothing reached the raw sockets";
    EXPECT_TRUE(seen().empty());
}

// Errors go to the quoted packet's protocol and then to the raw sockets,
// with the offset of the quoted transport header.
TEST_F(Icmp6RcvTest, ErrorsReachTheQuotedProtocolAndRawSockets)
{
    // An offset of 48 means that 8 bytes of extension header lie between the quoted IPv6 header
    // and its transport header. Type 100 is unknown but below 128, so it counts as an error and is
    // still delivered.
    struct row {
        const char* pkt;
        int type, code, offset;
        u32 info;
    } rows[] = {
        {"unreach_udp", 1, 4, 40, 0},
        {"unreach_dstopt", 1, 4, 48, 0},
        {"ptb_udp", 2, 0, 40, 1280},
        {"unknown_err", 100, 0, 40, 0},
    };
    for (const row& r : rows) {
        seen().clear();
        st().raw_errors.clear();
        receive(frame(r.pkt));
        ASSERT_EQ(seen().size(), 1u) << r.pkt;
        EXPECT_EQ(seen()[0].type, r.type);
        EXPECT_EQ(seen()[0].code, r.code);
        EXPECT_EQ(seen()[0].offset, r.offset) << r.pkt;
        EXPECT_EQ(seen()[0].info, r.info);
        EXPECT_TRUE(seen()[0].with_cb);
        ASSERT_EQ(st().raw_errors.size(), 1u);
        // The raw sockets are given the protocol found after any extension headers, so it is 253
        // for the 48-byte offset as well.
        EXPECT_EQ(st().raw_errors[0].nexthdr, 253);
        EXPECT_EQ(st().raw_errors[0].offset, r.offset);
        EXPECT_EQ(st().raw_errors[0].type, r.type);
    }
    EXPECT_TRUE(st().drops.empty()) << "delivered errors are consumed";
}

// Inbound packets need a policy; one exists only for replies to the
// packets of protocol 252. An error that arrives through an association
// marked for ICMP passes when the packet it quotes would, in reverse.
TEST_F(Icmp6RcvTest, AnErrorThroughAnIcmpAssociationIsCheckedByItsQuotedPacket)
{
    u8 saved_default = init_net.xfrm.default_action[XFRM_POLICY_IN];
    // With blocking as the default, a packet that matches no policy is refused. The ICMPv6 message
    // is protocol 58 and the policy below selects 253, so only its quoted packet can match.
    init_net.xfrm.default_action[XFRM_POLICY_IN] = 1;  // block
    xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    ASSERT_NE(pol, nullptr);
    pol->family = AF_INET6;
    pol->selector.family = AF_INET6;
    pol->selector.proto = 253;  // the quoted packet's protocol
    pol->action = XFRM_POLICY_ALLOW;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0);
    // The state is not inserted in any table. It reaches the receive path only through the
    // security path that deliver attaches.
    xfrm_state* x = xfrm_state_alloc(&init_net);
    ASSERT_NE(x, nullptr);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET6;
    x->props.mode = XFRM_MODE_TRANSPORT;
    auto deliver = [&](u8 state_flags) {
        x->props.flags = state_flags;
        sk_buff* skb = rx_skb(frame("unknown_err"), dev, PACKET_HOST);
        skb_pull(skb, sizeof(ipv6hdr));
        skb_reset_transport_header(skb);
        auto* sp = static_cast<sec_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
        // The path must be zeroed before use because depth is the index of the next free slot: it
        // goes from 0 to 1 and the state lands in states[0].
        std::memset(sp, 0, sizeof(*sp));
        // The path's reference is released along with the packet, so each delivery takes one of
        // its own and the test's reference survives both.
        xfrm_state_hold(x);
        sp->states[sp->depth++] = x;
        seen().clear();
        st().drops.clear();
        local_bh_disable();
        rcu_read_lock();
        icmpv6_rcv(skb);
        rcu_read_unlock();
        local_bh_enable();
    };
    // Without the flag the quoted packet is not consulted, and the error fails on its own
    // protocol.
    deliver(0);
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_XFRM_POLICY});
    EXPECT_TRUE(seen().empty());
    deliver(XFRM_STATE_ICMP);
    EXPECT_TRUE(st().drops.empty());
    EXPECT_EQ(seen().size(), 1u);
    xfrm_state_put(x);
    // Deleting takes the policy out of the lookup tables. The put then releases the reference held
    // since allocation.
    EXPECT_EQ(xfrm_policy_delete(pol, XFRM_POLICY_IN), 0);
    xfrm_pol_put(pol);
    init_net.xfrm.default_action[XFRM_POLICY_IN] = saved_default;
}

// A Packet Too Big about an ICMPv6 message we sent updates the path MTU
// through ICMPv6's own error handler.
TEST_F(Icmp6RcvTest, PacketTooBigAboutOurEchoUpdatesThePathMtu)
{
    receive(frame("ptb_echo"));
    // The whole list is compared, so the MTU in the message must be passed on exactly once.
    EXPECT_EQ(st().pmtu, std::vector<u32>{1280});
    EXPECT_TRUE(st().drops.empty());
}

TEST_F(Icmp6RcvTest, NdAndMldMessagesAreHandedOn)
{
    for (const char* p : {"rs", "ra", "ns", "na", "redirect"})
        receive(frame(p));
    // The numbers follow the sending order above, so this checks the order of the hand-off as well
    // as the types.
    EXPECT_EQ(st().nd_types, (std::vector<int>{133, 134, 135, 136, 137}));
    receive(frame("mld_query"));
    EXPECT_EQ(st().mld_types, std::vector<int>{130});
    EXPECT_TRUE(st().drops.empty());
}

TEST(Icmp6ErrConvert, TheTableOfErrorNumbers)
{
    // For type 1, codes 0 to 6 each have their own entry, and 7 and 255 check both ends of the
    // range beyond them. Types 2, 3 and 4 give the same result whatever the code, and types
    // without a rule give EPROTO, not fatal.
    struct row {
        u8 type, code;
        int err;
        int fatal;
    } rows[] = {
        {1, 0, ENETUNREACH, 0}, {1, 1, EACCES, 1},   {1, 2, EHOSTUNREACH, 0}, {1, 3, EHOSTUNREACH, 0},
        {1, 4, ECONNREFUSED, 1}, {1, 5, EACCES, 1},  {1, 6, EACCES, 1},       {1, 7, EPROTO, 1},
        {1, 255, EPROTO, 1},     {2, 0, EMSGSIZE, 0}, {2, 9, EMSGSIZE, 0},    {3, 0, EHOSTUNREACH, 0},
        {3, 1, EHOSTUNREACH, 0}, {4, 0, EPROTO, 1},  {4, 2, EPROTO, 1},       {0, 0, EPROTO, 0},
        {128, 0, EPROTO, 0},     {100, 3, EPROTO, 0},
    };
    for (const row& r : rows) {
        // No row expects -1, so a call that leaves err unwritten fails.
        int err = -1;
        EXPECT_EQ(icmpv6_err_convert(r.type, r.code, &err), r.fatal) << int(r.type) << "/" << int(r.code);
        EXPECT_EQ(err, r.err) << int(r.type) << "/" << int(r.code);
    }
}

// Each namespace's copy of the table points at its own settings.
TEST(Icmp6Sysctl, TheTablePointsAtTheNamespacesSettings)
{
    // Six settings plus the empty entry that ends the table.
    EXPECT_EQ(ipv6_icmp_sysctl_table_size(), 7u);
    // A namespace other than init_net, so an entry still pointing at init_net's settings would
    // fail the address comparison.
    static net other{};
    ctl_table* t = ipv6_icmp_sysctl_init(&other);
    ASSERT_NE(t, nullptr);
    struct row {
        const char* name;
        void* data;
        proc_handler_fn* handler;
    } rows[] = {
        {"ratelimit", &other.ipv6.sysctl_icmpv6_ratelimit, proc_dointvec_ms_jiffies},
        {"echo_ignore_all", &other.ipv6.sysctl_icmpv6_echo_ignore_all, proc_dou8vec_minmax},
        {"echo_ignore_multicast", &other.ipv6.sysctl_icmpv6_echo_ignore_multicast, proc_dou8vec_minmax},
        {"echo_ignore_anycast", &other.ipv6.sysctl_icmpv6_echo_ignore_anycast, proc_dou8vec_minmax},
        {"ratemask", &other.ipv6.icmpv6_ratemask_ptr, proc_do_large_bitmap},
        {"error_anycast_as_unicast", &other.ipv6.sysctl_icmpv6_error_anycast_as_unicast, proc_dou8vec_minmax},
    };
    // Rows are matched by position, so they must stay in the table's own order.
    for (size_t i = 0; i < 6; i++) {
        EXPECT_STREQ(t[i].procname, rows[i].name);
        EXPECT_EQ(t[i].data, rows[i].data) << rows[i].name;
        EXPECT_EQ(t[i].proc_handler, rows[i].handler) << rows[i].name;
        EXPECT_EQ(t[i].mode, 0644);
    }
    // For a bitmap the length counts bits, not bytes: an ICMPv6 type is 8 bits wide, which gives
    // 256.
    EXPECT_EQ(t[4].maxlen, 256) << "a bitmap of every type";
    // extra2 is the upper bound for the min/max handler, so this setting takes only 0 or 1.
    EXPECT_EQ(*static_cast<const int*>(t[5].extra2), 1);
    EXPECT_EQ(t[6].procname, nullptr);
    // The table is an allocated copy that belongs to the caller.
    kfree(t);
}

}  // namespace
}  // namespace icmp6test
