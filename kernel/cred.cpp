// Credentials: the boot record, copies, installation, overrides and release.
#include <orvek/bug.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/key.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Manages reference-counted credential records, which are copied, changed while private and then
// installed. prepare_creds returns a copy with one reference, which the caller ends with
// commit_creds or abort_creds. A task holds one reference for objective_cred and one for
// subjective_cred; override_creds and revert_creds swap only the second. When the last reference
// goes, __put_cred frees the record, normally after an RCU grace period so that readers such as
// get_task_cred can still look at it.
constexpr unsigned long CLONE_THREAD_FLAG = 0x00010000;
constexpr unsigned long CLONE_NEWUSER_FLAG = 0x10000000;

cred boot_cred = {
    .usage = {4},
    .uid = 0, .gid = 0, .suid = 0, .sgid = 0, .euid = 0, .egid = 0, .fsuid = 0, .fsgid = 0,
    .securebits = 0,
    .cap_inheritable = 0,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bounding = CAP_FULL_SET,
    .cap_ambient = 0,
    .reqkey_default = 0,
    .user = &root_user_record,
    .user_ns = &init_user_ns,
    .ucounts = &boot_ucounts,
    .groups = &boot_groups,
    .free_at_once = 0,
};

namespace {

constinit kmem_cache* cred_jar = nullptr;

// Takes the references a copied record owns.
void cred_get_members(cred* c)
{
    get_group_info(c->groups);
    get_uid(c->user);
    get_user_ns(c->user_ns);
    key_get(c->session_keyring);
    key_get(c->process_keyring);
    key_get(c->thread_keyring);
    key_get(c->reqkey_auth);
}

// Drops the keyrings and the assumed authorisation a record holds.
void cred_put_keys(cred* c)
{
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->reqkey_auth);
}

cred* cred_copy_of(const cred* old)
{
    auto* c = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!c)
        return nullptr;
    // The plain copy duplicates pointers without references, and cred_get_members then takes them.
    // ucounts is not among them: the caller must follow with get_ucounts or clear the pointer, or
    // the release would drop a reference the copy does not own.
    copy_record(c, old);
    c->free_at_once = 0;
    atomic_set(&c->usage, 1);
    cred_get_members(c);
    return c;
}

void put_cred_rcu(rcu_head* rcu)
{
    cred* c = container_of(rcu, cred, free_rcu);
    // A count that has risen again means someone took a reference to a dead record, and freeing it
    // would leave them a dangling pointer.
    if (atomic_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld\n", static_cast<void*>(c),
              long(atomic_read(&c->usage)));
    cred_put_keys(c);
    put_group_info(c->groups);
    free_uid(c->user);
    // ucounts is null when prepare_creds or prepare_kernel_cred failed to get it, and a record
    // from cred_alloc_blank starts with both pointers null.
    if (c->ucounts)
        put_ucounts(c->ucounts);
    if (c->user_ns)
        put_user_ns(c->user_ns);
    kmem_cache_free(cred_jar, c);
}

// Whether the new capability set gives nothing the old one lacked.
bool cred_cap_issubset(const cred* old, const cred* nw)
{
    // With old permitted bits 0110, new bits 0010 leave nothing over and pass, while 1010 leaves
    // 1000 and fails.
    if (old->user_ns == nw->user_ns)
        return (nw->cap_permitted & ~old->cap_permitted) == 0;
    // Across namespaces the sets are not compared. The walk goes up from the new namespace and
    // accepts if it meets a direct child of the old one that is owned by the old euid.
    for (user_namespace* ns = nw->user_ns; ns && ns != &init_user_ns; ns = ns->parent) {
        if (ns->parent == old->user_ns && ns->owner == old->euid)
            return true;
    }
    return false;
}

}  // namespace

void cred_init()
{
    if (!cred_jar)
        cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void __put_cred(cred* c)
{
    BUG_ON(atomic_read(&c->usage) != 0);
    task_struct* t = current;
    BUG_ON(c == t->subjective_cred);
    BUG_ON(c == t->objective_cred);
    // Immediate freeing is only right when no RCU reader can hold the pointer, which is why
    // get_task_cred and copy_creds clear free_at_once.
    if (c->free_at_once)
        put_cred_rcu(&c->free_rcu);
    else
        call_rcu(&c->free_rcu, put_cred_rcu);
}

cred* prepare_creds()
{
    cred* c = cred_copy_of(current->subjective_cred);
    if (!c)
        return nullptr;
    if (!get_ucounts(c->ucounts)) {
        // Clearing the pointer keeps the release from dropping a reference that was never
        // obtained.
        c->ucounts = nullptr;
        abort_creds(c);
        return nullptr;
    }
    return c;
}

void abort_creds(cred* c)
{
    BUG_ON(atomic_read(&c->usage) < 1);
    put_cred(c);
}

int commit_creds(cred* nw)
{
    task_struct* task = current;
    const cred* old = task->objective_cred;
    // The two pointers differ while an override is active, so revert_creds must come before any
    // commit.
    BUG_ON(task->subjective_cred != old);
    BUG_ON(atomic_read(&nw->usage) < 1);
    // The caller's reference serves one task pointer and this one serves the other.
    get_cred(nw);
    // Only a change of effective or filesystem ids, or a capability gain, resets dumpability and
    // the parent-death signal; a changed uid or suid alone does not.
    if (old->euid != nw->euid || old->egid != nw->egid || old->fsuid != nw->fsuid || old->fsgid != nw->fsgid ||
        !cred_cap_issubset(old, nw)) {
        if (task->mm)
            set_dumpable(task->mm, suid_dumpable);
        task->pdeath_signal = 0;
    }
    if (old->fsuid != nw->fsuid)
        key_fsuid_changed(nw);
    if (old->fsgid != nw->fsgid)
        key_fsgid_changed(nw);
    bool user_changed = old->user != nw->user || old->user_ns != nw->user_ns;
    // The new owner is charged before the switch and the old one discharged after it, so the
    // process is counted throughout.
    if (user_changed)
        inc_rlimit_ucounts(nw->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    task->objective_cred = nw;
    task->subjective_cred = nw;
    if (user_changed)
        dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    // One put for each of the two pointers that held the old record.
    put_cred(old);
    put_cred(old);
    return 0;
}

// The task's reference to the old record passes to the caller with the return value. It must go
// back through revert_creds, which restores it without a new get and drops the one taken here.
const cred* override_creds(const cred* nw)
{
    task_struct* t = current;
    const cred* old = t->subjective_cred;
    get_cred(nw);
    t->subjective_cred = nw;
    return old;
}

void revert_creds(const cred* old)
{
    task_struct* t = current;
    const cred* override = t->subjective_cred;
    t->subjective_cred = old;
    put_cred(override);
}

const cred* get_task_cred(task_struct* task)
{
    rcu_read_guard rcu;
    const cred* c;
    // A count of zero means the record is already on its way out, so it must not be revived. The
    // loop reads the pointer again, and also retries when the count changed between the read and
    // the exchange.
    for (;;) {
        c = task->objective_cred;
        BUG_ON(!c);
        auto* mc = const_cast<cred*>(c);
        int v = atomic_read(&mc->usage);
        if (v != 0 && atomic_cmpxchg(&mc->usage, v, v + 1) == v)
            break;
    }
    const_cast<cred*>(c)->free_at_once = 0;
    return c;
}

cred* prepare_kernel_cred(task_struct* daemon)
{
    if (WARN_ON_ONCE(!daemon))
        return nullptr;
    const cred* old = get_task_cred(daemon);
    cred* c = cred_copy_of(old);
    if (!c) {
        put_cred(old);
        return nullptr;
    }
    // cred_copy_of took references on these keys, so they are dropped before the pointers are
    // cleared.
    cred_put_keys(c);
    c->session_keyring = c->process_keyring = c->thread_keyring = c->reqkey_auth = nullptr;
    c->reqkey_default = 1;
    if (!get_ucounts(c->ucounts)) {
        c->ucounts = nullptr;
        put_cred(c);
        put_cred(old);
        return nullptr;
    }
    put_cred(old);
    return c;
}

cred* prepare_exec_creds()
{
    cred* c = prepare_creds();
    if (!c)
        return nullptr;
    key_put(c->thread_keyring);
    c->thread_keyring = nullptr;
    key_put(c->process_keyring);
    c->process_keyring = nullptr;
    // The saved and filesystem ids follow the effective ones, so an earlier saved id does not
    // survive the exec.
    c->fsuid = c->suid = c->euid;
    c->fsgid = c->sgid = c->egid;
    return c;
}

int copy_creds(task_struct* p, unsigned long clone_flags)
{
    // A thread whose parent has no thread keyring shares the parent's record, with one reference
    // for each pointer. Everything else gets a copy.
    if (!p->objective_cred->thread_keyring && (clone_flags & CLONE_THREAD_FLAG)) {
        get_cred(p->objective_cred);
        p->subjective_cred = get_cred(p->objective_cred);
        inc_rlimit_ucounts(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
        return 0;
    }
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER_FLAG) {
        int ret = create_user_ns(nw);
        if (ret < 0) {
            put_cred(nw);
            return ret;
        }
        // create_user_ns comes first because the ucounts lookup is keyed by the record's namespace
        // and uid.
        ret = set_cred_ucounts(nw);
        if (ret < 0) {
            put_cred(nw);
            return ret;
        }
    }
    // A new thread gets a thread keyring of its own if its parent had one;
    // the process keyring stays within the thread group.
    if (nw->thread_keyring) {
        key_put(nw->thread_keyring);
        nw->thread_keyring = nullptr;
        if (clone_flags & CLONE_THREAD_FLAG)
            install_thread_keyring_to_cred(nw);
    }
    if (!(clone_flags & CLONE_THREAD_FLAG)) {
        key_put(nw->process_keyring);
        nw->process_keyring = nullptr;
    }
    nw->free_at_once = 0;
    get_cred(nw);
    p->objective_cred = nw;
    p->subjective_cred = nw;
    inc_rlimit_ucounts(nw->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    return 0;
}

void exit_creds(task_struct* tsk)
{
    const cred* c = tsk->objective_cred;
    // Each pointer is cleared before its put, since __put_cred halts if the record being freed is
    // still one of the current task's.
    tsk->objective_cred = nullptr;
    put_cred(c);
    c = tsk->subjective_cred;
    tsk->subjective_cred = nullptr;
    put_cred(c);
}

cred* cred_alloc_blank()
{
    auto* c = static_cast<cred*>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
    if (c)
        atomic_set(&c->usage, 1);
    return c;
}

int set_cred_ucounts(cred* nw)
{
    ucounts* old = nw->ucounts;
    if (old && old->ns == nw->user_ns && old->uid == nw->uid)
        return 0;
    // The new ucounts is obtained before the old one is released, so a failure leaves the record
    // unchanged.
    ucounts* uc = alloc_ucounts(nw->user_ns, nw->uid);
    if (!uc)
        return -EAGAIN;
    nw->ucounts = uc;
    if (old)
        put_ucounts(old);
    return 0;
}

// Gives an ordering of -1, 0 or 1: fsuid decides first, then fsgid, then the groups. A null list
// sorts first and a shorter one before a longer, so {7} comes before {5, 9}; gids are compared
// only at equal counts.
int cred_fscmp(const cred* a, const cred* b)
{
    if (a == b)
        return 0;
    if (a->fsuid != b->fsuid)
        return a->fsuid < b->fsuid ? -1 : 1;
    if (a->fsgid != b->fsgid)
        return a->fsgid < b->fsgid ? -1 : 1;
    const group_list* ga = a->groups;
    const group_list* gb = b->groups;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->count != gb->count)
        return ga->count < gb->count ? -1 : 1;
    for (int i = 0; i < ga->count; i++) {
        if (ga->gids[i] != gb->gids[i])
            return ga->gids[i] < gb->gids[i] ? -1 : 1;
    }
    return 0;
}

int set_create_files_as(cred* nw, inode* ino)
{
    // Both ids are checked before either is written, so -EINVAL leaves nw untouched. Only the
    // filesystem ids change, and nw must still be private to the caller.
    if (ino->i_uid == INVALID_UID || ino->i_gid == INVALID_GID)
        return -EINVAL;
    nw->fsuid = ino->i_uid;
    nw->fsgid = ino->i_gid;
    return 0;
}

int set_security_override(cred*, u32) { return 0; }
int set_security_override_from_ctx(cred*, const char*) { return -EOPNOTSUPP; }

EXPORT_SYMBOL(abort_creds);
EXPORT_SYMBOL(commit_creds);
EXPORT_SYMBOL(cred_fscmp);
EXPORT_SYMBOL(get_task_cred);
EXPORT_SYMBOL(override_creds);
EXPORT_SYMBOL(prepare_creds);
EXPORT_SYMBOL(prepare_kernel_cred);
EXPORT_SYMBOL(__put_cred);
EXPORT_SYMBOL(revert_creds);
EXPORT_SYMBOL(set_create_files_as);
EXPORT_SYMBOL(set_security_override);
EXPORT_SYMBOL(set_security_override_from_ctx);

}  // namespace orvek
