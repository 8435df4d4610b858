// The per-namespace sysctl tables of IPC: "kernel" (System V limits) and
// "fs/mqueue" (POSIX message-queue limits). Each namespace gets copies of
// the templates pointed at its own fields, in a set that only its tasks see
// and only its root may write.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uidgid.h>

#include "util.h"

namespace orvek {

namespace {

// Exposes the limits of an IPC namespace as sysctl entries and checks what is written to them. The
// two template tables name fields of init_ipc_ns; register_copy duplicates a template, moves its
// data pointers to the same fields of the given namespace and registers the result in a set
// embedded there. The root callbacks choose a set by the caller's current namespace, and work out
// ownership and access from the namespace that holds the set. Retiring undoes the registration
// before the copied table is freed.
constexpr int MQ_MIN = 1, MQ_MAX = 65536;
constexpr int MQ_SIZE_MIN = 128, MQ_SIZE_MAX = 16777216;

// Semaphore limits other than semmni are not bounded.
int proc_ipc_sem_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (!write)
        return proc_dointvec(table, write, buffer, lenp, ppos);
    // Parsed into a copy first, so a refused write changes none of the
    // four values.
    auto* sem = static_cast<int*>(table->data);
    int scratch[4];
    // Loaded with the current values because a write may give fewer than four numbers; the ones
    // left out then keep their value when the array is copied back.
    memcpy(scratch, sem, sizeof(scratch));
    ctl_table tmp = *table;
    tmp.data = scratch;
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    // Index 3 is semmni: with "250 32000 32 -1" the -1 gives -ERANGE and sem keeps its old four
    // values, though the text parsed without error.
    if (scratch[3] < 0 || scratch[3] > ipc_mni)
        return -ERANGE;
    memcpy(sem, scratch, sizeof(scratch));
    return 0;
}

int proc_ipc_auto_msgmni(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Both directions work on this zero: a read shows 0, and a written 0 or 1 passes the table's
    // range check and is then dropped with the stack frame.
    int dummy = 0;
    ctl_table tmp = *table;
    tmp.data = &dummy;
    if (write) {
        ORVEK_DATA_ONCE static bool warned;
        if (!warned) {
            warned = true;
            pr_info("writing to auto_msgmni has no effect");
        }
    }
    return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax_orphans(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Going from the field back to its namespace needs data to point at a shm_rmid_forced inside
    // an ipc_namespace, which register_copy arranges.
    ipc_namespace* ns = container_of(static_cast<int*>(table->data), ipc_namespace, shm_rmid_forced);
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    // Tested after the handler has stored the value, so a write of 1 acts at once on what is
    // already orphaned. A read with the flag set takes this path too.
    if (ns->shm_rmid_forced)
        shm_destroy_orphaned(ns);
    return err;
}

// The data address is inside init_ipc_ns so that register_copy can turn it into an offset, and
// maxlen comes from the field's size, which lets sem hold four ints in one entry. lo and hi are
// addresses, with null for no bound.
#define IPC_ENTRY(name, field, handler, lo, hi)                                                            \
    {.procname = name, .data = &init_ipc_ns.field, .maxlen = sizeof(init_ipc_ns.field), .mode = 0644,      \
     .type = 0, .proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi}

// auto_msgmni has no data pointer, as its handler brings its own variable. The empty last element
// is left out of IPC_SYSCTL_COUNT.
constinit ctl_table ipc_sysctls[] = {
    IPC_ENTRY("shmmax", shm_ctlmax, proc_doulongvec_minmax, nullptr, nullptr),
    IPC_ENTRY("shmall", shm_ctlall, proc_doulongvec_minmax, nullptr, nullptr),
    IPC_ENTRY("shmmni", shm_ctlmni, proc_dointvec_minmax, const_cast<int*>(SYSCTL_ZERO), &ipc_mni),
    IPC_ENTRY("shm_rmid_forced", shm_rmid_forced, proc_ipc_dointvec_minmax_orphans,
              const_cast<int*>(SYSCTL_ZERO), const_cast<int*>(SYSCTL_ONE)),
    IPC_ENTRY("msgmax", msg_ctlmax, proc_dointvec_minmax, const_cast<int*>(SYSCTL_ZERO),
              const_cast<int*>(SYSCTL_INT_MAX)),
    IPC_ENTRY("msgmni", msg_ctlmni, proc_dointvec_minmax, const_cast<int*>(SYSCTL_ZERO), &ipc_mni),
    {.procname = "auto_msgmni", .maxlen = sizeof(int), .mode = 0644, .type = 0,
     .proc_handler = proc_ipc_auto_msgmni, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
    IPC_ENTRY("msgmnb", msg_ctlmnb, proc_dointvec_minmax, const_cast<int*>(SYSCTL_ZERO),
              const_cast<int*>(SYSCTL_INT_MAX)),
    IPC_ENTRY("sem", sem_ctls, proc_ipc_sem_dointvec, nullptr, nullptr),
    {},
};

constinit int mq_min = MQ_MIN, mq_max = MQ_MAX, mq_size_min = MQ_SIZE_MIN, mq_size_max = MQ_SIZE_MAX;

constinit ctl_table mq_sysctls[] = {
    IPC_ENTRY("queues_max", mq_queues_max, proc_dointvec, nullptr, nullptr),
    IPC_ENTRY("msg_max", mq_msg_max, proc_dointvec_minmax, &mq_min, &mq_max),
    IPC_ENTRY("msgsize_max", mq_msgsize_max, proc_dointvec_minmax, &mq_size_min, &mq_size_max),
    IPC_ENTRY("msg_default", mq_msg_default, proc_dointvec_minmax, &mq_min, &mq_max),
    IPC_ENTRY("msgsize_default", mq_msgsize_default, proc_dointvec_minmax, &mq_size_min, &mq_size_max),
    {},
};
#undef IPC_ENTRY

// Minus one for the empty last element: ten elements give 9 here, six give 5 below.
constexpr unsigned IPC_SYSCTL_COUNT = sizeof(ipc_sysctls) / sizeof(ipc_sysctls[0]) - 1;
constexpr unsigned MQ_SYSCTL_COUNT = sizeof(mq_sysctls) / sizeof(mq_sysctls[0]) - 1;

ipc_namespace* current_ns() { return current->nsproxy->ipc_ns; }

// The same path leads tasks of different namespaces to different values, because the set is taken
// from the caller's own namespace at lookup.
ctl_table_set* ipc_set_lookup(ctl_table_root*) { return &current_ns()->ipc_set; }
int ipc_set_is_seen(ctl_table_set* set) { return &current_ns()->ipc_set == set; }
ctl_table_set* mq_set_lookup(ctl_table_root*) { return &current_ns()->mq_set; }
int mq_set_is_seen(ctl_table_set* set) { return &current_ns()->mq_set == set; }

// The entries belong to the namespace's root: uid and gid 0 of its owner,
// or the global root where those do not map.
void ns_root_ids(ipc_namespace* ns, kuid_t* uid, kgid_t* gid)
{
    kuid_t u = make_kuid(ns->user_ns, 0);
    kgid_t g = make_kgid(ns->user_ns, 0);
    *uid = u == INVALID_UID ? GLOBAL_ROOT_UID : u;
    *gid = g == INVALID_GID ? GLOBAL_ROOT_GID : g;
}

// The owner, group or other bits of the entry, as the caller is the
// namespace root, in its group, or neither, replicated to all three.
int ns_permissions(ipc_namespace* ns, const ctl_table* table)
{
    kuid_t uid;
    kgid_t gid;
    ns_root_ids(ns, &uid, &gid);
    int mode = table->mode;
    if (current_euid() == uid)
        mode >>= 6;
    else if (in_egroup_p(gid))
        mode >>= 3;
    // For a mode of 0644 the root gets 6, hence 0666, and others get 4, hence 0444. With the three
    // groups equal, it does not matter which one is tested afterwards.
    mode &= 7;
    return (mode << 6) | (mode << 3) | mode;
}

int ipc_permissions(ctl_table_header* head, const ctl_table* table)
{
    // The set is embedded in its namespace, so the rights follow the namespace the table belongs
    // to, not the one the caller is in.
    return ns_permissions(container_of(head->set, ipc_namespace, ipc_set), table);
}
int mq_permissions(ctl_table_header* head, const ctl_table* table)
{
    return ns_permissions(container_of(head->set, ipc_namespace, mq_set), table);
}
void ipc_set_ownership(ctl_table_header* head, kuid_t* uid, kgid_t* gid)
{
    ns_root_ids(container_of(head->set, ipc_namespace, ipc_set), uid, gid);
}
void mq_set_ownership(ctl_table_header* head, kuid_t* uid, kgid_t* gid)
{
    ns_root_ids(container_of(head->set, ipc_namespace, mq_set), uid, gid);
}

constinit ctl_table_root ipc_root = {
    .default_set = {}, .lookup = ipc_set_lookup, .set_ownership = ipc_set_ownership, .permissions = ipc_permissions};
constinit ctl_table_root mq_root = {
    .default_set = {}, .lookup = mq_set_lookup, .set_ownership = mq_set_ownership, .permissions = mq_permissions};

// Copies the template, points each entry at ns's own field, and registers
// the copy in the set under path.
ctl_table_header* register_copy(ipc_namespace* ns, ctl_table_set* set, ctl_table_root* root,
                                int (*is_seen)(ctl_table_set*), const ctl_table* tmpl, size_t bytes,
                                unsigned count, const char* path)
{
    setup_sysctl_set(set, root, is_seen);
    auto* tbl = static_cast<ctl_table*>(kmemdup(tmpl, bytes, GFP_KERNEL));
    ctl_table_header* header = nullptr;
    if (tbl) {
        // An entry keeps its offset: a field 40 bytes into init_ipc_ns becomes the one 40 bytes
        // into ns. For init_ipc_ns itself nothing moves, and a null data pointer lies outside the
        // range and stays null.
        for (unsigned i = 0; i < count; i++) {
            char* field = static_cast<char*>(tbl[i].data);
            auto* base = reinterpret_cast<char*>(&init_ipc_ns);
            if (field >= base && field < base + sizeof(ipc_namespace))
                tbl[i].data = reinterpret_cast<char*>(ns) + (field - base);
            else
                tbl[i].data = nullptr;
        }
        // From here the copy must live as long as the registration; retire_copy frees it.
        header = __register_sysctl_table(set, path, tbl, count);
    }
    if (!header) {
        kfree(tbl);
        retire_sysctl_set(set);
    }
    return header;
}

void retire_copy(ctl_table_set* set, ctl_table_header** header)
{
    // Fetched first, since the header may be gone once it is unregistered. The table is freed
    // last, when neither header nor set can lead to it.
    ctl_table* tbl = *header ? const_cast<ctl_table*>((*header)->ctl_table_arg) : nullptr;
    unregister_sysctl_table(*header);
    *header = nullptr;
    retire_sysctl_set(set);
    kfree(tbl);
}

constinit ctl_table empty_dir[1] = {{}};

}  // namespace

bool setup_ipc_sysctls(ipc_namespace* ns)
{
    ns->ipc_sysctls = register_copy(ns, &ns->ipc_set, &ipc_root, ipc_set_is_seen, ipc_sysctls,
                                    sizeof(ipc_sysctls), IPC_SYSCTL_COUNT, "kernel");
    return ns->ipc_sysctls != nullptr;
}

void retire_ipc_sysctls(ipc_namespace* ns) { retire_copy(&ns->ipc_set, &ns->ipc_sysctls); }

bool setup_mq_sysctl_dir()
{
    // The directory every namespace's message-queue table appears in.
    return __register_sysctl_init("fs/mqueue", empty_dir, "fs/mqueue", 0) != nullptr;
}

bool setup_mq_sysctls(ipc_namespace* ns)
{
    ns->mq_sysctls = register_copy(ns, &ns->mq_set, &mq_root, mq_set_is_seen, mq_sysctls, sizeof(mq_sysctls),
                                   MQ_SYSCTL_COUNT, "fs/mqueue");
    return ns->mq_sysctls != nullptr;
}

void retire_mq_sysctls(ipc_namespace* ns) { retire_copy(&ns->mq_set, &ns->mq_sysctls); }

int ipc_sysctl_init()
{
    if (!setup_ipc_sysctls(&init_ipc_ns)) {
        pr_warn("ipc sysctl registration failed\n");
        return -ENOMEM;
    }
    return 0;
}
device_initcall(ipc_sysctl_init);

}  // namespace orvek
