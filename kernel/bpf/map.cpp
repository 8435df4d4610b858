// Map objects: the common record and its operation table, creation in
// check order, the "bpf-map" descriptor with its access mode, references
// and user references, the map id space, freezing, fdinfo, deferred
// freeing, the map-area allocator and the special-field helpers.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/anon_inodes.h>
#include <orvek/idr.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mutex.h>
#include <orvek/poll.h>
#include <orvek/radix-tree.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "bpf_ids.h"

namespace orvek {

// Creates maps and looks after them until their memory is freed. map_create lets the type allocate
// the map, attaches its type information, publishes an id and at last a descriptor, which takes
// over the first reference. refcnt keeps the map alive and usercnt counts the references held for
// user space; the last put removes the id and leaves the freeing to a work item, after a grace
// period if the map asks for one. Freezing and writable mappings exclude each other through
// freeze_mutex and writecnt.
DEFINE_IDR(map_idr);
// Guards map_idr and the id field written along with it.
constinit spinlock_t map_idr_lock;

namespace {

// Creation cookies: a creation takes the next number; one that interrupts
// another's take counts down from 0 instead, so no two maps share one.
constinit u64 map_cookie_last;
constinit s64 map_cookie_nested;
constinit int map_cookie_nesting;

u64 bpf_map_next_cookie()
{
    u64 cookie;
    unsigned long flags = local_irq_save();
    // The first cookie is 1. The count is non-zero only for a caller that gets in although
    // interrupts are off, such as a non-maskable one; the first of those gets u64(-1), the top of
    // the range, far from the ascending numbers.
    if (map_cookie_nesting++ == 0)
        cookie = ++map_cookie_last;
    else
        cookie = u64(--map_cookie_nested);
    map_cookie_nesting--;
    local_irq_restore(flags);
    return cookie;
}

void bpf_map_free_deferred(work_struct* work)
{
    bpf_map* map = container_of(work, bpf_map, free_work);
    // Read out first because map_free may release the memory the map itself lies in.
    btf_record* rec = map->record;
    struct btf* btf = map->btf;
    kfree(map->owner);
    map->owner = nullptr;
    // The type's free still reads the record and the BTF object.
    map->ops->map_free(map);
    btf_record_free(rec);
    if (btf)
        btf_put(btf);
}

// After the grace period the map asked for: the free runs as work.
void bpf_map_free_rcu_gp(rcu_callback* rcu)
{
    // The callback only queues the work, since map_free may need to sleep and a callback may not.
    bpf_map* map = container_of(rcu, bpf_map, rcu);
    INIT_WORK(&map->free_work, bpf_map_free_deferred);
    queue_work(system_unbound_wq, &map->free_work);
}

// Elements are not reachable through read() or write() on the descriptor; both fail with -EINVAL.
ssize_t bpf_map_read(file*, char __user*, size_t, loff_t*) { return -EINVAL; }

ssize_t bpf_map_write(file*, const char __user*, size_t, loff_t*) { return -EINVAL; }

__poll_t bpf_map_poll(file* f, poll_table* pt)
{
    bpf_map* map = static_cast<bpf_map*>(f->private_data);
    // A type without its own poll reports an error state, so a waiter does not block for good.
    return map->ops->map_poll ? map->ops->map_poll(map, f, pt) : EPOLLERR;
}

// A mapping that may become writable counts as a writer for as long as it
// lives, whether copied or split.
void bpf_map_mmap_open(vm_area_struct* vma)
{
    bpf_map* map = static_cast<bpf_map*>(vma->vm_file->private_data);
    if (vma->vm_flags & VM_MAYWRITE)
        bpf_map_write_active_inc(map);
}

void bpf_map_mmap_close(vm_area_struct* vma)
{
    bpf_map* map = static_cast<bpf_map*>(vma->vm_file->private_data);
    if (vma->vm_flags & VM_MAYWRITE)
        bpf_map_write_active_dec(map);
}

const vm_operations_struct bpf_map_default_vmops = {
    .open = bpf_map_mmap_open,
    .close = bpf_map_mmap_close,
};

// Maps the values into user space, if the type supports it and no special fields lie in them, as
// user space could overwrite those. Only shared mappings are accepted: a private one would give
// the caller a copy.
int bpf_map_mmap(file* filp, vm_area_struct* vma)
{
    bpf_map* map = static_cast<bpf_map*>(filp->private_data);
    if (!map->ops->map_mmap || !IS_ERR_OR_NULL(map->record))
        return -ENOTSUPP;
    if (!(vma->vm_flags & VM_SHARED))
        return -EINVAL;
    bool writable = vma->vm_flags & VM_WRITE;
    {
        // Testing frozen and counting the writer have to be one step against map_freeze, which
        // looks at the writer count under the same mutex. Otherwise a map could end up frozen with
        // a writable mapping.
        mutex_guard guard(&map->freeze_mutex);
        if (writable) {
            if (map->frozen)
                return -EPERM;
            // A map the programs may only read is not written from user
            // space either.
            if (map->map_flags & BPF_F_RDONLY_PROG)
                return -EACCES;
            bpf_map_write_active_inc(map);
        }
    }
    vma->vm_ops = &bpf_map_default_vmops;
    vma->vm_private_data = map;
    vma->vm_flags &= ~VM_MAYEXEC;
    // A read-only mapping can never be made writable.
    if (!writable)
        vma->vm_flags &= ~VM_MAYWRITE;
    int err = map->ops->map_mmap(map, vma);
    // The close handler does not run for a mapping that failed, so the count is taken back here.
    if (err && writable)
        bpf_map_write_active_dec(map);
    return err;
}

// The descriptor owns one reference and one user reference; both are dropped with the last close
// of the file.
int bpf_map_release(inode*, file* f)
{
    bpf_map* map = static_cast<bpf_map*>(f->private_data);
    if (map->ops->map_release)
        map->ops->map_release(map, f);
    bpf_map_put_with_uref(map);
    return 0;
}

// Hexadecimal with "0x", or a plain 0.
void seq_put_flags(seq_file* m, const char* key, u64 v)
{
    if (v)
        seq_printf(m, "%s\t%#llx\n", key, static_cast<unsigned long long>(v));
    else
        seq_printf(m, "%s\t0\n", key);
}

void bpf_map_show_fdinfo(seq_file* m, file* f)
{
    bpf_map* map = static_cast<bpf_map*>(f->private_data);
    seq_printf(m, "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\n", map->map_type,
               map->key_size, map->value_size, map->max_entries);
    seq_put_flags(m, "map_flags:", map->map_flags);
    seq_put_flags(m, "map_extra:", map->map_extra);
    // memlock is worked out by the type at the time of reading and not stored in the map.
    seq_printf(m, "memlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
               static_cast<unsigned long long>(map->ops->map_mem_usage(map)), map->id, map->frozen ? 1u : 0u);
    // The owner lines appear only once a program type has been recorded for the map.
    if (map->owner && map->owner->type)
        seq_printf(m, "owner_prog_type:\t%u\nowner_jited:\t%u\n", map->owner->type, map->owner->jited ? 1u : 0u);
}

int bpf_map_alloc_id(bpf_map* map)
{
    // Allocates memory ahead while sleeping is allowed; under the spinlock only GFP_ATOMIC may be
    // used.
    idr_preload(GFP_KERNEL);
    spin_lock_bh(&map_idr_lock);
    // No end (0): ids run up to 2147483647, then wrap.
    int id = idr_alloc_cyclic(&map_idr, map, 1, 0, GFP_ATOMIC);
    if (id > 0)
        map->id = u32(id);
    spin_unlock_bh(&map_idr_lock);
    idr_preload_end();
    // Ids start at 1, so 0 should not come back. It could not be used either, as bpf_map_free_id
    // takes 0 for a map without an id.
    if (WARN_ON_ONCE(!id))
        return -ENOSPC;
    return id > 0 ? 0 : id;
}

// Frees a map that was never published: the type's free, then its BTF
// object and special-field record.
void bpf_map_free_direct(bpf_map* map)
{
    // Both pointers are saved because the map's memory may be gone after map_free; trie_free, for
    // one, frees it.
    btf_record* rec = map->record;
    struct btf* btf = map->btf;
    map->ops->map_free(map);
    btf_record_free(rec);
    if (btf)
        btf_put(btf);
}

// The special-field kinds a map type may carry in its values.
bool map_type_allows_field(u32 map_type, u32 kind)
{
    switch (kind) {
    case BPF_SPIN_LOCK:
        return map_type == BPF_MAP_TYPE_HASH || map_type == BPF_MAP_TYPE_ARRAY ||
               map_type == BPF_MAP_TYPE_SK_STORAGE || map_type == BPF_MAP_TYPE_TASK_STORAGE;
    case BPF_TIMER:
    case BPF_LIST_HEAD:
    case BPF_RB_ROOT:
        return map_type == BPF_MAP_TYPE_HASH || map_type == BPF_MAP_TYPE_ARRAY || map_type == BPF_MAP_TYPE_LRU_HASH;
    case BPF_KPTR_UNREF:
    case BPF_KPTR_REF:
    case BPF_REFCOUNT:
        switch (map_type) {
        case BPF_MAP_TYPE_HASH:
        case BPF_MAP_TYPE_ARRAY:
        case BPF_MAP_TYPE_PERCPU_HASH:
        case BPF_MAP_TYPE_PERCPU_ARRAY:
        case BPF_MAP_TYPE_LRU_HASH:
        case BPF_MAP_TYPE_LRU_PERCPU_HASH:
        case BPF_MAP_TYPE_SK_STORAGE:
        case BPF_MAP_TYPE_TASK_STORAGE:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

// The node kinds, BPF_LIST_NODE and BPF_RB_NODE, are not looked for in map values; only the heads
// and roots are.
constexpr u32 MAP_VALUE_FIELDS =
    BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR_UNREF | BPF_KPTR_REF | BPF_LIST_HEAD | BPF_RB_ROOT | BPF_REFCOUNT;

// Checks that the BTF types have the sizes the map was created with, finds the special fields of
// the value and lets the map type have the last word. On success map->record belongs to the map;
// on failure after parsing it is freed here.
int map_check_btf(bpf_map* map, const struct btf* btf, u32 btf_key_id, u32 btf_value_id)
{
    const btf_type* key_type;
    u32 key_size, value_size;
    if (btf_key_id) {
        key_type = btf_type_id_size(btf, &btf_key_id, &key_size);
        if (!key_type || key_size != map->key_size)
            return -EINVAL;
    } else {
        // Type id 0 stands for void, meaning no key type was given. Only a map type with its own
        // check can decide whether that is acceptable, so without one it is refused.
        key_type = btf_type_by_id(btf, 0);
        if (!map->ops->map_check_btf)
            return -EINVAL;
    }
    const btf_type* value_type = btf_type_id_size(btf, &btf_value_id, &value_size);
    if (!value_type || value_size != map->value_size)
        return -EINVAL;
    map->record = btf_parse_fields(btf, value_type, MAP_VALUE_FIELDS, map->value_size);
    int ret = 0;
    if (!btf_record_empty(map->record)) {
        if (!bpf_capable()) {
            ret = -EPERM;
            goto free_record;
        }
        // Programs need both read and write access to work with special fields, so a map that
        // denies them either one cannot have any.
        if (map->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) {
            ret = -EACCES;
            goto free_record;
        }
        // Visits one bit at a time up to the highest one set. If that is the top bit, the next
        // shift gives 0, and the test of kind ends the loop.
        for (u32 kind = 1; kind && kind <= map->record->field_mask; kind <<= 1) {
            if ((map->record->field_mask & kind) && !map_type_allows_field(map->map_type, kind)) {
                ret = -EOPNOTSUPP;
                goto free_record;
            }
        }
    }
    // Runs before the type's own check, which therefore sees a finished record.
    ret = btf_check_and_fixup_fields(btf, map->record);
    if (ret < 0)
        goto free_record;
    if (map->ops->map_check_btf) {
        ret = map->ops->map_check_btf(map, btf, key_type, value_type);
        if (ret < 0)
            goto free_record;
    }
    return 0;
free_record:
    // Also clears map->record, so that bpf_map_free_direct, which map_create calls next, does not
    // free it a second time.
    bpf_map_free_record(map);
    return ret;
}

// The capability a map type asks of its creator, beyond the sysctl.
int map_type_privilege(u32 map_type)
{
    switch (map_type) {
    case BPF_MAP_TYPE_HASH:
    case BPF_MAP_TYPE_ARRAY:
    case BPF_MAP_TYPE_PROG_ARRAY:
    case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_ARRAY:
    case BPF_MAP_TYPE_ARRAY_OF_MAPS:
    case BPF_MAP_TYPE_HASH_OF_MAPS:
    case BPF_MAP_TYPE_RINGBUF:
    case BPF_MAP_TYPE_USER_RINGBUF:
        return 0;
    case BPF_MAP_TYPE_DEVMAP:
    case BPF_MAP_TYPE_SOCKMAP:
    case BPF_MAP_TYPE_SOCKHASH:
    case BPF_MAP_TYPE_DEVMAP_HASH:
        return capable(CAP_NET_ADMIN) ? 0 : -EPERM;
    // Every type not listed above needs bpf_capable(), so a newly added type is restricted until
    // it is listed.
    default:
        return bpf_capable() ? 0 : -EPERM;
    }
}

}  // namespace

const file_operations bpf_map_file_ops = {
    .poll = bpf_map_poll,
    .release = bpf_map_release,
    .show_fdinfo = bpf_map_show_fdinfo,
    .mmap = bpf_map_mmap,
    .read = bpf_map_read,
    .write = bpf_map_write,
};

// The caller must already hold a reference. If the count may have reached 0, use the not_zero
// variants, because a map on its way to being freed cannot be brought back.
void bpf_map_inc(bpf_map* map) { atomic64_inc(&map->refcnt); }

void bpf_map_inc_with_uref(bpf_map* map)
{
    atomic64_inc(&map->refcnt);
    atomic64_inc(&map->usercnt);
}

// Whoever calls this has to keep the map's memory in place meanwhile, for example by holding
// map_idr_lock. It fails with -ENOENT once the last reference is gone.
bpf_map* __bpf_map_inc_not_zero(bpf_map* map, bool uref)
{
    if (!atomic64_inc_not_zero(&map->refcnt))
        return ERR_PTR<bpf_map>(-ENOENT);
    if (uref)
        atomic64_inc(&map->usercnt);
    return map;
}

bpf_map* bpf_map_inc_not_zero(bpf_map* map)
{
    // Taken here, so the caller must not hold map_idr_lock already; code that does calls the
    // function above.
    spin_bh_guard guard(&map_idr_lock);
    map = __bpf_map_inc_not_zero(map, false);
    return map;
}

void bpf_map_put(bpf_map* map)
{
    if (atomic64_add_return(-1, &map->refcnt) != 0)
        return;
    // The id goes first, so that nobody can find the map by number while it waits to be freed.
    bpf_map_free_id(map);
    WARN_ON_ONCE(atomic64_read(&map->sleepable_refcnt));
    // The map chooses how long to wait: for RCU tasks trace readers, for ordinary RCU readers, or
    // not at all. In each case the actual free runs from the workqueue, so a put never runs
    // map_free in its caller's context.
    if (map->free_after_mult_rcu_gp) {
        call_rcu_tasks_trace(&map->rcu, bpf_map_free_rcu_gp);
    } else if (map->free_after_rcu_gp) {
        call_rcu(&map->rcu, bpf_map_free_rcu_gp);
    } else {
        INIT_WORK(&map->free_work, bpf_map_free_deferred);
        queue_work(system_unbound_wq, &map->free_work);
    }
}

void bpf_map_put_with_uref(bpf_map* map)
{
    // When the last user reference goes, the type may drop what it holds on behalf of user space.
    // The plain reference is put only afterwards, so the map is still valid during that call.
    if (atomic64_add_return(-1, &map->usercnt) == 0 && map->ops->map_release_uref)
        map->ops->map_release_uref(map);
    bpf_map_put(map);
}

// Takes no reference: the result is good only as long as the caller holds the file. A null file
// gives -EBADF, so the result of fget can be passed in unchecked.
bpf_map* __bpf_map_get(file* f)
{
    if (!f)
        return ERR_PTR<bpf_map>(-EBADF);
    // private_data points to a map only in files with these operations; any other descriptor is
    // turned away before the cast.
    if (f->f_op != &bpf_map_file_ops)
        return ERR_PTR<bpf_map>(-EINVAL);
    return static_cast<bpf_map*>(f->private_data);
}

namespace {

// The map's reference is taken while the file is still held. After fput the descriptor may be
// closed by another thread, and the map would go with it.
bpf_map* bpf_map_get_ref(u32 ufd, bool uref)
{
    file* f = fget(ufd);
    bpf_map* map = __bpf_map_get(f);
    if (!IS_ERR(map)) {
        if (uref)
            bpf_map_inc_with_uref(map);
        else
            bpf_map_inc(map);
    }
    if (f)
        fput(f);
    return map;
}

}  // namespace

bpf_map* bpf_map_get(u32 ufd) { return bpf_map_get_ref(ufd, false); }

bpf_map* bpf_map_get_with_uref(u32 ufd) { return bpf_map_get_ref(ufd, true); }

int bpf_map_new_fd(bpf_map* map, int flags)
{
    // On success the descriptor takes over the caller's reference and user reference, which
    // bpf_map_release drops later. On failure they stay with the caller.
    return anon_inode_getfd("bpf-map", &bpf_map_file_ops, map, unsigned(flags) | O_CLOEXEC);
}

// Turns the map flags into an open mode: neither flag gives O_RDWR, one gives its own mode, and
// both together are a contradiction.
int bpf_get_file_flag(int flags)
{
    if ((flags & BPF_F_RDONLY) && (flags & BPF_F_WRONLY))
        return -EINVAL;
    if (flags & BPF_F_RDONLY)
        return O_RDONLY;
    if (flags & BPF_F_WRONLY)
        return O_WRONLY;
    return O_RDWR;
}

void bpf_map_write_active_inc(bpf_map* map) { atomic64_inc(&map->writecnt); }

void bpf_map_write_active_dec(bpf_map* map) { atomic64_dec(&map->writecnt); }

bool bpf_map_write_active(const bpf_map* map) { return atomic64_read(&map->writecnt) != 0; }

void bpf_map_free_id(bpf_map* map)
{
    // Makes a repeated call harmless, and covers maps that never got an id.
    if (!map->id)
        return;
    spin_irqsave_guard guard(&map_idr_lock);
    idr_remove(&map_idr, map->id);
    map->id = 0;
}

// Copies the plain attributes and is meant for a type's map_alloc, as in trie_alloc. The
// operations, name, cookie and counts are set by map_create afterwards.
void bpf_map_init_from_attr(bpf_map* map, union bpf_attr* attr)
{
    map->map_type = attr->map_create.map_type;
    map->key_size = attr->map_create.key_size;
    map->value_size = attr->map_create.value_size;
    map->max_entries = attr->map_create.max_entries;
    // These two flags describe the access of the descriptor, not of the map, and other descriptors
    // of the same map may differ.
    map->map_flags = attr->map_create.map_flags & ~u32(BPF_F_RDONLY | BPF_F_WRONLY);
    map->numa_node = (attr->map_create.map_flags & BPF_F_NUMA_NODE) ? int(attr->map_create.numa_node) : -1;
    map->map_extra = attr->map_create.map_extra;
}

// Returns zeroed memory, or null on failure, to be released with bpf_map_area_free.
void* bpf_map_area_alloc(u64 size, int numa_node)
{
    if (size >= U32_MAX)
        return nullptr;
    // Up to 32 KiB the contiguous allocator is tried first, without pressing hard for memory,
    // because __vmalloc is there to fall back on.
    if (size <= 32768) {
        void* area = kmalloc_node(size_t(size), GFP_USER | __GFP_NORETRY | __GFP_NOWARN | __GFP_ZERO, numa_node);
        if (area)
            return area;
    }
    return __vmalloc(static_cast<unsigned long>(size), GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO);
}

void* bpf_map_area_mmapable_alloc(u64 size, int)
{
    // User space can map whole pages only, so a size that is not a multiple of PAGE_SIZE is
    // refused rather than rounded.
    if (size >= U32_MAX || size % PAGE_SIZE)
        return nullptr;
    return vmalloc_user(static_cast<unsigned long>(size));
}

// kvfree recognises which of the two allocators the area came from.
void bpf_map_area_free(void* area) { kvfree(area); }

// The size of one value as it is passed to and from user space, which can differ from value_size.
// A per-processor value of 12 bytes takes (12 + 7) & ~7 = 16.
u32 bpf_map_value_size(const bpf_map* map)
{
    switch (map->map_type) {
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_PERCPU_ARRAY:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
        // Rounded to 8 bytes, once per possible processor (one here).
        return (map->value_size + 7) & ~7u;
    case BPF_MAP_TYPE_PROG_ARRAY:
    case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
    case BPF_MAP_TYPE_ARRAY_OF_MAPS:
    case BPF_MAP_TYPE_HASH_OF_MAPS:
        return sizeof(u32);
    default:
        return map->value_size;
    }
}

// Copies a name and returns its length, so "ab" gives 2 and an empty name 0. The terminating zero
// must lie within size bytes; a name that fills them all is refused. The rest of dst is zeroed.
int bpf_obj_name_cpy(char* dst, const char* src, unsigned size)
{
    memset(dst, 0, size);
    for (unsigned i = 0; i < size; i++) {
        char c = src[i];
        if (!c)
            return int(i);
        if (!isalnum(c) && c != '_' && c != '.')
            return -EINVAL;
        dst[i] = c;
    }
    return -EINVAL;
}

// For map types that accept no type information for their keys and values.
int map_check_no_btf(const bpf_map*, const btf*, const btf_type*, const btf_type*) { return -ENOTSUPP; }

// The field at exactly offset whose kind is one of field_mask; the fields
// are sorted by offset.
btf_field* btf_record_find(const btf_record* rec, u32 offset, u32 field_mask)
{
    // field_mask of the record has the kinds of all its fields together, so most misses end here
    // without a search.
    if (btf_record_empty(rec) || !(rec->field_mask & field_mask))
        return nullptr;
    u32 lo = 0, hi = rec->cnt;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        const btf_field* f = &rec->fields[mid];
        // At most one field starts at an offset, so if its kind is not wanted there is nothing
        // else to look for.
        if (f->offset == offset)
            return (f->type & field_mask) ? const_cast<btf_field*>(f) : nullptr;
        if (f->offset < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Drops the module and BTF references held by kernel-pointer fields, then the record itself. The
// other kinds hold none. An empty record is accepted.
void btf_record_free(btf_record* rec)
{
    if (btf_record_empty(rec))
        return;
    for (u32 i = 0; i < rec->cnt; i++) {
        btf_field* f = &rec->fields[i];
        switch (f->type) {
        case BPF_KPTR_UNREF:
        case BPF_KPTR_REF:
            if (f->kptr.module)
                module_put(f->kptr.module);
            if (f->kptr.btf)
                btf_put(f->kptr.btf);
            break;
        case BPF_SPIN_LOCK:
        case BPF_TIMER:
        case BPF_LIST_HEAD:
        case BPF_LIST_NODE:
        case BPF_RB_ROOT:
        case BPF_RB_NODE:
        case BPF_REFCOUNT:
            break;
        default:
            WARN_ON_ONCE(1);
            break;
        }
    }
    kfree(rec);
}

// The copy has its own references, so either record can be freed first. An empty record gives
// null, a failure an error pointer.
btf_record* btf_record_dup(const btf_record* rec)
{
    if (btf_record_empty(rec))
        return nullptr;
    size_t size = offsetof(btf_record, fields) + size_t(rec->cnt) * sizeof(btf_field);
    // This copies the BTF and module pointers as they are, without references; the loop below
    // takes those field by field.
    auto* new_rec = static_cast<btf_record*>(kmemdup(rec, size, GFP_KERNEL | __GFP_NOWARN));
    if (!new_rec)
        return static_cast<btf_record*>(ERR_PTR(-ENOMEM));
    // Only the fields whose references are taken are released on failure.
    new_rec->cnt = 0;
    int ret = 0;
    for (u32 i = 0; i < rec->cnt; i++) {
        btf_field* f = &new_rec->fields[i];
        switch (f->type) {
        case BPF_KPTR_UNREF:
        case BPF_KPTR_REF:
            if (f->kptr.btf)
                btf_get(f->kptr.btf);
            // The module may be on its way out, in which case no reference can be had and the copy
            // is given up with -ENXIO.
            if (f->kptr.module && !try_module_get(f->kptr.module)) {
                // The BTF reference is kept with the field so the free drops it.
                f->kptr.module = nullptr;
                new_rec->cnt++;
                ret = -ENXIO;
                goto free;
            }
            break;
        case BPF_SPIN_LOCK:
        case BPF_TIMER:
        case BPF_LIST_HEAD:
        case BPF_LIST_NODE:
        case BPF_RB_ROOT:
        case BPF_RB_NODE:
        case BPF_REFCOUNT:
            break;
        default:
            WARN_ON_ONCE(1);
            ret = -EFAULT;
            goto free;
        }
        new_rec->cnt++;
    }
    return new_rec;
free:
    btf_record_free(new_rec);
    return static_cast<btf_record*>(ERR_PTR(ret));
}

bool btf_record_equal(const btf_record* a, const btf_record* b)
{
    bool a_empty = btf_record_empty(a), b_empty = btf_record_empty(b);
    if (a_empty && b_empty)
        return true;
    if (a_empty != b_empty || a->cnt != b->cnt)
        return false;
    size_t size = offsetof(btf_record, fields) + size_t(a->cnt) * sizeof(btf_field);
    // Byte comparison includes the pointers in the fields, so kernel pointers into two different
    // BTF objects make records unequal even if the types look alike.
    return memcmp(a, b, size) == 0;
}

void bpf_map_free_record(bpf_map* map)
{
    btf_record_free(map->record);
    map->record = nullptr;
}

// Releases just the timer of a value and leaves the other fields alone. The record must have one,
// otherwise timer_off means nothing.
void bpf_obj_free_timer(const btf_record* rec, void* obj)
{
    if (WARN_ON_ONCE(!btf_record_has_field(rec, BPF_TIMER)))
        return;
    bpf_timer_cancel_and_free(static_cast<char*>(obj) + rec->timer_off);
}

namespace {

// Takes the pointer out of a kernel-pointer field, leaving 0.
void* kptr_field_take(void* field)
{
    // The pointer is the low word of the 8 bytes: the whole field where
    // pointers are 64-bit.
    auto* slot = sizeof(void*) == 8 ? static_cast<uintptr_t*>(field) : reinterpret_cast<uintptr_t*>(bpf_kptr_slot(field));
    // The exchange makes sure that of two parties emptying the field at once only one gets the
    // pointer, so the object is released once.
    return reinterpret_cast<void*>(xchg(slot, uintptr_t(0)));
}

}  // namespace

// Releases what the special fields of one value own; the value's memory stays with the caller.
void bpf_obj_free_fields(const btf_record* rec, void* obj)
{
    if (btf_record_empty(rec))
        return;
    char* o = static_cast<char*>(obj);
    for (u32 i = 0; i < rec->cnt; i++) {
        const btf_field* f = &rec->fields[i];
        void* field_ptr = o + f->offset;
        switch (f->type) {
        // These kinds own nothing that would have to be released.
        case BPF_SPIN_LOCK:
        case BPF_LIST_NODE:
        case BPF_RB_NODE:
        case BPF_REFCOUNT:
            break;
        case BPF_TIMER:
            bpf_timer_cancel_and_free(field_ptr);
            break;
        case BPF_KPTR_UNREF:
            // An unreferenced pointer was never owned, so clearing its 8 bytes is all there is to
            // do.
            memset(field_ptr, 0, 8);
            break;
        case BPF_KPTR_REF: {
            void* old = kptr_field_take(field_ptr);
            if (!old)
                break;
            // An object of a kernel type goes back through the destructor recorded with the field.
            if (btf_is_kernel(f->kptr.btf)) {
                f->kptr.dtor(old);
            } else {
                // An object that programs allocate, freed with its own fields.
                btf_struct_meta* meta = btf_find_struct_meta(f->kptr.btf, f->kptr.btf_id);
                __bpf_obj_drop_impl(old, meta ? meta->record : nullptr, false);
            }
            break;
        }
        case BPF_LIST_HEAD:
            // Emptying a list or tree needs the lock that protects it, and that lock lies in the
            // same value. A negative offset means the record has none, and the field is left as it
            // is.
            if (WARN_ON_ONCE(rec->spin_lock_off < 0))
                continue;
            bpf_list_head_free(f, field_ptr, o + rec->spin_lock_off);
            break;
        case BPF_RB_ROOT:
            if (WARN_ON_ONCE(rec->spin_lock_off < 0))
                continue;
            bpf_rb_root_free(f, field_ptr, o + rec->spin_lock_off);
            break;
        default:
            WARN_ON_ONCE(1);
            continue;
        }
    }
}

// Orders fields by offset, the order btf_record_find relies on. It compares instead of
// subtracting, since a difference of two u32 values may not fit the int result.
int btf_field_cmp(const void* a, const void* b)
{
    u32 oa = static_cast<const btf_field*>(a)->offset, ob = static_cast<const btf_field*>(b)->offset;
    return oa < ob ? -1 : oa > ob ? 1 : 0;
}

// Checks the arguments first, then the type, then the caller's privileges, and only then
// allocates. The result is a descriptor or a negative error. Until the id is published a failure
// frees the map directly; after that it has to go through the reference counts.
int map_create(union bpf_attr* attr)
{
    auto& a = attr->map_create;
    int numa_node = (a.map_flags & BPF_F_NUMA_NODE) ? int(a.numa_node) : NUMA_NO_NODE;
    // The dispatcher applied the tail rule.
    if (a.btf_kernel_value_type_id) {
        if (a.map_type != BPF_MAP_TYPE_STRUCT_OPS || a.btf_key_type_id || a.btf_value_type_id)
            return -EINVAL;
    } else if (a.btf_key_type_id && !a.btf_value_type_id) {
        return -EINVAL;
    }
    if (a.map_extra && a.map_type != BPF_MAP_TYPE_BLOOM_FILTER)
        return -EINVAL;
    int f_flags = bpf_get_file_flag(int(a.map_flags));
    if (f_flags < 0)
        return f_flags;
    // Only node 0 exists here, so the request may name that one or none.
    if (numa_node != NUMA_NO_NODE && numa_node != 0)
        return -EINVAL;
    const bpf_map_ops* ops = bpf_map_type_ops(a.map_type);
    if (!ops)
        return -EINVAL;
    // The type's own check runs even for a map meant for a device, as the operations are swapped
    // only after it.
    if (ops->map_alloc_check) {
        int err = ops->map_alloc_check(attr);
        if (err)
            return err;
    }
    if (a.map_ifindex)
        ops = &bpf_map_offload_ops;
    if (!ops->map_mem_usage || !ops->map_alloc)
        return -EINVAL;
    if (sysctl_unprivileged_bpf_disabled && !bpf_capable())
        return -EPERM;
    int err = map_type_privilege(a.map_type);
    if (err)
        return err;

    bpf_map* map = ops->map_alloc(attr);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    // Has to come before the first jump to free_map, since the freeing goes through map->ops.
    map->ops = ops;
    map->map_type = a.map_type;
    err = bpf_obj_name_cpy(map->name, a.map_name, sizeof(a.map_name));
    // A positive result is the length of the name, not an error; err is overwritten before it is
    // returned.
    if (err < 0)
        goto free_map;
    map->cookie = bpf_map_next_cookie();
    // One reference and one user reference, both meant for the descriptor made at the end.
    atomic64_set(&map->refcnt, 1);
    atomic64_set(&map->usercnt, 1);
    mutex_init(&map->freeze_mutex);

    if (a.btf_key_type_id || a.btf_value_type_id || a.btf_kernel_value_type_id) {
        struct btf* btf = btf_get_by_fd(int(a.btf_fd));
        if (IS_ERR(btf)) {
            err = int(PTR_ERR(btf));
            goto free_map;
        }
        // Kernel type information is not accepted as the description of a user's map. The
        // reference is dropped by hand because map->btf is not set yet.
        if (btf_is_kernel(btf)) {
            btf_put(btf);
            err = -EACCES;
            goto free_map;
        }
        // From here on the reference belongs to the map, and the error path drops it with the map.
        map->btf = btf;
        if (a.btf_value_type_id) {
            err = map_check_btf(map, btf, a.btf_key_type_id, a.btf_value_type_id);
            if (err)
                goto free_map;
        }
        map->btf_key_type_id = a.btf_key_type_id;
        map->btf_value_type_id = a.btf_value_type_id;
        map->btf_kernel_value_type_id = a.btf_kernel_value_type_id;
    }

    // From the moment this succeeds others can find the map by id, so everything they might read
    // has to be set up above.
    err = bpf_map_alloc_id(map);
    if (err)
        goto free_map;
    err = bpf_map_new_fd(map, f_flags);
    if (err < 0) {
        // Published: someone may have taken it by id already.
        bpf_map_put_with_uref(map);
        return err;
    }
    return err;

free_map:
    bpf_map_free_direct(map);
    return err;
}

// Makes the map read-only for the system call, for good: nothing here clears the flag. Maps with
// special fields and struct_ops maps cannot be frozen.
int map_freeze(const union bpf_attr* attr)
{
    file* f = fget(attr->map_elem.map_fd);
    bpf_map* map = __bpf_map_get(f);
    if (IS_ERR(map)) {
        if (f)
            fput(f);
        return int(PTR_ERR(map));
    }
    int err = 0;
    if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS || !btf_record_empty(map->record)) {
        // map_get_sys_perms already takes the write right away from a frozen map, so freezing a
        // second time normally ends here with -EPERM.
        err = -ENOTSUPP;
    } else if (!(map_get_sys_perms(map, f) & FMODE_CAN_WRITE)) {
        err = -EPERM;
    } else {
        mutex_guard guard(&map->freeze_mutex);
        // A writable mapping could go on changing the contents, so it prevents the freeze. The
        // test of frozen catches another freeze that finished after the permission check above.
        if (bpf_map_write_active(map) || READ_ONCE(map->frozen))
            err = -EBUSY;
        else
            WRITE_ONCE(map->frozen, true);
    }
    fput(f);
    return err;
}

// Starts from the mode the descriptor was opened with, so two descriptors of one map can have
// different rights.
unsigned map_get_sys_perms(const bpf_map* map, const file* f)
{
    unsigned mode = f->f_mode;
    // A frozen map is read-only for system-call writes.
    if (READ_ONCE(map->frozen))
        mode &= ~FMODE_CAN_WRITE;
    return mode;
}

}  // namespace orvek
