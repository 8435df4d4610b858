// Supplementary groups: the shared, sorted group list of a credentials
// record, membership tests, and getgroups/setgroups.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/sort.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

// Builds, sorts, installs and searches the reference-counted list of supplementary group ids held
// by a credentials record. sys_setgroups allocates a list, fills it from user memory, sorts it and
// installs it through set_current_groups; the membership tests and sys_getgroups then read it
// through current_cred(). The binary search relies on ascending order, so a list must be sorted
// before it is installed.
constexpr int NGROUPS_MAX = 65536;

// Static storage, so it must never reach groups_free. usage starts at 2, and balanced gets and
// puts therefore never bring it to zero.
group_list boot_groups = {.usage = {2}, .count = 0};

group_list* groups_alloc(int gidsetsize)
{
    // An array size that does not fit 32 bits asks for the largest size,
    // which no allocation satisfies.
    u64 bytes = u64(sizeof(group_list)) + u64(u32(gidsetsize)) * sizeof(kgid_t);
    size_t size = bytes > 0xffffffffull ? size_t(-1) : size_t(bytes);
    auto* gi = static_cast<group_list*>(kvmalloc_node(size, GFP_KERNEL_ACCOUNT, NUMA_NO_NODE));
    if (!gi)
        return nullptr;
    atomic_set(&gi->usage, 1);
    gi->count = gidsetsize;
    return gi;
}

void groups_free(group_list* group_info) { kvfree(group_info); }

int gid_cmp(const void* a, const void* b)
{
    kgid_t l = *static_cast<const kgid_t*>(a);
    kgid_t r = *static_cast<const kgid_t*>(b);
    // Compares instead of subtracting, since the difference of two distant ids need not fit an
    // int.
    return l > r ? 1 : l < r ? -1 : 0;
}

void groups_sort(group_list* group_info)
{
    sort(group_info->gids, size_t(group_info->count), sizeof(kgid_t), gid_cmp, nullptr);
}

// Binary search over the half-open range [left, right). With gids 10, 20, 30 and grp 25, mid 1
// moves left to 2, mid 2 moves right to 2, and the empty range gives 0.
int groups_search(const group_list* group_info, kgid_t grp)
{
    if (!group_info)
        return 0;
    unsigned left = 0, right = unsigned(group_info->count);
    while (left < right) {
        unsigned mid = (left + right) / 2;
        if (grp > group_info->gids[mid])
            left = mid + 1;
        else if (grp < group_info->gids[mid])
            right = mid;
        else
            return 1;
    }
    return 0;
}

void set_groups(cred* new_cred, group_list* group_info)
{
    put_group_info(new_cred->groups);
    // The record takes its own reference; the caller keeps the one it holds and must still drop
    // it.
    get_group_info(group_info);
    new_cred->groups = group_info;
}

int set_current_groups(group_list* group_info)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    set_groups(nw, group_info);
    return commit_creds(nw);
}

int in_group_p(kgid_t grp)
{
    const cred* c = current_cred();
    return grp != c->fsgid ? groups_search(c->groups, grp) : 1;
}

int in_egroup_p(kgid_t grp)
{
    const cred* c = current_cred();
    return grp != c->egid ? groups_search(c->groups, grp) : 1;
}

namespace {

int groups_to_user(u32 __user* list, const group_list* gi)
{
    user_namespace* ns = current_user_ns();
    for (int i = 0; i < gi->count; i++) {
        u32 __user* at = list + i;
        // The address is checked for each element, so a bad one can stop the copy after earlier
        // ids were written. An empty list never touches the user pointer.
        if (reinterpret_cast<unsigned long>(at) > LAST_USER_WORD ||
            put_user(from_kgid_munged(ns, gi->gids[i]), at))
            return -EFAULT;
    }
    return 0;
}

int groups_from_user(group_list* gi, const u32 __user* list)
{
    user_namespace* ns = current_user_ns();
    for (int i = 0; i < gi->count; i++) {
        const u32 __user* at = list + i;
        u32 gid = 0;
        if (reinterpret_cast<unsigned long>(at) > LAST_USER_WORD || get_user(gid, at))
            return -EFAULT;
        kgid_t kgid = make_kgid(ns, gid);
        if (!gid_valid(kgid))
            return -EINVAL;
        gi->gids[i] = kgid;
    }
    return 0;
}

}  // namespace

long sys_getgroups(pt_regs* regs)
{
    int gidsetsize = int(syscall_arg(regs, 0));
    auto* list = reinterpret_cast<u32 __user*>(syscall_arg(regs, 1));
    if (gidsetsize < 0)
        return -EINVAL;
    const group_list* gi = current_cred()->groups;
    int i = gi->count;
    // Size 0 only asks for the count. With three groups, size 2 gives -EINVAL and size 10 writes
    // three ids and returns 3.
    if (gidsetsize) {
        if (i > gidsetsize)
            return -EINVAL;
        if (groups_to_user(list, gi))
            return -EFAULT;
    }
    return i;
}

long sys_setgroups(pt_regs* regs)
{
    unsigned gidsetsize = unsigned(syscall_arg(regs, 0));
    auto* list = reinterpret_cast<const u32 __user*>(syscall_arg(regs, 1));
    user_namespace* ns = current_user_ns();
    if (!(ns_capable_setid(ns, CAP_SETGID) && userns_may_setgroups(ns)))
        return -EPERM;
    // The count is unsigned, so -1 arrives as 4294967295 and is refused here.
    if (gidsetsize > unsigned(NGROUPS_MAX))
        return -EINVAL;
    group_list* gi = groups_alloc(int(gidsetsize));
    if (!gi)
        return -ENOMEM;
    int retval = groups_from_user(gi, list);
    if (retval) {
        put_group_info(gi);
        return retval;
    }
    groups_sort(gi);
    retval = set_current_groups(gi);
    // Drops the reference from groups_alloc, whether or not the list was installed.
    put_group_info(gi);
    return retval;
}

EXPORT_SYMBOL(groups_alloc);
EXPORT_SYMBOL(groups_free);
EXPORT_SYMBOL(groups_sort);
EXPORT_SYMBOL(in_egroup_p);
EXPORT_SYMBOL(in_group_p);
EXPORT_SYMBOL(set_current_groups);
EXPORT_SYMBOL(set_groups);

}  // namespace orvek
