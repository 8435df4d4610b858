// Link messages: a test NIC described by get-link requests and dumps, read
// back by the protocol analyser; the notifications of device changes; the
// dump's filters and its resumption across a change of the device list.
#include <map>
#include <set>

#include <orvek/bpf_jit.h>
#include <orvek/etherdevice.h>

#include "rtnl_fixture.h"
#include "support/tshark.h"

namespace rtnltest {
namespace {

// The capture link type handed to tshark, which makes it decode the frames as netlink.
constexpr uint32_t LINK_NETLINK = 253;

class Link : public RtnlTest {
protected:
    // Attribute types in message order, so that a test can compare the layout and not just the
    // presence of attributes.
    std::vector<u16> types(const nl_msg& m)
    {
        std::vector<u16> t;
        for (auto& a : link_attrs(m))
            t.push_back(a.type);
        return t;
    }
    // Leaves out acknowledgements, end-of-dump markers and removed-link messages, so sizes and
    // counts refer to link descriptions alone.
    std::vector<nl_msg> links(const std::vector<nl_msg>& v)
    {
        std::vector<nl_msg> out;
        for (auto& m : v)
            if (m.h.nlmsg_type == RTM_NEWLINK)
                out.push_back(m);
        return out;
    }
};

TEST_F(Link, TheXdpNestNamesTheAttachedProgram)
{
    net_device* dev = add_nic();
    bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_XDP, nullptr);
    rtnl_lock();
    // Generic mode runs the program in the network core, so the test NIC needs no XDP support of
    // its own. Attaching and detaching are both done under the RTNL lock.
    ASSERT_EQ(dev_xdp_attach(dev, nullptr, nullptr, p, nullptr, XDP_FLAGS_SKB_MODE), 0);
    rtnl_unlock();
    int fd = route_socket();
    msg_builder get = link_req(RTM_GETLINK, NLM_F_REQUEST, dev->ifindex, 42);
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    auto v = link_attrs(r[0]);
    // The generic program's id, the attached mode 2 (generic) and, with
    // one program, its id again.
    u32 id = p->aux->id;
    // Three attributes in little-endian order: length 8, type 6 with the id; length 5, type 2 with
    // the single byte 2 and three bytes of padding; length 8, type 4 with the id. The ids start at
    // offsets 4 and 20 and are copied in below.
    std::vector<u8> want = {8, 0, 6, 0, 0, 0, 0, 0, 5, 0, 2, 0, 2, 0, 0, 0, 8, 0, 4, 0, 0, 0, 0, 0};
    std::memcpy(&want[4], &id, 4);
    std::memcpy(&want[20], &id, 4);
    EXPECT_EQ(find_attr(v, IFLA_XDP)->data, want);
    rtnl_lock();
    // The message length includes the 16-byte netlink header, while the size estimate covers only
    // what follows it.
    EXPECT_LE(r[0].h.nlmsg_len, 16 + if_nlmsg_size(dev, 0));
    // A null program with the same mode flag detaches, so the device goes back to the fixture with
    // nothing attached.
    EXPECT_EQ(dev_xdp_attach(dev, nullptr, nullptr, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
    rtnl_unlock();
}

TEST_F(Link, GetLinkDescribesTheDeviceInItsOrder)
{
    net_device* dev = add_nic();
    // Up in the stored state but never opened: reported down.
    dev->operstate = IF_OPER_UP;
    int fd = route_socket();
    msg_builder get = link_req(RTM_GETLINK, NLM_F_REQUEST, dev->ifindex, 41);
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    const nl_msg& m = r[0];
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(m.h.nlmsg_seq, 41u);
    // A reply to a single get is not part of a dump, so it must not carry the multipart flag.
    EXPECT_EQ(m.h.nlmsg_flags, 0);
    ifinfomsg h = link_hdr(m);
    EXPECT_EQ(h.ifi_index, dev->ifindex);
    EXPECT_EQ(h.ifi_type, ARPHRD_ETHER);
    EXPECT_EQ(h.ifi_change, 0u);
    // No master, alias, event, lower link, target or new ids, permanent
    // address, names or parent: the always-present rows in order, with the
    // built-in no-op discipline of a device never opened.
    const std::vector<u16> want = {
        IFLA_IFNAME, IFLA_TXQLEN, IFLA_OPERSTATE, IFLA_LINKMODE, IFLA_MTU, IFLA_MIN_MTU, IFLA_MAX_MTU,
        IFLA_GROUP, IFLA_PROMISCUITY, IFLA_ALLMULTI, IFLA_NUM_TX_QUEUES, IFLA_GSO_MAX_SEGS, IFLA_GSO_MAX_SIZE,
        IFLA_GRO_MAX_SIZE, IFLA_GSO_IPV4_MAX_SIZE, IFLA_GRO_IPV4_MAX_SIZE, IFLA_TSO_MAX_SIZE, IFLA_TSO_MAX_SEGS,
        IFLA_CARRIER, IFLA_QDISC, IFLA_CARRIER_CHANGES, IFLA_CARRIER_UP_COUNT, IFLA_CARRIER_DOWN_COUNT, IFLA_PROTO_DOWN,
        IFLA_MAP, IFLA_ADDRESS, IFLA_BROADCAST, IFLA_STATS64, IFLA_STATS, IFLA_XDP, IFLA_AF_SPEC,
        IFLA_DEVLINK_PORT,
    };
    // The whole sequence is compared, so an attribute that is missing, added or moved fails here
    // even if its value is right.
    EXPECT_EQ(types(m), want);
    auto v = link_attrs(m);
    EXPECT_EQ(find_attr(v, IFLA_IFNAME)->str(), dev->name);
    EXPECT_EQ(find_attr(v, IFLA_QDISC)->str(), "noop");
    EXPECT_EQ(find_attr(v, IFLA_MTU)->u32v(), 1500u);
    // The stored state was set to up above, so this value shows that the message reports a state
    // worked out from whether the device is running.
    EXPECT_EQ(find_attr(v, IFLA_OPERSTATE)->data, std::vector<u8>{IF_OPER_DOWN});
    // 200 bytes are 25 counters of 8 bytes, and the older form below is 96 bytes, or 24 counters
    // of 4.
    EXPECT_EQ(find_attr(v, IFLA_STATS64)->data.size(), 200u);
    EXPECT_EQ(find_attr(v, IFLA_STATS)->data.size(), 96u);
    EXPECT_EQ(find_attr(v, IFLA_MAP)->data.size(), 32u);
    EXPECT_EQ(find_attr(v, IFLA_ADDRESS)->data, std::vector<u8>(dev->dev_addr, dev->dev_addr + 6));
    // The XDP nest holds the attached mode, 0; the devlink nest is empty.
    EXPECT_EQ(find_attr(v, IFLA_XDP)->data, (std::vector<u8>{5, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(find_attr(v, IFLA_DEVLINK_PORT)->data.empty());
    // Within the size bound.
    rtnl_lock();
    EXPECT_LE(m.h.nlmsg_len, 16 + if_nlmsg_size(dev, 0));
    rtnl_unlock();

    // The fields come back as columns in the order given: malformed marker, name, MTU, index,
    // queue length. With an empty filter there should be one row for each captured frame, which is
    // checked next.
    auto rows = testsupport::tshark_fields(LINK_NETLINK, route_capture::frames(), {},
                                           {"_ws.malformed", "netlink-route.ifla_ifname", "netlink-route.ifla_mtu",
                                            "netlink-route.ifi_index", "netlink-route.ifla_txqlen"});
    ASSERT_EQ(rows.size(), route_capture::frames().size());
    bool seen = false;
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][0], "") << "malformed frame " << i;
        // The capture can hold messages about other devices, so rows are matched on name and index
        // together before their values are compared.
        if (rows[i][1] == dev->name && rows[i][3] == std::to_string(dev->ifindex)) {
            seen = true;
            EXPECT_EQ(rows[i][2], "1500");
            EXPECT_EQ(rows[i][4], std::to_string(dev->tx_queue_len));
        }
    }
    // Without this the comparisons in the loop might never have run.
    EXPECT_TRUE(seen);
}

TEST_F(Link, AliasAlternativeNamesAndLookupByName)
{
    net_device* dev = add_nic();
    // Success is reported as the length stored, 6 for this alias, and not as 0.
    ASSERT_EQ(dev_set_alias(dev, "uplink", 6), 6);
    rtnl_lock();
    // The device takes each name's ownership.
    ASSERT_EQ(netdev_name_node_alt_create(dev, kstrdup("first-alt", GFP_KERNEL)), 0);
    ASSERT_EQ(netdev_name_node_alt_create(dev, kstrdup("second-alt", GFP_KERNEL)), 0);
    rtnl_unlock();
    int fd = route_socket();
    msg_builder get = link_req(RTM_GETLINK, NLM_F_REQUEST);
    // The alternative name is the only thing that identifies the device here, so the index in the
    // reply proves the lookup.
    get.str(IFLA_ALT_IFNAME, "second-alt");
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    auto v = link_attrs(r[0]);
    EXPECT_EQ(link_hdr(r[0]).ifi_index, dev->ifindex);
    ASSERT_NE(find_attr(v, IFLA_IFALIAS), nullptr);
    EXPECT_EQ(find_attr(v, IFLA_IFALIAS)->str(), "uplink");
    const attr_view* props = find_attr(v, IFLA_PROP_LIST);
    ASSERT_NE(props, nullptr);
    std::vector<std::string> names;
    for (auto& a : attrs(props->data.data(), props->data.size())) {
        EXPECT_EQ(a.type, IFLA_ALT_IFNAME);
        names.push_back(a.str());
    }
    // Alternative names are listed in the order in which they were added.
    EXPECT_EQ(names, (std::vector<std::string>{"first-alt", "second-alt"}));
    // An all-zero permanent address is left out.
    EXPECT_EQ(find_attr(v, IFLA_PERM_ADDRESS), nullptr);

}

TEST_F(Link, GetLinkRefusals)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    // One faulty request and the refusal it should get. build receives a ready link request and
    // may add to it or, as the short-header row does, replace it entirely.
    struct refusal {
        const char* what;
        std::function<void(msg_builder&)> build;
        bool strict;
        int error;
        const char* msg;
    };
    const refusal cases[] = {
        {"short header", [](msg_builder& m) { m = gen_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK); }, false,
         -EINVAL, "Invalid header for get link"},
        {"no index or name", [](msg_builder&) {}, false, -EINVAL, ""},
        {"no such name", [](msg_builder& m) { m.str(IFLA_IFNAME, "nosuch0"); }, false, -ENODEV, ""},
        {"namespace by pid", [&](msg_builder& m) { m.str(IFLA_IFNAME, dev->name).u32a(IFLA_NET_NS_PID, 1); },
         false, -EOPNOTSUPP, "specified netns attribute not supported"},
        {"unknown target id", [](msg_builder& m) { m.u32a(IFLA_TARGET_NETNSID, 77); }, false, -EINVAL, ""},
        {"strict: an MTU", [&](msg_builder& m) { m.str(IFLA_IFNAME, dev->name).u32a(IFLA_MTU, 1000); }, true,
         -EINVAL, "Unsupported attribute in get link request"},
        {"strict: header values",
         [](msg_builder& m) { reinterpret_cast<ifinfomsg*>(m.b.data() + 16)->ifi_flags = 1; }, true, -EINVAL,
         "Invalid values in header for get link request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one socket, so the option is written each time, off as well as on.
        // Otherwise a strict row would change the outcome of the ones after it.
        ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, c.strict ? 1 : 0), 0);
        msg_builder m = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
        c.build(m);
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    // Leniently, an MTU in a get request is ignored.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 0), 0);
    msg_builder m = link_req(RTM_GETLINK, NLM_F_REQUEST);
    m.str(IFLA_IFNAME, dev->name).u32a(IFLA_MTU, 1000);
    // Nearly the same request was refused in the strict row, so the lenient socket alone makes it
    // succeed.
    EXPECT_EQ(links(request(fd, m)).size(), 1u);
}

TEST_F(Link, ChangesReachTheLinkGroup)
{
    net_device* dev = add_nic();
    // Opened after the device was added, so its registration is not among the messages and the MTU
    // change comes first.
    int listener = route_socket(RTMGRP_LINK);
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(dev, 1400), 0);
    ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    rtnl_unlock();
    auto got = links(drain(listener));
    // At least two and not exactly two, because bringing a device up may be announced more than
    // once.
    ASSERT_GE(got.size(), 2u);
    auto v0 = link_attrs(got[0]);
    EXPECT_EQ(find_attr(v0, IFLA_MTU)->u32v(), 1400u);
    EXPECT_EQ(find_attr(v0, IFLA_EVENT), nullptr);  // a change of MTU carries no event number
    bool saw_up = false;
    // ifi_change is the mask of flags that changed, so this picks out the announcements of the
    // device coming up and passes over the MTU one.
    for (auto& m : got)
        if (link_hdr(m).ifi_change & IFF_UP) {
            saw_up = true;
            EXPECT_TRUE(link_hdr(m).ifi_flags & IFF_UP);
        }
    EXPECT_TRUE(saw_up);

    // A feature change is announced with its event number.
    rtnl_lock();
    netdev_features_change(dev);
    rtnl_unlock();
    got = links(drain(listener));
    // The earlier drain emptied the socket, so exactly one message belongs to this change.
    ASSERT_EQ(got.size(), 1u);
    auto v = link_attrs(got[0]);
    ASSERT_NE(find_attr(v, IFLA_EVENT), nullptr);
    EXPECT_EQ(find_attr(v, IFLA_EVENT)->u32v(), u32(IFLA_EVENT_FEATURES));

    // Unregistration is a removed-link message.
    int idx = dev->ifindex;
    unregister_netdev(dev);
    // The test frees the device itself, so it must leave the fixture's list first. Its index was
    // saved beforehand for the search below.
    nics.erase(std::find(nics.begin(), nics.end(), dev));
    free_netdev(dev);
    bool removed = false;
    // The device was still up, so messages about it going down can come before the removal. The
    // loop therefore searches for the removal and does not expect it at a fixed place.
    for (auto& m : drain(listener))
        if (m.h.nlmsg_type == RTM_DELLINK && link_hdr(m).ifi_index == idx)
            removed = true;
    EXPECT_TRUE(removed);

}

// A kind that only sets devices up, for the dump's kind filter.
void tkind_setup(net_device*) {}
// Has static storage because the registry keeps pointing at it: the kind is registered once and
// not unregistered when the test ends.
rtnl_link_ops tkind = [] {
    rtnl_link_ops o{};
    o.kind_name = "tkind";
    o.setup_link_dev = tkind_setup;
    return o;
}();

TEST_F(Link, DumpFilters)
{
    // Registering the same kind twice gives -EEXIST, so a repeat of this test in one process must
    // skip it.
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(rtnl_link_register(&tkind), 0);
        registered = true;
    }
    net_device* plain = add_nic();
    test_nic::options o;
    net_device* kinded = test_nic::alloc(o);
    ASSERT_NE(kinded, nullptr);
    // The kind has to be in place before registration, which is why this device is allocated by
    // hand and then added to nics for the usual cleanup.
    kinded->rtnl_link_ops = &tkind;
    ASSERT_EQ(register_netdev(kinded), 0);
    nics.push_back(kinded);

    int fd = route_socket();
    auto linkinfo_kind = [](const char* kind) {
        std::vector<u8> nest;
        // The length counts the 4-byte header, the text and its terminator but not the padding.
        // For "tkind" that is 4 + 5 + 1 = 10, and the loop then fills the nest up to 12 bytes.
        u16 len = u16(4 + std::strlen(kind) + 1);
        u16 h[2] = {len, IFLA_INFO_KIND};
        nest.insert(nest.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        nest.insert(nest.end(), kind, kind + std::strlen(kind) + 1);
        while (nest.size() % 4)
            nest.push_back(0);
        return nest;
    };
    // A dump filter with the flags expected on its messages. NLM_F_DUMP_FILTERED belongs there
    // only when a filter really took effect, so the unknown kind expects the plain multipart flag
    // and the full list.
    struct filter_case {
        const char* what;
        std::function<void(msg_builder&)> add;
        u16 flags;
        std::function<bool(int)> expect_in;  // by interface index
    };
    // Plain indexes for the lambdas. Using pidx as a master matches neither device, as neither is
    // a slave of it.
    int pidx = plain->ifindex, kidx = kinded->ifindex;
    const filter_case cases[] = {
        {"none", [](msg_builder&) {}, NLM_F_MULTI, [](int) { return true; }},
        {"master -1: devices without a master", [](msg_builder& m) { m.u32a(IFLA_MASTER, u32(-1)); },
         NLM_F_MULTI | NLM_F_DUMP_FILTERED, [](int) { return true; }},
        {"master that has no slaves", [&](msg_builder& m) { m.u32a(IFLA_MASTER, u32(pidx)); },
         NLM_F_MULTI | NLM_F_DUMP_FILTERED, [](int) { return false; }},
        {"a registered kind",
         [&](msg_builder& m) {
             auto n = linkinfo_kind("tkind");
             m.attr(IFLA_LINKINFO, n.data(), n.size());
         },
         NLM_F_MULTI | NLM_F_DUMP_FILTERED, [&](int i) { return i == kidx; }},
        {"an unknown kind: no filter",
         [&](msg_builder& m) {
             auto n = linkinfo_kind("nosuchkind");
             m.attr(IFLA_LINKINFO, n.data(), n.size());
         },
         NLM_F_MULTI, [](int) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_builder m = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
        c.add(m);
        auto r = request(fd, m);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().h.nlmsg_type, NLMSG_DONE);
        std::set<int> seen;
        for (auto& x : links(r)) {
            EXPECT_EQ(x.h.nlmsg_flags, c.flags);
            seen.insert(link_hdr(x).ifi_index);
        }
        // Membership is checked for the two devices made here only. Others in the namespace may
        // show up without affecting the result.
        EXPECT_EQ(seen.count(pidx) == 1, c.expect_in(pidx));
        EXPECT_EQ(seen.count(kidx) == 1, c.expect_in(kidx));
    }
    // The kinded device's message names its kind.
    msg_builder get = link_req(RTM_GETLINK, NLM_F_REQUEST, kidx);
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    auto v = link_attrs(r[0]);
    const attr_view* li = find_attr(v, IFLA_LINKINFO);
    ASSERT_NE(li, nullptr);
    auto inner = attrs(li->data.data(), li->data.size());
    ASSERT_NE(find_attr(inner, IFLA_INFO_KIND), nullptr);
    EXPECT_EQ(find_attr(inner, IFLA_INFO_KIND)->str(), "tkind");
}

// The dump is read by hand, part by part, because the device list has to change while it is still
// unfinished. 300 devices are enough to spread it over several parts.
TEST_F(Link, DumpOf300DevicesResumesAndMarksAChangedList)
{
    for (int i = 0; i < 300; i++)
        add_nic("many%d");
    int fd = route_socket();
    msg_builder m = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 9);
    ASSERT_EQ(send(fd, m), int(m.b.size()));
    std::vector<u8> d;
    // The first part, then a device joins, then the rest.
    ASSERT_GT(recv(fd, &d), 0);
    auto first = split(d);
    ASSERT_FALSE(first.empty());
    // If everything fitted into the first part, the new device would arrive after the dump and
    // nothing about resuming would be tested.
    ASSERT_NE(first.back().h.nlmsg_type, NLMSG_DONE) << "one part held every device";
    // This device becomes the last entry of nics, and the final check over nics stops one short to
    // leave it out.
    add_nic("late%d");
    std::vector<std::vector<nl_msg>> parts = {first};
    for (;;) {
        // A failed receive also ends the loop. The assertions below then report the missing end
        // marker, so the test does not spin.
        if (recv(fd, &d) < 0)
            break;
        parts.push_back(split(d));
        if (!parts.back().empty() && parts.back().back().h.nlmsg_type == NLMSG_DONE)
            break;
    }
    ASSERT_GE(parts.size(), 3u);
    ASSERT_EQ(parts.back().back().h.nlmsg_type, NLMSG_DONE);
    // Counts how often each interface index was listed. A device skipped on resuming shows up as 0
    // and a repeated one as 2.
    std::map<int, int> times;
    bool marked = false;
    for (size_t p = 0; p < parts.size(); p++) {
        for (size_t i = 0; i < parts[p].size(); i++) {
            const nl_msg& x = parts[p][i];
            if (x.h.nlmsg_type != RTM_NEWLINK)
                continue;
            times[link_hdr(x).ifi_index]++;
            // The flag tells the reader that the list changed during the dump. It cannot be in
            // part 0, which was received before the new device was added.
            if (x.h.nlmsg_flags & NLM_F_DUMP_INTR) {
                // Only the first message of a part after the change.
                EXPECT_GT(p, 0u);
                EXPECT_EQ(i, 0u);
                marked = true;
            }
        }
    }
    EXPECT_TRUE(marked);
    // Every device that was there from the start, once.
    for (size_t i = 0; i + 1 < nics.size(); i++)
        EXPECT_EQ(times[nics[i]->ifindex], 1) << nics[i]->name;
    // The late device may or may not have been reached by the dump, but if it is listed it must
    // appear just once, like the rest.
    for (auto& [idx, n] : times)
        EXPECT_EQ(n, 1) << idx;
}

}  // namespace
}  // namespace rtnltest
