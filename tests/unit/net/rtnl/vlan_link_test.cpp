// The "vlan" link kind over routing-netlink sockets: a new link with
// protocol, flags and both maps read back from the dump, every refusal of
// validation and creation with its extended message, the default and the
// bounded MTU, a change, the fill output fed back (its all-ones flags mask
// is refused), and deletion dropping the VID of the real device.
#include <orvek/if_vlan.h>
#include <orvek/if_vlan_abi.h>

#include "rtnl_fixture.h"

using namespace rtnltest;

namespace {

// One attribute's bytes (header, payload, padding).
std::vector<u8> nla(u16 type, const void* p, size_t n)
{
    std::vector<u8> out(4);
    // The length counts header and payload but not padding. The five bytes of "vlan" with its NUL
    // give a length of 9 in a buffer of 12 bytes.
    u16 h[2] = {u16(4 + n), type};
    std::memcpy(out.data(), h, 4);
    const u8* c = static_cast<const u8*>(p);
    // An empty nest may pass a null pointer with n 0; the insertion then adds nothing and only the
    // header is sent.
    out.insert(out.end(), c, c + n);
    while (out.size() % 4)
        out.push_back(0);
    return out;
}
// A nest, flagged as one.
std::vector<u8> nla(u16 type, const std::vector<u8>& inner)
{
    // The inner stream is already padded to a multiple of 4, so a nest needs no padding of its
    // own.
    return nla(u16(type | NLA_F_NESTED), inner.data(), inner.size());
}
// Each part is a whole padded attribute, so the header of the next one starts on a 4-byte boundary
// as netlink requires.
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Values go out in host byte order; a caller that needs network order, as for the VLAN protocol,
// converts first.
std::vector<u8> u16a(u16 type, u16 v) { return nla(type, &v, 2); }
std::vector<u8> u32a(u16 type, u32 v) { return nla(type, &v, 4); }
std::vector<u8> mapping(u32 from, u32 to)
{
    // The same entry serves both maps. For ingress it leads from a PCP to a packet priority, for
    // egress from a packet priority to a PCP.
    ifla_vlan_qos_mapping m{from, to};
    return nla(IFLA_VLAN_QOS_MAPPING, &m, sizeof m);
}
std::vector<u8> flags_attr(u32 flags, u32 mask)
{
    // The mask selects the bits to change and flags gives their new values, so flags 0 with mask
    // 0x4 clears that one bit and keeps the rest.
    ifla_vlan_flags f{flags, mask};
    return nla(IFLA_VLAN_FLAGS, &f, sizeof f);
}
// IFLA_LINKINFO of kind "vlan" with the given data (none when empty).
std::vector<u8> vlan_info(const std::vector<u8>& data, bool with_data = true)
{
    auto kind = nla(IFLA_INFO_KIND, "vlan", 5);
    // It is with_data that decides, not the size of data: an empty data with with_data set still
    // gives an IFLA_INFO_DATA nest, with nothing in it.
    return nla(IFLA_LINKINFO, with_data ? cat({kind, nla(IFLA_INFO_DATA, data)}) : kind);
}

// Gives each test a fresh NIC to stack VLAN devices on and one routing socket. Requests go through
// the socket, while the results are checked both in the dumped messages and directly in the device
// structures.
class VlanLink : public RtnlTest {
protected:
    // The real device under the VLAN devices. Its vlan_info is set while it carries a VID and null
    // again after the last one is gone, which the tests use to detect leftovers.
    net_device* real = nullptr;
    int fd = -1;
    void SetUp() override
    {
        RtnlTest::SetUp();
        // The tests use the pointer and its ifindex, so the number that replaces %d does not
        // matter to them.
        real = add_nic("vnic%d");
        fd = route_socket();
    }
    msg_builder newlink(const char* name, const std::vector<u8>& info, bool with_link = true)
    {
        // NLM_F_EXCL with NLM_F_CREATE makes this a pure creation: an existing link of that name
        // is refused instead of being changed.
        msg_builder m = link_req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        m.str(IFLA_IFNAME, name);
        if (with_link)
            m.u32a(IFLA_LINK, u32(real->ifindex));
        m.raw(info.data(), info.size());
        return m;
    }
    net_device* find(const char* name)
    {
        rtnl_lock();
        // The lookup needs the RTNL lock and takes no reference on the device. The pointer is good
        // only until the device is deleted, so look it up again after a deletion.
        net_device* d = __dev_get_by_name(&init_net, name);
        rtnl_unlock();
        return d;
    }
    // The VLAN data of the device's link message.
    std::vector<attr_view> vlan_data(const char* name)
    {
        net_device* d = find(name);
        EXPECT_NE(d, nullptr);
        // EXPECT_NE records the failure but does not stop, and the ASSERT macros cannot be used in
        // a function that returns a value. Hence the explicit returns before each pointer that is
        // needed further on.
        if (!d)
            return {};
        msg_builder get = link_req(RTM_GETLINK, NLM_F_REQUEST, d->ifindex);
        auto r = request(fd, get);
        // The request names one ifindex and is not a dump, so exactly one link message must come
        // back.
        EXPECT_EQ(r.size(), 1u);
        if (r.empty())
            return {};
        auto v = link_attrs(r[0]);
        const attr_view* link = find_attr(v, IFLA_LINK);
        EXPECT_NE(link, nullptr);
        if (link) {
            // IFLA_LINK of a VLAN device must name the real device below it.
            EXPECT_EQ(int(link->u32v()), real->ifindex);
        }
        const attr_view* li = find_attr(v, IFLA_LINKINFO);
        EXPECT_NE(li, nullptr);
        if (!li)
            return {};
        // Two nests are unwrapped: IFLA_LINKINFO holds the kind and IFLA_INFO_DATA, and the
        // attributes of the latter are what the caller gets. Without IFLA_INFO_DATA the result is
        // empty.
        auto inner = attrs(li->data.data(), li->data.size());
        EXPECT_EQ(find_attr(inner, IFLA_INFO_KIND)->str(), "vlan");
        const attr_view* data = find_attr(inner, IFLA_INFO_DATA);
        if (!data)
            return {};
        return attrs(data->data.data(), data->data.size());
    }
    ack del(const char* name)
    {
        net_device* d = find(name);
        // For an unknown name the request goes out with index 0, so the test sees an error in the
        // ack and not a null dereference.
        msg_builder m = link_req(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, d ? d->ifindex : 0);
        return ask(fd, m);
    }
};

// The nest must not be null and each entry must hold a full 8-byte mapping, as neither is checked
// here. The order of the message is kept, so comparisons with the result depend on order.
std::vector<std::pair<u32, u32>> mappings(const attr_view* nest)
{
    std::vector<std::pair<u32, u32>> out;
    for (auto& a : attrs(nest->data.data(), nest->data.size())) {
        ifla_vlan_qos_mapping m;
        std::memcpy(&m, a.data.data(), sizeof m);
        out.push_back({m.from, m.to});
    }
    return out;
}

TEST_F(VlanLink, a_new_link_with_protocol_flags_and_maps_reads_back_from_the_dump)
{
    // The VID is sent in host order but the protocol in network order. The egress entry from 2 to
    // PCP 0 is there to show that the dump leaves it out.
    auto data = cat({u16a(IFLA_VLAN_PROTOCOL, u16(cpu_to_be16(ETH_P_8021AD))), u16a(IFLA_VLAN_ID, 100),
                     flags_attr(0x5, 0x1f), nla(IFLA_VLAN_INGRESS_QOS, cat({mapping(3, 30), mapping(6, 60)})),
                     nla(IFLA_VLAN_EGRESS_QOS, cat({mapping(17, 5), mapping(2, 0)}))});
    msg_builder m = newlink("vnic0.100", vlan_info(data));
    ack a = ask(fd, m);
    // The rest of the test dereferences the new device, so a failed creation has to stop it here.
    ASSERT_EQ(a.error, 0) << a.msg;
    net_device* v = find("vnic0.100");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(is_vlan_dev(v));
    // The request has no IFLA_MTU, so the new device takes the MTU of the real one.
    EXPECT_EQ(v->mtu, real->mtu);
    EXPECT_EQ(vlan_dev_vlan_proto(v), cpu_to_be16(ETH_P_8021AD));
    EXPECT_NE(real->vlan_info, nullptr);

    auto d = vlan_data("vnic0.100");
    const attr_view* proto = find_attr(d, IFLA_VLAN_PROTOCOL);
    ASSERT_NE(proto, nullptr);
    // Compared as raw bytes, so that network order is checked whatever the byte order of the host.
    EXPECT_EQ(proto->data, (std::vector<u8>{0x88, 0xa8}));
    // The VID attribute is 16 bits wide, so only the low 16 bits of the value read count.
    EXPECT_EQ(find_attr(d, IFLA_VLAN_ID)->u32v() & 0xffff, 100u);
    const attr_view* fl = find_attr(d, IFLA_VLAN_FLAGS);
    ASSERT_NE(fl, nullptr);
    ifla_vlan_flags f;
    std::memcpy(&f, fl->data.data(), sizeof f);
    EXPECT_EQ(f.flags, 0x5u);
    // The dump reports the mask as all ones, not as the 0x1f that was sent at creation.
    EXPECT_EQ(f.mask, 0xffffffffu);
    EXPECT_EQ(mappings(find_attr(d, IFLA_VLAN_INGRESS_QOS)), (std::vector<std::pair<u32, u32>>{{3, 30}, {6, 60}}));
    // Only entries with a PCP are reported.
    EXPECT_EQ(mappings(find_attr(d, IFLA_VLAN_EGRESS_QOS)), (std::vector<std::pair<u32, u32>>{{17, 5}}));

    // The fill output fed back: its all-ones mask is refused.
    msg_builder change = link_req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, v->ifindex);
    // The flags value 0x5 was accepted at creation under mask 0x1f, so the refusal comes from the
    // extra bits of the mask alone.
    auto back = vlan_info(cat({flags_attr(f.flags, f.mask)}));
    change.raw(back.data(), back.size());
    EXPECT_EQ(ask(fd, change).error, -EINVAL);
    // A change with a proper mask clears the loose binding.
    msg_builder change2 = link_req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, v->ifindex);
    // Bit 0x4 is cleared and the others stay, which turns 0x5 into 0x1. Mapping priority 17 to PCP
    // 0 replaces its PCP 5, the last egress entry that was reported.
    auto ok = vlan_info(cat({flags_attr(0, 0x4), nla(IFLA_VLAN_EGRESS_QOS, mapping(17, 0))}));
    change2.raw(ok.data(), ok.size());
    EXPECT_EQ(ask(fd, change2).error, 0);
    d = vlan_data("vnic0.100");
    std::memcpy(&f, find_attr(d, IFLA_VLAN_FLAGS)->data.data(), sizeof f);
    EXPECT_EQ(f.flags, 0x1u);
    EXPECT_EQ(find_attr(d, IFLA_VLAN_EGRESS_QOS), nullptr) << "no egress entry with a PCP is left";

    EXPECT_EQ(del("vnic0.100").error, 0);
    EXPECT_EQ(find("vnic0.100"), nullptr);
    // The VID just deleted was the only one, so the real device gives up its VLAN data too. The
    // pointer v is stale from the deletion on.
    EXPECT_EQ(real->vlan_info, nullptr);
}

TEST_F(VlanLink, a_device_without_flags_has_no_flags_attribute)
{
    // Bit 0x1 is cleared explicitly. The flags of the device are then zero, and the dump leaves
    // out IFLA_VLAN_FLAGS instead of reporting a zero.
    auto data = cat({u16a(IFLA_VLAN_ID, 7), flags_attr(0, 0x1)});
    msg_builder m = newlink("vnic0.7", vlan_info(data));
    ASSERT_EQ(ask(fd, m).error, 0);
    auto d = vlan_data("vnic0.7");
    EXPECT_NE(find_attr(d, IFLA_VLAN_ID), nullptr);
    EXPECT_NE(find_attr(d, IFLA_VLAN_PROTOCOL), nullptr);
    EXPECT_EQ(find_attr(d, IFLA_VLAN_FLAGS), nullptr);
    // No map was configured, so its nest is absent rather than empty.
    EXPECT_EQ(find_attr(d, IFLA_VLAN_INGRESS_QOS), nullptr);
    EXPECT_EQ(del("vnic0.7").error, 0);
}

TEST_F(VlanLink, the_link_information_is_parsed_liberally)
{
    // Nests without the nest flag, and an attribute the kind does not
    // know, as older tools send them.
    auto data = cat({u16a(IFLA_VLAN_ID, 9), u32a(40, 0)});
    auto kind = nla(IFLA_INFO_KIND, "vlan", 5);
    // The pointer form of nla is used for both nests because the vector form would add
    // NLA_F_NESTED to the type.
    auto inner = cat({kind, nla(IFLA_INFO_DATA, data.data(), data.size())});
    auto info = nla(IFLA_LINKINFO, inner.data(), inner.size());
    msg_builder m = newlink("vnic0.9", info);
    ASSERT_EQ(ask(fd, m).error, 0);
    EXPECT_NE(find("vnic0.9"), nullptr);
    EXPECT_EQ(del("vnic0.9").error, 0);
}

TEST_F(VlanLink, refusals_name_their_reason)
{
    // Each row breaks one rule. The short mappings carry 4 bytes where a mapping takes 8. The
    // 5-byte address has the wrong length, while the 6-byte one has the right length but the
    // multicast bit set in its first byte, hence the different errors.
    struct {
        const char* what;
        std::vector<u8> info;
        // Whether IFLA_LINK names the real device. The row with a nonexistent link turns this off
        // and brings its own IFLA_LINK in extra, so the message never holds two.
        bool with_link;
        std::vector<u8> extra;  // attributes before the link info
        int err;
        // An empty text means that the message is not compared, as for the MTU row, which checks
        // the error alone. That row needs the MTU of the real device to be below 1504.
        const char* msg;
    } cases[] = {
        {"no VLAN properties", vlan_info({}, false), true, {}, -EINVAL, "8021q: VLAN properties not specified"},
        {"no VID", vlan_info(flags_attr(0, 1)), true, {}, -EINVAL, "8021q: VLAN id not specified"},
        {"no link", vlan_info(u16a(IFLA_VLAN_ID, 5)), false, {}, -EINVAL, "8021q: link not specified"},
        {"no such link", vlan_info(u16a(IFLA_VLAN_ID, 5)), false, u32a(IFLA_LINK, 32639), -ENODEV,
         "8021q: link does not exist"},
        {"another protocol", vlan_info(cat({u16a(IFLA_VLAN_ID, 5), u16a(IFLA_VLAN_PROTOCOL, u16(cpu_to_be16(0x0800)))})),
         true, {}, -EPROTONOSUPPORT, "8021q: Invalid VLAN protocol"},
        {"VID 4095", vlan_info(u16a(IFLA_VLAN_ID, 4095)), true, {}, -ERANGE, "8021q: Invalid VLAN id"},
        {"flag 0x20", vlan_info(cat({u16a(IFLA_VLAN_ID, 5), flags_attr(0x20, 0x20)})), true, {}, -EINVAL,
         "8021q: Invalid VLAN flags"},
        {"short ingress mapping", vlan_info(cat({u16a(IFLA_VLAN_ID, 5), nla(IFLA_VLAN_INGRESS_QOS, nla(1, "abcd", 4))})),
         true, {}, -ERANGE, "8021q: Invalid ingress QOS map"},
        {"short egress mapping", vlan_info(cat({u16a(IFLA_VLAN_ID, 5), nla(IFLA_VLAN_EGRESS_QOS, nla(1, "abcd", 4))})),
         true, {}, -ERANGE, "8021q: Invalid egress QOS map"},
        {"a 5-byte address", vlan_info(u16a(IFLA_VLAN_ID, 5)), true, nla(IFLA_ADDRESS, "\x02\0\0\0\x01", 5), -EINVAL,
         "8021q: Invalid link address"},
        {"a multicast address", vlan_info(u16a(IFLA_VLAN_ID, 5)), true, nla(IFLA_ADDRESS, "\x01\0\0\0\0\x01", 6),
         -EADDRNOTAVAIL, "8021q: Invalid link address"},
        {"MTU above the real device's", vlan_info(u16a(IFLA_VLAN_ID, 5)), true, u32a(IFLA_MTU, 1504),
         -EINVAL, ""},
    };
    // The rows share one real device, so each refusal must leave it as it was for the next row to
    // mean anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_builder m = link_req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        m.str(IFLA_IFNAME, "vbad0");
        if (c.with_link)
            m.u32a(IFLA_LINK, u32(real->ifindex));
        if (!c.extra.empty())
            m.raw(c.extra.data(), c.extra.size());
        m.raw(c.info.data(), c.info.size());
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.err);
        if (*c.msg) {
            EXPECT_EQ(a.msg, c.msg);
        }
        // A refused creation must undo whatever it had begun: no device of that name, and no VLAN
        // data on the real one.
        EXPECT_EQ(find("vbad0"), nullptr);
        EXPECT_EQ(real->vlan_info, nullptr) << "nothing is left behind";
    }
}

TEST_F(VlanLink, a_second_device_of_the_same_tag_is_refused)
{
    msg_builder m = newlink("vnic0.5", vlan_info(u16a(IFLA_VLAN_ID, 5)));
    ASSERT_EQ(ask(fd, m).error, 0);
    // The name differs from the first device's, so -EEXIST can only come from the tag, which is
    // protocol and VID together.
    msg_builder again = newlink("vdup0", vlan_info(u16a(IFLA_VLAN_ID, 5)));
    ack a = ask(fd, again);
    EXPECT_EQ(a.error, -EEXIST);
    EXPECT_EQ(a.msg, "8021q: VLAN device already exists");
    // The same VID of the other protocol is another device.
    msg_builder ad = newlink("vad0", vlan_info(cat({u16a(IFLA_VLAN_ID, 5),
                                                     u16a(IFLA_VLAN_PROTOCOL, u16(cpu_to_be16(ETH_P_8021AD)))})));
    EXPECT_EQ(ask(fd, ad).error, 0);
    // A VLAN device named "config" has no status file and cannot be.
    msg_builder config = newlink("config", vlan_info(u16a(IFLA_VLAN_ID, 6)));
    // VID 6 is free on the real device, so the name alone causes this refusal.
    EXPECT_EQ(ask(fd, config).error, -EINVAL);
    EXPECT_EQ(del("vnic0.5").error, 0);
    EXPECT_EQ(del("vad0").error, 0);
    // Two devices of different protocols shared the VLAN data, which may go only after both are
    // deleted.
    EXPECT_EQ(real->vlan_info, nullptr);
}

}  // namespace
