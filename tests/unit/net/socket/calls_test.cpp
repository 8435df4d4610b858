// The socket system calls on the fixture family: socketcall's argument
// reads, message-header conversion, the batched calls, addresses, and the
// socket file's read, write and ioctl paths.
#include <cstring>

#include <orvek/d_path.h>
#include <orvek/err.h>
#include <orvek/if.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/syscalls.h>
#include <orvek/xattr.h>

#include "sock_fixture.h"

namespace socktest {
namespace {

class Calls : public SockTest {
protected:
    // A user message header at `at` with one vector over `data`.
    void put_msghdr(unsigned long at, unsigned long name, int namelen, unsigned long iov, unsigned iovlen,
                    unsigned long control = 0, unsigned controllen = 0, int flags = 0)
    {
        user_msghdr h = {u32(name), namelen, u32(iov), iovlen, u32(control), controllen, flags};
        put(at, h);
    }
    void put_iov(unsigned long at, unsigned long base, unsigned len)
    {
        u32 v[2] = {u32(base), len};
        put(at, v);
    }
};

TEST_F(Calls, SocketcallReadsExactlyItsArgumentBytes)
{
    // Each call's arguments end right at the missing page: one byte more
    // would fault. fd -1 makes every call fail after the read.
    static const unsigned nbytes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    for (int callno = 1; callno <= 20; callno++) {
        unsigned n = nbytes[callno];
        unsigned long args = HOLE - n;
        std::vector<u32> a(n / 4, 0);
        a[0] = u32(-1);
        if (callno == SYS_SOCKET || callno == SYS_SOCKETPAIR)
            a[0] = 46;  // a family no socket can have
        if (callno == SYS_SOCKETPAIR)
            a[3] = u32(UMEM);  // the pair's descriptors are written before creation
        put_bytes(args, a.data(), n);
        long r = call(sys_socketcall, {unsigned(callno), args});
        EXPECT_NE(r, -EFAULT) << "call " << callno;
        if (callno == SYS_SOCKET || callno == SYS_SOCKETPAIR)
            EXPECT_EQ(r, -EAFNOSUPPORT) << "call " << callno;
        else
            EXPECT_EQ(r, -EBADF) << "call " << callno;
        // Moved one byte closer to the hole, the read runs into it.
        put_bytes(args - 4, a.data(), n);
        EXPECT_EQ(call(sys_socketcall, {unsigned(callno), HOLE - n + 1}), -EFAULT) << "call " << callno;
    }
    EXPECT_EQ(call(sys_socketcall, {0u, UMEM}), -EINVAL);
    EXPECT_EQ(call(sys_socketcall, {21u, UMEM}), -EINVAL);
}

TEST_F(Calls, SocketcallReachesTheSameCallsAsTheDirectNumbers)
{
    u32 a[3] = {u32(TDGRAM_FAMILY), u32(SOCK_DGRAM), 0};
    put(UMEM, a);
    long fd = call(sys_socketcall, {unsigned(SYS_SOCKET), UMEM});
    ASSERT_GE(fd, 0);
    fds.push_back(int(fd));
    EXPECT_EQ(sys_call_table[102], sys_socketcall);
    EXPECT_EQ(sys_call_table[326], sys_socket);
    EXPECT_EQ(sys_call_table[349], sys_sendmmsg);
    EXPECT_EQ(sys_call_table[343], sys_recvmmsg_time32);
    EXPECT_EQ(sys_call_table[417], sys_recvmmsg);
    for (unsigned nr = 326; nr <= 344; nr++)
        EXPECT_NE(sys_call_table[nr], sys_ni_syscall) << nr;
}

TEST_F(Calls, MessageHeaderTable)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    const unsigned long hdr = UMEM, iov = UMEM + 64, data = UMEM + 128, name = UMEM + 512, ctlbuf = UMEM + 1024;
    put_bytes(data, "hello", 5);
    std::vector<char> nm(200);
    for (size_t i = 0; i < nm.size(); i++)
        nm[i] = char(i);
    put_bytes(name, nm.data(), nm.size());
    std::vector<char> ctrl(64, 0);
    put_bytes(ctlbuf, ctrl.data(), ctrl.size());
    put_iov(iov, data, 5);
    struct row {
        int namelen;
        unsigned iovlen;
        unsigned controllen;
        long expect;
        int seen_namelen;
        int omem_min;
    } rows[] = {
        {16, 1, 0, 5, 16, 0},
        {128, 1, 0, 5, 128, 0},
        {129, 1, 0, 5, 128, 0},
        {200, 1, 0, 5, 128, 0},
        {-1, 1, 0, -EINVAL, 0, 0},
        {16, 1025, 0, -EMSGSIZE, 0, 0},
        {16, 1024, 0, 5, 16, 0},
        {16, 1, 32, 5, 16, 0},
        {16, 1, 33, 5, 16, 33},
    };
    // 1024 vectors: the first one carries the bytes, the rest are empty.
    const unsigned long bigiov = UMEM + 4096;
    for (unsigned i = 0; i < 1025; i++)
        put_iov(bigiov + 8 * i, i == 0 ? data : 0, i == 0 ? 5 : 0);
    for (auto& r : rows) {
        ctl().send_calls = 0;
        ctl().omem_during_send = -1;
        put_msghdr(hdr, name, r.namelen, r.iovlen > 1 ? bigiov : iov, r.iovlen, r.controllen ? ctlbuf : 0,
                   r.controllen);
        long got = call(sys_sendmsg, {unsigned(a), hdr, 0});
        EXPECT_EQ(got, r.expect) << "namelen " << r.namelen << " iovlen " << r.iovlen;
        if (r.expect > 0) {
            EXPECT_EQ(ctl().last_namelen, r.seen_namelen);
            EXPECT_EQ(ctl().last_name, std::string(nm.data(), size_t(r.seen_namelen)));
            EXPECT_EQ(ctl().omem_during_send, r.omem_min) << r.controllen;
            EXPECT_EQ(ctl().last_controllen, r.controllen);
        } else {
            EXPECT_EQ(ctl().send_calls, 0);
        }
    }
    // The option memory of the copied control buffer is given back.
    EXPECT_EQ(atomic_read(&sk_of(a)->sk_omem_alloc), 0);
}

TEST_F(Calls, ControlBufferLargerThanOptionMemoryIsRefused)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    const unsigned long hdr = UMEM, iov = UMEM + 64, data = UMEM + 128, ctlbuf = UMEM + 4096;
    put_iov(iov, data, 1);
    put_msghdr(hdr, 0, 0, iov, 1, ctlbuf, unsigned(net_core.optmem_max));
    EXPECT_EQ(call(sys_sendmsg, {unsigned(a), hdr, 0}), -ENOBUFS);
    put_msghdr(hdr, 0, 0, iov, 1, ctlbuf, 0x80000000u);
    EXPECT_EQ(call(sys_sendmsg, {unsigned(a), hdr, 0}), -ENOBUFS);
    EXPECT_EQ(ctl().send_calls, 0);
}

TEST_F(Calls, SendmmsgSendsAtMost1024AndStopsAfterAPartialSend)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    const unsigned long vec = UMEM, iov = UMEM + 70000, data = UMEM + 70100;
    put_bytes(data, "abcdefgh", 8);
    put_iov(iov, data, 8);
    for (unsigned i = 0; i < 2000 && vec + 32 * (i + 1) <= iov; i++) {
        mmsghdr e = {{0, 0, u32(iov), 1, 0, 0, 0}, 0};
        put(vec + 32 * i, e);
    }
    struct sock* skb_sk = sk_of(b);
    skb_sk->sk_rcvbuf = 0x7fffffff;
    long r = call(sys_sendmmsg, {unsigned(a), vec, 2000, 0});
    EXPECT_EQ(r, 1024);
    EXPECT_EQ(ctl().send_calls, 1024);
    EXPECT_EQ(get<u32>(vec + 32 * 1023 + 28), 8u);
    EXPECT_EQ(get<u32>(vec + 32 * 1024 + 28), 0u);
    // Every entry but the last is sent with MSG_BATCH.
    EXPECT_EQ(ctl().last_flags & MSG_BATCH, 0u);

    ctl().send_calls = 0;
    ctl().send_limit = 3;
    r = call(sys_sendmmsg, {unsigned(a), vec, 5, 0});
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ctl().send_calls, 1);
    EXPECT_EQ(get<u32>(vec + 28), 3u);
}

TEST_F(Calls, RecvmmsgKeepsAnErrorAfterAPartialBatchButNotEagain)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    const unsigned long vec = UMEM, iov = UMEM + 1024, data = UMEM + 2048, sdata = UMEM + 3072;
    put_bytes(sdata, "x", 1);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(call(sys_sendto, {unsigned(a), sdata, 1, 0, 0, 0}), 1);
    put_iov(iov, data, 16);
    for (unsigned i = 0; i < 4; i++) {
        mmsghdr e = {{0, 0, u32(iov), 1, 0, 0, 0}, 0};
        put(vec + 32 * i, e);
    }
    ctl().recv_results = {0, 0, -ENOMEM};
    EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, 4, 0, 0}), 2);
    const unsigned long optval = UMEM + 3500, optlen = UMEM + 3504;
    put<int>(optlen, 4);
    EXPECT_EQ(call(sys_getsockopt, {unsigned(b), unsigned(SOL_SOCKET), unsigned(SO_ERROR), optval, optlen}), 0);
    EXPECT_EQ(get<int>(optval), ENOMEM);
    put<int>(optlen, 4);
    EXPECT_EQ(call(sys_getsockopt, {unsigned(b), unsigned(SOL_SOCKET), unsigned(SO_ERROR), optval, optlen}), 0);
    EXPECT_EQ(get<int>(optval), 0);

    // A pending error is reported by the next call before anything is read.
    ctl().recv_results = {0, -ENOMEM};
    EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, 4, 0, 0}), 1);
    EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, 4, 0, 0}), -ENOMEM);

    // -EAGAIN ends the batch and is not kept.
    ctl().recv_results = {};
    EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, 4, unsigned(MSG_DONTWAIT), 0}), 1);
    EXPECT_EQ(sk_of(b)->sk_err, 0);
    EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, 4, unsigned(MSG_DONTWAIT), 0}), -EAGAIN);
}

// However a batch ends, the next call and SO_ERROR see an error only when
// one stopped the batch after some datagrams. Datagram i is 10 + i bytes
// long, so a byte count taken for a count or an error shows.
TEST_F(Calls, RecvmmsgKeepsAnErrorOnlyWhenOneEndedTheBatch)
{
    struct row {
        const char* how;
        int queued;  // before the first call; one more is sent before the second
        unsigned vlen;
        unsigned flags;
        bool timeout;  // a time of 0: used up after the first datagram
        std::deque<int> results;
        std::deque<unsigned> out_flags;
        long first, second;
    } rows[] = {
        {"a full batch", 3, 2, 0, false, {}, {}, 2, 2},
        {"MSG_WAITFORONE", 2, 4, unsigned(MSG_WAITFORONE), false, {}, {}, 2, 1},
        {"the time-out", 3, 4, 0, true, {}, {}, 1, 3},
        {"out-of-band data", 3, 4, 0, false, {}, {0, unsigned(MSG_OOB)}, 2, 2},
        {"an error after two datagrams", 3, 4, 0, false, {0, 0, -ENOMEM}, {}, 2, -ENOMEM},
        {"an error before any", 1, 4, 0, false, {-ENOMEM}, {}, -ENOMEM, 2},
    };
    const unsigned long vec = UMEM, iov = UMEM + 1024, data = UMEM + 2048, sdata = UMEM + 3072;
    const unsigned long timeout = UMEM + 3400, optval = UMEM + 3500, optlen = UMEM + 3504;
    std::vector<char> bytes(32, 'x');
    put_bytes(sdata, bytes.data(), bytes.size());
    put_iov(iov, data, 64);
    put<s64>(timeout, 0);
    put<s64>(timeout + 8, 0);
    for (const row& r : rows) {
        int a, b;
        ASSERT_EQ(pair(&a, &b), 0);
        int sent = 0;
        auto send_one = [&] {
            EXPECT_EQ(call(sys_sendto, {unsigned(a), sdata, unsigned(10 + sent), 0, 0, 0}), 10 + sent);
            ++sent;
        };
        for (int i = 0; i < r.queued; i++)
            send_one();
        for (unsigned i = 0; i < 4; i++) {
            mmsghdr e = {{0, 0, u32(iov), 1, 0, 0, 0}, 0};
            put(vec + 32 * i, e);
        }
        ctl().recv_results = r.results;
        ctl().recv_out_flags = r.out_flags;
        unsigned long time = r.timeout ? timeout : 0;
        EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, r.vlen, r.flags, time}), r.first) << r.how;
        send_one();
        EXPECT_EQ(call(sys_recvmmsg, {unsigned(b), vec, 4, unsigned(MSG_DONTWAIT), 0}), r.second) << r.how;
        if (r.second > 0) {
            EXPECT_EQ(get<u32>(vec + 28), u32(10 + sent - int(r.second))) << r.how;
        }
        put<int>(optlen, 4);
        EXPECT_EQ(call(sys_getsockopt, {unsigned(b), unsigned(SOL_SOCKET), unsigned(SO_ERROR), optval, optlen}), 0);
        EXPECT_EQ(get<int>(optval), 0) << r.how;
    }
}

TEST_F(Calls, AddressesAreCheckedCopiedAndCutAsTheUserAsks)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    const unsigned long addr = UMEM, lenp = UMEM + 256, data = UMEM + 512;
    std::vector<char> bytes(129, 'a');
    put_bytes(addr, bytes.data(), bytes.size());
    EXPECT_EQ(call(sys_bind, {unsigned(a), addr, 129}), -EINVAL);
    EXPECT_EQ(call(sys_bind, {unsigned(a), addr, unsigned(-1)}), -EINVAL);
    char inaddr[16] = {2, 0, 0, 80, 10, 0, 0, 1};
    put_bytes(addr, inaddr, sizeof(inaddr));
    ASSERT_EQ(call(sys_bind, {unsigned(a), addr, 16}), 0);

    // A 4-byte buffer gets 4 bytes and learns the full length.
    put<int>(lenp, 4);
    put_bytes(addr + 64, "\xee\xee\xee\xee\xee\xee", 6);
    EXPECT_EQ(call(sys_getpeername, {unsigned(b), addr + 64, lenp}), 0);
    EXPECT_EQ(get<int>(lenp), 16);
    EXPECT_EQ(get_str(addr + 64, 6), std::string("\x02\x00\x00\x50\xee\xee", 6));
    put<int>(lenp, -1);
    EXPECT_EQ(call(sys_getsockname, {unsigned(a), addr + 64, lenp}), -EINVAL);

    put_bytes(data, "ping", 4);
    ASSERT_EQ(call(sys_send, {unsigned(a), data, 4, 0}), 4);
    put<int>(lenp, 128);
    EXPECT_EQ(call(sys_recvfrom, {unsigned(b), data + 100, 64, 0, addr + 64, lenp}), 4);
    EXPECT_EQ(get<int>(lenp), 16);
    EXPECT_EQ(get_str(data + 100, 4), "ping");
    // recvfrom checks its buffer before the descriptor.
    EXPECT_EQ(call(sys_recvfrom, {9999u, 0xc0000000u, 4, 0, 0, 0}), -EFAULT);
    EXPECT_EQ(call(sys_sendto, {9999u, 0xc0000000u, 4, 0, 0, 0}), -EFAULT);
    EXPECT_EQ(call(sys_recvfrom, {9999u, data, 4, 0, 0, 0}), -EBADF);
}

TEST_F(Calls, ListenCapsTheBacklogAtSomaxconnComparedUnsigned)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    int somaxconn = netns()->sysctl_somaxconn;
    EXPECT_EQ(call(sys_listen, {unsigned(fd), unsigned(-1)}), somaxconn);
    EXPECT_EQ(call(sys_listen, {unsigned(fd), 5}), 5);
    EXPECT_EQ(call(sys_listen, {unsigned(fd), unsigned(somaxconn + 1)}), somaxconn);
}

TEST_F(Calls, NonSocketsAndBadDescriptors)
{
    const unsigned long addr = UMEM;
    ASSERT_EQ(do_pipe2(reinterpret_cast<int __user*>(UMEM + 1024), 0), 0);
    int pipefd[2] = {get<int>(UMEM + 1024), get<int>(UMEM + 1028)};
    fds.push_back(pipefd[0]);
    fds.push_back(pipefd[1]);
    EXPECT_EQ(call(sys_bind, {unsigned(pipefd[0]), addr, 16}), -ENOTSOCK);
    EXPECT_EQ(call(sys_connect, {unsigned(pipefd[0]), addr, 16}), -ENOTSOCK);
    // connect takes the file before it reads the address.
    EXPECT_EQ(call(sys_connect, {9999u, HOLE, 16}), -EBADF);
    EXPECT_EQ(call(sys_connect, {unsigned(pipefd[0]), HOLE, 16}), -EFAULT);
    EXPECT_EQ(call(sys_accept, {unsigned(pipefd[0]), 0, 0}), -ENOTSOCK);
    EXPECT_EQ(call(sys_shutdown, {9999u, 0}), -EBADF);
    int err = 0;
    EXPECT_EQ(sockfd_lookup(pipefd[0], &err), nullptr);
    EXPECT_EQ(err, -ENOTSOCK);
}

TEST_F(Calls, SocketFilesReadWriteAndRefuseOffsets)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b, SOCK_SEQPACKET), 0);
    const unsigned long buf = UMEM;
    put_bytes(buf, "data", 4);
    EXPECT_EQ(ksys_write(unsigned(a), reinterpret_cast<const char __user*>(buf), 4), 4);
    EXPECT_TRUE(ctl().last_flags & MSG_EOR);
    // A write of 0 bytes reaches the protocol; a read of 0 does not.
    int calls = ctl().send_calls;
    EXPECT_EQ(ksys_write(unsigned(a), reinterpret_cast<const char __user*>(buf), 0), 0);
    EXPECT_EQ(ctl().send_calls, calls + 1);
    ctl().recv_results = {-EIO};
    EXPECT_EQ(ksys_read(unsigned(b), reinterpret_cast<char __user*>(buf + 100), 0), 0);
    EXPECT_EQ(ksys_read(unsigned(b), reinterpret_cast<char __user*>(buf + 100), 16), -EIO);
    EXPECT_EQ(ksys_read(unsigned(b), reinterpret_cast<char __user*>(buf + 100), 16), 4);
    EXPECT_EQ(ksys_pread64(unsigned(b), reinterpret_cast<char*>(buf + 100), 16, 1), -ESPIPE);
    EXPECT_EQ(ksys_pwrite64(unsigned(a), reinterpret_cast<const char*>(buf), 4, 1), -ESPIPE);
    file* f = fget(unsigned(a));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vfs_llseek(f, 0, 0), -ESPIPE);
    fput(f);
}

TEST_F(Calls, SocketFilesAreNamedAndCarryTheirProtocolName)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    char name[64];
    char* p = d_path(&f->f_path, name, sizeof(name));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(std::string(p), "socket:[" + std::to_string(file_inode(f)->i_ino) + "]");
    EXPECT_EQ(file_inode(f)->i_mode, S_IFSOCK | 0777);
    char value[16] = {};
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, f->f_path.dentry, "system.sockprotoname", value, sizeof(value)), 7);
    EXPECT_STREQ(value, "TDGRAM");
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, f->f_path.dentry, "system.sockprotoname", value, 6), -ERANGE);
    char list[32] = {};
    EXPECT_EQ(vfs_listxattr(f->f_path.dentry, list, sizeof(list)), 21);
    EXPECT_STREQ(list, "system.sockprotoname");
    EXPECT_EQ(vfs_listxattr(f->f_path.dentry, nullptr, 0), 21);
    EXPECT_EQ(vfs_listxattr(f->f_path.dentry, list, 20), -ERANGE);
    // Security labels are refused by sockfs; callers of the checked call
    // see the refusal as an unsupported attribute.
    EXPECT_EQ(__vfs_setxattr(&nop_mnt_idmap, f->f_path.dentry, file_inode(f), "security.x", "v", 1, 0), -EAGAIN);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, f->f_path.dentry, "security.x", "v", 1, 0), -EOPNOTSUPP);
    fput(f);
}

TEST_F(Calls, ChangingTheSocketFilesOwnerChangesTheSocksOwner)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sk_of(fd)->sk_uid, current_fsuid());
    EXPECT_EQ(vfs_fchown(f, 1234, uid_t(-1)), 0);
    EXPECT_EQ(file_inode(f)->i_uid, kuid_t(1234));
    EXPECT_EQ(sk_of(fd)->sk_uid, kuid_t(1234));
    EXPECT_EQ(sock_i_uid(sk_of(fd)), kuid_t(1234));
    EXPECT_EQ(sock_i_ino(sk_of(fd)), file_inode(f)->i_ino);
    fput(f);
}

TEST_F(Calls, IoctlDispatch)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    const unsigned long arg = UMEM;
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    auto ioctl = [&](unsigned cmd, unsigned long a) { return f->f_op->unlocked_ioctl(f, cmd, a); };
    module_requests().clear();
    // The 802.1Q code is built in, so its handler answers without asking
    // for the module: the zeroed request names no device.
    EXPECT_EQ(ioctl(SIOCGIFVLAN, arg), -ENODEV);
    EXPECT_EQ(module_requests(), std::vector<std::string>{});
    module_requests().clear();
    // The bridge is built in too: the zeroed request names no bridge.
    EXPECT_EQ(ioctl(SIOCBRADDBR, arg), -EINVAL);
    EXPECT_EQ(module_requests(), std::vector<std::string>{});
    EXPECT_EQ(ioctl(0x5401, arg), -ENOTTY);
    // Device requests go to the device core: an unknown one, one naming no
    // device, and the interface list (no family lists addresses yet).
    EXPECT_EQ(ioctl(0x8999, arg), -ENOTTY);
    ifreq r{};
    std::strcpy(r.ifr_name, "nodev0");
    put_bytes(arg, &r, sizeof r);
    EXPECT_EQ(ioctl(SIOCGIFMTU, arg), -ENODEV);
    ifconf ifc{};
    ifc.ifc_len = 64;
    ifc.ifc_buf = reinterpret_cast<char __user*>(arg + 64);
    put_bytes(arg, &ifc, sizeof ifc);
    EXPECT_EQ(ioctl(SIOCGIFCONF, arg), 0);
    EXPECT_EQ(get<int>(arg), 0) << "no records";
    EXPECT_EQ(ioctl(SIOCDEVPRIVATE, HOLE), -EFAULT);
    put<int>(arg, int(current->pid));
    EXPECT_EQ(ioctl(FIOSETOWN, arg), 0);
    put<int>(arg, 0);
    EXPECT_EQ(ioctl(FIOGETOWN, arg), 0);
    EXPECT_EQ(get<int>(arg), int(current->pid));
    fput(f);
}

}  // namespace
}  // namespace socktest
