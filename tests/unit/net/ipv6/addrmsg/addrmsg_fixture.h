// The IPv6 message tests' world: routing-netlink sockets over test NICs
// (left down, so that neither DAD nor MLD sends anything), the namespace's
// address state as its set-up would leave it, the family's address, netconf
// and link handlers registered as address configuration's start-up
// registers them, and readers for address messages.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inet.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/snmp6.h>

#include "../../rtnl/rtnl_fixture.h"

namespace amtest {

using namespace orvek;
using namespace rtnltest;

// What the wrapped services were asked ("prefix 2001:db8::/64 metric 0",
// "rs fe80::1 > ff02::2") and the host routes alive.
struct calls_log {
    // Kept in call order; tests compare the whole vector and clear it when earlier steps have
    // logged calls of their own.
    std::vector<std::string> calls;
    // Has to be back at 0 when TearDown checks it.
    int live_routes = 0;
};
calls_log& log();

// Writes all eight groups in hex without leading zeros and never shortens to "::", so 2001:db8::1
// becomes "2001:db8:0:0:0:0:0:1". Expected strings and map keys in the tests must use this form.
inline std::string addr_str(const in6_addr& a)
{
    char buf[64];
    std::string s;
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(buf, sizeof(buf), "%s%x", i ? ":" : "", unsigned(a.s6_addr[i] << 8 | a.s6_addr[i + 1]));
        s += buf;
    }
    return s;
}

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    // The -1 lengths make in6_pton read up to the terminating null. EXPECT is used because ASSERT
    // cannot return from a function that has a result.
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// One address message as read back.
struct addr_msg {
    u16 type;
    u16 flags;
    ifaddrmsg hdr;
    std::string addr;   // IFA_ADDRESS (or IFA_MULTICAST / IFA_ANYCAST)
    std::string local;  // IFA_LOCAL
    u32 ifa_flags = 0;  // IFA_FLAGS
    bool has_cacheinfo = false;
    ifa_cacheinfo ci{};
    u32 rt_priority = 0;
    // -1 means that the message had no IFA_PROTO; a value read from the attribute's one byte is 0
    // to 255.
    int proto = -1;
};

inline std::vector<addr_msg> addr_msgs(const std::vector<nl_msg>& msgs)
{
    std::vector<addr_msg> v;
    for (const auto& m : msgs) {
        // Acks, errors and NLMSG_DONE are dropped here, so callers can pass a whole answer and
        // take an empty result to mean that no address was reported.
        if (m.h.nlmsg_type != RTM_NEWADDR && m.h.nlmsg_type != RTM_DELADDR && m.h.nlmsg_type != RTM_GETMULTICAST &&
            m.h.nlmsg_type != RTM_GETANYCAST)
            continue;
        addr_msg n{};
        n.type = m.h.nlmsg_type;
        n.flags = m.h.nlmsg_flags;
        std::memcpy(&n.hdr, m.payload.data(), sizeof(n.hdr));
        auto a = attrs(m.payload.data() + sizeof(ifaddrmsg), m.payload.size() - sizeof(ifaddrmsg));
        auto text = [](const attr_view* x) {
            in6_addr ad{};
            // Copies at most 16 bytes; a shorter attribute leaves the rest of the address zero.
            std::memcpy(&ad, x->data.data(), std::min<size_t>(16, x->data.size()));
            return addr_str(ad);
        };
        for (u16 t : {u16(IFA_ADDRESS), u16(IFA_MULTICAST), u16(IFA_ANYCAST)})
            if (auto* x = find_attr(a, t))
                n.addr = text(x);
        if (auto* x = find_attr(a, IFA_LOCAL))
            n.local = text(x);
        if (auto* x = find_attr(a, IFA_FLAGS))
            n.ifa_flags = x->u32v();
        if (auto* x = find_attr(a, IFA_RT_PRIORITY))
            n.rt_priority = x->u32v();
        if (auto* x = find_attr(a, IFA_PROTO))
            n.proto = x->data[0];
        if (auto* x = find_attr(a, IFA_CACHEINFO)) {
            n.has_cacheinfo = true;
            std::memcpy(&n.ci, x->data.data(), sizeof(n.ci));
        }
        v.push_back(n);
    }
    return v;
}

// An address request: header, then IFA_LOCAL when given.
inline msg_builder addr_req(u16 type, u16 flags, int ifindex, const char* local, int prefixlen, u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    ifaddrmsg h{};
    h.ifa_family = AF_INET6;
    // A length such as 129 still fits in the byte, so it reaches the handler and is refused there.
    h.ifa_prefixlen = u8(prefixlen);
    h.ifa_index = unsigned(ifindex);
    // The fixed header has to go in before any attribute, since the kernel looks for attributes
    // right after it.
    m.raw(&h, sizeof(h));
    if (local) {
        in6_addr a = a6(local);
        m.attr(IFA_LOCAL, &a, 16);
    }
    return m;
}

inline void cacheinfo(msg_builder& m, u32 preferred, u32 valid)
{
    // Only the lifetimes matter in a request; the stamps are the kernel's to report.
    ifa_cacheinfo ci{.ifa_prefered = preferred, .ifa_valid = valid, .cstamp = 0, .tstamp = 0};
    m.attr(IFA_CACHEINFO, &ci, sizeof(ci));
}

class AddrMsgTest : public RtnlTest {
protected:
    // init_net points at these two while a test runs, so TearDown has to restore the saved
    // pointers before the fixture object goes away.
    ipv6_devconf all{}, dflt{};
    ipv6_devconf* saved_all = nullptr;
    ipv6_devconf* saved_dflt = nullptr;

    static void defaults(ipv6_devconf* c)
    {
        *c = ipv6_devconf{};
        c->hop_limit = 64;
        c->mtu = 1280;
        c->accept_ra = 1;
        c->accept_redirects = 1;
        c->autoconf = 1;
        c->dad_transmits = 1;
        c->router_solicitations = -1;
        c->router_solicitation_interval = 4 * HZ;
        c->router_solicitation_max_interval = 3600 * HZ;
        c->router_solicitation_delay = HZ;
        c->temp_valid_lft = 7 * 24 * 3600;
        c->temp_prefered_lft = 24 * 3600;
        c->regen_max_retry = 3;
        c->max_desync_factor = 600;
        c->max_addresses = 16;
        c->accept_ra_defrtr = 1;
        c->accept_ra_pinfo = 1;
        c->accept_dad = 1;
        c->ra_defrtr_metric = 1024;
        c->ioam6_id = 0xffff;
        c->ioam6_id_wide = 0xffffffff;
        c->ndisc_evict_nocarrier = 1;
        c->mldv1_unsolicited_report_interval = 10 * HZ;
        c->mldv2_unsolicited_report_interval = HZ;
    }

    void SetUp() override
    {
        RtnlTest::SetUp();
        log() = calls_log{};
        // The neighbour table outlives each test. A null link means that it was never set up;
        // initialising it again would cut off whatever is already on its list.
        if (!nd_tbl.defaults.table_link.next) {
            INIT_LIST_HEAD(&nd_tbl.defaults.table_link);
            rwlock_init(&nd_tbl.table_lock);
        }
        if (!init_net.ipv6.inet6_addr_lst) {
            init_net.ipv6.inet6_addr_lst = static_cast<hlist_head*>(kcalloc(256, sizeof(hlist_head), GFP_KERNEL));
            spin_lock_init(&init_net.ipv6.addrconf_hash_lock);
        }
        if (!addrconf_wq)
            addrconf_wq = alloc_ordered_workqueue("ipv6_addrconf", 0);
        // A work item without a function has not been initialised yet; doing it twice could wipe
        // out a pending timer.
        if (!init_net.ipv6.addr_chk_work.work.func)
            INIT_DELAYED_WORK(&init_net.ipv6.addr_chk_work, addrconf_verify_work);
        defaults(&all);
        defaults(&dflt);
        saved_all = init_net.ipv6.devconf_all;
        saved_dflt = init_net.ipv6.devconf_dflt;
        init_net.ipv6.devconf_all = &all;
        init_net.ipv6.devconf_dflt = &dflt;
        // Static because the registrations last for the whole process, while SetUp runs once per
        // test.
        static bool registered = false;
        if (!registered) {
            registered = true;
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, 0), 0);
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, 0), 0);
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr,
                                           RTNL_HANDLER_UNLOCKED),
                      0);
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, 0), 0);
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, 0), 0);
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf,
                                           inet6_netconf_dump_devconf, RTNL_HANDLER_UNLOCKED),
                      0);
            EXPECT_EQ(rtnl_register_module(nullptr, AF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, 0), 0);
            rtnl_lock();
            // The look-up needs RTNL, which is released again before rtnl_af_register is called.
            bool known = rtnl_af_lookup(AF_INET6) != nullptr;
            rtnl_unlock();
            if (!known)
                rtnl_af_register(&inet6_af_ops);
        }
    }

    // Takes the device's IPv6 state down as unregistration does: every
    // address deleted, the groups left, the record unpublished and dropped.
    void release_idev(net_device* dev)
    {
        rtnl_lock();
        inet6_dev* idev = __in6_dev_get(dev);
        if (idev) {
            // A pending timer holds a reference to the record. If it was stopped before it ran,
            // nobody else will drop that reference.
            if (del_timer_sync(&idev->rs_timer))
                in6_dev_put(idev);
            while (!list_empty(&idev->addresses)) {
                // Takes the first entry each time, as ipv6_del_addr unlinks it. The extra hold is
                // for that call, which gives up one reference.
                inet6_ifaddr* ifp = owner_of<&inet6_ifaddr::dev_node>(idev->addresses.next);
                in6_ifa_hold(ifp);
                ipv6_del_addr(ifp);
            }
            ipv6_mc_destroy_dev(idev);
            snmp6_unregister_dev(idev);
            // Unpublished before the last reference is dropped, so that no new reader can find a
            // record about to be freed.
            WRITE_ONCE(dev->ip6_ptr, nullptr);
            idev->dead = 1;
            neigh_parms_release(&nd_tbl, idev->nd_params);
            in6_dev_put(idev);
        }
        rtnl_unlock();
        // Waits outside RTNL for the deferred frees, so that what the record and its addresses
        // held is gone on return.
        rcu_barrier();
    }

    void TearDown() override
    {
        // A device already released by nic_without_ipv6 has no record left and is passed over.
        for (net_device* d : nics)
            release_idev(d);
        // Cancelled after the addresses are gone, since deleting them may schedule the check once
        // more.
        cancel_delayed_work_sync(&init_net.ipv6.addr_chk_work);
        rcu_barrier();
        EXPECT_EQ(log().live_routes, 0) << "every host route was returned";
        RtnlTest::TearDown();
        // Restored last, so that the base tear-down still runs with the tables the devices were
        // made under.
        init_net.ipv6.devconf_all = saved_all;
        init_net.ipv6.devconf_dflt = saved_dflt;
    }

    // A device with IPv6 state (made as the first address request makes it).
    net_device* nic6()
    {
        net_device* d = add_nic();
        rtnl_lock();
        inet6_dev* idev = ipv6_find_idev(d);
        rtnl_unlock();
        EXPECT_FALSE(IS_ERR_OR_NULL(idev));
        return d;
    }

    // A device without IPv6 state (whatever registration gave it).
    net_device* nic_without_ipv6()
    {
        net_device* d = add_nic();
        release_idev(d);
        return d;
    }

    inet6_ifaddr* find(net_device* dev, const char* text)
    {
        in6_addr a = a6(text);
        // The final 1 asks for a match on this very device. The result is only good while the
        // address stays on its list: test it for null, or hold RTNL while using it.
        inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &a, dev, 1);
        if (ifp)
            in6_ifa_put(ifp);  // the list keeps it
        return ifp;
    }

    // A dump of the whole answer, every part read with a buffer of len bytes.
    std::vector<nl_msg> dump(int fd, msg_builder& m, size_t len = BUFSZ)
    {
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        std::vector<nl_msg> all;
        std::vector<u8> d;
        // Ends at the closing message or when nothing more can be read. In the second case the
        // result may be empty, so check before using back().
        while (recv(fd, &d, len) >= 0) {
            for (auto& x : split(d))
                all.push_back(x);
            if (!all.empty() && (all.back().h.nlmsg_type == NLMSG_DONE || all.back().h.nlmsg_type == NLMSG_ERROR))
                break;
        }
        return all;
    }
};

}  // namespace amtest
