// The base of the congestion-control tests: bare TCP socks made by the
// record's constructor (no file, no connection), the module requests of
// name lookups recorded instead of run (wraps.cpp).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/inet_connection_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace congtest {

using namespace orvek;

std::vector<std::string>& module_requests();

class CongTest : public ::testing::Test {
protected:
    void SetUp() override { module_requests().clear(); }
    void TearDown() override
    {
        for (struct sock* sk : socks_)
            free_sock(sk);
        socks_.clear();
    }

    // A TCP sock of the initial namespace, as socket() makes it: the
    // namespace's default algorithm (Reno while none is set) assigned.
    struct sock* new_sock()
    {
        struct sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot, 1);
        EXPECT_NE(sk, nullptr);
        if (!sk)
            return nullptr;
        sock_init_data(nullptr, sk);
        tcp_init_sock(sk);
        inet_csk(sk)->af_ops = &ipv4_specific;
        socks_.push_back(sk);
        return sk;
    }

private:
    static void free_sock(struct sock* sk)
    {
        tcp_cleanup_congestion_control(sk);
        tcp_cleanup_ulp(sk);
        sk->sk_state = TCP_CLOSE;
        sk_free(sk);
    }
    std::vector<struct sock*> socks_;
};

}  // namespace congtest
