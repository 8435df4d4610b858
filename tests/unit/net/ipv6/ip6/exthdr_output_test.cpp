// Local output with transmit options: ip6_xmit pushes the record's headers
// in their order and sends to a routing header's first hop, which also
// becomes the neighbour the packet is handed to. Read back by the protocol
// analyser.
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/slab.h>

#include "ip6_support.h"
#include "support/tshark.h"

namespace ip6test {
namespace {

TEST_F(Ip6Test, XmitPushesTheOptionsAndSendsToTheFirstHop)
{
    test_sock s;
    // A hop-by-hop header with one skippable option, destination options
    // after routing, and a segment routing header of three segments.
    bytes hop = {0, 0, 0x1E, 4, 0xaa, 0, 0, 0};
    bytes dst1 = {0, 0, 0x1E, 4, 0xbb, 0, 0, 0};
    const in6_addr s1 = addr6("2001:db8:51::1"), s2 = addr6("2001:db8:52::1");
    bytes srh(8 + 48, 0);
    srh[1] = 6;
    srh[2] = 4;
    srh[3] = 2;
    srh[4] = 2;
    std::memcpy(&srh[24], &s1, 16);
    std::memcpy(&srh[40], &s2, 16);
    ipv6_txoptions* opt = ipv6_renew_options(s.sk(), nullptr, IPV6_OPT_KIND_HOPOPTS,
                                             reinterpret_cast<ipv6_opt_hdr*>(hop.data()));
    ipv6_txoptions* opt2 = ipv6_renew_options(s.sk(), opt, IPV6_OPT_KIND_DSTOPTS,
                                              reinterpret_cast<ipv6_opt_hdr*>(dst1.data()));
    ipv6_txoptions* opt3 = ipv6_renew_options(s.sk(), opt2, IPV6_OPT_KIND_RTHDR,
                                              reinterpret_cast<ipv6_opt_hdr*>(srh.data()));
    ASSERT_FALSE(IS_ERR_OR_NULL(opt3));

    bytes payload(30, 0x5c);
    sk_buff* skb = alloc_skb(unsigned(payload.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 16);  // less room than the headers need
    std::memcpy(skb_put(skb, unsigned(payload.size())), payload.data(), payload.size());
    skb_dst_set_noref(skb, &rts().out.dst);
    flowi6 fl{};
    fl.daddr = addr6("2001:db8::99");
    fl.saddr = addr6("2001:db8::1");
    fl.flowi6_proto = 253;
    local_bh_disable();
    rcu_read_lock();
    int r = ip6_xmit(s.sk(), skb, &fl, 0, opt3, 0, 0);
    rcu_read_unlock();
    local_bh_enable();
    ASSERT_EQ(r, 0);
    ASSERT_EQ(st().sent.size(), 1u);
    const sent_packet& p = st().sent[0];
    EXPECT_TRUE(ipv6_addr_equal(&p.nexthop, &s2)) << "the neighbour is the first hop's";
    EXPECT_EQ(p.data.size(), 40u + 8 + 56 + 8 + 30);
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {p.data}, {},
                                           {"ipv6.dst", "ipv6.plen", "ipv6.nxt", "ipv6.hopopts.nxt",
                                            "ipv6.routing.nxt", "ipv6.routing.srh.addr", "ipv6.dstopts.nxt",
                                            "_ws.malformed"},
                                           {}, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2001:db8:52::1", std::to_string(8 + 56 + 8 + 30), "0", "43", "60",
                                                 "2001:db8::99,2001:db8:51::1,2001:db8:52::1", "253", ""}));
    EXPECT_EQ(bytes(p.data.end() - 30, p.data.end()), payload);

    for (ipv6_txoptions* o : {opt, opt2, opt3}) {
        atomic_sub(o->tot_len, &s.sk()->sk_omem_alloc);
        kfree(o);
    }
}

}  // namespace
}  // namespace ip6test
