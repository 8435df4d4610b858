// Bytes as received frames on a real device carrying VLAN devices (802.1Q
// VIDs 5 with the reorder header and 6 without it, an 802.1ad VID 100 with
// an 802.1Q VID 5 stacked on it), through the receive core and
// vlan_do_receive, with the outer tag inline or taken out by the hardware
// and the buffer shared or not; every frame is also parsed by
// vlan_parse_protocol and handed to the receive offload of its tag type.
// A singly tagged frame delivered on the device without the reorder header
// must still hold the bytes it arrived with; nothing may crash or leak.
//
// Input: records of a control byte (bit 0: the hardware took the outer tag
// out; bit 1: the buffer is shared; bits 2-4: the MAC-header length given
// to the parser, in 4-byte steps), a length byte, then that many frame
// bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "fuzz_boot.h"
#include "fuzz_netdev.h"
#include "fuzz_support.h"
#include "vlan.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

net_device* real;
net_device* kept_tag;  // VID 6, reorder header off
std::vector<u8> sent;  // the frame being received, as it arrived
bool inline_vid6;      // its outer tag is an inline 802.1Q VID 6

int kept_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    if (inline_vid6) {
        std::vector<u8> b(skb->data - skb_mac_header(skb) + skb->len);
        std::memcpy(b.data(), skb_mac_header(skb), size_t(skb->data - skb_mac_header(skb)));
        if (skb_copy_bits(skb, 0, b.data() + (skb->data - skb_mac_header(skb)), int(skb->len)))
            std::abort();
        if (b != sent) {
            std::fprintf(stderr, "vlan_rx: the frame on the device without reorder header changed\n");
            std::abort();
        }
    }
    kfree_skb(skb);
    return 0;
}
packet_type kept_pt = {};

net_device* vlan_on(net_device* lower, u16 proto, u16 vid, u16 flags, const char* name)
{
    net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), name, NET_NAME_USER, vlan_setup, 1, 1);
    if (!dev)
        std::abort();
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    vlan->vlan_proto = cpu_to_be16(proto);
    vlan->vlan_id = vid;
    vlan->real_dev = lower;
    vlan->flags = flags;
    dev->mtu = lower->mtu;
    if (register_vlan_dev(dev, nullptr) || dev_change_flags(dev, dev->flags | IFF_UP, nullptr))
        std::abort();
    return dev;
}

void setup(void*)
{
    const u8 addr[6] = {0x02, 0, 0, 0, 0, 0x01};
    rtnl_lock();
    real = fuzz::up_drop_device("vreal%d", addr);
    vlan_on(real, ETH_P_8021Q, 5, VLAN_FLAG_REORDER_HDR, "vreal0.5");
    kept_tag = vlan_on(real, ETH_P_8021Q, 6, 0, "vreal0.6");
    net_device* outer = vlan_on(real, ETH_P_8021AD, 100, 0, "vreal0.100");
    vlan_on(outer, ETH_P_8021Q, 5, VLAN_FLAG_REORDER_HDR, "vreal0.100.5");
    rtnl_unlock();
    kept_pt.type = cpu_to_be16(0x0003);
    kept_pt.dev = kept_tag;
    kept_pt.func = kept_rcv;
    dev_add_pack(&kept_pt);
}

sk_buff* frame_skb(const std::vector<u8>& f)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_ATOMIC);
    if (!skb)
        std::abort();
    skb_reserve(skb, 34);
    if (!f.empty())
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    return skb;
}

void parse_and_offload(const std::vector<u8>& f, unsigned mac_len)
{
    if (f.size() < 14)
        return;
    sk_buff* skb = frame_skb(f);
    // GRO runs on a device's receive path.
    skb->dev = real;
    skb_reset_mac_header(skb);
    skb->mac_len = u16(mac_len <= f.size() ? mac_len : 0);
    (void)vlan_parse_protocol(skb);
    // The receive offload sees what follows the Ethernet header.
    skb_pull(skb, 12);
    be16 type = cpu_to_be16(get_unaligned_be16(skb->data));
    skb_pull(skb, 2);
    if (eth_type_vlan(type)) {
        std::memset(skb->cb, 0, sizeof skb->cb);
        NAPI_GRO_CB(skb)->same_flow = 1;
        LIST_HEAD(held);
        rcu_read_guard rcu;
        if (packet_offload* po = gro_find_receive_by_type(type)) {
            sk_buff* pp = po->callbacks.gro_receive(&held, skb);
            (void)pp;
        }
    }
    kfree_skb(skb);
}

void receive(const std::vector<u8>& f, u8 ctl)
{
    if (f.size() < 14)
        return;
    sent = f;
    bool hw = ctl & 1;
    // Only a single tag stays as it came: the receive core takes the next
    // tag of a stacked frame out on the VLAN device too.
    inline_vid6 = !hw && f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00 && (((f[14] << 8) | f[15]) & 0xfff) == 6 &&
                  !eth_type_vlan(cpu_to_be16(u16(f[16] << 8 | f[17])));
    sk_buff* skb = frame_skb(f);
    if (hw && f.size() >= 18 && eth_type_vlan(cpu_to_be16(get_unaligned_be16(skb->data + 12)))) {
        u16 tci = get_unaligned_be16(skb->data + 14);
        be16 tpid = cpu_to_be16(get_unaligned_be16(skb->data + 12));
        std::memmove(skb->data + 4, skb->data, 12);
        skb_pull(skb, 4);
        __vlan_hwaccel_put_tag(skb, tpid, tci);
    }
    skb->protocol = eth_type_trans(skb, real);
    sk_buff* extra = (ctl & 2) ? skb_get(skb) : nullptr;
    netif_receive_skb(skb);
    if (extra)
        kfree_skb(extra);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    local_bh_disable();
    u8 ctl, len;
    while (in->take(&ctl, 1) && in->take(&len, 1)) {
        std::vector<u8> bytes(len);
        if (!in->take(bytes.data(), len))
            break;
        parse_and_offload(bytes, unsigned((ctl >> 2) & 7) * 4);
        receive(bytes, ctl);
    }
    local_bh_enable();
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
