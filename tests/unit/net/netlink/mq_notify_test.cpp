// Message-queue notification by thread: the registration's cookie is
// attached to a netlink socket and arrives there, its last byte saying why.
#include <orvek/mqueue.h>
#include <orvek/posix-timers.h>

#include "nl_fixture.h"

namespace nltest {
namespace {

class MqNotify : public NlTest {
protected:
    static constexpr unsigned long NAME = UMEM + 256;
    static constexpr unsigned long COOKIE = UMEM + 512;
    long notify(int mq, int kind, int signo, unsigned long value)
    {
        orvek::sigevent sev{};
        sev.sigev_notify = kind;
        sev.sigev_signo = signo;
        sev.sigev_value = u32(value);
        return do_mq_notify(mq, &sev);
    }
};

TEST_F(MqNotify, CookieArrivesOnTheSocket)
{
    int nl = nl_socket(NETLINK_USERSOCK);
    ASSERT_GE(nl, 0);
    put_bytes(NAME, "nlcookie", 9);
    mq_attr a{};
    a.mq_maxmsg = 4;
    a.mq_msgsize = 16;
    long mq = do_mq_open(reinterpret_cast<const char __user*>(NAME), O_RDWR | O_CREAT, 0600, &a);
    ASSERT_GE(mq, 0);
    fds.push_back(int(mq));
    // Not a netlink socket, then one of another family.
    EXPECT_EQ(notify(int(mq), orvek::SIGEV_THREAD, int(mq), COOKIE), -ENOTSOCK);
    int other = socket_fd();
    ASSERT_GE(other, 0);
    EXPECT_EQ(notify(int(mq), orvek::SIGEV_THREAD, other, COOKIE), -EINVAL);
    put_bytes(COOKIE, std::string(32, 'k').data(), 32);
    ASSERT_EQ(notify(int(mq), orvek::SIGEV_THREAD, nl, COOKIE), 0);
    // A second registration is refused; its cookie goes back unsent.
    EXPECT_EQ(notify(int(mq), orvek::SIGEV_THREAD, nl, COOKIE), -EBUSY);
    std::vector<u8> d;
    EXPECT_EQ(recv(nl, &d), -EAGAIN);
    put_bytes(BUF, "wake", 4);
    ASSERT_EQ(do_mq_timedsend(int(mq), reinterpret_cast<const char __user*>(BUF), 4, 1, nullptr), 0);
    ASSERT_EQ(recv(nl, &d), 32);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 31), std::string(31, 'k'));
    EXPECT_EQ(d[31], 1);
    EXPECT_EQ(recv(nl, &d), -EAGAIN);
    // Removed by its owner: the cookie says so.
    put_bytes(COOKIE, std::string(32, 'r').data(), 32);
    ASSERT_EQ(notify(int(mq), orvek::SIGEV_THREAD, nl, COOKIE), 0);
    ASSERT_EQ(do_mq_notify(int(mq), nullptr), 0);
    ASSERT_EQ(recv(nl, &d), 32);
    EXPECT_EQ(d[0], 'r');
    EXPECT_EQ(d[31], 2);
    // Nothing stays charged to the socket.
    EXPECT_EQ(sk_rmem_alloc_get(sk(nl)), 0);
    EXPECT_EQ(ksys_mq_unlink(reinterpret_cast<const char __user*>(NAME)), 0);
}

}  // namespace
}  // namespace nltest
