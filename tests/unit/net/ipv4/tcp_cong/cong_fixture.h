// The base of the congestion-control tests: bare TCP socks, the module
// requests of name lookups recorded instead of run (wraps.cpp).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/ipv4/tcp_bare_sock.h"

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

    // A bare TCP sock of the initial namespace, freed after the test.
    struct sock* new_sock()
    {
        struct sock* sk = tcp_bare::new_sock();
        EXPECT_NE(sk, nullptr);
        if (sk)
            socks_.push_back(sk);
        return sk;
    }

private:
    static void free_sock(struct sock* sk) { tcp_bare::free_sock(sk); }
    std::vector<struct sock*> socks_;
};

}  // namespace congtest
