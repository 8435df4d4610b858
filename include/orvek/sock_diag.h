// Socket diagnostics: the NETLINK_SOCK_DIAG protocol's family handlers,
// the destroy broadcast and the helpers family handlers fill replies with.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct net;
struct nlmsghdr;
struct sk_buff;
struct sock;

// Message types of the protocol (SOCK_DIAG_DESTROY is the message known as
// SOCK_DESTROY, a name the socket flag of that name takes here).
constexpr u16 TCPDIAG_GETSOCK = 18;
constexpr u16 DCCPDIAG_GETSOCK = 19;
constexpr u16 SOCK_DIAG_BY_FAMILY = 20;
constexpr u16 SOCK_DIAG_DESTROY = 21;

// Multicast groups of destroyed sockets.
enum {
    SKNLGRP_NONE = 0,
    SKNLGRP_INET_TCP_DESTROY = 1,
    SKNLGRP_INET_UDP_DESTROY = 2,
    SKNLGRP_INET6_TCP_DESTROY = 3,
    SKNLGRP_INET6_UDP_DESTROY = 4,
};
constexpr unsigned SKNLGRP_MAX = 4;

// The families the handler table has a slot for: 0 to 45.
constexpr int SOCK_DIAG_FAMILIES = 46;

// A cookie of two all-ones words: "no cookie".
constexpr u32 INET_DIAG_NOCOOKIE = ~0u;

// What a family registers: its dump (SOCK_DIAG_BY_FAMILY), the description
// of one socket for the destroy broadcast and, optionally, SOCK_DIAG_DESTROY.
struct sock_diag_handler {
    module* owner;
    u8 family;
    int (*dump)(sk_buff* skb, nlmsghdr* nlh);
    int (*get_info)(sk_buff* skb, struct sock* sk);
    int (*destroy)(sk_buff* skb, nlmsghdr* nlh);
};

// The receiver of the old TCP and DCCP query messages.
struct sock_diag_inet_compat {
    module* owner;
    int (*fn)(sk_buff* skb, nlmsghdr* nlh);
};

ORVEK_C_BEGIN
int sock_diag_register(const sock_diag_handler* h);
void sock_diag_unregister(const sock_diag_handler* h);
void sock_diag_register_inet_compat(const sock_diag_inet_compat* ptr);
void sock_diag_unregister_inet_compat(const sock_diag_inet_compat* ptr);

int sock_diag_check_cookie(struct sock* sk, const u32* cookie);
void sock_diag_save_cookie(struct sock* sk, u32* cookie);
int sock_diag_put_meminfo(struct sock* sk, sk_buff* skb, int attr);
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock* sk, sk_buff* skb, int attrtype);
int sock_diag_destroy(struct sock* sk, int err);

// The group whose listeners hear that sk is destroyed (SKNLGRP_NONE for
// sockets no group covers), and whether its namespace's diagnostics socket
// has any.
int sock_diag_destroy_group(const struct sock* sk);
bool sock_diag_has_destroy_listeners(const struct sock* sk);
// Destroys sk later, after telling the listeners of its group.
void sock_diag_broadcast_destroy(struct sock* sk);

// The namespace's diagnostics netlink socket (null before start-up).
struct sock* sock_diag_nlsk(const net* net);
ORVEK_C_END

}  // namespace orvek
