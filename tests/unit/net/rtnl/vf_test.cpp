// Virtual functions in link messages, on a test NIC whose driver has the
// virtual-function operations and records every call: the order in which
// an entry's settings reach the driver, the checks made before any call,
// the port lists and the device's own port, and the description of each
// function that a get-link request with the VF filter returns.
#include <cstdarg>
#include <map>

#include <orvek/arp.h>
#include <orvek/device.h>
#include <orvek/etherdevice.h>
#include <orvek/if_link.h>

#include "rtnl_fixture.h"

namespace rtnltest {
namespace vf_test {

// Sizes the driver's tables and is the count the bus reports by default. The tests also name
// functions 0 and 1 literally, and reset_driver gives function 1 its own minimum rate, so a change
// here has to be carried into their expectations.
constexpr int NUM_VFS = 2;

// The driver's state: its calls, the errors the test makes it return, and
// what it holds per virtual function.
struct vf_driver {
    // One line per set operation, in call order. The get operations leave no line, so an empty
    // list shows that nothing was set, not that the driver was never asked.
    std::vector<std::string> calls;
    // An absent key means success. The setters look up their bare operation name; only get_config
    // puts the function's number into the key, so it can fail for one function and work for the
    // next.
    std::map<std::string, int> fail;  // "mac", "get_config 1", "get_port" ...
    // Of the set operations only set_mac writes here. VLANs, rates and the other settings are
    // logged but not kept, so a later read still gives what reset_driver put in.
    ifla_vf_info config[NUM_VFS];
    std::string profile[NUM_VFS + 1];  // the last: the device's own port
};
vf_driver& drv()
{
    // One instance serves the whole process, because the operations receive only a net_device and
    // have to find the state from there. It outlives each test, which is why SetUp and the
    // table-driven test call reset_driver.
    static vf_driver d;
    return d;
}
void reset_driver()
{
    vf_driver& d = drv();
    d.calls.clear();
    d.fail.clear();
    for (int vf = 0; vf < NUM_VFS; vf++) {
        d.config[vf] = ifla_vf_info{};
        // Stored in network byte order, as the VLAN info record carries it; the get-link test
        // expects 0x8100 back for both functions.
        d.config[vf].vlan_proto = cpu_to_be16(0x8100);
    }
    // Gives function 1 a minimum that a request with only a maximum has to be merged with: a
    // maximum of 300 reaches the driver as "rate 1 100 300", and a maximum of 50 is refused.
    d.config[1].min_tx_rate = 100;
    for (auto& p : d.profile)
        p = "none";
}

std::string fmt(const char* f, ...)
{
    // Longer text is cut to 159 characters and a terminator, so a new log format has to fit or the
    // comparison would see a shortened line.
    char b[160];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof(b), f, ap);
    va_end(ap);
    return b;
}
int failure(const std::string& what)
{
    auto it = drv().fail.find(what);
    return it == drv().fail.end() ? 0 : it->second;
}
// The call is logged before the planned error is looked up, so a call that the driver refuses
// still shows in the list. The full text goes to the log, the short operation name selects the
// error.
int record(const std::string& call, const char* op)
{
    drv().calls.push_back(call);
    return failure(op);
}
bool known(int vf) { return vf >= 0 && vf < NUM_VFS; }

int set_mac(net_device*, int vf, u8* mac)
{
    int err = record(fmt("mac %d %02x:%02x:%02x:%02x:%02x:%02x", vf, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]),
                     "mac");
    // The log takes any number, but the table has NUM_VFS entries, so the address is kept only for
    // a function that exists and only when the call succeeds. The get-link test reads it back
    // through get_config.
    if (!err && known(vf))
        std::memcpy(drv().config[vf].mac, mac, 6);
    return err;
}
int set_vlan(net_device*, int vf, u32 vlan, u32 qos, be16 proto)
{
    // The protocol is turned to host order, so the log reads 0x8100 or 0x88a8 whatever the
    // machine's byte order.
    return record(fmt("vlan %d %u %u %#x", vf, vlan, qos, be16_to_cpu(proto)), "vlan");
}
int set_rate(net_device*, int vf, u32 min, u32 max) { return record(fmt("rate %d %u %u", vf, min, max), "rate"); }
int set_spoofchk(net_device*, int vf, bool on) { return record(fmt("spoofchk %d %d", vf, on), "spoofchk"); }
int set_trust(net_device*, int vf, bool on) { return record(fmt("trust %d %d", vf, on), "trust"); }
int set_rss_query(net_device*, int vf, bool on) { return record(fmt("rss %d %d", vf, on), "rss"); }
int set_link_state(net_device*, int vf, u32 state) { return record(fmt("link_state %d %u", vf, state), "link_state"); }
int set_guid(net_device*, int vf, u64 guid, int type)
{
    // The type comes before the GUID in the log, which lets a test tell the node GUID (10) from
    // the port GUID (11). The cast makes the argument match %llx however u64 is defined.
    return record(fmt("guid %d %d %#llx", vf, type, static_cast<unsigned long long>(guid)), "guid");
}
int get_config(net_device*, int vf, ifla_vf_info* ivf)
{
    // The planned error comes first, keyed by number: fail["get_config 1"] stops function 1 while
    // function 0 is still described.
    if (int err = failure(fmt("get_config %d", vf)))
        return err;
    if (!known(vf))
        return -EINVAL;
    *ivf = drv().config[vf];
    // The table entries are zeroed by reset_driver and do not hold their own number, so it is
    // filled in after the copy.
    ivf->vf = u32(vf);
    return 0;
}
int get_stats(net_device*, int vf, ifla_vf_stats* st)
{
    // Each counter tells both its function and its position: the third of function 0 is 3, the
    // eighth of function 1 is 1008. A mixed-up field or function therefore shows in the value.
    u64 base = u64(vf) * 1000;
    *st = {base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, base + 8};
    return 0;
}
// The function's number is added to the last byte, and 66 or 77 in the byte before it separates
// node from port: function 1 has a node GUID ending in 6601 and a port GUID ending in 7701.
int get_guid(net_device*, int vf, u64* node, u64* port)
{
    *node = 0x0011223344556600ull + u64(vf);
    *port = 0x0011223344557700ull + u64(vf);
    return 0;
}
int set_port(net_device*, int vf, nlattr* port[])
{
    // The table is indexed by attribute type and holds null for what the request left out, so the
    // log names just the attributes that came. A vf of -1 is the device's own port and is logged
    // as "port -1".
    std::string call = fmt("port %d", vf);
    if (port[IFLA_PORT_PROFILE])
        call += std::string(" profile=") + static_cast<const char*>(nla_data(port[IFLA_PORT_PROFILE]));
    if (port[IFLA_PORT_REQUEST])
        call += fmt(" request=%u", nla_get_u8(port[IFLA_PORT_REQUEST]));
    int err = record(call, "port");
    // A refused call leaves the old profile in place. A negative number selects the extra last
    // slot, the same mapping that get_port uses to read it.
    if (!err && port[IFLA_PORT_PROFILE])
        drv().profile[vf < 0 ? NUM_VFS : vf] = static_cast<const char*>(nla_data(port[IFLA_PORT_PROFILE]));
    return err;
}
int get_port(net_device*, int vf, sk_buff* skb)
{
    // The key has no function number, so one planned error makes the query fail for the device's
    // own port and for each function alike.
    if (int err = failure("get_port"))
        return err;
    // The put helpers return nonzero when the attribute does not fit; -EMSGSIZE passes that on to
    // the code building the message.
    if (nla_put_string(skb, IFLA_PORT_PROFILE, drv().profile[vf < 0 ? NUM_VFS : vf].c_str()) ||
        nla_put_u16(skb, IFLA_PORT_RESPONSE, 0))
        return -EMSGSIZE;
    return 0;
}

const net_device_ops vf_ops = [] {
    // Starts from the test NIC's own table, so opening, sending and the rest behave as on the
    // plain NIC and only the virtual-function operations differ.
    net_device_ops o = test_nic::ops;
    o.ndo_set_vf_mac = set_mac;
    o.ndo_set_vf_vlan = set_vlan;
    o.ndo_set_vf_rate = set_rate;
    o.ndo_set_vf_spoofchk = set_spoofchk;
    o.ndo_set_vf_trust = set_trust;
    o.ndo_get_vf_config = get_config;
    o.ndo_set_vf_link_state = set_link_state;
    o.ndo_get_vf_stats = get_stats;
    o.ndo_set_vf_port = set_port;
    o.ndo_get_vf_port = get_port;
    o.ndo_get_vf_guid = get_guid;
    o.ndo_set_vf_guid = set_guid;
    o.ndo_set_vf_rss_query_en = set_rss_query;
    return o;
}();

// The same driver without the port operations, and without the GUIDs.
const net_device_ops vf_ops_portless = [] {
    // Copies vf_ops, so it has to stay below it: objects in one source file are initialised in the
    // order of their definitions. The next table depends on this one in the same way.
    net_device_ops o = vf_ops;
    o.ndo_set_vf_port = nullptr;
    o.ndo_get_vf_port = nullptr;
    return o;
}();
const net_device_ops vf_ops_portless_no_guid = [] {
    net_device_ops o = vf_ops_portless;
    o.ndo_get_vf_guid = nullptr;
    o.ndo_set_vf_guid = nullptr;
    return o;
}();

// The bus of the NIC's parent, which reports its virtual functions (as
// many as the driver describes, unless a test says otherwise).
int bus_vfs = NUM_VFS;
// Read afresh at each call, so a test can change the number of functions by assigning bus_vfs
// while the NIC stays registered.
int bus_num_vf(device*) { return bus_vfs; }
const bus_type vf_bus = [] {
    bus_type b{};
    b.name = "tvfbus";
    b.num_vf = bus_num_vf;
    return b;
}();

// ---- Attribute bytes ----

using bytes = std::vector<u8>;

// Builds one netlink attribute. The length field counts header and payload but not the padding,
// which is added to reach a multiple of 4: a 1-byte value has length 5 and takes 8 bytes. With n
// of 0 only the 4-byte header remains.
bytes nla(u16 type, const void* p, size_t n)
{
    bytes b(4);
    u16 h[2] = {u16(4 + n), type};
    std::memcpy(b.data(), h, 4);
    const u8* c = static_cast<const u8*>(p);
    b.insert(b.end(), c, c + n);
    while (b.size() % 4)
        b.push_back(0);
    return b;
}
// Sends the object's raw bytes, so T has to be a plain record or number; a pointer would put its
// own address into the message.
template <typename T>
bytes nla(u16 type, const T& v)
{
    return nla(type, &v, sizeof(v));
}
// Each part is already padded, so joining them keeps every attribute aligned. An empty list of
// parts gives a bare header, which is how the tests make an empty VLAN list; one u32 attribute
// inside gives 12 bytes.
bytes nest(u16 type, std::initializer_list<bytes> parts)
{
    bytes in;
    for (const auto& p : parts)
        in.insert(in.end(), p.begin(), p.end());
    return nla(type, in.data(), in.size());
}
// The terminating NUL is part of the payload: "gold" has 5 payload bytes and length 9, and takes
// 12 bytes. set_port reads the profile as a C string and relies on that NUL.
bytes str_attr(u16 type, const std::string& s) { return nla(type, s.c_str(), s.size() + 1); }
bytes u32_attr(u16 type, u32 v) { return nla(type, v); }
bytes u8_attr(u16 type, u8 v) { return nla(type, &v, 1); }

ifla_vf_mac mac_rec(u32 vf, u8 last)
{
    ifla_vf_mac m{};
    m.vf = vf;
    // The first byte 0x02 marks a locally administered unicast address; the caller's last byte
    // tells the test's addresses apart. The rest of the record's address array stays zero.
    u8 a[6] = {0x02, 0, 0, 0, 0, last};
    std::memcpy(m.mac, a, 6);
    return m;
}
ifla_vf_vlan_info vlan_info(u32 vf, u32 vlan, u32 qos, u16 proto)
{
    ifla_vf_vlan_info v{};
    v.vf = vf;
    v.vlan = vlan;
    v.qos = qos;
    // The record carries the protocol in network order, while callers pass it as they would write
    // it, such as 0x88a8.
    v.vlan_proto = u16(cpu_to_be16(proto));
    return v;
}
ifla_vf_guid guid_rec(u32 vf, u64 guid)
{
    ifla_vf_guid g{};
    g.vf = vf;
    g.guid = guid;
    return g;
}
template <typename T>
T read_rec(const attr_view& a)
{
    T v{};
    // Copies instead of casting, since the payload need not be aligned for T, and takes no more
    // than is there: a short attribute leaves the remaining fields zero, which the expectations
    // then catch.
    std::memcpy(&v, a.data.data(), std::min(sizeof(v), a.data.size()));
    return v;
}
std::vector<attr_view> inner(const attr_view& a) { return attrs(a.data.data(), a.data.size()); }
// Keeps the message's order and any repeats, so one comparison checks which attributes are
// present, how often, and in what sequence.
std::vector<u16> types_of(const std::vector<attr_view>& v)
{
    std::vector<u16> t;
    for (const auto& a : v)
        t.push_back(a.type);
    return t;
}

// Each test gets a fresh parent device on the test bus with the NIC under it, a second NIC without
// the operations, and two sockets: one to send requests and one that hears link announcements.
class Vf : public RtnlTest {
protected:
    int fd = -1;
    int listener = -1;
    device* parent = nullptr;
    net_device* dev = nullptr;    // with the virtual-function operations
    net_device* plain = nullptr;  // without them

    void SetUp() override
    {
        RtnlTest::SetUp();
        // The bus is registered once per process, by the first test that gets here, and the result
        // is kept for the later ones; the bus object is static and stays registered.
        static const bool bus_ready = bus_register(&vf_bus) == 0;
        ASSERT_TRUE(bus_ready);
        reset_driver();
        parent = new device{};
        device_initialize(parent);
        parent->bus = &vf_bus;
        // The parent is reference counted once initialised, so it is freed by this callback when
        // the last reference goes and not by the fixture.
        parent->release = [](device* d) { delete d; };
        ASSERT_EQ(dev_set_name(parent, "tvf-parent"), 0);
        ASSERT_EQ(device_add(parent), 0);
        test_nic::options o;
        o.name = "tvf%d";
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        dev->netdev_ops = &vf_ops;
        // The link to the parent is what gives the NIC virtual functions, since their number comes
        // from the parent's bus. It is set before registration, so the NIC is added beneath the
        // parent.
        dev->dev.parent = parent;
        dev_net_set(dev, current->nsproxy->net_ns);
        ASSERT_EQ(register_netdev(dev), 0);
        // This NIC is allocated here and not by add_nic, so it is entered into the base fixture's
        // list by hand.
        nics.push_back(dev);
        plain = add_nic();
        // Changing a device's flags requires the RTNL lock.
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        EXPECT_EQ(dev_change_flags(plain, plain->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        fd = route_socket();
        // Opened last, so the announcements from registering the NICs and bringing them up are not
        // waiting in its queue.
        listener = route_socket(RTMGRP_LINK);
    }
    void TearDown() override
    {
        // The size test changes both the count and the operation table; they go back to the
        // defaults before the base fixture tears down, so removal runs with the full driver and
        // the next test starts from two functions.
        bus_vfs = NUM_VFS;
        if (dev)
            dev->netdev_ops = &vf_ops;
        // The base teardown comes before the parent is unregistered, because the NIC is the
        // parent's child and has to go first.
        RtnlTest::TearDown();
        if (parent)
            device_unregister(parent);
    }
    size_t notes()
    {
        size_t n = 0;
        // Draining empties the queue, so the result counts announcements since the last drain. A
        // test drains the listener just before the request it wants to measure.
        for (auto& m : drain(listener))
            n += m.h.nlmsg_type == RTM_NEWLINK;
        return n;
    }
    // A set-link request carrying one attribute (type and payload bytes).
    ack set(net_device* d, u16 type, const bytes& payload)
    {
        // The acknowledgement flag makes a successful request answer too, with error 0, so success
        // and failure are read in the same way.
        msg_builder m = link_req(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, d->ifindex);
        m.attr(type, payload.data(), payload.size());
        return ask(fd, m);
    }
    // The link message of dev for an extended filter mask.
    std::vector<attr_view> get(u32 mask)
    {
        msg_builder m = link_req(RTM_GETLINK, NLM_F_REQUEST, dev->ifindex);
        m.u32a(IFLA_EXT_MASK, mask);
        auto r = request(fd, m);
        // A mismatch is recorded but does not stop the test here, as the function has to return a
        // value. On an error reply the list is empty, and the caller's checks for required
        // attributes then fail.
        EXPECT_EQ(r.size(), 1u);
        if (r.empty() || r[0].h.nlmsg_type != RTM_NEWLINK)
            return {};
        return link_attrs(r[0]);
    }
};

// The payload of an IFLA_VFINFO_LIST with one entry.
bytes one_entry(std::initializer_list<bytes> settings)
{
    // Only the entry is built; set puts the list attribute's header around it. That is also why
    // several entries are sent by joining their bytes.
    bytes e = nest(IFLA_VF_INFO, settings);
    return e;
}

TEST_F(Vf, SettingsReachTheDriverInTheirOrder)
{
    ifla_vf_setting on1{1, 1}, state1{1, IFLA_VF_LINK_STATE_DISABLE};
    // This older record has no protocol field; the driver is expected to be given 0x8100 for it.
    ifla_vf_vlan vlan1{1, 10, 2};
    ifla_vf_rate rate1{1, 100, 500};
    // The message lists them backwards; the driver sees MAC, VLAN, rate,
    // spoof check, link state, RSS query, trust. The second entry's VLAN
    // list carries its protocol, and its maximum rate alone keeps the
    // minimum the driver has.
    bytes first = nest(IFLA_VF_INFO, {nla(IFLA_VF_TRUST, on1), nla(IFLA_VF_RSS_QUERY_EN, on1),
                                      nla(IFLA_VF_LINK_STATE, state1), nla(IFLA_VF_SPOOFCHK, on1),
                                      nla(IFLA_VF_RATE, rate1), nla(IFLA_VF_VLAN, vlan1),
                                      nla(IFLA_VF_MAC, mac_rec(1, 0x11))});
    ifla_vf_tx_rate tx{1, 300};
    // The two settings of this entry name different functions, 1 for the rate and 0 for the VLAN.
    // Both reach the driver as named, because the number is taken from each record and not from
    // the entry's place in the list.
    bytes second = nest(IFLA_VF_INFO, {nla(IFLA_VF_TX_RATE, tx),
                                       nest(IFLA_VF_VLAN_LIST, {nla(IFLA_VF_VLAN_INFO, vlan_info(0, 20, 5, 0x88a8))})});
    bytes list = first;
    list.insert(list.end(), second.begin(), second.end());
    drain(listener);
    ack a = set(dev, IFLA_VFINFO_LIST, list);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(drv().calls, (std::vector<std::string>{"mac 1 02:00:00:00:00:11", "vlan 1 10 2 0x8100",
                                                      "rate 1 100 500", "spoofchk 1 1", "link_state 1 2", "rss 1 1",
                                                      "trust 1 1", "vlan 0 20 5 0x88a8", "rate 1 100 300"}));
    // Nine driver calls from two entries give a single announcement, one for the request and not
    // one for each setting.
    EXPECT_EQ(notes(), 1u);
}

TEST_F(Vf, MalformedAndRefusedSettings)
{
    struct bad {
        const char* what;
        u16 attr;          // IFLA_VFINFO_LIST, IFLA_VF_PORTS or IFLA_PORT_SELF
        bytes payload;
        bool with_driver;  // on the NIC with the operations, else on the plain one
        int error;
        // The whole expected log, not a sample: an empty list states that the request was refused,
        // or ignored, before any set operation was called.
        std::vector<std::string> calls;
        u16 dev_type = ARPHRD_ETHER;
    };
    // The number does not fit in an int, while the address case uses INT_MAX itself; both are
    // refused before the driver sees them.
    ifla_vf_setting trust_big{0x80000000u, 1};
    // The fields are function, minimum and maximum. A maximum of 50 under a minimum of 100 is
    // refused, but 0 passes with the same minimum since it means no limit.
    ifla_vf_rate below{0, 100, 50}, unlimited{0, 100, 0};
    // Has no minimum of its own, so it is checked against the 100 that reset_driver gives function
    // 1. On the plain NIC there is no get_config to ask, and the same record gives -EOPNOTSUPP.
    ifla_vf_tx_rate tx_below{1, 50};
    // Without the protocol field this is shorter than the info record, so it serves as the
    // undersized second entry. That case gives -EINVAL where two full entries give -EOPNOTSUPP:
    // the length is checked before the number of VLANs counts.
    ifla_vf_vlan vlan0{0, 7, 0};
    u8 broadcast[32] = {};
    // A full record is a 4-byte function number and a 32-byte address field, 36 bytes in all.
    u8 short_mac[35] = {};
    const std::string long_profile(41, 'p');
    // The InfiniBand case also checks order: the message has the port GUID first, yet the driver
    // gets the node GUID first.
    const bad cases[] = {
        {"an entry of another type", IFLA_VFINFO_LIST, nla(IFLA_VF_INFO + 1, mac_rec(0, 1)), true, -EINVAL, {}},
        {"an entry without payload", IFLA_VFINFO_LIST, nla(IFLA_VF_INFO, nullptr, 0), true, -EINVAL, {}},
        {"an address payload one byte short", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_MAC, short_mac, sizeof(short_mac))}), true, -ERANGE, {}},
        {"the broadcast address is only reported", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_BROADCAST, broadcast, sizeof(broadcast))}), true, -EINVAL, {}},
        {"VF number INT_MAX", IFLA_VFINFO_LIST, one_entry({nla(IFLA_VF_MAC, mac_rec(0x7fffffffu, 1))}), true, -EINVAL,
         {}},
        {"a bad VF number after a setting applied", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_MAC, mac_rec(0, 1)), nla(IFLA_VF_TRUST, trust_big)}), true, -EINVAL,
         {"mac 0 02:00:00:00:00:01"}},
        {"a maximum rate below the minimum", IFLA_VFINFO_LIST, one_entry({nla(IFLA_VF_RATE, below)}), true, -EINVAL,
         {}},
        {"a maximum rate of 0 is no limit", IFLA_VFINFO_LIST, one_entry({nla(IFLA_VF_RATE, unlimited)}), true, 0,
         {"rate 0 100 0"}},
        {"a maximum rate below the minimum the driver has", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_TX_RATE, tx_below)}), true, -EINVAL, {}},
        {"two VLANs", IFLA_VFINFO_LIST,
         one_entry({nest(IFLA_VF_VLAN_LIST, {nla(IFLA_VF_VLAN_INFO, vlan_info(0, 5, 0, 0x8100)),
                                             nla(IFLA_VF_VLAN_INFO, vlan_info(0, 6, 0, 0x8100))})}),
         true, -EOPNOTSUPP, {}},
        {"a second VLAN entry too short", IFLA_VFINFO_LIST,
         one_entry({nest(IFLA_VF_VLAN_LIST, {nla(IFLA_VF_VLAN_INFO, vlan_info(0, 5, 0, 0x8100)),
                                             nla(IFLA_VF_VLAN_INFO, vlan0)})}),
         true, -EINVAL, {}},
        {"an empty VLAN list", IFLA_VFINFO_LIST, one_entry({nest(IFLA_VF_VLAN_LIST, {})}), true, -EINVAL, {}},
        {"a GUID on an Ethernet device", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_IB_NODE_GUID, guid_rec(1, 0xabcdef))}), true, -EOPNOTSUPP, {}},
        {"GUIDs on an InfiniBand device", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_IB_PORT_GUID, guid_rec(1, 0xfeed)), nla(IFLA_VF_IB_NODE_GUID, guid_rec(1, 0xabcdef))}),
         true, 0, {"guid 1 10 0xabcdef", "guid 1 11 0xfeed"}, ARPHRD_INFINIBAND},
        {"a statistics nest alone is ignored", IFLA_VFINFO_LIST, one_entry({nest(IFLA_VF_STATS, {})}), true, 0, {}},
        {"a driver without the operation", IFLA_VFINFO_LIST, one_entry({nla(IFLA_VF_MAC, mac_rec(0, 1))}), false,
         -EOPNOTSUPP, {}},
        {"a maximum rate alone needs the driver's settings", IFLA_VFINFO_LIST,
         one_entry({nla(IFLA_VF_TX_RATE, tx_below)}), false, -EOPNOTSUPP, {}},
        {"ports without the port operation", IFLA_VF_PORTS,
         nest(IFLA_VF_PORT, {u32_attr(IFLA_PORT_VF, 0)}), false, -EOPNOTSUPP, {}},
        {"a port without its VF number", IFLA_VF_PORTS, nest(IFLA_VF_PORT, {str_attr(IFLA_PORT_PROFILE, "gold")}),
         true, -EOPNOTSUPP, {}},
        {"a port entry of another type", IFLA_VF_PORTS, nest(IFLA_VF_PORT + 1, {u32_attr(IFLA_PORT_VF, 0)}), true,
         -EINVAL, {}},
        {"a profile of 41 bytes", IFLA_VF_PORTS,
         nest(IFLA_VF_PORT, {u32_attr(IFLA_PORT_VF, 0), str_attr(IFLA_PORT_PROFILE, long_profile)}), true, -ERANGE,
         {}},
        {"a port VF number that would name the device's own port", IFLA_VF_PORTS,
         nest(IFLA_VF_PORT, {u32_attr(IFLA_PORT_VF, 0xffffffffu)}), true, -EINVAL, {}},
        {"two ports", IFLA_VF_PORTS,
         [] {
             // Put together in a lambda because the payload needs two attributes side by side, and
             // nest yields one.
             bytes a = nest(IFLA_VF_PORT, {u32_attr(IFLA_PORT_VF, 0), str_attr(IFLA_PORT_PROFILE, "gold")});
             bytes b = nest(IFLA_VF_PORT, {u32_attr(IFLA_PORT_VF, 1), str_attr(IFLA_PORT_PROFILE, "silver"),
                                           u8_attr(IFLA_PORT_REQUEST, 1)});
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         true, 0, {"port 0 profile=gold", "port 1 profile=silver request=1"}},
        {"the own port is parsed before the operation is looked for", IFLA_PORT_SELF,
         str_attr(IFLA_PORT_PROFILE, long_profile), false, -ERANGE, {}},
        {"the own port without the port operation", IFLA_PORT_SELF, str_attr(IFLA_PORT_PROFILE, "own"), false,
         -EOPNOTSUPP, {}},
        {"the own port", IFLA_PORT_SELF, str_attr(IFLA_PORT_PROFILE, "own"), true, 0, {"port -1 profile=own"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the log and brings back the stored rates and profiles, so the cases do not depend
        // on their order in the table.
        reset_driver();
        net_device* d = c.with_driver ? dev : plain;
        // The device type decides whether GUIDs are accepted. It is set just for the request and
        // put back before the checks, so a failing check cannot leave the NIC as InfiniBand for
        // the next case.
        d->type = c.dev_type;
        drain(listener);
        ack a = set(d, c.attr, c.payload);
        d->type = ARPHRD_ETHER;
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(drv().calls, c.calls);
        // A request that succeeds announces the change; one that fails,
        // whatever it applied first, does not.
        EXPECT_EQ(notes(), c.error ? 0u : 1u);
    }
}

TEST_F(Vf, GetLinkDescribesEachVirtualFunction)
{
    // Goes through netlink and not straight into the driver's table, so the values read back below
    // have passed both the set and the get path.
    ASSERT_EQ(set(dev, IFLA_VFINFO_LIST, one_entry({nla(IFLA_VF_MAC, mac_rec(1, 0x42))})).error, 0);
    ASSERT_EQ(set(dev, IFLA_VF_PORTS, nest(IFLA_VF_PORT, {u32_attr(IFLA_PORT_VF, 1), str_attr(IFLA_PORT_PROFILE, "gold")}))
                  .error,
              0);

    auto v = get(RTEXT_FILTER_VF);
    ASSERT_NE(find_attr(v, IFLA_NUM_VF), nullptr);
    EXPECT_EQ(find_attr(v, IFLA_NUM_VF)->u32v(), u32(NUM_VFS));
    const attr_view* list = find_attr(v, IFLA_VFINFO_LIST);
    ASSERT_NE(list, nullptr);
    auto entries = inner(*list);
    ASSERT_EQ(entries.size(), size_t(NUM_VFS));
    for (int vf = 0; vf < NUM_VFS; vf++) {
        SCOPED_TRACE(vf);
        EXPECT_EQ(entries[vf].type, IFLA_VF_INFO);
        auto e = inner(entries[vf]);
        // The exact sequence matters beyond this check: the code below picks attributes by
        // position, such as 3 for the rate, 9 and 10 for the GUIDs and 12 for the statistics.
        EXPECT_EQ(types_of(e), (std::vector<u16>{IFLA_VF_MAC, IFLA_VF_BROADCAST, IFLA_VF_VLAN, IFLA_VF_RATE,
                                                 IFLA_VF_TX_RATE, IFLA_VF_SPOOFCHK, IFLA_VF_LINK_STATE,
                                                 IFLA_VF_RSS_QUERY_EN, IFLA_VF_TRUST, IFLA_VF_IB_NODE_GUID,
                                                 IFLA_VF_IB_PORT_GUID, IFLA_VF_VLAN_LIST, IFLA_VF_STATS}));
        // The comparison above does not stop the test, so a wrong count has to be caught here
        // before indexing.
        if (e.size() != 13)
            continue;
        auto mac = read_rec<ifla_vf_mac>(e[0]);
        EXPECT_EQ(mac.vf, u32(vf));
        EXPECT_EQ(mac.mac[5], vf == 1 ? 0x42 : 0);
        EXPECT_EQ(e[1].data, bytes(std::begin(dev->broadcast), std::end(dev->broadcast)));
        auto rate = read_rec<ifla_vf_rate>(e[3]);
        EXPECT_EQ(rate.min_tx_rate, vf == 1 ? 100u : 0u);
        EXPECT_EQ(read_rec<ifla_vf_guid>(e[9]).guid, 0x0011223344556600ull + u64(vf));
        EXPECT_EQ(read_rec<ifla_vf_guid>(e[10]).guid, 0x0011223344557700ull + u64(vf));
        auto vlans = inner(e[11]);
        ASSERT_EQ(vlans.size(), 1u);
        EXPECT_EQ(be16_to_cpu(be16(read_rec<ifla_vf_vlan_info>(vlans[0]).vlan_proto)), 0x8100);
        auto counters = inner(e[12]);
        // The types skip 6, so index 7 holds type 8, the eighth value get_stats fills in: 8 for
        // function 0 and 1008 for function 1. An assertion is used because that index is read
        // next.
        ASSERT_EQ(types_of(counters), (std::vector<u16>{0, 1, 2, 3, 4, 5, 7, 8}));
        u64 tx_dropped;
        // Copied because attributes are aligned to 4 bytes only, and a u64 may need 8.
        std::memcpy(&tx_dropped, counters[7].data.data(), 8);
        EXPECT_EQ(tx_dropped, u64(vf) * 1000 + 8);
    }
    // The device's own port, then one entry per virtual function.
    const attr_view* self = find_attr(v, IFLA_PORT_SELF);
    ASSERT_NE(self, nullptr);
    auto self_attrs = inner(*self);
    ASSERT_NE(find_attr(self_attrs, IFLA_PORT_PROFILE), nullptr);
    // Still the value from reset_driver: setting function 1's profile must not touch the slot of
    // the device's own port.
    EXPECT_EQ(find_attr(self_attrs, IFLA_PORT_PROFILE)->str(), "none");
    const attr_view* ports = find_attr(v, IFLA_VF_PORTS);
    ASSERT_NE(ports, nullptr);
    auto port_entries = inner(*ports);
    ASSERT_EQ(port_entries.size(), size_t(NUM_VFS));
    auto port1 = inner(port_entries[1]);
    ASSERT_NE(find_attr(port1, IFLA_PORT_VF), nullptr);
    ASSERT_NE(find_attr(port1, IFLA_PORT_PROFILE), nullptr);
    EXPECT_EQ(find_attr(port1, IFLA_PORT_VF)->u32v(), 1u);
    EXPECT_EQ(find_attr(port1, IFLA_PORT_PROFILE)->str(), "gold");

    // Without statistics; without the VF filter nothing of them.
    auto no_stats = get(RTEXT_FILTER_VF | RTEXT_FILTER_SKIP_STATS);
    ASSERT_NE(find_attr(no_stats, IFLA_VFINFO_LIST), nullptr);
    for (const auto& e : inner(*find_attr(no_stats, IFLA_VFINFO_LIST)))
        EXPECT_FALSE(find_attr(inner(e), IFLA_VF_STATS).has_value());
    auto plain_get = get(0);
    for (u16 t : {IFLA_NUM_VF, IFLA_VFINFO_LIST, IFLA_PORT_SELF, IFLA_VF_PORTS})
        EXPECT_EQ(find_attr(plain_get, t), nullptr) << t;

    // A function the driver cannot describe ends the list; a port the
    // driver cannot describe leaves the port nests out.
    drv().fail["get_config 1"] = -EIO;
    drv().fail["get_port"] = -EIO;
    auto partial = get(RTEXT_FILTER_VF);
    ASSERT_NE(find_attr(partial, IFLA_VFINFO_LIST), nullptr);
    // Function 0 is still described; the error for function 1 ends the list after that one entry.
    EXPECT_EQ(inner(*find_attr(partial, IFLA_VFINFO_LIST)).size(), 1u);
    EXPECT_EQ(find_attr(partial, IFLA_PORT_SELF), nullptr);
    EXPECT_EQ(find_attr(partial, IFLA_VF_PORTS), nullptr);
}

// What the link message of d takes, from its payload on (the caller adds
// the netlink header as if_nlmsg_size says), built into a buffer of the
// estimate's size; 0 when the build failed.
struct sized_fill {
    size_t estimate = 0;
    size_t written = 0;
    size_t slack() const { return estimate - written; }
};
sized_fill fill_link(net_device* d, u32 mask)
{
    sized_fill f;
    // Held over both the estimate and the fill, so the device cannot change between the two and
    // the sizes describe the same state.
    rtnl_lock();
    f.estimate = if_nlmsg_size(d, mask);
    sk_buff* skb = nlmsg_new(f.estimate, GFP_KERNEL);
    // The written size stays 0 if the buffer could not be had or the fill returned an error; the
    // test asserts on that before comparing sizes.
    if (skb && !rtnl_fill_ifinfo(skb, d, dev_net(d), RTM_NEWLINK, 0, 0, 0, 0, mask, 0, nullptr, 0, -1, GFP_KERNEL))
        f.written = skb->len - NLMSG_HDRLEN;
    rtnl_unlock();
    kfree_skb(skb);
    return f;
}

// The size estimate bounds the link message with and without the virtual
// functions. The fixed part of the estimate holds the header of the count
// attribute for every message, so the VF filter adds the count's 4-byte
// value and then each attribute of the functions as the fill writes it:
// the estimate grows by 4 bytes less than the message, and by the count's
// value alone for a device that has no functions to describe. Only the port
// nests, whose contents the driver writes, are bounded by a maximum.
TEST_F(Vf, TheSizeEstimateCountsTheVirtualFunctionsAsWritten)
{
    constexpr long COUNT_HEADER = 4;
    struct size_case {
        const char* what;
        bool parent;  // the NIC with a parent, else the plain one
        // Null leaves the NIC's table as it is, which the plain NIC needs.
        const net_device_ops* ops;
        int vfs;
        u32 mask;
        bool exact;         // the estimate's growth is known exactly, as below
        // Signed, as the message may grow by more than the estimate. With no functions the message
        // gains 8 bytes for the count and 4 for the empty list, the estimate 4 and 4: 8 less 12 is
        // -4. Without a parent the message gains nothing and the estimate 4, hence +4.
        long growth_slack;  // the estimate's growth less the message's
    };
    const u32 vf = RTEXT_FILTER_VF;
    const size_case cases[] = {
        {"two functions", true, &vf_ops_portless, NUM_VFS, vf, true, -COUNT_HEADER},
        {"two functions without statistics", true, &vf_ops_portless, NUM_VFS, vf | RTEXT_FILTER_SKIP_STATS, true,
         -COUNT_HEADER},
        {"two functions without GUIDs", true, &vf_ops_portless_no_guid, NUM_VFS, vf, true, -COUNT_HEADER},
        {"no functions: the count and an empty list", true, &vf_ops_portless, 0, vf, true, -COUNT_HEADER},
        {"no parent: nothing is described", false, nullptr, NUM_VFS, vf, true, 4},
        {"two functions and their ports", true, &vf_ops, NUM_VFS, vf, false, 0},
        {"no functions, the device's own port", true, &vf_ops, 0, vf, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net_device* d = c.parent ? dev : plain;
        if (c.ops)
            d->netdev_ops = c.ops;
        bus_vfs = c.vfs;
        // Measured after the operations and the count are set, so the two fills differ in the
        // filter mask alone.
        const sized_fill without = fill_link(d, 0);
        const sized_fill with = fill_link(d, c.mask);
        // A failed build reports 0 bytes, which would pass the upper-bound checks below unnoticed.
        ASSERT_GT(without.written, 0u);
        ASSERT_GT(with.written, 0u);
        EXPECT_LE(without.written, without.estimate);
        EXPECT_LE(with.written, with.estimate);
        // Converted to signed before subtracting; with size_t a negative difference would wrap to
        // a huge number.
        const long grown = long(with.estimate) - long(without.estimate);
        const long written = long(with.written) - long(without.written);
        // The two cases with port operations skip this check and are held to the upper bound only,
        // so their growth_slack of 0 is not compared.
        if (c.exact) {
            EXPECT_EQ(grown - written, c.growth_slack) << "the estimate grew by " << grown << ", the message by "
                                                       << written;
        }
    }
}

}  // namespace vf_test
}  // namespace rtnltest
