// The "bridge" link kind over a kernel routing-netlink socket: bridges made
// and changed by RTM_NEWLINK with their settings checked and applied in
// order, the settings read back from a link dump, port data set through
// the port's link information, and the bridge block of link statistics.
#include "bridge_support.h"
#include "route_socket.h"

namespace brtest {
namespace {

// The value is kept as raw bytes without header or padding, so its length is exactly what goes out
// as the attribute's length.
struct kattr {
    u16 type;
    std::vector<u8> v;
};
// Copies the value as it lies in memory, so the type argument fixes the attribute's length:
// ka<u16> gives two bytes, ka<u32> four. Nothing is byte-swapped here; a value wanted in network
// order is converted by the caller, as with IFLA_BR_VLAN_PROTOCOL.
template <typename T> kattr ka(u16 type, T value)
{
    kattr a{type, std::vector<u8>(sizeof(T))};
    std::memcpy(a.v.data(), &value, sizeof(T));
    return a;
}
kattr kbytes(u16 type, std::vector<u8> v) { return {type, std::move(v)}; }

// A new-link request: name, optional address, the kind's data.
nl_builder newlink(const char* name, const std::vector<kattr>& data, const std::vector<u8>* addr = nullptr,
                   int ifindex = 0, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
{
    // NLM_F_ACK asks for an answer on success too, so a request can be waited for whether it works
    // or fails.
    nl_builder m(RTM_NEWLINK, u16(NLM_F_ACK | flags));
    ifinfomsg ifm{};
    ifm.ifi_index = ifindex;
    m.put(&ifm, sizeof ifm);
    // A change of an existing bridge passes no name and picks the device by ifindex instead.
    if (name)
        m.attr(IFLA_IFNAME, name, std::strlen(name) + 1);
    // The address goes out at whatever length it has, which lets a test send five bytes and reach
    // the length check.
    if (addr)
        m.attr(IFLA_ADDRESS, addr->data(), addr->size());
    size_t li = m.nest(u16(IFLA_LINKINFO | NLA_F_NESTED));
    // Seven bytes: the six letters of "bridge" and the terminating zero.
    m.attr(IFLA_INFO_KIND, "bridge", 7);
    size_t d = m.nest(u16(IFLA_INFO_DATA | NLA_F_NESTED));
    for (auto& a : data)
        m.attr(a.type, a.v.data(), a.v.size());
    // The data nest lies inside the link information, so it is closed first and the outer length
    // then covers it.
    m.end(d);
    m.end(li);
    return m;
}

// Collects the names a test asked for and deletes in its destructor whichever of them exist as
// devices. Names are kept rather than pointers because a refused request leaves no device to point
// to.
struct kind_rig {
    route_socket req;
    std::vector<std::string> made;
    ~kind_rig()
    {
        // RTNL is held over lookup, close and deletion, so the device found cannot go away in
        // between.
        rtnl lock;
        // A name can be listed several times, as brk0 is; once the device is gone, or if it was
        // never made, the lookup gives null and the entry is skipped.
        for (auto& n : made)
            if (net_device* d = __dev_get_by_name(&init_net, n.c_str())) {
                // An interface that is up is not deleted by br_del_bridge, so it is closed first.
                if (d->flags & IFF_UP)
                    dev_close(d);
                br_del_bridge(&init_net, n.c_str());
            }
    }
    std::pair<int, std::string> make(const char* name, const std::vector<kattr>& data,
                                     const std::vector<u8>* addr = nullptr)
    {
        // Recorded before the request is sent, so a bridge made where a refusal was expected is
        // cleaned up as well.
        made.push_back(name);
        return req.ask(newlink(name, data, addr));
    }
    net_device* dev(const char* name)
    {
        // The lock ends with this call and the lookup takes no reference. The pointer is good only
        // as long as the test leaves the device in place.
        rtnl lock;
        return __dev_get_by_name(&init_net, name);
    }
    // The kind's data of a device, from a get-link answer.
    std::vector<nl_attr> info_data(int ifindex, u16 which = IFLA_INFO_DATA)
    {
        // Without NLM_F_DUMP only the device named by the index answers.
        nl_builder m(RTM_GETLINK, 0);
        ifinfomsg ifm{};
        ifm.ifi_index = ifindex;
        m.put(&ifm, sizeof ifm);
        req.send(m);
        for (auto& msg : req.take()) {
            if (msg.h.nlmsg_type != RTM_NEWLINK)
                continue;
            // The fixed ifinfomsg stands before the attributes and is skipped.
            auto top = nl_attrs(msg.payload, sizeof(ifinfomsg));
            if (const nl_attr* li = nl_find(top, IFLA_LINKINFO)) {
                // The bridge's own settings and a port's settings are sibling nests here, and
                // which chooses between them.
                auto in = nl_attrs(li->data);
                if (const nl_attr* d = nl_find(in, which))
                    return nl_attrs(d->data);
            }
        }
        // An empty list means no answer, no link information or no such nest. Callers assert that
        // it is not empty before they use what nl_find returns.
        return {};
    }
};

TEST(bridge_link_kind, new_bridges_are_checked_and_a_failing_change_removes_them)
{
    kind_rig r;
    // Three addresses a bridge cannot have: all zeros, a group address (the low bit of the first
    // byte is set), and one of five bytes instead of six.
    const std::vector<u8> zero(6, 0), mc = {0x01, 0, 0x5e, 0, 0, 1}, shortaddr = {2, 0, 0, 0, 1};
    auto z = r.make("brk0", {}, &zero);
    EXPECT_EQ(z.first, -EADDRNOTAVAIL) << z.second;
    EXPECT_EQ(r.make("brk0", {}, &mc).first, -EADDRNOTAVAIL);
    EXPECT_EQ(r.make("brk0", {}, &shortaddr).first, -EINVAL);
    // 0x0800 is the IPv4 EtherType, not a VLAN one such as 0x8100. The attribute carries it in
    // network order.
    EXPECT_EQ(r.make("brk0", {ka<u16>(IFLA_BR_VLAN_PROTOCOL, u16(cpu_to_be16(0x0800)))}).first, -EPROTONOSUPPORT);
    // The highest usable VID is 4094, so 4095 is just past the range.
    EXPECT_EQ(r.make("brk0", {ka<u16>(IFLA_BR_VLAN_DEFAULT_PVID, 4095)}).first, -EINVAL);
    EXPECT_EQ(r.dev("brk0"), nullptr);
    // Applied in order up to the failing one; then the new bridge goes.
    EXPECT_EQ(r.make("brk1", {ka<u32>(IFLA_BR_FORWARD_DELAY, 500), ka<u16>(IFLA_BR_GROUP_FWD_MASK, 0x4)}).first,
              -EINVAL);
    EXPECT_EQ(r.dev("brk1"), nullptr);
    // The group address must lie in 01:80:c2:00:00:00 to 0f without the reserved ones. The first
    // address has the right prefix but a reserved last byte, the second ends in 0x10, just past
    // the range, and the third differs in the fifth byte.
    for (const auto& g : std::vector<std::vector<u8>>{{0x01, 0x80, 0xc2, 0, 0, 0x02},
                                                      {0x01, 0x80, 0xc2, 0, 0, 0x10},
                                                      {0x01, 0x80, 0xc2, 0, 1, 0x00}}) {
        EXPECT_EQ(r.make("brk2", {kbytes(IFLA_BR_GROUP_ADDR, g)}).first, -EINVAL);
        EXPECT_EQ(r.dev("brk2"), nullptr);
    }
}

TEST(bridge_link_kind, settings_are_applied_and_read_back)
{
    kind_rig r;
    const std::vector<u8> addr = {0x02, 0x33, 0, 0, 0, 0x01};
    // Bit 0 is set in both words: one gives the value, the other marks the option as one to
    // change.
    bridge_boolopt_multi bm{1u << 0, 1u << 0};  // no link-local learning
    // Two values do not come back as sent: the elasticity 99 is accepted and reads 16, and of the
    // interval (7 << 32) | 30000 only 30000 is kept.
    auto res = r.make("brk3", {ka<u32>(IFLA_BR_FORWARD_DELAY, 500), ka<u32>(IFLA_BR_HELLO_TIME, 300),
                               ka<u32>(IFLA_BR_AGEING_TIME, 12000), ka<u16>(IFLA_BR_PRIORITY, 0x1000),
                               kbytes(IFLA_BR_GROUP_ADDR, {0x01, 0x80, 0xc2, 0, 0, 0x0e}),
                               ka<u32>(IFLA_BR_MCAST_HASH_ELASTICITY, 99), ka<u32>(IFLA_BR_MCAST_HASH_MAX, 1024),
                               ka<u64>(IFLA_BR_MCAST_MEMBERSHIP_INTVL, (u64(7) << 32) | 30000),
                               ka<u8>(IFLA_BR_MCAST_IGMP_VERSION, 3), ka<u8>(IFLA_BR_NF_CALL_ARPTABLES, 1),
                               ka<bridge_boolopt_multi>(IFLA_BR_MULTI_BOOLOPT, bm)},
                      &addr);
    ASSERT_EQ(res.first, 0) << res.second;
    net_device* d = r.dev("brk3");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rtnl_link_ops, &br_link_ops);
    auto* br = static_cast<net_bridge*>(netdev_priv(d));
    EXPECT_EQ(br->bridge_forward_delay, 500u);
    // Set beside the address itself, so a group address chosen by the user can be told from the
    // default.
    EXPECT_TRUE(br_opt_get(br, BROPT_GROUP_ADDR_SET));
    EXPECT_EQ(br->multicast_ctx.multicast_membership_interval, 30000u) << "the low 32 bits";
    // The address sent with the request becomes the address part of the bridge ID.
    EXPECT_EQ(std::memcmp(br->bridge_id_.addr, addr.data(), 6), 0);
    EXPECT_TRUE(br_opt_get(br, BROPT_NO_LL_LEARN));
    auto data = r.info_data(d->ifindex);
    // The lines below dereference what nl_find returns, so an empty answer has to stop the test
    // here.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(nl_find(data, IFLA_BR_FORWARD_DELAY)->u32v(), 500u);
    EXPECT_EQ(nl_find(data, IFLA_BR_HELLO_TIME)->u32v(), 300u);
    EXPECT_EQ(nl_find(data, IFLA_BR_AGEING_TIME)->u32v(), 12000u);
    EXPECT_EQ(nl_find(data, IFLA_BR_PRIORITY)->u16v(), 0x1000);
    EXPECT_EQ(nl_find(data, IFLA_BR_MCAST_HASH_ELASTICITY)->u32v(), 16u) << "always 16";
    EXPECT_EQ(nl_find(data, IFLA_BR_MCAST_HASH_MAX)->u32v(), 1024u);
    EXPECT_EQ(nl_find(data, IFLA_BR_MCAST_IGMP_VERSION)->u8v(), 3);
    EXPECT_EQ(nl_find(data, IFLA_BR_NF_CALL_ARPTABLES)->u8v(), 1);
    EXPECT_EQ(nl_find(data, IFLA_BR_GROUP_ADDR)->data, (std::vector<u8>{0x01, 0x80, 0xc2, 0, 0, 0x0e}));
    u64 m;
    // The attribute is eight bytes wide in the answer too, although 32 bits of the value sent were
    // kept.
    std::memcpy(&m, nl_find(data, IFLA_BR_MCAST_MEMBERSHIP_INTVL)->data.data(), 8);
    EXPECT_EQ(m, 30000u);
    // Not part of the request, so this is the default, 802.1Q.
    EXPECT_EQ(nl_find(data, IFLA_BR_VLAN_PROTOCOL)->u16v(), u16(cpu_to_be16(0x8100)));
    // Two 32-bit words, the values and the mask.
    EXPECT_EQ(nl_find(data, IFLA_BR_MULTI_BOOLOPT)->data.size(), 8u);
    // Two bytes of priority and six of address.
    EXPECT_EQ(nl_find(data, IFLA_BR_BRIDGE_ID)->data.size(), 8u);
    // The flush is an action, not a setting, so there is nothing to read back.
    EXPECT_EQ(nl_find(data, IFLA_BR_FDB_FLUSH), nullptr);
    // A change of an existing bridge: the group forward mask rule.
    nl_builder ch = newlink(nullptr, {ka<u16>(IFLA_BR_GROUP_FWD_MASK, 0x4)}, nullptr, d->ifindex, 0);
    EXPECT_EQ(r.req.ask(ch).first, -EINVAL);
    // Bit 3 is the lowest one a bridge may forward. The flags are 0 because NLM_F_EXCL would
    // refuse a device that exists; the index alone picks the bridge.
    nl_builder ok = newlink(nullptr, {ka<u16>(IFLA_BR_GROUP_FWD_MASK, 0x8), ka<u8>(IFLA_BR_FDB_FLUSH, 0)}, nullptr,
                            d->ifindex, 0);
    EXPECT_EQ(r.req.ask(ok).first, 0);
    EXPECT_EQ(br->group_fwd_mask, 0x8);
}

TEST(bridge_link_kind, port_data_is_set_through_the_ports_link_information)
{
    kind_rig r;
    bridge b;
    port_nic p1{1};
    EXPECT_EQ(b.add(p1), 0);
    // There is no create flag: the request changes the existing device named by the index.
    nl_builder m(RTM_NEWLINK, NLM_F_ACK);
    ifinfomsg ifm{};
    ifm.ifi_index = p1.dev->ifindex;
    m.put(&ifm, sizeof ifm);
    size_t li = m.nest(u16(IFLA_LINKINFO | NLA_F_NESTED));
    // No kind is named in the request; the bridge that the port belongs to decides how this nest
    // is read.
    size_t sd = m.nest(u16(IFLA_INFO_SLAVE_DATA | NLA_F_NESTED));
    u32 cost = 321;
    m.attr(IFLA_BRPORT_COST, &cost, 4);
    u16 mask = 0x2;
    m.attr(IFLA_BRPORT_GROUP_FWD_MASK, &mask, 2);
    m.end(sd);
    m.end(li);
    EXPECT_EQ(r.req.ask(m).first, -EINVAL) << "bit 1 of a port's mask";
    // The cost is applied before the mask is checked and is not taken back. A MAB refusal in the
    // set-link tests behaves differently: there the flags return to what they were.
    EXPECT_EQ(b.port(p1)->path_cost, 321u) << "applied up to the failure";
    auto sdata = r.info_data(p1.dev->ifindex, IFLA_INFO_SLAVE_DATA);
    ASSERT_FALSE(sdata.empty());
    EXPECT_EQ(nl_find(sdata, IFLA_BRPORT_COST)->u32v(), 321u);
    EXPECT_EQ(nl_find(sdata, IFLA_BRPORT_STATE)->u8v(), BR_STATE_FORWARDING);
}

TEST(bridge_link_kind, link_statistics_carry_the_bridge_block)
{
    kind_rig r;
    bridge b;
    port_nic p1{1};
    EXPECT_EQ(b.add(p1), 0);
    {
        rtnl lock;
        bool changed = false;
        // With the default VID 1 the port now has 1, 10 and 20, the list expected below.
        EXPECT_EQ(nbp_vlan_add(b.port(p1), 10, BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(b.port(p1), 20, 0, &changed, nullptr), 0);
    }
    for (bool port : {false, true}) {
        nl_builder m(RTM_GETSTATS, 0);
        if_stats_msg ifsm{};
        ifsm.ifindex = u32(port ? p1.dev->ifindex : b.dev->ifindex);
        // Attribute numbers start at 1 and filter bits at 0, hence the minus one: attribute 2 is
        // asked for with bit 1, mask 0x2.
        ifsm.filter_mask = 1u << ((port ? IFLA_STATS_LINK_XSTATS_SLAVE : IFLA_STATS_LINK_XSTATS) - 1);
        m.put(&ifsm, sizeof ifsm);
        r.req.send(m);
        auto msgs = r.req.take();
        ASSERT_FALSE(msgs.empty());
        auto top = nl_attrs(msgs[0].payload, sizeof(if_stats_msg));
        const nl_attr* x = nl_find(top, port ? IFLA_STATS_LINK_XSTATS_SLAVE : IFLA_STATS_LINK_XSTATS);
        ASSERT_NE(x, nullptr);
        auto blocks = nl_attrs(x->data);
        const nl_attr* brb = nl_find(blocks, LINK_XSTATS_TYPE_BRIDGE);
        ASSERT_NE(brb, nullptr);
        std::vector<u16> vids, flags;
        bool mcast = false, stp = false;
        for (auto& a : nl_attrs(brb->data)) {
            if (a.type == BRIDGE_XSTATS_VLAN) {
                ASSERT_EQ(a.data.size(), sizeof(bridge_vlan_xstats));
                bridge_vlan_xstats v;
                std::memcpy(&v, a.data.data(), sizeof v);
                vids.push_back(v.vid);
                flags.push_back(v.flags);
            }
            if (a.type == BRIDGE_XSTATS_MCAST) {
                mcast = true;
                // Thirty 64-bit counters.
                EXPECT_EQ(a.data.size(), 240u);
            }
            if (a.type == BRIDGE_XSTATS_STP) {
                stp = true;
                // Six 64-bit counters.
                EXPECT_EQ(a.data.size(), 48u);
            }
        }
        EXPECT_TRUE(mcast);
        // Spanning tree counters belong to a port, so the bridge's own block has none.
        EXPECT_EQ(stp, port);
        if (port) {
            EXPECT_EQ(vids, (std::vector<u16>{1, 10, 20}));
            // The records come in VID order, so the first one is VID 1, the default PVID.
            EXPECT_EQ(flags[0] & BRIDGE_VLAN_INFO_PVID, BRIDGE_VLAN_INFO_PVID);
            EXPECT_EQ(flags[1], BRIDGE_VLAN_INFO_UNTAGGED);
        } else {
            EXPECT_FALSE(vids.empty()) << "the bridge's own entries, master-only ones too";
        }
    }
}

}  // namespace
}  // namespace brtest

namespace brtest {
namespace {

// A buffer with exactly room bytes of room.
sk_buff* room_skb(unsigned room)
{
    sk_buff* skb = alloc_skb(room, GFP_KERNEL);
    // alloc_skb may round the size up, so the surplus is reserved away. If a request for 100 bytes
    // left 192 of tailroom, 92 would be skipped.
    skb_reserve(skb, skb_tailroom(skb) - int(room));
    return skb;
}

TEST(bridge_link_kind, fills_fit_their_sizes_and_a_cut_buffer_keeps_nothing_half_written)
{
    bridge b;
    port_nic p1{1};
    EXPECT_EQ(b.add(p1), 0);
    // The callbacks are called directly below, with no request path to take RTNL for them.
    rtnl lock;
    net_bridge_port* p = b.port(p1);
    // The kind's data and the port data fit the sizes asked for.
    for (bool port : {false, true}) {
        const size_t size = port ? br_link_ops.slave_info_size(b.dev, p1.dev) : br_link_ops.link_info_size(b.dev);
        // The 64 spare bytes let a size that is too small show up in the length comparison instead
        // of as a failed fill.
        sk_buff* skb = alloc_skb(unsigned(size) + 64, GFP_KERNEL);
        const int err = port ? br_link_ops.put_slave_info(skb, b.dev, p1.dev) : br_link_ops.put_link_info(skb, b.dev);
        EXPECT_EQ(err, 0);
        EXPECT_LE(skb->len, size) << (port ? "port" : "bridge");
        kfree_skb(skb);
    }
    // A bridge-family link message cut anywhere: -EMSGSIZE and an empty
    // buffer.
    sk_buff* full = alloc_skb(8192, GFP_KERNEL);
    ASSERT_EQ(br_fill_ifinfo(full, p, 0, 0, RTM_NEWLINK, 0, RTEXT_FILTER_BRVLAN_COMPRESSED, p1.dev), 0);
    // The length of the complete message; the loop tries the sizes below it.
    const unsigned whole = full->len;
    kfree_skb(full);
    // Netlink pads to four bytes, so steps of four meet the places where a piece can end. The last
    // room tried is one step short of the whole message.
    for (unsigned room = 0; room < whole; room += 4) {
        sk_buff* skb = room_skb(room);
        EXPECT_EQ(br_fill_ifinfo(skb, p, 0, 0, RTM_NEWLINK, 0, RTEXT_FILTER_BRVLAN_COMPRESSED, p1.dev), -EMSGSIZE)
            << room;
        // The message header has to go as well, not just the attribute that did not fit.
        EXPECT_EQ(skb->len, 0u) << room;
        kfree_skb(skb);
    }
}

TEST(bridge_link_kind, a_statistics_block_resumes_after_the_records_sent)
{
    bridge b;
    port_nic p1{1};
    EXPECT_EQ(b.add(p1), 0);
    rtnl lock;
    bool changed = false;
    for (u16 vid : {10, 20, 30})
        EXPECT_EQ(nbp_vlan_add(b.port(p1), vid, 0, &changed, nullptr), 0);
    // The block is the first attribute in the buffer and the VLAN records lie inside it. An empty
    // buffer gives an empty list.
    auto vids_of = [](sk_buff* skb) {
        std::vector<u16> v;
        auto top = nl_attrs(skb->data, skb->len);
        if (!top.empty())
            for (auto& a : nl_attrs(top[0].data))
                if (a.type == BRIDGE_XSTATS_VLAN) {
                    bridge_vlan_xstats x;
                    std::memcpy(&x, a.data.data(), sizeof x);
                    v.push_back(x.vid);
                }
        return v;
    };
    // Room for the block and two VLAN records (VIDs 1 and 10) only.
    const unsigned room = 4 + 2 * 44 + 8;
    sk_buff* skb = room_skb(room);
    int idx = 0;
    EXPECT_EQ(br_link_ops.put_link_xstats(skb, p1.dev, &idx, IFLA_STATS_LINK_XSTATS_SLAVE), -EMSGSIZE);
    // The index counts from one and names the record to start with next. Unlike a link message, a
    // block that ran out of room keeps the records already written.
    EXPECT_EQ(idx, 3) << "the third record did not fit";
    EXPECT_EQ(vids_of(skb), (std::vector<u16>{1, 10}));
    kfree_skb(skb);
    skb = alloc_skb(4096, GFP_KERNEL);
    // Called with idx still at 3, so VIDs 1 and 10 are passed over.
    EXPECT_EQ(br_link_ops.put_link_xstats(skb, p1.dev, &idx, IFLA_STATS_LINK_XSTATS_SLAVE), 0);
    // Back to 0 once the block is complete, so the next call starts from the first record.
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(vids_of(skb), (std::vector<u16>{20, 30}));
    kfree_skb(skb);
    // The whole block fits its size; other kinds have none.
    skb = alloc_skb(4096, GFP_KERNEL);
    EXPECT_EQ(br_link_ops.put_link_xstats(skb, p1.dev, &idx, IFLA_STATS_LINK_XSTATS_SLAVE), 0);
    EXPECT_LE(skb->len, br_link_ops.link_xstats_size(p1.dev, IFLA_STATS_LINK_XSTATS_SLAVE));
    kfree_skb(skb);
    // 7 is neither of the two statistics attributes the kind knows: its size is zero and its fill
    // is refused.
    EXPECT_EQ(br_link_ops.link_xstats_size(b.dev, 7), 0u);
    int zero = 0;
    sk_buff* other = alloc_skb(256, GFP_KERNEL);
    EXPECT_EQ(br_link_ops.put_link_xstats(other, b.dev, &zero, 7), -EINVAL);
    EXPECT_EQ(br_link_ops.put_link_xstats(other, b.dev, &zero, IFLA_STATS_LINK_XSTATS_SLAVE), 0);
    EXPECT_EQ(other->len, 0u) << "the bridge is no port";
    kfree_skb(other);
}

TEST(bridge_link_kind, a_family_part_past_the_attribute_length_limit_is_not_sent_cut)
{
    // 2399 VLANs mapped to tunnel ids that do not follow each other take
    // 28 bytes each in the family part: more than one attribute can hold.
    bridge b;
    port_nic p1{1};
    EXPECT_EQ(b.add(p1), 0);
    rtnl lock;
    net_bridge_port* p = b.port(p1);
    // The tunnel map is part of the message only while the port has this flag.
    p->flags |= BR_VLAN_TUNNEL;
    bool changed = false;
    for (u16 vid = 2; vid <= 2400; vid++) {
        ASSERT_EQ(nbp_vlan_add(p, vid, 0, &changed, nullptr), 0);
        // Neighbouring VIDs get ids ten apart (20, 30, 40), so no two join into a range. 2399
        // records of 28 bytes make 67,172 bytes, while an attribute's 16-bit length ends at
        // 65,535.
        ASSERT_EQ(nbp_vlan_tunnel_info_add(p, vid, u32(vid) * 10), 0);
    }
    // The buffer is far larger than the message, so the failure comes from the length limit and
    // not from lack of room.
    sk_buff* skb = alloc_skb(256 * 1024, GFP_KERNEL);
    EXPECT_EQ(br_fill_ifinfo(skb, p, 0, 0, RTM_NEWLINK, 0, RTEXT_FILTER_BRVLAN_COMPRESSED, p1.dev), -EMSGSIZE);
    EXPECT_EQ(skb->len, 0u) << "nothing of the message is left";
    kfree_skb(skb);
    // With fewer mappings the family part fits and is whole.
    for (u16 vid = 1000; vid <= 2400; vid++)
        EXPECT_EQ(nbp_vlan_tunnel_info_delete(p, vid), 0);
    skb = alloc_skb(256 * 1024, GFP_KERNEL);
    ASSERT_EQ(br_fill_ifinfo(skb, p, 0, 0, RTM_NEWLINK, 0, RTEXT_FILTER_BRVLAN_COMPRESSED, p1.dev), 0);
    size_t tunnels = 0;
    for (auto& a : nl_attrs(skb->data + NLMSG_HDRLEN + sizeof(ifinfomsg), skb->len - NLMSG_HDRLEN - sizeof(ifinfomsg)))
        if (a.type == IFLA_AF_SPEC)
            for (auto& f : nl_attrs(a.data))
                tunnels += f.type == IFLA_BRIDGE_VLAN_TUNNEL_INFO;
    // VIDs 2 to 999 keep their mapping: 998 records, 27,944 bytes.
    EXPECT_EQ(tunnels, 998u);
    kfree_skb(skb);
}

TEST(bridge_link_kind, a_statistics_block_stops_below_the_attribute_length_limit)
{
    // 2000 VLAN records take 88,000 bytes: more than one attribute can
    // hold. The block ends whole before 65535 bytes (with room for the
    // statistics attribute around it) and the rest comes in the next.
    bridge b;
    port_nic p1{1};
    EXPECT_EQ(b.add(p1), 0);
    rtnl lock;
    bool changed = false;
    for (u16 vid = 2; vid <= 2000; vid++)
        ASSERT_EQ(nbp_vlan_add(b.port(p1), vid, 0, &changed, nullptr), 0);
    std::vector<u16> seen;
    // Checks one buffer and appends its VIDs to seen, which gathers both parts for the comparison
    // at the end.
    auto take = [&](sk_buff* skb) {
        ASSERT_GE(skb->len, 4u);
        u16 block_len;
        // The first two bytes of an attribute are its length, header included.
        std::memcpy(&block_len, skb->data, 2);
        EXPECT_EQ(block_len, skb->len) << "the block's length covers what it holds";
        // The 4 added bytes are the header of the statistics attribute that goes around the block.
        EXPECT_LE(skb->len + 4, 0xffffu);
        for (auto& a : nl_attrs(skb->data + 4, skb->len - 4))
            if (a.type == BRIDGE_XSTATS_VLAN) {
                bridge_vlan_xstats x;
                std::memcpy(&x, a.data.data(), sizeof x);
                seen.push_back(x.vid);
            }
    };
    int idx = 0;
    sk_buff* skb = alloc_skb(256 * 1024, GFP_KERNEL);
    // The buffer has room for all the records; the block stops at the length limit, with the same
    // code as for a full buffer.
    EXPECT_EQ(br_link_ops.put_link_xstats(skb, p1.dev, &idx, IFLA_STATS_LINK_XSTATS_SLAVE), -EMSGSIZE);
    take(skb);
    kfree_skb(skb);
    // After n records sent, idx is n + 1.
    EXPECT_EQ(size_t(idx), seen.size() + 1) << "resumes at the first record not sent";
    skb = alloc_skb(256 * 1024, GFP_KERNEL);
    EXPECT_EQ(br_link_ops.put_link_xstats(skb, p1.dev, &idx, IFLA_STATS_LINK_XSTATS_SLAVE), 0);
    take(skb);
    kfree_skb(skb);
    EXPECT_EQ(idx, 0);
    // VID 1 from joining the bridge and the 1999 added above. Together with the loop below this
    // shows no record lost or repeated at the cut.
    ASSERT_EQ(seen.size(), 2000u);
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i], u16(i + 1));
}

}  // namespace
}  // namespace brtest
