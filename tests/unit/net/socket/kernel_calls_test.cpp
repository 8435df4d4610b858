// Calls kernel code makes on sockets, splicing a pipe into a socket, and the
// request queue's fast-open removal.
#include <orvek/cred.h>
#include <orvek/fasync.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/request_sock.h>
#include <orvek/splice.h>

#include "sock_fixture.h"

namespace socktest {
namespace {

// Calls socket functions the way other kernel code does, on sockets of the fixture's test
// protocol, and checks results, socket state and reference counts. The tests open a socket or a
// pair, steer it through a protocol hook, an error set in ctl() or a wait-queue flag, and compare
// what comes back. Hooks, signal handlers and credentials outlive a single call, so a test that
// changes one puts it back before it ends. The request queue test builds its own requests with
// request_fixture and hands them straight to the removal function.
class KernelCalls : public SockTest {};

TEST_F(KernelCalls, AcceptBindSendAndReceiveWithKernelBuffers)
{
    socket* lsn = nullptr;
    ASSERT_EQ(sock_create_kern(netns(), TDGRAM_FAMILY, SOCK_DGRAM, 0, &lsn), 0);
    // The non-null start value gives the null check below its meaning: a failed accept must
    // overwrite the caller's pointer, not leave it as it was.
    socket* child = reinterpret_cast<socket*>(1);
    ctl().accept_error = -EAGAIN;
    EXPECT_EQ(kernel_accept(lsn, &child, O_NONBLOCK), -EAGAIN);
    EXPECT_EQ(child, nullptr);
    ctl().accept_error = 0;
    ASSERT_EQ(kernel_accept(lsn, &child, 0), 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->ops, lsn->ops);
    EXPECT_EQ(child->type, SOCK_DGRAM);

    char addr[16] = {2, 0, 1, 2};
    ASSERT_EQ(kernel_bind(lsn, reinterpret_cast<sockaddr*>(addr), sizeof(addr)), 0);
    sockaddr_storage out;
    // Success is the address length, 16 here, and not 0.
    EXPECT_EQ(kernel_getsockname(lsn, reinterpret_cast<sockaddr*>(&out)), 16);
    EXPECT_EQ(std::memcmp(&out, addr, 16), 0);
    EXPECT_EQ(kernel_getpeername(lsn, reinterpret_cast<sockaddr*>(&out)), -ENOTCONN);
    // The backlog of 9 comes back as the result, so the argument and the operation's return value
    // both pass through unchanged.
    EXPECT_EQ(kernel_listen(lsn, 9), 9);

    // A pair of kernel sockets passes kernel vectors.
    ASSERT_EQ(tdgram_socketpair(lsn, child), 0);
    char msg[] = "kernel";
    // The length leaves out the terminator. The receive buffer is zeroed, so the six bytes still
    // end as a string.
    kvec v = {msg, 6};
    msghdr m = {};
    EXPECT_EQ(kernel_sendmsg(lsn, &m, &v, 1, 6), 6);
    char in[16] = {};
    kvec r = {in, sizeof(in)};
    msghdr rm = {};
    EXPECT_EQ(kernel_recvmsg(child, &rm, &r, 1, sizeof(in), 0), 6);
    EXPECT_STREQ(in, "kernel");
    // Without a locked send operation the locked form is refused.
    EXPECT_EQ(kernel_sendmsg_locked(lsn->sk, &m, &v, 1, 6), -EOPNOTSUPP);
    EXPECT_EQ(kernel_sock_shutdown(lsn, SHUT_RDWR), 0);
    EXPECT_EQ(kernel_sock_ip_overhead(nullptr), 0u);
    EXPECT_EQ(kernel_sock_ip_overhead(lsn->sk), 0u);
    // Kernel sockets have no descriptor to close, so both are released by hand.
    sock_release(child);
    sock_release(lsn);
}

TEST_F(KernelCalls, ProtocolIoctlsCopyTheirIntegerBetweenUserAndHook)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    // Doubling and adding 5 reveals which input the hook saw: 0 gives 5 and 100 gives 205. The
    // lambda captures nothing because it is stored as a plain function pointer.
    tdgram_proto.ioctl = [](struct sock*, int cmd, int* karg) -> int {
        if (cmd == 1)
            return -ENOTTY;
        *karg = *karg * 2 + 5;
        return 0;
    };
    put<int>(UMEM, 100);
    EXPECT_EQ(sk_ioctl(sk, 2, reinterpret_cast<void __user*>(UMEM)), 0);
    EXPECT_EQ(get<int>(UMEM), 5);  // the default form starts from 0
    EXPECT_EQ(sk_ioctl(sk, 1, reinterpret_cast<void __user*>(UMEM)), -ENOTTY);
    // This form takes no input from user memory, so the fault comes from copying the result out.
    EXPECT_EQ(sk_ioctl(sk, 2, reinterpret_cast<void __user*>(HOLE)), -EFAULT);
    int karg = 0;
    put<int>(UMEM, 100);
    EXPECT_EQ(sock_ioctl_inout(sk, 2, reinterpret_cast<void __user*>(UMEM), &karg, sizeof(karg)), 0);
    EXPECT_EQ(get<int>(UMEM), 205);
    // Starting two bytes before the hole makes the four-byte integer straddle it, and a partly
    // reachable argument fails as a whole.
    EXPECT_EQ(sock_ioctl_inout(sk, 2, reinterpret_cast<void __user*>(HOLE - 2), &karg, sizeof(karg)), -EFAULT);
    tdgram_proto.ioctl = nullptr;
}

TEST_F(KernelCalls, NamespaceIoctlNeedsNetAdmin)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    long nsfd = f->f_op->unlocked_ioctl(f, SIOCGSKNS, 0);
    ASSERT_GE(nsfd, 0);
    EXPECT_EQ(get_net_ns_by_fd(int(nsfd)), netns());
    // The look-up by descriptor returned a reference of its own, which is dropped here.
    put_net(netns());
    close_fd(unsigned(nsfd));
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->cap_effective = 0;
    const cred* old = override_creds(c);
    EXPECT_EQ(f->f_op->unlocked_ioctl(f, SIOCGSKNS, 0), -EPERM);
    // The task returns to its old credentials before the reference to c is dropped, so it does not
    // run on freed ones.
    revert_creds(old);
    put_cred(c);
    fput(f);
}

TEST_F(KernelCalls, AsyncSocketsGetSigioForDataAndOncePerNoSpaceMark)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    // As init, the task keeps only signals it has a handler for.
    k_sigaction saved = current->sighand->actions[SIGIO - 1];
    // The address only has to differ from the default and ignore values. The test reads the
    // pending sets and flushes them instead of letting the handler run.
    current->sighand->actions[SIGIO - 1].handler = 0x1000;
    // Looks in both the thread's and the process's pending set and then clears them, so each call
    // reports only signals raised since the last flush.
    auto sigio_pending = [] {
        bool p = sigismember(&current->pending.signal, SIGIO) ||
                 sigismember(&current->signal->shared_pending.signal, SIGIO);
        flush_signals(current);
        return p;
    };
    file* f = fget(unsigned(b));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f_setown(f, current->pid, 1), 0);
    ASSERT_EQ(f->f_op->fasync(b, f, 1), 0);
    struct sock* sk = sk_of(b);
    EXPECT_TRUE(sock_flag(sk, SOCK_FASYNC));
    flush_signals(current);

    put_bytes(UMEM, "x", 1);
    ASSERT_EQ(call(sys_send, {unsigned(a), UMEM, 1, 0}), 1);
    EXPECT_TRUE(sigio_pending());
    // A reader that announced its wait suppresses the data signal.
    set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
    ASSERT_EQ(call(sys_send, {unsigned(a), UMEM, 1, 0}), 1);
    EXPECT_FALSE(sigio_pending());
    clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);

    // Without the no-space mark the wake succeeds but sends nothing. With the mark one signal goes
    // out and the mark is used up, so the third wake is silent again.
    EXPECT_EQ(sock_wake_async(sk->sk_wq, SOCK_WAKE_SPACE, POLL_OUT_BAND), 0);
    EXPECT_FALSE(sigio_pending());
    set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
    EXPECT_EQ(sock_wake_async(sk->sk_wq, SOCK_WAKE_SPACE, POLL_OUT_BAND), 0);
    EXPECT_TRUE(sigio_pending());
    EXPECT_EQ(sock_wake_async(sk->sk_wq, SOCK_WAKE_SPACE, POLL_OUT_BAND), 0);
    EXPECT_FALSE(sigio_pending());

    ASSERT_EQ(f->f_op->fasync(b, f, 0), 0);
    EXPECT_FALSE(sock_flag(sk, SOCK_FASYNC));
    // Once the async entry is removed there is nobody to signal, which the call reports as -1.
    EXPECT_EQ(sock_wake_async(sk->sk_wq, SOCK_WAKE_IO, POLL_IN_BAND), -1);
    fput(f);
    current->sighand->actions[SIGIO - 1] = saved;
}

TEST_F(KernelCalls, SplicingAPipeIntoASocketSendsItsBytes)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    ASSERT_EQ(do_pipe2(reinterpret_cast<int __user*>(UMEM), 0), 0);
    // The read end is stored first and the write end in the int after it.
    int rd = get<int>(UMEM), wr = get<int>(UMEM + 4);
    fds.push_back(rd);
    fds.push_back(wr);
    put_bytes(UMEM + 64, "spliced", 7);
    ASSERT_EQ(ksys_write(unsigned(wr), reinterpret_cast<const char __user*>(UMEM + 64), 7), 7);
    file* in = fget(unsigned(rd));
    file* out = fget(unsigned(a));
    ASSERT_TRUE(in && out);
    // Both offsets are null because neither a pipe nor a socket has a file position.
    EXPECT_EQ(do_splice(in, nullptr, out, nullptr, 7, 0), 7);
    EXPECT_TRUE(ctl().last_flags & MSG_SPLICE_PAGES);
    fput(in);
    fput(out);
    EXPECT_EQ(call(sys_recv, {unsigned(b), UMEM + 128, 16, 0}), 7);
    EXPECT_EQ(get_str(UMEM + 128, 7), "spliced");
}

// A request with the fields the fast-open removal uses.
struct request_fixture {
    request_sock_ops ops{};
    request_sock_queue queue{};
    struct sock* listener = nullptr;
    // Static because the destructor hook is a captureless lambda and cannot reach an instance.
    static inline int destroyed = 0;

    request_fixture()
    {
        // The size and the cache must both fit tcp_request_sock, since tcp_rsk treats the request
        // as that larger type.
        ops.obj_size = sizeof(tcp_request_sock);
        ops.slab = kmem_cache_create("test_request_sock", sizeof(tcp_request_sock), 0, 0, nullptr);
        ops.destructor = [](request_sock*) { destroyed++; };
        reqsk_queue_alloc(&queue);
    }
    // A cache may only be destroyed when it is empty, so a test must drop each request it made
    // before the fixture goes out of scope.
    ~request_fixture() { kmem_cache_destroy(ops.slab); }
    // Gives back a request with one reference, owned by the caller, and counts it in the fast-open
    // length as a pending one would be.
    request_sock* make(struct sock* lsk)
    {
        auto* req = static_cast<tcp_request_sock*>(kmem_cache_zalloc(ops.slab, GFP_KERNEL));
        req->rsk_ops = &ops;
        refcount_set(&req->sk_refcnt, 1);
        sock_hold(lsk);
        req->rsk_listener = lsk;
        tcp_rsk(req)->tfo_listener = true;
        queue.fastopenq.fastopen_qlen++;
        return req;
    }
};

TEST_F(KernelCalls, FastOpenRemovalParksResetRequestsOnALiveListener)
{
    socket* lsn = nullptr;
    ASSERT_EQ(sock_create_kern(netns(), TDGRAM_FAMILY, SOCK_DGRAM, 0, &lsn), 0);
    struct sock* lsk = lsn->sk;
    lsk->sk_state = TCP_LISTEN;
    request_fixture f;
    // The counter is shared by all fixtures, so it starts again from 0 here.
    request_fixture::destroyed = 0;
    request_sock* child_rsk = nullptr;

    // A child not yet accepted keeps its request; only the length drops.
    request_sock* r0 = f.make(lsk);
    // Only a non-null child matters to the removal. The pointer takes no reference on lsk and is
    // cleared again before the request is put.
    r0->child = lsk;
    child_rsk = r0;
    reqsk_fastopen_remove(nullptr, r0, true, &f.queue, &child_rsk);
    EXPECT_EQ(child_rsk, nullptr);
    EXPECT_EQ(f.queue.fastopenq.fastopen_qlen, 0);
    EXPECT_FALSE(tcp_rsk(r0)->tfo_listener);
    EXPECT_EQ(request_fixture::destroyed, 0);
    r0->child = nullptr;
    reqsk_put(r0);
    EXPECT_EQ(request_fixture::destroyed, 1);

    // Two reset removals are parked in order and keep counting.
    request_sock* r1 = f.make(lsk);
    request_sock* r2 = f.make(lsk);
    reqsk_fastopen_remove(nullptr, r1, true, &f.queue, &child_rsk);
    // Each removal takes one off the length and parking adds it back, so two requests leave it at
    // 2.
    reqsk_fastopen_remove(nullptr, r2, true, &f.queue, &child_rsk);
    EXPECT_EQ(f.queue.fastopenq.rskq_rst_head, r1);
    EXPECT_EQ(r1->dl_next, r2);
    EXPECT_EQ(f.queue.fastopenq.rskq_rst_tail, r2);
    EXPECT_EQ(f.queue.fastopenq.fastopen_qlen, 2);
    EXPECT_EQ(request_fixture::destroyed, 1);

    // On a closed listener the request is freed instead.
    lsk->sk_state = TCP_CLOSE;
    // The length goes from 2 to 3 here and back to 2 on removal, while the destroyed count rises
    // from 1 to 2.
    request_sock* r3 = f.make(lsk);
    reqsk_fastopen_remove(nullptr, r3, true, &f.queue, &child_rsk);
    EXPECT_EQ(request_fixture::destroyed, 2);
    EXPECT_EQ(f.queue.fastopenq.fastopen_qlen, 2);
    // The parked requests still hold their first reference, so one put each frees them and brings
    // the count to 4.
    reqsk_put(r1);
    reqsk_put(r2);
    EXPECT_EQ(request_fixture::destroyed, 4);
    sock_release(lsn);
}

}  // namespace
}  // namespace socktest
