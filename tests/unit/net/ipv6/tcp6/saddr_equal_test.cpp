// Whether two bound addresses collide, the rule that TCP's and UDP's port
// binding and their reuse-port groups share: pairs of bound socks of both
// families, IPv6-only or not, with and without wildcard matching.
#include <memory>

#include <orvek/inet.h>
#include <orvek/inet_hashtables.h>

#include "tcp6_support.h"

namespace tcp6test {
namespace {

// A bound sock as bind() leaves it: an IPv6 one holds its address, and the
// IPv4 word of a mapped address (or the placeholder of a native one, which
// must not matter); a native IPv6 address makes it IPv6-only.
struct bound {
    const char* addr;  // an IPv4 text is an AF_INET sock
    bool v6only;
};

std::unique_ptr<struct sock> make(const bound& b)
{
    auto sk = std::make_unique<struct sock>();
    in6_addr a6addr{};
    if (in6_pton(b.addr, -1, a6addr.s6_addr, -1, nullptr) == 1) {
        sk->sk_family = AF_INET6;
        std::memcpy(sk->sk_v6_rcv_saddr, &a6addr, 16);
        if (ipv6_addr_v4mapped(&a6addr))
            sk->sk_rcv_saddr = a6addr.s6_addr32[3];
        else if (!ipv6_addr_any(&a6addr))
            sk->sk_rcv_saddr = ip(127, 0, 0, 6);
        sk->sk_ipv6only = b.v6only || !(ipv6_addr_any(&a6addr) || ipv6_addr_v4mapped(&a6addr));
    } else {
        sk->sk_family = AF_INET;
        EXPECT_EQ(in4_pton(b.addr, -1, reinterpret_cast<u8*>(&sk->sk_rcv_saddr), -1, nullptr), 1) << b.addr;
    }
    return sk;
}

struct equal_case {
    bound sk, sk2;
    bool wildcard;  // match_wildcard
    bool want;
};

TEST(BoundAddresses, CollideByTheirFamilysRule)
{
    const bound v6any{"::", false}, v6any_only{"::", true}, lo6{"::1", false}, a{"fd00::1", false},
        b{"fd00::2", false}, v4any{"0.0.0.0", false}, lo4{"127.0.0.1", false}, other4{"10.0.0.1", false},
        mapped{"::ffff:127.0.0.1", false}, mapped_other{"::ffff:10.0.0.1", false},
        mapped_any{"::ffff:0.0.0.0", false};
    const equal_case cases[] = {
        // IPv6 addresses of both socks.
        {lo6, lo6, true, true},
        {lo6, lo6, false, true},
        {a, b, true, false},
        {v6any, lo6, true, true},
        {lo6, v6any, true, true},
        {v6any, lo6, false, false},
        {lo6, v6any, false, false},
        {v6any, v6any, false, true},
        {v6any_only, v6any, false, true},
        {v6any_only, a, true, true},
        {a, v6any_only, true, true},
        // An IPv6 sock against an IPv4 one (which counts as mapped).
        {v6any, v4any, true, true},
        {v6any, lo4, true, true},
        {v6any_only, v4any, true, false},
        {v6any_only, lo4, true, false},
        {v6any, lo4, false, false},
        {lo6, lo4, true, false},
        {lo6, v4any, true, false},
        {mapped, lo4, true, true},
        {mapped, lo4, false, true},
        {mapped, other4, true, false},
        {mapped, v4any, true, true},
        {mapped, v4any, false, false},
        {mapped_any, lo4, true, true},
        {mapped_any, lo4, false, false},
        // Two IPv6 socks with mapped addresses: the IPv4 rule.
        {mapped, mapped, false, true},
        {mapped, mapped_other, true, false},
        {mapped, mapped_any, true, true},
        {mapped, mapped_any, false, false},
        {mapped, v6any, true, true},
        {mapped, v6any_only, true, false},
        {v6any_only, mapped, true, false},
        {v6any, mapped, true, true},
        {v6any, mapped, false, false},
        {lo6, mapped, true, false},
        // An IPv4 sock: the IPv4 rule, never against an IPv6-only sock.
        {lo4, lo4, false, true},
        {lo4, other4, true, false},
        {lo4, v4any, true, true},
        {lo4, v4any, false, false},
        {v4any, lo4, true, true},
        {lo4, v6any, true, true},
        {v4any, v6any, false, true},
        {lo4, v6any_only, true, false},
        {v4any, v6any_only, true, false},
        {lo4, lo6, true, false},
        {lo4, mapped, false, true},
        {other4, mapped, true, false},
    };
    for (const equal_case& c : cases) {
        SCOPED_TRACE(std::string(c.sk.addr) + (c.sk.v6only ? " (IPv6-only)" : "") + " against " + c.sk2.addr +
                     (c.sk2.v6only ? " (IPv6-only)" : "") + (c.wildcard ? ", wildcards matching" : ""));
        EXPECT_EQ(inet_rcv_saddr_equal(make(c.sk).get(), make(c.sk2).get(), c.wildcard), c.want);
    }
}

TEST(BoundAddresses, TheWildcardOfEachFamily)
{
    const std::pair<bound, bool> cases[] = {
        {{"::", false}, true},           {{"::", true}, true},
        {{"0.0.0.0", false}, true},      {{"::1", false}, false},
        {{"127.0.0.1", false}, false},   {{"::ffff:127.0.0.1", false}, false},
        {{"::ffff:0.0.0.0", false}, false},  // an IPv4 address, not the IPv6 wildcard
    };
    for (const auto& [b, want] : cases) {
        SCOPED_TRACE(b.addr);
        EXPECT_EQ(inet_rcv_saddr_any(make(b).get()), want);
    }
}

}  // namespace
}  // namespace tcp6test
