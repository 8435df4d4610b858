// The control messages of an AF_INET6 datagram send: one table of message
// lists with the error and the settings they leave in the flow, the send
// cookie and the options being built.
#include <orvek/capability_abi.h>
#include <orvek/socket_abi.h>

#include "dgram6_fixture.h"
#include "support/as_caller.h"

namespace dgram6test {
namespace {

using test_support::as_caller;

// Checks how control messages given to a send are turned into settings, and what remains when one
// of them is refused. Lists of messages are packed into a ControlBuffer and passed to
// ip6_datagram_send_ctl(), which writes to three places: the flow, the send cookie and the options
// the cookie points to. The table test compares all three with the expected values, after failures
// too. The tests after it look at where the option pointers lead and at a buffer too short for a
// message. The fixture first registers the host's own addresses, on which the packet info cases
// depend.
struct Msg {
    int level;
    int type;
    bytes data;
    // A negative value makes ControlBuffer::add() write the true length. The table uses 100 to
    // claim more than the buffer holds and 8 to claim less than a header.
    int len_override = -1;
};

bytes pktinfo(const char* addr, int ifindex)
{
    in6_pktinfo p{};
    p.ipi6_addr = a6(addr);
    p.ipi6_ifindex = ifindex;
    bytes b(sizeof(p));
    std::memcpy(b.data(), &p, sizeof(p));
    return b;
}

// Flow info is in network byte order, unlike the host-order integers from int_bytes(): 5 becomes
// 00 00 00 05.
bytes be_word(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }

// An extension header of (hdrlen + 1) * 8 bytes padded with PadN.
bytes opt_header(u8 hdrlen)
{
    bytes b((hdrlen + 1u) * 8u, 0);
    b[0] = 17;
    b[1] = hdrlen;
    b[2] = 1;
    // The PadN length leaves out the two bytes of the extension header and the two of the option
    // itself: 8 - 4 = 4, or 16 - 4 = 12. It fits one byte for `hdrlen` up to 31.
    b[3] = u8(b.size() - 4);
    return b;
}

// One row of the table. The defaults describe a call that changed nothing, so a row spells out
// values up to the last one its messages alter. Rows are filled by position, so a new field
// belongs at the end.
struct Case {
    const char* name;
    std::vector<Msg> msgs;
    int err;
    s16 hlimit = -1;
    s16 tclass = -1;
    s8 dontfrag = -1;
    u32 flowinfo = 0;
    int oif = 0;
    const char* saddr = "::";
    // nflen adds up the hop-by-hop header and the destination options before the routing header;
    // flen counts the other destination options. Headers of 8, 16 and 24 bytes in that order give
    // 8 + 16 = 24 and 24.
    u16 nflen = 0;
    u16 flen = 0;
    bool nobody = false;  // sent as uid 65534 without capabilities
    u32 mark = 0;
};

class SendCtl : public ::testing::Test {
protected:
    struct sock* sk = nullptr;
    void SetUp() override
    {
        wld() = world{};
        // 2001:db8::1 belongs to any device but fe80::1 only to interface 1, and 2001:db8::99 is
        // known solely as an anycast address. Source addresses in the table are accepted or
        // refused by these entries.
        wld().addrs = {{a6("2001:db8::1"), 0}, {a6("fe80::1"), 1}};
        wld().anycast = {{a6("2001:db8::99"), 1}};
        sk = new_sock();
    }
    void TearDown() override { free_sock(sk); }
};

TEST_F(SendCtl, MessageTable)
{
    const int L = SOL_IPV6;
    // Some rows guard fine points. 65541 is 65536 + 5 and would pass as 5 if cut to 16 bits before
    // the range check. A second flow info may change the lower 28 bits, so 5 then 7 works, but
    // 0x10000007 differs in the upper four and is refused. A missing device still leaves its index
    // 999 in the flow.
    const Case cases[] = {
        {"no messages", {}, 0},
        {"hop limit 64", {{L, IPV6_HOPLIMIT, int_bytes(64)}}, 0, 64},
        {"hop limit -1 is the default", {{L, IPV6_HOPLIMIT, int_bytes(-1)}}, 0, -1},
        {"hop limit 256", {{L, IPV6_HOPLIMIT, int_bytes(256)}}, -EINVAL},
        {"hop limit -2", {{L, IPV6_HOPLIMIT, int_bytes(-2)}}, -EINVAL},
        {"hop limit 65541 is not taken as 5", {{L, IPV6_HOPLIMIT, int_bytes(65541)}}, -EINVAL},
        {"hop limit of 8 bytes", {{L, IPV6_HOPLIMIT, bytes(8, 0)}}, -EINVAL},
        {"RFC 2292 hop limit", {{L, IPV6_2292HOPLIMIT, int_bytes(7)}}, 0, 7},
        {"traffic class 0x28", {{L, IPV6_TCLASS, int_bytes(0x28)}}, 0, -1, 0x28},
        {"traffic class 256", {{L, IPV6_TCLASS, int_bytes(256)}}, -EINVAL},
        {"traffic class of 2 bytes", {{L, IPV6_TCLASS, {1, 0}}}, -EINVAL},
        {"don't fragment", {{L, IPV6_DONTFRAG, int_bytes(1)}}, 0, -1, -1, 1},
        {"don't fragment 2", {{L, IPV6_DONTFRAG, int_bytes(2)}}, -EINVAL},
        {"flow info keeps 28 bits", {{L, IPV6_FLOWINFO, be_word(0x12345678)}}, 0, -1, -1, -1, 0x02345678},
        {"flow info of 2 bytes", {{L, IPV6_FLOWINFO, {0, 1}}}, -EINVAL},
        {"flow info twice", {{L, IPV6_FLOWINFO, be_word(5)}, {L, IPV6_FLOWINFO, be_word(7)}}, 0, -1, -1, -1, 7},
        {"flow info twice, upper bits differ",
         {{L, IPV6_FLOWINFO, be_word(5)}, {L, IPV6_FLOWINFO, be_word(0x10000007)}},
         -EINVAL, -1, -1, -1, 5},
        {"packet info index 0 and :: change nothing", {{L, IPV6_PKTINFO, pktinfo("::", 0)}}, 0},
        {"packet info of 16 bytes", {{L, IPV6_PKTINFO, bytes(16, 0)}}, -EINVAL},
        {"packet info with a host address on lo", {{L, IPV6_PKTINFO, pktinfo("2001:db8::1", 1)}}, 0, -1, -1, -1, 0,
         1, "2001:db8::1"},
        {"RFC 2292 packet info", {{L, IPV6_2292PKTINFO, pktinfo("2001:db8::1", 0)}}, 0, -1, -1, -1, 0, 0,
         "2001:db8::1"},
        {"packet info on a missing device", {{L, IPV6_PKTINFO, pktinfo("::", 999)}}, -ENODEV, -1, -1, -1, 0, 999},
        {"packet info link-local without an interface", {{L, IPV6_PKTINFO, pktinfo("fe80::1", 0)}}, -EINVAL},
        {"packet info link-local on its interface", {{L, IPV6_PKTINFO, pktinfo("fe80::1", 1)}}, 0, -1, -1, -1, 0, 1,
         "fe80::1"},
        {"packet info with an address the host lacks", {{L, IPV6_PKTINFO, pktinfo("2001:db8::2", 0)}}, -EINVAL},
        {"packet info with an anycast address", {{L, IPV6_PKTINFO, pktinfo("2001:db8::99", 1)}}, 0, -1, -1, -1, 0,
         1, "2001:db8::99"},
        {"packet info changing the interface of an unbound socket",
         {{L, IPV6_PKTINFO, pktinfo("::", 1)}, {L, IPV6_PKTINFO, pktinfo("::", 5)}},
         -EINVAL, -1, -1, -1, 0, 1},
        {"hop-by-hop", {{L, IPV6_HOPOPTS, opt_header(0)}}, 0, -1, -1, -1, 0, 0, "::", 8},
        {"RFC 2292 hop-by-hop", {{L, IPV6_2292HOPOPTS, opt_header(1)}}, 0, -1, -1, -1, 0, 0, "::", 16},
        {"second hop-by-hop", {{L, IPV6_HOPOPTS, opt_header(0)}, {L, IPV6_HOPOPTS, opt_header(0)}}, -EINVAL, -1, -1,
         -1, 0, 0, "::", 8},
        {"hop-by-hop as uid 65534", {{L, IPV6_HOPOPTS, opt_header(0)}}, -EPERM, -1, -1, -1, 0, 0, "::", 0, 0, true},
        {"hop-by-hop shorter than its length", {{L, IPV6_HOPOPTS, bytes{17, 1, 1, 4, 0, 0, 0, 0}}}, -EINVAL},
        {"hop-by-hop of one byte", {{L, IPV6_HOPOPTS, bytes{17}}}, -EINVAL},
        {"destination options replaced", {{L, IPV6_DSTOPTS, opt_header(0)}, {L, IPV6_DSTOPTS, opt_header(1)}}, 0, -1,
         -1, -1, 0, 0, "::", 0, 16},
        {"destination options as uid 65534", {{L, IPV6_DSTOPTS, opt_header(0)}}, -EPERM, -1, -1, -1, 0, 0, "::", 0,
         0, true},
        {"RFC 2292 destination options twice",
         {{L, IPV6_2292DSTOPTS, opt_header(0)}, {L, IPV6_2292DSTOPTS, opt_header(0)}},
         -EINVAL, -1, -1, -1, 0, 0, "::", 0, 8},
        {"options before the routing header replaced",
         {{L, IPV6_RTHDRDSTOPTS, opt_header(1)}, {L, IPV6_RTHDRDSTOPTS, opt_header(0)}},
         0, -1, -1, -1, 0, 0, "::", 8},
        {"hop-by-hop and both destination options",
         {{L, IPV6_HOPOPTS, opt_header(0)}, {L, IPV6_RTHDRDSTOPTS, opt_header(1)}, {L, IPV6_DSTOPTS, opt_header(2)}},
         0, -1, -1, -1, 0, 0, "::", 24, 24},
        {"routing header", {{L, IPV6_RTHDR, opt_header(2)}}, -EINVAL},
        {"RFC 2292 routing header", {{L, IPV6_2292RTHDR, opt_header(2)}}, -EINVAL},
        {"unknown type", {{L, 99, int_bytes(1)}}, -EINVAL},
        {"another level is skipped", {{6, 1, int_bytes(1)}, {L, IPV6_HOPLIMIT, int_bytes(3)}}, 0, 3},
        {"socket-level mark", {{SOL_SOCKET, SO_MARK, int_bytes(77)}}, 0, -1, -1, -1, 0, 0, "::", 0, 0, false, 77},
        {"socket-level mark as uid 65534", {{SOL_SOCKET, SO_MARK, int_bytes(77)}}, -EPERM, -1, -1, -1, 0, 0, "::", 0,
         0, true},
        {"length past the buffer", {{L, IPV6_HOPLIMIT, int_bytes(1), 100}}, -EINVAL},
        {"length below a header", {{L, IPV6_HOPLIMIT, int_bytes(1), 8}}, -EINVAL},
        {"earlier messages keep their effect", {{L, IPV6_HOPLIMIT, int_bytes(9)}, {L, IPV6_TCLASS, int_bytes(300)}},
         -EINVAL, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlBuffer cb;
        for (const Msg& m : c.msgs)
            cb.add(m.level, m.type, m.data, m.len_override);
        msghdr msg{};
        msg.msg_control = cb.buf.data();
        msg.msg_controllen = cb.buf.size();
        flowi6 fl6{};
        ipv6_txoptions opt{};
        opt.tot_len = sizeof(opt);
        ipv6_send_cookie ipc6;
        // The cookie has no values until this call, so it must come first. The row without
        // messages shows that hlimit, tclass and dontfrag then read -1, meaning not set.
        ipv6_send_cookie_init(&ipc6);
        ipc6.opt = &opt;
        int err;
        if (c.nobody) {
            // The changed identity lasts as long as this object, so the call has to be made inside
            // the block.
            as_caller nobody(65534, 65534, 0);
            err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &ipc6);
        } else {
            err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &ipc6);
        }
        EXPECT_EQ(err, c.err);
        // These checks run for refused lists as well: messages are applied one by one and not
        // undone. A hop limit of 9 followed by a bad traffic class returns -EINVAL and still
        // leaves 9.
        EXPECT_EQ(ipc6.hlimit, c.hlimit);
        EXPECT_EQ(ipc6.tclass, c.tclass);
        EXPECT_EQ(ipc6.dontfrag, c.dontfrag);
        EXPECT_EQ(be32_to_cpu(fl6.flowlabel), c.flowinfo);
        EXPECT_EQ(fl6.flowi6_oif, c.oif);
        in6_addr want = a6(c.saddr);
        EXPECT_TRUE(ipv6_addr_equal(&fl6.saddr, &want));
        EXPECT_EQ(opt.opt_nflen, c.nflen);
        EXPECT_EQ(opt.opt_flen, c.flen);
        EXPECT_EQ(ipc6.sockc.mark, c.mark);
    }
}

// The options point at the headers inside the control buffer: the newest
// destination options are the ones sent.
TEST_F(SendCtl, OptionsPointIntoTheMessages)
{
    // The buffer must outlive the options, because they hold pointers into it and not copies.
    ControlBuffer cb;
    cb.add(SOL_IPV6, IPV6_HOPOPTS, opt_header(0));
    cb.add(SOL_IPV6, IPV6_DSTOPTS, opt_header(0));
    cb.add(SOL_IPV6, IPV6_DSTOPTS, opt_header(1));
    msghdr msg{};
    msg.msg_control = cb.buf.data();
    msg.msg_controllen = cb.buf.size();
    flowi6 fl6{};
    ipv6_txoptions opt{};
    ipv6_send_cookie ipc6;
    ipv6_send_cookie_init(&ipc6);
    ipc6.opt = &opt;
    ASSERT_EQ(ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &ipc6), 0);
    EXPECT_EQ(reinterpret_cast<u8*>(opt.hopopt), cb.buf.data() + CMSG_LEN(0));
    // The third message starts after two messages with 8 bytes of data, and its own data one
    // header length later. dst1opt must lead there, not to the second message, which it replaced.
    size_t third = CMSG_SPACE(8) * 2 + CMSG_LEN(0);
    EXPECT_EQ(reinterpret_cast<u8*>(opt.dst1opt), cb.buf.data() + third);
    // Only IPV6_RTHDRDSTOPTS messages fill this pointer, and the list has none.
    EXPECT_EQ(opt.dst0opt, nullptr);
    EXPECT_EQ(opt.srcrt, nullptr);
}

// A buffer too short for one header holds no message.
TEST_F(SendCtl, ABufferShorterThanAHeaderIsEmpty)
{
    u8 junk[11];
    // If these bytes were read as a header, the length would run far past the buffer and the call
    // would fail with -EINVAL. The 0 expected below shows they are not looked at.
    std::memset(junk, 0xff, sizeof(junk));
    msghdr msg{};
    msg.msg_control = junk;
    msg.msg_controllen = sizeof(junk);
    flowi6 fl6{};
    ipv6_txoptions opt{};
    ipv6_send_cookie ipc6;
    ipv6_send_cookie_init(&ipc6);
    ipc6.opt = &opt;
    EXPECT_EQ(ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &ipc6), 0);
}

}  // namespace
}  // namespace dgram6test
