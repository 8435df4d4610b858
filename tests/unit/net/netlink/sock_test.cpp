// Netlink sockets through the socket calls: creation, port ids and
// autobind, bind and connect, names, options, send and receive, and the
// multicast delivery model with small receive buffers.
#include <map>
#include <optional>
#include <random>

#include <orvek/cred.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "support/as_caller.h"

#include "nl_fixture.h"

extern "C" {
orvek::page* __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(orvek::gfp_t f, unsigned order, int nid, void* mask);

orvek::page* __wrap__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(orvek::gfp_t f, unsigned order, int nid, void* mask)
{
    if (nltest::single_pages_only && order > 0)
        return nullptr;
    return __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(f, order, nid, mask);
}
}

namespace nltest {
namespace {

using test_support::as_caller;
using test_support::CAP;

class Sock : public NlTest {};

TEST_F(Sock, CreationChecksTypeAndProtocol)
{
    EXPECT_EQ(__sys_socket(AF_NETLINK, SOCK_STREAM, NETLINK_USERSOCK), -ESOCKTNOSUPPORT);
    EXPECT_EQ(__sys_socket(AF_NETLINK, SOCK_RAW, 32), -EPROTONOSUPPORT);
    EXPECT_EQ(__sys_socket(AF_NETLINK, SOCK_RAW, -1), -EPROTONOSUPPORT);
    // A protocol nobody serves is refused after its module was asked for.
    EXPECT_EQ(__sys_socket(AF_NETLINK, SOCK_RAW, 25), -EPROTONOSUPPORT);
    EXPECT_GE(nl_socket(NETLINK_USERSOCK, SOCK_DGRAM), 0);
    EXPECT_GE(nl_socket(FIXTURE_PROTO), 0);
}

TEST_F(Sock, PortIdsAreUniquePerProtocolAndAutobindAvoidsCollisions)
{
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK), c = nl_socket(FIXTURE_PROTO);
    ASSERT_GE(c, 0);
    EXPECT_EQ(bind(a, 777, 0), 0);
    EXPECT_EQ(bind(b, 777, 0), -EADDRINUSE);
    // Another protocol has its own ids.
    EXPECT_EQ(bind(c, 777, 0), 0);
    // Autobind tries the process id first, then a random negative id at
    // most -4097, then counts down.
    int d = nl_socket(NETLINK_USERSOCK), e = nl_socket(NETLINK_USERSOCK), f = nl_socket(NETLINK_USERSOCK);
    EXPECT_EQ(bind(d, 0, 0), 0);
    EXPECT_EQ(portid(d), u32(current->tgid));
    EXPECT_EQ(bind(e, 0, 0), 0);
    s32 pe = s32(portid(e));
    EXPECT_LE(pe, -4097);
    // A second bind with another id fails; with the same id it only
    // changes subscriptions.
    EXPECT_EQ(bind(e, 5, 0), -EINVAL);
    EXPECT_EQ(bind(e, u32(pe), 0), 0);
    // A socket bound on send or connect gets the next free id.
    EXPECT_EQ(connect(f, 0, 0), 0);
    s32 pf = s32(portid(f));
    EXPECT_LE(pf, -4097);
    EXPECT_NE(pf, pe);
}

// Autobind in a new PID namespace: the first candidate is the process id
// as the binding process's own namespace numbers it (1 for its init).
struct pidns_autobind {
    int err = -1;
    u32 portid = 0;
};

int autobind_in_child(void* arg)
{
    auto* r = static_cast<pidns_autobind*>(arg);
    socket* s = nullptr;
    r->err = sock_create(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &s);
    if (!r->err) {
        netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
        r->err = s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        int len = s->ops->getname(s, reinterpret_cast<sockaddr*>(&a), 0);
        if (len < 0)
            r->err = len;
        r->portid = a.nl_pid;
        sock_release(s);
    }
    do_exit(0);
}

TEST_F(Sock, AutobindTriesTheProcessIdOfTheCallersPidNamespace)
{
    pidns_autobind r;
    int nr = kernel_thread(autobind_in_child, &r, "nl-pidns", CLONE_NEWPID | SIGCHLD);
    ASSERT_GT(nr, 1);
    int status = -1;
    ASSERT_EQ(kernel_wait4(nr, &status, 0, nullptr), nr);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.portid, 1u);
}

TEST_F(Sock, BindAndConnectAddressChecks)
{
    int a = nl_socket(NETLINK_USERSOCK);
    EXPECT_EQ(bind(a, 0, 0, 11), -EINVAL);
    EXPECT_EQ(bind(a, 0, 0, 12, AF_INET), -EINVAL);
    netlink_sockaddr peer = {AF_NETLINK, 0, 4242, 0};
    put(ADDR, peer);
    EXPECT_EQ(__sys_connect(a, reinterpret_cast<sockaddr __user*>(ADDR), 1), -EINVAL);
    EXPECT_EQ(__sys_connect(a, reinterpret_cast<sockaddr __user*>(ADDR), 11), -EINVAL);
    EXPECT_EQ(connect(a, 4242, 1u << 4), 0);
    netlink_sockaddr p = name(a, true);
    EXPECT_EQ(p.nl_family, AF_NETLINK);
    EXPECT_EQ(p.nl_pid, 4242u);
    EXPECT_EQ(p.nl_groups, 1u << 4);
    // Unspecified family clears the destination.
    EXPECT_EQ(connect(a, 0, 0, AF_UNSPEC), 0);
    p = name(a, true);
    EXPECT_EQ(p.nl_pid, 0u);
    EXPECT_EQ(p.nl_groups, 0u);
}

TEST_F(Sock, UnprivilegedGroupsAndSendsFollowTheProtocolFlags)
{
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK), c = nl_socket(FIXTURE_PROTO);
    ASSERT_EQ(bind(b, 9001, 0), 0);
    {
        as_caller user(1000, 1000, 0);
        // Protocol 2 allows unprivileged sends, not subscriptions.
        EXPECT_EQ(bind(a, 0, 1), -EPERM);
        EXPECT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 1), -EPERM);
        const char m[] = "hello";
        EXPECT_EQ(send(a, m, 5, 9001), 5);
        // The fixture protocol allows subscriptions, not sends to ports.
        EXPECT_EQ(bind(c, 0, 1), 0);
        EXPECT_EQ(send(c, m, 5, 9001), -EPERM);
        EXPECT_EQ(connect(c, 7, 0), -EPERM);
    }
    std::vector<u8> d;
    netlink_sockaddr from{};
    EXPECT_EQ(recv(b, &d, BUFSZ, MSG_DONTWAIT, &from), 5);
    EXPECT_EQ(std::string(d.begin(), d.end()), "hello");
    EXPECT_EQ(from.nl_pid, portid(a));
}

// Runs a step as a process whose real, effective and saved ids are uid and
// gid, with the given capabilities.
struct as_ids {
    const cred* old;
    cred* c;
    as_ids(kuid_t uid, kgid_t gid, u64 caps)
    {
        c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = uid;
        c->gid = c->egid = c->sgid = c->fsgid = gid;
        c->cap_effective = caps;
        old = override_creds(c);
    }
    ~as_ids()
    {
        revert_creds(old);
        put_cred(c);
    }
    as_ids(const as_ids&) = delete;
    as_ids& operator=(const as_ids&) = delete;
};

// A reader that asks for them (SO_PASSCRED) gets the sender's credentials
// with each message: the number of its thread group and its user and group
// ids. A sender may claim only ids it holds, and no sender can claim to be
// the kernel (process 0).
TEST_F(Sock, AReaderAskingForCredentialsLearnsWhoSent)
{
    int r = nl_socket(NETLINK_USERSOCK), s = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(r, 9101, 0), 0);
    const creds self{u32(__task_pid_nr_ns(current, PIDTYPE_TGID, nullptr)), 1000, 1001};
    ASSERT_NE(self.pid, 0u);
    auto send_as_user = [&](const char* m) {
        as_ids user(1000, 1001, 0);
        return send(s, m, std::strlen(m), 9101);
    };
    std::optional<creds> got;
    int flags = 0;
    netlink_sockaddr from{};
    ASSERT_EQ(send_as_user("abc"), 3);
    EXPECT_EQ(recv_creds(r, &got, nullptr, &flags), 3);
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(flags & MSG_CTRUNC);

    ASSERT_EQ(setopt(r, SO_PASSCRED, 1, 4, SOL_SOCKET), 0);
    ASSERT_EQ(send_as_user("defg"), 4);
    EXPECT_EQ(recv_creds(r, &got, &from), 4);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, self);
    EXPECT_EQ(from.nl_pid, portid(s));
    // Without a control buffer the reader learns that it missed them.
    ASSERT_EQ(send_as_user("h"), 1);
    EXPECT_EQ(recv_creds(r, &got, nullptr, &flags, 0), 1);
    EXPECT_TRUE(flags & MSG_CTRUNC);

    {
        as_ids user(1000, 1001, 0);
        EXPECT_EQ(send_creds(s, "i", 1, 9101, 0, {self.pid, 0, 1001}), -EPERM);
        EXPECT_EQ(send_creds(s, "i", 1, 9101, 0, {0, 1000, 1001}), -EPERM);
        EXPECT_EQ(send_creds(s, "j", 1, 9101, 0, {self.pid, 1000, 1001}), 1);
    }
    EXPECT_EQ(recv_creds(r, &got), 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, self);
    // Even a privileged sender cannot name process 0.
    EXPECT_EQ(send_creds(s, "k", 1, 9101, 0, {0, 0, 0}), -ESRCH);
    EXPECT_EQ(recv_creds(r, &got), -EAGAIN);
}

TEST_F(Sock, SendEdges)
{
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(b, 9002, 0), 0);
    {
        socktest::console_capture cap;
        EXPECT_EQ(send(a, "", 0, 9002), -ENODATA);
        EXPECT_EQ(send(a, "", 0, 9002), -ENODATA);
        size_t n = 0, at = 0;
        const std::string w = "Zero length message leads to an empty skb";
        while ((at = cap.text().find(w, at)) != std::string::npos) {
            n++;
            at += w.size();
        }
        EXPECT_LE(n, 1u);
    }
    EXPECT_EQ(send(a, "x", 1, 9002, 0, true, MSG_OOB), -EOPNOTSUPP);
    // Nobody at the port.
    EXPECT_EQ(send(a, "x", 1, 9003), -ECONNREFUSED);
    // Longer than the send buffer less 32 bytes.
    sk(a)->sk_sndbuf = 8192;
    int sndbuf = sk(a)->sk_sndbuf;
    std::vector<u8> big(size_t(sndbuf) - 31, 1);
    EXPECT_EQ(send(a, big.data(), big.size(), 9002), -EMSGSIZE);
    big.resize(size_t(sndbuf) - 32);
    EXPECT_EQ(send(a, big.data(), big.size(), 9002), int(big.size()));
    // A connected socket refuses senders other than its peer.
    int c = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(c, 9004, 0), 0);
    ASSERT_EQ(connect(b, 9004, 0), 0);
    EXPECT_EQ(send(a, "x", 1, 9002), -ECONNREFUSED);
    EXPECT_EQ(send(c, "y", 1, 9002), 1);
}

// A unicast message of more than a page's worth of data is held in virtually
// contiguous memory: it goes through while no block of more than one page
// is free, arrives whole, and its memory goes back once it is read. Up to a
// page's worth, and to a group, a message is an ordinary buffer.
TEST_F(Sock, ALargeUnicastMessageNeedsNoBlockOfMoreThanAPage)
{
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(b, 9010, 0), 0);
    ASSERT_EQ(setopt(b, NETLINK_ADD_MEMBERSHIP, 3), 0);
    struct size_case {
        size_t len;
        u32 groups;
        bool fragmented;
        bool virtually_allocated;
    };
    const size_case cases[] = {
        {3840, 0, false, false},
        {3841, 0, false, true},
        {60000, 0, false, true},
        {60000, 0, true, true},
        {5000, 1u << 2, false, false},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " bytes, groups " << c.groups << ", fragmented " << c.fragmented);
        std::vector<u8> msg(c.len);
        for (size_t i = 0; i < msg.size(); i++)
            msg[i] = u8(i * 13 + 5);
        // Areas an earlier case freed from any context go first.
        rcu_barrier();
        flush_workqueue(system_percpu_wq);
        unsigned long vm_pages = vmalloc_nr_pages();
        {
            std::optional<fragmented_memory> frag;
            if (c.fragmented)
                frag.emplace();
            ASSERT_EQ(send(a, msg.data(), msg.size(), 9010, c.groups), int(c.len));
        }
        sk_buff* skb = skb_peek(&sk(b)->sk_receive_queue);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(is_vmalloc_addr(skb->head), c.virtually_allocated);
        std::vector<u8> got;
        EXPECT_EQ(recv(b, &got), int(c.len));  // the destination, never a group copy besides
        EXPECT_EQ(got, msg);
        EXPECT_EQ(recv(b, &got), -EAGAIN);
        flush_workqueue(system_percpu_wq);  // where an area freed from any context goes
        EXPECT_EQ(vmalloc_nr_pages(), vm_pages) << "the area went with the message";
    }

    // A large request to a kernel socket reaches its handler whole and is
    // acknowledged, with the same memory.
    u32 handled_len = 0;
    bool handled_virtual = false;
    fixture_proto::get().handler = [&](sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack*) {
        handled_len = nlh->nlmsg_len;
        handled_virtual = is_vmalloc_addr(skb->head);
        return 0;
    };
    int k = nl_socket(FIXTURE_PROTO);
    std::vector<u8> payload(20000, 0x5a);
    msg_builder req(20, NLM_F_REQUEST | NLM_F_ACK, 7);
    req.raw(payload.data(), payload.size());
    unsigned long vm_pages = vmalloc_nr_pages();
    {
        fragmented_memory frag;
        ASSERT_EQ(send(k, req), int(req.b.size()));
    }
    EXPECT_EQ(handled_len, req.b.size());
    EXPECT_TRUE(handled_virtual);
    auto answers = drain(k);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].h.nlmsg_type, NLMSG_ERROR);
    flush_workqueue(system_percpu_wq);
    EXPECT_EQ(vmalloc_nr_pages(), vm_pages);
}

TEST_F(Sock, ReceiveTruncation)
{
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(b, 9010, 0), 0);
    const char m[] = "0123456789";
    struct row {
        unsigned flags;
        int result;
    } rows[] = {{MSG_DONTWAIT, 4}, {MSG_DONTWAIT | MSG_TRUNC, 10}};
    for (const row& r : rows) {
        ASSERT_EQ(send(a, m, 10, 9010), 10);
        // recvmsg reports MSG_TRUNC in the returned flags.
        u32 iov[2] = {u32(BUF), 4};
        put(BUF + 8192, iov);
        user_msghdr h = {0, 0, u32(BUF + 8192), 1, 0, 0, 0};
        put(BUF + 8256, h);
        long got = __sys_recvmsg(b, reinterpret_cast<user_msghdr __user*>(BUF + 8256), r.flags);
        EXPECT_EQ(got, r.result);
        EXPECT_TRUE(get<user_msghdr>(BUF + 8256).msg_flags & MSG_TRUNC);
        EXPECT_EQ(get_str(BUF, 4), "0123");
    }
    // Reading with a large buffer raises the dump size, capped at 32512.
    ASSERT_EQ(send(a, m, 10, 9010), 10);
    std::vector<u8> d;
    ASSERT_EQ(recv(b, &d, BUFSZ), 10);
    EXPECT_EQ(recv(b, &d, BUFSZ), -EAGAIN);
}

TEST_F(Sock, FlagOptionsTable)
{
    int a = nl_socket(NETLINK_USERSOCK);
    const int opts[] = {NETLINK_PKTINFO, NETLINK_BROADCAST_ERROR, NETLINK_NO_ENOBUFS, NETLINK_CAP_ACK,
                        NETLINK_EXT_ACK, NETLINK_GET_STRICT_CHK};
    for (int opt : opts) {
        int v, len = 4;
        ASSERT_EQ(getopt(a, opt, &v, &len), 0) << opt;
        EXPECT_EQ(v, 0) << opt;
        EXPECT_EQ(setopt(a, opt, 7), 0) << opt;
        len = 8;
        ASSERT_EQ(getopt(a, opt, &v, &len), 0) << opt;
        EXPECT_EQ(v, 1) << opt;
        EXPECT_EQ(len, 4) << opt;
        len = 3;
        EXPECT_EQ(getopt(a, opt, &v, &len), -EINVAL) << opt;
        // A value shorter than 4 bytes counts as 0.
        EXPECT_EQ(setopt(a, opt, 1, 2), 0) << opt;
        len = 4;
        ASSERT_EQ(getopt(a, opt, &v, &len), 0);
        EXPECT_EQ(v, 0) << opt;
    }
    int v, len = 4;
    EXPECT_EQ(getopt(a, NETLINK_ADD_MEMBERSHIP, &v, &len), -ENOPROTOOPT);
    EXPECT_EQ(getopt(a, NETLINK_LISTEN_ALL_NSID, &v, &len), -ENOPROTOOPT);
    EXPECT_EQ(getopt(a, 6, &v, &len), -ENOPROTOOPT);
    EXPECT_EQ(setopt(a, NETLINK_LIST_MEMBERSHIPS, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt(a, 13, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt(a, NETLINK_PKTINFO, 1, 4, 1), -ENOPROTOOPT);
    len = -1;
    EXPECT_EQ(getopt(a, NETLINK_PKTINFO, &v, &len), -EINVAL);
    {
        as_caller user(1000, 1000, 0);
        EXPECT_EQ(setopt(a, NETLINK_LISTEN_ALL_NSID, 1), -EPERM);
    }
    EXPECT_EQ(setopt(a, NETLINK_LISTEN_ALL_NSID, 1), 0);
}

TEST_F(Sock, MembershipsAndTheirListing)
{
    int a = nl_socket(FIXTURE_PROTO);
    EXPECT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 0), -EINVAL);
    EXPECT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 41), -EINVAL);
    EXPECT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 3), 0);
    EXPECT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 40), 0);
    // 40 groups: 5 bytes, rounded to 8.
    int v, len = 2;
    ASSERT_EQ(getopt(a, NETLINK_LIST_MEMBERSHIPS, &v, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(v, 0x5a5a5a5a);  // nothing copied
    len = 8;
    put(OPT + 4, 0);
    ASSERT_EQ(getopt(a, NETLINK_LIST_MEMBERSHIPS, &v, &len), 0);
    EXPECT_EQ(v, 1 << 2);
    EXPECT_EQ(get<u32>(OPT + 4), 1u << 7);
    // The name shows groups 1 to 32; bind replaces those and keeps 33+.
    EXPECT_EQ(name(a).nl_groups, 1u << 2);
    EXPECT_EQ(bind(a, 0, 1u << 5), 0);
    EXPECT_EQ(name(a).nl_groups, 1u << 5);
    EXPECT_TRUE(netlink_has_listeners(fixture_proto::get().ksk, 40));
    EXPECT_FALSE(netlink_has_listeners(fixture_proto::get().ksk, 3));
    EXPECT_EQ(setopt(a, NETLINK_DROP_MEMBERSHIP, 40), 0);
    EXPECT_FALSE(netlink_has_listeners(fixture_proto::get().ksk, 40));
    EXPECT_TRUE(netlink_has_listeners(fixture_proto::get().ksk, 6));
    close(a);
    EXPECT_FALSE(netlink_has_listeners(fixture_proto::get().ksk, 6));
}

// Builds a message of n bytes for a group and multicasts it from the
// kernel socket.
int kernel_multicast(u32 group, size_t n, u8 fill)
{
    sk_buff* skb = alloc_skb(unsigned(n), GFP_KERNEL);
    std::memset(skb_put(skb, unsigned(n)), fill, n);
    NETLINK_CB(skb).dst_group = group;
    return netlink_broadcast(fixture_proto::get().ksk, skb, 0, group, GFP_KERNEL);
}

TEST_F(Sock, OverrunIsReportedOncePerEpisode)
{
    int a = nl_socket(FIXTURE_PROTO);
    ASSERT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 2), 0);
    EXPECT_EQ(kernel_multicast(1, 100, 0), -ESRCH);
    sk(a)->sk_rcvbuf = 4096;
    // An empty queue takes a message however large.
    EXPECT_EQ(kernel_multicast(2, 6000, 1), 0);
    int drops0 = atomic_read(&sk(a)->sk_drops);
    EXPECT_EQ(kernel_multicast(2, 100, 2), -ESRCH);
    EXPECT_EQ(kernel_multicast(2, 100, 3), -ESRCH);
    EXPECT_EQ(atomic_read(&sk(a)->sk_drops), drops0 + 2);
    std::vector<u8> d;
    // The error comes once, then the queued message.
    EXPECT_EQ(recv(a, &d), -ENOBUFS);
    EXPECT_EQ(recv(a, &d), 6000);
    EXPECT_EQ(recv(a, &d), -EAGAIN);
    // Drained: a new episode.
    EXPECT_EQ(kernel_multicast(2, 100, 4), 0);
    EXPECT_EQ(recv(a, &d), 100);
    EXPECT_EQ(d[0], 4);
}

TEST_F(Sock, NoEnobufsAndBroadcastErrorOptions)
{
    int a = nl_socket(FIXTURE_PROTO), b = nl_socket(FIXTURE_PROTO);
    ASSERT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 2), 0);
    ASSERT_EQ(setopt(b, NETLINK_ADD_MEMBERSHIP, 2), 0);
    ASSERT_EQ(setopt(a, NETLINK_NO_ENOBUFS, 1), 0);
    ASSERT_EQ(setopt(b, NETLINK_BROADCAST_ERROR, 1), 0);
    sk(a)->sk_rcvbuf = 1;
    sk(b)->sk_rcvbuf = 1;
    EXPECT_EQ(kernel_multicast(2, 100, 1), 0);
    // b could not take it and asked for the error: the sender sees it.
    EXPECT_EQ(kernel_multicast(2, 100, 2), -ENOBUFS);
    std::vector<u8> d;
    EXPECT_EQ(recv(a, &d), 100);
    EXPECT_EQ(recv(a, &d), -EAGAIN);
    EXPECT_EQ(recv(b, &d), -ENOBUFS);
    EXPECT_EQ(recv(b, &d), 100);
    EXPECT_GE(atomic_read(&sk(a)->sk_drops), 1);
}

TEST_F(Sock, SetErrReachesSubscribersButThoseIgnoringEnobufs)
{
    int a = nl_socket(FIXTURE_PROTO), b = nl_socket(FIXTURE_PROTO), c = nl_socket(FIXTURE_PROTO);
    for (int fd : {a, b, c}) {
        ASSERT_EQ(bind(fd, 0, 0), 0);
        ASSERT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 5), 0);
    }
    ASSERT_EQ(setopt(b, NETLINK_NO_ENOBUFS, 1), 0);
    EXPECT_EQ(netlink_set_err(fixture_proto::get().ksk, portid(c), 5, ENOBUFS), 1);
    std::vector<u8> d;
    EXPECT_EQ(recv(a, &d), -ENOBUFS);
    EXPECT_EQ(recv(b, &d), -EAGAIN);
    EXPECT_EQ(recv(c, &d), -EAGAIN);
}

TEST_F(Sock, PacketInfoNamesTheGroup)
{
    int a = nl_socket(FIXTURE_PROTO);
    ASSERT_EQ(setopt(a, NETLINK_ADD_MEMBERSHIP, 7), 0);
    ASSERT_EQ(setopt(a, NETLINK_PKTINFO, 1), 0);
    ASSERT_EQ(kernel_multicast(7, 8, 9), 0);
    u32 iov[2] = {u32(BUF), 64};
    put(BUF + 8192, iov);
    user_msghdr h = {u32(ADDR), 12, u32(BUF + 8192), 1, u32(BUF + 8320), 64, 0};
    put(BUF + 8256, h);
    ASSERT_EQ(__sys_recvmsg(a, reinterpret_cast<user_msghdr __user*>(BUF + 8256), MSG_DONTWAIT), 8);
    user_msghdr r = get<user_msghdr>(BUF + 8256);
    ASSERT_GE(r.msg_controllen, 16u);
    u32 cm[4];
    for (int i = 0; i < 4; i++)
        cm[i] = get<u32>(BUF + 8320 + 4 * unsigned(i));
    EXPECT_EQ(cm[0], 16u);
    EXPECT_EQ(cm[1], u32(SOL_NETLINK));
    EXPECT_EQ(cm[2], u32(NETLINK_PKTINFO));
    EXPECT_EQ(cm[3], 7u);
    netlink_sockaddr from = get<netlink_sockaddr>(ADDR);
    EXPECT_EQ(from.nl_pid, 0u);
    EXPECT_EQ(from.nl_groups, 1u << 6);
}

// A model of multicast delivery under random unicasts, multicasts and
// receives with small buffers: every socket's queue holds what the model
// says, ENOBUFS comes once per episode unless switched off, drops are
// counted, and the listener bitmap is the OR of the subscriptions.
TEST_F(Sock, DeliveryModel)
{
    constexpr int N = 5;
    int fds_[N];
    struct model_sock {
        std::deque<std::pair<size_t, unsigned>> queue;  // (length, truesize)
        unsigned rmem = 0;
        bool congested = false, pending_err = false;
        bool no_enobufs = false, bcast_err = false;
        u32 groups = 0;
        int drops = 0;
    } m[N];
    std::mt19937 rng(1234);
    for (int i = 0; i < N; i++) {
        fds_[i] = nl_socket(FIXTURE_PROTO);
        ASSERT_GE(fds_[i], 0);
        ASSERT_EQ(bind(fds_[i], 0, 0), 0);
        sk(fds_[i])->sk_rcvbuf = 3000;
        m[i].no_enobufs = i == 3;
        m[i].bcast_err = i == 4;
        if (m[i].no_enobufs) {
            ASSERT_EQ(setopt(fds_[i], NETLINK_NO_ENOBUFS, 1), 0);
        }
        if (m[i].bcast_err) {
            ASSERT_EQ(setopt(fds_[i], NETLINK_BROADCAST_ERROR, 1), 0);
        }
    }
    auto overrun = [&](model_sock& s) {
        if (!s.no_enobufs && !s.congested) {
            s.congested = true;
            s.pending_err = true;
        }
        s.drops++;
    };
    for (int step = 0; step < 600; step++) {
        int op = int(rng() % 4);
        int i = int(rng() % N);
        if (op == 0) {
            // Change a subscription.
            unsigned g = 1 + rng() % 4;
            bool on = rng() % 2;
            ASSERT_EQ(setopt(fds_[i], on ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, int(g)), 0);
            m[i].groups = on ? m[i].groups | (1u << (g - 1)) : m[i].groups & ~(1u << (g - 1));
        } else if (op == 1) {
            // Multicast from the kernel.
            unsigned g = 1 + rng() % 4;
            size_t n = 50 + rng() % 900;
            sk_buff* skb = alloc_skb(unsigned(n), GFP_KERNEL);
            skb_put(skb, unsigned(n));
            unsigned ts = skb->truesize;
            int expect_delivered = 0, expect_fail = 0;
            for (int j = 0; j < N; j++) {
                if (!(m[j].groups & (1u << (g - 1))))
                    continue;
                bool fits = (m[j].rmem == 0 || m[j].rmem + ts <= 3000) && !m[j].congested;
                if (fits) {
                    m[j].queue.push_back({n, ts});
                    m[j].rmem += ts;
                    expect_delivered = 1;
                } else {
                    overrun(m[j]);
                    if (m[j].bcast_err)
                        expect_fail = 1;
                }
            }
            int r = netlink_broadcast(fixture_proto::get().ksk, skb, 0, g, GFP_KERNEL);
            EXPECT_EQ(r, expect_fail ? -ENOBUFS : expect_delivered ? 0 : -ESRCH) << "step " << step;
        } else if (op == 2) {
            // Unicast from the kernel, never blocking.
            size_t n = 50 + rng() % 900;
            sk_buff* skb = alloc_skb(unsigned(n), GFP_KERNEL);
            skb_put(skb, unsigned(n));
            unsigned ts = skb->truesize;
            bool fits = (m[i].rmem == 0 || m[i].rmem + ts <= 3000) && !m[i].congested;
            int r = netlink_unicast(fixture_proto::get().ksk, skb, portid(fds_[i]), 1);
            if (fits) {
                EXPECT_EQ(r, int(n)) << "step " << step;
                m[i].queue.push_back({n, ts});
                m[i].rmem += ts;
            } else {
                EXPECT_EQ(r, -EAGAIN) << "step " << step;
                overrun(m[i]);
            }
        } else {
            // Receive.
            std::vector<u8> d;
            int r = recv(fds_[i], &d);
            if (m[i].pending_err) {
                EXPECT_EQ(r, -ENOBUFS) << "step " << step;
                m[i].pending_err = false;
                if (m[i].queue.empty())
                    m[i].congested = false;
            } else if (m[i].queue.empty()) {
                EXPECT_EQ(r, -EAGAIN) << "step " << step;
                m[i].congested = false;
            } else {
                EXPECT_EQ(r, int(m[i].queue.front().first)) << "step " << step;
                m[i].rmem -= m[i].queue.front().second;
                m[i].queue.pop_front();
                if (m[i].queue.empty())
                    m[i].congested = false;
            }
        }
        u32 all = 0;
        for (int j = 0; j < N; j++)
            all |= m[j].groups;
        for (unsigned g = 1; g <= 4; g++)
            ASSERT_EQ(netlink_has_listeners(fixture_proto::get().ksk, g) != 0, bool(all & (1u << (g - 1))))
                << "step " << step << " group " << g;
    }
    for (int j = 0; j < N; j++)
        EXPECT_EQ(atomic_read(&sk(fds_[j])->sk_drops), m[j].drops) << j;
}

TEST_F(Sock, ReleaseNotifiesTheChain)
{
    static std::vector<std::pair<u32, int>> seen;
    seen.clear();
    notifier_block nb{};
    nb.notifier_call = [](notifier_block*, unsigned long ev, void* p) {
        if (ev == NETLINK_URELEASE) {
            auto* n = static_cast<netlink_notify*>(p);
            seen.push_back({n->portid, n->protocol});
        }
        return 0;
    };
    ASSERT_EQ(netlink_register_notifier(&nb), 0);
    int a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_EQ(bind(a, 6060, 0), 0);
    close(a);
    close(b);  // never bound: no event
    netlink_unregister_notifier(&nb);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 6060u);
    EXPECT_EQ(seen[0].second, NETLINK_USERSOCK);
}

TEST_F(Sock, SocketFilesForMessageQueues)
{
    int a = nl_socket(NETLINK_USERSOCK);
    int err;
    socket* s = sockfd_lookup(a, &err);
    ASSERT_NE(s, nullptr);
    struct sock* got = netlink_getsockbyfilp(s->file);
    EXPECT_EQ(got, s->sk);
    sock_put(got);
    fput(s->file);
}

}  // namespace
}  // namespace nltest
