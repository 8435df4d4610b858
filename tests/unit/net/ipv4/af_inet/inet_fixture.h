// The AF_INET tests' base: the socket tests' user memory and calls, with
// IPv4 socket addresses written to and read from user memory.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/capability_abi.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/udp.h>

#include "sock_fixture.h"
#include "test_nic.h"
#include "support/as_caller.h"

namespace inettest {

using namespace orvek;
using socktest::module_requests;

inline be32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }
inline be16 port(unsigned p) { return cpu_to_be16(u16(p)); }

// A second link, up, for sockets bound to a device other than loopback:
// routes through it are real (a bound device must exist).
struct second_link {
    net_device* dev;
    // A NIC with a data path (test_nic::options::data) keeps what it sends
    // on its wire; without one, nothing may be sent through it.
    explicit second_link(const test_nic::options& o = {}) : dev(test_nic::alloc(o))
    {
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        // Sockets bound to a loopback address may leave through it, and its
        // own address is the source an unbound socket gets there.
        in_device* in_dev = __in_dev_get_rtnl(dev);
        EXPECT_NE(in_dev, nullptr);
        if (in_dev) {
            IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 1);
            in_ifaddr* ifa = inet_alloc_ifa();
            in_dev_hold(in_dev);
            ifa->ifa_dev = in_dev;
            ifa->ifa_local = ifa->ifa_address = address();
            ifa->ifa_prefixlen = 24;
            ifa->ifa_mask = inet_make_mask(24);
            std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
            EXPECT_EQ(inet_insert_ifa(ifa), 0);
        }
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
    }
    static be32 address() { return cpu_to_be32(0x0A090909); }  // 10.9.9.9
    ~second_link()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
    int ifindex() const { return dev->ifindex; }
};

class InetTest : public socktest::SockTest {
protected:
    void SetUp() override
    {
        socktest::SockTest::SetUp();
        // The loopback network as a running system has it: lo up, with
        // 127.0.0.1/8, whose local routes give addresses their types.
        rtnl_lock();
        net_device* lo = init_net.loopback_dev;
        if (lo && !(lo->flags & IFF_UP)) {
            EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        }
        rtnl_unlock();
    }

    // User memory for one address and its length.
    static constexpr unsigned long ADDR = UMEM + 0x100;
    static constexpr unsigned long ADDRLEN = UMEM + 0x200;
    static constexpr unsigned long OPT = UMEM + 0x300;

    int inet_socket(int type = SOCK_DGRAM, int protocol = 0)
    {
        int fd = int(call(sys_socket, {unsigned(AF_INET), unsigned(type), unsigned(protocol)}));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    static void put_sin(be32 addr, be16 p, u16 family = AF_INET)
    {
        sockaddr_in sin{};
        sin.sin_family = family;
        sin.sin_port = p;
        sin.sin_addr.s_addr = addr;
        put(ADDR, sin);
    }
    int bind_in(int fd, be32 addr, be16 p, int len = sizeof(sockaddr_in), u16 family = AF_INET)
    {
        put_sin(addr, p, family);
        return int(call(sys_bind, {unsigned(fd), ADDR, unsigned(len)}));
    }
    int connect_in(int fd, be32 addr, be16 p, int len = sizeof(sockaddr_in), u16 family = AF_INET)
    {
        put_sin(addr, p, family);
        return int(call(sys_connect, {unsigned(fd), ADDR, unsigned(len)}));
    }
    // getsockname (peer false) or getpeername: the result, the address in *out.
    int name_of(int fd, sockaddr_in* out, bool peer = false)
    {
        put<int>(ADDRLEN, int(sizeof(sockaddr_in)));
        int r = int(call(peer ? sys_getpeername : sys_getsockname, {unsigned(fd), ADDR, ADDRLEN}));
        if (r == 0) {
            *out = get<sockaddr_in>(ADDR);
            EXPECT_EQ(get<int>(ADDRLEN), int(sizeof(sockaddr_in)));
        }
        return r;
    }
    int setsockopt_int(int fd, int level, int name, int value)
    {
        put<int>(OPT, value);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPT, 4}));
    }
    int shutdown_fd(int fd, int how) { return int(call(sys_shutdown, {unsigned(fd), unsigned(how)})); }
    static net* init_netns() { return &init_net; }
};

}  // namespace inettest
