// Map element and batch commands: lookup, update, delete, next key and
// lookup-and-delete through bpf(), the common value copy and update that
// route some map types to their own system-call routines, and the generic
// batches of types that walk with their next-key operation.
//
// Every command holds the descriptor's file for its whole run; writers
// count themselves in the map's writecnt from the lookup to the end, so
// that a freeze in between sees them.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/filter.h>
#include <orvek/fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// The map behind a descriptor with the file held until the command ends.
struct map_fd {
    // Stays set even when the file turns out not to give a map, so that the destructor can drop
    // the reference on that path too.
    file* f = nullptr;
    // Borrowed from the file: no reference is taken here, so the pointer must not be used after
    // this object is gone.
    bpf_map* map = nullptr;
    int err = 0;

    explicit map_fd(u32 ufd)
    {
        f = fget(ufd);
        map = __bpf_map_get(f);
        // The error pointer is turned into a plain code, which leaves map null exactly when err is
        // non-zero. Callers test err and return early; the destructor then still releases the
        // file.
        if (IS_ERR(map)) {
            err = int(PTR_ERR(map));
            map = nullptr;
        }
    }
    ~map_fd()
    {
        // fget() gives null for a descriptor that is not open, and then there is nothing to put.
        if (f)
            fput(f);
    }
    map_fd(const map_fd&) = delete;
    map_fd& operator=(const map_fd&) = delete;
};

// Counts a writer in writecnt for its lifetime.
struct map_writer {
    bpf_map* map;
    // Declare this after the map_fd and before the permission check. Locals are destroyed in
    // reverse order, so the count drops while the file is still held. If the check came first, a
    // freeze could fall between the check and the count and miss this writer.
    explicit map_writer(bpf_map* m) : map(m) { bpf_map_write_active_inc(map); }
    ~map_writer() { bpf_map_write_active_dec(map); }
    map_writer(const map_writer&) = delete;
    map_writer& operator=(const map_writer&) = delete;
};

bool map_readable(const bpf_map* map, const file* f) { return map_get_sys_perms(map, f) & FMODE_CAN_READ; }
bool map_writable(const bpf_map* map, const file* f) { return map_get_sys_perms(map, f) & FMODE_CAN_WRITE; }

bool map_is_map_of_maps(const bpf_map* map)
{
    return map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS || map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

bool map_has_no_key(const bpf_map* map) { return map->key_size == 0; }

// A size of 0 is raised to 1 so that null can mean just one thing, a failed allocation. A map
// without keys has a key_size of 0 and still gets a buffer here.
void* buf_alloc(size_t size) { return kvmalloc(size ? size : 1, GFP_USER | __GFP_NOWARN); }

// The key of a command: none for types without keys (the address must then
// be 0), else a copy of key_size bytes. Sets *err on failure.
void* map_key_copy(const bpf_map* map, bpfptr ukey, int* err)
{
    *err = 0;
    // A null return has two meanings, a type without keys or a failure, so callers have to test
    // *err and not the pointer. The caller owns a non-null result and releases it with buf_free().
    if (map_has_no_key(map)) {
        if (!bpfptr_is_null(ukey))
            *err = -EINVAL;
        return nullptr;
    }
    void* key = kvmemdup_bpfptr(ukey, map->key_size);
    if (IS_ERR(key)) {
        *err = int(PTR_ERR(key));
        return nullptr;
    }
    return key;
}

void buf_free(void* p)
{
    // The key is null for types without keys, so callers can free it on their exit paths without a
    // test of their own.
    if (p)
        kvfree(p);
}

// BPF_F_LOCK needs a spin lock in the value; no other flag is the core's.
int check_lock_flag(const bpf_map* map, u64 flags)
{
    if (flags & ~u64(BPF_F_LOCK))
        return -EINVAL;
    // Without a spin lock in the value's record there is nothing for a locked copy to take, so the
    // flag is refused before any element is touched.
    if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
        return -EINVAL;
    return 0;
}

}  // namespace

// Fills value, which the caller must have sized with bpf_map_value_size(). The key may be null for
// types without keys. An offloaded map is answered before the switch, whatever its type is.
int bpf_map_copy_value(bpf_map* map, void* key, void* value, u64 flags)
{
    if (bpf_map_is_offloaded(map))
        return bpf_map_offload_lookup_elem(map, key, value);
    int err;
    switch (map->map_type) {
    case BPF_MAP_TYPE_PROG_ARRAY:
    case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
    case BPF_MAP_TYPE_ARRAY_OF_MAPS:
        // The result is written as a u32, so for these types the value buffer has to hold at least
        // four bytes.
        err = bpf_fd_array_map_lookup_elem(map, key, static_cast<u32*>(value));
        break;
    case BPF_MAP_TYPE_HASH_OF_MAPS:
        err = bpf_fd_htab_map_lookup_elem(map, key, static_cast<u32*>(value));
        break;
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
        err = bpf_percpu_hash_copy(map, key, value);
        break;
    case BPF_MAP_TYPE_PERCPU_ARRAY:
        err = bpf_percpu_array_copy(map, key, value);
        break;
    case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
        err = bpf_fd_reuseport_array_lookup_elem(map, key, value);
        break;
    case BPF_MAP_TYPE_STRUCT_OPS:
        err = bpf_struct_ops_map_sys_lookup_elem(map, key, value);
        break;
    // These are read through the peek operation, which gets no key. For a bloom filter, value is
    // an input that the caller has filled beforehand; for a queue or stack it receives the
    // element.
    case BPF_MAP_TYPE_QUEUE:
    case BPF_MAP_TYPE_STACK:
    case BPF_MAP_TYPE_BLOOM_FILTER:
        err = map->ops->map_peek_elem ? int(map->ops->map_peek_elem(map, value)) : -ENOTSUPP;
        break;
    default: {
        // The lookup returns a pointer into the map itself, not a copy. The read section has to
        // last until the copy below is done, since a concurrent delete could otherwise free the
        // element in the middle of it.
        rcu_read_guard rcu;
        // The system-call variant of the lookup is preferred where the type provides one; the
        // plain operation is the fallback.
        void* ptr = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
                                                       : map->ops->map_lookup_elem(map, key);
        if (IS_ERR(ptr)) {
            err = int(PTR_ERR(ptr));
        } else if (!ptr) {
            err = -ENOENT;
        } else {
            err = 0;
            if (flags & BPF_F_LOCK)
                copy_map_value_locked(map, value, ptr, true);
            else
                copy_map_value(map, value, ptr);
            // The special fields read as in a fresh value.
            bpf_obj_init(map->record, value);
        }
    }
    }
    if (map_is_map_of_maps(map))
        synchronize_rcu();
    return err;
}

// Dispatches in two steps. The types in the first switch return directly, outside any read section
// opened here and without the wait at the end. The others go through the second switch and reach
// the common tail.
int bpf_map_update_value(bpf_map* map, file* map_file, void* key, void* value, u64 flags)
{
    if (bpf_map_is_offloaded(map))
        return bpf_map_offload_update_elem(map, key, value, flags);
    switch (map->map_type) {
    // No read guard is taken for this first group. Code inside an RCU read section must not sleep,
    // so moving one of these types to the second switch would put that limit on its update
    // routine.
    case BPF_MAP_TYPE_CPUMAP:
    case BPF_MAP_TYPE_STRUCT_OPS:
        return int(map->ops->map_update_elem(map, key, value, flags));
    case BPF_MAP_TYPE_SOCKMAP:
    case BPF_MAP_TYPE_SOCKHASH:
        return sock_map_update_elem_sys(map, key, value, flags);
    case BPF_MAP_TYPE_PROG_ARRAY:
        return bpf_fd_array_map_update_elem(map, map_file, key, value, flags);
    default:
        break;
    }
    int err;
    switch (map->map_type) {
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
        err = bpf_percpu_hash_update(map, key, value, flags);
        break;
    case BPF_MAP_TYPE_PERCPU_ARRAY:
        err = bpf_percpu_array_update(map, key, value, flags);
        break;
    case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
    case BPF_MAP_TYPE_ARRAY_OF_MAPS:
        {
            // The inner braces end the read section before the tail is reached. synchronize_rcu()
            // waits for all running readers, so calling it with this guard still held would
            // deadlock.
            rcu_read_guard rcu;
            err = bpf_fd_array_map_update_elem(map, map_file, key, value, flags);
        }
        break;
    case BPF_MAP_TYPE_HASH_OF_MAPS:
        {
            rcu_read_guard rcu;
            err = bpf_fd_htab_map_update_elem(map, map_file, key, value, flags);
        }
        break;
    case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
        err = bpf_fd_reuseport_array_update_elem(map, key, value, flags);
        break;
    case BPF_MAP_TYPE_QUEUE:
    case BPF_MAP_TYPE_STACK:
    case BPF_MAP_TYPE_BLOOM_FILTER:
        // A push carries no key, so the key argument is ignored and may be null here.
        err = map->ops->map_push_elem ? int(map->ops->map_push_elem(map, value, flags)) : -ENOTSUPP;
        break;
    default:
        rcu_read_guard rcu;
        err = int(map->ops->map_update_elem(map, key, value, flags));
    }
    // An update may have replaced an inner map that running readers still use. After this wait,
    // readers that started before the update have finished by the time the caller gets control
    // back.
    if (map_is_map_of_maps(map))
        synchronize_rcu();
    return err;
}

int map_lookup_elem(union bpf_attr* attr)
{
    u64 flags = attr->map_elem.flags;
    // Bits other than BPF_F_LOCK are refused before the file is even taken; the lock flag itself
    // needs the map's record and is checked further down.
    if (flags & ~u64(BPF_F_LOCK))
        return -EINVAL;
    map_fd m(attr->map_elem.map_fd);
    if (m.err)
        return m.err;
    bpf_map* map = m.map;
    if (!map_readable(map, m.f))
        return -EPERM;
    if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
        return -EINVAL;
    int err;
    void* key = map_key_copy(map, make_bpfptr(attr->map_elem.key, false), &err);
    if (err)
        return err;
    u32 value_size = bpf_map_value_size(map);
    void* value = buf_alloc(value_size);
    bpfptr uvalue = make_bpfptr(attr->map_elem.value, false);
    // From here on, failures go through the common exit, so that both buffers are freed in one
    // place; buf_free() accepts the null value of this branch.
    if (!value) {
        err = -ENOMEM;
    } else if (map->map_type == BPF_MAP_TYPE_BLOOM_FILTER) {
        // The value is what to test for.
        err = copy_from_bpfptr(value, uvalue, value_size);
        if (!err)
            err = bpf_map_copy_value(map, key, value, flags);
    } else {
        // The value goes through a kernel buffer because copying to user memory may fault and
        // sleep, which is not allowed in the read section that bpf_map_copy_value() uses.
        err = bpf_map_copy_value(map, key, value, flags);
        if (!err && copy_to_bpfptr_offset(uvalue, 0, value, value_size))
            err = -EFAULT;
    }
    buf_free(value);
    buf_free(key);
    return err;
}

int map_update_elem(union bpf_attr* attr, bpfptr uattr)
{
    map_fd m(attr->map_elem.map_fd);
    if (m.err)
        return m.err;
    bpf_map* map = m.map;
    map_writer w(map);
    if (!map_writable(map, m.f))
        return -EPERM;
    // Unlike lookup, other flag bits are not refused here. They are passed on, and the map type's
    // update routine has to judge them.
    u64 flags = attr->map_elem.flags;
    if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
        return -EINVAL;
    int err;
    // The address space of key and value follows that of uattr, so this command also serves
    // callers whose attributes lie in kernel memory. The lookup commands treat these addresses as
    // user ones.
    void* key = map_key_copy(map, make_bpfptr(attr->map_elem.key, uattr.is_kernel), &err);
    if (err)
        return err;
    u32 value_size = bpf_map_value_size(map);
    // This returns an error pointer and not null on failure, unlike buf_alloc(), so it needs the
    // IS_ERR test.
    void* value = kvmemdup_bpfptr(make_bpfptr(attr->map_elem.value, uattr.is_kernel), value_size);
    if (IS_ERR(value)) {
        buf_free(key);
        return int(PTR_ERR(value));
    }
    err = bpf_map_update_value(map, m.f, key, value, flags);
    kvfree(value);
    buf_free(key);
    return err;
}

int map_delete_elem(union bpf_attr* attr, bpfptr uattr)
{
    map_fd m(attr->map_elem.map_fd);
    if (m.err)
        return m.err;
    bpf_map* map = m.map;
    map_writer w(map);
    if (!map_writable(map, m.f))
        return -EPERM;
    int err;
    void* key = map_key_copy(map, make_bpfptr(attr->map_elem.key, uattr.is_kernel), &err);
    if (err)
        return err;
    if (bpf_map_is_offloaded(map)) {
        err = bpf_map_offload_delete_elem(map, key);
    } else if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY || map->map_type == BPF_MAP_TYPE_STRUCT_OPS) {
        err = int(map->ops->map_delete_elem(map, key));
    } else {
        {
            rcu_read_guard rcu;
            err = int(map->ops->map_delete_elem(map, key));
        }
        // The guard's block is closed by now, as the wait must not run inside a read section. It
        // lets readers of the removed inner map finish before the command returns.
        if (map_is_map_of_maps(map))
            synchronize_rcu();
    }
    buf_free(key);
    return err;
}

int map_get_next_key(union bpf_attr* attr)
{
    map_fd m(attr->map_elem.map_fd);
    if (m.err)
        return m.err;
    bpf_map* map = m.map;
    if (!map_readable(map, m.f))
        return -EPERM;
    void* key = nullptr;
    int err = 0;
    // An address of 0 leaves key null, which asks the operation for the first key. So a walk
    // starts with no key and then passes back each key it received.
    if (attr->map_elem.key) {
        key = map_key_copy(map, make_bpfptr(attr->map_elem.key, false), &err);
        if (err)
            return err;
    }
    void* next_key = buf_alloc(map->key_size);
    if (!next_key) {
        buf_free(key);
        return -ENOMEM;
    }
    if (bpf_map_is_offloaded(map)) {
        err = bpf_map_offload_get_next_key(map, key, next_key);
    } else if (!map->ops->map_get_next_key) {
        err = -ENOTSUPP;
    } else {
        rcu_read_guard rcu;
        err = map->ops->map_get_next_key(map, key, next_key);
    }
    // Copied only after the read section has ended, since the write to user memory may sleep.
    if (!err && copy_to_bpfptr_offset(make_bpfptr(attr->map_elem.next_key, false), 0, next_key, map->key_size))
        err = -EFAULT;
    buf_free(next_key);
    buf_free(key);
    return err;
}

int map_lookup_and_delete_elem(union bpf_attr* attr)
{
    u64 flags = attr->map_elem.flags;
    map_fd m(attr->map_elem.map_fd);
    if (m.err)
        return m.err;
    bpf_map* map = m.map;
    map_writer w(map);
    // The command both returns the element and removes it, so it needs both permissions.
    if (!map_readable(map, m.f) || !map_writable(map, m.f))
        return -EPERM;
    // Queues and stacks are popped without flags, so any flag is an error for them, BPF_F_LOCK
    // included. For other types the remaining bits go to the operation.
    if (flags && (map->map_type == BPF_MAP_TYPE_QUEUE || map->map_type == BPF_MAP_TYPE_STACK))
        return -EINVAL;
    if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
        return -EINVAL;
    int err;
    void* key = map_key_copy(map, make_bpfptr(attr->map_elem.key, false), &err);
    if (err)
        return err;
    u32 value_size = bpf_map_value_size(map);
    void* value = buf_alloc(value_size);
    if (!value) {
        buf_free(key);
        return -ENOMEM;
    }
    switch (map->map_type) {
    case BPF_MAP_TYPE_QUEUE:
    case BPF_MAP_TYPE_STACK:
        err = map->ops->map_pop_elem ? int(map->ops->map_pop_elem(map, value)) : -ENOTSUPP;
        break;
    case BPF_MAP_TYPE_HASH:
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_LRU_HASH:
    case BPF_MAP_TYPE_LRU_PERCPU_HASH:
        // An offloaded hash map, or a type without this operation, falls through to -ENOTSUPP.
        if (!bpf_map_is_offloaded(map) && map->ops->map_lookup_and_delete_elem) {
            {
                rcu_read_guard rcu;
                err = map->ops->map_lookup_and_delete_elem(map, key, value, flags);
            }
            break;
        }
        [[fallthrough]];
    default:
        err = -ENOTSUPP;
    }
    if (!err && copy_to_bpfptr_offset(make_bpfptr(attr->map_elem.value, false), 0, value, value_size))
        err = -EFAULT;
    kvfree(value);
    buf_free(key);
    return err;
}

int bpf_map_do_batch(const union bpf_attr* attr, union bpf_attr* uattr, int cmd)
{
    // Lookup-and-delete sets both reads and writes, so it needs both permissions and is counted as
    // a writer. A plain lookup sets reads alone; update and delete set writes alone.
    bool reads = cmd == BPF_MAP_LOOKUP_BATCH || cmd == BPF_MAP_LOOKUP_AND_DELETE_BATCH;
    bool writes = cmd != BPF_MAP_LOOKUP_BATCH;
    map_fd m(attr->batch.map_fd);
    if (m.err)
        return m.err;
    bpf_map* map = m.map;
    // Counted by hand and not with map_writer, because a plain lookup must not count. The branches
    // below therefore set err and run on to the matching decrement; an early return between the
    // two would leave the count raised for good.
    if (writes)
        bpf_map_write_active_inc(map);
    int err;
    if ((reads && !map_readable(map, m.f)) || (writes && !map_writable(map, m.f))) {
        err = -EPERM;
    } else {
        const bpf_map_ops* ops = map->ops;
        switch (cmd) {
        case BPF_MAP_LOOKUP_BATCH:
            err = ops->map_lookup_batch ? ops->map_lookup_batch(map, attr, uattr) : -ENOTSUPP;
            break;
        case BPF_MAP_LOOKUP_AND_DELETE_BATCH:
            err = ops->map_lookup_and_delete_batch ? ops->map_lookup_and_delete_batch(map, attr, uattr) : -ENOTSUPP;
            break;
        case BPF_MAP_UPDATE_BATCH:
            err = ops->map_update_batch ? ops->map_update_batch(map, m.f, attr, uattr) : -ENOTSUPP;
            break;
        // Any command not named above lands here as a delete, so callers must pass one of the four
        // batch commands.
        default:
            err = ops->map_delete_batch ? ops->map_delete_batch(map, attr, uattr) : -ENOTSUPP;
        }
    }
    if (writes)
        bpf_map_write_active_dec(map);
    return err;
}

namespace {

int put_count(union bpf_attr* uattr, u32 n)
{
    return copy_to_user(&uattr->batch.count, &n, sizeof(n)) ? -EFAULT : 0;
}

char* batch_addr(u64 base, size_t index, size_t size)
{
    // The arrays are packed without gaps: with a size of 8, index 3 lies 24 bytes after base.
    // Index and size are size_t, so the product is not cut to 32 bits on a 64-bit kernel.
    return static_cast<char*>(u64_to_bpfptr_addr(base)) + index * size;
}

}  // namespace

int generic_map_lookup_batch(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr)
{
    u64 elem_flags = attr->batch.elem_flags;
    int err = check_lock_flag(map, elem_flags);
    if (err)
        return err;
    u32 max_count = attr->batch.count;
    if (!max_count)
        return 0;
    // Writing 0 first shows that the count can be written before any work is done, and it leaves
    // the right number behind if a later step returns early.
    if (put_count(uattr, 0))
        return -EFAULT;
    u32 value_size = bpf_map_value_size(map);
    char* prev = static_cast<char*>(buf_alloc(map->key_size));
    // One buffer holds the current key followed by its value. The previous key needs a buffer of
    // its own, because the next-key operation reads it while it writes the new one.
    char* buf = static_cast<char*>(buf_alloc(size_t(map->key_size) + value_size));
    if (!prev || !buf) {
        buf_free(prev);
        buf_free(buf);
        return -ENOMEM;
    }
    bool have_prev = false;
    // in_batch holds the key where an earlier call stopped, and the walk resumes after it. Without
    // it, the first step passes null and starts at the first key.
    if (attr->batch.in_batch) {
        if (copy_from_user(prev, u64_to_bpfptr_addr(attr->batch.in_batch), map->key_size)) {
            kvfree(prev);
            kvfree(buf);
            return -EFAULT;
        }
        have_prev = true;
    }
    u32 n = 0;
    while (n < max_count) {
        char* key = buf;
        char* value = buf + map->key_size;
        {
            rcu_read_guard rcu;
            // The end of the map comes back as an error from this operation and is returned to the
            // caller along with the partial count. With 3 elements and room for 5, three are
            // copied and count becomes 3; with room for exactly 3, the loop ends first and err
            // stays 0.
            err = map->ops->map_get_next_key(map, have_prev ? prev : nullptr, key);
        }
        if (err)
            break;
        err = bpf_map_copy_value(map, key, value, elem_flags);
        // This -ENOENT does not leak out as the result: n is unchanged, so the loop runs again and
        // err is overwritten by the next step.
        if (err == -ENOENT) {
            // Gone meanwhile: skipped, and the walk goes on from it.
        } else if (err) {
            break;
        } else {
            if (copy_to_user(batch_addr(attr->batch.keys, n, map->key_size), key, map->key_size) ||
                copy_to_user(batch_addr(attr->batch.values, n, value_size), value, value_size)) {
                err = -EFAULT;
                break;
            }
            // Counts copied elements, not visited keys, so a skipped key leaves no hole in the
            // user's arrays.
            n++;
        }
        // The key just handled is the next walk's start.
        memcpy(prev, key, map->key_size);
        have_prev = true;
        cond_resched();
    }
    // After a failed copy neither count nor out_batch is written, so count keeps the 0 from the
    // start. On other results out_batch gets the last key handled, provided that at least one
    // element was copied.
    if (err != -EFAULT) {
        if (put_count(uattr, n) ||
            (n && copy_to_user(u64_to_bpfptr_addr(attr->batch.out_batch), prev, map->key_size)))
            err = -EFAULT;
    }
    kvfree(prev);
    kvfree(buf);
    return err;
}

int generic_map_update_batch(bpf_map* map, file* map_file, const union bpf_attr* attr, union bpf_attr* uattr)
{
    u64 elem_flags = attr->batch.elem_flags;
    int err = check_lock_flag(map, elem_flags);
    if (err)
        return err;
    u32 value_size = bpf_map_value_size(map);
    u32 max_count = attr->batch.count;
    if (!max_count)
        return 0;
    if (put_count(uattr, 0))
        return -EFAULT;
    void* key = buf_alloc(map->key_size);
    void* value = buf_alloc(value_size);
    if (!key || !value) {
        buf_free(key);
        buf_free(value);
        return -ENOMEM;
    }
    u32 n;
    for (n = 0; n < max_count; n++) {
        if (copy_from_user(key, batch_addr(attr->batch.keys, n, map->key_size), map->key_size) ||
            copy_from_user(value, batch_addr(attr->batch.values, n, value_size), value_size)) {
            err = -EFAULT;
            break;
        }
        // Takes the file as well, since types whose values are descriptors need it. No guard is
        // held here; the routine takes its own where the type calls for one.
        err = bpf_map_update_value(map, map_file, key, value, elem_flags);
        if (err)
            break;
        cond_resched();
    }
    // n is the number of elements done and also the index of the one that failed. If the third of
    // five fails, count becomes 2 and the first two updates stay in place.
    if (put_count(uattr, n))
        err = -EFAULT;
    kvfree(value);
    kvfree(key);
    return err;
}

int generic_map_delete_batch(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr)
{
    u64 elem_flags = attr->batch.elem_flags;
    int err = check_lock_flag(map, elem_flags);
    if (err)
        return err;
    u32 max_count = attr->batch.count;
    if (!max_count)
        return 0;
    if (put_count(uattr, 0))
        return -EFAULT;
    void* key = buf_alloc(map->key_size);
    if (!key)
        return -ENOMEM;
    u32 n;
    for (n = 0; n < max_count; n++) {
        // The copy from user memory may sleep, so it comes before the read section and not inside
        // it.
        if (copy_from_user(key, batch_addr(attr->batch.keys, n, map->key_size), map->key_size)) {
            err = -EFAULT;
            break;
        }
        {
            rcu_read_guard rcu;
            err = int(map->ops->map_delete_elem(map, key));
        }
        // The first key that cannot be deleted ends the batch, and its index is reported as the
        // count. Keys before it stay deleted.
        if (err)
            break;
        cond_resched();
    }
    if (put_count(uattr, n))
        err = -EFAULT;
    kvfree(key);
    // One wait after the loop covers all deletions of the batch, which is much cheaper than a
    // grace period for each key. It also runs when the batch stopped early, since earlier keys may
    // have been removed.
    if (map_is_map_of_maps(map))
        synchronize_rcu();
    return err;
}

}  // namespace orvek
