// The hardware FDB dump of a user device: every entry the switch driver
// reports for the port becomes one bridge-family neighbour message with the
// self flag; a dump that runs out of room resumes from the entry count the
// netlink callback keeps.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

struct dsa_slave_dump_ctx {
    net_device* dev;
    sk_buff* skb;
    netlink_callback* cb;
    int idx;
};

int dsa_slave_port_fdb_do_dump(const unsigned char* addr, u16 vid, bool is_static, void* data)
{
    auto* dump = static_cast<dsa_slave_dump_ctx*>(data);
    // The third argument slot holds where a resumed dump goes on from.
    if (dump->idx < dump->cb->args[2]) {
        dump->idx++;
        return 0;
    }
    u32 portid = NETLINK_CB(dump->cb->skb).portid;
    u32 seq = dump->cb->nlh->nlmsg_seq;
    nlmsghdr* nlh = nlmsg_put(dump->skb, portid, seq, RTM_NEWNEIGH, sizeof(neigh_msghdr), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    ndm->ndm_family = AF_BRIDGE_FAMILY;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = NTF_SELF;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dump->dev->ifindex;
    ndm->ndm_state = is_static ? NUD_NO_RESOLVE : NUD_CONFIRMED;
    if (nla_put(dump->skb, NDA_LLADDR, ETH_ALEN, addr))
        goto nla_put_failure;
    if (vid && nla_put_u16(dump->skb, NDA_VLAN, vid))
        goto nla_put_failure;
    nlmsg_end(dump->skb, nlh);
    dump->idx++;
    return 0;

nla_put_failure:
    nlmsg_cancel(dump->skb, nlh);
    return -EMSGSIZE;
}

}  // namespace

int dsa_slave_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device* filter_dev, int* idx)
{
    dsa_slave_dump_ctx dump = {dev, skb, cb, *idx};
    int err = dsa_port_fdb_dump(dsa_slave_to_port(dev), dsa_slave_port_fdb_do_dump, &dump);
    *idx = dump.idx;
    return err;
}

}  // namespace orvek
