// The established table against a model: socks, requests and TIME_WAIT
// minisockets put in and taken out at random over a small space of
// 4-tuples (so that chains are long and tuples differ in one field), every
// lookup checked against the model, the reference a lookup takes, a
// sock on its way to being freed, and a walk whose entry moves to another
// chain.
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include <orvek/inet_hashtables.h>
#include <orvek/list_nulls.h>
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

class EstablishedTable : public Tcp4Test {};

using tuple4 = std::tuple<u32, u16, u32, u16>;  // local address, port, peer address, port (host order)

// A sock, or (with state NEW_SYN_RECV or TIME_WAIT) a request or a
// minisocket: all three begin with the common header the table links.
struct sock* new_sock(const tuple4& t, int state = TCP_ESTABLISHED)
{
    auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    EXPECT_NE(tp, nullptr);
    struct sock* sk = tcp_to_sk(tp);
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET;
    sk->sk_state = u8(state);
    sk->sk_prot = &tcp_prot;
    sk->sk_rcv_saddr = cpu_to_be32(std::get<0>(t));
    sk->sk_num = std::get<1>(t);
    sk->sk_daddr = cpu_to_be32(std::get<2>(t));
    sk->sk_dport = cpu_to_be16(std::get<3>(t));
    refcount_set(&sk->sk_refcnt, 1);
    return sk;
}

// Out of the table: a sock as it unhashes itself, a request or minisocket
// as its owner unlinks it.
void unlink(struct sock* sk)
{
    if (sk->sk_state == TCP_ESTABLISHED)
        inet_unhash(sk);
    else
        hlist_nulls_del_init_rcu(&sk->sk_node);
}

struct sock* lookup(const tuple4& t)
{
    rcu_read_guard g;
    return __inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, cpu_to_be32(std::get<2>(t)),
                                     cpu_to_be16(std::get<3>(t)), cpu_to_be32(std::get<0>(t)), std::get<1>(t), 0, 0);
}

TEST_F(EstablishedTable, LookupsAgreeWithAModel)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](u32 n) { return u32(rng() % n); };
    auto random_tuple = [&] {
        return tuple4{0x7f000001u + pick(2), u16(5000 + pick(3)), 0x0a000001u + pick(3), u16(40000 + pick(4))};
    };
    std::map<tuple4, struct sock*> model;
    local_bh_disable();
    for (int step = 0; step < 2000; step++) {
        tuple4 t = random_tuple();
        auto it = model.find(t);
        switch (pick(3)) {
        case 0:  // put in (a tuple already there is refused as a duplicate)
        {
            static const int states[] = {TCP_ESTABLISHED, TCP_NEW_SYN_RECV, TCP_TIME_WAIT};
            struct sock* sk = new_sock(t, states[pick(3)]);
            bool dup = false;
            bool own = inet_ehash_insert(sk, nullptr, &dup);
            ASSERT_EQ(own, it == model.end());
            ASSERT_EQ(dup, it != model.end());
            if (own)
                model[t] = sk;
            else
                kfree(tcp_sk(sk));
            break;
        }
        case 1:  // take out
            if (it != model.end()) {
                unlink(it->second);
                ASSERT_TRUE(sk_unhashed(it->second));
                kfree(tcp_sk(it->second));
                model.erase(it);
            }
            break;
        default:  // look up
        {
            struct sock* sk = lookup(t);
            if (it == model.end()) {
                ASSERT_EQ(sk, nullptr);
                break;
            }
            ASSERT_EQ(sk, it->second);
            // The lookup took a reference.
            ASSERT_EQ(refcount_read(&sk->sk_refcnt), 2u);
            refcount_set(&sk->sk_refcnt, 1);
            break;
        }
        }
    }
    for (auto& [t, sk] : model) {
        ASSERT_EQ(lookup(t), sk);
        refcount_set(&sk->sk_refcnt, 1);
        unlink(sk);
        kfree(tcp_sk(sk));
    }
    local_bh_enable();
}

TEST_F(EstablishedTable, ASockBeingFreedIsNotReturned)
{
    local_bh_disable();
    tuple4 t{0x7f000001u, 5000, 0x0a000001u, 40000};
    struct sock* sk = new_sock(t);
    ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
    refcount_set(&sk->sk_refcnt, 0);
    EXPECT_EQ(lookup(t), nullptr);
    refcount_set(&sk->sk_refcnt, 1);
    // Another device: a sock bound to one is not found for another.
    sk->sk_bound_dev_if = 7;
    {
        rcu_read_guard g;
        EXPECT_EQ(__inet_lookup_established(&init_net, init_net.ipv4.tcp_death_row.hashinfo, cpu_to_be32(0x0a000001u),
                                            cpu_to_be16(40000), cpu_to_be32(0x7f000001u), 5000, 3, 0),
                  nullptr);
    }
    inet_unhash(sk);
    kfree(tcp_sk(sk));
    local_bh_enable();
}

// A lookup standing on an entry that moves to another chain walks on into
// that chain; ending in its marker, it starts again and finds the sock it
// would have reached. The move is the state a writer leaves while the walk
// runs: the chain the lookup starts in leads through the moved entry into
// the other chain, until another thread links the entry back ahead of the
// sock.
TEST_F(EstablishedTable, AWalkThatEndsInAnotherChainStartsAgain)
{
    local_bh_disable();
    tuple4 t{0x7f000001u, 5000, 0x0a000001u, 40000};
    struct sock* target = new_sock(t);
    ASSERT_TRUE(inet_ehash_insert(target, nullptr, nullptr));
    inet_hashinfo* h = init_net.ipv4.tcp_death_row.hashinfo;
    u32 slot = target->sk_hash & h->ehash_mask;
    u32 other = (slot + 1) & h->ehash_mask;
    hlist_head* chain = &h->ehash[slot].chain;
    ASSERT_EQ(chain->first, &target->sk_node) << "the sock is alone in its chain";
    // The moved entry: another tuple, now leading into the other chain.
    struct sock* moved = new_sock({0x7f000001u, 5001, 0x0a000001u, 40001});
    moved->sk_node.pprev = &chain->first;
    WRITE_ONCE(moved->sk_node.next, hlist_nulls_marker(other));
    WRITE_ONCE(chain->first, &moved->sk_node);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WRITE_ONCE(moved->sk_node.next, &target->sk_node);
    });
    struct sock* found = lookup(t);
    writer.join();
    EXPECT_EQ(found, target);
    EXPECT_EQ(refcount_read(&target->sk_refcnt), 2u);
    refcount_set(&target->sk_refcnt, 1);
    WRITE_ONCE(chain->first, &target->sk_node);
    inet_unhash(target);
    kfree(tcp_sk(target));
    kfree(tcp_sk(moved));
    local_bh_enable();
}

struct timeout_case {
    u32 base;          // jiffies
    u8 fired;          // num_timeout
    unsigned long max;
    unsigned long want;
};

TEST(RequestTimeout, DoublesPerFiringAndSaturates)
{
    const timeout_case cases[] = {
        {100, 0, 12000, 100},   {100, 1, 12000, 200},   {100, 5, 12000, 3200},
        {100, 6, 12000, 6400},  {100, 7, 12000, 12000},
        // Far past 32 bits of doubling: still the ceiling, never a wrapped value.
        {100, 30, 12000, 12000}, {100, 31, 12000, 12000}, {100, 32, 12000, 12000}, {100, 127, 12000, 12000},
        {0xffffffffu, 1, 12000, 12000},
        // A ceiling below the base.
        {3000, 0, 1000, 1000},
    };
    for (const timeout_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " << " + std::to_string(c.fired));
        request_sock req{};
        req.req_timeout = c.base;
        req.num_timeout = c.fired;
        EXPECT_EQ(reqsk_timeout(&req, c.max), c.want);
    }
}

}  // namespace
}  // namespace tcp4test
