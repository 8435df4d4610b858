// The ARP tests' link: a test NIC with a data path, up with carrier and an
// IPv4 address; frames built by hand go in through its receive ring, what
// the kernel sends is read off its wire; /proc files read back as text;
// user memory for the ioctl records.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../devinet/ipv4_support.h"
#include "proc/internal.h"
#include "support/proc_net.h"
#include "support/tshark.h"
#include "test_nic.h"

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/arp.h>
#include <orvek/etherdevice.h>
#include <orvek/host/platform.h>
#include <orvek/inetdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace arptest {

using namespace orvek;
using testsupport::read_proc_net;
using frame = std::vector<u8>;

inline void run_ticks(long n)
{
    if (n > 0)
        schedule_timeout_uninterruptible(n);
}

struct mac {
    u8 b[6];
};
inline constexpr mac BCAST = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

inline std::string mac_text(const u8* m)
{
    char s[18];
    std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return s;
}

// An Ethernet frame carrying an ARP packet (6-byte hardware addresses).
inline frame arp_frame(const mac& eth_dst, const mac& sha, int op, const char* sip, const mac& tha, const char* tip,
                       u16 hrd = 1, u16 pro = 0x0800)
{
    frame f;
    f.insert(f.end(), eth_dst.b, eth_dst.b + 6);
    f.insert(f.end(), sha.b, sha.b + 6);
    f.push_back(0x08);
    f.push_back(0x06);
    f.push_back(u8(hrd >> 8));
    f.push_back(u8(hrd));
    f.push_back(u8(pro >> 8));
    f.push_back(u8(pro));
    f.push_back(6);
    f.push_back(4);
    f.push_back(0);
    f.push_back(u8(op));
    be32 s = in_aton(sip), t = in_aton(tip);
    f.insert(f.end(), sha.b, sha.b + 6);
    f.insert(f.end(), reinterpret_cast<u8*>(&s), reinterpret_cast<u8*>(&s) + 4);
    f.insert(f.end(), tha.b, tha.b + 6);
    f.insert(f.end(), reinterpret_cast<u8*>(&t), reinterpret_cast<u8*>(&t) + 4);
    return f;
}

// A test NIC on the wire.
struct test_link {
    net_device* dev = nullptr;
    mac addr;
    explicit test_link(const char* name, u8 last, const char* ip = nullptr, int prefix = 24)
    {
        test_nic::options o;
        o.name = name;
        o.data = true;
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        addr = {{0x02, 0, 0, 0, 0, last}};
        eth_hw_addr_set(dev, addr.b);
        // An Ethernet link: its header, broadcast address and header cache.
        dev->header_ops = &eth_header_ops;
        dev->hard_header_len = ETH_HLEN;
        std::memset(dev->broadcast, 0xff, ETH_ALEN);
        EXPECT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        if (ip) {
            EXPECT_EQ(ipv4test::add_addr(dev, {ip, prefix}), 0);
        }
        take();
    }
    ~test_link()
    {
        rtnl_lock();
        arp_ifdown(dev);
        rtnl_unlock();
        unregister_netdev(dev);
        free_netdev(dev);
    }
    in_device* in_dev() const { return __in_dev_get_rtnl(dev); }
    // The frames sent since the last take, completed as the NIC would.
    std::vector<frame> take()
    {
        // A completion wakes the queue; what waited behind it goes next.
        auto& w = test_nic::data(dev).wire;
        size_t seen;
        do {
            seen = w.size();
            test_nic::run_pending();
            test_nic::complete_tx(dev, 0);
            test_nic::run_pending();
        } while (w.size() != seen);
        std::vector<frame> out(w.begin(), w.end());
        w.clear();
        return out;
    }
    void rx(const frame& f)
    {
        EXPECT_TRUE(test_nic::receive(dev, 0, f));
        test_nic::run_pending();
    }
};

// The ARP fields of each frame as the analyser decodes them.
inline std::vector<std::vector<std::string>> arp_fields(const std::vector<frame>& frames)
{
    return testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                      {"eth.dst", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
                                       "arp.dst.hw_mac", "arp.dst.proto_ipv4", "arp.hw.type"});
}

// The entry for an address on a device: its state and address, or -1.
struct entry_view {
    int state = -1;
    std::string ha;
};
inline entry_view entry_of(net_device* dev, const char* ip)
{
    be32 key = in_aton(ip);
    neighbour* n = neigh_lookup(&arp_tbl, &key, dev);
    if (!n)
        return {};
    entry_view v{n->state, mac_text(n->ha)};
    neigh_release(n);
    return v;
}

// Mapped user memory for the tests' records.
struct user_memory {
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long SIZE = 4 * 4096;
    user_memory()
    {
        unsigned long pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        EXPECT_EQ(host_user_map(pgdir, UMEM, SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        local_flush_tlb_all();
    }
    ~user_memory()
    {
        current->thread.page_dir = 0;
        local_flush_tlb_all();
    }
    template <typename T>
    void put(unsigned long at, const T& v)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof(v)), 0u);
    }
    template <typename T>
    T get(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
        return v;
    }
};

}  // namespace arptest
