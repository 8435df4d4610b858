// The bridge family's requests on test NICs: forwarding-database defaults
// over the device's own address lists, the checks of FDB get and bulk
// delete, the multicast-database entry validation, bridge-port set, and a
// bridge's own database through RTM_NEWNEIGH and an RTM_GETNEIGH dump.
// The default dump is seen walking the address lists with bottom halves
// off.
#include <map>

#include "br_private.h"
#include "rtnl_fixture.h"

// While recording, each neighbour message put notes whether bottom halves
// were off at that moment.
namespace rtnltest {
// Switch read by the wrapper below. A put is noted only while this is true, so the dumps and
// notices of the other tests leave the vector alone. Whoever sets it must set it back.
bool record_neigh_puts;
// One element per noted put, in call order. The wrapper only appends, so a test clears the vector
// before it starts recording.
std::vector<bool> neigh_puts_bh_off;
}  // namespace rtnltest
// The __wrap_ and __real_ prefixes are the linker's --wrap convention: calls to __nlmsg_put from
// other object files land in the wrapper, and the __real_ name reaches the function itself. The
// rest of the name is the C++ mangled form of the signature, and extern "C" keeps it from being
// mangled a second time. A change to the parameters of __nlmsg_put therefore changes both names
// here and the linker option with them.
extern "C" orvek::nlmsghdr* __real__ZN5orvek11__nlmsg_putEPNS_7sk_buffEjjiii(orvek::sk_buff* skb, orvek::u32 portid,
                                                                           orvek::u32 seq, int type, int len,
                                                                           int flags);
extern "C" orvek::nlmsghdr* __wrap__ZN5orvek11__nlmsg_putEPNS_7sk_buffEjjiii(orvek::sk_buff* skb, orvek::u32 portid,
                                                                           orvek::u32 seq, int type, int len,
                                                                           int flags)
{
    // The type check keeps other messages, such as the end of a dump, out of the count.
    // in_softirq() is sampled before the put, in the caller's own context.
    if (rtnltest::record_neigh_puts && type == orvek::RTM_NEWNEIGH)
        rtnltest::neigh_puts_bh_off.push_back(orvek::in_softirq());
    // The note is already taken at this point, so a put that fails for lack of room would be
    // counted too.
    return __real__ZN5orvek11__nlmsg_putEPNS_7sk_buffEjjiii(skb, portid, seq, type, len, flags);
}

namespace rtnltest {
namespace {

// Builds an FDB request with its neighbour header but no address; the caller appends NDA_LLADDR,
// so that a test can also leave it out or cut it short. NLM_F_ACK is set in each request because
// ask() reads the answer. The default state is the one the device-list path accepts: FdbRefusals
// sends 0x02 instead and gets -EINVAL.
msg_builder fdb_req(u16 type, u16 flags, int ifindex, u8 ndm_flags, u16 state = NUD_PERMANENT)
{
    msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 5);
    neigh_msghdr h{};
    h.ndm_family = BRIDGE;
    h.ndm_ifindex = ifindex;
    h.ndm_flags = ndm_flags;
    h.ndm_state = state;
    m.raw(&h, sizeof(h));
    return m;
}

bool on_list(const netdev_hw_addr_list& l, const u8* a)
{
    // The const_cast is there because list_entries takes a mutable list head; the walk only reads.
    // No lock is taken here.
    for (netdev_hw_addr& ha : list_entries<&netdev_hw_addr::list>(const_cast<list_head*>(&l.list)))
        if (!std::memcmp(ha.addr, a, 6))
            return true;
    return false;
}

class Bridge : public RtnlTest {};

TEST_F(Bridge, FdbDefaultsOverTheAddressLists)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    // Notices are read on a socket of their own, so that they do not mix with the acknowledgements
    // arriving on fd.
    int neigh = route_socket();
    ASSERT_EQ(setopt(neigh, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NEIGH), 0);
    // The lowest bit of the first byte decides the list: 0x02 has it clear, so this address goes
    // to uc_list, while 0x01 has it set and goes to mc_list.
    const u8 uc[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const u8 mc[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};

    msg_builder add = fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, NTF_SELF);
    add.attr(NDA_LLADDR, uc, 6);
    EXPECT_EQ(ask(fd, add).error, 0);
    EXPECT_TRUE(on_list(dev->uc_list, uc));
    auto notes = drain(neigh);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].h.nlmsg_type, RTM_NEWNEIGH);
    // Again: fine, unless exclusive.
    EXPECT_EQ(ask(fd, add).error, 0);
    // The same address and device as before, so the flag alone turns the tolerated repeat into
    // -EEXIST.
    msg_builder excl = fdb_req(RTM_NEWNEIGH, NLM_F_EXCL, dev->ifindex, NTF_SELF);
    excl.attr(NDA_LLADDR, uc, 6);
    EXPECT_EQ(ask(fd, excl).error, -EEXIST);
    msg_builder addmc = fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, NTF_SELF);
    addmc.attr(NDA_LLADDR, mc, 6);
    EXPECT_EQ(ask(fd, addmc).error, 0);
    EXPECT_TRUE(on_list(dev->mc_list, mc));
    // Throws away the notices queued since the last drain. Without this the check after the bulk
    // request, which expects an empty queue, would see them.
    drain(neigh);

    // A legacy dump request (a bare neighbour header) lists both entries.
    msg_builder dump(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 6);
    neigh_msghdr h{};
    h.ndm_family = BRIDGE;
    dump.raw(&h, sizeof(h));
    // 16 bytes of netlink header plus 12 of neighbour header, with no attributes behind them.
    ASSERT_EQ(dump.b.size(), 28u);
    int found = 0;
    for (auto& m : request(fd, dump)) {
        if (m.h.nlmsg_type != RTM_NEWNEIGH)
            continue;
        neigh_msghdr got;
        std::memcpy(&got, m.payload.data(), sizeof(got));
        // The request names no device, so entries of other devices can be in the answer as well.
        if (got.ndm_ifindex != dev->ifindex)
            continue;
        EXPECT_EQ(got.ndm_flags, NTF_SELF);
        EXPECT_EQ(got.ndm_state, NUD_PERMANENT);
        // Attributes start right after the 12-byte neighbour header.
        auto v = attrs(m.payload.data() + 12, m.payload.size() - 12);
        auto* a = find_attr(v, NDA_LLADDR);
        ASSERT_NE(a, nullptr);
        // Counts matches instead of setting a flag for each address, so an address listed twice
        // would give 3 and fail the check below.
        if (!std::memcmp(a->data.data(), uc, 6) || !std::memcmp(a->data.data(), mc, 6))
            found++;
    }
    EXPECT_EQ(found, 2);

    // Bulk deletion: the device has no bulk operation; nothing announced.
    msg_builder bulk = fdb_req(RTM_DELNEIGH, NLM_F_BULK, dev->ifindex, NTF_SELF);
    // The request carries no address, as a bulk delete is not about a single entry.
    EXPECT_EQ(ask(fd, bulk).error, -EOPNOTSUPP);
    EXPECT_TRUE(drain(neigh).empty());
    msg_builder del = fdb_req(RTM_DELNEIGH, 0, dev->ifindex, NTF_SELF);
    del.attr(NDA_LLADDR, uc, 6);
    EXPECT_EQ(ask(fd, del).error, 0);
    EXPECT_FALSE(on_list(dev->uc_list, uc));
    notes = drain(neigh);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].h.nlmsg_type, RTM_DELNEIGH);
}

// The device's own address lists change with bottom halves off; the
// default FDB dump walks them the same way, so that no change lands in the
// middle of the walk.
TEST_F(Bridge, TheDefaultFdbDumpWalksTheListsWithBottomHalvesOff)
{
    net_device* dev = add_nic();
    const u8 uc[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
    const u8 mc[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x04};
    // The dump function is called directly, without a socket, so the test supplies what a dump
    // would have: the request buffer, the output buffer and a callback that points to the request
    // header.
    sk_buff* request = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    sk_buff* out = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    ASSERT_TRUE(request && out);
    nlmsghdr req{};
    req.nlmsg_type = RTM_GETNEIGH;
    req.nlmsg_seq = 7;
    netlink_callback cb{};
    cb.skb = request;
    cb.nlh = &req;
    int idx = 0, err;
    neigh_puts_bh_off.clear();
    // RTNL is held over both the adds and the dump, so the lists cannot be changed by another
    // holder in between.
    rtnl_lock();
    EXPECT_EQ(dev_uc_add_excl(dev, uc), 0);
    EXPECT_EQ(dev_mc_add_excl(dev, mc), 0);
    // Recording spans just the dump call, so no put from the set-up can enter the count.
    record_neigh_puts = true;
    err = ndo_dflt_fdb_dump(out, &cb, dev, nullptr, &idx);
    record_neigh_puts = false;
    rtnl_unlock();
    EXPECT_EQ(err, 0);
    // At least 2 and not exactly 2, because the device may hold addresses besides the two added
    // here.
    EXPECT_GE(idx, 2) << "both lists walked";
    // idx is the dump's own count of entries. If it equals the number of noted puts, no entry was
    // counted without being written.
    EXPECT_EQ(neigh_puts_bh_off.size(), size_t(idx)) << "one entry each";
    for (bool off : neigh_puts_bh_off)
        EXPECT_TRUE(off);
    EXPECT_FALSE(in_softirq()) << "and back on after it";
    kfree_skb(out);
    kfree_skb(request);
}

// A bridge with two test NICs as ports: a static entry added on a port is
// announced and dumped with the port and the bridge named, next to the
// local entries of the ports and of the bridge.
TEST_F(Bridge, BridgeDatabaseOverNeighbourMessages)
{
    // The ports get the addresses 02:44:00:00:00:01 and 02:44:00:00:00:02. Port 0 thus has the
    // lower one, which the check of the bridge's address further down depends on.
    net_device* ports[2];
    for (int i = 0; i < 2; i++) {
        test_nic::options o;
        o.name = i ? "bport1" : "bport0";
        ports[i] = test_nic::alloc(o);
        const u8 a[6] = {0x02, 0x44, 0, 0, 0, u8(i + 1)};
        eth_hw_addr_set(ports[i], a);
        dev_net_set(ports[i], current->nsproxy->net_ns);
        ASSERT_EQ(register_netdev(ports[i]), 0);
        nics.push_back(ports[i]);
    }
    net_device* br_dev = nullptr;
    {
        rtnl_lock();
        EXPECT_EQ(br_add_bridge(current->nsproxy->net_ns, "brn0"), 0);
        br_dev = __dev_get_by_name(current->nsproxy->net_ns, "brn0");
        ASSERT_NE(br_dev, nullptr);
        net_bridge* br = static_cast<net_bridge*>(netdev_priv(br_dev));
        EXPECT_EQ(br_add_if(br, ports[0], nullptr), 0);
        EXPECT_EQ(br_add_if(br, ports[1], nullptr), 0);
        rtnl_unlock();
    }
    int fd = route_socket();
    int neigh = route_socket();
    ASSERT_EQ(setopt(neigh, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NEIGH), 0);
    const u8 mac[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    // With flags 0 there is no NTF_SELF, so the request goes to the bridge the port belongs to and
    // not to the port's own address list. NLM_F_CREATE allows a new entry to be made.
    msg_builder add = fdb_req(RTM_NEWNEIGH, NLM_F_CREATE, ports[1]->ifindex, 0, NUD_NO_RESOLVE);
    add.attr(NDA_LLADDR, mac, 6);
    EXPECT_EQ(ask(fd, add).error, 0);
    // Without a VID the entry is made without VID and in each VLAN of the
    // port: the default PVID 1.
    auto notes = drain(neigh);
    ASSERT_EQ(notes.size(), 2u);
    for (auto& n : notes)
        EXPECT_EQ(n.h.nlmsg_type, RTM_NEWNEIGH);

    msg_builder dump(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 6);
    neigh_msghdr h{};
    h.ndm_family = BRIDGE;
    dump.raw(&h, sizeof(h));
    // The key has no VID. The two entries of the added address, one without VID and one in VLAN 1,
    // fall on the same key and count once.
    std::map<std::pair<int, std::string>, u16> seen;  // (ifindex, MAC) -> state
    for (auto& m : request(fd, dump)) {
        if (m.h.nlmsg_type != RTM_NEWNEIGH)
            continue;
        neigh_msghdr got;
        std::memcpy(&got, m.payload.data(), sizeof(got));
        auto v = attrs(m.payload.data() + 12, m.payload.size() - 12);
        auto* a = find_attr(v, NDA_LLADDR);
        auto* master = find_attr(v, NDA_MASTER);
        // Entries made by the bridge name it in NDA_MASTER; that attribute is what tells the two
        // kinds apart in one dump.
        if (!a || !master)
            continue;  // the ports' own address lists
        u32 mi;
        std::memcpy(&mi, master->data.data(), 4);
        EXPECT_EQ(int(mi), br_dev->ifindex);
        EXPECT_EQ(got.ndm_family, BRIDGE);
        seen[{got.ndm_ifindex, std::string(a->data.begin(), a->data.begin() + 6)}] = got.ndm_state;
    }
    auto key = [](net_device* d, const u8* m) { return std::pair{d->ifindex, std::string(m, m + 6)}; };
    // operator[] inserts a zero state for a missing key. A missing entry therefore fails its own
    // comparison and would also raise the size checked below.
    EXPECT_EQ(seen[key(ports[1], mac)], NUD_NO_RESOLVE) << "the static entry, on its port";
    EXPECT_EQ(seen[key(ports[0], ports[0]->dev_addr)], NUD_PERMANENT);
    EXPECT_EQ(seen[key(ports[1], ports[1]->dev_addr)], NUD_PERMANENT);
    // The bridge took the lowest port address: that port's entry stands for
    // both.
    EXPECT_EQ(std::memcmp(br_dev->dev_addr, ports[0]->dev_addr, 6), 0);
    // The three keys are the added address on port 1 and each port's own address on that port. An
    // entry under the bridge's own index would be a fourth.
    EXPECT_EQ(seen.size(), 3u);

    // Again without a VID, so the delete covers the same two entries that the add made.
    msg_builder del = fdb_req(RTM_DELNEIGH, 0, ports[1]->ifindex, 0, NUD_NO_RESOLVE);
    del.attr(NDA_LLADDR, mac, 6);
    EXPECT_EQ(ask(fd, del).error, 0);
    notes = drain(neigh);
    ASSERT_EQ(notes.size(), 2u) << "both entries go";
    for (auto& n : notes)
        EXPECT_EQ(n.h.nlmsg_type, RTM_DELNEIGH);
    // The bridge was never put into nics, unlike its ports, so the test removes it itself.
    rtnl_lock();
    br_del_bridge(current->nsproxy->net_ns, "brn0");
    rtnl_unlock();
}

TEST_F(Bridge, AnFdbDumpLongerThanOneMessageListsEveryEntryOnce)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    const int n = 300;  // several dump buffers' worth of one device's entries
    for (int i = 0; i < n; i++) {
        // The loop index sits in the last two bytes, so that the reader can recover it: i = 299
        // gives 0x01 and 0x2b, and 0x01 << 8 | 0x2b is 299 again.
        const u8 a[6] = {0x02, 0x00, 0x00, 0x00, u8(i >> 8), u8(i)};
        ASSERT_EQ(dev_uc_add(dev, a), 0);
    }
    msg_builder dump(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 6);
    neigh_msghdr h{};
    h.ndm_family = BRIDGE;
    dump.raw(&h, sizeof(h));
    ASSERT_EQ(send(fd, dump), int(dump.b.size()));
    std::map<int, int> seen;
    bool done = false;
    std::vector<u8> d;
    // Reads the dump part by part until the end message. The limit of 100 reads keeps the loop
    // finite if that message never comes.
    for (int reads = 0; !done && reads < 100 && recv(fd, &d) >= 0; reads++) {
        for (auto& m : split(d)) {
            // The end message may share a buffer with entries, so the rest of the buffer is still
            // gone through after it.
            if (m.h.nlmsg_type == NLMSG_DONE)
                done = true;
            if (m.h.nlmsg_type != RTM_NEWNEIGH)
                continue;
            neigh_msghdr got;
            std::memcpy(&got, m.payload.data(), sizeof(got));
            if (got.ndm_ifindex != dev->ifindex)
                continue;
            auto v = attrs(m.payload.data() + 12, m.payload.size() - 12);
            auto* a = find_attr(v, NDA_LLADDR);
            ASSERT_NE(a, nullptr);
            seen[a->data[4] << 8 | a->data[5]]++;
        }
    }
    EXPECT_TRUE(done);
    // The size proves that no entry was lost, and the counts of 1 that none was repeated. A wrong
    // resume position between two parts would show up as one or the other.
    EXPECT_EQ(seen.size(), size_t(n));
    for (auto& [i, count] : seen)
        EXPECT_EQ(count, 1) << i;
}

TEST_F(Bridge, FdbRefusals)
{
    net_device* dev = add_nic();
    test_nic::options o;
    net_device* odd = test_nic::alloc(o);
    ASSERT_NE(odd, nullptr);
    // Set before registration, while nothing else can see the device yet. Apart from its type the
    // NIC is an ordinary test NIC.
    odd->type = 768;  // not Ethernet
    ASSERT_EQ(register_netdev(odd), 0);
    nics.push_back(odd);
    int fd = route_socket();
    const u8 uc[6] = {0x02, 0, 0, 0, 0, 1};
    const u16 vlan4095 = 4095;
    struct refusal {
        const char* what;
        msg_builder m;
        int error;
        const char* msg;
    };
    // Each row breaks one rule and is otherwise well formed, so the answer can be tied to that
    // rule. The short address passes 4 of the 6 bytes. The bytes 05 00 are VID 5 in little-endian
    // order: a valid VID, but one the device's own lists cannot store. An empty text means that
    // the refusal comes with an error code and no message.
    refusal cases[] = {
        {"no index", fdb_req(RTM_NEWNEIGH, 0, 0, NTF_SELF).attr(NDA_LLADDR, uc, 6), -EINVAL, "invalid ifindex"},
        {"unknown index", fdb_req(RTM_NEWNEIGH, 0, 99999, NTF_SELF).attr(NDA_LLADDR, uc, 6), -ENODEV,
         "unknown ifindex"},
        {"short address", fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, NTF_SELF).attr(NDA_LLADDR, uc, 4), -EINVAL,
         "invalid address"},
        {"not Ethernet", fdb_req(RTM_NEWNEIGH, 0, odd->ifindex, NTF_SELF).attr(NDA_LLADDR, uc, 6), -EINVAL,
         "FDB add only supported for Ethernet devices"},
        {"VLAN 4095",
         fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, NTF_SELF).attr(NDA_LLADDR, uc, 6).attr(NDA_VLAN, &vlan4095, 2),
         -EINVAL, "invalid vlan id"},
        {"a VLAN on the defaults",
         fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, NTF_SELF).attr(NDA_LLADDR, uc, 6).attr(NDA_VLAN, "\x05\x00", 2),
         -EINVAL, ""},
        {"not a local address", fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, NTF_SELF, 0x02).attr(NDA_LLADDR, uc, 6),
         -EINVAL, ""},
        {"neither self nor a bridge port", fdb_req(RTM_NEWNEIGH, 0, dev->ifindex, 0).attr(NDA_LLADDR, uc, 6),
         -EOPNOTSUPP, ""},
        {"delete, not Ethernet", fdb_req(RTM_DELNEIGH, 0, odd->ifindex, NTF_SELF).attr(NDA_LLADDR, uc, 6), -EINVAL,
         "FDB delete only supported for Ethernet devices"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ack a = ask(fd, c.m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    // Get: device and master together, and no address.
    msg_builder get(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_ACK, 8);
    neigh_msghdr h{};
    h.ndm_family = BRIDGE;
    h.ndm_ifindex = dev->ifindex;
    // The NIC given as master is no bridge. The expected text shows that the combination is
    // refused before the master is looked at.
    get.raw(&h, sizeof(h)).attr(NDA_LLADDR, uc, 6).u32a(NDA_MASTER, u32(odd->ifindex));
    EXPECT_EQ(ask(fd, get).msg, "Master and device are mutually exclusive");
    msg_builder noaddr(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_ACK, 9);
    // Reuses the header with the device index still in it, so the address is the one thing
    // missing.
    noaddr.raw(&h, sizeof(h));
    EXPECT_EQ(ask(fd, noaddr).msg, "Missing lookup address for fdb get request");
}

// One MDB entry, as the request carries it.
br_mdb_entry mdb_entry(int ifindex, u16 proto, std::initializer_list<u8> group, u8 state = 0, u16 vid = 0)
{
    br_mdb_entry e{};
    e.ifindex = u32(ifindex);
    e.state = state;
    e.vid = vid;
    // The group is given in network byte order and copied to the start of the address union, which
    // serves 4 IPv4 bytes, 16 IPv6 bytes and 6 MAC bytes alike. Bytes not given stay zero.
    std::copy(group.begin(), group.end(), reinterpret_cast<u8*>(&e.addr.u));
    // 0x0800 becomes 0x0008, which lies in memory as 08 00. Zero stays zero and marks a layer 2
    // group.
    e.addr.proto = u16((proto >> 8) | (proto << 8));  // big-endian on the little-endian host
    return e;
}

// The test NIC has no multicast-database operation. An entry that passes validation therefore ends
// in "Device does not support MDB operations", and in this table that text means the entry was
// accepted as valid.
TEST_F(Bridge, MdbEntryValidation)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    const int i = dev->ifindex;
    struct row {
        const char* what;
        br_mdb_entry e;
        size_t len;
        const char* msg;
    };
    const row rows[] = {
        {"IPv4 group", mdb_entry(i, 0x0800, {239, 1, 2, 3}), 28, "Device does not support MDB operations"},
        {"IPv4 0.0.0.0", mdb_entry(i, 0x0800, {0, 0, 0, 0}), 28, "Device does not support MDB operations"},
        {"IPv4 unicast", mdb_entry(i, 0x0800, {10, 0, 0, 1}), 28, "IPv4 entry group address is not multicast or 0.0.0.0"},
        {"IPv4 local multicast", mdb_entry(i, 0x0800, {224, 0, 0, 5}), 28, "IPv4 entry group address is local multicast"},
        {"IPv6 all nodes", mdb_entry(i, 0x86DD, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 28,
         "IPv6 entry group address is link-local all nodes"},
        {"IPv6 group", mdb_entry(i, 0x86DD, {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 28,
         "Device does not support MDB operations"},
        {"L2 unicast", mdb_entry(i, 0, {0x02, 0, 0, 0, 0, 1}), 28, "L2 entry group is not multicast"},
        {"L2 multicast", mdb_entry(i, 0, {0x01, 0, 0x5e, 0, 0, 1}), 28, "Device does not support MDB operations"},
        {"unknown protocol", mdb_entry(i, 0x1234, {1}), 28, "Unknown entry protocol"},
        {"state 2", mdb_entry(i, 0x0800, {239, 1, 1, 1}, 2), 28, "Unknown entry state"},
        {"VLAN 4095", mdb_entry(i, 0x0800, {239, 1, 1, 1}, 0, 4095), 28, "Invalid entry VLAN id"},
        {"zero index", mdb_entry(0, 0x0800, {239, 1, 1, 1}), 28, "Zero entry ifindex is not allowed"},
        {"short entry", mdb_entry(i, 0x0800, {239, 1, 1, 1}), 27, "Invalid attribute length"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        msg_builder m(RTM_NEWMDB, NLM_F_REQUEST | NLM_F_ACK, 4);
        br_port_msg bpm{};
        bpm.family = BRIDGE;
        bpm.ifindex = u32(i);
        m.raw(&bpm, sizeof(bpm)).attr(MDBA_SET_ENTRY, &r.e, r.len);
        ack a = ask(fd, m);
        // Only the sign is checked, since accepted and refused entries fail with different codes;
        // the text is what separates the rows.
        EXPECT_LT(a.error, 0);
        EXPECT_EQ(a.msg, r.msg);
    }
    msg_builder none(RTM_NEWMDB, NLM_F_REQUEST | NLM_F_ACK, 4);
    br_port_msg bpm{};
    bpm.family = BRIDGE;
    bpm.ifindex = u32(i);
    none.raw(&bpm, sizeof(bpm));
    ack a = ask(fd, none);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Missing MDBA_SET_ENTRY attribute");
}

TEST_F(Bridge, PortSetRefusals)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    // Builds the nested attribute by hand: a length of 6 (4 of header, 2 of value), the type, the
    // flags and two bytes of padding, which makes 8 bytes inside IFLA_AF_SPEC.
    auto req = [&](u8 family, u16 flags) {
        msg_builder m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 2);
        ifinfomsg ifm{};
        ifm.ifi_family = family;
        ifm.ifi_index = dev->ifindex;
        m.raw(&ifm, sizeof(ifm));
        u8 nest[8];
        u16 h[2] = {6, IFLA_BRIDGE_FLAGS};
        std::memcpy(nest, h, 4);
        std::memcpy(nest + 4, &flags, 2);
        nest[6] = nest[7] = 0;
        m.attr(IFLA_AF_SPEC, nest, 8);
        return m;
    };
    // Family 2 is no bridge request: the link handler takes it.
    msg_builder inet = req(2, BRIDGE_FLAGS_SELF);
    EXPECT_EQ(ask(fd, inet).error, -EAFNOSUPPORT);
    // Self on a device without its own operation; master without a master.
    msg_builder self = req(BRIDGE, BRIDGE_FLAGS_SELF);
    EXPECT_EQ(ask(fd, self).error, -EOPNOTSUPP);
    msg_builder master = req(BRIDGE, BRIDGE_FLAGS_MASTER);
    EXPECT_EQ(ask(fd, master).error, -EOPNOTSUPP);
    // The bridge port dump asks nobody: no device has the operation.
    msg_builder dump = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
    // The link header follows the 16-byte netlink header, so this overwrites the family in the
    // finished request.
    reinterpret_cast<ifinfomsg*>(dump.b.data() + 16)->ifi_family = BRIDGE;
    auto r = request(fd, dump);
    // A lone end message means that the dump succeeded with no entries in it.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.nlmsg_type, NLMSG_DONE);
}

}  // namespace
}  // namespace rtnltest
