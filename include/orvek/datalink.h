// Data-link clients on top of LLC: plain 802.2 clients (one SAP each) and
// SNAP clients (SAP 0xAA, told apart by a 5-byte protocol identifier).
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/llc.h>
#include <orvek/types.h>

namespace orvek {

struct datalink_proto {
    unsigned char type[8];  // the SAP in byte 0, or the SNAP identifier
    llc_sap* sap;
    unsigned short header_length;
    llc_rcv_func_t rcvfunc;
    int (*request)(datalink_proto* dl, sk_buff* skb, const unsigned char* dest);
    list_head node;  // SNAP clients only
};

ORVEK_C_BEGIN
datalink_proto* register_8022_client(unsigned char type, llc_rcv_func_t func);
void unregister_8022_client(datalink_proto* proto);
int p8022_request(datalink_proto* dl, sk_buff* skb, const unsigned char* dest);
datalink_proto* register_snap_client(const unsigned char* desc, llc_rcv_func_t rcvfunc);
void unregister_snap_client(datalink_proto* proto);
// Under the RCU read side.
datalink_proto* find_snap_client(const unsigned char* desc);
int snap_request(datalink_proto* dl, sk_buff* skb, const unsigned char* dest);
int snap_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
ORVEK_C_END

}  // namespace orvek
