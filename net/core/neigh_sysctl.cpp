// The per-device and default sysctl directories of the neighbour tables,
// "net/<family>/neigh/<device or default>". Every write marks its value as
// written in the set; a write to the defaults reaches every device set of
// the namespace that never had that value written.
#include <initializer_list>

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "neigh_internal.h"

namespace orvek {

namespace {

// The order of neigh_template must agree with these counts: entries 0-16 belong to a parameter set
// and 17-20 to the table as a whole.
constexpr int NEIGH_SYSCTL_ENTRIES = 21;
constexpr int NEIGH_SYSCTL_PARMS = 17;  // entries 0-16 point at the set's values
constexpr int UNRES_QLEN_MAX = INT_MAX / NEIGH_QUEUE_UNIT;  // 1094538

// The bounds are variables because a ctl_table refers to its limits by pointer.
constinit int neigh_zero = 0;
constinit int neigh_int_max = INT_MAX;
constinit int neigh_unres_qlen_max = UNRES_QLEN_MAX;

// One allocation per registered directory, kept in the set's sysctl_set. The extra last entry
// stays zeroed.
struct neigh_sysctl_table {
    ctl_table_header* header;
    ctl_table table[NEIGH_SYSCTL_ENTRIES + 1];
};

// Valid only for entries that point at a set's values. The gc threshold entries keep a numeric
// bound in extra2 instead.
neigh_parms* ctl_parms(const ctl_table* ctl) { return static_cast<neigh_parms*>(ctl->extra2); }
// The position follows from the address: data at &values[5] gives 5. Two names for one value, such
// as a plain and a millisecond form, therefore share one index and one written bit.
int ctl_index(const ctl_table* ctl) { return int(static_cast<int*>(ctl->data) - ctl_parms(ctl)->values); }

// After a successful write of one value.
void neigh_proc_update(ctl_table* ctl, int write)
{
    if (!write)
        return;
    neigh_parms* p = ctl_parms(ctl);
    int index = ctl_index(ctl);
    // Once the bit is set, later writes to the defaults pass this set by for that value.
    p->values_set |= 1ul << index;
    if (index == NEIGH_VAR_DELAY_PROBE_TIME)
        call_netevent_notifiers(NETEV_DELAY_PROBE_TIME_UPDATE, p);
    // extra1 is the device given at registration, and null for the default set.
    if (ctl->extra1)
        return;  // a device's own set
    int v = p->values[index];
    neigh_table* tbl = p->table;
    write_lock_bh(&tbl->table_lock);
    neigh_parms* dp;
    // If the defaults get 5 for a value, device A, whose bit is clear, takes 5, while device B,
    // written earlier, keeps its own. The bit of A stays clear, so it follows the next default
    // too.
    list_for_each_entry (dp, &tbl->parms_all, table_link) {
        if (dp->device && dp->netns == p->netns && !(dp->values_set & (1ul << index)))
            dp->values[index] = v;
    }
    write_unlock_bh(&tbl->table_lock);
}

int neigh_proc_dointvec_zero_intmax(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The registered entry uses extra1 and extra2 for the device and the set, but the minmax
    // handler reads them as bounds. A local copy carries the bounds and leaves the registered
    // entry intact.
    ctl_table tmp = *ctl;
    tmp.extra1 = &neigh_zero;
    tmp.extra2 = &neigh_int_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!ret)
        neigh_proc_update(ctl, write);  // the real entry, not the bounded copy
    return ret;
}

// The lower bound of one jiffy matters for the periodic probe interval: neigh_managed_work
// requeues itself with this delay, and 0 would make it run back to back.
int neigh_proc_dointvec_ms_jiffies_positive(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    static constinit int one_jiffy = 1;
    ctl_table tmp = *ctl;
    tmp.extra1 = &one_jiffy;
    tmp.extra2 = &neigh_int_max;
    int ret = proc_dointvec_ms_jiffies_minmax(&tmp, write, buffer, lenp, ppos);
    if (!ret)
        neigh_proc_update(ctl, write);
    return ret;
}

// Shows the byte limit as a number of packets. Reading divides, rounding down, so a limit of two
// and a half units shows as 2; writing 3 stores three units. The upper bound keeps the
// multiplication within an int.
int neigh_proc_dointvec_unres_qlen(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int size = *static_cast<int*>(ctl->data) / NEIGH_QUEUE_UNIT;
    ctl_table tmp = *ctl;
    tmp.extra1 = &neigh_zero;
    tmp.extra2 = &neigh_unres_qlen_max;
    // Parsing goes to the local size, so the stored limit is untouched on a read or a rejected
    // write.
    tmp.data = &size;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        *static_cast<int*>(ctl->data) = size * NEIGH_QUEUE_UNIT;
        neigh_proc_update(ctl, write);
    }
    return ret;
}

}  // namespace

namespace {

// A standard conversion, then the common update after a write.
int neigh_proc_convert(proc_handler_fn* convert, ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = convert(ctl, write, buffer, lenp, ppos);
    if (!ret)
        neigh_proc_update(ctl, write);
    return ret;
}

}  // namespace

// This wrapper and the three after it differ only in the unit they convert. No bounds are needed,
// so the registered entry is passed straight through.
int neigh_proc_dointvec(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return neigh_proc_convert(proc_dointvec, ctl, write, buffer, lenp, ppos);
}

int neigh_proc_dointvec_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return neigh_proc_convert(proc_dointvec_jiffies, ctl, write, buffer, lenp, ppos);
}

int neigh_proc_dointvec_ms_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return neigh_proc_convert(proc_dointvec_ms_jiffies, ctl, write, buffer, lenp, ppos);
}

int neigh_proc_dointvec_userhz_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return neigh_proc_convert(proc_dointvec_userhz_jiffies, ctl, write, buffer, lenp, ppos);
}

// Both names refer to one stored value in jiffies, so the name decides the unit of the text. Any
// other name gives -1 and changes nothing.
int neigh_proc_base_reachable_time(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret;
    if (!strcmp(ctl->procname, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;
    if (write && !ret) {
        // The new base takes effect at once, not at the next re-randomisation.
        neigh_parms* p = ctl_parms(ctl);
        // Redrawn for the written set only, from the value just stored.
        p->reachable_jiffies = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    }
    return ret;
}

namespace {

struct template_entry {
    const char* name;
    int index;  // value of the set, or -1 for the table's own
    proc_handler_fn* handler;
};

// Position matters here. neigh_sysctl_register splits the list at entry 17, pairs the rest with
// the table's fields in order, and replaces the handlers of entries 4, 5, 15 and 16 by number.
const template_entry neigh_template[NEIGH_SYSCTL_ENTRIES] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_SOLICIT, neigh_proc_dointvec_zero_intmax},
    {"ucast_solicit", NEIGH_VAR_UCAST_SOLICIT, neigh_proc_dointvec_zero_intmax},
    {"app_solicit", NEIGH_VAR_APP_SOLICIT, neigh_proc_dointvec_zero_intmax},
    {"mcast_resolicit", NEIGH_VAR_MCAST_RESOLICIT, neigh_proc_dointvec_zero_intmax},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_userhz_jiffies},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
    {"interval_probe_time_ms", NEIGH_VAR_INTERVAL_PROBE_TIME_MS, neigh_proc_dointvec_ms_jiffies_positive},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_zero_intmax},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_dointvec_zero_intmax},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_dointvec_userhz_jiffies},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
    {"gc_interval", -1, proc_dointvec_jiffies},
    {"gc_thresh1", -1, proc_dointvec_minmax},
    {"gc_thresh2", -1, proc_dointvec_minmax},
    {"gc_thresh3", -1, proc_dointvec_minmax},
};

}  // namespace

// Builds the directory for one set; a null dev means the defaults. Returns 0, or -ENOBUFS with
// nothing left allocated or registered.
int neigh_sysctl_register(net_device* dev, neigh_parms* p,
                          int (*handler)(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos))
{
    auto* t = static_cast<neigh_sysctl_table*>(kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL_ACCOUNT));
    if (!t)
        return -ENOBUFS;
    neigh_table* tbl = p->table;
    // Same order as template entries 17-20, which index it from 0.
    int* table_values[] = {&tbl->gc_interval, &tbl->gc_thresh1, &tbl->gc_thresh2, &tbl->gc_thresh3};
    for (int i = 0; i < NEIGH_SYSCTL_ENTRIES; i++) {
        ctl_table& c = t->table[i];
        c.procname = neigh_template[i].name;
        c.maxlen = sizeof(int);
        c.mode = 0644;
        c.proc_handler = neigh_template[i].handler;
        if (i < NEIGH_SYSCTL_PARMS) {
            c.data = &p->values[neigh_template[i].index];
            // neigh_proc_update and ctl_parms rely on these two: the device tells a device set
            // from the defaults, and the set is where the written bit goes.
            c.extra1 = dev;
            c.extra2 = p;
        } else {
            c.data = table_values[i - NEIGH_SYSCTL_PARMS];
            // Entry 17, gc_interval, gets no bounds; the three thresholds are limited to 0 through
            // INT_MAX.
            if (i > NEIGH_SYSCTL_PARMS) {
                c.extra1 = &neigh_zero;
                c.extra2 = &neigh_int_max;
            }
        }
    }
    if (dev) {
        // A device's directory has only its set's values.
        for (int i = NEIGH_SYSCTL_PARMS; i < NEIGH_SYSCTL_ENTRIES; i++)
            t->table[i] = ctl_table{};
    }
    const char* dev_name_source = dev ? dev->name : "default";
    size_t entries = dev ? NEIGH_SYSCTL_PARMS : NEIGH_SYSCTL_ENTRIES;
    // A family's handler takes over both forms of the retransmit and base reachable times. Without
    // one, only the base reachable pair, 5 and 16, is replaced, so that a write also recomputes
    // reachable_jiffies.
    if (handler) {
        for (int i : {4, 5, 15, 16})
            t->table[i].proc_handler = handler;
    } else {
        t->table[5].proc_handler = neigh_proc_base_reachable_time;
        t->table[16].proc_handler = neigh_proc_base_reachable_time;
    }
    const char* p_name;
    // Only these two families have a directory name; any other value stops in BUG.
    switch (tbl->family) {
    case 2: p_name = "ipv4"; break;
    case 10: p_name = "ipv6"; break;
    default: BUG();
    }
    char neigh_path[44];
    snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
    // Only the first entries are registered: 17 for a device, 21 for the defaults.
    t->header = register_net_sysctl_sz(p->netns, neigh_path, t->table, entries);
    if (!t->header) {
        kfree(t);
        return -ENOBUFS;
    }
    // Set only after registration succeeded, so a non-null pointer always has a header to
    // unregister.
    p->sysctl_set = t;
    return 0;
}

// Does nothing for a set without a directory, so a second call is harmless. The table must be
// unregistered before it is freed, because the registration refers to its entries until then.
void neigh_sysctl_unregister(neigh_parms* p)
{
    auto* t = static_cast<neigh_sysctl_table*>(p->sysctl_set);
    if (!t)
        return;
    p->sysctl_set = nullptr;
    unregister_net_sysctl_table(t->header);
    kfree(t);
}

// The entry of a registered set by name, for the set's owner and tests.
ctl_table* neigh_sysctl_entry(neigh_parms* p, const char* name)
{
    auto* t = static_cast<neigh_sysctl_table*>(p->sysctl_set);
    if (!t)
        return nullptr;
    // The walk includes the spare last entry and, for a device, the cleared ones; their null names
    // are skipped.
    for (ctl_table& c : t->table)
        if (c.procname && !strcmp(c.procname, name))
            return &c;
    return nullptr;
}

}  // namespace orvek
