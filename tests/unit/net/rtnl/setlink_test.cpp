// Link requests on test NICs and on devices of test kinds: set link with
// its ordered steps and notification rule, new link (changing, by group,
// creating through a kind loaded on demand), delete link, and alternative
// names.
#include <cstdarg>

#include <orvek/bpf_jit.h>

#include "lib/test_support.h"
#include "rtnl_fixture.h"

namespace nltest {

// Link requests go out on one socket while a second one, subscribed to link messages, collects the
// announcements they cause. The wrapped module request records each name in a shared list and
// registers the late kind on the spot, so a create request can find a kind that was absent when it
// started. Tests drain the listener before a request, so that what they read afterwards belongs to
// that request. Device lookups by name or index are made under the rtnl lock, which is released
// before the next request is sent. The last test needs no socket and parses hand-built bytes
// directly.
std::vector<std::string>& module_requests()
{
    // The list outlives a single test, so SetUp has to clear it before a test may compare its
    // whole content.
    static std::vector<std::string> v;
    return v;
}

}  // namespace nltest

namespace rtnltest {
namespace {

using nltest::module_requests;

// Gives a new device of the kind its defaults. The creation test asks for an MTU of 1400, which
// lies inside the 68 to 9000 range set here and replaces the default of 1500.
void late_kind_setup(net_device* dev)
{
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->tx_queue_len = 0;
    // The core frees the device itself once it is unregistered, so a pointer to it must not be
    // used after a delete request.
    dev->needs_free_netdev = true;
    // Static because the device keeps a pointer to the table after this function returns.
    static const net_device_ops ops{};
    dev->netdev_ops = &ops;
}

// A kind that a module would register on demand.
rtnl_link_ops late_kind = [] {
    // The object is not const and has static lifetime, since registration takes its address and
    // keeps it until the kind is unregistered.
    rtnl_link_ops o{};
    o.kind_name = "tlate";
    o.setup_link_dev = late_kind_setup;
    return o;
}();

}  // namespace
}  // namespace rtnltest

// Module requests are recorded; the "tlate" kind's module registers it.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    // A longer name would be cut to 95 characters and the terminator by vsnprintf.
    char name[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    // Recorded before the outcome is known, so failed requests count too.
    nltest::module_requests().push_back(name);
    // Registering inside the call means the kind is already there when the requester looks it up
    // again.
    if (std::string(name) == "rtnl-link-tlate")
        return orvek::rtnl_link_register(&rtnltest::late_kind);
    // Any other name is answered with an error, as if no such module existed.
    return -2;
}

namespace rtnltest {
namespace {

// Holds the two sockets of the link tests: fd sends requests and reads their acknowledgements, and
// listener is bound to the link group and only receives. Keeping them apart stops announcements
// from mixing with answers.
class SetLink : public RtnlTest {
protected:
    int fd = -1;
    int listener = -1;
    void SetUp() override
    {
        RtnlTest::SetUp();
        module_requests().clear();
        fd = route_socket();
        listener = route_socket(RTMGRP_LINK);
    }
    // A registered test NIC, opened: state changes are announced only for
    // devices that are up.
    net_device* add_up_nic()
    {
        net_device* dev = add_nic();
        rtnl_lock();
        // The present flags are kept and only the up flag is added; the change has to be made
        // under the rtnl lock.
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        return dev;
    }
    // Empties the listener's queue and returns the link messages in it, so a second call sees only
    // what arrived after the first. Other message types are dropped.
    std::vector<nl_msg> notes()
    {
        std::vector<nl_msg> out;
        for (auto& m : drain(listener))
            if (m.h.nlmsg_type == RTM_NEWLINK || m.h.nlmsg_type == RTM_DELLINK)
                out.push_back(m);
        return out;
    }
    // Builds a request for the given index, lets the callback append attributes, and returns the
    // acknowledgement. The acknowledgement flag is always added: without an answer the result
    // would keep error 1, which no expectation here accepts as success. Index 0 leaves the choice
    // of device to the attributes.
    ack set(int ifindex, const std::function<void(msg_builder&)>& add, u16 type = RTM_SETLINK, u16 flags = 0)
    {
        msg_builder m = link_req(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), ifindex);
        add(m);
        return ask(fd, m);
    }
};

TEST_F(SetLink, RefusedAddressChangesNothing)
{
    net_device* dev = add_up_nic();
    // The test NIC's driver is told to fail its address hook with this error.
    test_nic::state(dev).fail[test_nic::op::set_mac_address] = -EADDRNOTAVAIL;
    u8 addr[6] = {0x02, 1, 2, 3, 4, 5};
    libtest::log_capture log;
    // Opening the NIC may have announced something already; that must not count below.
    drain(listener);
    ack a = set(dev->ifindex, [&](msg_builder& m) { m.attr(IFLA_ADDRESS, addr, 6).u32a(IFLA_MTU, 1400); });
    EXPECT_NE(a.error, 0);
    // The address is handled before the MTU, so its refusal leaves the MTU at 1500. With nothing
    // committed there is neither an announcement nor the warning about a half-made change.
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(log.text().find("inconsistent configuration"), std::string::npos);
}

TEST_F(SetLink, GroupThenTakenNameKeepsTheGroupNotifiesAndWarns)
{
    net_device* dev = add_up_nic();
    net_device* other = add_nic();
    libtest::log_capture log;
    drain(listener);
    // The group is applied before the name, and the name belongs to the second NIC. The request
    // therefore fails with one step already done, and that step is not rolled back.
    ack a = set(dev->ifindex, [&](msg_builder& m) { m.u32a(IFLA_GROUP, 5).str(IFLA_IFNAME, other->name); });
    EXPECT_EQ(a.error, -EEXIST);
    EXPECT_EQ(dev->group, 5);
    auto n = notes();
    // A failed request still announces the device when a step before the failure changed it.
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(link_hdr(n[0]).ifi_index, dev->ifindex);
    EXPECT_NE(log.text().find("A link change request failed with some changes committed already. Interface " +
                              std::string(dev->name) + " may have been left with an inconsistent configuration"),
              std::string::npos)
        << log.text();
}

TEST_F(SetLink, StepsAndTheirNotifications)
{
    net_device* dev = add_up_nic();
    // One request and its expected outcome. With by_index false the header carries index 0 and the
    // name attribute selects the device; an empty msg means that no extended message came with the
    // acknowledgement.
    struct step {
        const char* what;
        std::function<void(msg_builder&)> add;
        bool by_index;
        int error;
        const char* msg;
        size_t notifications;
        std::function<bool()> check;
    };
    // The rows run in order on one device and lean on each other: the link mode goes from 0 to 1,
    // the row that selects by name needs the rename before it, and the refused GSO row checks for
    // an MTU that no earlier row touched. A new row has to respect the state left by those above.
    // In the broadcast row the last two of the eight bytes lie past the address length and must
    // not be stored.
    const step steps[] = {
        {"alias only: one state change", [](msg_builder& m) { m.str(IFLA_IFALIAS, "wan"); }, true, 0, "", 1,
         [&] { char b[16]; return dev_get_alias(dev, b, sizeof b) == 3 && std::string(b) == "wan"; }},
        {"link mode unchanged: none", [](msg_builder& m) { u8 z = 0; m.attr(IFLA_LINKMODE, &z, 1); }, true, 0, "",
         0, [&] { return dev->link_mode == 0; }},
        {"link mode changed: one", [](msg_builder& m) { u8 one = 1; m.attr(IFLA_LINKMODE, &one, 1); }, true, 0,
         "", 1, [&] { return dev->link_mode == 1; }},
        {"rename by index", [](msg_builder& m) { m.str(IFLA_IFNAME, "renamed0"); }, true, 0, "", 1,
         [&] { return std::string(dev->name) == "renamed0"; }},
        {"a name selects, never renames", [](msg_builder& m) { m.str(IFLA_IFNAME, "renamed0").u32a(IFLA_TXQLEN, 77); },
         false, 0, "", 1, [&] { return std::string(dev->name) == "renamed0" && dev->tx_queue_len == 77; }},
        {"broadcast truncated to the address length",
         [](msg_builder& m) { u8 b[8] = {9, 9, 9, 9, 9, 9, 7, 7}; m.attr(IFLA_BROADCAST, b, 8); }, true, 0, "", 1,
         [&] { return dev->broadcast[5] == 9 && dev->broadcast[6] == 0; }},
        {"gso size above the device's limit",
         [](msg_builder& m) { m.u32a(IFLA_GSO_MAX_SIZE, 70000).u32a(IFLA_MTU, 1300); }, true, -EINVAL,
         "too big gso_max_size", 0, [&] { return dev->mtu == 1500; }},
        {"IPv4 gso size below its floor", [](msg_builder& m) { m.u32a(IFLA_GSO_IPV4_MAX_SIZE, 320); }, true,
         -ERANGE, "integer out of range", 0, [&] { return dev->gso_ipv4_max_size != 320; }},
        {"XDP with two modes", [](msg_builder& m) {
             u8 nest[8];
             // An attribute header is its length, then its type: 4 bytes of header and 4 of value
             // make 8, and type 3 carries the flags.
             u16 h[2] = {8, 3};
             // 0x6 sets the mode bits 2 and 4 together, which is refused as a contradiction.
             u32 flags = 0x6;
             std::memcpy(nest, h, 4);
             std::memcpy(nest + 4, &flags, 4);
             m.attr(IFLA_XDP, nest, 8);
         }, true, -EINVAL, "", 0, [] { return true; }},
        {"XDP flags without a descriptor: nothing to announce", [](msg_builder& m) {
             u8 nest[8];
             u16 h[2] = {8, 3};
             // One mode bit alone is valid, but without a descriptor there is nothing to attach or
             // detach.
             u32 flags = 0x2;
             std::memcpy(nest, h, 4);
             std::memcpy(nest + 4, &flags, 4);
             m.attr(IFLA_XDP, nest, 8);
         }, true, 0, "", 0, [] { return true; }},
        {"XDP descriptor that names no program", [](msg_builder& m) {
             // Two attributes back to back: the descriptor at offset 0 and the flags at offset 8.
             u8 nest[16];
             u16 h[2] = {8, 1}, hf[2] = {8, 3};
             s32 fd = 5;
             u32 flags = 0x2;
             std::memcpy(nest, h, 4);
             std::memcpy(nest + 4, &fd, 4);
             std::memcpy(nest + 8, hf, 4);
             std::memcpy(nest + 12, &flags, 4);
             m.attr(IFLA_XDP, nest, 16);
         }, true, -EBADF, "", 0, [] { return true; }},
        {"XDP descriptor -1 detaches the generic program", [&](msg_builder& m) {
             // The program is attached while the request is being built, after the loop has
             // drained the listener, so the single announcement expected covers both the attaching
             // and the detaching.
             bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_XDP, nullptr);
             rtnl_lock();
             EXPECT_EQ(dev_xdp_attach(dev, nullptr, nullptr, p, nullptr, XDP_FLAGS_SKB_MODE), 0);
             // Released before the loop sends the request.
             rtnl_unlock();
             u8 nest[8];
             u16 h[2] = {8, 1};
             s32 fd = -1;
             std::memcpy(nest, h, 4);
             std::memcpy(nest + 4, &fd, 4);
             m.attr(IFLA_XDP, nest, 8);
         }, true, 0, "", 1, [&] { return dev_xdp_prog_count(dev) == 0 && !dev->xdp_prog; }},
        {"master 0 without a master", [](msg_builder& m) { m.u32a(IFLA_MASTER, 0); }, true, 0, "", 0,
         [] { return true; }},
        {"protocol down on a device that cannot", [](msg_builder& m) { u8 one = 1; m.attr(IFLA_PROTO_DOWN, &one, 1); },
         true, -EOPNOTSUPP, "Protodown not supported by device", 0, [&] { return !dev->proto_down; }},
        {"operational state up while dormant keeps it",
         [&](msg_builder& m) {
             // The dormant state is set directly just before sending. The request for up must then
             // leave the operational state as it is, and since nothing changes, nothing is
             // announced.
             set_bit(LINK_STATE_DORMANT, &dev->state);
             dev->operstate = IF_OPER_DORMANT;
             u8 up = IF_OPER_UP;
             m.attr(IFLA_OPERSTATE, &up, 1);
         },
         true, 0, "", 0, [&] { return dev->operstate == IF_OPER_DORMANT; }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Leftovers of the previous row would otherwise be added to this row's count.
        drain(listener);
        msg_builder m = link_req(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, s.by_index ? dev->ifindex : 0);
        s.add(m);
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, s.error);
        EXPECT_EQ(a.msg, s.msg);
        EXPECT_EQ(notes().size(), s.notifications);
        EXPECT_TRUE(s.check());
    }
    // Selection failures.
    EXPECT_EQ(set(0, [](msg_builder&) {}).error, -EINVAL);
    // A name that matches no device gives -ENODEV, while the request above, with neither index nor
    // name, gives -EINVAL.
    EXPECT_EQ(set(0, [](msg_builder& m) { m.str(IFLA_IFNAME, "nosuch9"); }).error, -ENODEV);
    // Each attribute alone would identify a namespace; together they are refused whatever they
    // point to.
    ack both = set(dev->ifindex, [](msg_builder& m) { m.u32a(IFLA_NET_NS_PID, 1).u32a(IFLA_TARGET_NETNSID, 0); });
    EXPECT_EQ(both.error, -EINVAL);
    EXPECT_EQ(both.msg, "multiple netns identifying attributes specified");
}

TEST_F(SetLink, NewLinkChangesCreatesAndLoadsKinds)
{
    // The first and third NIC join group 5, and the second stays outside to show that a group
    // request leaves other devices alone.
    net_device* a = add_nic();
    net_device* b = add_nic();
    net_device* c = add_nic();
    rtnl_lock();
    dev_set_group(a, 5);
    dev_set_group(c, 5);
    rtnl_unlock();
    // An existing device: exclusive and replace refused, else changed.
    EXPECT_EQ(set(a->ifindex, [](msg_builder&) {}, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL).error, -EEXIST);
    EXPECT_EQ(set(a->ifindex, [](msg_builder&) {}, RTM_NEWLINK, NLM_F_REPLACE).error, -EOPNOTSUPP);
    EXPECT_EQ(set(a->ifindex, [](msg_builder& m) { m.u32a(IFLA_MTU, 1234); }, RTM_NEWLINK).error, 0);
    EXPECT_EQ(a->mtu, 1234u);
    // No device named, a group: every device of it.
    EXPECT_EQ(set(0, [](msg_builder& m) { m.u32a(IFLA_GROUP, 5).u32a(IFLA_TXQLEN, 55); }, RTM_NEWLINK).error, 0);
    EXPECT_EQ(a->tx_queue_len, 55u);
    EXPECT_EQ(c->tx_queue_len, 55u);
    EXPECT_NE(b->tx_queue_len, 55u);
    // A group without members is no error: the change is applied to zero devices.
    EXPECT_EQ(set(0, [](msg_builder& m) { m.u32a(IFLA_GROUP, 9); }, RTM_NEWLINK).error, 0);
    // With no index, name or group and no create flag, there is nothing to change and nothing to
    // make.
    EXPECT_EQ(set(0, [](msg_builder&) {}, RTM_NEWLINK).error, -ENODEV);

    // Builds the content of a link-info attribute: one kind attribute with its terminated name.
    // For "tlate" the header says 4 + 5 + 1 = 10 bytes, and zeros pad the vector to 12; the
    // padding is not part of the stated length.
    auto linkinfo = [](const char* kind) {
        std::vector<u8> nest;
        u16 h[2] = {u16(4 + std::strlen(kind) + 1), IFLA_INFO_KIND};
        nest.insert(nest.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        nest.insert(nest.end(), kind, kind + std::strlen(kind) + 1);
        while (nest.size() % 4)
            nest.push_back(0);
        return nest;
    };
    // An unknown kind asks for its module and fails.
    ack unknown = set(0, [&](msg_builder& m) {
        auto n = linkinfo("tnone");
        m.attr(IFLA_LINKINFO, n.data(), n.size());
    }, RTM_NEWLINK, NLM_F_CREATE);
    EXPECT_EQ(unknown.error, -EOPNOTSUPP);
    EXPECT_EQ(unknown.msg, "Unknown device type");
    // Comparing the whole list also proves that the module was asked for only once.
    EXPECT_EQ(module_requests(), std::vector<std::string>{"rtnl-link-tnone"});

    // A kind whose module registers it: made, named from the kind.
    drain(listener);
    // The first round goes through the module request; the second finds the kind registered and
    // takes the next free number.
    for (const char* want : {"tlate0", "tlate1"}) {
        ack made = set(0, [&](msg_builder& m) {
            auto n = linkinfo("tlate");
            m.attr(IFLA_LINKINFO, n.data(), n.size()).u32a(IFLA_MTU, 1400);
        }, RTM_NEWLINK, NLM_F_CREATE);
        EXPECT_EQ(made.error, 0);
        rtnl_lock();
        net_device* d = __dev_get_by_name(&init_net, want);
        rtnl_unlock();
        ASSERT_NE(d, nullptr) << want;
        EXPECT_EQ(d->mtu, 1400u);
        // The same object, not merely an equal name, must back the device.
        EXPECT_EQ(d->rtnl_link_ops, &late_kind);
    }
    // One entry is from the unknown kind above, and one from the first of the two creations.
    EXPECT_EQ(module_requests().size(), 2u);  // loaded once
    auto n = notes();
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ(link_hdr(n[0]).ifi_change, ~0u);  // a new device: every flag changed

    // Delete: a device of a kind goes; one without a kind cannot; group 0
    // is refused.
    rtnl_lock();
    // Only the index is kept, since the device is freed by its deletion.
    int idx = __dev_get_by_name(&init_net, "tlate0")->ifindex;
    rtnl_unlock();
    EXPECT_EQ(set(idx, [](msg_builder&) {}, RTM_DELLINK).error, 0);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_index(&init_net, idx), nullptr);
    rtnl_unlock();
    EXPECT_EQ(set(b->ifindex, [](msg_builder&) {}, RTM_DELLINK).error, -EOPNOTSUPP);
    EXPECT_EQ(set(0, [](msg_builder& m) { m.u32a(IFLA_GROUP, 0); }, RTM_DELLINK).error, -EPERM);
    // Group 5 still holds two test NICs, and having no kind they cannot be deleted through a group
    // either.
    EXPECT_EQ(set(0, [](msg_builder& m) { m.u32a(IFLA_GROUP, 5); }, RTM_DELLINK).error, -EOPNOTSUPP);
    // This removes the kind's last device before the kind itself is unregistered below.
    EXPECT_EQ(set(0, [](msg_builder& m) { m.str(IFLA_IFNAME, "tlate1"); }, RTM_DELLINK).error, 0);
    EXPECT_EQ(set(0, [](msg_builder& m) { m.str(IFLA_IFNAME, "tlate1"); }, RTM_DELLINK).error, -ENODEV);
    EXPECT_EQ(set(0, [](msg_builder& m) { m.u32a(IFLA_NET_NS_FD, 3); }, RTM_DELLINK).msg,
              "specified netns attribute not supported");
    // The kind's module goes again, as an unload takes its kind.
    rtnl_link_unregister(&late_kind);
}

TEST_F(SetLink, AlternativeNames)
{
    net_device* dev = add_up_nic();
    // Builds the content of a property list: one alternative name with its terminator, padded to
    // four bytes. "uplink-port" takes 4 + 11 + 1 = 16 bytes and needs no padding; the
    // 128-character name states 133 bytes and is padded to 136.
    auto prop = [](const std::string& name) {
        std::vector<u8> nest;
        u16 h[2] = {u16(4 + name.size() + 1), IFLA_ALT_IFNAME};
        nest.insert(nest.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        nest.insert(nest.end(), name.begin(), name.end());
        nest.push_back(0);
        while (nest.size() % 4)
            nest.push_back(0);
        return nest;
    };
    drain(listener);
    auto p = prop("uplink-port");
    EXPECT_EQ(set(dev->ifindex, [&](msg_builder& m) { m.attr(IFLA_PROP_LIST | NLA_F_NESTED, p.data(), p.size()); },
                  RTM_NEWLINKPROP).error, 0);
    EXPECT_EQ(notes().size(), 1u);
    rtnl_lock();
    // An alternative name resolves to the same device as its main name.
    EXPECT_EQ(__dev_get_by_name(&init_net, "uplink-port"), dev);
    rtnl_unlock();
    // Too long for the policy; not there to delete.
    auto longp = prop(std::string(128, 'x'));
    EXPECT_EQ(set(dev->ifindex, [&](msg_builder& m) { m.attr(IFLA_PROP_LIST | NLA_F_NESTED, longp.data(), longp.size()); },
                  RTM_NEWLINKPROP).error, -ERANGE);
    auto absent = prop("absent");
    EXPECT_EQ(set(dev->ifindex, [&](msg_builder& m) { m.attr(IFLA_PROP_LIST | NLA_F_NESTED, absent.data(), absent.size()); },
                  RTM_DELLINKPROP).error, -ENOENT);
    // The listener was last read after the successful addition, so this covers both refusals.
    EXPECT_TRUE(notes().empty());
    // Index 0 with the main name shows that deletion can select its device by name too; the list
    // that added the name is reused.
    EXPECT_EQ(set(0, [&](msg_builder& m) {
        m.str(IFLA_IFNAME, dev->name).attr(IFLA_PROP_LIST | NLA_F_NESTED, p.data(), p.size());
    }, RTM_DELLINKPROP).error, 0);
    EXPECT_EQ(notes().size(), 1u);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "uplink-port"), nullptr);
    rtnl_unlock();
}

// A kind that nests a peer's link header and attributes in its data reads
// them through the link policy.
TEST(PeerLinkHeader, ParsedBehindTheHeader)
{
    // Builds the outer attribute: four bytes are reserved, the link header and the attributes
    // follow, and the length is filled in last, when it is known. With a full header and an MTU it
    // is 4 + 16 + 8 = 28. A smaller header argument copies only that many bytes, so 8 gives an
    // attribute of 12, too short to parse.
    auto peer = [](int ifindex, const std::vector<u8>& attrs, size_t header = sizeof(ifinfomsg)) {
        ifinfomsg ifm{};
        ifm.ifi_index = ifindex;
        std::vector<u8> b(4);
        b.insert(b.end(), reinterpret_cast<u8*>(&ifm), reinterpret_cast<u8*>(&ifm) + header);
        b.insert(b.end(), attrs.begin(), attrs.end());
        u16 h[2] = {u16(b.size()), 1};
        std::memcpy(b.data(), h, 4);
        return b;
    };
    // The stated length can differ from the bytes present: len 2 writes a length of 6, which still
    // takes 8 bytes once padded, so only the policy check can object.
    auto mtu = [](u32 v, u16 len = 4) {
        std::vector<u8> a(4 + 4, 0);
        u16 h[2] = {u16(4 + len), IFLA_MTU};
        std::memcpy(a.data(), h, 4);
        std::memcpy(a.data() + 4, &v, 4);
        return a;
    };
    // A null msg means that the row does not check the extended message.
    struct step {
        const char* what;
        std::vector<u8> nest;
        int error;
        const char* msg;
    };
    const step steps[] = {
        {"a header and an MTU", peer(0, mtu(1400)), 0, nullptr},
        {"a negative index", peer(-3, mtu(1400)), -EINVAL, "ifindex can't be negative"},
        {"too short for the header", peer(0, {}, 8), -EINVAL, nullptr},
        {"an MTU too short for the policy", peer(0, mtu(1400, 2)), -ERANGE, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        netlink_ext_ack extack{};
        nlattr* tb[IFLA_MAX + 1] = {};
        // The parser takes a non-const attribute, and the table it fills points into this copy,
        // which must outlive the reads below.
        std::vector<u8> copy = s.nest;
        EXPECT_EQ(rtnl_nla_parse_ifinfomsg(tb, reinterpret_cast<nlattr*>(copy.data()), &extack), s.error);
        if (s.msg) {
            EXPECT_STREQ(extack._msg, s.msg);
        }
        if (!s.error) {
            ASSERT_NE(tb[IFLA_MTU], nullptr);
            EXPECT_EQ(nla_get_u32(tb[IFLA_MTU]), 1400u);
        }
    }
}

}  // namespace
}  // namespace rtnltest
