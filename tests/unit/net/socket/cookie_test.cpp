// Socket cookies, counted from the first one a boot hands out.
#include "sock_fixture.h"
#include "support/own_process.h"

namespace socktest {
namespace {

class Cookie : public SockTest {};

// The boot's first cookies, in a process of its own.
TEST_F(Cookie, FirstCookieAfterBootIsOneAndACookieNeverChanges)
{
    if (test_support::ran_in_own_process())
        return;
    int a = socket_fd(), b = socket_fd();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    struct sock* sa = sk_of(a);
    struct sock* sb = sk_of(b);
    EXPECT_EQ(atomic64_read(&sa->sk_cookie), 0);
    EXPECT_EQ(sock_gen_cookie(sa), 1u);
    EXPECT_EQ(sock_gen_cookie(sb), 2u);
    EXPECT_EQ(sock_gen_cookie(sa), 1u);
    // Cookies are not reused when socks go.
    close(b);
    int c = socket_fd();
    ASSERT_GE(c, 0);
    EXPECT_EQ(sock_gen_cookie(sk_of(c)), 3u);
}

}  // namespace
}  // namespace socktest
