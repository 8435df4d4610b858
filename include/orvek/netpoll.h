// Netpoll: sending frames through a device where the normal transmit path
// cannot run (interrupts off, no receive softirq, the system failing), by
// driving the driver by hand, and whole UDP datagrams for message senders.
//
// Set-up and cleanup run under RTNL; sending runs with interrupts off in
// any context. A device's netpoll_info is published and withdrawn under
// RTNL, read under RCU, and freed one grace period after its last user.
#pragma once

#include <orvek/compiler.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/semaphore.h>
#include <orvek/skbuff.h>
#include <orvek/workqueue.h>

namespace orvek {

// An address of either family: IPv4 in the first word (network order).
union inet_addr {
    be32 ip;
    be32 ip6[4];
    u8 all[16];
};

// One user; owned and zeroed by it.
struct netpoll {
    net_device* dev;  // a device reference once netpoll_setup attached it
    char dev_name[IFNAMSIZ];
    const char* name;  // the user's name, the prefix of every message
    inet_addr local_ip, remote_ip;
    bool ipv6;
    u16 local_port, remote_port;  // host order
    u8 remote_mac[6];
    sk_buff_head skb_pool;  // pre-allocated transmit buffers
};

// One per device, while at least one netpoll is attached.
struct netpoll_info {
    refcount_t refcnt;    // one per attached netpoll
    semaphore dev_lock;   // held by device open and close: no poll meanwhile
    sk_buff_head txq;     // frames waiting for the deferred transmit
    delayed_work tx_work;
    struct netpoll* netpoll;  // the one attached last
    rcu_callback rcu;
};

// Pool buffers: a 14-byte link header, IPv4 and UDP headers and 1460 bytes
// of message.
constexpr unsigned NETPOLL_POOL_SIZE = 32;
constexpr unsigned NETPOLL_MAX_SKB_SIZE = 14 + 20 + 8 + 1460;

ORVEK_C_BEGIN
// "[local port]@[local address]/[device],[remote port]@remote address/[remote
// MAC]": fields given replace the caller's presets. 0, or -1 after logging
// where parsing stopped.
int netpoll_parse_options(netpoll* np, char* opt);
void netpoll_print_options(netpoll* np);
// Finds the device by name in the caller's namespace, opens it when down
// (waiting for carrier), fills an empty local address and attaches. 0,
// -ENODEV, -EBUSY (enslaved), -EDESTADDRREQ (no address), -ENOMEM,
// -ENOTSUPP, or the open's or driver's error.
int netpoll_setup(netpoll* np);
// Attaches to ndev (RTNL held).
int __netpoll_setup(netpoll* np, net_device* ndev);
// Sends a ready frame: 0 (sent or queued for the deferred transmit) or 1
// (dropped). Interrupts are disabled around the send.
int netpoll_send_skb(netpoll* np, sk_buff* skb);
// Builds and sends one UDP datagram carrying msg; call with interrupts
// off. A message that cannot get a buffer is dropped.
void netpoll_send_udp(netpoll* np, const char* msg, int len);
// One round of polling the device's driver by hand.
void netpoll_poll_dev(net_device* dev);
// Device open and close keep polling out meanwhile.
void netpoll_poll_disable(net_device* dev);
void netpoll_poll_enable(net_device* dev);
// Detaches and empties the pool (RTNL held).
void __netpoll_cleanup(netpoll* np);
// Waits for a grace period, detaches and frees np (RTNL held).
void __netpoll_free(netpoll* np);
// Detaches and drops the device reference, under RTNL.
void netpoll_cleanup(netpoll* np);
ORVEK_C_END

}  // namespace orvek
