// SO_REUSEPORT groups: sockets bound to one address and port with
// SO_REUSEPORT share a group, and each incoming packet or connection goes to
// one member, chosen by an attached program or by the flow hash. Listeners
// that stop listening stay in a closed section at the array's tail so that
// their pending requests can move to another member.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct bpf_prog;
struct sk_buff;
struct sock;

struct sock_reuseport {
    rcu_head rcu;
    u16 slot_count;    // member slots: 128 at first, doubled on growth, at most 32768
    u16 nr_listening;  // members in slots [0, nr_listening)
    u16 nr_closed;     // members in the last nr_closed slots
    u16 nr_cpu_bound;  // members with a non-negative incoming CPU
    u32 synq_overflow_stamp;
    unsigned int reuse_group_id;
    unsigned int bind_any : 1;
    unsigned int has_connected : 1;
    bpf_prog* select_prog;
    struct sock* members[];
};

// The first slot count of a group and the largest.
constexpr unsigned REUSEPORT_INIT_SLOTS = 128;
constexpr unsigned REUSEPORT_MAX_SLOTS = 32768;

// Serialises group changes and the socket arrays' slots (bottom halves
// disabled).
extern spinlock_t reuseport_lock;

ORVEK_C_BEGIN
// Empties the socket-array slot a socket is stored in, if any; called with
// the reuseport lock held when the socket leaves its group.
void bpf_sk_reuseport_detach(struct sock* sk);
int reuseport_alloc(struct sock* sk, bool bind_any);
int reuseport_add_sock(struct sock* sk, struct sock* sk2, bool bind_any);
void reuseport_detach_sock(struct sock* sk);
void reuseport_stop_listen_sock(struct sock* sk);
struct sock* reuseport_select_sock(struct sock* sk, u32 hash, sk_buff* skb, int hdr_len);
struct sock* reuseport_migrate_sock(struct sock* sk, struct sock* migrating_sk, sk_buff* skb);
int reuseport_attach_prog(struct sock* sk, bpf_prog* prog);
int reuseport_detach_prog(struct sock* sk);
void reuseport_has_conns_set(struct sock* sk);
void reuseport_update_incoming_cpu(struct sock* sk, int val);
ORVEK_C_END

}  // namespace orvek
