// User namespaces: creation, freeing, the id maps with their translation,
// map writing and reading, the set-groups switch and the namespace
// operations used by setns.
#include <orvek/bsearch.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs_struct.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/mnt_namespace.h>
#include <orvek/key.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/nsproxy.h>
#include <orvek/proc_fs.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/uaccess.h>

namespace orvek {

// Translates user, group and project ids between user namespaces and the kernel, and creates,
// joins and frees those namespaces. Each id map is a list of extents pairing an inner range with
// an outer one. It starts empty, is filled by one successful write to its proc file, and does not
// change after that, so lookups read it without a lock. Outer ids are stored as kernel ids, so one
// lookup is enough at any nesting depth. user_ns_state_lock orders map writes against the
// set-groups switch. A namespace holds a reference on its parent, which free_user_ns drops as it
// walks upwards.
int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;
int fs_overflowuid = DEFAULT_OVERFLOWUID;
int fs_overflowgid = DEFAULT_OVERFLOWGID;

constexpr unsigned PROC_USER_INIT_INO = 0xeffffffd;

// The identity maps cover ids 0 to 4294967294. The last value, 4294967295, is u32(-1), which the
// lookups return for "not mapped", so it must stay outside every extent. No parent is set here, so
// map_file_opener_ok refuses writes to these maps.
user_namespace init_user_ns = {
    .uid_map = {.extent_count = 1, .inline_extents = {{0, 0, 4294967295u}}},
    .gid_map = {.extent_count = 1, .inline_extents = {{0, 0, 4294967295u}}},
    .projid_map = {.extent_count = 1, .inline_extents = {{0, 0, 4294967295u}}},
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ns_base = {.ops = &userns_operations, .inum = PROC_USER_INIT_INO, .count = {{3}}},
    .flags = USERNS_INIT_FLAGS,
    .parent_could_setfcap = false,
    .keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
    .keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
    .free_work = {},
    .sysctl_set = {},
    .ucount_max = {},
    .rlimit_max = {},
};

namespace {

constinit kmem_cache* user_ns_cachep = nullptr;
// Held while a map is checked and installed, while the set-groups flag is tested or changed, and
// while a new namespace copies its parent's flags. Id lookups do not take it.
DEFINE_MUTEX(user_ns_state_lock);

constexpr int MAX_USER_NS_LEVEL = 32;
constexpr u32 ID_MAX = 4294967295u;

// ---- Lookups ---------------------------------------------------------------

struct idmap_key {
    bool map_up;  // kernel id to inner id
    u32 id;
    u32 count;
};

// Compares a whole id range with an extent for bsearch. Only a range that lies fully inside the
// extent matches. With an extent of first 1000 and length 10, ids 1005 to 1014 pass the last id
// 1009, so the result is 1 and the search moves right. Extents of one map do not overlap, so no
// other extent can hold that range and the search ends with null.
int cmp_map_id(const void* k, const void* e)
{
    auto* key = static_cast<const idmap_key*>(k);
    auto* el = static_cast<const id_extent*>(e);
    u32 first = key->map_up ? el->outer_first : el->inner_first;
    u32 last = first + el->length - 1;
    // Inclusive end of the range. If the sum wraps, id2 falls below id and the range cannot match
    // an extent that id lies in.
    u32 id2 = key->id + key->count - 1;
    if (key->id >= first && key->id <= last && id2 >= first && id2 <= last)
        return 0;
    if (key->id < first || id2 < first)
        return -1;
    return 1;
}

// Linear search for the small maps, whose extents sit inside id_map in the order they were
// written. Both ends of the range must lie in the same extent; a range spread over two adjacent
// extents is not found.
const id_extent* map_id_range_down_base(unsigned extents, const id_map* map, u32 id, u32 count)
{
    u32 id2 = id + count - 1;
    for (unsigned idx = 0; idx < extents; idx++) {
        const id_extent* e = &map->inline_extents[idx];
        u32 first = e->inner_first;
        u32 last = first + e->length - 1;
        if (id >= first && id <= last && id2 >= first && id2 <= last)
            return e;
    }
    return nullptr;
}

// Whether id lies in the outer range of e.
inline bool outer_holds(const id_extent* e, u32 id)
{
    u32 first = e->outer_first;
    u32 last = first + e->length - 1;
    return id >= first && id <= last;
}

const id_extent* map_id_up_base(unsigned extents, const id_map* map, u32 id)
{
    for (unsigned idx = 0; idx < extents; idx++) {
        const id_extent* e = &map->inline_extents[idx];
        if (outer_holds(e, id))
            return e;
    }
    return nullptr;
}

// Binary search for maps above the inline limit. It relies on sort_idmaps: by_inner is ordered by
// inner_first and by_outer by outer_first, and the array picked must agree with map_up in the key.
const id_extent* map_id_max(unsigned extents, const id_map* map, bool up, u32 id, u32 count)
{
    idmap_key key = {.map_up = up, .id = id, .count = count};
    return static_cast<const id_extent*>(
        bsearch(&key, up ? map->by_outer : map->by_inner, extents, sizeof(id_extent), cmp_map_id));
}

}  // namespace

// Translates the start of an inner range to a kernel id, or gives u32(-1) unless one extent holds
// the whole range. With inner 0, outer 100000 and length 65536, id 1000 becomes 101000, while id
// 65530 with count 10 fails because it ends at 65539.
u32 map_id_range_down(id_map* map, u32 id, u32 count)
{
    // The count decides which storage is valid, so it is read once and before any extent;
    // write_id_map stores in the opposite order. A reader sees either 0, which maps nothing, or a
    // complete map.
    unsigned extents = READ_ONCE(map->extent_count);
    barrier();  // one CPU: the compiler is the only reorderer
    const id_extent* e = extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? map_id_range_down_base(extents, map, id, count)
                                                                  : map_id_max(extents, map, false, id, count);
    return e ? id - e->inner_first + e->outer_first : u32(-1);
}

namespace {

// id through the extent that holds it (none: -1).
inline u32 mapped_up(const id_extent* e, u32 id) { return e ? id - e->outer_first + e->inner_first : u32(-1); }

// map_id_up for a map other than one of a single extent.
[[gnu::noinline]] u32 map_id_up_extents(unsigned extents, const id_map* map, u32 id)
{
    return mapped_up(extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? map_id_up_base(extents, map, id)
                                                             : map_id_max(extents, map, true, id, 1),
                     id);
}

// map_id_up in the caller's frame. A map of one extent (the initial
// namespace's identity map) is tested in line, any other out of line.
[[gnu::always_inline]] inline u32 map_id_up_inline(const id_map* map, u32 id)
{
    unsigned extents = READ_ONCE(map->extent_count);
    barrier();  // one CPU: the compiler is the only reorderer
    if (extents != 1)
        return map_id_up_extents(extents, map, id);
    const id_extent* e = &map->inline_extents[0];
    return mapped_up(outer_holds(e, id) ? e : nullptr, id);
}

}  // namespace

// Reverse of map_id_range_down for a single id: with inner 0, outer 100000 and length 65536,
// kernel id 101000 gives 1000, and 99999 gives u32(-1).
u32 map_id_up(id_map* map, u32 id) { return map_id_up_inline(map, id); }

kuid_t make_kuid(user_namespace* ns, u32 uid) { return map_id_range_down(&ns->uid_map, uid, 1); }
kgid_t make_kgid(user_namespace* ns, u32 gid) { return map_id_range_down(&ns->gid_map, gid, 1); }
kprojid_t make_kprojid(user_namespace* ns, u32 projid) { return map_id_range_down(&ns->projid_map, projid, 1); }
u32 from_kuid(user_namespace* ns, kuid_t kuid) { return map_id_up(&ns->uid_map, kuid); }
u32 from_kgid(user_namespace* ns, kgid_t kgid) { return map_id_up(&ns->gid_map, kgid); }
u32 from_kprojid(user_namespace* ns, kprojid_t kprojid) { return map_id_up(&ns->projid_map, kprojid); }

// In line: every signal sent records its sender's uid.
u32 from_kuid_munged(user_namespace* ns, kuid_t kuid)
{
    u32 uid = map_id_up_inline(&ns->uid_map, kuid);
    // The munged forms replace "not mapped" with the overflow id, for callers that must report
    // some id. Code that has to tell whether an id is mapped needs from_kuid, since an overflow
    // result may also be a genuinely mapped id.
    return uid == u32(-1) ? u32(overflowuid) : uid;
}
u32 from_kgid_munged(user_namespace* ns, kgid_t kgid)
{
    u32 gid = from_kgid(ns, kgid);
    return gid == u32(-1) ? u32(overflowgid) : gid;
}
u32 from_kprojid_munged(user_namespace* ns, kprojid_t kprojid)
{
    u32 projid = from_kprojid(ns, kprojid);
    return projid == u32(-1) ? OVERFLOW_PROJID : projid;
}

// ---- Creation and freeing --------------------------------------------------

namespace {

// Gives prepared creds every capability in their (new) namespace.
void set_cred_user_ns(cred* c, user_namespace* user_ns)
{
    c->securebits = 0;
    c->cap_inheritable = 0;
    c->cap_permitted = CAP_FULL_SET;
    c->cap_effective = CAP_FULL_SET;
    c->cap_ambient = 0;
    c->cap_bounding = CAP_FULL_SET;
    // Request-key authorisations are not carried into the namespace.
    key_put(c->reqkey_auth);
    c->reqkey_auth = nullptr;
    // The old pointer is overwritten without dropping its reference. create_user_ns relies on this
    // to hand the reference to the new namespace's parent field, while userns_install drops it
    // beforehand.
    c->user_ns = user_ns;
}

// Limits are kept as signed ints, so larger values saturate: 4294967295 becomes 2147483647 instead
// of turning negative.
int clamp_rlimit(u32 v) { return v > 0x7fffffffu ? 0x7fffffff : int(v); }

void free_id_map_arrays(id_map* map)
{
    // Only maps above the inline limit own separate arrays. For smaller ones the pointers carry no
    // meaning and must not be freed.
    if (map->extent_count > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(map->by_inner);
        kfree(map->by_outer);
    }
}

// Frees a namespace whose last reference is gone, then drops its reference on the parent and goes
// on with the parent if that was the last one too. The loop handles a long chain of ancestors
// without recursion.
void free_user_ns(work_struct* work)
{
    user_namespace* ns = container_of(work, user_namespace, free_work);
    user_namespace* parent;
    do {
        // The accounting record and the parent are read out first, because both are still needed
        // after ns has been freed.
        ucounts* uc = ns->creator_ucounts;
        parent = ns->parent;
        free_id_map_arrays(&ns->gid_map);
        free_id_map_arrays(&ns->uid_map);
        free_id_map_arrays(&ns->projid_map);
        retire_userns_sysctls(ns);
        key_free_user_ns(ns);
        proc_free_inum(ns->ns_base.inum);
        kmem_cache_free(user_ns_cachep, ns);
        dec_ucount(uc, UCOUNT_USER_NAMESPACES);
        ns = parent;
    } while (refcount_dec_and_test(&parent->ns_base.count));
}

}  // namespace

// The freeing runs later from the work queue, not in the context of whoever dropped the last
// reference. free_work must have been set up by INIT_WORK in create_user_ns.
void __put_user_ns(user_namespace* ns) { schedule_work(&ns->free_work); }

// Creates a child of new_cred's namespace and moves new_cred into it with full capabilities there.
// new_cred must be a private, prepared copy, as it is changed in place. On failure it is left
// untouched, and the count taken on the owner's record is given back.
int create_user_ns(cred* new_cred)
{
    user_namespace* parent_ns = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;
    // The test is on the parent's level, so a parent at level 32 still gets a child at level 33,
    // and a parent at level 33 is refused.
    if (parent_ns->level > MAX_USER_NS_LEVEL)
        return -ENOSPC;
    // Charged before anything is allocated, so that the limit holds from the start. Every later
    // failure must leave through fail_dec to undo it; on success free_user_ns does so at the end
    // of the namespace's life.
    ucounts* uc = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
    if (!uc)
        return -ENOSPC;
    int ret;
    // A chrooted caller could escape its root through the new namespace's
    // mount rights.
    ret = -EPERM;
    if (current_chrooted())
        goto fail_dec;
    // The creator's ids must have a meaning in the parent, since they become the owner and group
    // of the new namespace.
    if (from_kuid(parent_ns, owner) == u32(-1) || from_kgid(parent_ns, group) == u32(-1))
        goto fail_dec;
    {
        ret = -ENOMEM;
        // Zeroed memory gives all three maps an extent count of 0. Until its maps are written, the
        // namespace maps no id at all.
        auto* ns = static_cast<user_namespace*>(kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL));
        if (!ns)
            goto fail_dec;
        // Recorded now because set_cred_user_ns later replaces cap_effective with the full set.
        // new_idmap_permitted needs the earlier answer when an opener inside the namespace maps
        // the parent's id 0.
        ns->parent_could_setfcap = (new_cred->cap_effective & cap_to_mask(CAP_SETFCAP)) != 0;
        ret = proc_alloc_inum(&ns->ns_base.inum);
        if (ret) {
            kmem_cache_free(user_ns_cachep, ns);
            goto fail_dec;
        }
        ns->ns_base.ops = &userns_operations;
        refcount_set(&ns->ns_base.count, 1);
        // Takes over the reference that new_cred held on the parent, so no extra one is taken
        // here.
        ns->parent = parent_ns;
        ns->level = parent_ns->level + 1;
        ns->owner = owner;
        ns->group = group;
        INIT_WORK(&ns->free_work, free_user_ns);
        for (int i = 0; i < UCOUNT_COUNTS; i++)
            ns->ucount_max[i] = 0x7fffffff;
        const u32(*rl)[2] = current->signal->rlimits;
        // The caller's current limits become ceilings for the namespace. A caller whose real uid
        // is the global root gets the largest value for the process count only.
        ns->rlimit_max[UCOUNT_RLIMIT_NPROC] =
            current_cred()->uid == GLOBAL_ROOT_UID ? 0x7fffffff
                : clamp_rlimit(rl[RLIMIT_NPROC_INDEX][0]);
        ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = clamp_rlimit(rl[RLIMIT_MSGQUEUE_INDEX][0]);
        ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = clamp_rlimit(rl[RLIMIT_SIGPENDING_INDEX][0]);
        ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = clamp_rlimit(rl[RLIMIT_MEMLOCK_INDEX][0]);
        ns->creator_ucounts = uc;
        {
            mutex_guard guard(&user_ns_state_lock);
            // Inheriting the flags carries a denied set-groups switch down to the child, which
            // therefore cannot regain it by nesting.
            ns->flags = parent_ns->flags;
        }
        INIT_LIST_HEAD(&ns->keyring_name_list);
        init_rwsem(&ns->keyring_sem);
        // The last step that can fail, so the error path has only the inode number, the memory and
        // the count to undo. new_cred is changed after it.
        if (!setup_userns_sysctls(ns)) {
            proc_free_inum(ns->ns_base.inum);
            kmem_cache_free(user_ns_cachep, ns);
            ret = -ENOMEM;
            goto fail_dec;
        }
        set_cred_user_ns(new_cred, ns);
        return 0;
    }
fail_dec:
    dec_ucount(uc, UCOUNT_USER_NAMESPACES);
    return ret;
}

// Without CLONE_NEWUSER this succeeds and leaves *new_cred unwritten, so the caller must
// initialise it. On success the caller owns the new credentials; on failure they have been
// released.
int unshare_userns(unsigned long unshare_flags, cred** new_cred)
{
    if (!(unshare_flags & CLONE_NEWUSER))
        return 0;
    cred* c = prepare_creds();
    if (!c)
        return -ENOMEM;
    int err = create_user_ns(c);
    if (err) {
        put_cred(c);
        return err;
    }
    *new_cred = c;
    return 0;
}

// Climbs from child to ancestor's level and compares once. From level 3 to an ancestor at level 1
// that is two steps. A namespace counts as inside itself, and a child above the ancestor's level
// gives false at once. The level test also keeps the walk from passing the root at level 0.
bool in_userns(const user_namespace* ancestor, const user_namespace* child)
{
    const user_namespace* ns;
    for (ns = child; ns->level > ancestor->level; ns = ns->parent)
        ;
    return ns == ancestor;
}

bool current_in_userns(const user_namespace* target_ns) { return in_userns(target_ns, current_user_ns()); }

bool userns_may_setgroups(const user_namespace* ns)
{
    mutex_guard guard(&user_ns_state_lock);
    // The gid map must be written first, so a group list cannot hold
    // unmapped gids, and the switch must still allow it.
    return ns->gid_map.extent_count != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

void user_namespaces_init()
{
    // May be called more than once: the cache is created only the first time, so the initcall does
    // nothing if it was set up earlier.
    if (!user_ns_cachep)
        user_ns_cachep = kmem_cache_create("user_namespace", sizeof(user_namespace), 4, SLAB_PANIC | SLAB_ACCOUNT,
                                           nullptr);
}

namespace {

__init int user_namespaces_initcall()
{
    user_namespaces_init();
    return 0;
}
subsys_initcall(user_namespaces_initcall);

}  // namespace

// ---- Map reading -----------------------------------------------------------

namespace {

// Gives the extent at a read position, or null past the end, which ends the listing. With one
// extent, position 0 yields it and position 1 yields null. Large maps are listed in by_inner
// order, so sorted by inner id, and small ones in the order written.
const id_extent* extent_at(const id_map* map, loff_t pos)
{
    unsigned extents = map->extent_count;
    barrier();  // one CPU: the compiler is the only reorderer
    if (pos < 0 || u64(pos) >= extents)
        return nullptr;
    return extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->inline_extents[pos] : &map->by_inner[pos];
}

map_seq_private* seq_priv(seq_file* m) { return static_cast<map_seq_private*>(m->private_); }

// The namespace outer ids are shown in: the reader's, or the parent when the
// reader looks at its own namespace.
user_namespace* show_ns(seq_file* m)
{
    map_seq_private* p = seq_priv(m);
    user_namespace* lower = p->reader_ns;
    if (lower == p->ns && lower->parent)
        lower = lower->parent;
    return lower;
}

void* uid_m_start(seq_file* m, loff_t* pos) { return const_cast<id_extent*>(extent_at(&seq_priv(m)->ns->uid_map, *pos)); }
void* gid_m_start(seq_file* m, loff_t* pos) { return const_cast<id_extent*>(extent_at(&seq_priv(m)->ns->gid_map, *pos)); }
void* projid_m_start(seq_file* m, loff_t* pos)
{
    return const_cast<id_extent*>(extent_at(&seq_priv(m)->ns->projid_map, *pos));
}

void m_stop(seq_file*, void*) {}

// The start function is a template argument, so the three maps share one step: advance the
// position and look it up afresh.
template <void* (*Start)(seq_file*, loff_t*)>
void* m_next(seq_file* m, void*, loff_t* pos)
{
    (*pos)++;
    return Start(m, pos);
}

int uid_m_show(seq_file* m, void* v)
{
    auto* e = static_cast<id_extent*>(v);
    seq_printf(m, "%10u %10u %10u\n", e->inner_first, from_kuid(show_ns(m), e->outer_first), e->length);
    return 0;
}
int gid_m_show(seq_file* m, void* v)
{
    auto* e = static_cast<id_extent*>(v);
    seq_printf(m, "%10u %10u %10u\n", e->inner_first, from_kgid(show_ns(m), e->outer_first), e->length);
    return 0;
}
int projid_m_show(seq_file* m, void* v)
{
    auto* e = static_cast<id_extent*>(v);
    seq_printf(m, "%10u %10u %10u\n", e->inner_first, from_kprojid(show_ns(m), e->outer_first), e->length);
    return 0;
}

}  // namespace

const seq_operations proc_uid_seq_operations = {
    .start = uid_m_start, .stop = m_stop, .next = m_next<uid_m_start>, .show = uid_m_show};
const seq_operations proc_gid_seq_operations = {
    .start = gid_m_start, .stop = m_stop, .next = m_next<gid_m_start>, .show = gid_m_show};
const seq_operations proc_projid_seq_operations = {
    .start = projid_m_start, .stop = m_stop, .next = m_next<projid_m_start>, .show = projid_m_show};

// ---- Map writing -----------------------------------------------------------

namespace {

// Checks both sides of the new extent against those already parsed. Overlap on the inner side
// would make the downward lookup ambiguous, and on the outer side the upward one. Inner ranges 0
// to 9 and 5 to 14 clash because 5 <= 9 and 14 >= 0. The array is still unsorted here, so every
// entry is compared.
bool mappings_overlap(const id_map* map, const id_extent* extent)
{
    u32 upper_first = extent->inner_first, upper_last = upper_first + extent->length - 1;
    u32 lower_first = extent->outer_first, lower_last = lower_first + extent->length - 1;
    for (unsigned idx = 0; idx < map->extent_count; idx++) {
        const id_extent* prev = map->extent_count <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->inline_extents[idx]
                                                                                    : &map->by_inner[idx];
        u32 pf = prev->inner_first, pl = pf + prev->length - 1;
        if (upper_first <= pl && upper_last >= pf)
            return true;
        pf = prev->outer_first;
        pl = pf + prev->length - 1;
        if (lower_first <= pl && lower_last >= pf)
            return true;
    }
    return false;
}

int insert_extent(id_map* map, const id_extent* extent)
{
    // The inline room is full, so the extents move to an array sized for the largest map. They are
    // copied out before the pointers are set, which keeps the order right even where both share
    // storage. by_outer is cleared so that an error before sort_idmaps can pass it to kfree. If
    // the allocation fails, the count still marks the map as inline.
    if (map->extent_count == UID_GID_MAP_MAX_BASE_EXTENTS) {
        auto* elem = static_cast<id_extent*>(kmalloc_array(UID_GID_MAP_MAX_EXTENTS, sizeof(id_extent), GFP_KERNEL));
        if (!elem)
            return -ENOMEM;
        memcpy(elem, map->inline_extents, sizeof(map->inline_extents));
        map->by_inner = elem;
        map->by_outer = nullptr;
    }
    id_extent* dest = map->extent_count < UID_GID_MAP_MAX_BASE_EXTENTS ? &map->inline_extents[map->extent_count]
                                                                         : &map->by_inner[map->extent_count];
    *dest = *extent;
    map->extent_count++;
    return 0;
}

int cmp_extents_forward(const void* a, const void* b)
{
    auto* e1 = static_cast<const id_extent*>(a);
    auto* e2 = static_cast<const id_extent*>(b);
    return e1->inner_first < e2->inner_first ? -1 : e1->inner_first > e2->inner_first ? 1 : 0;
}

int cmp_extents_reverse(const void* a, const void* b)
{
    auto* e1 = static_cast<const id_extent*>(a);
    auto* e2 = static_cast<const id_extent*>(b);
    return e1->outer_first < e2->outer_first ? -1 : e1->outer_first > e2->outer_first ? 1 : 0;
}

// Builds the two sorted arrays that map_id_max searches. It must run after the outer ids have been
// translated, as translation can change their order. Small maps are searched linearly and need no
// sorting.
int sort_idmaps(id_map* map)
{
    if (map->extent_count <= UID_GID_MAP_MAX_BASE_EXTENTS)
        return 0;
    sort(map->by_inner, map->extent_count, sizeof(id_extent), cmp_extents_forward, nullptr);
    map->by_outer = static_cast<id_extent*>(kmemdup(map->by_inner, map->extent_count * sizeof(id_extent), GFP_KERNEL));
    if (!map->by_outer)
        return -ENOMEM;
    sort(map->by_outer, map->extent_count, sizeof(id_extent), cmp_extents_reverse, nullptr);
    return 0;
}

enum class map_kind { uid, gid, projid };

// Decides whether the opener may install new_map, whose outer ids are still ids of the parent
// namespace. Called with user_ns_state_lock held, so the set-groups flag cannot change between
// this check and the installation.
bool new_idmap_permitted(const cred* opener, user_namespace* ns, int cap_setid, const id_map* new_map,
                         map_kind kind)
{
    const cred* c = opener;
    if (kind == map_kind::uid) {
        for (unsigned idx = 0; idx < new_map->extent_count; idx++) {
            const id_extent* e = new_map->extent_count <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map->inline_extents[idx]
                                                                                          : &new_map->by_inner[idx];
            if (e->outer_first == 0) {
                // Mapping the parent's root needs the right to set file
                // capabilities there.
                if (c->user_ns == ns) {
                    if (!ns->parent_could_setfcap)
                        return false;
                } else if (cap_capable(c, ns->parent, CAP_SETFCAP, CAP_OPT_NONE) != 0) {
                    return false;
                }
                // Outer ranges do not overlap, so at most one extent can start at 0.
                break;
            }
        }
    }
    // One id of one's own may be mapped without privilege.
    if (new_map->extent_count == 1 && new_map->inline_extents[0].length == 1 && ns->owner == c->euid) {
        u32 id = new_map->inline_extents[0].outer_first;
        if (kind == map_kind::uid) {
            if (make_kuid(ns->parent, id) == c->euid)
                return true;
        } else if (kind == map_kind::gid) {
            // The unprivileged gid mapping also needs setgroups to be denied already. Otherwise
            // the process could use its new rights to drop a group that a file's permissions use
            // to shut it out.
            if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && make_kgid(ns->parent, id) == c->egid)
                return true;
        }
    }
    if (!cap_valid(cap_setid))
        return true;
    // Both the writing task and the opener of the file need the capability in the parent. A file
    // opened by one process and written by another thus gains nothing from the stronger of the
    // two.
    return ns_capable(ns->parent, cap_setid) && cap_capable(c, ns->parent, cap_setid, CAP_OPT_NONE) == 0;
}

}  // namespace

namespace {

// Reads one decimal number as simple_strtoul does; the position after it.
const char* parse_u32(const char* pos, u32* out)
{
    char* end;
    *out = u32(simple_strtoul(pos, &end, 10));
    return end;
}

const char* skip_blanks(const char* p)
{
    while (*p == ' ')
        p++;
    return p;
}

// Parses the text into map (extents only; outer ids not yet translated).
int parse_map_lines(char* kbuf, id_map* new_map)
{
    char* next_line;
    // Walks the lines, cutting each at its newline. A final newline ends the loop, but an empty
    // line elsewhere, or an empty text, fails the digit test below with -EINVAL.
    for (char* pos = kbuf; pos; pos = next_line) {
        next_line = strchr(pos, '\n');
        if (next_line) {
            *next_line = '\0';
            next_line++;
            if (*next_line == '\0')
                next_line = nullptr;
        }
        id_extent extent;
        pos = const_cast<char*>(skip_blanks(pos));
        // Each number must be preceded by its text: the parser reads
        // digits only.
        const char* p = pos;
        if (*p < '0' || *p > '9')
            return -EINVAL;
        p = parse_u32(p, &extent.inner_first);
        if (*p != ' ')
            return -EINVAL;
        p = skip_blanks(p);
        if (*p < '0' || *p > '9')
            return -EINVAL;
        p = parse_u32(p, &extent.outer_first);
        if (*p != ' ')
            return -EINVAL;
        p = skip_blanks(p);
        if (*p < '0' || *p > '9')
            return -EINVAL;
        p = parse_u32(p, &extent.length);
        p = skip_blanks(p);
        if (*p != '\0')
            return -EINVAL;
        if (extent.inner_first == ID_MAX || extent.outer_first == ID_MAX)
            return -EINVAL;
        // Empty or wrapping ranges.
        if (extent.inner_first + extent.length <= extent.inner_first)
            return -EINVAL;
        if (extent.outer_first + extent.length <= extent.outer_first)
            return -EINVAL;
        if (mappings_overlap(new_map, &extent))
            return -EINVAL;
        // This extent would take the last place and more text follows. Refusing here keeps
        // insert_extent within its array.
        if (new_map->extent_count + 1 == UID_GID_MAP_MAX_EXTENTS && next_line)
            return -EINVAL;
        int ret = insert_extent(new_map, &extent);
        if (ret < 0)
            return ret;
    }
    return new_map->extent_count == 0 ? -EINVAL : 0;
}

// Parses, checks, translates and installs a map in that order, working on a local copy so that a
// failure at any step leaves the live map empty and open to another try. The text must arrive in
// one write at offset 0 and be shorter than 4096 bytes.
long write_id_map(user_namespace* ns, const cred* opener, const char __user* buf, size_t count, loff_t* ppos,
                  int cap_setid, id_map* map, id_map* parent_map, map_kind kind)
{
    if (*ppos != 0 || count >= 4096)
        return -EINVAL;
    char* kbuf = memdup_user_nul(buf, count);
    if (IS_ERR(kbuf))
        return PTR_ERR(kbuf);
    id_map new_map = {};
    long ret;
    {
        mutex_guard guard(&user_ns_state_lock);
        ret = -EPERM;
        // A map can be set only once. Lock-free readers depend on this, since installed extents
        // are never replaced under them.
        if (map->extent_count != 0)
            goto out;
        // cap_capable returns 0 when the right is held. The project map passes -1, which is no
        // valid capability, so it skips this test and the matching one in new_idmap_permitted.
        if (cap_valid(cap_setid) && cap_capable(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE) != 0)
            goto out;
        ret = parse_map_lines(kbuf, &new_map);
        if (ret)
            goto out;
        ret = -EPERM;
        if (!new_idmap_permitted(opener, ns, cap_setid, &new_map, kind))
            goto out;
        for (unsigned idx = 0; idx < new_map.extent_count; idx++) {
            id_extent* e = new_map.extent_count <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map.inline_extents[idx]
                                                                                 : &new_map.by_inner[idx];
            // Turns the parent's ids into kernel ids. If the parent maps 0 to 100000 for 65536
            // ids, an outer start of 1000 becomes 101000. The whole extent must fit in one extent
            // of the parent, otherwise the write fails with -EPERM.
            u32 lower = map_id_range_down(parent_map, e->outer_first, e->length);
            if (lower == u32(-1))
                goto out;
            e->outer_first = lower;
        }
        ret = sort_idmaps(&new_map);
        if (ret)
            goto out;
        if (new_map.extent_count <= UID_GID_MAP_MAX_BASE_EXTENTS) {
            memcpy(map->inline_extents, new_map.inline_extents, new_map.extent_count * sizeof(id_extent));
        } else {
            // The live map now owns both arrays, and free_id_map_arrays releases them with the
            // namespace.
            map->by_inner = new_map.by_inner;
            map->by_outer = new_map.by_outer;
        }
        // Readers take the count first and the extents after it.
        barrier();
        map->extent_count = new_map.extent_count;
        *ppos = loff_t(count);
        ret = long(count);
    out:
        // Only a failed write still owns the arrays. At or below the inline limit there are none
        // to free.
        if (ret < 0 && new_map.extent_count > UID_GID_MAP_MAX_BASE_EXTENTS) {
            kfree(new_map.by_inner);
            kfree(new_map.by_outer);
        }
    }
    kfree(kbuf);
    return ret;
}

// The file's subject must have a parent, and its opener must live in it
// or in its parent.
bool map_file_opener_ok(user_namespace* ns, const cred* opener)
{
    return ns->parent && (opener->user_ns == ns || opener->user_ns == ns->parent);
}

}  // namespace

long proc_uid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t size, loff_t* ppos)
{
    if (!map_file_opener_ok(ns, opener))
        return -EPERM;
    return write_id_map(ns, opener, buf, size, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map, map_kind::uid);
}

long proc_gid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t size, loff_t* ppos)
{
    if (!map_file_opener_ok(ns, opener))
        return -EPERM;
    return write_id_map(ns, opener, buf, size, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map, map_kind::gid);
}

long proc_projid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t size,
                           loff_t* ppos)
{
    if (!map_file_opener_ok(ns, opener))
        return -EPERM;
    return write_id_map(ns, opener, buf, size, ppos, -1, &ns->projid_map, &ns->parent->projid_map, map_kind::projid);
}

int proc_setgroups_show(seq_file* seq, user_namespace* ns)
{
    unsigned long flags = READ_ONCE(ns->flags);
    seq_printf(seq, "%s\n", (flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
    return 0;
}

// Accepts "allow" or "deny" in a single write of at most 7 bytes, which leaves room for the
// terminator. Writing "allow" changes nothing: it succeeds while the flag is still set and fails
// once it has been cleared.
long proc_setgroups_write(user_namespace* ns, const char __user* buf, size_t count, loff_t* ppos)
{
    char kbuf[8];
    if (*ppos != 0 || count >= sizeof(kbuf))
        return -EINVAL;
    if (copy_from_user(kbuf, buf, count))
        return -EFAULT;
    kbuf[count] = '\0';
    const char* pos = kbuf;
    bool setgroups_allowed;
    if (strncmp(pos, "allow", 5) == 0) {
        pos += 5;
        setgroups_allowed = true;
    } else if (strncmp(pos, "deny", 4) == 0) {
        pos += 4;
        setgroups_allowed = false;
    } else {
        return -EINVAL;
    }
    // Only white space may follow the word, such as the newline a shell
    // ends its text with.
    pos = skip_spaces(pos);
    if (*pos != '\0')
        return -EINVAL;
    {
        mutex_guard guard(&user_ns_state_lock);
        if (setgroups_allowed) {
            // Once denied, never allowed again.
            if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
                return -EPERM;
        } else {
            // A written gid map may already rely on setgroups being allowed.
            if (ns->gid_map.extent_count != 0)
                return -EPERM;
            ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
        }
    }
    *ppos = loff_t(count);
    return long(count);
}

// ---- Namespace operations --------------------------------------------------

namespace {

user_namespace* to_user_ns(ns_common* ns) { return container_of(ns, user_namespace, ns_base); }

// Returns the task's namespace with a reference that userns_put gives back. The RCU section keeps
// the task's credentials from being freed while the pointer is followed.
ns_common* userns_get(task_struct* task)
{
    rcu_read_guard rcu;
    user_namespace* user_ns = get_user_ns(task->objective_cred->user_ns);
    return user_ns ? &user_ns->ns_base : nullptr;
}

void userns_put(ns_common* ns) { put_user_ns(to_user_ns(ns)); }

// Moves the prepared credentials of a setns call into the given namespace, with full capabilities
// there.
int userns_install(nsset* nss, ns_common* ns)
{
    user_namespace* user_ns = to_user_ns(ns);
    // Joining the current namespace again would hand back capabilities the task has given up,
    // because set_cred_user_ns grants the full set.
    if (user_ns == current_user_ns())
        return -EINVAL;
    // A thread group shares its credentials' namespace; every thread would
    // have to move.
    if (!thread_group_empty(current))
        return -EINVAL;
    // A shared context would move another task's root along.
    if (current->fs && current->fs->users != 1)
        return -EINVAL;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    cred* c = nsset_cred(nss);
    if (!c)
        return -EINVAL;
    // set_cred_user_ns only overwrites the pointer, so the reference to the old namespace is
    // dropped here and a new one is taken for the target.
    put_user_ns(c->user_ns);
    set_cred_user_ns(c, get_user_ns(user_ns));
    if (set_cred_ucounts(c) < 0)
        return -EINVAL;
    return 0;
}

user_namespace* userns_owner(ns_common* ns) { return to_user_ns(ns)->parent; }

}  // namespace

// Returns the owning user namespace with a reference, but only if the caller's namespace is that
// owner or one of its ancestors. Otherwise it gives -EPERM, so a task cannot reach namespaces
// above or beside its own. For the initial user namespace the owner is null and the loop ends at
// once with the same error.
ns_common* ns_get_owner(ns_common* ns)
{
    user_namespace* my_user_ns = current_user_ns();
    user_namespace* owner = ns->ops->owner(ns);
    for (user_namespace* p = owner; p; p = p->parent) {
        if (p == my_user_ns)
            return &get_user_ns(owner)->ns_base;
    }
    return ERR_PTR<ns_common>(-EPERM);
}

// For a user namespace the owner is its parent, so ns_get_owner also serves as get_parent.
const proc_ns_operations userns_operations = {
    .name = "user",
    .type = int(CLONE_NEWUSER),
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .owner = userns_owner,
    .get_parent = ns_get_owner,
};

EXPORT_SYMBOL(current_in_userns);
EXPORT_SYMBOL(from_kgid);
EXPORT_SYMBOL(from_kgid_munged);
EXPORT_SYMBOL(from_kprojid);
EXPORT_SYMBOL(from_kprojid_munged);
EXPORT_SYMBOL(from_kuid);
EXPORT_SYMBOL(from_kuid_munged);
EXPORT_SYMBOL(init_user_ns);
EXPORT_SYMBOL(make_kgid);
EXPORT_SYMBOL(make_kprojid);
EXPORT_SYMBOL(make_kuid);
EXPORT_SYMBOL(overflowgid);
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(__put_user_ns);

}  // namespace orvek
