// Bytes as frames a switch sends its conduit: a switch registered from
// platform data (port 0 the CPU port, 1-5 user ports with open user
// devices, 6 unused) whose "qca" tag the frames carry or garble. The
// input also turns a port into an unused one, or back, and holds a clone
// of a frame while it is received. Nothing may crash, read outside a frame
// or keep one.
//
// Input: records of a control byte (bits 0-2: a port whose type flips for
// this frame; bit 3: flip it; bit 4: a clone is held), a length byte, then
// that many frame bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/etherdevice.h>
#include <orvek/host/phy_model.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "fuzz_boot.h"
#include "fuzz_netdev.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

constexpr unsigned NPORTS = 7;
net_device* conduit;
device swdev;
dsa_chip_data cd;
dsa_switch ds;

dsa_tag_protocol fuzz_get_tag_protocol(dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; }
int fuzz_switch_setup(dsa_switch*) { return 0; }
// One PHY model per port address behind the user MII bus: every user
// device connects to a PHY, as on the board.
host_phy phys[NPORTS];
int fuzz_phy_read(dsa_switch*, int port, int reg) { return host_phy_read(&phys[unsigned(port) % NPORTS], reg); }
int fuzz_phy_write(dsa_switch*, int port, int reg, u16 val)
{
    return host_phy_write(&phys[unsigned(port) % NPORTS], reg, val);
}
const dsa_switch_ops switch_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = fuzz_get_tag_protocol;
    o.setup = fuzz_switch_setup;
    o.phy_read = fuzz_phy_read;
    o.phy_write = fuzz_phy_write;
    return o;
}();

void setup(void*)
{
    const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 1};
    rtnl_lock();
    conduit = fuzz::up_drop_device("fcond%d", mac);
    rtnl_unlock();
    for (auto& phy : phys)
        host_phy_init(&phy, 0x004dd0b1);
    device_initialize(&swdev);
    dev_set_name(&swdev, "fuzzsw");
    if (device_add(&swdev))
        std::abort();
    swdev.platform_data = &cd;
    cd.netdev[0] = &conduit->dev;
    static const char* const names[] = {"cpu", "flan1", "flan2", "flan3", "flan4", "flan5"};
    for (unsigned i = 0; i < 6; i++)
        cd.port_names[i] = names[i];
    ds.dev = &swdev;
    ds.ops = &switch_ops;
    ds.num_ports = NPORTS;
    if (dsa_register_switch(&ds))
        std::abort();
    rtnl_lock();
    for (unsigned i = 1; i < 6; i++) {
        net_device* dev = dsa_to_port(&ds, i)->netdev;
        if (!dev || dev_change_flags(dev, dev->flags | IFF_UP, nullptr))
            std::abort();
    }
    rtnl_unlock();
}

void receive(const std::vector<u8>& bytes, u8 ctl)
{
    dsa_port* flipped = (ctl & 8) ? dsa_to_port(&ds, ctl & 7) : nullptr;
    dsa_port_type saved = flipped ? flipped->type : DSA_PORT_TYPE_UNUSED;
    if (flipped && flipped->index != 0)
        flipped->type = saved == DSA_PORT_TYPE_USER ? DSA_PORT_TYPE_UNUSED : DSA_PORT_TYPE_USER;
    // Shorter frames never leave a NIC's receive path.
    sk_buff* skb = bytes.size() >= ETH_HLEN ? netdev_alloc_skb(conduit, unsigned(bytes.size())) : nullptr;
    if (skb) {
        // A conduit of a two-byte tag leaves no alignment pad in front:
        // the tag itself puts the network header on its boundary.
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb->protocol = eth_type_trans(skb, conduit);
        sk_buff* held = (ctl & 16) ? skb_clone(skb, GFP_ATOMIC) : nullptr;
        netif_receive_skb(skb);
        kfree_skb(held);
    }
    // A user port turned unused has no device to deliver to; one turned
    // user keeps none either (the unused port has none).
    if (flipped)
        flipped->type = saved;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    local_bh_disable();
    for (;;) {
        u8 ctl;
        std::vector<u8> bytes;
        if (!in->take_record(&ctl, &bytes))
            break;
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
