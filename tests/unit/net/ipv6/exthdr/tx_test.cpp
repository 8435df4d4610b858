// Extension headers on send: option records built, replaced, copied and
// fixed up, and the headers pushed in front of a packet with the first-hop
// swap of routing headers. The packets are read back by the protocol
// analyser.
#include <orvek/seg6.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "exthdr_support.h"

namespace exttest {
namespace {

// An options header of units 8-byte units: one option of type 0x1E (skipped
// by receivers), tag inside its data so that copies can be told apart.
bytes opt_header(unsigned units, u8 tag)
{
    // units must be 1 to 32: 0 would make the length byte wrap, and above 32 the option's length
    // no longer fits its byte. Two units give 16 bytes, with b[1] = 1 and b[3] = 12, the rest
    // after two 2-byte headers.
    bytes b(units * 8, 0);
    b[1] = u8(units - 1);
    b[2] = 0x1E;
    b[3] = u8(units * 8 - 4);
    b[4] = tag;
    return b;
}

// Builds 8 bytes and 16 per address, two units each, so {A, B} gives 40 bytes with b[1] = 4. Byte
// 0, the next header, stays 0 and is filled in the packet when the header is pushed. An empty list
// is allowed and gives a bare 8-byte header.
bytes rt0_header(const std::vector<in6_addr>& addrs, u8 segleft)
{
    bytes b(8 + 16 * addrs.size(), 0);
    b[1] = u8(addrs.size() * 2);
    b[2] = 0;
    b[3] = segleft;
    for (size_t i = 0; i < addrs.size(); i++)
        std::memcpy(&b[8 + 16 * i], &addrs[i], 16);
    return b;
}

// segs must not be empty, since b[4] holds the index of the last entry. Three segments and one TLV
// unit give 8 + 48 + 8 = 64 bytes and b[1] = 7. segleft is not checked against the list.
bytes srh_header(const std::vector<in6_addr>& segs, u8 segleft, unsigned tlv_units = 0)
{
    bytes b(8 + 16 * segs.size() + 8 * tlv_units, 0);
    b[1] = u8(segs.size() * 2 + tlv_units);
    b[2] = 4;
    b[3] = segleft;
    b[4] = u8(segs.size() - 1);
    for (size_t i = 0; i < segs.size(); i++)
        std::memcpy(&b[8 + 16 * i], &segs[i], 16);
    if (tlv_units) {
        size_t t = 8 + 16 * segs.size();
        b[t] = 4;  // PadN TLV
        b[t + 1] = u8(tlv_units * 8 - 2);
        // A marker in the padding, by which a test can tell that the TLV area was copied.
        b[t + 2] = 0x77;
    }
    return b;
}

// A view of the vector's bytes, not a copy: the vector must live on and keep its size while the
// pointer is used.
ipv6_opt_hdr* as_hdr(bytes& b) { return reinterpret_cast<ipv6_opt_hdr*>(b.data()); }

// Copies a header out by its own length byte, so a record's header can be compared whole with the
// bytes it was built from.
bytes hdr_bytes(const void* h)
{
    const u8* p = static_cast<const u8*>(h);
    return bytes(p, p + (p[1] + 1) * 8);
}

// Adds a socket that option memory is charged to, and a list of every record handed out. Replacing
// a header leaves the old record alive, so tests may go on using it; all of them are freed
// together in TearDown.
class ExtHdrSend : public ExtHdrTest {
protected:
    sock* sk = nullptr;
    std::vector<ipv6_txoptions*> records;
    void SetUp() override
    {
        ExtHdrTest::SetUp();
        sk = new sock{};
    }
    void TearDown() override
    {
        for (ipv6_txoptions* o : records) {
            // Nothing else gives the charge back, so it is subtracted by hand before the record is
            // freed, using the size in the record. The counter then reaches 0 only if each record
            // was charged exactly its tot_len.
            atomic_sub(o->tot_len, &sk->sk_omem_alloc);
            kfree(o);
        }
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "every record's memory is charged to the socket";
        delete sk;
        ExtHdrTest::TearDown();
    }
    ipv6_txoptions* keep(ipv6_txoptions* o)
    {
        EXPECT_FALSE(IS_ERR(o));
        // Null is a valid result, as when the last header is removed, and is passed through
        // without being registered. Registering a record twice would free it twice.
        if (o && !IS_ERR(o))
            records.push_back(o);
        return o;
    }
    // Sets one kind of header and registers the new record. old may be null for the first header;
    // a null hdr removes the kind.
    ipv6_txoptions* renew(ipv6_txoptions* old, int kind, bytes* hdr)
    {
        return keep(ipv6_renew_options(sk, old, kind, hdr ? as_hdr(*hdr) : nullptr));
    }

    // Sends a UDP datagram from 2001:db8::1 to final with the record's
    // headers as the output path pushes them; the packet from its fixed
    // header on.
    bytes send(ipv6_txoptions* opt, const in6_addr& final)
    {
        sk_buff* skb = alloc_skb(2048, GFP_KERNEL);
        // Headers are pushed in front of the payload, so half the buffer is kept as head room.
        skb_reserve(skb, 1024);
        // 8 bytes of UDP header and 4 of data. Setting the low bytes alone gives source port 7,
        // destination port 9 and length 12 in network order; the checksum stays 0.
        u8* udp = static_cast<u8*>(skb_put(skb, 12));
        std::memset(udp, 0, 12);
        udp[1] = 7;
        udp[3] = 9;
        udp[5] = 12;
        std::memcpy(udp + 8, "ping", 4);
        // Carries the next-header chain: each push stores the current value in its header and
        // leaves its own type here, so at the end it names the outermost header for the fixed one.
        u8 proto = 17;
        in6_addr saddr = addr6("2001:db8::1");
        in6_addr daddr = final;
        in6_addr* first_hop = &daddr;
        // Pushing works from the payload outwards, so the header nearest to the payload, the last
        // destination options, goes first.
        if (opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt->opt_nflen)
            ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop, &saddr);
        auto* ip6 = static_cast<ipv6hdr*>(skb_push(skb, sizeof(ipv6hdr)));
        std::memset(ip6, 0, sizeof(*ip6));
        ip6->version_prio = 0x60;
        ip6->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6hdr)));
        ip6->nexthdr = proto;
        ip6->hop_limit = 64;
        ip6->saddr = saddr;
        // Read after the pushes: a routing header redirects first_hop to the address the packet
        // must visit first; otherwise it still points at the final destination.
        ip6->daddr = *first_hop;
        bytes b = skb_bytes(skb);
        kfree_skb(skb);
        return b;
    }
};

std::vector<std::string> analyse(const bytes& pkt, const std::vector<std::string>& fields)
{
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {pkt}, {"udp.check_checksum:TRUE"}, fields,
                                           {"udp.port==9,data"}, true);
    EXPECT_EQ(rows.size(), 1u);
    // On failure the result still has one empty string per field, so callers can index it without
    // a size check.
    return rows.empty() ? std::vector<std::string>(fields.size()) : rows[0];
}

const in6_addr A = addr6("2001:db8:a::1"), B = addr6("2001:db8:b::1"), D = addr6("2001:db8:d::1");

TEST_F(ExtHdrSend, a_type_0_header_sends_to_its_first_address_and_carries_the_final_one_last)
{
    bytes rt = rt0_header({A, B}, 2);
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_RTHDR, &rt);
    ASSERT_NE(opt, nullptr);
    // 8 + 2 * 16. A routing header counts in opt_nflen, the part pushed by ipv6_push_nfrag_opts.
    EXPECT_EQ(opt->opt_nflen, 40);
    EXPECT_EQ(opt->opt_flen, 0);
    EXPECT_EQ(opt->tot_len, int(sizeof(ipv6_txoptions)) + 40);
    bytes pkt = send(opt, D);
    auto r = analyse(pkt, {"ipv6.dst", "ipv6.routing.type", "ipv6.routing.segleft", "ipv6.routing.src.addr",
                           "ipv6.routing.nxt", "udp.dstport", "udp.checksum.status", "_ws.malformed"});
    EXPECT_EQ(r[0], "2001:db8:a::1");
    EXPECT_EQ(r[1], "0");
    EXPECT_EQ(r[2], "2");
    // {A, B} goes out as {B, D}: A moved to the fixed header, B moved up and the final destination
    // took the last slot.
    EXPECT_EQ(r[3], "2001:db8:b::1,2001:db8:d::1");
    EXPECT_EQ(r[4], "17");
    EXPECT_EQ(r[5], "9");
    EXPECT_EQ(r[7], "");
    // The record itself is unchanged by the send.
    EXPECT_EQ(hdr_bytes(opt->srcrt), rt);

    flowi6 fl6{};
    fl6.daddr = D;
    in6_addr final{};
    // The route lookup has to aim at the same first hop as the packet. The flow's destination
    // becomes A and the real one is saved in final, whose address is returned to say that a swap
    // took place.
    EXPECT_EQ(fl6_update_dst(&fl6, opt, &final), &final);
    EXPECT_TRUE(ipv6_addr_equal(&final, &D));
    EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &A));
}

TEST_F(ExtHdrSend, a_segment_routing_header_sends_to_the_segment_left_and_writes_the_destination_into_segment_0)
{
    const in6_addr S1 = addr6("2001:db8:51::1"), S2 = addr6("2001:db8:52::1");
    // Segment 0 is a placeholder for the final destination. With 2 segments left the first hop is
    // entry 2, S2.
    bytes srh = srh_header({addr6("::"), S1, S2}, 2, 1);
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_RTHDR, &srh);
    ASSERT_NE(opt, nullptr);
    bytes pkt = send(opt, D);
    auto r = analyse(pkt, {"ipv6.dst", "ipv6.routing.type", "ipv6.routing.segleft", "ipv6.routing.srh.addr",
                           "ipv6.routing.srh.last_entry", "udp.checksum.status", "_ws.malformed"});
    EXPECT_EQ(r[0], "2001:db8:52::1");
    EXPECT_EQ(r[1], "4");
    EXPECT_EQ(r[2], "2");
    EXPECT_EQ(r[3], "2001:db8:d::1,2001:db8:51::1,2001:db8:52::1");
    EXPECT_EQ(r[4], "2");
    EXPECT_EQ(r[6], "");
    // The TLV area behind the list went out too.
    EXPECT_EQ(pkt[40 + 8 + 48], 4);
    EXPECT_EQ(pkt[40 + 8 + 48 + 2], 0x77);

    flowi6 fl6{};
    fl6.daddr = D;
    in6_addr final{};
    EXPECT_EQ(fl6_update_dst(&fl6, opt, &final), &final);
    EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &S2));
    EXPECT_TRUE(ipv6_addr_equal(&final, &D));
}

TEST_F(ExtHdrSend, all_four_headers_go_out_in_their_order)
{
    bytes hop = opt_header(1, 0x11), dst0 = opt_header(2, 0x22), dst1 = opt_header(1, 0x44);
    bytes rt = rt0_header({A}, 1);
    // The headers are added out of sending order on purpose, so the order on the wire cannot come
    // from the order of the calls.
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_DSTOPTS, &dst1);
    opt = renew(opt, IPV6_OPT_KIND_RTHDR, &rt);
    opt = renew(opt, IPV6_OPT_KIND_HOPOPTS, &hop);
    opt = renew(opt, IPV6_OPT_KIND_RTHDRDSTOPTS, &dst0);
    ASSERT_NE(opt, nullptr);
    // Hop-by-hop, first destination options and routing header; the second destination options are
    // counted in opt_flen.
    EXPECT_EQ(opt->opt_nflen, 8 + 16 + 24);
    EXPECT_EQ(opt->opt_flen, 8);
    bytes pkt = send(opt, D);
    auto r = analyse(pkt, {"ipv6.nxt", "ipv6.hopopts.nxt", "ipv6.dstopts.nxt", "ipv6.routing.nxt", "ipv6.dst",
                           "udp.checksum.status", "_ws.malformed"});
    // The chain reads 0 (hop-by-hop), 60 (destination options), 43 (routing), 60, 17 (UDP). The
    // field for destination options holds two values because that header occurs twice.
    EXPECT_EQ(r[0], "0");
    EXPECT_EQ(r[1], "60");
    EXPECT_EQ(r[2], "43,17");
    EXPECT_EQ(r[3], "60");
    EXPECT_EQ(r[4], "2001:db8:a::1");
    EXPECT_EQ(r[6], "");
    // Hop-by-hop, destination options (16 bytes), routing, destination options.
    EXPECT_EQ(pkt[40 + 4], 0x11);
    EXPECT_EQ(pkt[48 + 4], 0x22);
    EXPECT_EQ(pkt[88 + 4], 0x44);
}

TEST_F(ExtHdrSend, destination_options_before_routing_need_a_routing_header)
{
    bytes dst0 = opt_header(1, 0x22), hop = opt_header(1, 0x11);
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_RTHDRDSTOPTS, &dst0);
    opt = renew(opt, IPV6_OPT_KIND_HOPOPTS, &hop);
    ASSERT_NE(opt, nullptr);
    // The lone header is still counted, 8 + 8, although the push leaves it out.
    EXPECT_EQ(opt->opt_nflen, 16);
    // Pushed without a fix-up, the lone header is skipped.
    bytes pkt = send(opt, D);
    EXPECT_EQ(pkt.size(), 40u + 8 + 12);
    EXPECT_EQ(analyse(pkt, {"ipv6.hopopts.nxt"})[0], "17");
    // The fix-up removes it from a copy in the scratch record.
    ipv6_txoptions space{};
    ipv6_txoptions* fixed = ipv6_fixup_options(&space, opt);
    EXPECT_EQ(fixed, &space);
    EXPECT_EQ(fixed->dst0opt, nullptr);
    EXPECT_EQ(fixed->opt_nflen, 8);
    // Same pointer: the scratch record shares the headers of opt, so it may be used only while opt
    // is alive.
    EXPECT_EQ(fixed->hopopt, opt->hopopt);
    EXPECT_NE(opt->dst0opt, nullptr) << "the socket's record is left alone";
    // A record with its routing header stays as it is.
    bytes rt = rt0_header({A}, 1);
    ipv6_txoptions* with_rt = renew(opt, IPV6_OPT_KIND_RTHDR, &rt);
    EXPECT_EQ(ipv6_fixup_options(&space, with_rt), with_rt);
    EXPECT_EQ(ipv6_fixup_options(&space, nullptr), nullptr);
}

TEST_F(ExtHdrSend, replacing_one_header_keeps_the_others_byte_for_byte)
{
    bytes hop = opt_header(1, 0x11), dst0 = opt_header(2, 0x22), dst1 = opt_header(3, 0x44);
    bytes rt = rt0_header({A}, 1), rt2 = rt0_header({A, B}, 2);
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_HOPOPTS, &hop);
    opt = renew(opt, IPV6_OPT_KIND_RTHDRDSTOPTS, &dst0);
    opt = renew(opt, IPV6_OPT_KIND_RTHDR, &rt);
    opt = renew(opt, IPV6_OPT_KIND_DSTOPTS, &dst1);
    ipv6_txoptions* next = renew(opt, IPV6_OPT_KIND_RTHDR, &rt2);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(hdr_bytes(next->hopopt), hop);
    EXPECT_EQ(hdr_bytes(next->dst0opt), dst0);
    EXPECT_EQ(hdr_bytes(next->srcrt), rt2);
    EXPECT_EQ(hdr_bytes(next->dst1opt), dst1);
    EXPECT_EQ(next->opt_nflen, 8 + 16 + 40);
    EXPECT_EQ(next->opt_flen, 24);
    EXPECT_EQ(next->tot_len, int(sizeof(ipv6_txoptions)) + 8 + 16 + 40 + 24);
    EXPECT_EQ(refcount_read(&next->refcnt), 1u);
    // The headers live inside the record's own allocation, in kind order.
    const u8* base = reinterpret_cast<const u8*>(next + 1);
    EXPECT_EQ(reinterpret_cast<const u8*>(next->hopopt), base);
    EXPECT_EQ(reinterpret_cast<const u8*>(next->dst0opt), base + 8);
    EXPECT_EQ(reinterpret_cast<const u8*>(next->srcrt), base + 24);
    EXPECT_EQ(reinterpret_cast<const u8*>(next->dst1opt), base + 64);

    // Removing headers one by one; the last removal leaves no record.
    ipv6_txoptions* r = renew(next, IPV6_OPT_KIND_HOPOPTS, nullptr);
    r = renew(r, IPV6_OPT_KIND_RTHDRDSTOPTS, nullptr);
    r = renew(r, IPV6_OPT_KIND_RTHDR, nullptr);
    ASSERT_NE(r, nullptr);
    // A record without any opt_nflen headers is still kept, as the last destination options remain
    // in it.
    EXPECT_EQ(r->opt_nflen, 0);
    EXPECT_EQ(hdr_bytes(r->dst1opt), dst1);
    EXPECT_EQ(ipv6_renew_options(sk, r, IPV6_OPT_KIND_DSTOPTS, nullptr), nullptr);
}

TEST_F(ExtHdrSend, a_copy_points_into_itself)
{
    bytes hop = opt_header(1, 0x11), dst1 = opt_header(2, 0x44);
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_HOPOPTS, &hop);
    opt = renew(opt, IPV6_OPT_KIND_DSTOPTS, &dst1);
    // A count other than 1 shows that the copy gets a fresh count and does not inherit this one.
    refcount_set(&opt->refcnt, 3);
    int charged = atomic_read(&sk->sk_omem_alloc);
    ipv6_txoptions* copy = keep(ipv6_dup_options(sk, opt));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged + opt->tot_len);
    EXPECT_EQ(refcount_read(&copy->refcnt), 1u);
    EXPECT_EQ(copy->tot_len, opt->tot_len);
    // Pointers copied unchanged would still lead into opt, outside this range, and dangle once opt
    // is freed.
    const u8* lo = reinterpret_cast<const u8*>(copy);
    const u8* hi = lo + copy->tot_len;
    for (const void* p : {static_cast<const void*>(copy->hopopt), static_cast<const void*>(copy->dst1opt)}) {
        EXPECT_GE(static_cast<const u8*>(p), lo);
        EXPECT_LT(static_cast<const u8*>(p), hi);
    }
    EXPECT_EQ(copy->dst0opt, nullptr);
    EXPECT_EQ(copy->srcrt, nullptr);
    EXPECT_EQ(hdr_bytes(copy->dst1opt), dst1);

    // Out of option memory: no copy and nothing charged.
    atomic_set(&sk->sk_omem_alloc, 1 << 30);
    EXPECT_EQ(ipv6_dup_options(sk, opt), nullptr);
    // The two calls report the same shortage differently: the copy returns null, the renewal an
    // error pointer holding -ENOBUFS. Null from a renewal means that no header is left.
    EXPECT_TRUE(IS_ERR(ipv6_renew_options(sk, opt, IPV6_OPT_KIND_HOPOPTS, nullptr)));
    EXPECT_EQ(PTR_ERR(ipv6_renew_options(sk, opt, IPV6_OPT_KIND_HOPOPTS, nullptr)), -ENOBUFS);
    // The true charge is put back, the copy included; otherwise the subtraction in TearDown would
    // not end at 0.
    atomic_set(&sk->sk_omem_alloc, charged + opt->tot_len);
}

TEST_F(ExtHdrSend, the_flow_is_left_alone_without_a_routing_header_it_knows)
{
    flowi6 fl6{};
    fl6.daddr = D;
    in6_addr final{};
    EXPECT_EQ(fl6_update_dst(&fl6, nullptr, &final), nullptr);
    bytes hop = opt_header(1, 0x11);
    ipv6_txoptions* opt = renew(nullptr, IPV6_OPT_KIND_HOPOPTS, &hop);
    EXPECT_EQ(fl6_update_dst(&fl6, opt, &final), nullptr);
    // A routing header of type 3 (RPL): length byte 2 gives (2 + 1) * 8 = 24 bytes, with one
    // segment left.
    bytes rpl(24, 0);
    rpl[1] = 2;
    rpl[2] = 3;
    rpl[3] = 1;
    ipv6_txoptions* with_rpl = renew(opt, IPV6_OPT_KIND_RTHDR, &rpl);
    // Null tells the caller that the flow was not changed and final holds nothing to use.
    EXPECT_EQ(fl6_update_dst(&fl6, with_rpl, &final), nullptr);
    EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &D));
    // A type nothing pushes for is not sent either.
    bytes pkt = send(with_rpl, D);
    // 17 right behind the hop-by-hop header: the routing header was left out and the chain closed
    // over it.
    EXPECT_EQ(analyse(pkt, {"ipv6.hopopts.nxt"})[0], "17");
    // Headers whose addresses are not inside them are never read past
    // their end: a type 0 header without addresses, a segment routing
    // header whose segments left is beyond its list.
    bytes empty0 = rt0_header({}, 0);
    EXPECT_EQ(fl6_update_dst(&fl6, renew(nullptr, IPV6_OPT_KIND_RTHDR, &empty0), &final), nullptr);
    bytes bad_srh = srh_header({A, B}, 1);
    // The list has entries 0 and 1, so a lookup at index 5 would read beyond the header.
    bad_srh[3] = 5;
    ipv6_txoptions* with_bad = renew(nullptr, IPV6_OPT_KIND_RTHDR, &bad_srh);
    EXPECT_EQ(fl6_update_dst(&fl6, with_bad, &final), nullptr);
    EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &D));
    pkt = send(with_bad, D);
    // 40 bytes of fixed header and 12 of UDP; a header that cannot be used is left out whole.
    EXPECT_EQ(pkt.size(), 40u + 12) << "nothing of it is pushed";
}

}  // namespace
}  // namespace exttest
