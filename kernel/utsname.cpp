// UTS namespaces: the initial one, copies for CLONE_NEWUTS, joining by
// setns, and the uname, sethostname and setdomainname calls.
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/nsproxy.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/rwsem.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/utsname.h>

namespace orvek {

// A task reaches its names through its nsproxy. utsname() returns a bare pointer into that record,
// so the code here reads and writes names under uts_names_lock, one lock for all namespaces. The
// system calls pass names through a stack buffer, so user memory is touched only while the lock is
// free. copy_utsname and utsns_install decide which record a task uses, and references keep it
// alive. uts_ns_init must run before the first CLONE_NEWUTS copy, which allocates from its cache.
constexpr unsigned PROC_UTS_INIT_INO = 0xeffffffe;

uts_namespace init_uts_ns = {
    .name = {.sysname = "Orvek",
             .nodename = "(none)",
             .release = "6.6.159",
             .version = "#0 Wed Mar 20 15:05:07 2024",
             .machine = "ppc",
             .domainname = "(none)"},
    .user_ns = &init_user_ns,
    .ns_base = {.ops = &utsns_operations, .inum = PROC_UTS_INIT_INO, .count = {{2}}},
};

DECLARE_RWSEM(uts_names_lock);

namespace {

constinit kmem_cache* uts_ns_cache = nullptr;

// override_release parses this constant and not the namespace's own field, so it has to stay the
// same text as the release in init_uts_ns.
constexpr char UTS_RELEASE[] = "6.6.159";
constexpr unsigned PER_32BIT = 0x0008;
constexpr unsigned UNAME26 = 0x0020000;

uts_namespace* to_uts_ns(ns_common* ns) { return container_of(ns, uts_namespace, ns_base); }

}  // namespace

void uts_ns_init()
{
    if (!uts_ns_cache)
        // Only the name record may be copied to or from user space.
        uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(uts_namespace), 0,
                                                  SLAB_PANIC | SLAB_ACCOUNT, offsetof(uts_namespace, name),
                                                  sizeof(new_utsname), nullptr);
}

new_utsname* utsname() { return &current->nsproxy->uts_ns->name; }

// Returns a record with one reference for the caller, or an ERR_PTR. Without CLONE_NEWUTS that is
// old_ns itself with its count raised; with it, a new record whose names start as a copy and then
// change independently.
uts_namespace* copy_utsname(unsigned long flags, user_namespace* user_ns, uts_namespace* old_ns)
{
    BUG_ON(!old_ns);
    get_uts_ns(old_ns);
    if (!(flags & CLONE_NEWUTS))
        return old_ns;
    uts_namespace* new_ns;
    ucounts* uc = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
    if (!uc) {
        new_ns = ERR_PTR<uts_namespace>(-ENOSPC);
    } else {
        new_ns = static_cast<uts_namespace*>(kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL));
        int err = new_ns ? proc_alloc_inum(&new_ns->ns_base.inum) : -ENOMEM;
        if (err) {
            if (new_ns)
                kmem_cache_free(uts_ns_cache, new_ns);
            dec_ucount(uc, UCOUNT_UTS_NAMESPACES);
            new_ns = ERR_PTR<uts_namespace>(err);
        } else {
            refcount_set(&new_ns->ns_base.count, 1);
            new_ns->ucounts = uc;
            new_ns->ns_base.ops = &utsns_operations;
            // Without the lock the copy could catch set_uts_field between its memcpy and its
            // memset and hold a mix of two names.
            rwsem_read_guard guard(&uts_names_lock);
            memcpy(&new_ns->name, &old_ns->name, sizeof(new_ns->name));
            new_ns->user_ns = get_user_ns(user_ns);
        }
    }
    // Drops the reference taken on entry, after success and failure alike; it kept old_ns alive
    // during the copy.
    put_uts_ns(old_ns);
    return new_ns;
}

void free_uts_ns(uts_namespace* ns)
{
    // Gives back what copy_utsname acquired. The object itself goes last because the calls before
    // it still read its fields.
    dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->ns_base.inum);
    kmem_cache_free(uts_ns_cache, ns);
}

namespace {

ns_common* utsns_get(task_struct* task)
{
    nsproxy* nsp = task->nsproxy;
    if (!nsp)
        return nullptr;
    get_uts_ns(nsp->uts_ns);
    return &nsp->uts_ns->ns_base;
}

void utsns_put(ns_common* ns) { put_uts_ns(to_uts_ns(ns)); }

int utsns_install(nsset* nss, ns_common* new_ns)
{
    uts_namespace* ns = to_uts_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nss->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The get comes before the put: if ns is already the installed namespace, dropping first could
    // release its last reference.
    get_uts_ns(ns);
    put_uts_ns(nss->nsproxy->uts_ns);
    nss->nsproxy->uts_ns = ns;
    return 0;
}

user_namespace* utsns_owner(ns_common* ns) { return to_uts_ns(ns)->user_ns; }

}  // namespace

const proc_ns_operations utsns_operations = {
    .name = "uts",
    .type = int(CLONE_NEWUTS),
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .owner = utsns_owner,
};

// ---- uname and the host and domain names ------------------------------------

namespace {

// Under UNAME26 the release reads as a 2.6 one, for programs that parse
// only that series: "2.6.<60 + minor>" and whatever follows the first three
// numbers.
unsigned long override_release(char __user* release, size_t len)
{
    if (!(current->personality & UNAME26))
        return 0;
    const char* rest = UTS_RELEASE;
    unsigned minor = 0;
    int ndots = 0;
    size_t i;
    for (i = 0; rest[i]; i++) {
        char c = rest[i];
        if (c == '.') {
            if (++ndots >= 3)
                break;
        } else if (c < '0' || c > '9') {
            break;
        } else if (ndots == 1) {
            // Only digits between the first and second dot build the minor. For "6.6.159" it
            // becomes 6 and the scan ends at the terminator with i = 7, giving "2.6.66"; a suffix
            // such as "-rc1" would be kept.
            minor = minor * 10 + unsigned(c - '0');
        }
    }
    char buf[65] = {};
    size_t n = len < sizeof(buf) ? len : sizeof(buf);
    snprintf(buf, n, "2.6.%u%s", minor + 60, rest + i);
    return copy_to_user(release, buf, strlen(buf) + 1);
}

bool copy_machine_override(char __user* machine)
{
    if ((current->personality & 0xff) != PER_32BIT)
        return true;
    // Five characters and the literal's own terminator make six bytes, so a longer name of up to
    // five characters is fully overwritten.
    return copy_to_user(machine, "ppc\0\0", 6) == 0;
}

}  // namespace

namespace {

// The names as the caller's namespace holds them, copied out whole in one of
// the two layouts that start with the same fields, then the release and
// machine overrides of the caller's personality.
template <typename Names>
long copy_names_out(Names __user* name)
{
    Names tmp;
    {
        rwsem_read_guard guard(&uts_names_lock);
        memcpy(&tmp, utsname(), sizeof(tmp));
    }
    if (copy_to_user(name, &tmp, sizeof(tmp)))
        return -EFAULT;
    // The overrides rewrite fields that the whole copy has just stored, so they have to come after
    // it.
    if (override_release(name->release, sizeof(name->release)))
        return -EFAULT;
    if (!copy_machine_override(name->machine))
        return -EFAULT;
    return 0;
}

}  // namespace

long sys_newuname(pt_regs* regs)
{
    return copy_names_out(reinterpret_cast<new_utsname __user*>(syscall_arg(regs, 0)));
}

long sys_uname(pt_regs* regs)
{
    auto* name = reinterpret_cast<old_utsname __user*>(syscall_arg(regs, 0));
    if (!name)
        return -EFAULT;
    return copy_names_out(name);
}

long sys_olduname(pt_regs* regs)
{
    auto* name = reinterpret_cast<oldold_utsname __user*>(syscall_arg(regs, 0));
    if (!name)
        return -EFAULT;
    oldold_utsname tmp;
    // Zeroes whatever the five short copies do not fill, so that no stale stack bytes reach user
    // space.
    memset(&tmp, 0, sizeof(tmp));
    {
        rwsem_read_guard guard(&uts_names_lock);
        new_utsname* u = utsname();
        memcpy(tmp.sysname, u->sysname, __OLD_UTS_LEN);
        memcpy(tmp.nodename, u->nodename, __OLD_UTS_LEN);
        memcpy(tmp.release, u->release, __OLD_UTS_LEN);
        memcpy(tmp.version, u->version, __OLD_UTS_LEN);
        memcpy(tmp.machine, u->machine, __OLD_UTS_LEN);
    }
    if (copy_to_user(name, &tmp, sizeof(tmp)))
        return -EFAULT;
    if (!copy_machine_override(name->machine))
        return -EFAULT;
    if (override_release(name->release, sizeof(name->release)))
        return -EFAULT;
    return 0;
}

namespace {

long set_uts_field(pt_regs* regs, size_t offset, uts_proc proc)
{
    auto* name = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    unsigned long len = syscall_arg(regs, 1);
    if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // len is unsigned, so a negative length from user space arrives as a huge value and is refused
    // here too.
    if (len > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    if (copy_from_user(tmp, name, len))
        return -EFAULT;
    add_device_randomness(tmp, len);
    rwsem_write_guard guard(&uts_names_lock);
    char* field = reinterpret_cast<char*>(utsname()) + offset;
    memcpy(field, tmp, len);
    // Clears the rest of the field, terminator included, so no tail of a longer old name remains.
    // At len == __NEW_UTS_LEN exactly one byte is cleared; a length of 0 empties the name.
    memset(field + len, 0, __NEW_UTS_LEN + 1 - len);
    uts_proc_notify(proc);
    return 0;
}

}  // namespace

long sys_sethostname(pt_regs* regs)
{
    return set_uts_field(regs, __builtin_offsetof(new_utsname, nodename), UTS_PROC_HOSTNAME);
}

long sys_setdomainname(pt_regs* regs)
{
    return set_uts_field(regs, __builtin_offsetof(new_utsname, domainname), UTS_PROC_DOMAINNAME);
}

EXPORT_SYMBOL(init_uts_ns);

}  // namespace orvek
