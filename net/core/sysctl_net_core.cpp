// The net.core tables: one global table in the initial namespace, and the
// per-namespace somaxconn and txrehash entries, copied for every other
// namespace with their data moved to its own fields.
//
// The values are plain words the packet paths read without locks; only the
// weight entries serialise their writes, on dev_weight_mutex.
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kallsyms.h>
#include <orvek/kernel.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// Exposes the tuning words of the network core as entries under net/core. A table entry ties a
// name to a data pointer, a handler and optional bounds, and the generic handlers parse and store
// straight into the live variable. Handlers that need an extra check or a text form build a
// temporary table around a local buffer and hand that to the generic handler instead. At
// initialisation the global table is registered first, then the per-namespace operations, whose
// init and exit add and remove the entries of one namespace. The fb_tunnels boot option presets a
// word that the global table also exposes.
constinit int sysctl_fb_tunnels_only_for_init_net = 0;
constinit int sysctl_devconf_inherit_init_net = 0;
constinit u8 netdev_rss_key[NETDEV_RSS_KEY_LEN] = {};

namespace {

// The bounds are variables rather than literals because a table entry holds pointers to its
// limits, so they must live as long as the table does.
constinit int min_sndbuf = 4480;  // SOCK_MIN_SNDBUF
constinit int min_rcvbuf = 2240;  // SOCK_MIN_RCVBUF
constinit int min_mem_pcpu_rsv = 256;
// Used as an upper bound: the live limit can be lowered to 1 and raised again, but not past the
// compiled-in MAX_SKB_FRAGS.
constinit int max_skb_frags = MAX_SKB_FRAGS;
constinit int min_budget_usecs = 20000;
constinit int max_unregister_timeout = 3600;
// A long, unlike the other limits, because proc_doulongvec_minmax reads its bounds as longs;
// pointing it at an int would make it read beyond the object.
constinit long long_one = 1;
// Stored for those who set it; nothing reads it.
constinit int net_warnings = 0;

DEFINE_MUTEX(dev_weight_mutex);

// The receive and transmit weights are dev_weight times their biases; the
// packet paths compute them from these words.
int proc_do_dev_weight(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Held across both parsing and storing, and taken for reads as well. The table's lower bound
    // of 1 keeps a weight or bias from becoming zero or negative.
    mutex_guard guard(&dev_weight_mutex);
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_do_rss_key(ctl_table* table, int, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Three characters per key byte: two hex digits and a colon, with the terminating null taking
    // the place of the last colon. Four bytes would print as aa:bb:cc:dd, 11 characters plus the
    // null, which is 12.
    char buf[NETDEV_RSS_KEY_LEN * 3];
    snprintf(buf, sizeof(buf), "%*phC", int(NETDEV_RSS_KEY_LEN), netdev_rss_key);
    // The string handler works on the formatted text, not on the key, so the entry's own data and
    // maxlen play no part. Write is passed as 0 below, so this handler never changes the key.
    ctl_table fake = {.procname = table->procname, .data = buf, .maxlen = int(sizeof(buf)), .mode = 0444};
    return proc_dostring(&fake, 0, buffer, lenp, ppos);
}

// 2 dumps JIT images to the log, so it is only for those who may see
// kernel addresses anyway.
int proc_dointvec_minmax_bpf_enable(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Parsing goes to a local copy, so a value that is refused later never becomes visible to
    // readers of the live word.
    int* value = static_cast<int*>(table->data);
    int jit_enable = *value;
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Copying the whole entry keeps its bounds, so the 0 to 2 range still applies; only the data
    // pointer is redirected.
    ctl_table tmp = *table;
    tmp.data = &jit_enable;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // Reads end here, as do writes that failed to parse or fell out of range; the live word is
    // untouched in both cases.
    if (!write || ret)
        return ret;
    // Values 0 and 1 need only the capability checked above. Writing 2 without the right to see
    // kernel addresses passes the range check but ends in -EPERM, with the old setting still in
    // force.
    if (jit_enable < 2 || kallsyms_show_value(current_cred())) {
        *value = jit_enable;
        if (jit_enable == 2)
            pr_warn("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!\n");
        return 0;
    }
    return -EPERM;
}

int proc_dointvec_minmax_bpf_restricted(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Checked for reads too, unlike bpf_jit_enable, where only a write needs the capability.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dolongvec_minmax_bpf_restricted(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int set_default_qdisc(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // On a read this carries the current name out; on a write proc_dostring replaces it with the
    // new name. The table entry therefore has no data pointer of its own.
    char id[16];
    qdisc_get_default(id, sizeof(id));
    ctl_table tbl = {.procname = table->procname, .data = id, .maxlen = int(sizeof(id)), .mode = table->mode};
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // The default changes only after the text was taken in without error, and a failure to set it
    // is returned to the writer.
    if (write && ret == 0)
        ret = qdisc_set_default(id);
    return ret;
}

// Takes maxlen from the pointed-to type, so the variable's type must suit the handler: an int word
// for the intvec handlers, a single byte for proc_dou8vec_minmax. A null lo or hi leaves that side
// unbounded. The casts drop const only to fit the entry's plain void pointers.
#define NET_CORE_ENTRY(name, datap, handler, lo, hi, md)                                                  \
    {.procname = name, .data = datap, .maxlen = int(sizeof(*(datap))), .mode = md, .type = 0,           \
     .proc_handler = handler, .extra1 = const_cast<void*>(static_cast<const void*>(lo)),                  \
     .extra2 = const_cast<void*>(static_cast<const void*>(hi))}
#define NET_CORE_INT(name, datap, handler, lo, hi) NET_CORE_ENTRY(name, datap, handler, lo, hi, 0644)

constinit ctl_table net_core_table[] = {
    NET_CORE_INT("wmem_max", &net_core.wmem_max, proc_dointvec_minmax, &min_sndbuf, nullptr),
    NET_CORE_INT("rmem_max", &net_core.rmem_max, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    NET_CORE_INT("wmem_default", &net_core.wmem_default, proc_dointvec_minmax, &min_sndbuf, nullptr),
    NET_CORE_INT("rmem_default", &net_core.rmem_default, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    NET_CORE_INT("mem_pcpu_rsv", &net_core.mem_pcpu_rsv, proc_dointvec_minmax, &min_mem_pcpu_rsv, nullptr),
    NET_CORE_INT("dev_weight", &netdev_core.dev_weight, proc_do_dev_weight, SYSCTL_ONE, nullptr),
    NET_CORE_INT("dev_weight_rx_bias", &netdev_core.dev_weight_rx_bias, proc_do_dev_weight, SYSCTL_ONE, nullptr),
    NET_CORE_INT("dev_weight_tx_bias", &netdev_core.dev_weight_tx_bias, proc_do_dev_weight, SYSCTL_ONE, nullptr),
    NET_CORE_INT("netdev_max_backlog", &netdev_max_backlog, proc_dointvec, nullptr, nullptr),
    {.procname = "netdev_rss_key",
     .data = netdev_rss_key,
     .maxlen = int(sizeof(int)),
     .mode = 0444,
     .type = 0,
     .proc_handler = proc_do_rss_key},
    NET_CORE_INT("bpf_jit_enable", &bpf_jit_enable, proc_dointvec_minmax_bpf_enable, SYSCTL_ZERO, SYSCTL_TWO),
    NET_CORE_ENTRY("bpf_jit_harden", &bpf_jit_harden, proc_dointvec_minmax_bpf_restricted, SYSCTL_ZERO, SYSCTL_TWO,
                   0600),
    NET_CORE_ENTRY("bpf_jit_kallsyms", &bpf_jit_kallsyms, proc_dointvec_minmax_bpf_restricted, SYSCTL_ZERO, SYSCTL_ONE,
                   0600),
    NET_CORE_ENTRY("bpf_jit_limit", &bpf_jit_limit, proc_dolongvec_minmax_bpf_restricted, &long_one, &bpf_jit_limit_max,
                   0600),
    NET_CORE_INT("netdev_tstamp_prequeue", &netdev_core.netdev_tstamp_prequeue, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("message_cost", &net_ratelimit_state.interval, proc_dointvec_jiffies, nullptr, nullptr),
    NET_CORE_INT("message_burst", &net_ratelimit_state.burst, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("optmem_max", &net_core.optmem_max, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("tstamp_allow_data", &net_core.tstamp_allow_data, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    NET_CORE_INT("busy_poll", &netdev_core.busy_poll, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    NET_CORE_INT("busy_read", &net_core.busy_read, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    {.procname = "default_qdisc", .maxlen = 16, .mode = 0644, .type = 0, .proc_handler = set_default_qdisc},
    NET_CORE_INT("netdev_budget", &netdev_core.netdev_budget, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("warnings", &net_warnings, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("max_skb_frags", &net_core.max_skb_frags, proc_dointvec_minmax, SYSCTL_ONE, &max_skb_frags),
    NET_CORE_INT("netdev_budget_usecs", &netdev_core.netdev_budget_usecs, proc_dointvec_minmax, &min_budget_usecs,
                 nullptr),
    NET_CORE_INT("fb_tunnels_only_for_init_net", &sysctl_fb_tunnels_only_for_init_net, proc_dointvec_minmax,
                 SYSCTL_ZERO, SYSCTL_TWO),
    NET_CORE_INT("devconf_inherit_init_net", &sysctl_devconf_inherit_init_net, proc_dointvec_minmax, SYSCTL_ZERO,
                 SYSCTL_THREE),
    {.procname = "high_order_alloc_disable",
     .data = &net_core.high_order_alloc_disable,
     .maxlen = int(sizeof(net_core.high_order_alloc_disable)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_do_static_key},
    NET_CORE_INT("gro_normal_batch", &netdev_core.gro_normal_batch, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
    NET_CORE_INT("netdev_unregister_timeout_secs", &netdev_unregister_timeout_secs, proc_dointvec_minmax, SYSCTL_ONE,
                 &max_unregister_timeout),
    NET_CORE_INT("skb_defer_max", &net_core.skb_defer_max, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    {},
};

// The initial namespace's entries; every other namespace registers a copy
// pointing into itself.
constinit ctl_table netns_core_table[] = {
    NET_CORE_INT("somaxconn", &init_net.sysctl_somaxconn, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    NET_CORE_INT("txrehash", &init_net.sysctl_txrehash, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    {},
};
constexpr size_t NETNS_CORE_ENTRIES = sizeof(netns_core_table) / sizeof(netns_core_table[0]);

#undef NET_CORE_INT
#undef NET_CORE_ENTRY

constinit unsigned int core_sysctl_id = 0;

struct core_sysctl_block {
    ctl_table_header* hdr;
};

// Valid only once the per-namespace operations are registered, since that sets core_sysctl_id.
core_sysctl_block* core_block(struct net* net)
{
    return static_cast<core_sysctl_block*>(net_generic(net, core_sysctl_id));
}

int sysctl_core_net_init(struct net* net)
{
    ctl_table* tbl = netns_core_table;
    if (!net_eq(net, &init_net)) {
        tbl = static_cast<ctl_table*>(kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
        // Stops before the empty last entry, whose data is null and must stay so. With three
        // entries, only 0 and 1 are moved.
        for (size_t i = 0; i + 1 < NETNS_CORE_ENTRIES; i++) {
            // The field's distance from the start of init_net is the same in every struct net: a
            // field 64 bytes into init_net becomes net plus 64 bytes. An entry added to this table
            // must therefore point inside init_net, or the copy would point at unrelated memory.
            auto offset = static_cast<char*>(tbl[i].data) - reinterpret_cast<char*>(&init_net);
            tbl[i].data = reinterpret_cast<char*>(net) + offset;
        }
    }
    ctl_table_header* hdr = register_net_sysctl_sz(net, "net/core", tbl, NETNS_CORE_ENTRIES);
    if (!hdr) {
        // Only a copy came from the allocator; the initial namespace uses the static table, which
        // must never be freed.
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    core_block(net)->hdr = hdr;
    return 0;
}

void sysctl_core_net_exit(struct net* net)
{
    ctl_table_header* hdr = core_block(net)->hdr;
    // Fetched before unregistering, because the header must not be used afterwards. The copy
    // itself is freed last, since the registered entries refer to it until then.
    const ctl_table* tbl = hdr->ctl_table_arg;
    unregister_net_sysctl_table(hdr);
    if (tbl != netns_core_table)
        kfree(tbl);
}

// Given id and size, the namespace layer allocates a core_sysctl_block for each namespace before
// calling init, so init can store the header there for exit to find.
constinit pernet_operations sysctl_core_ops = {
    .list = {},
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
    .id = &core_sysctl_id,
    .size = sizeof(core_sysctl_block),
};

// "initns": fallback tunnel devices only in the initial namespace; "none":
// in no namespace. The option is consumed whatever its text.
__init int fb_tunnels_only_for_init_net_sysctl_setup(char* str)
{
    if (!strcmp(str, "initns"))
        sysctl_fb_tunnels_only_for_init_net = 1;
    else if (!strcmp(str, "none"))
        sysctl_fb_tunnels_only_for_init_net = 2;
    return 1;
}
__setup("fb_tunnels=", fb_tunnels_only_for_init_net_sysctl_setup);

__init int sysctl_core_init()
{
    register_net_sysctl(&init_net, "net/core", net_core_table);
    // Runs the init for namespaces that already exist, the initial one included, and for each one
    // created later.
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

}  // namespace

}  // namespace orvek
