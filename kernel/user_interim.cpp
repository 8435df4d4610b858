// TODO(interim): the boot user, user namespace, accounting record and group
// list, the reference operations the credential rules use, the signal
// accounting and the identity id mapping, until
// per-user accounting, supplementary groups and user namespaces exist. Every
// credential counts against the boot user's one accounting record.
#include <orvek/cred.h>

namespace orvek {

user_struct root_user_record = {.__count = {{1}}, .uid = 0};
user_namespace init_user_ns = {.ns_count = {{1}},
                               .parent = nullptr,
                               .owner = 0,
                               .level = 0,
                               .uid_map = {0, 0, 0xffffffff},
                               .gid_map = {0, 0, 0xffffffff}};
ucounts boot_ucounts = {.count = {1}, .ns = &init_user_ns, .uid = 0, .nproc = {1}};
group_info boot_groups = {.usage = {1}, .ngroups = 0};

ucounts* get_ucounts(ucounts* uc)
{
    int v = atomic_read(&uc->count);
    if (v <= 0 || v == 0x7fffffff)
        return nullptr;
    atomic_inc(&uc->count);
    return uc;
}

void put_ucounts(ucounts* uc) { atomic_dec(&uc->count); }

ucounts* alloc_ucounts(user_namespace* ns, kuid_t uid)
{
    if (ns != boot_ucounts.ns || uid != boot_ucounts.uid)
        return nullptr;
    return get_ucounts(&boot_ucounts);
}

void inc_rlimit_ucounts_nproc(ucounts* uc, long v) { atomic_add(int(v), &uc->nproc); }
long ucounts_nproc(const ucounts* uc) { return atomic_read(&uc->nproc); }

long inc_rlimit_get_ucounts(ucounts* uc, int type)
{
    if (type != UCOUNT_RLIMIT_SIGPENDING || !get_ucounts(uc))
        return 0;
    return atomic_inc_return(&uc->sigpending);
}

void dec_rlimit_put_ucounts(ucounts* uc, int type)
{
    if (type == UCOUNT_RLIMIT_SIGPENDING)
        atomic_dec(&uc->sigpending);
    put_ucounts(uc);
}

u32 from_kuid_munged(user_namespace* ns, kuid_t uid)
{
    u32 id = from_kuid(ns, uid);
    return id == u32(-1) ? OVERFLOW_UID : id;
}

void free_uid(user_struct* u)
{
    if (u)
        refcount_dec(&u->__count);
}
void put_user_ns(user_namespace* ns) { refcount_dec(&ns->ns_count); }
void put_group_info(group_info* gi)
{
    if (gi)
        atomic_dec(&gi->usage);
}

}  // namespace orvek
