// IEEE 802.2 Logical Link Control: received frames classified as 802.2 are
// dispatched by their destination service access point (SAP) to the
// receiver registered for it; unnumbered-information frames are sent with
// an Ethernet header whose type field carries the length. The 802.2 and
// SNAP client registries (<orvek/datalink.h>) and the Spanning Tree slots
// (<orvek/stp.h>) sit on top.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct packet_type;
struct sk_buff;

constexpr u8 LLC_SAP_STATE_ACTIVE = 2;
constexpr u8 LLC_SAP_NULL = 0x00;  // the station
constexpr u8 LLC_SAP_BSPAN = 0x42;  // bridge spanning tree
constexpr u8 LLC_SAP_SNAP = 0xaa;
constexpr u8 LLC_PDU_TYPE_U = 3;  // the low control bits of a U-format frame
constexpr u8 LLC_CMD_UI = 0x03;   // unnumbered information, P/F clear
constexpr unsigned LLC_SK_LADDR_HASH_ENTRIES = 64;
// Frame types by control byte: connectionless (1) and connection-oriented (2).
constexpr int LLC_DEST_INVALID = 0;
constexpr int LLC_DEST_SAP = 1;
constexpr int LLC_DEST_CONN = 2;

// The LLC header of a U-format frame (S- and I-format frames carry a second
// control byte).
struct llc_pdu_un {
    u8 dsap;
    u8 ssap;
    u8 ctrl_1;
};

struct llc_addr {
    u8 lsap;
    u8 mac[6];
};

// An empty socket bucket holds the end marker of its own index (bit 0 set).
struct llc_sk_bucket {
    unsigned long first;
};

using llc_rcv_func_t = int (*)(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);

// One open SAP. The socket part serves an LLC socket layer this system
// does not have; it stays empty.
struct llc_sap {
    u8 state;
    u8 p_bit;
    u8 f_bit;
    refcount_t refcnt;
    llc_rcv_func_t rcv_func;
    llc_addr laddr;
    list_head node;  // in the SAP list, under its lock for writers; RCU
    spinlock_t sk_lock;  // sk_count and the two socket hashes (unused)
    int sk_count;
    llc_sk_bucket sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
    llc_sk_bucket sk_dev_hash[LLC_SK_LADDR_HASH_ENTRIES];
    rcu_head rcu;
};

ORVEK_C_BEGIN
// Opens a SAP (none when it is open already or no memory is left); finds one
// with a reference; the last reference closes it.
llc_sap* llc_sap_open(u8 lsap, llc_rcv_func_t rcv);
llc_sap* llc_sap_find(u8 sap_value);
void llc_sap_close(llc_sap* sap);
// The type-1 and type-2 handler slots and the station handler (SAP 0);
// clearing one waits for running receivers.
void llc_add_pack(int type, void (*handler)(llc_sap* sap, sk_buff* skb));
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(sk_buff* skb));
// The receive handler of protocol 0x0004.
int llc_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
// The link header of an LLC frame (Ethernet and loopback devices only):
// 0 or a negative error.
int llc_mac_hdr_init(sk_buff* skb, const unsigned char* sa, const unsigned char* da);
// Pushes a UI header from the SAP to dsap and queues the frame to dmac on
// skb->dev; the transmit result, or the header error with the frame freed.
int llc_build_and_send_ui_pkt(llc_sap* sap, sk_buff* skb, const unsigned char* dmac, unsigned char dsap);
ORVEK_C_END

inline bool llc_sap_hold_safe(llc_sap* sap) { return refcount_inc_not_zero(&sap->refcnt); }
inline void llc_sap_hold(llc_sap* sap) { refcount_inc(&sap->refcnt); }
inline void llc_sap_put(llc_sap* sap)
{
    if (refcount_dec_and_test(&sap->refcnt))
        llc_sap_close(sap);
}

}  // namespace orvek
