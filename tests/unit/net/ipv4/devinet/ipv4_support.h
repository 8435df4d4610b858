// The IPv4 device-state tests' helpers: addresses from text, adding and
// removing addresses through the address code under RTNL, the address list
// of a device as text, the events the address chain sees, and the address
// notifications a routing-netlink listener reads.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/if_addr_abi.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/rtnetlink.h>

#include "../../rtnl/rtnl_fixture.h"

namespace ipv4test {

using namespace orvek;
using namespace rtnltest;

inline be32 ip(const char* s) { return in_aton(s); }

inline std::string ip_text(be32 a)
{
    u32 h = be32_to_cpu(a);
    return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." + std::to_string((h >> 8) & 255) +
           "." + std::to_string(h & 255);
}

struct addr_request {
    const char* local;
    int prefixlen = 24;
    int scope = 0;
    const char* label = nullptr;  // the device name when null
    const char* peer = nullptr;   // the local address when null
};

// Inserts an address through the address code: its result.
inline int add_addr(net_device* dev, const addr_request& s)
{
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    int err = -ENODEV;
    if (in_dev) {
        in_ifaddr* ifa = inet_alloc_ifa();
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ip(s.local);
        ifa->ifa_address = s.peer ? ip(s.peer) : ifa->ifa_local;
        ifa->ifa_prefixlen = u8(s.prefixlen);
        ifa->ifa_mask = inet_make_mask(s.prefixlen);
        ifa->ifa_scope = u8(s.scope);
        std::strncpy(ifa->ifa_label, s.label ? s.label : dev->name, IFNAMSIZ - 1);
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        err = inet_insert_ifa(ifa);
    }
    rtnl_unlock();
    return err;
}

// Removes the device's address with that local address (destroying it).
inline bool del_addr(net_device* dev, const char* local)
{
    rtnl_lock();
    bool found = false;
    in_device* in_dev = __in_dev_get_rtnl(dev);
    for (in_ifaddr** ifap = in_dev ? &in_dev->ifa_list : nullptr; ifap && *ifap; ifap = &(*ifap)->ifa_next) {
        if ((*ifap)->ifa_local == ip(local)) {
            __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
            found = true;
            break;
        }
    }
    rtnl_unlock();
    return found;
}

// The device's addresses in list order: "10.0.0.1/24" with " sec" for a
// secondary, " dep" for a deprecated one.
inline std::vector<std::string> addr_list(net_device* dev)
{
    std::vector<std::string> v;
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        in_ifaddr* ifa;
        in_dev_for_each_ifa_rtnl(ifa, in_dev)
        {
            std::string s = ip_text(ifa->ifa_local) + "/" + std::to_string(ifa->ifa_prefixlen);
            if (ifa->ifa_flags & IFA_F_SECONDARY)
                s += " sec";
            if (ifa->ifa_flags & IFA_F_DEPRECATED)
                s += " dep";
            v.push_back(s);
        }
    }
    rtnl_unlock();
    return v;
}

inline std::vector<std::string> label_list(net_device* dev)
{
    std::vector<std::string> v;
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        in_ifaddr* ifa;
        in_dev_for_each_ifa_rtnl(ifa, in_dev)
        v.push_back(ifa->ifa_label);
    }
    rtnl_unlock();
    return v;
}

// The address chain's events while registered: "up 10.0.0.1", "down ...".
struct chain_log {
    notifier_block nb{};
    static std::vector<std::string>& events()
    {
        static std::vector<std::string> e;
        return e;
    }
    static int call(notifier_block*, unsigned long event, void* ptr)
    {
        auto* ifa = static_cast<in_ifaddr*>(ptr);
        events().push_back(std::string(event == NETDEV_ADDR_UP ? "up " : "down ") + ip_text(ifa->ifa_local));
        return NOTIFY_DONE;
    }
    chain_log()
    {
        events().clear();
        nb.notifier_call = call;
        EXPECT_EQ(register_inetaddr_notifier(&nb), 0);
    }
    ~chain_log() { unregister_inetaddr_notifier(&nb); }
};

// An address notification as read from the IPv4 address group.
struct addr_note {
    u16 type;  // RTM_NEWADDR or RTM_DELADDR
    ifaddrmsg hdr;
    std::string local;
    std::string label;
    u32 flags;
    ifa_cacheinfo ci;
};

inline std::vector<addr_note> addr_notes(const std::vector<nl_msg>& msgs)
{
    std::vector<addr_note> v;
    for (const auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWADDR && m.h.nlmsg_type != RTM_DELADDR)
            continue;
        addr_note n{};
        n.type = m.h.nlmsg_type;
        std::memcpy(&n.hdr, m.payload.data(), sizeof(n.hdr));
        auto a = attrs(m.payload.data() + sizeof(ifaddrmsg), m.payload.size() - sizeof(ifaddrmsg));
        if (auto* l = find_attr(a, IFA_LOCAL)) {
            be32 x;
            std::memcpy(&x, l->data.data(), 4);
            n.local = ip_text(x);
        }
        if (auto* l = find_attr(a, IFA_LABEL))
            n.label = l->str();
        if (auto* f = find_attr(a, IFA_FLAGS))
            n.flags = f->u32v();
        if (auto* c = find_attr(a, IFA_CACHEINFO))
            std::memcpy(&n.ci, c->data.data(), sizeof(n.ci));
        v.push_back(n);
    }
    return v;
}

// "new 10.0.0.2" / "del 10.0.0.1" for each notification.
inline std::vector<std::string> note_text(const std::vector<addr_note>& v)
{
    std::vector<std::string> out;
    for (const auto& n : v)
        out.push_back(std::string(n.type == RTM_NEWADDR ? "new " : "del ") + n.local);
    return out;
}

// An address message: header, local address and optional extras.
inline msg_builder addr_req(u16 type, u16 flags, int ifindex, const char* local, int prefixlen, u8 scope = 0,
                            u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    ifaddrmsg h{};
    h.ifa_family = AF_INET;
    h.ifa_prefixlen = u8(prefixlen);
    h.ifa_scope = scope;
    h.ifa_index = unsigned(ifindex);
    m.raw(&h, sizeof(h));
    if (local) {
        be32 a = ip(local);
        m.attr(IFA_LOCAL, &a, 4);
    }
    return m;
}

}  // namespace ipv4test
