// Spanning Tree and GARP BPDU receivers on SAP 0x42: a generic receiver
// and a slot per GARP application, chosen by the last byte of the group
// address (0x20-0x2F).
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/llc.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/stp.h>

namespace orvek {

namespace {

constexpr u8 GARP_ADDR_MIN = 0x20;
constexpr u8 GARP_ADDR_MAX = 0x2f;
constexpr unsigned GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN + 1;

const stp_proto* generic_proto;
const stp_proto* garp_protos[GARP_ADDR_RANGE];
unsigned int sap_registered;
llc_sap* sap;
DEFINE_MUTEX(stp_proto_mutex);

int stp_pdu_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    const auto* eh = reinterpret_cast<const ethhdr*>(skb_mac_header(skb));
    const auto* pdu = reinterpret_cast<const llc_pdu_un*>(skb_network_header(skb));
    const stp_proto* proto = nullptr;
    if (pdu->ssap == LLC_SAP_BSPAN && pdu->dsap == LLC_SAP_BSPAN && pdu->ctrl_1 == LLC_CMD_UI) {
        rcu_read_guard rcu;
        u8 last = eh->h_dest[5];
        if (last >= GARP_ADDR_MIN && last <= GARP_ADDR_MAX) {
            proto = READ_ONCE(garp_protos[last - GARP_ADDR_MIN]);
            if (proto && !ether_addr_equal(eh->h_dest, proto->group_address))
                proto = nullptr;
        } else {
            proto = READ_ONCE(generic_proto);
        }
        if (proto) {
            proto->rcv(proto, skb, dev);
            return 0;
        }
    }
    kfree_skb(skb);
    return 0;
}

bool generic_address(const stp_proto* proto) { return is_zero_ether_addr(proto->group_address); }

}  // namespace

int stp_proto_register(const stp_proto* proto)
{
    u8 last = proto->group_address[5];
    // A group address outside the GARP range has no slot.
    if (!generic_address(proto) && (last < GARP_ADDR_MIN || last > GARP_ADDR_MAX))
        return -EINVAL;
    mutex_guard guard(&stp_proto_mutex);
    if (sap_registered++ == 0) {
        sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
        if (!sap) {
            sap_registered--;
            return -ENOMEM;
        }
    }
    if (generic_address(proto))
        rcu_assign_pointer(generic_proto, proto);
    else
        rcu_assign_pointer(garp_protos[last - GARP_ADDR_MIN], proto);
    return 0;
}

void stp_proto_unregister(const stp_proto* proto)
{
    mutex_guard guard(&stp_proto_mutex);
    if (generic_address(proto))
        RCU_INIT_POINTER(generic_proto, static_cast<const stp_proto*>(nullptr));
    else
        RCU_INIT_POINTER(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], static_cast<const stp_proto*>(nullptr));
    synchronize_rcu();
    if (--sap_registered == 0)
        llc_sap_put(sap);
}

}  // namespace orvek
