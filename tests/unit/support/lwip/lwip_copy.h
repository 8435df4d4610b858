// One copy of lwIP as a table of its adapter's calls, so that a test or a
// rig drives either copy through the same code. lwip_copy_a() is the
// default copy (orvek_lwip_peer, lwpeer_*), lwip_copy_b() the second one
// (orvek_lwip_peer_b, lwpeer_b_*, which sends no selective
// acknowledgements); a test links the archives of the copies it asks for.
#pragma once

#include "support/lwip/lwip_peer.h"
// Declares the adapter's functions again under four more prefixes by including one declaration
// list with LWPEER redefined, then gathers each set into a constant table of function pointers.
// This works only while lwip_peer_api.h has no include guard that would skip the repeats. A peer
// or connection made through one table must go back to that same table, because each copy has its
// own lwIP state and clock.
#define LWPEER(name) lwpeer_b_##name
#include "support/lwip/lwip_peer_api.h"
#undef LWPEER
#define LWPEER(name) lwpeer_c_##name
#include "support/lwip/lwip_peer_api.h"
#undef LWPEER
#define LWPEER(name) lwpeer_d_##name
#include "support/lwip/lwip_peer_api.h"
#undef LWPEER
#define LWPEER(name) lwpeer_e_##name
#include "support/lwip/lwip_peer_api.h"
#undef LWPEER

namespace testsupport {

// ORVEK_LWIP_COPY fills this by position, so fields and initialisers must change together.
// Neighbours such as tcp_close and tcp_abort have the same type, and swapping them would still
// compile.
struct lwip_copy {
    const char* name;
    lwpeer* (*make)(const unsigned char*, const char*, const char*, const char*, unsigned, lwpeer_tx_fn, void*);
    void (*release)(lwpeer*);
    int (*input)(lwpeer*, const void*, size_t);
    int (*vlan)(lwpeer*, int, unsigned);
    int (*vlan_status)(lwpeer*, lwpeer_vlan_tags*);
    int (*igmp_join)(lwpeer*, const char*);
    // Takes no peer: the entry goes into the ARP table that all peers of the copy share.
    int (*arp_add)(const char*, const unsigned char*);
    int (*ip6_enable)(lwpeer*, int);
    int (*ip6_add)(lwpeer*, const char*);
    int (*ip6_addrs)(lwpeer*, lwpeer_ip6_addr*, unsigned);
    int (*mld_join)(lwpeer*, const char*);
    int (*ip6_send)(lwpeer*, const char*, unsigned, unsigned, const void*, size_t);
    int (*udp_open)(lwpeer*, unsigned);
    // Writes an IPv4 source text of up to 16 bytes; udp_recvfrom needs room for LWPEER_ADDRSTRLEN
    // bytes and reports IPv6 senders as well.
    long (*udp_recv)(lwpeer*, void*, size_t, char*, unsigned*, unsigned*);
    long (*udp_recvfrom)(lwpeer*, void*, size_t, char*, unsigned*, unsigned*);
    int (*udp_send)(lwpeer*, unsigned, const char*, unsigned, const void*, size_t);
    int (*ip_send)(lwpeer*, const char*, unsigned, const void*, size_t);
    int (*ping)(lwpeer*, const char*, unsigned, unsigned, size_t);
    long (*ping_recv)(lwpeer*, char*, unsigned*, unsigned*, int*);
    int (*eth_send)(lwpeer*, const unsigned char*, unsigned, const void*, size_t);
    lwpeer_tcp* (*tcp_listen)(lwpeer*, unsigned, unsigned);
    lwpeer_tcp* (*tcp_accept)(lwpeer_tcp*);
    lwpeer_tcp* (*tcp_connect)(lwpeer*, unsigned, const char*, unsigned);
    long (*tcp_write)(lwpeer_tcp*, const void*, size_t);
    long (*tcp_read)(lwpeer_tcp*, void*, size_t);
    int (*tcp_shutdown)(lwpeer_tcp*, int, int);
    int (*tcp_close)(lwpeer_tcp*);
    int (*tcp_abort)(lwpeer_tcp*);
    int (*tcp_keepalive)(lwpeer_tcp*, unsigned, unsigned, unsigned);
    int (*tcp_info)(lwpeer_tcp*, lwpeer_tcp_status*);
    void (*tcp_free)(lwpeer_tcp*);
    int (*tcp_sack_out)();
    // From here on the calls concern the whole copy: advancing time runs the timers of all its
    // peers, and the counts are sums over them.
    void (*advance)(unsigned);
    unsigned long (*clock)();
    void (*counts)(struct lwpeer_counts*);
};

// Pastes the prefix onto each function name, so lwpeer_b_ and input give lwpeer_b_input. The first
// two fields are called make and release, since new is a keyword in C++ and can't name a member.
#define ORVEK_LWIP_COPY(p, name)                                                                                       \
    lwip_copy                                                                                                          \
    {                                                                                                                  \
        name, p##new, p##free, p##input, p##vlan, p##vlan_status, p##igmp_join, p##arp_add, p##ip6_enable,             \
            p##ip6_add, p##ip6_addrs, p##mld_join, p##ip6_send, p##udp_open, p##udp_recv, p##udp_recvfrom,             \
            p##udp_send, p##ip_send, p##ping, p##ping_recv, p##eth_send, p##tcp_listen, p##tcp_accept,                 \
            p##tcp_connect, p##tcp_write, p##tcp_read, p##tcp_shutdown, p##tcp_close, p##tcp_abort, p##tcp_keepalive,  \
            p##tcp_info, p##tcp_free, p##tcp_sack_out, p##advance, p##clock, p##counts                                 \
    }

inline const lwip_copy& lwip_copy_a()
{
    // Function addresses are constants, so the table needs no run-time set-up and can be used even
    // from static initialisers.
    static constexpr lwip_copy c = ORVEK_LWIP_COPY(lwpeer_, "A");
    return c;
}

inline const lwip_copy& lwip_copy_b()
{
    static constexpr lwip_copy c = ORVEK_LWIP_COPY(lwpeer_b_, "B");
    return c;
}

// Three more independent copies (orvek_lwip_peer_c, _d, _e): declared
// here, only called by the programs that link their archives.
inline const lwip_copy& lwip_copy_c()
{
    static constexpr lwip_copy c = ORVEK_LWIP_COPY(lwpeer_c_, "C");
    return c;
}

inline const lwip_copy& lwip_copy_d()
{
    static constexpr lwip_copy c = ORVEK_LWIP_COPY(lwpeer_d_, "D");
    return c;
}

inline const lwip_copy& lwip_copy_e()
{
    static constexpr lwip_copy c = ORVEK_LWIP_COPY(lwpeer_e_, "E");
    return c;
}

#undef ORVEK_LWIP_COPY

}  // namespace testsupport
