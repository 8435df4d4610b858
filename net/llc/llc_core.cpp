// LLC: the SAP list, the receive dispatch of 802.2 frames by destination
// SAP, and unnumbered-information sending.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/init.h>
#include <orvek/llc.h>
#include <orvek/netdevice.h>
#include <orvek/rculist.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Newest at the tail; changed under the lock with bottom halves off, read
// under RCU.
list_head llc_sap_list = LIST_HEAD_INIT(llc_sap_list);
spinlock_t llc_sap_list_lock;

// Indexed by frame type minus one, for LLC_DEST_SAP and LLC_DEST_CONN. llc_rcv reads the slots
// without a lock, hence the READ_ONCE and WRITE_ONCE pairs; null means no handler.
void (*llc_type_handlers[2])(llc_sap* sap, sk_buff* skb);
void (*llc_station_handler)(sk_buff* skb);

llc_sap* llc_sap_alloc()
{
    // llc_sap_open calls this inside a spinlock with bottom halves off, so the allocation must not
    // sleep.
    auto* sap = static_cast<llc_sap*>(kzalloc(sizeof(llc_sap), GFP_ATOMIC));
    if (!sap)
        return nullptr;
    sap->state = LLC_SAP_STATE_ACTIVE;
    spin_lock_init(&sap->sk_lock);
    // An empty chain ends in an odd marker instead of null: the low bit tells it from an aligned
    // pointer and the rest is the bucket number, so bucket 3 holds (3 << 1) | 1 = 7.
    for (unsigned i = 0; i < LLC_SK_LADDR_HASH_ENTRIES; i++)
        sap->sk_laddr_hash[i].first = (i << 1) | 1;
    refcount_set(&sap->refcnt, 1);
    return sap;
}

// The caller must hold the list lock or be in an RCU read section, and the entry comes back
// without a reference of its own.
llc_sap* __llc_sap_find(u8 sap_value)
{
    for (llc_sap& sap : list_entries<&llc_sap::node>(&llc_sap_list))
        if (sap.laddr.lsap == sap_value)
            return &sap;
    return nullptr;
}

// The frame's type from its control byte: I- and S-format frames and the
// connection commands are type 2, UI, XID and TEST type 1.
int llc_pdu_type(const llc_pdu_un* pdu)
{
    u8 ctrl = pdu->ctrl_1;
    if ((ctrl & 3) != LLC_PDU_TYPE_U)
        return LLC_DEST_CONN;
    // The mask drops the two format bits and the poll/final bit 0x10, so a command matches with or
    // without it: TEST as 0xe3 or 0xf3 gives 0xe0 both times.
    switch (ctrl & 0xec) {
    case 0x00:  // UI
    case 0xac:  // XID
    case 0xe0:  // TEST
        return LLC_DEST_SAP;
    case 0x6c:  // SABME
    case 0x40:  // DISC
    case 0x60:  // UA
    case 0x0c:  // DM
    case 0x84:  // FRMR
        return LLC_DEST_CONN;
    default:
        return LLC_DEST_INVALID;
    }
}

// Pulls the LLC header (3 bytes for U format, 4 otherwise) and, for a frame
// that came with an 802.3 length, trims the frame to that length.
bool llc_fixup_skb(sk_buff* skb)
{
    // Three bytes reach just past the first control byte, which must be readable before the real
    // header length can be chosen.
    if (!pskb_may_pull(skb, 3))
        return false;
    const auto* pdu = reinterpret_cast<const llc_pdu_un*>(skb->data);
    unsigned llc_len = (pdu->ctrl_1 & 3) == LLC_PDU_TYPE_U ? 3 : 4;
    if (!pskb_may_pull(skb, llc_len))
        return false;
    skb_pull(skb, llc_len);
    skb_reset_transport_header(skb);
    if (skb->protocol == cpu_to_be16(ETH_P_802_2)) {
        if (int(skb->network_header) - int(skb->mac_header) < int(ETH_HLEN))
            return false;
        const auto* eth = reinterpret_cast<const ethhdr*>(skb_mac_header(skb));
        // The 802.3 length counts the LLC header too. A length of 10 on a UI frame leaves 10 - 3 =
        // 7 data bytes, and whatever follows is Ethernet padding to be cut off; a length below the
        // header size is refused.
        int data_size = int(be16_to_cpu(eth->h_proto)) - int(llc_len);
        if (data_size < 0 || !pskb_may_pull(skb, unsigned(data_size)))
            return false;
        if (pskb_trim_rcsum(skb, unsigned(data_size)))
            return false;
    }
    return true;
}

void llc_drop(sk_buff* skb) { kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }

}  // namespace

llc_sap* llc_sap_open(u8 lsap, llc_rcv_func_t func)
{
    llc_sap* sap = nullptr;
    spin_bh_guard g(&llc_sap_list_lock);
    // Search and insertion share one lock section, so two openers cannot both add the same SAP. A
    // null return means either that the SAP is already open or that memory ran out.
    if (!__llc_sap_find(lsap)) {
        sap = llc_sap_alloc();
        if (sap) {
            sap->laddr.lsap = lsap;
            sap->rcv_func = func;
            // Address and receive function are filled in before this line, because RCU readers can
            // find the entry as soon as it is linked.
            list_add_tail_rcu(&sap->node, &llc_sap_list);
        }
    }
    return sap;
}

llc_sap* llc_sap_find(u8 sap_value)
{
    rcu_read_guard rcu;
    llc_sap* sap = __llc_sap_find(sap_value);
    // An entry can still be seen on the list while its last reference goes away; if no reference
    // can be taken it counts as not found. On success the caller owes an llc_sap_put.
    if (sap && !llc_sap_hold_safe(sap))
        sap = nullptr;
    return sap;
}

void llc_sap_close(llc_sap* sap)
{
    WARN_ON(sap->sk_count);
    {
        spin_bh_guard g(&llc_sap_list_lock);
        list_del_rcu(&sap->node);
    }
    // Readers that reached the entry before it was unlinked may still be looking at it, so the
    // memory is released only after a grace period.
    kfree_rcu(sap, rcu);
}

void llc_add_pack(int type, void (*handler)(llc_sap* sap, sk_buff* skb))
{
    if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
        WRITE_ONCE(llc_type_handlers[type - 1], handler);
}

void llc_remove_pack(int type)
{
    if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
        WRITE_ONCE(llc_type_handlers[type - 1], nullptr);
    // Waits for receivers that had already fetched the old handler, so its owner may go away once
    // this returns. The wait means the caller must be able to sleep.
    synchronize_net();
}

void llc_set_station_handler(void (*handler)(sk_buff* skb))
{
    WRITE_ONCE(llc_station_handler, handler);
    if (!handler)
        synchronize_net();
}

int llc_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    if (skb->pkt_type == PACKET_OTHERHOST) {
        llc_drop(skb);
        return 0;
    }
    // The header pulls below change the buffer, so a shared one is swapped for a private clone
    // first; without memory the frame is lost.
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return 0;
        skb = nskb;
    }
    if (!llc_fixup_skb(skb)) {
        llc_drop(skb);
        return 0;
    }
    // Read from the network header after the fix-up, which has moved skb->data past the LLC header
    // and may have reallocated the buffer.
    const auto* pdu = reinterpret_cast<const llc_pdu_un*>(skb_network_header(skb));
    if (pdu->dsap == LLC_SAP_NULL) {
        void (*sta)(sk_buff*) = READ_ONCE(llc_station_handler);
        if (sta)
            sta(skb);
        else
            llc_drop(skb);
        return 0;
    }
    llc_sap* sap = llc_sap_find(pdu->dsap);
    if (!sap) {
        llc_drop(skb);
        return 0;
    }
    int dest = llc_pdu_type(pdu);
    void (*handler)(llc_sap*, sk_buff*) = dest ? READ_ONCE(llc_type_handlers[dest - 1]) : nullptr;
    if (handler) {
        // Both receivers consume a buffer, so rcv_func gets a clone and the type handler the
        // original. If cloning fails, only rcv_func misses the frame.
        if (sap->rcv_func) {
            sk_buff* cskb = skb_clone(skb, GFP_ATOMIC);
            if (cskb)
                sap->rcv_func(cskb, dev, pt, orig_dev);
        }
        handler(sap, skb);
    } else if (sap->rcv_func) {
        sap->rcv_func(skb, dev, pt, orig_dev);
    } else {
        llc_drop(skb);
    }
    llc_sap_put(sap);
    return 0;
}

int llc_mac_hdr_init(sk_buff* skb, const unsigned char* sa, const unsigned char* da)
{
    net_device* dev = skb->dev;
    if (dev->type != ARPHRD_ETHER && dev->type != ARPHRD_LOOPBACK)
        return -EINVAL;
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    int rc = dev->header_ops->create(skb, dev, ETH_P_802_2, da, sa, skb->len);
    // The create callback returns the header length on success, which is folded to 0 so that
    // callers can treat any non-zero value as an error.
    return rc > 0 ? 0 : rc;
}

int llc_build_and_send_ui_pkt(llc_sap* sap, sk_buff* skb, const unsigned char* dmac, unsigned char dsap)
{
    auto* pdu = static_cast<llc_pdu_un*>(skb_push(skb, 3));
    skb_reset_network_header(skb);
    pdu->dsap = dsap;
    // The low bit of the source SAP marks a response, so it is cleared: 0xab is sent as 0xaa.
    pdu->ssap = sap->laddr.lsap & ~1;  // a command
    pdu->ctrl_1 = LLC_CMD_UI;
    int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
    // The buffer is used up on failure as well, so the caller must not touch skb after this call
    // whatever it returns.
    if (rc) {
        kfree_skb(skb);
        return rc;
    }
    return dev_queue_xmit(skb);
}

namespace {

constinit packet_type llc_packet_type = {
    .type = cpu_to_be16(ETH_P_802_2),
    .ignore_outgoing = false,
    .func = llc_rcv,
    .list = {nullptr, nullptr},
};

int llc_init()
{
    dev_add_pack(&llc_packet_type);
    return 0;
}

}  // namespace

device_initcall(llc_init);

}  // namespace orvek
