// /proc/net/route: the main table's routes, one 127-column line per route
// alias, with the header first. Prefixes, gateways and masks are printed as
// the 32-bit numbers of their network-order bytes.
//
// The walk runs under RCU and remembers the last leaf shown, so that a
// reader going on from where it stopped does not walk from the start.
#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/route_abi.h>
#include <orvek/seq_file.h>

#include "fib_lookup.h"

namespace orvek {

namespace {

constexpr int ROUTE_LINE_WIDTH = 127;

// The namespace comes first: the proc layer fills it.
struct fib_route_iter {
    struct net* net;
    fib_table* main_tb;
    key_vector* tnode;
    loff_t pos;
    u32 key;
};

fib_route_iter* iter_of(seq_file* seq) { return static_cast<fib_route_iter*>(seq->private_); }

key_vector* fib_route_get_idx(fib_route_iter* iter, loff_t pos)
{
    key_vector* l = nullptr;
    u32 key;
    // Resume from the remembered leaf when going forward.
    if (iter->pos > 0 && pos >= iter->pos) {
        key = iter->key;
    } else {
        iter->pos = 1;
        key = 0;
    }
    pos -= iter->pos;
    while ((l = leaf_walk_rcu(&iter->tnode, key)) != nullptr && pos-- > 0) {
        key = l->key + 1;
        iter->pos++;
        l = nullptr;
        if (!key)
            break;
    }
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

void* fib_route_seq_start(seq_file* seq, loff_t* pos)
{
    fib_route_iter* iter = iter_of(seq);
    rcu_read_lock();
    fib_table* tb = fib_get_table(iter->net, RT_TABLE_MAIN);
    if (!tb)
        return nullptr;
    iter->main_tb = tb;
    iter->tnode = fib_table_trie(tb)->kv;
    if (*pos != 0)
        return fib_route_get_idx(iter, *pos);
    iter->pos = 0;
    iter->key = 0xFFFFFFFFu;
    return SEQ_START_TOKEN;
}

void* fib_route_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    fib_route_iter* iter = iter_of(seq);
    key_vector* l = nullptr;
    u32 key = iter->key + 1;
    ++*pos;
    // Key 0 only starts the walk; after 255.255.255.255 it has ended.
    if (v == SEQ_START_TOKEN || key)
        l = leaf_walk_rcu(&iter->tnode, key);
    if (l) {
        iter->key = l->key;
        iter->pos++;
    } else {
        iter->pos = 0;
    }
    return l;
}

void fib_route_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

unsigned int fib_flag_trans(int type, be32 mask, fib_info* fi)
{
    unsigned int flags = RTF_UP;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = RTF_REJECT;
    if (fi) {
        fib_nh_common* nhc = fib_info_nhc(fi, 0);
        // A gateway of either family that is not all zeros.
        if (nhc && ((nhc->nhc_gw_family == AF_INET && u32(nhc->nhc_gw.ipv4)) ||
                    (nhc->nhc_gw_family == AF_INET6 && !ipv6_addr_any(&nhc->nhc_gw.ipv6))))
            flags |= RTF_GATEWAY;
    }
    if (u32(mask) == 0xFFFFFFFFu)
        flags |= RTF_HOST;
    flags |= RTF_UP;
    return flags;
}

int fib_route_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        return 0;
    }
    fib_route_iter* iter = iter_of(seq);
    fib_table* tb = iter->main_tb;
    auto* l = static_cast<key_vector*>(v);
    u32 prefix = u32(cpu_to_be32(l->key));
    fib_alias* fa;
    hlist_for_each_entry_rcu (fa, &l->leaf, fa_list) {
        if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST || fa->tb_id != tb->tb_id)
            continue;
        fib_info* fi = fa->fa_info;
        be32 mask = inet_make_mask(KEYLENGTH - fa->fa_slen);
        unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
        seq->pad_until = seq->count + ROUTE_LINE_WIDTH;
        if (fi) {
            fib_nh_common* nhc = fib_info_nhc(fi, 0);
            u32 gw = 0;
            if (nhc && nhc->nhc_gw_family == 2)
                gw = u32(nhc->nhc_gw.ipv4);
            u32 advmss = fi->fib_metrics->metrics[RTAX_ADVMSS - 1];
            seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                       nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "*", prefix, gw, flags, 0, 0,
                       int(fi->fib_priority), u32(mask), advmss ? int(advmss + 40) : 0,
                       fi->fib_metrics->metrics[RTAX_WINDOW - 1], fi->fib_metrics->metrics[RTAX_RTT - 1] >> 3);
        } else {
            seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0, 0,
                       u32(mask), 0, 0u, 0u);
        }
        seq_pad(seq, '\n');
    }
    return 0;
}

const seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

}  // namespace

int fib_proc_init(struct net* net)
{
    if (!proc_create_net_data("route", 0444, net->proc_net, &fib_route_seq_ops, sizeof(fib_route_iter), nullptr))
        return -ENOMEM;
    return 0;
}

void fib_proc_exit(struct net* net) { remove_proc_entry("route", net->proc_net); }

}  // namespace orvek
