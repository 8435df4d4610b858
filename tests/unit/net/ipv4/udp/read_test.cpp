// Reading: truncation, peeking with and without an offset, datagrams with
// bad checksums skipped by every reader, the queue-length calls and poll,
// and the receive-memory model: every byte charged on arrival comes back.
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/poll.h>
#include <orvek/rcupdate.h>
#include <orvek/socket_abi.h>
#include <orvek/termios.h>
#include <orvek/timekeeping.h>

#include "udp_internal.h"
#include "udp_support.h"

namespace udptest {
namespace {

class Read : public UdpTest {
protected:
    int bound()
    {
        int fd = udp_socket();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
        return fd;
    }
    __poll_t poll_of(int fd)
    {
        file* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        __poll_t mask = vfs_poll(f, nullptr);
        fput(f);
        return mask;
    }
};

TEST_F(Read, AShortBufferTruncatesAndTheRestOfTheDatagramIsGone)
{
    int fd = bound();
    inject("ok");
    inject("len_short");
    int flags = 0;
    bytes data;
    EXPECT_EQ(recv(fd, 10, 0, &data, &flags), 10);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(data, (bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // With MSG_TRUNC in the call the datagram's length comes back.
    EXPECT_EQ(recv(fd, 10, MSG_TRUNC, nullptr, &flags), 50);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(recv(fd, 200, 0), -EAGAIN);
    EXPECT_EQ(rmem_of(fd), 0);
}

TEST_F(Read, PeeksSeeTheSameDatagramOrWalkTheQueueWithAnOffset)
{
    int fd = bound();
    inject("ok");
    inject("len_short");
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), 100);
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), 100);
    int charged = rmem_of(fd);
    EXPECT_GT(charged, 0);
    // With SO_PEEK_OFF each peek moves on by what it copied.
    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_PEEK_OFF, 0), 0);
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), 100);
    EXPECT_EQ(sk_of(fd)->sk_peek_off, 100);
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), 50);
    EXPECT_EQ(sk_of(fd)->sk_peek_off, 150);
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), -EAGAIN);
    EXPECT_EQ(rmem_of(fd), charged);
    // Reading takes the offset back.
    EXPECT_EQ(recv(fd, 200, 0), 100);
    EXPECT_EQ(sk_of(fd)->sk_peek_off, 50);
    EXPECT_EQ(recv(fd, 200, 0), 50);
    EXPECT_EQ(sk_of(fd)->sk_peek_off, 0);
    EXPECT_EQ(rmem_of(fd), 0);
}

TEST_F(Read, APeekAtAnOffsetReportsTruncationWhenTheDatagramIsLongerThanTheBuffer)
{
    int fd = bound();
    inject("ok");
    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_PEEK_OFF, 0), 0);
    int flags = 0;
    bytes data;
    EXPECT_EQ(recv(fd, 40, MSG_PEEK, &data, &flags), 40);
    EXPECT_TRUE(flags & MSG_TRUNC);
    // The 60 bytes after the offset fit 80, but the 100-byte datagram does not.
    EXPECT_EQ(recv(fd, 80, MSG_PEEK, &data, &flags), 60);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(data.size(), 60u);
    EXPECT_EQ(data.front(), 40);
    EXPECT_EQ(sk_of(fd)->sk_peek_off, 100);
    // A buffer that holds the whole datagram is not truncated.
    EXPECT_EQ(recv(fd, 100, 0, nullptr, &flags), 100);
    EXPECT_FALSE(flags & MSG_TRUNC);
}

TEST_F(Read, BadDatagramsAreSkippedByReadsPollAndTheQueueLength)
{
    int fd = bound();
    int n = -1;
    EXPECT_EQ(ioctl_int(fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ioctl_int(fd, TIOCOUTQ, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(poll_of(fd) & EPOLLIN);
    inject("bad_csum");
    inject("bad_csum");
    // Only bad datagrams: no length, and not readable for a blocking file.
    EXPECT_EQ(ioctl_int(fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(drops_of(fd), 2);
    EXPECT_EQ(rmem_of(fd), 0);
    inject("bad_csum");
    EXPECT_FALSE(poll_of(fd) & EPOLLIN);
    EXPECT_EQ(drops_of(fd), 3);
    inject("bad_csum");
    inject("len_short");
    EXPECT_TRUE(poll_of(fd) & EPOLLIN);
    EXPECT_EQ(ioctl_int(fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 50);
    inject("bad_csum");
    inject("ok");
    // A read skips the bad one between them.
    EXPECT_EQ(recv(fd, 200, 0), 50);
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), 100);
    EXPECT_EQ(recv(fd, 200, 0), 100);
    EXPECT_EQ(drops_of(fd), 5);
    EXPECT_EQ(rmem_of(fd), 0);
    EXPECT_EQ(ioctl_int(fd, 0x1234, &n), -ENOTTY);
}

TEST_F(Read, ClosingReturnsEveryQueuedByteToTheSocketAndTheProtocol)
{
    // Pages charged to UDP: the shared count and the processor's reserve.
    auto pages = [] { return atomic_read(&udp_memory_allocated) + udp_memory_per_cpu_fw_alloc; };
    rcu_barrier();
    long before = pages();
    int fd = bound();
    for (int i = 0; i < 5; i++)
        inject("ok");
    inject("bad_csum");
    EXPECT_GT(rmem_of(fd), 0);
    EXPECT_GT(pages(), before);
    EXPECT_EQ(recv(fd, 200, 0), 100);
    EXPECT_EQ(recv(fd, 200, MSG_PEEK), 100);
    close(fd);
    // The socket is freed after a grace period.
    rcu_barrier();
    EXPECT_EQ(pages(), before);
}

TEST_F(Read, APendingErrorComesFirstAndIsCleared)
{
    int fd = bound();
    inject("ok");
    sk_of(fd)->sk_err = ECONNREFUSED;
    EXPECT_EQ(recv(fd, 200, 0), -ECONNREFUSED);
    EXPECT_EQ(recv(fd, 200, 0), 100);
    EXPECT_EQ(recv(fd, 200, 0), -EAGAIN);
}

// A blocking read of an empty socket sleeps until its receive timeout ends
// and then gives EAGAIN, also with a peeked datagram left on the reader
// queue: the wait watches the receive queue, which the receive path fills.
TEST_F(Read, ABlockingReadOfAnEmptyQueueSleepsForTheReceiveTimeout)
{
    int fd = bound();
    sk_of(fd)->sk_rcvtimeo = HZ / 10;
    put<u32>(IOV, u32(BUF));
    put<u32>(IOV + 4, 200);
    user_msghdr m{};
    m.msg_iov = u32(IOV);
    m.msg_iovlen = 1;
    for (bool peeked : {false, true}) {
        if (peeked) {
            inject("ok");
            ASSERT_EQ(recv(fd, 200, MSG_PEEK), 100);
        }
        put(MSG, m);
        u64 t0 = ktime_get_ns();
        // With a datagram peeked, peeking past it at an offset finds
        // nothing and waits.
        if (peeked)
            sk_of(fd)->sk_peek_off = 100;
        EXPECT_EQ(call(sys_recvmsg, {unsigned(fd), MSG, unsigned(peeked ? MSG_PEEK : 0)}), -EAGAIN) << peeked;
        EXPECT_GE(ktime_get_ns() - t0, 100ull * 1000 * 1000) << peeked;
        sk_of(fd)->sk_peek_off = -1;
    }
    EXPECT_EQ(recv(fd, 200, 0), 100);
}

}  // namespace
}  // namespace udptest
