// Socket cookies. No sock of this executable has asked for a cookie before
// these tests run (the call tests ahead of them ask for none).
#include "sock_fixture.h"

namespace socktest {
namespace {

class Cookie : public SockTest {};

TEST_F(Cookie, FirstCookieAfterBootIsOneAndACookieNeverChanges)
{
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
