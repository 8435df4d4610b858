// The kernel ICMPv6 sockets (ICMPv6's sending socket, the ND control
// socket) are raw IPv6 sockets; tests without the raw transport register a
// raw switch entry of their own, whose sockets are never found by receive.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include <orvek/inet_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>

namespace raw6ctl {

using namespace orvek;

struct raw6_test_sock {
    inet_sock inet;
    ipv6_sock_info inet6;
};

inline int raw6_test_hash(struct sock*) { return 0; }
inline void raw6_test_unhash(struct sock*) {}

inline proto& raw6_test_proto()
{
    static proto p = [] {
        alignas(raw6_test_sock) static unsigned char probe[sizeof(raw6_test_sock)];
        auto* t = reinterpret_cast<raw6_test_sock*>(probe);
        proto r{};
        r.hash = raw6_test_hash;
        r.unhash = raw6_test_unhash;
        r.obj_size = sizeof(raw6_test_sock);
        r.inet6_info_offset = unsigned(reinterpret_cast<unsigned char*>(&t->inet6) - probe);
        std::strncpy(r.name, "T6CTL", sizeof(r.name) - 1);
        return r;
    }();
    return p;
}

// Registers the entry once per program.
inline void register_raw6()
{
    static bool done = false;
    if (done)
        return;
    static inet_protosw entry = {
        .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw6_test_proto(), .ops = &inet6_dgram_sockops,
        .flags = INET_PROTOSW_REUSE};
    ASSERT_EQ(proto_register(&raw6_test_proto(), 1), 0);
    ASSERT_EQ(inet6_register_protosw(&entry), 0);
    done = true;
}

}  // namespace raw6ctl
