// Spanning Tree and GARP BPDU receivers on SAP 0x42: one generic receiver
// and sixteen GARP receivers for the group addresses ending in 0x20-0x2F.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct sk_buff;

struct stp_proto {
    unsigned char group_address[6];  // all zero: the generic receiver
    void (*rcv)(const stp_proto* proto, sk_buff* skb, net_device* dev);
    void* data;
};

ORVEK_C_BEGIN
// 0, -ENOMEM when SAP 0x42 cannot be opened, -EINVAL for a group address
// outside the GARP range.
int stp_proto_register(const stp_proto* proto);
void stp_proto_unregister(const stp_proto* proto);
ORVEK_C_END

}  // namespace orvek
