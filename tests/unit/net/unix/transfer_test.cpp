// AF_UNIX stream and datagram transfer through the system calls: buffer
// sizes, the out-of-band mark, credentials and files riding on buffers,
// datagram flow control with the peer wake-up, truncation and end of file.
#include <array>
#include <map>
#include <random>

#include <orvek/cred.h>
#include <orvek/pid.h>
#include <orvek/fcntl.h>
#include <orvek/jiffies.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/socket_abi.h>
#include <orvek/splice.h>

#include "support/run_in_task.h"
#include "unix_support.h"

namespace unixtest {
namespace {

class UnixStreamTest : public UnixTest {};

TEST_F(UnixStreamTest, LargeSendGoesOutInBoundedBuffers)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    ASSERT_EQ(setsockopt_int(a, SOL_SOCKET, SO_SNDBUF, 100 * 1024), 0);  // doubled: 200 KiB
    std::string chunk(50000, '\0');
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = char(i * 7 + 3);
    ASSERT_EQ(sendmsg(a, chunk, 0, "", "", 2), 100000);
    struct sock* peer = sk_of(b);
    // Full buffers keep 3840 bytes linear; the rest is whole pages of
    // fragments, so the last one's linear part is what the pages leave.
    std::vector<std::pair<unsigned, unsigned>> sizes;
    for (sk_buff* skb = peer->sk_receive_queue.next; skb != skb_queue_as_skb(&peer->sk_receive_queue);
         skb = skb->next)
        sizes.emplace_back(skb->len, skb_headlen(skb));
    EXPECT_EQ(sizes, (std::vector<std::pair<unsigned, unsigned>>{{36608, 3840}, {36608, 3840}, {26784, 26784 - 24576}}));
    // The bytes come back in order.
    std::string got;
    while (got.size() < 100000) {
        received r = recv(b, 40000);
        ASSERT_GT(r.ret, 0);
        got += r.data;
    }
    EXPECT_EQ(got, chunk + chunk);
}

TEST_F(UnixStreamTest, OutOfBandByteAndTheMark)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    EXPECT_EQ(send(a, "", MSG_OOB), -EOPNOTSUPP);
    EXPECT_EQ(recv(b, 1, MSG_OOB | MSG_DONTWAIT).ret, -EINVAL);  // nothing pending
    ASSERT_EQ(send(a, "abcde", MSG_OOB), 5);
    int mark;
    EXPECT_EQ(ioctl(b, SIOCATMARK, &mark), 0);
    EXPECT_EQ(mark, 0);
    EXPECT_TRUE(poll_mask(b) & EPOLLPRI);
    received r = recv(b, 16);
    EXPECT_EQ(r.data, "abcd");  // the read stops before the mark
    EXPECT_EQ(ioctl(b, SIOCATMARK, &mark), 0);
    EXPECT_EQ(mark, 1);
    r = recv(b, 16, MSG_OOB);
    EXPECT_EQ(r.ret, 1);
    EXPECT_EQ(r.data, "e");
    EXPECT_TRUE(r.flags & MSG_OOB);
    EXPECT_FALSE(poll_mask(b) & EPOLLPRI);
    EXPECT_EQ(recv(b, 16, MSG_DONTWAIT).ret, -EAGAIN);
    // An ordinary read past a pending mark loses the byte...
    ASSERT_EQ(send(a, "xy", MSG_OOB), 2);
    ASSERT_EQ(send(a, "z"), 1);
    EXPECT_EQ(recv(b, 16).data, "x");
    EXPECT_EQ(recv(b, 16).data, "z");
    // ...unless SO_OOBINLINE reads it inline.
    ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_OOBINLINE, 1), 0);
    ASSERT_EQ(send(a, "pq", MSG_OOB), 2);
    ASSERT_EQ(send(a, "r"), 1);
    EXPECT_EQ(recv(b, 16).data, "p");  // the read stops at the mark
    EXPECT_EQ(recv(b, 16).data, "qr");  // then the byte reads inline
    EXPECT_EQ(recv(b, 1, MSG_OOB | MSG_DONTWAIT).ret, -EINVAL);
}

// The buffer left empty by an out-of-band read goes with the next ordinary
// read, and a blocking peek that finds only such buffers and a mark sleeps
// until more arrives (here: until its time-out).
TEST_F(UnixStreamTest, EmptiedOutOfBandBuffersAreDroppedAndPeeksWait)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    ASSERT_EQ(send(a, "x", MSG_OOB), 1);
    EXPECT_EQ(recv(b, 1, MSG_OOB).ret, 1);
    EXPECT_EQ(recv(b, 16, MSG_DONTWAIT).ret, -EAGAIN);
    EXPECT_FALSE(poll_mask(b) & EPOLLIN) << "nothing is left to read";
    ASSERT_EQ(send(a, "a", MSG_OOB), 1);
    EXPECT_EQ(recv(b, 1, MSG_OOB).ret, 1);
    ASSERT_EQ(send(a, "b", MSG_OOB), 1);
    sk_of(b)->sk_rcvtimeo = HZ / 10;
    EXPECT_EQ(recv(b, 16, MSG_PEEK).ret, -EAGAIN);
}

TEST_F(UnixStreamTest, FilesOfTwoBuffersAreNeverReturnedTogether)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    int p1, p2;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &p1, &p2), 0);
    ASSERT_EQ(sendmsg(a, "one", 0, rights({p1})), 3);
    ASSERT_EQ(sendmsg(a, "two", 0, rights({p2})), 3);
    EXPECT_EQ(atomic_read(&unix_sk(sk_of(b))->scm_fds), 2);
    // A peek duplicates the first buffer's file and stops there.
    received pk = recvmsg(b, 16, MSG_PEEK, 64);
    EXPECT_EQ(pk.data, "one");
    ASSERT_EQ(rights_of(pk.control).size(), 1u);
    fds.push_back(rights_of(pk.control)[0]);
    received r1 = recvmsg(b, 16, 0, 64);
    EXPECT_EQ(r1.data, "one");
    std::vector<int> got = rights_of(r1.control);
    ASSERT_EQ(got.size(), 1u);
    fds.push_back(got[0]);
    EXPECT_EQ(sk_of(got[0]), sk_of(p1));  // the same socket arrives
    EXPECT_EQ(atomic_read(&unix_sk(sk_of(b))->scm_fds), 1);
    received r2 = recvmsg(b, 16, 0, 64);
    EXPECT_EQ(r2.data, "two");
    ASSERT_EQ(rights_of(r2.control).size(), 1u);
    fds.push_back(rights_of(r2.control)[0]);
    EXPECT_EQ(atomic_read(&unix_sk(sk_of(b))->scm_fds), 0);
    // The received socket works: send through it to its pair.
    ASSERT_EQ(send(got[0], "via"), 3);
    EXPECT_EQ(recv(p2, 8).data, "via");
    // Sending to a closed peer: -EPIPE, SIGPIPE unless MSG_NOSIGNAL.
    close(b);
    EXPECT_EQ(send(a, "x", MSG_NOSIGNAL), -EPIPE);
}

TEST_F(UnixStreamTest, CredentialsOfTwoWritersAreNeverJoined)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_PASSCRED, 1), 0);
    ASSERT_EQ(send(a, "first"), 5);
    // A second writer with other credentials: a kernel thread's sends go
    // through the socket layer on the same socket.
    struct sock* ska = sk_of(a);
    ASSERT_EQ(send(a, "same"), 4);
    // Forge different credentials on the next buffer: another writer.
    ASSERT_EQ(send(a, "other"), 5);
    struct sock* skb_sk = sk_of(b);
    sk_buff* last = skb_peek_tail(&skb_sk->sk_receive_queue);
    UNIXCB(last)->cb_uid = 4242;
    (void)ska;
    received r = recvmsg(b, 64, 0, 64);
    EXPECT_EQ(r.data, "firstsame");  // the same writer's buffers join
    r = recvmsg(b, 64, 0, 64);
    EXPECT_EQ(r.data, "other");
    cmsghdr h;
    ASSERT_GE(r.control.size(), sizeof(h) + 12);
    std::memcpy(&h, r.control.data(), sizeof(h));
    EXPECT_EQ(h.cmsg_type, SCM_CREDENTIALS);
    u32 ucred[3];
    std::memcpy(ucred, r.control.data() + sizeof(h), 12);
    EXPECT_EQ(ucred[1], 4242u);
}

// A stream model: random sends (sizes, MSG_OOB) and receives (sizes, peeks,
// MSG_OOB) against a byte model with the mark rules.
TEST_F(UnixStreamTest, RandomTransferAgreesWithAByteModel)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    std::mt19937 rng(7);
    std::string model;      // bytes an ordinary read may still return
    int oob = -1;           // the pending out-of-band byte, or -1
    size_t mark_at = 0;     // bytes of `model` before the mark
    int counter = 0;
    for (int step = 0; step < 400; step++) {
        SCOPED_TRACE(step);
        int op = int(rng() % 5);
        if (op <= 1) {
            size_t n = 1 + rng() % 300;
            std::string d;
            for (size_t i = 0; i < n; i++)
                d += char('a' + (counter++ % 26));
            bool with_oob = rng() % 4 == 0;
            ASSERT_EQ(send(a, d, with_oob ? MSG_OOB : 0), long(n));
            if (with_oob) {
                // An earlier pending byte now reads as ordinary data.
                if (oob >= 0)
                    model.insert(mark_at, 1, char(oob));
                model += d.substr(0, n - 1);
                oob = (unsigned char)d[n - 1];
                mark_at = model.size();
            } else {
                model += d;
            }
        } else if (op == 2 && oob >= 0 && mark_at == 0) {
            received r = recv(b, 4, MSG_OOB);
            ASSERT_EQ(r.ret, 1);
            EXPECT_EQ((unsigned char)r.data[0], oob);
            oob = -1;
        } else if (op == 3) {
            // A peek at the front stops before the mark (or passes over the
            // out-of-band buffer when it is first).
            size_t n = 1 + rng() % 200;
            received r = recv(b, n, MSG_PEEK | MSG_DONTWAIT);
            size_t avail = oob >= 0 && mark_at ? mark_at : model.size();
            if (!avail) {
                EXPECT_EQ(r.ret, -EAGAIN);
            } else {
                EXPECT_EQ(r.ret, long(std::min(n, avail)));
                EXPECT_EQ(r.data, model.substr(0, size_t(std::max(r.ret, 0L))));
            }
        } else {
            size_t n = 1 + rng() % 400;
            received r = recv(b, n, MSG_DONTWAIT);
            size_t avail = oob >= 0 ? mark_at : model.size();
            if (avail == 0 && oob >= 0 && mark_at == 0) {
                // At the mark: the read skips the out-of-band byte.
                if (model.empty()) {
                    EXPECT_EQ(r.ret, -EAGAIN);
                    oob = -1;
                    continue;
                }
                oob = -1;
                avail = model.size();
            }
            if (avail == 0) {
                EXPECT_EQ(r.ret, -EAGAIN);
                continue;
            }
            ASSERT_GT(r.ret, 0);
            EXPECT_LE(size_t(r.ret), std::min(n, avail));
            EXPECT_EQ(r.data, model.substr(0, size_t(r.ret)));
            model.erase(0, size_t(r.ret));
            if (oob >= 0)
                mark_at -= size_t(r.ret);
        }
        int inq;
        ASSERT_EQ(ioctl(b, FIONREAD, &inq), 0);
        EXPECT_EQ(size_t(inq), model.size() + (oob >= 0 ? 1 : 0));
        int mark;
        ASSERT_EQ(ioctl(b, SIOCATMARK, &mark), 0);
        EXPECT_EQ(mark == 1, oob >= 0 && mark_at == 0 &&
                                 skb_peek(&sk_of(b)->sk_receive_queue) == unix_sk(sk_of(b))->oob_buffer);
    }
}

TEST_F(UnixStreamTest, PeekOffsetWalksAcrossBuffersAndReadsMoveItBack)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    ASSERT_EQ(send(a, "abc"), 3);
    ASSERT_EQ(send(a, "def"), 3);
    ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_PEEK_OFF, 0), 0);
    EXPECT_EQ(recv(b, 2, MSG_PEEK).data, "ab");
    EXPECT_EQ(recv(b, 2, MSG_PEEK).data, "cd");  // across the buffers
    EXPECT_EQ(sk_of(b)->sk_peek_off, 4);
    EXPECT_EQ(recv(b, 3).data, "abc");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 1);
    EXPECT_EQ(recv(b, 8, MSG_PEEK).data, "ef");
    EXPECT_EQ(recv(b, 8, MSG_PEEK | MSG_DONTWAIT).ret, -EAGAIN);  // past the end
    EXPECT_EQ(recv(b, 8).data, "def");
}

TEST_F(UnixStreamTest, WaitAllBlocksUntilTheWholeSizeOrShutdown)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    struct sock* ska = sk_of(a);
    (void)ska;
    ASSERT_EQ(send(a, "12"), 2);
    socket* sa;
    int err;
    sa = sockfd_lookup(a, &err);
    ASSERT_NE(sa, nullptr);
    test_support::spawn_kthread(
        [sa] {
            schedule_timeout_uninterruptible(3);
            char buf[3] = {'3', '4', '5'};
            kvec v = {buf, 3};
            msghdr m{};
            iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, 3);
            sa->ops->sendmsg(sa, &m, 3);
            schedule_timeout_uninterruptible(3);
            sa->ops->shutdown(sa, SHUT_WR);
        },
        "unix-writer", false);
    unsigned long t0 = jiffies;
    received r = recv(b, 5, MSG_WAITALL);
    EXPECT_EQ(r.data, "12345");
    EXPECT_GE(jiffies - t0, 3u);
    r = recv(b, 10, MSG_WAITALL);  // ends with the peer's shutdown
    EXPECT_EQ(r.ret, 0);
    fput(sa->file);
}

class UnixDgramTest : public UnixTest {};

// A send from a bad buffer keeps no reference on the peer, and a datagram
// whose copy out fails leaves no files counted as queued.
TEST_F(UnixDgramTest, FailedCopiesKeepNoReferenceOrCount)
{
    constexpr unsigned long UNMAPPED = 0x10000000;
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    struct sock* peer = sk_of(b);
    unsigned refs = refcount_read(&peer->sk_refcnt);
    user_iovec iov = {u32(UNMAPPED), 4};
    put(IOV, iov);
    user_msghdr m{};
    m.msg_iov = u32(IOV);
    m.msg_iovlen = 1;
    put(MSG, m);
    EXPECT_EQ(call(sys_sendmsg, {unsigned(a), MSG, 0}), -EFAULT);
    EXPECT_EQ(refcount_read(&peer->sk_refcnt), refs);

    ASSERT_EQ(sendmsg(a, "x", 0, rights({a})), 1);
    EXPECT_EQ(atomic_read(&unix_sk(peer)->scm_fds), 1);
    user_iovec riov = {u32(UNMAPPED), 16};
    put(IOV, riov);
    put(MSG, m);
    EXPECT_EQ(call(sys_recvmsg, {unsigned(b), MSG, 0}), -EFAULT);
    EXPECT_EQ(atomic_read(&unix_sk(peer)->scm_fds), 0);
}

TEST_F(UnixDgramTest, QueueLimitAndThePeerWakeRelay)
{
    const std::string R = sun(std::string("\0rcv", 4));
    int r = unix_socket(SOCK_DGRAM), s = unix_socket(SOCK_DGRAM);
    ASSERT_EQ(bind(r, R), 0);
    ASSERT_EQ(connect(s, R), 0);  // s's peer is r; r has no peer
    for (int i = 0; i < 11; i++)
        ASSERT_EQ(send(s, "d" + std::to_string(i), MSG_DONTWAIT), 2 + (i >= 10)) << i;
    EXPECT_EQ(send(s, "late", MSG_DONTWAIT), -EAGAIN);
    EXPECT_FALSE(poll_mask(s) & EPOLLOUT);  // hooked on r's peer_wait
    // A poller of s is woken through the relay when r reads one.
    struct seen_key {
        wait_entry w;
        int calls = 0;
    } seen;
    init_waitqueue_func_entry(&seen.w, [](wait_entry* w, unsigned, int, void*) {
        reinterpret_cast<seen_key*>(w)->calls++;
        return 0;
    });
    add_wait_queue(&sk_of(s)->sk_wq->wait, &seen.w);
    EXPECT_EQ(unix_sk(sk_of(s))->peer_wake.task, sk_of(r));
    EXPECT_EQ(recv(r, 8).data, "d0");
    EXPECT_GE(seen.calls, 1);
    EXPECT_EQ(unix_sk(sk_of(s))->peer_wake.task, nullptr);  // unhooked by the relay
    remove_wait_queue(&sk_of(s)->sk_wq->wait, &seen.w);
    EXPECT_TRUE(poll_mask(s) & EPOLLOUT);
    EXPECT_EQ(send(s, "again", MSG_DONTWAIT), 5);
    EXPECT_EQ(send(s, "x", MSG_DONTWAIT), -EAGAIN);
}

TEST_F(UnixDgramTest, PairIsLimitedOnlyBySendMemory)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(send(a, "x", MSG_DONTWAIT), 1) << i;
    // The bound is the send buffer minus 32.
    ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_SNDBUF, 16384), 0);
    std::string fit(size_t(sk_of(b)->sk_sndbuf - 32), 'f');
    EXPECT_EQ(send(b, fit + "!", MSG_DONTWAIT), -EMSGSIZE);
    EXPECT_EQ(send(b, fit, MSG_DONTWAIT), long(fit.size()));
    EXPECT_EQ(recv(a, fit.size()).data, fit);
}

TEST_F(UnixDgramTest, TruncationBothWaysAndPeekOffsets)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    ASSERT_EQ(send(a, "0123456789"), 10);
    ASSERT_EQ(send(a, "abcdef"), 6);
    ASSERT_EQ(send(a, "XYZ"), 3);
    received r = recv(b, 4);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.data, "0123");
    EXPECT_TRUE(r.flags & MSG_TRUNC);
    r = recv(b, 4, MSG_TRUNC);
    EXPECT_EQ(r.ret, 6);  // the whole length
    EXPECT_EQ(r.data, "abcd");
    // SO_PEEK_OFF: a peek moves the offset, a read moves it back.
    ASSERT_EQ(send(a, "tail"), 4);
    ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_PEEK_OFF, 1), 0);
    r = recv(b, 2, MSG_PEEK);
    EXPECT_EQ(r.data, "YZ");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 3);
    r = recv(b, 8);
    EXPECT_EQ(r.data, "XYZ");
    EXPECT_EQ(sk_of(b)->sk_peek_off, 0);
    r = recv(b, 8, 0);
    EXPECT_EQ(r.data, "tail");
    EXPECT_EQ(recv(b, 8, MSG_DONTWAIT).ret, -EAGAIN);
}

// A message carries its sender's credentials only when one side asked for
// them when it was sent (or the sender passed them): a receiver that turns
// SO_PASSCRED on afterwards sees no sender for it (pid 0, the overflow ids),
// and the real sender for what comes after.
TEST_F(UnixDgramTest, CredentialsComeOnlyWithMessagesSentWhileAsked)
{
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type);
        int a, b;
        ASSERT_EQ(unix_pair(type, &a, &b), 0);
        ASSERT_EQ(send(a, "before"), 6);
        ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_PASSCRED, 1), 0);
        ASSERT_EQ(send(a, "after"), 5);
        std::vector<std::array<u32, 3>> creds;
        for (const char* want : {"before", "after"}) {
            received r = recvmsg(b, 64, MSG_DONTWAIT, 64);
            EXPECT_EQ(r.data, want);
            cmsghdr h;
            ASSERT_GE(r.control.size(), sizeof(h) + 12);
            std::memcpy(&h, r.control.data(), sizeof(h));
            EXPECT_EQ(h.cmsg_type, SCM_CREDENTIALS);
            std::array<u32, 3> ucred;
            std::memcpy(ucred.data(), r.control.data() + sizeof(h), 12);
            creds.push_back(ucred);
        }
        EXPECT_EQ(creds[0][0], 0u);
        EXPECT_EQ(creds[0][1], u32(overflowuid));
        EXPECT_EQ(creds[0][2], u32(overflowgid));
        pid* self = get_task_pid(current, PIDTYPE_TGID);
        EXPECT_EQ(creds[1][0], u32(pid_vnr(self)));
        put_pid(self);
        EXPECT_EQ(creds[1][1], from_kuid_munged(current_user_ns(), current_uid()));
        close(a);
        close(b);
    }
}

TEST_F(UnixDgramTest, SenderNamesAndSeqpacketEndOfFile)
{
    const std::string R = sun(std::string("\0named-rcv", 10)), S = sun(std::string("\0named-snd", 10));
    int r = unix_socket(SOCK_DGRAM), s = unix_socket(SOCK_DGRAM);
    ASSERT_EQ(bind(r, R), 0);
    ASSERT_EQ(bind(s, S), 0);
    ASSERT_EQ(sendmsg(s, "hi", 0, "", R), 2);
    received got = recvmsg(r, 8, 0, 0, true);
    EXPECT_EQ(got.data, "hi");
    EXPECT_EQ(got.name, S);
    EXPECT_EQ(sendmsg(s, "hi", 0, "", sun(std::string("\0nobody", 7))), -ECONNREFUSED);
    // An unnamed sender that passes credentials is named automatically.
    int anon = unix_socket(SOCK_DGRAM);
    ASSERT_EQ(setsockopt_int(anon, SOL_SOCKET, SO_PASSCRED, 1), 0);
    ASSERT_EQ(sendmsg(anon, "cred", 0, "", R), 4);
    got = recvmsg(r, 8, 0, 0, true);
    EXPECT_EQ(got.name.size(), 8u);
    EXPECT_EQ(got.name, name(anon));
    EXPECT_EQ(send(s, "hi"), -ENOTCONN);

    int a, b;
    ASSERT_EQ(unix_pair(SOCK_SEQPACKET, &a, &b), 0);
    ASSERT_EQ(send(a, "rec1"), 4);
    ASSERT_EQ(send(a, "rec2"), 4);
    EXPECT_EQ(recv(b, 2).data, "re");  // a record, truncated
    EXPECT_EQ(recv(b, 8).data, "rec2");
    close(a);
    EXPECT_EQ(recv(b, 8).ret, 0);  // end of file
    EXPECT_EQ(send(b, "x", MSG_NOSIGNAL), -EPIPE);
}

}  // namespace
}  // namespace unixtest

namespace unixtest {
namespace {

// Pages spliced into a stream socket are queued by reference, not copied:
// the peer's buffer holds the page itself, and reads return its bytes.
TEST_F(UnixStreamTest, SplicedPagesAreQueuedByReference)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    page* pg = alloc_page(GFP_KERNEL);
    std::memcpy(static_cast<char*>(page_address(pg)) + 100, "spliced bytes", 13);
    bvec bv = {pg, 13, 100};
    msghdr m{};
    m.msg_flags = MSG_SPLICE_PAGES;
    iov_iter_bvec(&m.msg_iter, ITER_SOURCE, &bv, 1, 13);
    int err;
    socket* sa = sockfd_lookup(a, &err);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sock_sendmsg(sa, &m), 13);
    fput(sa->file);
    sk_buff* q = skb_peek(&sk_of(b)->sk_receive_queue);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(skb_headlen(q), 0u);
    ASSERT_EQ(skb_shinfo(q)->nr_frags, 1u);
    EXPECT_EQ(skb_frag_page(&skb_shinfo(q)->frags[0]), pg);
    EXPECT_EQ(q->ip_summed, CHECKSUM_UNNECESSARY);
    put_page(pg);  // the queued buffer keeps its own reference
    EXPECT_EQ(recv(b, 64).data, "spliced bytes");
    EXPECT_EQ(sk_wmem_alloc_get(sk_of(a)), 0);
}

// A pipe is written into a socket sixteen slots at a time: into a datagram
// socket, twenty filled slots of a larger pipe make a datagram of sixteen
// and one of four.
TEST_F(UnixStreamTest, SpliceIntoASocketSendsSixteenSlotsAtATime)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_DGRAM, &a, &b), 0);
    // Packet mode: every write is a slot of its own.
    ASSERT_EQ(call(sys_pipe2, {INT, unsigned(O_DIRECT)}), 0);
    int rfd = get<int>(INT), wfd = get<int>(INT + 4);
    fds.push_back(rfd);
    fds.push_back(wfd);
    ASSERT_EQ(call(sys_fcntl, {unsigned(wfd), unsigned(F_SETPIPE_SZ), 32 * 4096}), 32 * 4096);
    std::string all;
    for (int i = 0; i < 20; ++i) {
        std::string piece(10, char('a' + i));
        put_bytes(DATA, piece.data(), piece.size());
        ASSERT_EQ(call(sys_write, {unsigned(wfd), DATA, 10}), 10);
        all += piece;
    }
    EXPECT_EQ(call(sys_splice, {unsigned(rfd), 0, unsigned(a), 0, 200, 0}), 200);
    EXPECT_EQ(recv(b, 512).data, all.substr(0, 160));
    EXPECT_EQ(recv(b, 512, MSG_DONTWAIT).data, all.substr(160));
}

TEST_F(UnixStreamTest, SpliceMovesStreamBytesIntoAPipe)
{
    int a, b;
    ASSERT_EQ(unix_pair(SOCK_STREAM, &a, &b), 0);
    ASSERT_EQ(call(sys_pipe2, {INT, 0}), 0);
    int rfd = get<int>(INT), wfd = get<int>(INT + 4);
    fds.push_back(rfd);
    fds.push_back(wfd);
    ASSERT_EQ(send(a, "abc"), 3);
    ASSERT_EQ(send(a, "defgh"), 5);
    ASSERT_EQ(recv(b, 1).data, "a");
    // A position gives -ESPIPE.
    {
        int err;
        socket* sb = sockfd_lookup(b, &err);
        loff_t pos = 5;
        EXPECT_EQ(sb->ops->splice_read(sb, &pos, nullptr, 100, 0), -ESPIPE);
        fput(sb->file);
    }
    EXPECT_EQ(call(sys_splice, {unsigned(b), 0, unsigned(wfd), 0, 100, 0}), 7);
    EXPECT_EQ(call(sys_read, {unsigned(rfd), DATA, 64}), 7);
    EXPECT_EQ(get_str(DATA, 7), "bcdefgh");
    int inq;
    ASSERT_EQ(ioctl(b, FIONREAD, &inq), 0);
    EXPECT_EQ(inq, 0);
    EXPECT_EQ(call(sys_splice, {unsigned(b), 0, unsigned(wfd), 0, 100, SPLICE_F_NONBLOCK}), -EAGAIN);
}

}  // namespace
}  // namespace unixtest
