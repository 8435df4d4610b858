// Records and helpers the AF_INET socket code shares between its files.
#pragma once

#include <orvek/dst.h>
#include <orvek/inet_sock.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>

namespace orvek {

// The protocol switch: one list per socket type, under inetsw_lock.
extern list_head inetsw[INETSW_TYPES];
extern spinlock_t inetsw_lock;

// The flow key of a connected socket's output route towards daddr.
void inet_sk_flow_init(struct sock* sk, ipv4_flow* fl4, be32 daddr);

// The per-namespace counter blocks: 0 or -ENOMEM (nothing left allocated).
int ipv4_mib_init_net(net* net);
void ipv4_mib_exit_net(net* net);

}  // namespace orvek
