// Bytes as received frames into GRO of a NAPI context on a registered
// device, through napi_gro_receive and napi_gro_frags, with an offload of
// a test EtherType whose 6-byte header carries a flow number and the byte
// offset of the payload in its flow. Whatever the lengths, layouts and
// interleaving, each flow's bytes must come out of the receive path as they
// went in, in order; frames of other types (raw input) must only not break
// anything.
//
// Input: records of a control byte (bits 0-1: layout - linear, one page
// fragment, three page fragments, the spare frame of fragment GRO; bits 2-4:
// flow; bit 5: a raw frame of input bytes instead; bit 6: flush the
// context's held frames after this record), a length byte, then that many
// payload (or raw frame) bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/rtnetlink.h>
#include <orvek/start.h>

#include "fuzz_boot.h"
#include "fuzz_netdev.h"
#include "fuzz_support.h"
#include "net/datapath/flow_offload.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

net_device* dev;
napi_struct napi;
std::map<u16, std::vector<u8>> got;

using namespace flowtest;

u32 flow_off(const u8* h) { return parse(h).off; }

int flow_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), int(skb->len)) || b.size() < HDR)
        std::abort();
    u16 flow = u16(b[0] << 8 | b[1]);
    std::vector<u8>& out = got[flow];
    if (out.size() != flow_off(b.data())) {
        std::fprintf(stderr, "gro: flow %u continues at %u, frame says %u (len %u)\n", flow, unsigned(out.size()),
                     unsigned(flow_off(b.data())), unsigned(b.size()));
        std::abort();  // a flow's bytes out of order, lost or doubled
    }
    out.insert(out.end(), b.begin() + HDR, b.end());
    kfree_skb(skb);
    return 0;
}

packet_type flow_pt = {};

int fuzz_poll(napi_struct*, int) { return 0; }

const net_device_ops fuzz_ops = {};

void fuzz_setup(net_device* d)
{
    d->netdev_ops = &fuzz_ops;
    d->type = 1;
    d->addr_len = 6;
    d->hard_header_len = 14;
    d->mtu = 1500;
    d->features = NETIF_F_GRO | NETIF_F_SG;
}

void setup(void*)
{
    dev = alloc_netdev_mqs(0, "gro%d", NET_NAME_ENUM, fuzz_setup, 1, 1);
    if (!dev || register_netdev(dev))
        std::abort();
    netif_napi_add_weight(dev, &napi, fuzz_poll, 64);
    napi_enable(&napi);
    dev_add_offload(&flow_offload);
    flow_pt.type = cpu_to_be16(ETH_P_FLOW);
    flow_pt.func = flow_rcv;
    dev_add_pack(&flow_pt);
}

void give(const std::vector<u8>& frame, unsigned layout, u32 hash)
{
    if (layout == 3) {
        sk_buff* skb = napi_get_frags(&napi);
        if (!skb)
            return;
        if (!frame.empty())
            fuzz::add_frag(skb, frame.data(), unsigned(frame.size()), 2);
        skb_set_hash(skb, hash, true);
        napi_gro_frags(&napi);
        return;
    }
    unsigned len = unsigned(frame.size());
    if (len < 14)
        return;  // no Ethernet header for a driver to classify
    sk_buff* skb = fuzz::layout_skb(&napi, frame.data(), len, layout);
    if (!skb)
        return;
    skb_set_hash(skb, hash, true);
    skb->protocol = eth_type_trans(skb, dev);
    napi_gro_receive(&napi, skb);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    std::map<u16, std::vector<u8>> sent;
    got.clear();
    if (!napi_schedule_prep(&napi))
        std::abort();
    local_bh_disable();
    u8 ctl, len;
    while (in->take(&ctl, 1) && in->take(&len, 1)) {
        std::vector<u8> bytes(len);
        if (!in->take(bytes.data(), len))
            break;
        unsigned layout = ctl & 3;
        if (ctl & 0x20) {
            // Raw frames never claim the test type: its property is the
            // flows' alone.
            if (bytes.size() >= 14 && bytes[12] == u8(ETH_P_FLOW >> 8) && bytes[13] == u8(ETH_P_FLOW))
                bytes[13] ^= 1;
            give(bytes, layout, u32(ctl) * 0x9e3779b1u);
        } else {
            u16 flow = u16(1 + ((ctl >> 2) & 7));
            std::vector<u8>& s = sent[flow];
            u32 off = u32(s.size());
            std::vector<u8> f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, u8(flow), u8(ETH_P_FLOW >> 8), u8(ETH_P_FLOW),
                                 u8(flow >> 8), u8(flow), u8(off >> 24), u8(off >> 16), u8(off >> 8), u8(off)};
            f.insert(f.end(), bytes.begin(), bytes.end());
            s.insert(s.end(), bytes.begin(), bytes.end());
            give(f, layout, u32(flow) * 0x9e3779b1u);
        }
        if (ctl & 0x40) {
            napi_gro_flush(&napi, false);
            gro_normal_list(&napi);
        }
    }
    napi_complete_done(&napi, 1);
    local_bh_enable();
    for (auto& [flow, bytes] : sent) {
        if (got[flow] != bytes) {
            std::fprintf(stderr, "gro: flow %u delivered %u of %u bytes\n", flow, unsigned(got[flow].size()),
                         unsigned(bytes.size()));
            std::abort();
        }
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
