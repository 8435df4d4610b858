// TODO(interim): the offload side of block binding: no driver is asked for
// block callbacks yet, so every bound device counts as one that cannot
// offload (as a device without a setup operation and without indirect
// drivers does), and unbinding takes that count back.
#include <orvek/bug.h>
#include <orvek/pkt_cls.h>

#include "cls_internal.h"

namespace orvek {

int tcf_block_offload_bind(tcf_block* block, Qdisc*, tcf_block_ext_info*, netlink_ext_ack*)
{
    block->nooffload_dev_count++;
    return 0;
}

void tcf_block_offload_unbind(tcf_block* block, Qdisc*, tcf_block_ext_info*)
{
    down_write(&block->cb_lock);
    WARN_ON(block->nooffload_dev_count == 0);
    if (block->nooffload_dev_count)
        block->nooffload_dev_count--;
    up_write(&block->cb_lock);
}

}  // namespace orvek
