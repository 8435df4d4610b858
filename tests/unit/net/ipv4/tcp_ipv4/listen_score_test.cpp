// Which listener the listener lookup gives a segment from 127.0.0.2 to
// 127.0.0.1 arriving on device 1: those of the exact address before those
// of the wildcard, a device binding scoring over none, a listener of
// another device never, the processor that last fed a listener counting
// one more, and among equal scores the earlier of the chain (the newest
// listener: each goes in at its head). The listeners are put straight into
// the listening table, without the port-binding rules that would keep
// most of these pairs apart.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/inet_hashtables.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

constexpr u16 PPORT = 4400;

enum class dev { none, lo, other };

struct listener_binding {
    be32 addr;
    dev bound;
    int incoming_cpu;  // -1: never fed
};

struct score_case {
    const char* name;
    std::vector<listener_binding> listeners;  // in creation order
    int want;  // the index of the one that takes the SYN, -1 for none
};

class ListenerScore : public Tcp4Test {};

TEST_F(ListenerScore, TheBestListenerIsFound)
{
    const be32 lo1 = ip(127, 0, 0, 1), any = be32{}, lo3 = ip(127, 0, 0, 3);
    const score_case cases[] = {
        {"a device binding over none, bound one last", {{lo1, dev::none, -1}, {lo1, dev::lo, -1}}, 1},
        {"a device binding over none, bound one first", {{lo1, dev::lo, -1}, {lo1, dev::none, -1}}, 0},
        {"not another device's listener", {{lo1, dev::other, -1}, {lo1, dev::none, -1}}, 1},
        {"only another device's listener", {{lo1, dev::other, -1}}, -1},
        {"the exact address before a better wildcard", {{any, dev::lo, 0}, {lo1, dev::none, -1}}, 1},
        {"the wildcard when the address has none", {{lo3, dev::none, -1}, {any, dev::none, -1}}, 1},
        {"two equal: the newer", {{lo1, dev::none, -1}, {lo1, dev::none, -1}}, 1},
        // Unbound but last fed here (1 + 1 + 1) ties with bound to the
        // device (2 + 1): the newer keeps it.
        {"a tie, the fed one newer", {{lo1, dev::lo, -1}, {lo1, dev::none, 0}}, 1},
        {"a tie, the bound one newer", {{lo1, dev::none, 0}, {lo1, dev::lo, -1}}, 1},
        {"fed here and bound, older", {{lo1, dev::lo, 0}, {lo1, dev::none, -1}}, 0},
        {"fed here, older", {{lo1, dev::none, 0}, {lo1, dev::none, -1}}, 0},
    };
    constexpr int DEV = 1, OTHER_DEV = 7;
    constexpr u16 LPORT = 6700;
    for (const score_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<struct sock*> ls;
        local_bh_disable();
        for (const listener_binding& b : c.listeners) {
            auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
            ASSERT_NE(tp, nullptr);
            struct sock* sk = tcp_to_sk(tp);
            sk->sk_net = &init_net;
            sk->sk_family = AF_INET;
            sk->sk_state = TCP_LISTEN;
            sk->sk_prot = &tcp_prot;
            sk->sk_rcv_saddr = b.addr;
            sk->sk_num = LPORT;
            sk->sk_bound_dev_if = b.bound == dev::lo ? DEV : b.bound == dev::other ? OTHER_DEV : 0;
            sk->sk_incoming_cpu = b.incoming_cpu;
            refcount_set(&sk->sk_refcnt, 1);
            ASSERT_EQ(__inet_hash(sk, nullptr), 0);
            ls.push_back(sk);
        }
        struct sock* took = __inet_lookup_listener(&init_net, init_net.ipv4.tcp_death_row.hashinfo, nullptr, 0,
                                                   ip(127, 0, 0, 2), port(PPORT), lo1, LPORT, DEV, 0);
        if (c.want < 0) {
            EXPECT_EQ(took, nullptr);
        }
        for (size_t i = 0; i < ls.size(); i++)
            EXPECT_EQ(took == ls[i], int(i) == c.want) << "listener " << i;
        for (struct sock* sk : ls) {
            inet_unhash(sk);
            kfree(tcp_sk(sk));
        }
        local_bh_enable();
    }
}

// A selection program that refuses every segment.
unsigned refuse_all(const void*, const bpf_insn*) { return 0; }

// A reuse-port group whose program refuses the segment gives no listener:
// its error is never handed on as a socket.
TEST_F(ListenerScore, AGroupThatRefusesGivesNoListener)
{
    constexpr u16 LPORT = 6701;
    const be32 lo1 = ip(127, 0, 0, 1);
    std::vector<struct sock*> ls;
    for (int i = 0; i < 2; i++) {
        auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        ASSERT_NE(tp, nullptr);
        struct sock* sk = tcp_to_sk(tp);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_type = SOCK_STREAM;
        sk->sk_protocol = IPPROTO_TCP;
        sk->sk_state = TCP_LISTEN;
        sk->sk_prot = &tcp_prot;
        sk->sk_rcv_saddr = lo1;
        sk->sk_num = LPORT;
        sk->sk_reuseport = 1;
        sk->sk_incoming_cpu = -1;
        refcount_set(&sk->sk_refcnt, 1);
        local_bh_disable();
        int err = __inet_hash(sk, nullptr);
        local_bh_enable();
        ASSERT_EQ(err, 0);
        ls.push_back(sk);
    }
    ASSERT_NE(READ_ONCE(ls[0]->sk_reuseport_cb), nullptr);
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    bpf_prog* prog = bpf_prog_alloc_native(BPF_PROG_TYPE_SK_REUSEPORT, refuse_all);
    ASSERT_NE(prog, nullptr);
    ASSERT_EQ(reuseport_attach_prog(ls[0], prog), 0);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    std::memset(skb_put(skb, 20), 0, 20);
    local_bh_disable();
    rcu_read_lock();
    struct sock* took = __inet_lookup_listener(&init_net, init_net.ipv4.tcp_death_row.hashinfo, skb, 0,
                                               ip(127, 0, 0, 2), port(PPORT), lo1, LPORT, 1, 0);
    rcu_read_unlock();
    EXPECT_EQ(took, nullptr);
    for (struct sock* sk : ls)
        inet_unhash(sk);
    local_bh_enable();
    kfree_skb(skb);
    rcu_barrier();
    for (struct sock* sk : ls)
        kfree(tcp_sk(sk));
    bpf_jit_enable = saved_jit;
}

}  // namespace
}  // namespace tcp4test
