// A GRO offload of the tests' own EtherType: each payload follows a 6-byte
// header of a flow number and the payload's byte offset in its flow. Frames
// of one flow that continue each other merge; a gap completes the held
// frame. Shared by the GRO tests and the GRO fuzz target.
#pragma once

#include <cstdint>

#include <orvek/gro.h>
#include <orvek/netdevice.h>

namespace flowtest {

constexpr uint16_t ETH_P_FLOW = 0x88b5;
constexpr unsigned HDR = 6;

struct flow_hdr {
    uint16_t flow;
    uint32_t off;
};

inline flow_hdr parse(const uint8_t* h)
{
    return {uint16_t(h[0] << 8 | h[1]), uint32_t(h[2]) << 24 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 8 | h[5]};
}

// Merges the tests refused (held frame too large).
inline int merges_refused;

inline orvek::sk_buff* flow_gro_receive(orvek::list_head* head, orvek::sk_buff* skb)
{
    using namespace orvek;
    unsigned off = skb_gro_offset(skb);
    auto* h = static_cast<const uint8_t*>(skb_gro_header(skb, off + HDR, off));
    if (!h) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    flow_hdr mine = parse(h);
    skb_gro_pull(skb, HDR);
    for (sk_buff& p : list_entries<&sk_buff::list>(head)) {
        if (!NAPI_GRO_CB(&p)->same_flow)
            continue;
        flow_hdr held = parse(skb_network_header(&p));
        if (held.flow != mine.flow) {
            NAPI_GRO_CB(&p)->same_flow = 0;
            continue;
        }
        if (held.off + (p.len - HDR) != mine.off)
            return &p;  // a gap: the held frame is complete
        if (skb_gro_receive(&p, skb)) {
            merges_refused++;
            return &p;
        }
        return nullptr;
    }
    return nullptr;
}

inline int flow_gro_complete(orvek::sk_buff*, int) { return 0; }

inline orvek::packet_offload flow_offload = {
    .type = orvek::cpu_to_be16(ETH_P_FLOW),
    .priority = 0,
    .callbacks = {.gso_segment = nullptr, .gro_receive = flow_gro_receive, .gro_complete = flow_gro_complete},
    .list = {},
};

}  // namespace flowtest
