// The socket array and hash through bpf(): creation rules, which sockets
// may enter, update flags and limits, deletion, cookies read back, key
// walks, program attachment rules, and entries that go when their socket
// closes or is replaced.
#include <orvek/bpf_abi.h>
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/tcp6.h>

#include "sockmap_support.h"

namespace sockmaptest {
namespace {

class SockMap : public SockmapTest {};

TEST_F(SockMap, CreationRules)
{
    struct row {
        u32 type, key, value, max, flags;
        int want;  // 0: created
    };
    const row rows[] = {
        {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, 0, 0},
        {BPF_MAP_TYPE_SOCKMAP, 4, 4, 4, 0, 0},
        {BPF_MAP_TYPE_SOCKMAP, 4, 8, 0, 0, -EINVAL},
        {BPF_MAP_TYPE_SOCKMAP, 8, 8, 4, 0, -EINVAL},
        {BPF_MAP_TYPE_SOCKMAP, 4, 2, 4, 0, -EINVAL},
        {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, BPF_F_RDONLY, 0},
        {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, 0x1 /* no prealloc */, -EINVAL},
        {BPF_MAP_TYPE_SOCKHASH, 1, 8, 4, 0, 0},
        {BPF_MAP_TYPE_SOCKHASH, 512, 4, 4, 0, 0},
        {BPF_MAP_TYPE_SOCKHASH, 513, 8, 4, 0, -E2BIG},
        {BPF_MAP_TYPE_SOCKHASH, 0, 8, 4, 0, -EINVAL},
        {BPF_MAP_TYPE_SOCKHASH, 4, 16, 4, 0, -EINVAL},
        {BPF_MAP_TYPE_SOCKHASH, 4, 8, 0, 0, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " " << r.key << "/" << r.value << "/" << r.max);
        int fd = map_create(r.type, r.key, r.value, r.max, r.flags);
        if (r.want == 0)
            EXPECT_GE(fd, 0);
        else
            EXPECT_EQ(fd, r.want);
    }
}

TEST_F(SockMap, WhichSocketsMayEnter)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 8);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9101);
    EXPECT_EQ(update(map, 0, u64(l)), 0) << "a listening TCP socket";
    int s;
    int c = tcp_pair(l, 9101, &s);
    EXPECT_EQ(update(map, 1, u64(c)), 0) << "an established TCP socket";
    EXPECT_EQ(update(map, 2, u64(s)), 0);
    int fresh = inet_socket(SOCK_STREAM);
    EXPECT_EQ(update(map, 3, u64(fresh)), -EOPNOTSUPP) << "a closed TCP socket";
    int udp = inet_socket(SOCK_DGRAM);
    EXPECT_EQ(update(map, 3, u64(udp)), -EOPNOTSUPP) << "an unbound UDP socket";
    ASSERT_EQ(bind_in(udp, ip(127, 0, 0, 1), port(9102)), 0);
    EXPECT_EQ(update(map, 3, u64(udp)), 0) << "a bound UDP socket";
    int ub;
    int ua = unix_pair(SOCK_STREAM, &ub);
    EXPECT_EQ(update(map, 4, u64(ua)), 0) << "a connected AF_UNIX stream socket";
    int da;
    int db = unix_pair(SOCK_DGRAM, &da);
    EXPECT_EQ(update(map, 5, u64(db)), 0) << "an AF_UNIX datagram socket";
    int qa;
    int qb = unix_pair(SOCK_SEQPACKET, &qa);
    EXPECT_EQ(update(map, 6, u64(qb)), -EOPNOTSUPP) << "no protocol switch for sequenced packets";
    int raw_unix = int(call(sys_socket, {unsigned(AF_UNIX), unsigned(SOCK_STREAM), 0}));
    ASSERT_GE(raw_unix, 0);
    fds.push_back(raw_unix);
    EXPECT_EQ(update(map, 6, u64(raw_unix)), -EOPNOTSUPP) << "an unconnected AF_UNIX stream socket";
    // Descriptors that are not sockets or are out of range.
    EXPECT_EQ(update(map, 6, u64(map)), -ENOTSOCK);
    EXPECT_EQ(update(map, 6, 0x80000000ull), -EINVAL);
    EXPECT_EQ(update(map, 6, u64(c) | 1ull << 32), -EINVAL) << "an 8-byte value's upper half must be 0";
    // Mapped sockets run the socket-map variants of their protocols.
    EXPECT_EQ(sk_of(c)->sk_prot->close, sock_map_close);
    EXPECT_EQ(sk_of(ua)->sk_prot->close, sock_map_close);
    EXPECT_EQ(sk_of(ua)->sk_prot->unhash, sock_map_unhash);
    EXPECT_EQ(sk_of(db)->sk_prot->close, sock_map_close);
}

TEST_F(SockMap, ArrayUpdateDeleteAndLookup)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9111);
    int s;
    int c = tcp_pair(l, 9111, &s);
    EXPECT_EQ(update(map, 1, u64(c)), 0) << "the last index";
    EXPECT_EQ(update(map, 2, u64(c)), -E2BIG);
    EXPECT_EQ(update(map, 0, u64(c), 3), -EINVAL) << "flags above 2";
    EXPECT_EQ(update(map, 0, u64(c), BPF_EXIST), -ENOENT);
    EXPECT_EQ(update(map, 1, u64(s), BPF_NOEXIST), -EEXIST);
    u64 a = 0, b = 0;
    EXPECT_EQ(lookup(map, 0u, &a), -ENOENT);
    EXPECT_EQ(lookup(map, 1u, &a), 0);
    EXPECT_EQ(lookup(map, 1u, &b), 0);
    EXPECT_EQ(a, b) << "the same cookie twice";
    EXPECT_EQ(a, sock_gen_cookie(sk_of(c)));
    // Replacing the socket at an index gives the old one back its protocol.
    proto* base = sk_of(s)->sk_prot;
    EXPECT_EQ(update(map, 1, u64(s), BPF_EXIST), 0);
    EXPECT_EQ(sk_of(c)->sk_prot, &tcp_prot);
    EXPECT_NE(sk_of(s)->sk_prot, base);
    EXPECT_EQ(remove(map, 1u), 0);
    EXPECT_EQ(sk_of(s)->sk_prot, &tcp_prot);
    EXPECT_EQ(remove(map, 1u), -EINVAL) << "an empty slot";
    EXPECT_EQ(remove(map, 2u), -EINVAL);
    // A value size other than 8 has no room for the cookie.
    int small = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 4, 2);
    ASSERT_GE(small, 0);
    u32 zero = 0;
    EXPECT_EQ(update(small, &zero, 4, u64(c), 0, 4), 0);
    EXPECT_EQ(lookup(small, 0u, &a), -ENOSPC);
    // Key walks.
    u32 next;
    EXPECT_EQ(next_key(map, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    u32 k = 0;
    EXPECT_EQ(next_key(map, &k, &next), 0);
    EXPECT_EQ(next, 1u);
    k = 1;
    EXPECT_EQ(next_key(map, &k, &next), -ENOENT);
    k = 7;
    EXPECT_EQ(next_key(map, &k, &next), 0);
    EXPECT_EQ(next, 0u);
}

TEST_F(SockMap, AnIpv6TcpSocketTakesTheVariantBuiltFromItsTable)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(map, 0);
    int fd = int(call(sys_socket, {unsigned(AF_INET6), unsigned(SOCK_STREAM), 0}));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port(9151);
    // The unspecified address: nothing has to be configured.
    put(ADDR, a);
    ASSERT_EQ(call(sys_bind, {unsigned(fd), ADDR, sizeof(a)}), 0);
    ASSERT_EQ(call(sys_listen, {unsigned(fd), 4}), 0);
    int msg = load("msg_pass", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(attach(msg, map, BPF_SK_MSG_VERDICT), 0);
    ASSERT_EQ(update(map, 0, u64(fd)), 0);
    struct sock* sk = sk_of(fd);
    EXPECT_EQ(sk->sk_prot, tcp_bpf_variant(1, 1)) << "IPv6, with a message program";
    EXPECT_STREQ(sk->sk_prot->name, tcpv6_prot.name);
    EXPECT_EQ(sk->sk_prot->close, sock_map_close);
    EXPECT_EQ(sk->sk_prot->hash, tcpv6_prot.hash);
    ASSERT_EQ(remove(map, 0u), 0);
    EXPECT_EQ(sk->sk_prot, &tcpv6_prot);
}

// The message memory of a socket: elements from its page fragment, a full
// ring refusing more without losing what it holds, trimming from the end,
// and freeing that gives every charge back.
TEST_F(SockMap, MessageAllocationTrimAndFree)
{
    int fd = inet_socket(SOCK_STREAM);
    struct sock* sk = sk_of(fd);
    lock_sock(sk);
    sk_msg msg;
    sk_msg_init(&msg);
    // An element to coalesce after that no element is: one element a call.
    for (u32 k = 0; k < MAX_MSG_FRAGS; k++)
        ASSERT_EQ(sk_msg_alloc(sk, &msg, int(msg.sg.size + 10), int(NR_MSG_FRAG_IDS)), 0) << k;
    EXPECT_EQ(sk_msg_elem_used(&msg), MAX_MSG_FRAGS);
    EXPECT_EQ(msg.sg.size, 170u);
    EXPECT_EQ(sk_msg_alloc(sk, &msg, 200, int(NR_MSG_FRAG_IDS)), -ENOSPC);
    EXPECT_EQ(msg.sg.size, 170u) << "nothing added before is lost";
    int fwd = sk->sk_forward_alloc;  // with the 170 bytes charged
    // Coalescing into the last element grows it instead.
    sk_msg_trim(sk, &msg, 165);
    EXPECT_EQ(msg.sg.size, 165u);
    EXPECT_EQ(sk_msg_elem(&msg, 16)->length, 5u);
    msg.sg.curr = 16;
    msg.sg.copybreak = 10;
    sk_msg_trim(sk, &msg, 152);
    EXPECT_EQ(msg.sg.end, 16u);
    EXPECT_EQ(sk_msg_elem(&msg, 15)->length, 2u);
    EXPECT_EQ(msg.sg.curr, 15u) << "curr past the end moves to the last element";
    EXPECT_EQ(msg.sg.copybreak, 2u);
    sk_msg_trim(sk, &msg, 200);  // longer than the message: nothing changes
    EXPECT_EQ(msg.sg.size, 152u);
    EXPECT_EQ(sk_msg_free(sk, &msg), 152);
    EXPECT_EQ(msg.sg.size, 0u);
    EXPECT_EQ(sk->sk_forward_alloc, fwd + 170) << "every charge came back";
    release_sock(sk);
}

// Message memory comes from the sending task's page fragment, or from the
// socket's own when it is told to keep one.
TEST_F(SockMap, MessageMemoryComesFromTheTasksFragmentUnlessTheSockKeepsItsOwn)
{
    int fd = inet_socket(SOCK_STREAM);
    struct sock* sk = sk_of(fd);
    lock_sock(sk);
    sk_msg from_task, from_sock;
    sk_msg_init(&from_task);
    sk_msg_init(&from_sock);
    ASSERT_TRUE(sk->sk_use_task_frag);
    ASSERT_EQ(sk_msg_alloc(sk, &from_task, 10, int(NR_MSG_FRAG_IDS)), 0);
    EXPECT_EQ(sg_page(sk_msg_elem(&from_task, 0)), current->task_frag.page);
    EXPECT_EQ(sk->sk_frag.page, nullptr) << "the socket pins no page of its own";
    sk->sk_use_task_frag = false;
    ASSERT_EQ(sk_msg_alloc(sk, &from_sock, 10, int(NR_MSG_FRAG_IDS)), 0);
    ASSERT_NE(sk->sk_frag.page, nullptr);
    EXPECT_EQ(sg_page(sk_msg_elem(&from_sock, 0)), sk->sk_frag.page);
    EXPECT_NE(sk->sk_frag.page, current->task_frag.page);
    EXPECT_EQ(sk_msg_free(sk, &from_task), 10);
    EXPECT_EQ(sk_msg_free(sk, &from_sock), 10);
    release_sock(sk);
}

TEST_F(SockMap, OneSocketAtTwoIndexesLeavesBothWhenClosed)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 4);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9121);
    int s;
    int c = tcp_pair(l, 9121, &s);
    ASSERT_EQ(update(map, 0, u64(c)), 0);
    ASSERT_EQ(update(map, 3, u64(c)), 0);
    ASSERT_EQ(update(map, 1, u64(s)), 0);
    {
        rcu_read_guard rcu;
        sk_psock* psock = sk_psock_of(sk_of(c));
        ASSERT_NE(psock, nullptr);
        EXPECT_EQ(refcount_read(&psock->refcnt), 2u) << "one reference per entry";
    }
    close(c);
    drain();
    EXPECT_EQ(lookup(map, 0u, nullptr), -ENOENT);
    EXPECT_EQ(lookup(map, 3u, nullptr), -ENOENT);
    EXPECT_EQ(lookup(map, 1u, nullptr), 0) << "the other socket stays";
    close(s);
    drain();
    EXPECT_EQ(lookup(map, 1u, nullptr), -ENOENT);
}

// A socket that is closing has taken its link to slot 0 off its psock when
// an update puts another socket there; the closing socket then clears only
// slots that still hold it, and the newcomer keeps its entry and psock.
TEST_F(SockMap, AClosingSocketLeavesASlotRefilledMeanwhile)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 4);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9123);
    int s;
    int c = tcp_pair(l, 9123, &s);
    ASSERT_EQ(update(map, 0, u64(c)), 0);
    ASSERT_EQ(update(map, 1, u64(c)), 0);
    sk_psock* psock;
    {
        rcu_read_guard rcu;
        psock = sk_psock_of(sk_of(c));
    }
    ASSERT_NE(psock, nullptr);
    // The close's first step: the link to slot 0 leaves the psock.
    sk_psock_link* link = sk_psock_link_pop(psock);
    ASSERT_NE(link, nullptr);
    // Meanwhile slot 0 takes the other socket.
    ASSERT_EQ(update(map, 0, u64(s)), 0);
    {
        spin_bh_guard g(&psock->link_lock);
        list_add(&link->list, &psock->link);
    }
    u64 cookie = 0, again = 0;
    ASSERT_EQ(lookup(map, 0u, &cookie), 0);
    close(c);
    drain();
    EXPECT_EQ(lookup(map, 1u, nullptr), -ENOENT);
    ASSERT_EQ(lookup(map, 0u, &again), 0) << "the newcomer keeps slot 0";
    EXPECT_EQ(again, cookie);
    rcu_read_guard rcu;
    EXPECT_NE(sk_psock_of(sk_of(s)), nullptr) << "and its psock";
}

TEST_F(SockMap, HashKeysLimitsAndClose)
{
    int map = map_create(BPF_MAP_TYPE_SOCKHASH, 6, 8, 3);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9131);
    int s1, s2;
    int c1 = tcp_pair(l, 9131, &s1);
    int c2 = tcp_pair(l, 9131, &s2);
    const char keys[4][6] = {"key-a", "key-b", "key-c", "key-d"};
    EXPECT_EQ(update(map, keys[0], 6, u64(c1)), 0);
    EXPECT_EQ(update(map, keys[1], 6, u64(s1)), 0);
    EXPECT_EQ(update(map, keys[2], 6, u64(c2)), 0);
    EXPECT_EQ(update(map, keys[3], 6, u64(s2)), -E2BIG) << "full";
    EXPECT_EQ(update(map, keys[2], 6, u64(s2)), 0) << "a replacement fits";
    EXPECT_EQ(update(map, keys[2], 6, u64(c2), BPF_NOEXIST), -EEXIST);
    EXPECT_EQ(update(map, keys[3], 6, u64(c2), BPF_EXIST), -ENOENT);
    u64 cookie = 0;
    EXPECT_EQ(lookup(map, keys[2], 6, &cookie), 0);
    EXPECT_EQ(cookie, sock_gen_cookie(sk_of(s2)));
    EXPECT_EQ(sk_of(c2)->sk_prot, &tcp_prot) << "replaced: back to plain TCP";
    EXPECT_EQ(lookup(map, keys[3], 6, &cookie), -ENOENT);
    EXPECT_EQ(remove(map, keys[3], 6), -ENOENT);
    EXPECT_EQ(remove(map, keys[1], 6), 0);
    // Closing a socket removes its element.
    close(c1);
    drain();
    EXPECT_EQ(lookup(map, keys[0], 6, &cookie), -ENOENT);
    EXPECT_EQ(lookup(map, keys[2], 6, &cookie), 0);
    // Freeing the map lets the remaining socket go back to plain TCP.
    close_bpf(map);
    EXPECT_EQ(sk_of(s2)->sk_prot, &tcp_prot);
}

TEST_F(SockMap, ProgramAttachmentRules)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(map, 0);
    int stream = load("skb_pass", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_STREAM_VERDICT);
    int verdict = load("skb_drop", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    int msg = load("msg_pass", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_GE(stream, 0);
    ASSERT_GE(verdict, 0);
    ASSERT_GE(msg, 0);
    EXPECT_EQ(attach(verdict, map, BPF_SK_SKB_VERDICT), 0);
    EXPECT_EQ(attach(stream, map, BPF_SK_SKB_STREAM_VERDICT), -EBUSY) << "the skb verdict is attached";
    EXPECT_EQ(attach(stream, map, BPF_SK_SKB_STREAM_PARSER), -EOPNOTSUPP) << "no stream parser";
    EXPECT_EQ(attach(msg, map, BPF_SK_MSG_VERDICT), 0);
    EXPECT_EQ(attach(msg, map, BPF_SK_MSG_VERDICT, 1), -EINVAL) << "attach flags";
    int array = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
    ASSERT_GE(array, 0);
    EXPECT_EQ(attach(msg, array, BPF_SK_MSG_VERDICT), -EOPNOTSUPP) << "not a socket map";
    // Query: one program, its id.
    bpf_attr q;
    std::memset(&q, 0, sizeof(q));
    q.query.target_fd = u32(map);
    q.query.attach_type = BPF_SK_SKB_VERDICT;
    q.query.prog_ids = VALUE;
    q.query.prog_cnt = 1;
    EXPECT_EQ(bpf(BPF_PROG_QUERY, q), 0);
    bpf_attr back = get<bpf_attr>(ATTR);
    EXPECT_EQ(back.query.prog_cnt, 1u);
    EXPECT_EQ(get<u32>(VALUE), bpf_prog_get(u32(verdict))->aux->id);
    bpf_prog_put(bpf_prog_get(u32(verdict)));
    // Detach: only the program that is attached, of the caller's type.
    EXPECT_EQ(detach(stream, map, BPF_SK_SKB_VERDICT), -ENOENT);
    EXPECT_EQ(detach(msg, map, BPF_SK_SKB_VERDICT), -EINVAL) << "a message program for a packet slot";
    EXPECT_EQ(detach(verdict, map, BPF_SK_SKB_VERDICT), 0);
    EXPECT_EQ(detach(verdict, map, BPF_SK_SKB_VERDICT), -ENOENT);
    EXPECT_EQ(attach(stream, map, BPF_SK_SKB_STREAM_VERDICT), 0) << "free again";
    q.query.attach_type = BPF_SK_SKB_VERDICT;
    EXPECT_EQ(bpf(BPF_PROG_QUERY, q), 0);
    EXPECT_EQ(get<bpf_attr>(ATTR).query.prog_cnt, 0u);
}

TEST_F(SockMap, ARoleAlreadyTakenOnTheSocketIsRefused)
{
    int m1 = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    int m2 = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(m1, 0);
    ASSERT_GE(m2, 0);
    int v1 = load("skb_pass", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    int v2 = load("skb_drop", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_STREAM_VERDICT);
    ASSERT_EQ(attach(v1, m1, BPF_SK_SKB_VERDICT), 0);
    ASSERT_EQ(attach(v2, m2, BPF_SK_SKB_STREAM_VERDICT), 0);
    int l = tcp_listener(9141);
    int s;
    int c = tcp_pair(l, 9141, &s);
    ASSERT_EQ(update(m1, 0, u64(c)), 0);
    EXPECT_EQ(update(m2, 0, u64(c)), -EBUSY) << "a second verdict program";
    EXPECT_EQ(lookup(m2, 0u, nullptr), -ENOENT);
    EXPECT_EQ(update(m1, 1, u64(c)), -EBUSY) << "the role is taken even by the same map's program";
    (void)s;
}

}  // namespace
}  // namespace sockmaptest
