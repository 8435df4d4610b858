// Per-user accounting: one ucounts record per (user namespace, kernel uid),
// counting the objects a user created and its resource usage at every level
// of the user-namespace tree, from its own namespace up to the initial one.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

namespace orvek {

// Keeps hashed, reference-counted records and charges counters along a chain that leads from a
// record to the one that created its namespace, until there is none. Object counts are charged on
// the whole chain or, after a rollback, not at all; resource charges come in one form that only
// reports a breach and one that rolls back and also holds references. ucounts_lock guards the hash
// table, its entry count and the dropping of references, while the counters are atomic and change
// without it.
ucounts boot_ucounts = {
    .hash_link = {},
    .ns = &init_user_ns,
    .uid = GLOBAL_ROOT_UID,
    .refs = {1},
    .counts = {},
    .rlimit_counts = {},
};

namespace {

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
constinit hlist_head ucounts_hash[1u << UCOUNTS_HASHTABLE_BITS] = {};
constinit spinlock_t ucounts_lock = {};
constinit unsigned long nr_hashed = 0;
// Ceiling of the int-sized counters. A sum beyond it wraps negative, hence the tests for below
// zero beside those against a maximum.
constexpr int LONG_MAX_32 = 0x7fffffff;

// Mixes the namespace address and uid, then keeps the top 10 bits of the 32-bit product as an
// index from 0 to 1023; a key of 1 lands in slot 391.
hlist_head* ucounts_hashentry(user_namespace* ns, kuid_t uid)
{
    u32 key = u32(reinterpret_cast<uintptr_t>(ns)) + uid;
    return &ucounts_hash[(key * 0x61c88647u) >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

// Under ucounts_lock.
ucounts* find_ucounts(user_namespace* ns, kuid_t uid, hlist_head* hashent)
{
    // No reference is taken here, so the caller must take one before it releases the lock.
    for (hlist_node* n = hashent->first; n; n = n->next) {
        ucounts* uc = container_of(n, ucounts, hash_link);
        if (uc->ns == ns && uc->uid == uid)
            return uc;
    }
    return nullptr;
}

// The record one level up: the charge made when uc's namespace was created.
ucounts* parent_level(ucounts* uc) { return uc->ns->creator_ucounts; }

// Adds 1 unless the value has reached max; whether it did.
bool inc_ucount_below(atomic_t* v, int max)
{
    // A lost race retries with the value found, so concurrent callers cannot push the count past
    // max. With max 3, a count of 2 becomes 3 and a count of 3 is refused.
    int c = atomic_read(v);
    for (;;) {
        if (c >= max)
            return false;
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
}

int add_wrapping(atomic_t* v, long delta) { return atomic_add_return(int(u32(delta)), v); }

}  // namespace

ucounts* get_ucounts(ucounts* uc)
{
    // A count pushed negative by overflow refuses further references.
    if (atomic_add_return(1, &uc->refs) <= 0) {
        // Takes back the increment just made: 2147483647 wrapped negative and returns to
        // 2147483647 here.
        put_ucounts(uc);
        return nullptr;
    }
    return uc;
}

ucounts* alloc_ucounts(user_namespace* ns, kuid_t uid)
{
    hlist_head* hashent = ucounts_hashentry(ns, uid);
    ucounts* uc;
    {
        spin_irqsave_guard guard(&ucounts_lock);
        uc = find_ucounts(ns, uid, hashent);
        if (uc) {
            if (atomic_add_return(1, &uc->refs) > 0)
                return uc;
        }
    }
    // Non-null here means the reference count overflowed. The put waits until the guard is gone
    // because put_ucounts takes the same lock.
    if (uc) {
        put_ucounts(uc);
        return nullptr;
    }
    auto* nw = static_cast<ucounts*>(kzalloc(sizeof(ucounts), GFP_KERNEL));
    if (!nw)
        return nullptr;
    nw->ns = ns;
    nw->uid = uid;
    atomic_set(&nw->refs, 1);
    bool took;
    {
        spin_irqsave_guard guard(&ucounts_lock);
        // The lock was dropped for the allocation, which may sleep, so another caller may have
        // added the same pair meanwhile.
        uc = find_ucounts(ns, uid, hashent);
        if (!uc) {
            hlist_add_head(&nw->hash_link, hashent);
            ++nr_hashed;
            // The record pins its namespace until put_ucounts frees it.
            get_user_ns(ns);
            return nw;
        }
        took = atomic_add_return(1, &uc->refs) > 0;
    }
    kfree(nw);
    if (!took) {
        put_ucounts(uc);
        return nullptr;
    }
    return uc;
}

void put_ucounts(ucounts* uc)
{
    {
        spin_irqsave_guard lock(&ucounts_lock);
        // The decrement and the unhashing share one lock section, so a search cannot find a record
        // whose count has reached zero.
        if (!atomic_dec_and_test(&uc->refs))
            return;
        hlist_del_init(&uc->hash_link);
        --nr_hashed;
    }
    put_user_ns(uc->ns);
    kfree(uc);
}

unsigned long ucounts_hashed()
{
    spin_irqsave_guard guard(&ucounts_lock);
    return nr_hashed;
}

ucounts* inc_ucount(user_namespace* ns, kuid_t uid, ucount_type type)
{
    ucounts* uc = alloc_ucounts(ns, uid);
    if (!uc)
        return nullptr;
    ucounts* iter;
    // Ends with iter null when each level accepted; the caller then keeps the reference until
    // dec_ucount. If uc goes from 2 to 3 but its parent is at its limit of 5, uc returns to 2 and
    // the result is null.
    for (iter = uc; iter; iter = parent_level(iter)) {
        int max = READ_ONCE(iter->ns->ucount_max[type]);
        if (!inc_ucount_below(&iter->counts[type], max))
            break;
    }
    if (!iter)
        return uc;
    // A level is full: the levels below it give their increment back.
    for (ucounts* b = uc; b != iter; b = parent_level(b))
        atomic_dec(&b->counts[type]);
    put_ucounts(uc);
    return nullptr;
}

void dec_ucount(ucounts* uc, ucount_type type)
{
    for (ucounts* iter = uc; iter; iter = parent_level(iter)) {
        atomic_t* v = &iter->counts[type];
        int c = atomic_read(v);
        for (;;) {
            // A count below 1 is left alone with a warning instead of going negative, and the walk
            // continues with the level above.
            if (WARN_ON_ONCE(c < 1))
                break;
            int old = atomic_cmpxchg(v, c, c - 1);
            if (old == c)
                break;
            c = old;
        }
    }
    put_ucounts(uc);
}

long inc_rlimit_ucounts(ucounts* uc, rlimit_type type, long v)
{
    if (!uc)
        return 0;
    long ret = 0;
    long max = LONG_MAX_32;
    for (ucounts* iter = uc; iter; iter = parent_level(iter)) {
        long nw = add_wrapping(&iter->rlimit_counts[type], v);
        if (nw < 0 || nw > max)
            ret = LONG_MAX_32;
        else if (iter == uc)
            ret = nw;
        // A namespace's limit applies to the level above it, so it is read after the test and used
        // in the next round. With a limit of 10, a parent going from 10 to 11 makes the result
        // LONG_MAX_32, yet the charge stays on every level.
        max = READ_ONCE(iter->ns->rlimit_max[type]);
    }
    return ret;
}

bool dec_rlimit_ucounts(ucounts* uc, rlimit_type type, long v)
{
    if (!uc)
        return false;
    long first = -1;
    for (ucounts* iter = uc; iter; iter = parent_level(iter)) {
        long dec = add_wrapping(&iter->rlimit_counts[type], -v);
        WARN_ON_ONCE(dec < 0);
        if (iter == uc)
            first = dec;
    }
    return first == 0;
}

namespace {

// Undoes one charge of inc_rlimit_get_ucounts from uc up to (not including)
// last, dropping the references of levels that return to 0.
void do_dec_rlimit_put_ucounts(ucounts* uc, ucounts* last, rlimit_type type)
{
    for (ucounts* iter = uc; iter && iter != last;) {
        // Read before the put, which may free iter.
        ucounts* next = parent_level(iter);
        long dec = atomic_sub_return(1, &iter->rlimit_counts[type]);
        WARN_ON_ONCE(dec < 0);
        if (dec == 0)
            put_ucounts(iter);
        iter = next;
    }
}

}  // namespace

void dec_rlimit_put_ucounts(ucounts* uc, rlimit_type type) { do_dec_rlimit_put_ucounts(uc, nullptr, type); }

long inc_rlimit_get_ucounts(ucounts* uc, rlimit_type type, bool override_rlimit)
{
    if (!uc)
        return 0;
    long max = LONG_MAX_32;
    long ret = 0;
    for (ucounts* iter = uc; iter; iter = parent_level(iter)) {
        long nw = atomic_add_return(1, &iter->rlimit_counts[type]);
        bool fail = nw < 0 || nw > max;
        // The charge from 0 to 1 takes a reference that lasts until the count is back at 0, so a
        // charged record stays allocated.
        if (!fail && nw == 1 && !get_ucounts(iter))
            fail = true;
        // This level took no reference in this call, so only its count is undone; the helper
        // handles the levels below, references included.
        if (fail) {
            long dec = atomic_sub_return(1, &iter->rlimit_counts[type]);
            WARN_ON_ONCE(dec < 0);
            do_dec_rlimit_put_ucounts(uc, iter, type);
            return 0;
        }
        if (iter == uc)
            ret = nw;
        if (!override_rlimit)
            max = READ_ONCE(iter->ns->rlimit_max[type]);
    }
    return ret;
}

bool is_rlimit_overlimit(ucounts* uc, rlimit_type type, unsigned long rlimit)
{
    // A limit with the top bit set, such as ~0ul, is negative as a long and becomes LONG_MAX_32.
    long max = long(rlimit) < 0 ? LONG_MAX_32 : long(rlimit);
    if (!uc)
        return false;
    for (ucounts* iter = uc; iter; iter = parent_level(iter)) {
        long v = atomic_read(&iter->rlimit_counts[type]);
        if (v < 0 || v > max)
            return true;
        max = READ_ONCE(iter->ns->rlimit_max[type]);
    }
    return false;
}

long get_rlimit_value(ucounts* uc, rlimit_type type) { return atomic_read(&uc->rlimit_counts[type]); }

// ---- The "user" tables ----------------------------------------------------

namespace {

constinit unsigned long ucount_limit_min = 0;
constinit unsigned long ucount_limit_max = 2147483647;

ctl_table_set* set_lookup(ctl_table_root*) { return &current_user_ns()->sysctl_set; }

int set_is_seen(ctl_table_set* set) { return &current_user_ns()->sysctl_set == set; }

// The owner may change its limits where it holds CAP_SYS_RESOURCE; everyone
// else only reads them.
int set_permissions(ctl_table_header* head, const ctl_table* table)
{
    user_namespace* user_ns = container_of(head->set, user_namespace, sysctl_set);
    int mode;
    // The chosen digit is copied to all three permission classes, so it holds whichever one the
    // caller falls in: mode 0644 gives 0666 with the capability and 0444 without.
    if (ns_capable_noaudit(user_ns, CAP_SYS_RESOURCE))
        mode = (table->mode & 0700) >> 6;
    else
        mode = table->mode & 04;
    return (mode << 6) | (mode << 3) | mode;
}

constinit ctl_table_root set_root = {.lookup = set_lookup, .permissions = set_permissions};

#define UCOUNT_ENTRY(name)                                                                                  \
    {.procname = name, .data = nullptr, .maxlen = sizeof(int), .mode = 0644,                               \
     .proc_handler = proc_doulongvec_minmax, .extra1 = &ucount_limit_min, .extra2 = &ucount_limit_max}
// Entry i is pointed at ucount_max[i] in each namespace's copy, so the order must follow
// ucount_type. The empty last entry also serves as the zero-length table of the bare directory.
constinit ctl_table user_table[UCOUNT_COUNTS + 1] = {
    UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_time_namespaces"),
    UCOUNT_ENTRY("max_inotify_instances"), UCOUNT_ENTRY("max_inotify_watches"),
    {},
};
#undef UCOUNT_ENTRY

constinit ctl_table_header* user_dir_header = nullptr;

}  // namespace

ctl_table_root* userns_sysctl_root() { return &set_root; }

bool setup_userns_sysctls(user_namespace* ns)
{
    setup_sysctl_set(&ns->sysctl_set, &set_root, set_is_seen);
    auto* tbl = static_cast<ctl_table*>(kmemdup(user_table, sizeof(user_table), GFP_KERNEL));
    if (tbl) {
        for (int i = 0; i < UCOUNT_COUNTS; i++)
            tbl[i].data = &ns->ucount_max[i];
        ns->sysctl_header = __register_sysctl_table(&ns->sysctl_set, "user", tbl, UCOUNT_COUNTS);
    }
    // Also covers a failed copy, which leaves the header untouched, so the header must be null on
    // entry.
    if (!ns->sysctl_header) {
        kfree(tbl);
        retire_sysctl_set(&ns->sysctl_set);
        return false;
    }
    return true;
}

void retire_userns_sysctls(user_namespace* ns)
{
    // Fetched first, since the header may be gone after unregistering; the table is freed last,
    // once it is no longer registered.
    ctl_table* tbl = ns->sysctl_header ? const_cast<ctl_table*>(ns->sysctl_header->ctl_table_arg) : nullptr;
    unregister_sysctl_table(ns->sysctl_header);
    ns->sysctl_header = nullptr;
    retire_sysctl_set(&ns->sysctl_set);
    kfree(tbl);
}

void user_namespace_sysctl_init()
{
    if (user_dir_header)
        return;
    // An empty "user" directory every namespace's tables appear in.
    user_dir_header = __register_sysctl_init("user", user_table + UCOUNT_COUNTS, "user", 0);
    BUG_ON(!user_dir_header);
    BUG_ON(!setup_userns_sysctls(&init_user_ns));
    {
        spin_irqsave_guard guard(&ucounts_lock);
        // Filed under its own namespace and uid, so alloc_ucounts finds this static record instead
        // of making a second one. Its initial reference must never be dropped, as put_ucounts
        // would pass it to kfree.
        hlist_add_head(&boot_ucounts.hash_link, ucounts_hashentry(&init_user_ns, GLOBAL_ROOT_UID));
        ++nr_hashed;
    }
    inc_rlimit_ucounts(&boot_ucounts, UCOUNT_RLIMIT_NPROC, 1);
}

namespace {

__init int user_namespace_sysctl_initcall()
{
    user_namespace_sysctl_init();
    return 0;
}
subsys_initcall(user_namespace_sysctl_initcall);

}  // namespace

}  // namespace orvek
