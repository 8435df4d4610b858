// Netfilter packet loggers: the global table of registered loggers (11
// families by 2 types), the logger each namespace binds per family, the
// sysctls net/netfilter/nf_log/<family> and nf_log_all_netns, the listing
// /proc/net/netfilter/nf_log, and the bounded log-line buffer.
//
// Locking: nf_log_mutex guards every change of the tables and is held from
// start to stop of the listing; nf_log_packet and nf_log_trace read the
// tables under RCU.
#include <orvek/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bottom_half.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_log.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "nf_internals.h"

namespace orvek {

// Chooses a logger for a packet, formats the prefix and calls the logger's logfn. Registration
// fills the global table, while binding, by call or by sysctl write, fills the namespace's own.
// nf_log_packet looks in the global table by type when it gets a loginfo, and otherwise uses the
// namespace binding. Log lines are built separately: nf_log_buf_open, then adds, then one
// nf_log_buf_close, which prints the line and releases the buffer.
constinit int sysctl_nf_log_all_netns = 0;

namespace {

constexpr int NFLOGGER_NAME_LEN = 64;
constexpr int NF_LOG_PREFIXLEN = 128;

constinit const nf_logger* loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX] = {};
DEFINE_MUTEX(nf_log_mutex);

// The logger of that family and type whose name the text begins with
// (case-insensitive), type 0 first.
const nf_logger* __find_logger(int pf, const char* str_logger)
{
    // Needs nf_log_mutex, since the slots are read without RCU. For a logger named "abc" the text
    // "ABCD" matches, while "ab" fails at k = 2, where its terminator stops the comparison.
    for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
        const nf_logger* log = loggers[pf][i];
        if (!log)
            continue;
        size_t n = strlen(log->name);
        bool match = true;
        for (size_t k = 0; k < n; k++) {
            if (!str_logger[k] || tolower(str_logger[k]) != tolower(log->name[k])) {
                match = false;
                break;
            }
        }
        if (match)
            return log;
    }
    return nullptr;
}

}  // namespace

// Binds the logger only if the family has none yet in this namespace. An existing binding is kept
// and 0 is still returned, so success does not mean that this logger is in use.
int nf_log_set(struct net* net, u8 pf, const nf_logger* logger)
{
    if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO)
        return -EOPNOTSUPP;
    mutex_guard guard(&nf_log_mutex);
    if (!net->nf.nf_loggers[pf])
        rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
    return 0;
}

// Clears the logger from each family it is bound to in this namespace, then waits for RCU readers,
// so the caller must be able to sleep.
void nf_log_unset(struct net* net, const nf_logger* logger)
{
    mutex_guard guard(&nf_log_mutex);
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
        if (net->nf.nf_loggers[i] == logger)
            RCU_INIT_POINTER(net->nf.nf_loggers[i], static_cast<const nf_logger*>(nullptr));
    }
    synchronize_rcu();
}

// With NFPROTO_UNSPEC the logger takes its type's slot in every family. The table keeps the
// pointer, so the logger must live until nf_log_unregister returns, and its type must be below
// NF_LOG_TYPE_MAX.
int nf_log_register(u8 pf, nf_logger* logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard guard(&nf_log_mutex);
    if (pf == NFPROTO_UNSPEC) {
        // All slots are checked before the first is written, so a busy one leaves the table
        // unchanged.
        for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
            if (loggers[i][logger->type])
                return -EBUSY;
        }
        for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
            rcu_assign_pointer(loggers[i][logger->type], static_cast<const nf_logger*>(logger));
    } else {
        if (loggers[pf][logger->type])
            return -EBUSY;
        rcu_assign_pointer(loggers[pf][logger->type], static_cast<const nf_logger*>(logger));
    }
    return 0;
}

// Clears the global slots only; namespace bindings to this logger are removed by nf_log_unset.
void nf_log_unregister(nf_logger* logger)
{
    {
        mutex_guard guard(&nf_log_mutex);
        for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
            if (loggers[i][logger->type] == logger)
                RCU_INIT_POINTER(loggers[i][logger->type], static_cast<const nf_logger*>(nullptr));
        }
    }
    synchronize_rcu();
}

int nf_log_bind_pf(struct net* net, u8 pf, const nf_logger* logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard guard(&nf_log_mutex);
    // Only a name registered for this family can be bound. Unlike nf_log_set, this replaces an
    // earlier binding.
    if (!__find_logger(pf, logger->name))
        return -ENOENT;
    rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
    return 0;
}

// Does not wait for readers, so a packet in flight may still use the old logger after this
// returns.
void nf_log_unbind_pf(struct net* net, u8 pf)
{
    if (pf >= NFPROTO_NUMPROTO)
        return;
    mutex_guard guard(&nf_log_mutex);
    RCU_INIT_POINTER(net->nf.nf_loggers[pf], static_cast<const nf_logger*>(nullptr));
}

// Takes a module reference that the caller must give back through nf_logger_put with the same
// family and type. NFPROTO_INET means IPv4 and IPv6 together: both references are taken or
// neither, as a failure on IPv6 returns the IPv4 one.
int nf_logger_find_get(int pf, int type)
{
    if (pf == NFPROTO_INET) {
        int ret = nf_logger_find_get(NFPROTO_IPV4, type);
        if (ret < 0)
            return ret;
        ret = nf_logger_find_get(NFPROTO_IPV6, type);
        if (ret < 0) {
            nf_logger_put(NFPROTO_IPV4, type);
            return ret;
        }
        return 0;
    }
    int ret = -ENOENT;
    // Until try_module_get succeeds, only the read section protects the logger, so the lookup and
    // the get must share it.
    rcu_read_lock();
    const nf_logger* logger = rcu_dereference(loggers[pf][type]);
    if (logger && try_module_get(logger->me))
        ret = 0;
    rcu_read_unlock();
    return ret;
}

void nf_logger_put(int pf, int type)
{
    if (pf == NFPROTO_INET) {
        nf_logger_put(NFPROTO_IPV4, type);
        nf_logger_put(NFPROTO_IPV6, type);
        return;
    }
    // No read lock is taken: the module reference from nf_logger_find_get is expected to keep the
    // slot filled.
    const nf_logger* logger = rcu_dereference_protected(loggers[pf][type], true);
    BUG_ON(!logger);
    module_put(logger->me);
}

namespace {

void nf_log_call(const nf_logger* logger, struct net* net, u8 pf, unsigned int hooknum, const sk_buff* skb,
                 const net_device* in, const net_device* out, const nf_loginfo* loginfo, const char* fmt,
                 va_list args)
{
    // A longer prefix is cut to 127 characters plus the terminator. The buffer is on this stack,
    // so logfn must not keep the pointer.
    char prefix[NF_LOG_PREFIXLEN];
    vsnprintf(prefix, sizeof(prefix), fmt, args);
    logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
}

}  // namespace

// pf is used directly as an index, so it must be below NFPROTO_NUMPROTO. The read section spans
// logfn, which therefore must not sleep; without a logger the packet is simply not logged.
void nf_log_packet(struct net* net, u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in,
                   const net_device* out, const nf_loginfo* loginfo, const char* fmt, ...)
{
    rcu_read_lock();
    const nf_logger* logger;
    if (loginfo)
        logger = rcu_dereference(loggers[pf][loginfo->type]);
    else
        logger = rcu_dereference(net->nf.nf_loggers[pf]);
    if (logger) {
        va_list args;
        va_start(args, fmt);
        nf_log_call(logger, net, pf, hooknum, skb, in, out, loginfo, fmt, args);
        va_end(args);
    }
    rcu_read_unlock();
}

// Uses the namespace binding even when loginfo is given; loginfo is only passed on.
void nf_log_trace(struct net* net, u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in,
                  const net_device* out, const nf_loginfo* loginfo, const char* fmt, ...)
{
    rcu_read_lock();
    const nf_logger* logger = rcu_dereference(net->nf.nf_loggers[pf]);
    if (logger) {
        va_list args;
        va_start(args, fmt);
        nf_log_call(logger, net, pf, hooknum, skb, in, out, loginfo, fmt, args);
        va_end(args);
    }
    rcu_read_unlock();
}

// ---- The log-line buffer ----

namespace {

constinit nf_log_buf emergency = {};
// Null while the emergency buffer is in use.
constinit nf_log_buf* emergency_ptr = &emergency;

}  // namespace

nf_log_buf* nf_log_buf_open()
{
    nf_log_buf* m = static_cast<nf_log_buf*>(kmalloc(sizeof(*m), GFP_ATOMIC));
    if (unlikely(!m)) {
        // Bottom halves go off before the claim: a softirq on this CPU that interrupted the holder
        // and needed the buffer too would spin forever. The xchg gives the pointer to one caller
        // and leaves null, so others loop until nf_log_buf_close puts it back.
        local_bh_disable();
        do {
            m = xchg(&emergency_ptr, static_cast<nf_log_buf*>(nullptr));
        } while (!m);
    }
    m->count = 0;
    return m;
}

int nf_log_buf_add(nf_log_buf* m, const char* f, ...)
{
    if (likely(m->count < NF_LOG_S_SIZE)) {
        va_list args;
        va_start(args, f);
        int len = vsnprintf(m->buf + m->count, NF_LOG_S_SIZE - m->count, f, args);
        va_end(args);
        // vsnprintf returns the length the whole text needs. With 10 bytes left, 9 characters and
        // the terminator fit; 10 characters bring the sum to NF_LOG_S_SIZE and count as overflow.
        if (likely(m->count + unsigned(len) < NF_LOG_S_SIZE)) {
            m->count += unsigned(len);
            return 0;
        }
    }
    // Keeps later adds failing at the first check; the cut text is still printed on close.
    m->count = NF_LOG_S_SIZE;
    pr_err_once("netfilter please increase S_SIZE\n");
    return -1;
}

void nf_log_buf_close(nf_log_buf* m)
{
    m->buf[m->count] = 0;
    printk("%s\n", m->buf);
    if (likely(m != &emergency)) {
        kfree(m);
    } else {
        // The release store makes the buffer available only after the printing above is finished
        // with it. Bottom halves may run again only after that.
        smp_store_release(&emergency_ptr, m);
        local_bh_enable();
    }
}

// ---- /proc/net/netfilter/nf_log ----

namespace {

void* seq_start(seq_file* s, loff_t* pos)
{
    // Locked before the range check because seq_file calls seq_stop even after a null start. The
    // position is the family number, and its address is returned so that family 0 is not taken for
    // the end.
    mutex_lock(&nf_log_mutex);
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void* seq_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void seq_stop(seq_file*, void*) { mutex_unlock(&nf_log_mutex); }

// If "a" is bound to family 2 and "a" and "b" are registered for it, the line reads " 2 a (a,b)".
// The mutex held since seq_start keeps the loggers in place.
int seq_show(seq_file* s, void* v)
{
    loff_t* pos = static_cast<loff_t*>(v);
    struct net* net = seq_net(s);
    const nf_logger* logger = net->nf.nf_loggers[*pos];
    if (!logger)
        seq_printf(s, "%2lld NONE (", *pos);
    else
        seq_printf(s, "%2lld %s (", *pos, logger->name);
    if (seq_has_overflowed(s))
        return -ENOSPC;
    for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
        const nf_logger* t = loggers[*pos][i];
        if (!t)
            continue;
        seq_puts(s, t->name);
        if (i == 0 && loggers[*pos][i + 1])
            seq_puts(s, ",");
        if (seq_has_overflowed(s))
            return -ENOSPC;
    }
    seq_puts(s, ")\n");
    if (seq_has_overflowed(s))
        return -ENOSPC;
    return 0;
}

const seq_operations nflog_seq_ops = {
    .start = seq_start,
    .stop = seq_stop,
    .next = seq_next,
    .show = seq_show,
};

// ---- The sysctls ----

char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];
constinit ctl_table_header* nf_log_sysctl_fhdr = nullptr;

ctl_table nf_log_sysctl_ftable[] = {
    {.procname = "nf_log_all_netns",
     .data = &sysctl_nf_log_all_netns,
     .maxlen = sizeof(sysctl_nf_log_all_netns),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_dointvec,
     .extra2 = nullptr},
};

// Here extra1 carries the family number and extra2 the namespace. Reads and writes go through a
// local buffer and a table copy, so the shared entry never points at the stack.
int nf_log_proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char buf[NFLOGGER_NAME_LEN];
    int tindex = int(reinterpret_cast<unsigned long>(table->extra1));
    struct net* net = static_cast<struct net*>(table->extra2);
    if (write) {
        ctl_table tmp = *table;
        memset(buf, 0, sizeof(buf));
        tmp.data = buf;
        int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
        if (r)
            return r;
        // Handled before the mutex is taken, because nf_log_unbind_pf locks it itself.
        if (!strcmp(buf, "NONE")) {
            nf_log_unbind_pf(net, u8(tindex));
            return 0;
        }
        // One lock covers lookup and assignment, so the logger cannot be unregistered in between.
        mutex_guard guard(&nf_log_mutex);
        const nf_logger* logger = __find_logger(tindex, buf);
        if (!logger)
            return -ENOENT;
        rcu_assign_pointer(net->nf.nf_loggers[tindex], logger);
        return 0;
    }
    ctl_table tmp = *table;
    mutex_guard guard(&nf_log_mutex);
    const nf_logger* logger = net->nf.nf_loggers[tindex];
    if (!logger)
        strscpy(buf, "NONE", sizeof(buf));
    else
        strscpy(buf, logger->name, sizeof(buf));
    tmp.data = buf;
    return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

int netfilter_log_sysctl_init(struct net* net)
{
    ctl_table* table = nf_log_sysctl_table;
    if (net_eq(net, &init_net)) {
        for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
            // The largest family number, 10, needs two digits and a terminator, which just fill
            // the 3 bytes.
            snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
            nf_log_sysctl_table[i].procname = nf_log_sysctl_fnames[i];
            nf_log_sysctl_table[i].maxlen = NFLOGGER_NAME_LEN;
            nf_log_sysctl_table[i].mode = 0644;
            nf_log_sysctl_table[i].proc_handler = nf_log_proc_dostring;
            nf_log_sysctl_table[i].extra1 = reinterpret_cast<void*>(static_cast<unsigned long>(i));
        }
        nf_log_sysctl_fhdr = register_net_sysctl_sz(net, "net/netfilter", nf_log_sysctl_ftable, 1);
        if (!nf_log_sysctl_fhdr)
            return -ENOMEM;
    } else {
        // The copy inherits the names, handler and family numbers filled in for init_net, which
        // must therefore be set up first. Only extra2 differs between namespaces.
        table = static_cast<ctl_table*>(kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    }
    for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
        table[i].extra2 = net;
    net->nf.nf_log_dir_header = register_net_sysctl_sz(net, "net/netfilter/nf_log", table, NFPROTO_NUMPROTO);
    if (!net->nf.nf_log_dir_header) {
        if (net_eq(net, &init_net)) {
            unregister_net_sysctl_table(nf_log_sysctl_fhdr);
            nf_log_sysctl_fhdr = nullptr;
        } else {
            kfree(table);
        }
        return -ENOMEM;
    }
    return 0;
}

void netfilter_log_sysctl_exit(struct net* net)
{
    const ctl_table* table = net->nf.nf_log_dir_header->ctl_table_arg;
    unregister_net_sysctl_table(net->nf.nf_log_dir_header);
    net->nf.nf_log_dir_header = nullptr;
    if (!net_eq(net, &init_net)) {
        kfree(table);
    } else {
        unregister_net_sysctl_table(nf_log_sysctl_fhdr);
        nf_log_sysctl_fhdr = nullptr;
    }
}

int nf_log_net_init(struct net* net)
{
    if (!proc_create_net_data("nf_log", 0444, net->nf.proc_netfilter, &nflog_seq_ops, sizeof(struct net*),
                              nullptr))
        return -ENOMEM;
    if (netfilter_log_sysctl_init(net) < 0) {
        remove_proc_entry("nf_log", net->nf.proc_netfilter);
        return -ENOMEM;
    }
    return 0;
}

void nf_log_net_exit(struct net* net)
{
    netfilter_log_sysctl_exit(net);
    remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

pernet_operations nf_log_net_ops = {
    .list = {},
    .init = nf_log_net_init,
    .exit = nf_log_net_exit,
    .size = 0,
};

}  // namespace

int netfilter_log_init() { return register_pernet_subsys(&nf_log_net_ops); }

EXPORT_SYMBOL(sysctl_nf_log_all_netns);

}  // namespace orvek
