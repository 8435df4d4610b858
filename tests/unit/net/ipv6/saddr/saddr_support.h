// The source-selection and label tests' helpers: the namespace's label
// table made once where start-up has not made it, and addresses from text.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/inet.h>
#include <orvek/net_namespace.h>

namespace saddrtest {

using namespace orvek;

inline in6_addr a6(const std::string& text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text.c_str(), -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The eight groups in hexadecimal, uncompressed (for messages).
inline std::string a6_text(const in6_addr& a)
{
    std::string s;
    char buf[8];
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(buf, sizeof(buf), "%s%x", i ? ":" : "", unsigned(a.s6_addr[i] << 8 | a.s6_addr[i + 1]));
        s += buf;
    }
    return s;
}

// The label table of every namespace and its message handlers, as IPv6
// start-up registers them (once).
inline void ensure_label_table()
{
    if (init_net.ipv6.addrlbl_table.head.next)
        return;
    ASSERT_EQ(ipv6_addr_label_init(), 0);
    ASSERT_EQ(ipv6_addr_label_rtnl_register(), 0);
}

}  // namespace saddrtest
