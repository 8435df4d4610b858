// SNAP clients: SAP 0xAA, each client told apart by the 5-byte protocol
// identifier that follows the LLC header.
#include <orvek/datalink.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/init.h>
#include <orvek/llc.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Newest first; changed under the lock with bottom halves off, read under
// RCU.
list_head snap_list = LIST_HEAD_INIT(snap_list);
spinlock_t snap_lock;
llc_sap* snap_sap;

// The packet type a SNAP client's receive function is handed.
constinit packet_type snap_packet_type = {
    .type = cpu_to_be16(ETH_P_SNAP),
    .ignore_outgoing = false,
    .list = {nullptr, nullptr},
};

}  // namespace

datalink_proto* find_snap_client(const unsigned char* desc)
{
    for (datalink_proto& p : list_entries<&datalink_proto::node>(&snap_list))
        if (memcmp(p.type, desc, 5) == 0)
            return &p;
    return nullptr;
}

int snap_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device* orig_dev)
{
    int rc = 1;
    if (!pskb_may_pull(skb, 5)) {
        kfree_skb(skb);
        return rc;
    }
    datalink_proto* proto;
    {
        rcu_read_guard rcu;
        proto = find_snap_client(skb_transport_header(skb));
        if (proto) {
            skb_pull_rcsum(skb, 5);
            skb_reset_transport_header(skb);
            rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
        }
    }
    if (!proto)
        kfree_skb(skb);
    return rc;
}

int snap_request(datalink_proto* dl, sk_buff* skb, const unsigned char* dest)
{
    memcpy(skb_push(skb, 5), dl->type, 5);
    llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
    return 0;
}

datalink_proto* register_snap_client(const unsigned char* desc, llc_rcv_func_t rcvfunc)
{
    datalink_proto* proto = nullptr;
    spin_lock_bh(&snap_lock);
    if (!find_snap_client(desc)) {
        proto = static_cast<datalink_proto*>(kmalloc(sizeof(datalink_proto), GFP_ATOMIC));
        if (proto) {
            memcpy(proto->type, desc, 5);
            proto->rcvfunc = rcvfunc;
            proto->header_length = 5 + 3;
            proto->request = snap_request;
            proto->sap = snap_sap;
            list_add_rcu(&proto->node, &snap_list);
        }
    }
    spin_unlock_bh(&snap_lock);
    return proto;
}

void unregister_snap_client(datalink_proto* proto)
{
    spin_lock_bh(&snap_lock);
    list_del_rcu(&proto->node);
    spin_unlock_bh(&snap_lock);
    synchronize_net();
    kfree(proto);
}

namespace {

int snap_init()
{
    snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
    if (!snap_sap) {
        pr_crit("SNAP - unable to register with 802.2\n");
        return -EBUSY;
    }
    return 0;
}

}  // namespace

device_initcall(snap_init);

}  // namespace orvek
