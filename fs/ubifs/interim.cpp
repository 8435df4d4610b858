// The least of the UBIFS services that later pieces own, standing in: the
// old-index check set-up and the node and LEB dumps.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/hexdump.h>
#include <orvek/sched/core.h>

#include "ubifs.h"

namespace orvek {

// TODO(interim): the old-index check of the debugging layer is off.
int dbg_old_index_check_init(ubifs_info*, ubifs_zbranch*) { return 0; }

// TODO(interim): a node dump prints the header fields and the raw bytes; a
// LEB dump only names the LEB.
void ubifs_dump_node(const ubifs_info* c, const void* node, int node_len)
{
    auto ch = static_cast<const ubifs_ch*>(node);
    if (node_len < UBIFS_CH_SZ)
        return;
    pr_err("\tmagic          %#x\n", le32_to_cpu(ch->magic));
    pr_err("\tcrc            %#x\n", le32_to_cpu(ch->crc));
    pr_err("\tnode_type      %d\n", ch->node_type);
    pr_err("\tgroup_type     %d\n", ch->group_type);
    pr_err("\tsqnum          %llu\n", (unsigned long long)le64_to_cpu(ch->sqnum));
    pr_err("\tlen            %u\n", le32_to_cpu(ch->len));
    int n = node_len < UBIFS_MAX_NODE_SZ ? node_len : UBIFS_MAX_NODE_SZ;
    (void)c;
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, node, size_t(n), true);
}

void ubifs_dump_leb(const ubifs_info* c, int lnum) { pr_err("(pid %d) start dumping LEB %d\n", current ? current->pid : 0, lnum); (void)c; }

}  // namespace orvek
