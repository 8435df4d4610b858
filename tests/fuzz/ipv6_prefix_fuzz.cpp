// Prefix information options, as router discovery hands them in, into the
// address configuration of one Ethernet device, under advancing virtual
// time: the addresses made from them, their temporary addresses, their
// lifetimes and the lifetime pass, deletions and duplicate-address reports
// in between. The device is registered and brought up for each input (IPv6
// comes up on it through the device notifier, with its link-local address),
// and unregistered at the end. Time passes tick by tick, so an input gets
// at most half an hour of it.
//
// After every step the device's records must agree with each other: every
// address on the device's list is the one the namespace's address hash finds
// for it; the temporary list holds exactly the temporary addresses, each
// holding the public address it was made from; a public address's
// lifetimes are as received (preferred never above valid) and every finite
// lifetime stays within what a 32-bit tick deadline can hold. At the end no
// address of the device is left in the hash, and nothing leaks (the leak
// checker, the board's free memory, and the unregistration, which waits
// for every device reference to come back).
//
// Input: three settings bytes, then steps.
//   settings 0: bits 0-1 use_tempaddr (0, 1, 2, 2), bits 2-3 addr_gen_mode,
//               bit 4 a token, bit 5 max_desync_factor 0, bit 6
//               dad_transmits 0, bit 7 the device's stable secret;
//   settings 1: max_addresses (low 4 bits), regen_max_retry (high 2 bits);
//   settings 2: accept_ra_min_lft (0, 60, 600 or 1800 s by bits 0-1),
//               temp_prefered_lft short (bit 2: 20 s), temp_valid_lft
//               short (bit 3: 60 s).
//   step: an operation byte (low 3 bits), then its bytes:
//     0, 1  prefix option: a prefix byte (bits 0-1 the /64 of 2001:db8:N::,
//           bits 2-3 the prefix kind: that /64, link-local, multicast or a
//           /48), flags, a valid and a preferred lifetime code, a length
//           byte (bit 0: cut to 31 bytes; bit 1: prefix length from the
//           next byte instead of 64);
//     2     time passes: a byte, the seconds from a table;
//     3     the address at a list position (a byte) is deleted;
//     4     the address at a list position is reported a duplicate;
//     5     use_tempaddr changes to the byte's value (-1 to 2);
//     6, 7  a short wait (one to four seconds).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

// The longest finite lifetime a 32-bit deadline in ticks can hold.
constexpr u32 MAX_FINITE_LFT = 0x7FFFFFFF / HZ;
constexpr unsigned ADDR_HASH_BUCKETS = 256;

// Lifetimes the options carry: the edges of the two-hour rule, the
// defaults of temporary addresses, the tick-deadline cap and infinity.
const u32 LIFETIMES[16] = {0,     1,      5,       60,      600,      3600,       7200,       7201,
                           9000,  86400,  604800,  2592000, 21474836, 21474837, 0xFFFFFFFE, 0xFFFFFFFF};
const u32 WAITS[8] = {1, 2, 3, 10, 30, 60, 121, 300};

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

[[noreturn]] void fail() { std::abort(); }

// Virtual time passes tick by tick: an input gets at most this much of it.
constexpr unsigned TIME_BUDGET = 1800;
unsigned time_left;

void sleep_seconds(unsigned s)
{
    if (s > time_left)
        s = time_left;
    time_left -= s;
    if (s)
        schedule_timeout_uninterruptible(long(s) * HZ);
    flush_workqueue(addrconf_wq);
}

// The addresses of the hash that belong to idev.
unsigned hashed_of(struct net* net, const inet6_dev* idev)
{
    unsigned n = 0;
    rcu_read_lock_bh();
    for (unsigned i = 0; i < ADDR_HASH_BUCKETS; i++) {
        inet6_ifaddr* ifp;
        hlist_for_each_entry_rcu(ifp, &net->ipv6.inet6_addr_lst[i], hash_node)
        {
            if (ifp->idev == idev)
                n++;
        }
    }
    rcu_read_unlock_bh();
    return n;
}

bool on_list(inet6_dev* idev, inet6_ifaddr* want)
{
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        if (ifp == want)
            return true;
    }
    return false;
}

void check(net_device* dev, inet6_dev* idev)
{
    struct net* net = dev_net(dev);
    rtnl_lock();
    read_lock_bh(&idev->lock);
    unsigned listed = 0;
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        listed++;
        inet6_ifaddr* found = ipv6_get_ifaddr(net, &ifp->addr, dev, 1);
        if (found != ifp)
            fail();  // the hash and the device's list disagree
        in6_ifa_put(found);
        bool temp = ifp->flags & IFA_F_TEMPORARY;
        bool on_temps = !list_empty(&ifp->temp_node);
        if (temp != on_temps)
            fail();
        // A listed temporary address holds its public address (which may
        // itself be gone from the device: only routing-netlink deletion
        // takes the temporaries with it).
        if (temp && !ifp->public_addr)
            fail();
        if (ifp->valid_lft != INFINITY_LIFE_TIME && ifp->valid_lft > MAX_FINITE_LFT)
            fail();
        if (ifp->prefered_lft != INFINITY_LIFE_TIME && ifp->prefered_lft > MAX_FINITE_LFT)
            fail();
        // A public address from an option: preferred never above valid.
        if (!temp && ifp->ifa_proto == 2 && ifp->prefered_lft != INFINITY_LIFE_TIME &&
            ifp->valid_lft != INFINITY_LIFE_TIME && ifp->prefered_lft > ifp->valid_lft)
            fail();
    }
    unsigned temps = 0;
    list_for_each_entry(ifp, &idev->temp_addrs, temp_node)
    {
        temps++;
        if (!(ifp->flags & IFA_F_TEMPORARY) || !on_list(idev, ifp))
            fail();
    }
    read_unlock_bh(&idev->lock);
    rtnl_unlock();
    // The hash holds exactly the device's addresses.
    unsigned hashed = hashed_of(net, idev);
    if (hashed != listed || temps > listed)
        fail();
}

inet6_ifaddr* nth_address(inet6_dev* idev, unsigned n)
{
    unsigned count = 0;
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node) count++;
    if (!count)
        return nullptr;
    n %= count;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        if (!n--)
            return ifp;
    }
    return nullptr;
}

void prefix_option(net_device* dev, fuzz::byte_reader& r)
{
    u8 b[6] = {};
    r.take(b, sizeof(b));
    prefix_info pi = {};
    pi.type = 3;
    pi.length = 4;
    pi.prefix_len = 64;
    pi.flags = b[1];
    pi.valid = cpu_to_be32(LIFETIMES[b[2] & 15]);
    pi.prefered = cpu_to_be32(LIFETIMES[b[3] & 15]);
    u8* a = pi.prefix.s6_addr;
    switch ((b[0] >> 2) & 3) {
    case 0:
        a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[5] = u8(b[0] & 3);
        break;
    case 1:
        a[0] = 0xfe, a[1] = 0x80;
        break;
    case 2:
        a[0] = 0xff, a[1] = 0x02;
        break;
    default:
        a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[4] = 0x01;
        pi.prefix_len = 48;
        break;
    }
    if (b[4] & 2)
        pi.prefix_len = b[5] & 127;
    u8 opt[sizeof(pi)];
    std::memcpy(opt, &pi, sizeof(pi));
    int len = (b[4] & 1) ? int(sizeof(pi)) - 1 : int(sizeof(pi));
    // Router discovery hands options in from its receive path.
    local_bh_disable();
    rcu_read_lock();
    addrconf_prefix_rcv(dev, opt, len, false);
    rcu_read_unlock();
    local_bh_enable();
    flush_workqueue(addrconf_wq);
}

void configure(inet6_dev* idev, const u8 set[3])
{
    static const int TEMPADDR[4] = {0, 1, 2, 2};
    static const int MIN_LFT[4] = {0, 60, 600, 1800};
    ipv6_devconf& c = idev->conf;
    c.autoconf = 1;
    c.use_tempaddr = TEMPADDR[set[0] & 3];
    c.addr_gen_mode = (set[0] >> 2) & 3;
    if (set[0] & 0x10) {
        std::memset(&idev->token, 0, sizeof(idev->token));
        idev->token.s6_addr[15] = 0x42;
        idev->token.s6_addr[9] = 0x11;
    }
    if (set[0] & 0x20)
        c.max_desync_factor = 0;
    if (set[0] & 0x40)
        c.dad_transmits = 0;
    if (set[0] & 0x80) {
        for (int i = 0; i < 16; i++)
            c.stable_secret.secret.s6_addr[i] = u8(0x10 + i);
        c.stable_secret.initialized = true;
    }
    c.max_addresses = set[1] & 15;
    c.regen_max_retry = 1 + ((set[1] >> 6) & 3);
    c.accept_ra_min_lft = MIN_LFT[set[2] & 3];
    if (set[2] & 4)
        c.temp_prefered_lft = 20;
    if (set[2] & 8)
        c.temp_valid_lft = 60;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    fuzz::byte_reader r{in->p, in->n};
    u8 set[3] = {};
    r.take(set, sizeof(set));

    net_device* dev = alloc_etherdev(0);
    if (!dev)
        fail();
    dev->netdev_ops = &fuzz_ops;
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    eth_hw_addr_set(dev, mac);
    std::memcpy(dev->perm_addr, mac, 6);
    rtnl_lock();
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        fail();
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        fail();  // IPv6 comes up with the device
    configure(idev, set);
    rtnl_unlock();
    flush_workqueue(addrconf_wq);
    check(dev, idev);

    time_left = TIME_BUDGET;
    unsigned steps = 0;
    while (r.left && steps++ < 64) {
        u8 op = 0, arg8 = 0;
        r.take(&op, 1);
        switch (op & 7) {
        case 0:
        case 1:
            prefix_option(dev, r);
            break;
        case 2:
            r.take(&arg8, 1);
            sleep_seconds(WAITS[arg8 & 7]);
            break;
        case 3:
        case 4: {
            r.take(&arg8, 1);
            rtnl_lock();
            inet6_ifaddr* ifp = nth_address(idev, arg8);
            if (ifp) {
                in6_ifa_hold(ifp);
                if ((op & 7) == 3) {
                    ipv6_del_addr(ifp);
                } else {
                    local_bh_disable();
                    addrconf_dad_failure(nullptr, ifp);
                    local_bh_enable();
                }
            }
            rtnl_unlock();
            flush_workqueue(addrconf_wq);
            break;
        }
        case 5:
            r.take(&arg8, 1);
            WRITE_ONCE(idev->conf.use_tempaddr, int(arg8 & 3) - 1);
            break;
        default:
            sleep_seconds(1 + (op >> 6));
            break;
        }
        check(dev, idev);
    }

    unregister_netdev(dev);
    flush_workqueue(addrconf_wq);
    fuzz::settle();
    // No address of the device is left in the namespace's hash (its
    // inet6_dev is gone: only the pointer is compared).
    if (hashed_of(&init_net, idev))
        fail();
    free_netdev(dev);
    fuzz::settle();
}

void setup(void*) {}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 512)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
