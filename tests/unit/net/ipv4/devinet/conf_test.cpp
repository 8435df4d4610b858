// The per-device IPv4 configuration as an administrator sees it: the
// sysctl directories under net/ipv4/conf, ip_forward and its propagation,
// "default" reaching only devices whose value was never written, the
// configuration notifications and get requests, and the AF_INET link block.
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/net_sysctl.h>
#include <orvek/nsproxy.h>

#include "fs/procfs_read.h"
#include "ipv4_support.h"

namespace {

using namespace ipv4test;

// Multicast groups are numbered from 1, while the mask given to route_socket has group n at bit n
// - 1, hence the shift by one less.
constexpr u32 NETCONF_GROUP_BIT = 1u << (RTNLGRP_IPV4_NETCONF - 1);

// A failed open or read comes back as text such as "error -13", so a comparison with the expected
// value fails and shows the error code at once.
std::string sysctl_read(vfsmount* m, const std::string& name)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    // One read takes at most 256 bytes, which is ample for the short values these cases read. The
    // string is built from the returned length, since the buffer is not terminated.
    char buf[256];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Returns the bytes accepted, so a full write of "1" gives 1 and callers compare with the length
// of their text. A negative result may come from the open as well as from the write.
long sysctl_write(vfsmount* m, const std::string& name, const std::string& text)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    fput(f);
    return n;
}

// A configuration notification: "ifindex attr=value ...".
struct conf_note {
    u16 type;
    int ifindex;
    std::vector<std::pair<int, int>> values;  // attribute, value, in order
};

// Messages of other types are skipped, so a caller can pass everything it received,
// acknowledgements and end markers included.
std::vector<conf_note> conf_notes(const std::vector<nl_msg>& msgs)
{
    std::vector<conf_note> v;
    for (const auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWNETCONF && m.h.nlmsg_type != RTM_DELNETCONF)
            continue;
        conf_note n{m.h.nlmsg_type, 0, {}};
        // The attributes begin after the 4-byte netconf header, which is one family byte with its
        // padding.
        for (const auto& a : attrs(m.payload.data() + 4, m.payload.size() - 4)) {
            // The index is kept apart from the other attributes so that cases can compare values
            // as a plain list. The cast to int gives back the ALL and DEFAULT constants, which
            // travel as u32.
            if (a.type == NETCONFA_IFINDEX)
                n.ifindex = int(a.u32v());
            else
                n.values.push_back({a.type, int(a.u32v())});
        }
        v.push_back(n);
    }
    return v;
}

class ConfTest : public RtnlTest {
protected:
    // A procfs mount held for the length of one case. The sysctl helpers resolve their paths from
    // its root, so it must exist before the first read and be unmounted after the last.
    vfsmount* m = nullptr;
    void SetUp() override
    {
        RtnlTest::SetUp();
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
        // Taken before the case body can write anything, so it holds both the values and the
        // written marks that TearDown puts back.
        saved_dflt = *init_net.ipv4.devconf_dflt;
    }
    void TearDown() override
    {
        // The default block's values and written marks go back as the case
        // found them: a new device copies both, and a mark a case left would
        // keep later devices from following the default.
        ipv4_devconf* dflt = init_net.ipv4.devconf_dflt;
        // Only the two arrays are copied back; whatever else the live block holds stays as it is.
        std::copy(std::begin(saved_dflt.data), std::end(saved_dflt.data), dflt->data);
        std::copy(std::begin(saved_dflt.state), std::end(saved_dflt.state), dflt->state);
        kern_unmount(m);
        RtnlTest::TearDown();
    }
    ipv4_devconf saved_dflt{};
    // The directory is "all", "default" or a device name.
    std::string conf(const std::string& dir, const char* name)
    {
        return sysctl_read(m, "net/ipv4/conf/" + dir + "/" + name);
    }
};

TEST_F(ConfTest, BlocksStartWithTheirCompiledValues)
{
    net_device* dev = add_nic();
    // The accept_source_route row tells the two blocks apart: all starts at 0 and default at 1, so
    // a device that reads 1 must have copied default and not all.
    struct {
        const char* name;
        const char* all;
        const char* dflt;
    } cases[] = {
        {"forwarding", "0\n", "0\n"},          {"accept_redirects", "1\n", "1\n"},
        {"accept_source_route", "0\n", "1\n"}, {"shared_media", "1\n", "1\n"},
        {"igmpv2_unsolicited_report_interval", "10000\n", "10000\n"},
        {"igmpv3_unsolicited_report_interval", "1000\n", "1000\n"},
        {"arp_evict_nocarrier", "1\n", "1\n"}, {"promote_secondaries", "0\n", "0\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conf("all", c.name), c.all) << c.name;
        EXPECT_EQ(conf("default", c.name), c.dflt) << c.name;
        EXPECT_EQ(conf(dev->name, c.name), c.dflt) << "a device copies default: " << c.name;
    }
    EXPECT_EQ(sysctl_write(m, "net/ipv4/conf/all/mc_forwarding", "1"), -EACCES) << "mc_forwarding is read-only";
}

TEST_F(ConfTest, IpForwardReachesEveryBlockAndAnnouncesEach)
{
    net_device* a = add_nic();
    net_device* b = add_nic();
    // Subscribed after both devices exist, so what is drained below comes from the writes and not
    // from setting the devices up.
    int fd = route_socket(NETCONF_GROUP_BIT);
    ASSERT_EQ(sysctl_write(m, "net/ipv4/ip_forward", "1"), 1);
    EXPECT_EQ(conf("all", "forwarding"), "1\n");
    EXPECT_EQ(conf("default", "forwarding"), "1\n");
    EXPECT_EQ(conf(a->name, "forwarding"), "1\n");
    EXPECT_EQ(conf(b->name, "forwarding"), "1\n");
    // Turning forwarding on sets accept_redirects of all to the opposite value, and turning it off
    // brings it back to 1, as the end of the case checks.
    EXPECT_EQ(conf("all", "accept_redirects"), "0\n");
    std::vector<int> idx;
    for (const auto& n : conf_notes(drain(fd))) {
        EXPECT_EQ(n.values, (std::vector<std::pair<int, int>>{{NETCONFA_FORWARDING, 1}}));
        idx.push_back(n.ifindex);
    }
    // Four are certain: all, default, a and b. Other devices with IPv4 state add more, so only the
    // first two positions are fixed and the test devices are searched for.
    ASSERT_GE(idx.size(), 4u);
    EXPECT_EQ(idx[0], NETCONFA_IFINDEX_ALL);
    EXPECT_EQ(idx[1], NETCONFA_IFINDEX_DEFAULT);
    EXPECT_NE(std::find(idx.begin(), idx.end(), a->ifindex), idx.end());
    EXPECT_NE(std::find(idx.begin(), idx.end(), b->ifindex), idx.end());

    // The same value again changes and announces nothing.
    ASSERT_EQ(sysctl_write(m, "net/ipv4/ip_forward", "1"), 1);
    EXPECT_TRUE(conf_notes(drain(fd)).empty());
    // This write also cleans up: TearDown restores the default block only, so forwarding left on
    // in all would carry over into later cases.
    ASSERT_EQ(sysctl_write(m, "net/ipv4/ip_forward", "0"), 1);
    EXPECT_EQ(conf(a->name, "forwarding"), "0\n");
    EXPECT_EQ(conf("all", "accept_redirects"), "1\n");
}

TEST_F(ConfTest, DefaultReachesOnlyDevicesThatNeverWroteTheValue)
{
    net_device* a = add_nic();
    net_device* b = add_nic();
    // Marks rp_filter as b's own before the default changes. With b at 1 and default going to 2, a
    // must read 2 while b keeps 1.
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/" + std::string(b->name) + "/rp_filter", "1"), 1);
    // A refused write is no write: the device still follows the default.
    EXPECT_LT(sysctl_write(m, "net/ipv4/conf/" + std::string(a->name) + "/rp_filter", "abc"), 0);
    // Opened after the write to b, so that write's own notification is not among those counted.
    int fd = route_socket(NETCONF_GROUP_BIT);
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/rp_filter", "2"), 1);
    EXPECT_EQ(conf(a->name, "rp_filter"), "2\n");
    EXPECT_EQ(conf(b->name, "rp_filter"), "1\n") << "a written value is the device's own";
    auto notes = conf_notes(drain(fd));
    // The write also changed a, yet there is one notification: carrying a default over to devices
    // is silent.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ifindex, NETCONFA_IFINDEX_DEFAULT);
    EXPECT_EQ(notes[0].values, (std::vector<std::pair<int, int>>{{NETCONFA_RP_FILTER, 2}}));

    // Forwarding of default is announced for default and changes no device.
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/forwarding", "1"), 1);
    EXPECT_EQ(conf(a->name, "forwarding"), "0\n");
    notes = conf_notes(drain(fd));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].ifindex, NETCONFA_IFINDEX_DEFAULT);
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/forwarding", "0"), 1);
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/rp_filter", "0"), 1);

    // An address added through a request fixes every value of its device.
    net_device* c = add_nic();
    int ctl = route_socket();
    auto req = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, c->ifindex, "10.30.0.1", 24);
    ASSERT_EQ(ask(ctl, req).error, 0);
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/log_martians", "1"), 1);
    // Nothing wrote log_martians on c, so without the address request it would read 1, as a does
    // on the next line.
    EXPECT_EQ(conf(c->name, "log_martians"), "0\n");
    EXPECT_EQ(conf(a->name, "log_martians"), "1\n");
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/log_martians", "0"), 1);
}

TEST_F(ConfTest, DevicesNamedAllOrDefaultGetNoIPv4State)
{
    // These names are already taken by the two namespace-wide directories under net/ipv4/conf.
    for (const char* name : {"all", "default"}) {
        test_nic::options o;
        o.name = name;
        net_device* d = test_nic::alloc(o);
        ASSERT_NE(d, nullptr);
        dev_net_set(d, &init_net);
        EXPECT_NE(register_netdev(d), 0) << name << ": the device notifier refuses it";
        // A refused registration leaves the device with the caller, so the test frees it.
        free_netdev(d);
    }
}

TEST_F(ConfTest, GetRequestsAnswerForDevicesAndTheNamespaceBlocks)
{
    net_device* dev = add_nic();
    int ctl = route_socket();
    struct {
        int ifindex;
        // The two constants are pseudo indexes for the namespace's blocks; 9999 stands for an
        // index no device has.
        int error;
    } cases[] = {{dev->ifindex, 0}, {NETCONFA_IFINDEX_ALL, 0}, {NETCONFA_IFINDEX_DEFAULT, 0}, {9999, -EINVAL}};
    for (const auto& c : cases) {
        msg_builder q(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_ACK);
        // The header is one family byte padded to four. On a little-endian machine the u32 puts
        // AF_INET into that byte and zeros into the rest.
        u32 body = AF_INET;
        q.raw(&body, 4);
        q.u32a(NETCONFA_IFINDEX, u32(c.ifindex));
        auto replies = request(ctl, q);
        auto notes = conf_notes(replies);
        if (c.error) {
            EXPECT_TRUE(notes.empty());
            // The same request is sent a second time: the first round shows that no configuration
            // came back, this one reads the error code.
            EXPECT_EQ(ask(ctl, q).error, c.error);
            continue;
        }
        ASSERT_EQ(notes.size(), 1u) << c.ifindex;
        EXPECT_EQ(notes[0].ifindex, c.ifindex);
        // Just the attribute types are compared, and in order, so adding an attribute to the reply
        // or moving one means changing this list.
        std::vector<int> order;
        for (auto& [attr, val] : notes[0].values)
            order.push_back(attr);
        EXPECT_EQ(order, (std::vector<int>{NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_MC_FORWARDING,
                                           NETCONFA_BC_FORWARDING, NETCONFA_PROXY_NEIGH,
                                           NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN}));
    }

    // A dump lists each device with IPv4 state, then all and default.
    msg_builder d(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_DUMP);
    u32 body = AF_INET;
    d.raw(&body, 4);
    auto all = conf_notes(request(ctl, d));
    ASSERT_GE(all.size(), 3u);
    // Counted from the end, because the number of devices listed before the two blocks depends on
    // the machine's state.
    EXPECT_EQ(all[all.size() - 2].ifindex, NETCONFA_IFINDEX_ALL);
    EXPECT_EQ(all.back().ifindex, NETCONFA_IFINDEX_DEFAULT);
    bool found = false;
    for (const auto& n : all)
        found |= n.ifindex == dev->ifindex;
    EXPECT_TRUE(found);
}

TEST_F(ConfTest, LinkBlockCarriesAndSetsTheValues)
{
    net_device* dev = add_nic();
    rtnl_lock();
    const rtnl_af_ops* ops = rtnl_af_lookup(AF_INET);
    rtnl_unlock();
    ASSERT_NE(ops, nullptr);
    rcu_read_lock();
    // 33 values of 4 bytes make 132, and the nest's 4-byte header brings it to 136.
    EXPECT_EQ(ops->link_af_size(dev, 0), 136u);
    rcu_read_unlock();

    // A block setting rp_filter (8) to 2 and tag (12) to 7.
    std::vector<u8> nest;
    // Appends one attribute: a length of 8 (4 for the header, 4 for the value), the type, then the
    // value. The length is a multiple of 4, so no padding is needed.
    auto put = [&](u16 type, u32 v) {
        u16 hdr[2] = {8, type};
        nest.insert(nest.end(), reinterpret_cast<u8*>(hdr), reinterpret_cast<u8*>(hdr) + 4);
        nest.insert(nest.end(), reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 4);
    };
    put(IPV4_DEVCONF_RP_FILTER, 2);
    put(IPV4_DEVCONF_TAG, 7);
    std::vector<u8> conf(4);
    // Lengths include their own header: two entries of 8 give 16, this nest is 20 and the block
    // around it 24.
    u16 chdr[2] = {u16(4 + nest.size()), u16(IFLA_INET_CONF | NLA_F_NESTED)};
    std::memcpy(conf.data(), chdr, 4);
    conf.insert(conf.end(), nest.begin(), nest.end());
    std::vector<u8> block(4);
    u16 bhdr[2] = {u16(4 + conf.size()), u16(AF_INET | NLA_F_NESTED)};
    std::memcpy(block.data(), bhdr, 4);
    block.insert(block.end(), conf.begin(), conf.end());
    // Points into the vector's storage, so block must not grow from here on.
    auto* nla = reinterpret_cast<nlattr*>(block.data());

    rtnl_lock();
    // The check runs before the apply, both under RTNL, which is the order a link request follows.
    EXPECT_EQ(ops->check_link_af(dev, nla, nullptr), 0);
    EXPECT_EQ(ops->apply_link_af(dev, nla, nullptr), 0);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, RP_FILTER), 2);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, TAG), 7);
    // Attributes count from 1 and state bits from 0, so tag 12 is bit 11.
    EXPECT_TRUE(test_bit(IPV4_DEVCONF_TAG - 1, in_dev->cnf.state)) << "a set value is marked explicitly set";

    // A type outside 1..33 is refused.
    u16 bad_type = 34;
    // Offset 8 skips the block and nest headers, and 2 more skips the length of the first entry.
    // That entry's type changes from 8 to 34 while every length stays valid, so the type alone
    // causes the refusal.
    std::memcpy(block.data() + 8 + 2, &bad_type, 2);
    EXPECT_EQ(ops->check_link_af(dev, nla, nullptr), -EINVAL);
    rtnl_unlock();
}

TEST_F(ConfTest, ANewNamespaceStartsFromTheInitialNamespacesDefaults)
{
    // Gives the initial namespace a value of its own choosing, so that the 2 read from the new
    // namespace shows where it was copied from.
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/rp_filter", "2"), 1);
    struct net* n = copy_net_ns(CLONE_NEWNET, init_net.user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(IPV4_DEVCONF_DFLT(n, RP_FILTER), 2);
    EXPECT_EQ(IPV4_DEVCONF_ALL(n, ACCEPT_REDIRECTS), IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS));
    EXPECT_NE(n->ipv4.devconf_dflt, init_net.ipv4.devconf_dflt) << "the blocks are the namespace's own";
    // Drops the reference from copy_net_ns; the namespace must not be read after this.
    put_net(n);
    ASSERT_EQ(sysctl_write(m, "net/ipv4/conf/default/rp_filter", "0"), 1);
}

}  // namespace

namespace {

// The namespace's ICMP, raw and ping settings in net/ipv4: their start
// values, limits, and the ping group range with its empty form.
TEST_F(ConfTest, TheNamespaceTableHoldsTheIcmpRawAndPingSettings)
{
    struct {
        const char* name;
        const char* value;
    } start[] = {
        {"icmp_echo_ignore_all", "0\n"},   {"icmp_echo_ignore_broadcasts", "1\n"},
        {"icmp_ratelimit", "1000\n"},      {"icmp_ratemask", "6168\n"},
        {"icmp_msgs_per_sec", "1000\n"},   {"icmp_msgs_burst", "50\n"},
        {"raw_l3mdev_accept", "1\n"},      {"ping_group_range", "1\t0\n"},
    };
    for (const auto& c : start)
        EXPECT_EQ(sysctl_read(m, std::string("net/ipv4/") + c.name), c.value) << c.name;
    // This setting is a switch limited to 0 and 1, so 2 is refused and not clamped.
    EXPECT_EQ(sysctl_write(m, "net/ipv4/icmp_echo_ignore_all", "2"), -EINVAL);
    EXPECT_EQ(sysctl_write(m, "net/ipv4/icmp_msgs_burst", "-1"), -EINVAL);

    const std::string range = "net/ipv4/ping_group_range";
    // 12 is the length of the text. The two numbers are written with a space between them and read
    // back with a tab.
    EXPECT_EQ(sysctl_write(m, range, "0 2147483647"), 12);
    EXPECT_EQ(sysctl_read(m, range), "0\t2147483647\n");
    // The limits are stored as kernel group ids, so the expected value is mapped through the user
    // namespace first.
    EXPECT_EQ(init_net.ipv4.ping_group_range[1], make_kgid(&init_user_ns, 2147483647));
    // An upper end below the lower one stores the empty range.
    EXPECT_EQ(sysctl_write(m, range, "100 50"), 6);
    EXPECT_EQ(sysctl_read(m, range), "1\t0\n");
    // Past the largest group id, nothing changes.
    EXPECT_EQ(sysctl_write(m, range, "0 4294967295"), -EINVAL);
    EXPECT_EQ(sysctl_read(m, range), "1\t0\n");
}

}  // namespace
