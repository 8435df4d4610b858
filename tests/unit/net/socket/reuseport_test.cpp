// SO_REUSEPORT groups: membership and growth (to the largest size, where a
// closed member makes room), selection by hash with connected and
// processor-bound members, stopped TCP listeners in the closed section with
// migration and resurrection, the program slot's errors, classic and
// selection programs choosing members, and the detach of a freed socket.
#include <cstring>
#include <memory>

#include <orvek/bpf_jit.h>
#include <orvek/filter.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/sock_reuseport.h>

#include "reuseport_support.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

// Member records: only the fields the groups read are set.
struct members {
    std::unique_ptr<sock[]> v;
    explicit members(size_t n, u16 protocol = 17) : v(new sock[n]())
    {
        for (size_t i = 0; i < n; ++i) {
            v[i].sk_incoming_cpu = -1;
            v[i].sk_state = TCP_CLOSE;
            v[i].sk_protocol = protocol;
            v[i].sk_net = &init_net;
            refcount_set(&v[i].sk_refcnt, 1);
        }
    }
    sock* operator[](size_t i) { return &v[i]; }
};

class Reuseport : public SockTest {
protected:
    // Lets the groups' RCU-delayed frees run.
    void settle_rcu() { synchronize_rcu(); }
};

TEST_F(Reuseport, GroupsGrowKeepingTheirId)
{
    members m(129);
    ASSERT_EQ(reuseport_alloc(m[0], true), 0);
    sock_reuseport* first = group(m[0]);
    unsigned id = first->reuse_group_id;
    EXPECT_EQ(first->slot_count, 128u);
    EXPECT_TRUE(first->bind_any);
    for (size_t i = 1; i < 128; ++i)
        ASSERT_EQ(reuseport_add_sock(m[i], m[0], false), 0);
    EXPECT_EQ(group(m[127]), first);
    ASSERT_EQ(reuseport_add_sock(m[128], m[0], false), 0);
    sock_reuseport* grown = group(m[0]);
    EXPECT_NE(grown, first);
    EXPECT_EQ(grown->slot_count, 256u);
    EXPECT_EQ(grown->nr_listening, 129u);
    EXPECT_EQ(grown->reuse_group_id, id);
    EXPECT_TRUE(grown->bind_any);
    for (size_t i = 0; i < 129; ++i) {
        EXPECT_EQ(group(m[i]), grown) << i;
        EXPECT_EQ(grown->members[i], m[i]);
    }
    // Removal moves the last member into the hole.
    reuseport_detach_sock(m[5]);
    EXPECT_EQ(group(m[5]), nullptr);
    EXPECT_EQ(grown->nr_listening, 128u);
    EXPECT_EQ(grown->members[5], m[128]);
    for (size_t i = 0; i < 129; ++i)
        reuseport_detach_sock(m[i]);
    settle_rcu();
}

TEST_F(Reuseport, OnlyASocketAloneMayChangeGroups)
{
    members m(4);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    ASSERT_EQ(reuseport_alloc(m[2], false), 0);
    ASSERT_EQ(reuseport_add_sock(m[3], m[2], false), 0);
    // m[2]'s group has another member: it may not leave it so.
    EXPECT_EQ(reuseport_add_sock(m[2], m[0], false), -EBUSY);
    EXPECT_EQ(group(m[2]), group(m[3]));
    // A socket alone in its group joins another; adding to a socket
    // without a group makes one.
    reuseport_detach_sock(m[3]);
    ASSERT_EQ(reuseport_add_sock(m[2], m[0], false), 0);
    EXPECT_EQ(group(m[2]), group(m[0]));
    EXPECT_EQ(group(m[0])->nr_listening, 2u);
    ASSERT_EQ(reuseport_add_sock(m[3], m[1], true), 0);
    EXPECT_EQ(group(m[3]), group(m[1]));
    EXPECT_TRUE(group(m[1])->bind_any);
    // A second alloc only sets bind_any.
    sock_reuseport* g = group(m[0]);
    ASSERT_EQ(reuseport_alloc(m[0], true), 0);
    EXPECT_EQ(group(m[0]), g);
    EXPECT_TRUE(g->bind_any);
    for (size_t i = 0; i < 4; ++i)
        reuseport_detach_sock(m[i]);
    settle_rcu();
}

TEST_F(Reuseport, SelectionByHash)
{
    members m(4);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    for (size_t i = 1; i < 4; ++i)
        ASSERT_EQ(reuseport_add_sock(m[i], m[0], false), 0);
    // The start is (hash x 4) >> 32.
    struct {
        u32 hash;
        size_t want;
    } starts[] = {{0, 0}, {0x40000000, 1}, {0x7fffffff, 1}, {0x80000000, 2}, {0xffffffff, 3}};
    for (const auto& c : starts)
        EXPECT_EQ(reuseport_select_sock(m[0], c.hash, nullptr, 0), m[c.want]) << std::hex << c.hash;
    // Connected members are passed over; with all connected none is chosen.
    m[1]->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(reuseport_select_sock(m[0], 0x40000000, nullptr, 0), m[2]);
    for (size_t i = 0; i < 4; ++i)
        m[i]->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(reuseport_select_sock(m[0], 0, nullptr, 0), nullptr);
    for (size_t i = 0; i < 4; ++i)
        m[i]->sk_state = TCP_CLOSE;
    // Once a member is bound to a processor, one bound to this processor is
    // preferred; members bound elsewhere come only when none is.
    reuseport_update_incoming_cpu(m[3], 0);
    reuseport_update_incoming_cpu(m[2], 1);
    EXPECT_EQ(group(m[0])->nr_cpu_bound, 2u);
    EXPECT_EQ(reuseport_select_sock(m[0], 0, nullptr, 0), m[3]);
    reuseport_update_incoming_cpu(m[3], -1);
    EXPECT_EQ(group(m[0])->nr_cpu_bound, 1u);
    EXPECT_EQ(reuseport_select_sock(m[0], 0x80000000, nullptr, 0), m[2]);
    EXPECT_EQ(reuseport_select_sock(m[0], 0x40000000, nullptr, 0), m[1]);
    // Removing a bound member takes its count along.
    reuseport_detach_sock(m[2]);
    EXPECT_EQ(group(m[0])->nr_cpu_bound, 0u);
    // No group, or no listening member: nothing.
    members lone(1);
    EXPECT_EQ(reuseport_select_sock(lone[0], 0, nullptr, 0), nullptr);
    for (size_t i = 0; i < 4; ++i)
        reuseport_detach_sock(m[i]);
    settle_rcu();
}

TEST_F(Reuseport, StoppedListenersMigrateAndComeBack)
{
    members m(3, 6);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    ASSERT_EQ(reuseport_add_sock(m[1], m[0], false), 0);
    ASSERT_EQ(reuseport_add_sock(m[2], m[0], false), 0);
    sock_reuseport* g = group(m[0]);
    // Without request migration a stopped listener just leaves.
    reuseport_stop_listen_sock(m[2]);
    EXPECT_EQ(group(m[2]), nullptr);
    EXPECT_EQ(reuseport_migrate_sock(m[0], m[1], nullptr), nullptr);
    init_net.ipv4.sysctl_tcp_migrate_req = 1;
    ASSERT_EQ(reuseport_add_sock(m[2], m[0], false), 0);
    reuseport_stop_listen_sock(m[0]);
    EXPECT_EQ(group(m[0]), g);
    EXPECT_EQ(g->nr_listening, 2u);
    EXPECT_EQ(g->nr_closed, 1u);
    EXPECT_EQ(g->members[g->slot_count - 1], m[0]);
    // Selection sees only listeners; a request of the closed one moves to
    // one of them, with a reference.
    for (u32 h : {0u, 0x7fffffffu, 0xffffffffu})
        EXPECT_NE(reuseport_select_sock(m[1], h, nullptr, 0), m[0]);
    // The last listener took the closed one's slot: hash 0 chooses it.
    ASSERT_EQ(g->members[0], m[2]);
    m[0]->sk_hash = 0;
    sock* to = reuseport_migrate_sock(m[0], m[0], nullptr);
    EXPECT_EQ(to, m[2]);
    EXPECT_EQ(refcount_read(&m[2]->sk_refcnt), 2u);
    refcount_set(&m[2]->sk_refcnt, 1);
    // A member whose count already reached 0 is not handed out.
    refcount_set(&m[2]->sk_refcnt, 0);
    EXPECT_EQ(reuseport_migrate_sock(m[0], m[0], nullptr), nullptr);
    refcount_set(&m[2]->sk_refcnt, 1);
    // Listening again in its own group: back to the listening section.
    ASSERT_EQ(reuseport_add_sock(m[0], m[1], false), 0);
    EXPECT_EQ(g->nr_listening, 3u);
    EXPECT_EQ(g->nr_closed, 0u);
    // Stopped again, then listening on its own: a new group.
    reuseport_stop_listen_sock(m[0]);
    ASSERT_EQ(reuseport_alloc(m[0], true), 0);
    EXPECT_NE(group(m[0]), g);
    EXPECT_NE(group(m[0])->reuse_group_id, g->reuse_group_id);
    EXPECT_EQ(group(m[0])->nr_listening, 1u);
    EXPECT_EQ(g->nr_closed, 0u);
    EXPECT_EQ(g->nr_listening, 2u);
    init_net.ipv4.sysctl_tcp_migrate_req = 0;
    for (size_t i = 0; i < 3; ++i)
        reuseport_detach_sock(m[i]);
    settle_rcu();
}

TEST_F(Reuseport, TheLargestGroupDropsAClosedMemberForANewOne)
{
    const size_t max = REUSEPORT_MAX_SLOTS;
    members m(max + 2, 6);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    for (size_t i = 1; i < max; ++i)
        ASSERT_EQ(reuseport_add_sock(m[i], m[0], false), 0);
    EXPECT_EQ(group(m[0])->slot_count, max);
    // Full without a closed member: no room.
    EXPECT_EQ(reuseport_add_sock(m[max], m[0], false), -ENOMEM);
    EXPECT_EQ(group(m[max]), nullptr);
    init_net.ipv4.sysctl_tcp_migrate_req = 1;
    reuseport_stop_listen_sock(m[7]);
    init_net.ipv4.sysctl_tcp_migrate_req = 0;
    ASSERT_EQ(group(m[0])->nr_closed, 1u);
    ASSERT_EQ(reuseport_add_sock(m[max], m[0], false), 0);
    EXPECT_EQ(group(m[7]), nullptr);
    EXPECT_EQ(group(m[0])->nr_closed, 0u);
    EXPECT_EQ(group(m[0])->nr_listening, max);
    // The dropped member's own detach finds no group and does nothing.
    reuseport_detach_sock(m[7]);
    for (size_t i = 0; i <= max; ++i)
        reuseport_detach_sock(m[i]);
    settle_rcu();
}

TEST_F(Reuseport, ProgramSlotErrors)
{
    members m(2);
    // No group: -ENOENT with SO_REUSEPORT set, else -EINVAL.
    EXPECT_EQ(reuseport_detach_prog(m[0]), -EINVAL);
    m[0]->sk_reuseport = 1;
    EXPECT_EQ(reuseport_detach_prog(m[0]), -ENOENT);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    EXPECT_EQ(reuseport_detach_prog(m[0]), -ENOENT);  // no program
    // Attaching to an unhashed socket without SO_REUSEPORT.
    EXPECT_EQ(reuseport_attach_prog(m[1], nullptr), -EINVAL);
    reuseport_has_conns_set(m[0]);
    EXPECT_TRUE(group(m[0])->has_connected);
    reuseport_detach_sock(m[0]);
    settle_rcu();
}

struct sock* chosen_by_program;
unsigned select_chosen(const void* ctx, const bpf_insn*)
{
    auto* k = static_cast<sk_reuseport_kern*>(const_cast<void*>(ctx));
    if (!chosen_by_program)
        return 0;
    k->selected_sk = chosen_by_program;
    return 1;
}

TEST_F(Reuseport, ProgramsChooseTheMember)
{
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    members m(3);
    m[0]->sk_reuseport = 1;
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    for (size_t i = 1; i < 3; ++i)
        ASSERT_EQ(reuseport_add_sock(m[i], m[0], false), 0);
    // A classic program returning the first byte past the 8-byte header.
    bpf_classic_insn prog[] = {{0x30, 0, 0, 0}, {0x16, 0, 0, 0}};
    put_bytes(UMEM + 8192, prog, sizeof(prog));
    bpf_fprog f = {2, 0, reinterpret_cast<bpf_classic_insn*>(UMEM + 8192)};
    sock_set_flag(m[0], SOCK_FILTER_LOCKED);
    EXPECT_EQ(sk_reuseport_attach_filter(&f, m[0]), -EPERM);
    sock_reset_flag(m[0], SOCK_FILTER_LOCKED);
    int saved_optmem = net_core.optmem_max;
    net_core.optmem_max = 64;
    EXPECT_EQ(sk_reuseport_attach_filter(&f, m[0]), -ENOMEM);
    net_core.optmem_max = saved_optmem;
    ASSERT_EQ(sk_reuseport_attach_filter(&f, m[0]), 0);
    ASSERT_NE(group(m[0])->select_prog, nullptr);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    u8* d = static_cast<u8*>(skb_put(skb, 12));
    std::memset(d, 0, 12);
    for (u8 index = 0; index < 4; index++) {
        d[8] = index;
        // An index beyond the listeners falls back to the hash (0: m[0]).
        EXPECT_EQ(reuseport_select_sock(m[0], 0, skb, 8), m[index < 3 ? index : 0]) << int(index);
        EXPECT_EQ(skb->data, d);
        EXPECT_EQ(skb->len, 12u);
    }
    // Without a packet the hash chooses.
    d[8] = 2;
    EXPECT_EQ(reuseport_select_sock(m[0], 0x80000000, nullptr, 8), m[1]);

    // A selection program: what it selects, or a refusal.
    bpf_prog* sel = bpf_prog_alloc_native(BPF_PROG_TYPE_SK_REUSEPORT, select_chosen);
    ASSERT_NE(sel, nullptr);
    int fd = bpf_prog_new_fd(sel);
    ASSERT_GE(fd, 0);
    // Only on TCP or UDP over IP.
    EXPECT_EQ(sk_reuseport_attach_bpf(u32(fd), m[0]), -ENOTSUPP);
    m[0]->sk_type = SOCK_DGRAM;
    m[0]->sk_family = AF_INET;
    sock_set_flag(m[0], SOCK_FILTER_LOCKED);
    EXPECT_EQ(sk_reuseport_attach_bpf(u32(fd), m[0]), -EPERM);
    sock_reset_flag(m[0], SOCK_FILTER_LOCKED);
    ASSERT_EQ(sk_reuseport_attach_bpf(u32(fd), m[0]), 0);
    chosen_by_program = m[2];
    EXPECT_EQ(reuseport_select_sock(m[0], 0, skb, 8), m[2]);
    chosen_by_program = nullptr;
    struct sock* refused = reuseport_select_sock(m[0], 0, skb, 8);
    EXPECT_TRUE(IS_ERR(refused));
    EXPECT_EQ(PTR_ERR(refused), -ECONNREFUSED);
    close_fd(unsigned(fd));
    EXPECT_EQ(reuseport_detach_prog(m[0]), 0);
    EXPECT_EQ(reuseport_select_sock(m[0], 0, skb, 8), m[0]);
    kfree_skb(skb);
    for (size_t i = 0; i < 3; ++i)
        reuseport_detach_sock(m[i]);
    settle_rcu();
    settle();
    bpf_jit_enable = saved_jit;
}

struct sock* map_holds;
void* fake_lookup(bpf_map*, void*) { return map_holds; }

TEST_F(Reuseport, TheSelectionHelperTakesMembersOfTheGroupOnly)
{
    static bpf_map_ops ops = {};
    ops.map_lookup_elem = fake_lookup;
    bpf_map sockarray = {}, sockmap = {};
    sockarray.ops = sockmap.ops = &ops;
    sockarray.map_type = BPF_MAP_TYPE_REUSEPORT_SOCKARRAY;
    sockmap.map_type = BPF_MAP_TYPE_SOCKMAP;
    members m(3), other(2, 6);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    ASSERT_EQ(reuseport_add_sock(m[1], m[0], false), 0);
    ASSERT_EQ(reuseport_alloc(other[0], false), 0);
    sk_reuseport_kern k = {};
    k.sk = m[0];
    k.reuseport_id = group(m[0])->reuse_group_id;
    u32 key = 0;
    rcu_read_lock();
    map_holds = nullptr;
    EXPECT_EQ(sk_select_reuseport(&k, &sockarray, &key, 0), -ENOENT);
    // Failures drop the reference of a socket that is counted (this one
    // is not freed by RCU).
    refcount_set(&m[2]->sk_refcnt, 2);
    map_holds = m[2];
    EXPECT_EQ(sk_select_reuseport(&k, &sockarray, &key, 0), -ENOENT);
    EXPECT_EQ(refcount_read(&m[2]->sk_refcnt), 1u);
    refcount_set(&m[2]->sk_refcnt, 2);
    EXPECT_EQ(sk_select_reuseport(&k, &sockmap, &key, 0), -EINVAL);
    EXPECT_EQ(refcount_read(&m[2]->sk_refcnt), 1u);
    // Another group: by protocol, family, or neither.
    sock_set_flag(other[0], SOCK_RCU_FREE);
    map_holds = other[0];
    EXPECT_EQ(sk_select_reuseport(&k, &sockarray, &key, 0), -EPROTOTYPE);
    other[0]->sk_protocol = m[0]->sk_protocol;
    other[0]->sk_family = AF_INET6;
    EXPECT_EQ(sk_select_reuseport(&k, &sockarray, &key, 0), -EAFNOSUPPORT);
    other[0]->sk_family = m[0]->sk_family;
    EXPECT_EQ(sk_select_reuseport(&k, &sockarray, &key, 0), -EBADFD);
    EXPECT_EQ(refcount_read(&other[0]->sk_refcnt), 1u);
    EXPECT_EQ(k.selected_sk, nullptr);
    map_holds = m[1];
    EXPECT_EQ(sk_select_reuseport(&k, &sockarray, &key, 0), 0);
    EXPECT_EQ(k.selected_sk, m[1]);
    rcu_read_unlock();
    for (size_t i = 0; i < 2; ++i)
        reuseport_detach_sock(m[i]);
    reuseport_detach_sock(other[0]);
    settle_rcu();
}

TEST_F(Reuseport, FreedSocketLeavesItsGroup)
{
    members m(1);
    sock* sk = sk_alloc(&init_net, TDGRAM_FAMILY, GFP_KERNEL, &tdgram_proto, 1);
    ASSERT_NE(sk, nullptr);
    ASSERT_EQ(reuseport_alloc(m[0], false), 0);
    ASSERT_EQ(reuseport_add_sock(sk, m[0], false), 0);
    EXPECT_EQ(group(m[0])->nr_listening, 2u);
    sk_free(sk);
    EXPECT_EQ(group(m[0])->nr_listening, 1u);
    EXPECT_EQ(group(m[0])->members[0], m[0]);
    reuseport_detach_sock(m[0]);
    settle_rcu();
}

}  // namespace
}  // namespace socktest
