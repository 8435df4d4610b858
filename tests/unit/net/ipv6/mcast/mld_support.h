// The MLD tests' world: test NICs with IPv6 device state of their own,
// every MLD message caught at the output route as the IPv6 packet it is,
// queries and reports of other hosts from the scapy fixture handed to the
// receive entries, and sockets for the membership calls.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mld.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "support/hex_frames.h"
#include "support/tshark.h"
#include "test_nic.h"

namespace mldtest {

using namespace orvek;
using bytes = std::vector<u8>;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

inline const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_MLD_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

inline void run_ticks(long n)
{
    if (n > 0)
        schedule_timeout_uninterruptible(n);
}

// How late the timer wheel may run a timeout of up to n ticks: past its
// first 64 ticks a wheel level rounds expiries up to its granularity (8
// ticks on the second level, 64 on the third, ...), so a report due within
// n ticks may leave up to this many ticks after.
inline long wheel_slack(long n)
{
    long granularity = 1;
    for (long span = 64; n >= span; span <<= 3)
        granularity <<= 3;
    return granularity;
}

// One message MLD sent, from its IPv6 header on.
struct sent_msg {
    bytes data;
    int ifindex;
    u32 priority;
    unsigned long at;  // jiffies
};
std::vector<sent_msg>& sent();

// A full AF_INET6 socket record, enough for the membership calls.
struct test_sock {
    inet_sock inet{};
    ipv6_sock_info np{};
    test_sock()
    {
        inet.sk.sk_net = &init_net;
        inet.sk.sk_state = 7;
        inet.sk.sk_family = 10;
        inet.pinet6 = &np;
        np.uc_hops = -1;
        refcount_set(&inet.sk.sk_refcnt, 1);
        refcount_set(&inet.sk.sk_wmem_alloc, 1);
        inet.sk.sk_write_space = [](struct sock*) {};
        inet.sk.sk_sndbuf = 1 << 20;
    }
    struct sock* sk() { return &inet.sk; }
    int omem() { return atomic_read(&inet.sk.sk_omem_alloc); }
};

// A registered, running test NIC with IPv6 state that MLD manages.
struct mld_dev {
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    explicit mld_dev(const char* name, unsigned mtu = 1500)
    {
        test_nic::options o;
        o.name = name;
        dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        dev->flags |= IFF_MULTICAST;
        const u8 mac[6] = {0x02, 0, 0, 0, 0x6d, 0x01};
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        dev->mtu = mtu;
        rtnl_unlock();
        idev = new inet6_dev{};
        idev->dev = dev;
        refcount_set(&idev->refcnt, 1);
        INIT_LIST_HEAD(&idev->addresses);
        rwlock_init(&idev->lock);
        idev->conf.mldv1_unsolicited_report_interval = 10 * HZ;
        idev->conf.mldv2_unsolicited_report_interval = HZ;
        ipv6_mc_init_dev(idev);
        WRITE_ONCE(dev->ip6_ptr, idev);
    }
    mld_dev(const mld_dev&) = delete;
    mld_dev& operator=(const mld_dev&) = delete;
    ~mld_dev()
    {
        rtnl_lock();
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        idev->dead = 1;
        ipv6_mc_destroy_dev(idev);
        rtnl_unlock();
        run_ticks(2);
        rcu_barrier();
        EXPECT_EQ(refcount_read(&idev->refcnt), 1u) << "references left on the device state";
        EXPECT_EQ(idev->mc_list, nullptr);
        EXPECT_EQ(idev->mc_deleted, nullptr);
        delete idev;
        unregister_netdev(dev);
        free_netdev(dev);
    }
    ipv6_mc_group* group(const char* addr)
    {
        in6_addr g = a6(addr);
        for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next)
            if (ipv6_addr_equal(&mc->addr, &g))
                return mc;
        return nullptr;
    }
    // The messages sent since the last collection and during the next n ticks.
    std::vector<sent_msg> collect(long n)
    {
        run_ticks(n);
        std::vector<sent_msg> out;
        for (auto& m : sent())
            if (m.ifindex == dev->ifindex)
                out.push_back(m);
        sent().clear();
        return out;
    }
    // A packet of another host handed to ICMPv6's MLD entries: the data
    // after the ICMPv6 header, the router-alert option as hop-by-hop
    // parsing records it.
    void receive(const bytes& pkt, u8 pkt_type = PACKET_MULTICAST)
    {
        sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
        skb_reserve(skb, 16);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 48);
        skb_pull(skb, 48 + 8);
        skb->dev = dev;
        skb->pkt_type = pkt_type;
        skb->protocol = cpu_to_be16(0x86DD);
        std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
        IP6CB(skb)->flags = IP6SKB_ROUTERALERT;
        IP6CB(skb)->ra = cpu_to_be16(0);
        local_bh_disable();
        u8 type = pkt[48];
        if (type == ICMPV6_MGM_QUERY)
            igmp6_event_query(skb);
        else
            igmp6_event_report(skb);
        local_bh_enable();
    }
};

// One MLDv2 group record as sent.
struct grec {
    int type;
    std::string group;
    std::vector<std::string> sources;
    bool operator==(const grec&) const = default;
};

// The address in its short text form (the longest run of zero groups as "::").
inline std::string addr_text(const u8* p)
{
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = unsigned(p[2 * i]) << 8 | p[2 * i + 1];
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0)
            j++;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

// The records of an MLDv2 report (IPv6 header, 8-byte hop-by-hop header).
inline std::vector<grec> v2_records(const bytes& m)
{
    std::vector<grec> out;
    size_t off = 48;
    if (m.size() < off + 8 || m[off] != ICMPV6_MLD2_REPORT)
        return out;
    unsigned n = unsigned(m[off + 6]) << 8 | m[off + 7];
    off += 8;
    for (unsigned i = 0; i < n && off + 20 <= m.size(); i++) {
        grec g;
        g.type = m[off];
        unsigned ns = unsigned(m[off + 2]) << 8 | m[off + 3];
        g.group = addr_text(&m[off + 4]);
        off += 20;
        for (unsigned j = 0; j < ns && off + 16 <= m.size(); j++, off += 16)
            g.sources.push_back(addr_text(&m[off]));
        out.push_back(g);
    }
    return out;
}

inline std::vector<grec> all_records(const std::vector<sent_msg>& msgs)
{
    std::vector<grec> out;
    for (const auto& m : msgs)
        for (auto& g : v2_records(m.data))
            out.push_back(g);
    return out;
}

// The analyser's reading of each message.
inline std::vector<std::vector<std::string>> fields(const std::vector<sent_msg>& msgs,
                                                    const std::vector<std::string>& names)
{
    std::vector<testsupport::frame_bytes> fb;
    for (const auto& m : msgs)
        fb.push_back(m.data);
    return testsupport::tshark_fields(testsupport::LINK_RAW_IP, fb, {}, names);
}

inline void join(mld_dev& d, const char* group, unsigned mode = MCAST_EXCLUDE)
{
    in6_addr g = a6(group);
    rtnl_lock();
    EXPECT_EQ(__ipv6_dev_mc_inc(d.dev, &g, mode), 0);
    rtnl_unlock();
}

inline void leave(mld_dev& d, const char* group)
{
    in6_addr g = a6(group);
    rtnl_lock();
    EXPECT_EQ(__ipv6_dev_mc_dec(d.idev, &g), 0);
    rtnl_unlock();
}

inline group_source_req gsr(int ifindex, const in6_addr& group, const in6_addr& source)
{
    group_source_req r{};
    r.gsr_interface = u32(ifindex);
    auto* g = reinterpret_cast<sockaddr_in6*>(&r.gsr_group);
    g->sin6_family = AF_INET6;
    g->sin6_addr = group;
    auto* s = reinterpret_cast<sockaddr_in6*>(&r.gsr_source);
    s->sin6_family = AF_INET6;
    s->sin6_addr = source;
    return r;
}

// The socket joins the group on the device with one source in that mode.
inline void sock_join_source(test_sock& t, mld_dev& d, const char* group, unsigned mode, const char* source)
{
    in6_addr g = a6(group), s = a6(source);
    group_source_req r = gsr(d.dev->ifindex, g, s);
    rtnl_lock();
    int err = ipv6_sock_mc_join_ssm(t.sk(), d.dev->ifindex, &g, mode);
    EXPECT_TRUE(err == 0 || err == -EADDRINUSE) << err;
    EXPECT_EQ(ip6_mc_source(1, int(mode), t.sk(), &r), 0);
    rtnl_unlock();
}

inline void sock_close(test_sock& t)
{
    rtnl_lock();
    __ipv6_sock_mc_close(t.sk());
    rtnl_unlock();
}

// Every message: hop limit 1, the router-alert option for MLD, a good
// checksum, control priority.
inline void expect_envelopes(const std::vector<sent_msg>& msgs, const char* dst, const char* type)
{
    auto rows = fields(msgs, {"ipv6.hlim", "ipv6.opt.router_alert", "ipv6.dst", "icmpv6.type", "icmpv6.checksum.status"});
    ASSERT_EQ(rows.size(), msgs.size());
    for (const auto& r : rows)
        EXPECT_EQ(r, (std::vector<std::string>{"1", "0", dst, type, "1"}));
    for (const auto& m : msgs)
        EXPECT_EQ(m.priority, 7u);
}

}  // namespace mldtest
