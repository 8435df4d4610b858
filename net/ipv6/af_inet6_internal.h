// The AF_INET6 family's private state: the protocol switch and the start-up
// sequence of the IPv6 layer.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

// One list per socket type 0 to 10, changed under inet6sw_lock (bottom
// halves disabled), read under RCU.
extern list_head inet6_protosw_table[INETSW_TYPES];
extern spinlock_t inet6sw_lock;

// The IPv4 address (127.0.0.6) that stands for a bound IPv6 address that has
// none, in the IPv4 address fields of an IPv6 socket.
constexpr be32 LOOPBACK4_IPV6 = cpu_to_be32(0x7f000006);

// One step of the start-up: its set-up (0 or a negative error) and the
// clean-up that undoes it (none for steps without one). A failure of a
// step flagged enomem is reported as -ENOMEM whatever it returned.
struct inet6_init_step {
    const char* name;
    int (*init)();
    void (*exit)();
    bool enomem;
};

// Runs the steps in order; when one fails, the clean-ups of the steps
// before it run in reverse and its error is returned.
int inet6_init_run(const inet6_init_step* steps, size_t count);

// The steps inet6_init runs after the "ipv6.disable" check, in order.
extern const inet6_init_step inet6_init_steps[];
extern const size_t inet6_init_step_count;

// The two service tables start-up publishes, and the fallbacks that
// ipv6_stub designates before.
extern const ipv6_stub_table ipv6_stub_impl;
extern const ipv6_bpf_stub_table ipv6_bpf_stub_impl;
extern ipv6_stub_table ipv6_stub_fallbacks;

// The socket's IPv6 peer and bound addresses, stored as bytes in the socket.
inline const in6_addr* sk_daddr6(const struct sock* sk) { return reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr); }
inline in6_addr* sk_daddr6(struct sock* sk) { return reinterpret_cast<in6_addr*>(sk->sk_v6_daddr); }
inline const in6_addr* sk_rcv_saddr6(const struct sock* sk)
{
    return reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr);
}
inline in6_addr* sk_rcv_saddr6(struct sock* sk) { return reinterpret_cast<in6_addr*>(sk->sk_v6_rcv_saddr); }

}  // namespace orvek
