// The "netdev" family through a netlink socket of the kernel's own: the
// family found through the controller, device get as a request and as a
// dump over several messages, the policy's and handler's refusals, and the
// notifications on "mgmt".
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "net/testnic/test_nic.h"

#include <orvek/errno.h>
#include <orvek/genetlink.h>
#include <orvek/net.h>
#include <orvek/netdev_genl.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/sockptr.h>
#include <orvek/uio.h>
#include <orvek/xdp.h>

namespace netdev_genl_tests {
namespace {

using namespace orvek;

// Builds generic-netlink requests byte by byte, sends them from kernel sockets and checks the raw
// replies. genl_socket::send lays out and sends a message, drain reads what is queued into
// nl_answer records, and attrs splits a payload by attribute type. A test calls resolve first,
// because the family id it returns is the message type of the requests and the mark by which
// replies are told from errors and the end of a dump. Tests that register devices unregister and
// free them again.
struct nl_answer {
    nlmsghdr h;
    std::vector<u8> payload;
    u8 cmd() const { return payload.empty() ? 0 : payload[0]; }
    // An NLMSG_ERROR payload starts with a negative errno, so this is meaningful for that message
    // type only and needs at least 4 payload bytes.
    int error() const
    {
        int e = 0;
        std::memcpy(&e, payload.data(), 4);
        return e;
    }
    // The attributes after the generic-netlink header.
    std::map<u16, std::vector<u8>> attrs() const
    {
        std::map<u16, std::vector<u8>> out;
        size_t pos = 4;
        while (pos + 4 <= payload.size()) {
            u16 len, type;
            std::memcpy(&len, &payload[pos], 2);
            std::memcpy(&type, &payload[pos + 2], 2);
            // len counts its own 4-byte header. A smaller value would put the end of the range
            // below before its start, and a zero would keep the loop in place.
            if (len < 4 || pos + len > payload.size())
                break;
            out[type] = std::vector<u8>(payload.begin() + long(pos + 4), payload.begin() + long(pos + len));
            // Padding is not part of len: a 16-bit value has len 6, but the next attribute starts
            // 8 bytes on.
            pos += (len + 3u) & ~3u;
        }
        return out;
    }
};

// The value of an attribute of up to 4 bytes (ids are 16-bit).
u32 u32_of(const std::vector<u8>& v)
{
    // Starting from zero makes an absent attribute read as 0, since looking it up with [] yields
    // an empty vector. A 2-byte value lands in the low half on a little-endian machine.
    u32 x = 0;
    std::memcpy(&x, v.data(), v.size() < 4 ? v.size() : 4);
    return x;
}
// Copies 8 bytes whatever the size of v, so v must hold at least that many.
u64 u64_of(const std::vector<u8>& v)
{
    u64 x = 0;
    std::memcpy(&x, v.data(), 8);
    return x;
}

struct genl_socket {
    socket* sock = nullptr;
    u32 seq = 1;
    genl_socket()
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
        netlink_sockaddr sa{};
        sa.nl_family = AF_NETLINK;
        // nl_pid is left 0, which in netlink asks for a port id to be chosen, so two sockets can
        // be open in one test.
        EXPECT_EQ(kernel_bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    ~genl_socket() { sock_release(sock); }

    void send(u16 type, u16 flags, u8 cmd, const std::vector<std::pair<u16, std::vector<u8>>>& attrs)
    {
        // Room for the 16-byte netlink header and the 4-byte generic one. They are filled in last,
        // because the total length is known only once the attributes are appended.
        std::vector<u8> b(16 + 4);
        for (const auto& a : attrs) {
            u16 h[2] = {u16(4 + a.second.size()), a.first};
            size_t at = b.size();
            // The resize rounds up to 4 and zeroes the padding, while the length in h leaves it
            // out: a 7-byte value gives length 11 and takes 12 bytes.
            b.resize(at + ((4 + a.second.size() + 3) & ~size_t(3)));
            std::memcpy(&b[at], h, 4);
            std::memcpy(&b[at + 4], a.second.data(), a.second.size());
        }
        nlmsghdr h{u32(b.size()), type, u16(flags), seq++, 0};
        std::memcpy(b.data(), &h, 16);
        b[16] = cmd;
        b[17] = 1;
        kvec v{b.data(), b.size()};
        msghdr m{};
        // A destination with nl_pid 0 is the kernel itself.
        netlink_sockaddr to{};
        to.nl_family = AF_NETLINK;
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        EXPECT_EQ(kernel_sendmsg(sock, &m, &v, 1, b.size()), int(b.size()));
    }

    // Every message waiting, one receive at a time (a dump goes on as it
    // is read).
    std::vector<nl_answer> drain(int* receives = nullptr, size_t bufsize = 16384)
    {
        std::vector<nl_answer> out;
        std::vector<u8> buf(bufsize);
        for (;;) {
            kvec v{buf.data(), buf.size()};
            msghdr m{};
            // With MSG_DONTWAIT an empty queue returns an error instead of blocking, and that ends
            // the loop. Replies must therefore be queued by the time drain is called.
            int n = kernel_recvmsg(sock, &m, &v, 1, buf.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            if (receives)
                ++*receives;
            size_t pos = 0;
            // One receive can carry several messages back to back, as a dump does, so the buffer
            // is walked by each header's length, rounded up to 4.
            while (pos + 16 <= size_t(n)) {
                nl_answer a;
                std::memcpy(&a.h, &buf[pos], 16);
                if (a.h.nlmsg_len < 16 || pos + a.h.nlmsg_len > size_t(n))
                    break;
                a.payload.assign(buf.begin() + long(pos + 16), buf.begin() + long(pos + a.h.nlmsg_len));
                out.push_back(a);
                pos += (a.h.nlmsg_len + 3u) & ~3u;
            }
        }
        return out;
    }
};

std::vector<u8> u32_attr(u32 v)
{
    std::vector<u8> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The family id and its "mgmt" group, from the controller.
std::pair<u16, u32> resolve(genl_socket& s)
{
    // The extra byte takes in the terminating NUL, which goes out as part of the name.
    std::vector<u8> name(NETDEV_FAMILY_NAME, NETDEV_FAMILY_NAME + std::strlen(NETDEV_FAMILY_NAME) + 1);
    s.send(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, {{CTRL_ATTR_FAMILY_NAME, name}});
    auto ans = s.drain();
    EXPECT_EQ(ans.size(), 1u);
    if (ans.empty())
        return {0, 0};
    auto a = ans[0].attrs();
    u16 id = u16(u32_of(a[CTRL_ATTR_FAMILY_ID]));
    u32 grp = 0;
    // The value opens with the header of the nested group, so the walk starts at 4 to land on the
    // attributes inside it. grp stays 0 if no id is found.
    const auto& groups = a[CTRL_ATTR_MCAST_GROUPS];
    // One nested group: {name, id}.
    for (size_t pos = 4; pos + 4 <= groups.size();) {
        u16 len, type;
        std::memcpy(&len, &groups[pos], 2);
        std::memcpy(&type, &groups[pos + 2], 2);
        if (type == CTRL_ATTR_MCAST_GRP_ID)
            grp = u32_of(std::vector<u8>(groups.begin() + long(pos + 4), groups.begin() + long(pos + 8)));
        pos += (len + 3u) & ~3u;
    }
    return {id, grp};
}

TEST(NetdevFamily, DeviceGetOfLoopback)
{
    genl_socket s;
    auto [id, grp] = resolve(s);
    ASSERT_GT(id, GENL_ID_CTRL);
    EXPECT_GT(grp, 0u);
    // Index 1 is the loopback device.
    s.send(id, NLM_F_REQUEST, NETDEV_CMD_DEV_GET, {{NETDEV_A_DEV_IFINDEX, u32_attr(1)}});
    auto ans = s.drain();
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].h.nlmsg_type, id);
    EXPECT_EQ(ans[0].cmd(), NETDEV_CMD_DEV_GET);
    auto a = ans[0].attrs();
    EXPECT_EQ(u32_of(a[NETDEV_A_DEV_IFINDEX]), 1u);
    ASSERT_EQ(a[NETDEV_A_DEV_XDP_FEATURES].size(), 8u);
    EXPECT_EQ(u64_of(a[NETDEV_A_DEV_XDP_FEATURES]), 0u);
    // Without zero-copy support the attribute is left out, not sent as 0. count tells the two
    // apart, where u32_of would give 0 for both.
    EXPECT_EQ(a.count(NETDEV_A_DEV_XDP_ZC_MAX_SEGS), 0u);
}

TEST(NetdevFamily, RequestsRefused)
{
    genl_socket s;
    u16 id = resolve(s).first;
    // Three different refusals: index 0 is out of range, a request with no index is invalid, and
    // 100000 is well formed but names no device.
    struct row {
        bool with_index;
        u32 index;
        int err;
    } rows[] = {{true, 0, -ERANGE}, {false, 0, -EINVAL}, {true, 100000, -ENODEV}};
    for (const row& r : rows) {
        std::vector<std::pair<u16, std::vector<u8>>> attrs;
        if (r.with_index)
            attrs.push_back({NETDEV_A_DEV_IFINDEX, u32_attr(r.index)});
        s.send(id, NLM_F_REQUEST, NETDEV_CMD_DEV_GET, attrs);
        auto ans = s.drain();
        ASSERT_FALSE(ans.empty());
        EXPECT_EQ(ans[0].h.nlmsg_type, NLMSG_ERROR);
        EXPECT_EQ(ans[0].error(), r.err) << r.index;
    }
}

TEST(NetdevFamily, ZeroCopyDeviceReportsItsSegments)
{
    net_device* dev = test_nic::alloc();
    ASSERT_EQ(register_netdev(dev), 0);
    // The feature change is made under the rtnl lock, as in the notification test.
    rtnl_lock();
    xdp_set_features_flag(dev, NETDEV_XDP_ACT_BASIC | NETDEV_XDP_ACT_XSK_ZEROCOPY);
    rtnl_unlock();
    dev->xdp_zc_max_segs = 5;
    genl_socket s;
    u16 id = resolve(s).first;
    s.send(id, NLM_F_REQUEST, NETDEV_CMD_DEV_GET, {{NETDEV_A_DEV_IFINDEX, u32_attr(u32(dev->ifindex))}});
    auto ans = s.drain();
    ASSERT_EQ(ans.size(), 1u);
    auto a = ans[0].attrs();
    // 0x09 is the OR of the two flags set above, so both must arrive in the one 64-bit mask.
    EXPECT_EQ(u64_of(a[NETDEV_A_DEV_XDP_FEATURES]), 0x09u);
    EXPECT_EQ(u32_of(a[NETDEV_A_DEV_XDP_ZC_MAX_SEGS]), 5u);
    unregister_netdev(dev);
    free_netdev(dev);
}

TEST(NetdevFamily, DumpSpansMessagesAndReportsEveryDeviceOnce)
{
    std::vector<net_device*> devs;
    for (int i = 0; i < 200; i++) {
        devs.push_back(test_nic::alloc());
        ASSERT_EQ(register_netdev(devs.back()), 0);
    }
    genl_socket s;
    u16 id = resolve(s).first;
    // A socket that has not read yet gets dump messages of the default
    // size, which 200 devices overflow.
    genl_socket d;
    d.send(id, NLM_F_REQUEST | NLM_F_DUMP, NETDEV_CMD_DEV_GET, {});
    int receives = 0;
    auto ans = d.drain(&receives, 4096);
    EXPECT_GT(receives, 1);
    // A multiset keeps repeats: a device reported twice, say at the seam between two dump
    // messages, counts 2 and fails the check, where a set would hide it.
    std::multiset<u32> seen;
    for (const nl_answer& a : ans)
        if (a.h.nlmsg_type == id)
            seen.insert(u32_of(a.attrs()[NETDEV_A_DEV_IFINDEX]));
    ASSERT_FALSE(ans.empty());
    // The closing message has its own type, so the loop above does not take it for a device.
    EXPECT_EQ(ans.back().h.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(seen.count(1), 1u);
    for (net_device* d : devs)
        EXPECT_EQ(seen.count(u32(d->ifindex)), 1u) << d->ifindex;
    for (net_device* d : devs) {
        unregister_netdev(d);
        free_netdev(d);
    }
}

TEST(NetdevFamily, NotificationsOnMgmt)
{
    genl_socket s;
    auto [id, grp] = resolve(s);
    int g = int(grp);
    // Membership comes before the device is registered, otherwise the add notification would be
    // missed.
    ASSERT_EQ(do_sock_setsockopt(s.sock, false, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&g), 4), 0);
    net_device* dev = test_nic::alloc();
    ASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    xdp_set_features_flag(dev, NETDEV_XDP_ACT_BASIC);
    // Setting the same features again must send nothing: the list expected at the end has a single
    // change entry.
    xdp_set_features_flag(dev, NETDEV_XDP_ACT_BASIC);
    rtnl_unlock();
    // Kept aside because dev is freed before the notifications are read.
    int ifindex = dev->ifindex;
    unregister_netdev(dev);
    free_netdev(dev);
    auto ans = s.drain();
    std::vector<u8> cmds;
    for (const nl_answer& a : ans) {
        if (a.h.nlmsg_type != id)
            continue;
        if (u32_of(a.attrs()[NETDEV_A_DEV_IFINDEX]) == u32(ifindex)) {
            cmds.push_back(a.cmd());
            // Notifications answer no request, so both port id and sequence number are 0.
            EXPECT_EQ(a.h.nlmsg_pid, 0u);
            EXPECT_EQ(a.h.nlmsg_seq, 0u);
        }
    }
    EXPECT_EQ(cmds, (std::vector<u8>{NETDEV_CMD_DEV_ADD_NTF, NETDEV_CMD_DEV_CHANGE_NTF, NETDEV_CMD_DEV_DEL_NTF}));
}

}  // namespace
}  // namespace netdev_genl_tests
