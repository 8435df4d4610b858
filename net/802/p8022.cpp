// Plain 802.2 clients: one SAP each, frames sent as UI frames from and to
// the client's SAP.
#include <orvek/datalink.h>
#include <orvek/llc.h>
#include <orvek/slab.h>

namespace orvek {

int p8022_request(datalink_proto* dl, sk_buff* skb, const unsigned char* dest)
{
    llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
    return 0;
}

datalink_proto* register_8022_client(unsigned char type, llc_rcv_func_t func)
{
    auto* proto = static_cast<datalink_proto*>(kmalloc(sizeof(datalink_proto), GFP_ATOMIC));
    if (!proto)
        return nullptr;
    proto->type[0] = type;
    proto->header_length = 3;
    proto->request = p8022_request;
    proto->rcvfunc = func;
    proto->sap = llc_sap_open(type, func);
    if (!proto->sap) {
        kfree(proto);
        return nullptr;
    }
    return proto;
}

void unregister_8022_client(datalink_proto* proto)
{
    llc_sap_put(proto->sap);
    kfree(proto);
}

}  // namespace orvek
