// The "vlan" link kind through its operations as routing netlink calls
// them: every refusal of the attribute check with its message, new links
// with and without each needed attribute, the MTU limit over a MACsec
// device, the size and the description of a device with both maps read
// back, and the description fed back in.
#include <algorithm>
#include <functional>

#include <orvek/if_vlan_abi.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink_abi.h>

#include "vlan_support.h"

using namespace vlantest;

namespace {

// Attributes laid out as a message carries them.
struct attrs {
    std::vector<u8> b;
    void put(u16 type, const void* p, size_t n)
    {
        // The position is kept as an offset because resize may move the buffer. The header records
        // the length without padding, while the space taken is rounded up to 4 bytes and
        // zero-filled: a 2-byte value has length 6 and takes 8 bytes, a 6-byte address has length
        // 10 and takes 12.
        size_t at = b.size();
        b.resize(at + size_t(nla_total_size(int(n))), 0);
        nlattr h = {u16(NLA_HDRLEN + n), type};
        std::memcpy(&b[at], &h, sizeof h);
        std::memcpy(&b[at + NLA_HDRLEN], p, n);
    }
    void u16_(u16 type, u16 v) { put(type, &v, 2); }
    // The protocol travels in network byte order, unlike the VID, which u16_ writes in host order.
    void be16_(u16 type, u16 v)
    {
        be16 x = cpu_to_be16(v);
        put(type, &x, 2);
    }
    void flags(u32 f, u32 mask)
    {
        ifla_vlan_flags r = {f, mask};
        put(IFLA_VLAN_FLAGS, &r, sizeof r);
    }
    // A map list of (from, to) mappings; bad_len gives the first mapping a
    // payload one byte short.
    void map(u16 type, std::vector<std::pair<u32, u32>> m, bool bad_len = false)
    {
        attrs inner;
        for (auto [from, to] : m) {
            ifla_vlan_qos_mapping r = {from, to};
            // inner is empty only before the first mapping, so just that one is shortened. With 7
            // bytes of payload its length is 11 instead of 12, and both round up to 12, so the
            // mappings after it stay where they belong and remain well formed.
            inner.put(IFLA_VLAN_QOS_MAPPING, &r, bad_len && inner.b.empty() ? sizeof r - 1 : sizeof r);
        }
        put(type, inner.b.data(), inner.b.size());
    }
};

// The attribute tables rtnetlink hands the link kind: the link attributes,
// and the VLAN attributes parsed by the kind's policy.
struct tables {
    // The entries of tb and data point into these two buffers. Fill them before parse, and keep
    // the object alive and unchanged for as long as the tables are used. An attribute that was not
    // put in stays null in its table.
    attrs link, vlan;
    bool no_vlan = false;
    nlattr* tb[IFLA_MAX + 1] = {};
    nlattr* data[IFLA_VLAN_MAX + 1] = {};
    netlink_ext_ack ack{};
    nlattr** parse()
    {
        // The link attributes are parsed without a policy, so an address of the wrong length gets
        // through to the link kind's own check. The VLAN attributes go through the kind's policy
        // and may leave a message in ack.
        EXPECT_EQ(__nla_parse(tb, IFLA_MAX, reinterpret_cast<const nlattr*>(link.b.data()), int(link.b.size()), nullptr,
                              nla_validate_liberal, nullptr),
                  0);
        // A null table stands for a request without any VLAN attributes, which differs from a
        // table with no entry set.
        if (no_vlan)
            return nullptr;
        EXPECT_EQ(__nla_parse(data, IFLA_VLAN_MAX, reinterpret_cast<const nlattr*>(vlan.b.data()), int(vlan.b.size()),
                              vlan_link_ops.attr_policy, nla_validate_liberal, &ack),
                  0);
        return data;
    }
    int validate()
    {
        nlattr** d = parse();
        return vlan_link_ops.check_attrs(tb, d, &ack);
    }
    std::string msg() const { return ack._msg ? ack._msg : ""; }
};

TEST(vlan_netlink, validate_refuses_in_order_with_each_message)
{
    const u8 multicast[6] = {1, 0, 0x5e, 0, 0, 1}, zero[6] = {}, good[6] = {2, 0, 0, 0, 0, 9}, short_[5] = {2};
    // Several rows carry two faults and so fix the order of the checks by the error that is
    // reported. Each fill works on a fresh tables object, and the expected message is empty when
    // the check accepts.
    struct row {
        const char* what;
        std::function<void(tables&)> fill;
        int err;
        const char* msg;
    } rows[] = {
        {"5-byte address",
         [&](tables& t) {
             t.link.put(IFLA_ADDRESS, short_, 5);
             t.vlan.u16_(IFLA_VLAN_ID, 5);
         },
         -EINVAL, "8021q: Invalid link address"},
        {"multicast address",
         [&](tables& t) {
             // The VLAN attributes are missing too, yet the address error is expected, so the
             // address is checked first.
             t.link.put(IFLA_ADDRESS, multicast, 6);
             t.no_vlan = true;
         },
         -EADDRNOTAVAIL, "8021q: Invalid link address"},
        {"zero address",
         [&](tables& t) {
             t.link.put(IFLA_ADDRESS, zero, 6);
             t.vlan.u16_(IFLA_VLAN_ID, 5);
         },
         -EADDRNOTAVAIL, "8021q: Invalid link address"},
        {"no VLAN attributes",
         [&](tables& t) {
             t.link.put(IFLA_ADDRESS, good, 6);
             t.no_vlan = true;
         },
         -EINVAL, "8021q: VLAN properties not specified"},
        {"protocol 0x9100",
         [](tables& t) {
             // VID 4095 would be refused as well, so the protocol has to be checked before the
             // VID.
             t.vlan.be16_(IFLA_VLAN_PROTOCOL, 0x9100);
             t.vlan.u16_(IFLA_VLAN_ID, 4095);
         },
         -EPROTONOSUPPORT, "8021q: Invalid VLAN protocol"},
        {"VID 4095",
         [](tables& t) {
             t.vlan.be16_(IFLA_VLAN_PROTOCOL, 0x88a8);
             t.vlan.u16_(IFLA_VLAN_ID, 4095);
         },
         -ERANGE, "8021q: Invalid VLAN id"},
        {"VID 65535", [](tables& t) { t.vlan.u16_(IFLA_VLAN_ID, 0xffff); }, -ERANGE, "8021q: Invalid VLAN id"},
        {"flag bit 5 set",
         [](tables& t) {
             t.vlan.u16_(IFLA_VLAN_ID, 1);
             t.vlan.flags(0x20, 0x20);
         },
         -EINVAL, "8021q: Invalid VLAN flags"},
        {"bad ingress mapping",
         [](tables& t) {
             // 0x20 & 0x1f is 0, so the unknown flag lies outside the mask and passes. Both maps
             // are malformed, and the ingress one has to be reported.
             t.vlan.flags(0x20, 0x1f);
             t.vlan.map(IFLA_VLAN_INGRESS_QOS, {{1, 2}}, true);
             t.vlan.map(IFLA_VLAN_EGRESS_QOS, {{1, 2}}, true);
         },
         -ERANGE, "8021q: Invalid ingress QOS map"},
        {"bad egress mapping",
         [](tables& t) {
             t.vlan.map(IFLA_VLAN_INGRESS_QOS, {{1, 2}});
             t.vlan.map(IFLA_VLAN_EGRESS_QOS, {{3, 4}, {1, 2}}, true);
         },
         -ERANGE, "8021q: Invalid egress QOS map"},
        {"all good",
         [&](tables& t) {
             t.link.put(IFLA_ADDRESS, good, 6);
             t.vlan.be16_(IFLA_VLAN_PROTOCOL, 0x8100);
             // 4094 is the highest VID accepted, next to the refused 4095 above. Flags 0xff pass
             // because the mask 0x1f leaves only known bits.
             t.vlan.u16_(IFLA_VLAN_ID, 4094);
             t.vlan.flags(0xff, 0x1f);
             t.vlan.map(IFLA_VLAN_INGRESS_QOS, {{7, 70}});
             t.vlan.map(IFLA_VLAN_EGRESS_QOS, {{17, 5}});
         },
         0, ""},
    };
    for (auto& r : rows) {
        tables t;
        r.fill(t);
        EXPECT_EQ(t.validate(), r.err) << r.what;
        EXPECT_EQ(t.msg(), r.msg) << r.what;
    }
}

class VlanNewlink : public ::testing::Test {
protected:
    net_device* real = nullptr;
    // Holds just the devices that were registered. TearDown deletes them before the real device
    // they sit on; a device whose creation failed is never entered here and is freed on the
    // failure path.
    std::vector<net_device*> made;
    void SetUp() override { real = add_real("nlreal0"); }
    void TearDown() override
    {
        for (net_device* d : made)
            del_vlan(d);
        del_real(real);
    }
    // A new link of the kind as rtnetlink makes one: the device allocated
    // and set up by the kind, named, its MTU from the attribute if given.
    int newlink(tables& t, const char* name, net_device** out = nullptr)
    {
        // The steps depend on their order: the attribute check runs before anything is allocated,
        // and the MTU is stored in the device before create_link_dev, which has to judge it
        // against the real device's limit. If the check refuses, no device exists and out is not
        // written. If creation fails, the device goes to the caller through out, or is freed here
        // when out is null.
        nlattr** d = t.parse();
        rtnl_held held;
        int err = vlan_link_ops.check_attrs(t.tb, d, &t.ack);
        if (err)
            return err;
        net_device* dev =
            alloc_netdev_mqs(int(vlan_link_ops.private_size), name, NET_NAME_USER, vlan_link_ops.setup_link_dev, 1, 1);
        dev_net_set(dev, &init_net);
        dev->rtnl_link_ops = &vlan_link_ops;
        if (t.tb[IFLA_MTU])
            dev->mtu = nla_get_u32(t.tb[IFLA_MTU]);
        err = vlan_link_ops.create_link_dev(&init_net, dev, t.tb, d, &t.ack);
        if (err) {
            if (out)
                *out = dev;  // the caller reads it, then frees it
            else
                free_netdev(dev);
            return err;
        }
        made.push_back(dev);
        if (out)
            *out = dev;
        return 0;
    }
    void link_to(tables& t, int ifindex)
    {
        u32 i = u32(ifindex);
        t.link.put(IFLA_LINK, &i, 4);
    }
};

TEST_F(VlanNewlink, each_missing_or_wrong_attribute_is_refused)
{
    struct row {
        const char* what;
        std::function<void(tables&)> fill;
        int err;
        const char* msg;
    } rows[] = {
        {"no VID",
         [&](tables& t) {
             link_to(t, real->ifindex);
             t.vlan.be16_(IFLA_VLAN_PROTOCOL, 0x8100);
         },
         -EINVAL, "8021q: VLAN id not specified"},
        {"no link", [](tables& t) { t.vlan.u16_(IFLA_VLAN_ID, 5); }, -EINVAL, "8021q: link not specified"},
        {"no such link",
         [](tables& t) {
             t.vlan.u16_(IFLA_VLAN_ID, 5);
             u32 i = 999999;
             t.link.put(IFLA_LINK, &i, 4);
         },
         -ENODEV, "8021q: link does not exist"},
        {"MTU above the real device's",
         [&](tables& t) {
             link_to(t, real->ifindex);
             t.vlan.u16_(IFLA_VLAN_ID, 5);
             // One above the real device's MTU is the smallest value that must fail. This refusal
             // comes with an error code but no message.
             u32 m = real->mtu + 1;
             t.link.put(IFLA_MTU, &m, 4);
         },
         -EINVAL, ""},
    };
    for (auto& r : rows) {
        tables t;
        r.fill(t);
        // All rows can use one name because each of them fails and leaves no registered device
        // behind.
        EXPECT_EQ(newlink(t, "nlreal0.5"), r.err) << r.what;
        EXPECT_EQ(t.msg(), r.msg) << r.what;
    }
    EXPECT_TRUE(take_calls(real).empty());
}

TEST_F(VlanNewlink, over_a_macsec_device_the_maximum_mtu_leaves_room_for_the_tag)
{
    real->priv_flags |= IFF_MACSEC;
    // The limit is the real device's 1500 less 4 bytes for the VLAN tag, 1496. Without an MTU
    // attribute the new device gets that limit as its MTU; an attribute of 1496 is accepted and
    // 1497 is refused.
    struct {
        const char* name;
        u32 mtu;  // 0: no MTU attribute
        int err;
        unsigned want;
    } rows[] = {
        {"nlms.5", 0, 0, 1496},
        {"nlms.6", 1496, 0, 1496},
        {"nlms.7", 1497, -EINVAL, 0},
        {"nlms.8", 1500, -EINVAL, 0},
    };
    // Accepted devices stay registered until TearDown, so each row needs its own VID as well as
    // its own name.
    u16 vid = 5;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tables t;
        link_to(t, real->ifindex);
        t.vlan.u16_(IFLA_VLAN_ID, vid++);
        if (r.mtu)
            t.link.put(IFLA_MTU, &r.mtu, 4);
        net_device* dev = nullptr;
        int err = newlink(t, r.name, &dev);
        EXPECT_EQ(err, r.err);
        if (err) {
            // Passing &dev made this test the owner of the device that could not be created.
            free_netdev(dev);
            continue;
        }
        if (!r.err) {
            EXPECT_EQ(dev->mtu, r.want);
        }
        EXPECT_NE(dev->macsec_ops, nullptr);
    }
}

TEST_F(VlanNewlink, a_failed_registration_frees_the_egress_mappings_made_and_their_count)
{
    tables first;
    link_to(first, real->ifindex);
    first.vlan.u16_(IFLA_VLAN_ID, 5);
    ASSERT_EQ(newlink(first, "nlsame"), 0);
    tables t;
    link_to(t, real->ifindex);
    // VID 6 is free, so the name is the only conflict, and it shows up after the egress mappings
    // have been made. That is what puts the cleanup to work.
    t.vlan.u16_(IFLA_VLAN_ID, 6);
    t.vlan.map(IFLA_VLAN_EGRESS_QOS, {{1, 2}, {9, 3}});
    net_device* dev = nullptr;
    EXPECT_EQ(newlink(t, "nlsame", &dev), -EEXIST);  // the name is taken
    ASSERT_NE(dev, nullptr);
    for (auto* pm : vlan_dev_priv_of(dev)->egress_priority_map)
        EXPECT_EQ(pm, nullptr);
    // Its description names no mapping either: the count went with them.
    EXPECT_EQ(vlan_dev_priv_of(dev)->nr_egress_mappings, 0u);
    // 28 bytes is the size without maps: 8 for the protocol, 8 for the VID and 12 for the flags
    // record. Two mappings still counted would add 8 + 2 * 12 and give 60.
    EXPECT_EQ(vlan_link_ops.link_info_size(dev), 28u);
    free_netdev(dev);
}

TEST_F(VlanNewlink, the_description_reads_back_what_was_made_and_is_refused_when_fed_back)
{
    const u32 mtu = 1400;
    tables t;
    link_to(t, real->ifindex);
    t.link.put(IFLA_MTU, &mtu, 4);
    t.vlan.be16_(IFLA_VLAN_PROTOCOL, 0x88a8);
    t.vlan.u16_(IFLA_VLAN_ID, 300);
    // A new device starts with header reordering on. The mask covers that flag but the value
    // leaves it out, so it is cleared while the other two are set.
    t.vlan.flags(VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING,
                 VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING | VLAN_FLAG_REORDER_HDR);
    // A zero mapping in each list (PCP 2 to priority 0, priority 4 to PCP
    // 0) is no entry of the description.
    t.vlan.map(IFLA_VLAN_INGRESS_QOS, {{6, 60}, {1, 10}, {2, 0}});
    // Priorities 17, 1 and 33 all have 1 in their low four bits and so share one bucket, which
    // makes the description walk a chain of several entries.
    t.vlan.map(IFLA_VLAN_EGRESS_QOS, {{17, 5}, {1, 7}, {4, 0}, {33, 1}});
    net_device* dev = nullptr;
    ASSERT_EQ(newlink(t, "nl.300", &dev), 0) << t.msg();
    EXPECT_EQ(dev->mtu, mtu);
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    EXPECT_EQ(vlan->vlan_proto, cpu_to_be16(ETH_P_8021AD));
    EXPECT_EQ(vlan->flags, VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING);  // reorder header cleared by the mask

    size_t size = vlan_link_ops.link_info_size(dev);
    // With two ingress and three egress mappings this is 28 + 32 + 44 = 104. It is an upper bound:
    // each list is counted with 8 bytes of overhead where its header takes 4, so the description
    // written below comes to 96.
    EXPECT_EQ(size, 28u + (8 + 12 * vlan->nr_ingress_mappings) + (8 + 12 * vlan->nr_egress_mappings));
    sk_buff* skb = alloc_skb(unsigned(size) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(vlan_link_ops.put_link_info(skb, dev), 0);
    EXPECT_LE(skb->len, size);

    nlattr* back[IFLA_VLAN_MAX + 1] = {};
    ASSERT_EQ(__nla_parse(back, IFLA_VLAN_MAX, reinterpret_cast<const nlattr*>(skb->data), int(skb->len),
                          vlan_link_ops.attr_policy, nla_validate_liberal, nullptr),
              0);
    ASSERT_NE(back[IFLA_VLAN_PROTOCOL], nullptr);
    EXPECT_EQ(be16_to_cpu(be16(nla_get_u16(back[IFLA_VLAN_PROTOCOL]))), 0x88a8);
    EXPECT_EQ(nla_get_u16(back[IFLA_VLAN_ID]), 300);
    ASSERT_NE(back[IFLA_VLAN_FLAGS], nullptr);
    auto* f = static_cast<const ifla_vlan_flags*>(nla_data(back[IFLA_VLAN_FLAGS]));
    EXPECT_EQ(f->flags, u32(VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING));
    EXPECT_EQ(f->mask, 0xffffffffu);
    auto mappings = [](const nlattr* list) {
        std::vector<std::pair<u32, u32>> m;
        const nlattr* a;
        int rem;
        nla_for_each_nested(a, list, rem) {
            EXPECT_EQ(nla_type(a), IFLA_VLAN_QOS_MAPPING);
            auto* r = static_cast<const ifla_vlan_qos_mapping*>(nla_data(a));
            m.push_back({r->from, r->to});
        }
        return m;
    };
    ASSERT_NE(back[IFLA_VLAN_INGRESS_QOS], nullptr);
    // The ingress list was given as 6, 1, 2 and reads back by ascending PCP, so its order is
    // compared as it stands. The egress entries are sorted first, since their order within a
    // bucket is not part of what is checked.
    EXPECT_EQ(mappings(back[IFLA_VLAN_INGRESS_QOS]), (std::vector<std::pair<u32, u32>>{{1, 10}, {6, 60}}));
    ASSERT_NE(back[IFLA_VLAN_EGRESS_QOS], nullptr);
    auto egress = mappings(back[IFLA_VLAN_EGRESS_QOS]);
    std::sort(egress.begin(), egress.end());
    EXPECT_EQ(egress, (std::vector<std::pair<u32, u32>>{{1, 7}, {17, 5}, {33, 1}}));

    // Fed back, the description passes the attribute check (flags AND mask
    // are known flags) but the change refuses its all-ones mask, leaving the
    // device as it was.
    netlink_ext_ack ack{};
    nlattr* tb[IFLA_MAX + 1] = {};
    EXPECT_EQ(vlan_link_ops.check_attrs(tb, back, &ack), 0);
    {
        rtnl_held held;
        EXPECT_EQ(vlan_link_ops.change_link_dev(dev, tb, back, &ack), -EINVAL);
    }
    EXPECT_EQ(vlan->flags, VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING);
    // The entries of back point into this buffer, so it can be freed only after the last use of
    // them.
    kfree_skb(skb);

    // Without flags there is no flags record, and without maps no lists.
    tables plain;
    link_to(plain, real->ifindex);
    plain.vlan.u16_(IFLA_VLAN_ID, 301);
    // Clearing the one flag that is on by default leaves the flags at 0. The size below is still
    // 28, as room for the flags record is counted even when the record is left out, while the
    // description itself takes 8 + 8 = 16 bytes.
    plain.vlan.flags(0, VLAN_FLAG_REORDER_HDR);
    ASSERT_EQ(newlink(plain, "nl.301", &dev), 0);
    EXPECT_EQ(vlan_link_ops.link_info_size(dev), 28u);
    skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_EQ(vlan_link_ops.put_link_info(skb, dev), 0);
    EXPECT_EQ(skb->len, 16u);  // protocol and VID
    kfree_skb(skb);
    // A buffer too small for the description: -EMSGSIZE.
    skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // Uses up the tail room except for 12 bytes. The protocol takes 8 of them, and the 4 left
    // cannot hold the 8 bytes of the VID, so the failure comes in the middle of the description.
    skb_put(skb, unsigned(skb_tailroom(skb) - 12));  // room for the protocol only
    EXPECT_EQ(vlan_link_ops.put_link_info(skb, dev), -EMSGSIZE);
    kfree_skb(skb);
}

}  // namespace
