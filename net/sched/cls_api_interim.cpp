// TODO(interim): the least of the classifier framework a discipline binds
// to: no filter block exists and no filter can be added, so a block is
// none, the filter list stays empty and nothing is classified, until the
// filter blocks and classifiers exist; a filter instance, of which none
// can exist yet, is taken to be of the initial namespace.
#include <orvek/net_namespace.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>

namespace orvek {

int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc*, netlink_ext_ack*)
{
    *p_block = nullptr;
    *p_filter_chain = nullptr;
    return 0;
}

void tcf_block_put(tcf_block*) {}

int tcf_classify(sk_buff*, const tcf_block*, const tcf_proto*, tcf_result*, bool) { return TC_ACT_UNSPEC; }

struct net* tcf_proto_net(const tcf_proto*) { return &init_net; }

}  // namespace orvek
