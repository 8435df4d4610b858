// The base of the TCP-over-IPv6 tests: the AF_INET tests' base with TCP's
// tables made when start-up has not made them, and bare socks of any kind
// (full, request, TIME_WAIT) put straight into those tables.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/inet6_hashtables.h>
#include <orvek/inet_hashtables.h>
#include <orvek/ipv6.h>
#include <orvek/list_nulls.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>

#include "inet_fixture.h"
#include "tcp_internal.h"

namespace tcp6test {

using namespace orvek;
using bytes = std::vector<u8>;
using inettest::ip;
using inettest::port;

// An address from its text form ("2001:db8::1", "::ffff:10.0.0.1").
in6_addr a6(const char* text);
std::string hex16(const in6_addr& a);

inline inet_hashinfo* tcp_table() { return init_net.ipv4.tcp_death_row.hashinfo; }

// An AF_INET6 sock of TCP's protocol (a TIME_WAIT minisocket when state
// says so) between local laddr:lport and remote raddr:rport, bound to dev.
struct sock* bare_sock6(const in6_addr& laddr, u16 lport, const in6_addr& raddr, u16 rport, int state, int dev = 0);
void free_bare_sock6(struct sock* sk);

class Tcp6Test : public inettest::InetTest {
protected:
    static void SetUpTestSuite();
};

}  // namespace tcp6test
