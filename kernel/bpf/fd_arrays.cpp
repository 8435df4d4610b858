// File-descriptor arrays and inner-map templates: program arrays (type 3)
// with tail-call poke tracking and their deferred clear, perf-event arrays
// (type 4, always empty here), arrays of maps (type 12), and the templates
// that inner maps of the map-of-maps types must match.
//
// Each of these is an array map whose value area is an array of pointer
// slots: entry i is the i-th pointer of the area. A slot changes only by a
// single atomic exchange, so a running program sees the old or the new
// object; the old one is released after the exchange and its final free
// waits for a grace period.
#include <orvek/arch/atomic.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/fdtable.h>
#include <orvek/workqueue.h>

namespace orvek {

// The program array's companion: the programs whose machine code may hold
// patched jumps through the array, and the work item of the deferred clear.
struct prog_array_aux {
    list_head poke_progs;
    bpf_map* map;
    struct mutex poke_mutex;  // serialises slot changes against poke tracking
    work_struct work;
};

namespace {

struct prog_poke_entry {
    list_head list;
    bpf_prog_aux* aux;
};

inline bpf_array_map* array_of(bpf_map* map) { return reinterpret_cast<bpf_array_map*>(map); }

int fd_array_map_alloc_check(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    if (c.value_size != sizeof(u32) || (c.map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)))
        return -EINVAL;
    return array_map_alloc_check(attr);
}

void fd_array_map_free(bpf_map* map)
{
    bpf_array_map* a = array_of(map);
    for (u32 i = 0; i < map->max_entries; i++)
        WARN_ON_ONCE(READ_ONCE(a->ptrs[i]) != nullptr);
    bpf_map_area_free(a);
}

void* fd_array_map_lookup_elem(bpf_map*, void*) { return ERR_PTR<void>(-EOPNOTSUPP); }

// The slot exchange, for the program array under the poke mutex with the
// tracked programs' patched jumps brought up to date.
void* fd_array_exchange(bpf_map* map, u32 index, void* newp)
{
    bpf_array_map* a = array_of(map);
    if (map->ops->map_poke_run) {
        mutex_guard guard(&a->aux->poke_mutex);
        void* old = xchg(&a->ptrs[index], newp);
        map->ops->map_poke_run(map, index, static_cast<bpf_prog*>(old), static_cast<bpf_prog*>(newp));
        return old;
    }
    return xchg(&a->ptrs[index], newp);
}

long __fd_array_map_delete_elem(bpf_map* map, void* key, bool need_defer)
{
    u32 index = *static_cast<u32*>(key);
    if (index >= map->max_entries)
        return -E2BIG;
    void* old = fd_array_exchange(map, index, nullptr);
    if (!old)
        return -ENOENT;
    map->ops->map_fd_put_ptr(map, old, need_defer);
    return 0;
}

long fd_array_map_delete_elem(bpf_map* map, void* key) { return __fd_array_map_delete_elem(map, key, true); }

// Deletes every entry, with a voluntary reschedule after each.
void fd_array_map_clear(bpf_map* map, bool need_defer)
{
    for (u32 i = 0; i < map->max_entries; i++) {
        (void)__fd_array_map_delete_elem(map, &i, need_defer);
        cond_resched();
    }
}

// ---- Program arrays -----------------------------------------------------------------------------

void* prog_fd_array_get_ptr(bpf_map* map, file*, int fd)
{
    bpf_prog* prog = bpf_prog_get(u32(fd));
    if (IS_ERR(prog))
        return prog;
    if (!bpf_prog_map_compatible(map, prog)) {
        bpf_prog_put(prog);
        return ERR_PTR<void>(-EINVAL);
    }
    return prog;
}

// The program's own release is already deferred past a grace period.
void prog_fd_array_put_ptr(bpf_map*, void* ptr, bool) { bpf_prog_put(static_cast<bpf_prog*>(ptr)); }

u32 prog_fd_array_sys_lookup_elem(void* ptr) { return static_cast<bpf_prog*>(ptr)->aux->id; }

void prog_array_map_seq_show_elem(bpf_map* map, void* key, seq_file* m)
{
    u32 index = *static_cast<u32*>(key);
    rcu_read_guard rcu;
    if (index < map->max_entries) {
        auto* prog = static_cast<bpf_prog*>(READ_ONCE(array_of(map)->ptrs[index]));
        if (prog) {
            seq_printf(m, "%u: ", index);
            u32 id = prog->aux->id;
            btf_type_seq_show(map->btf, map->btf_value_type_id, &id, m);
            seq_puts(m, "\n");
        }
    }
}

int prog_array_map_poke_track(bpf_map* map, bpf_prog_aux* prog_aux)
{
    prog_array_aux* aux = array_of(map)->aux;
    int ret = 0;
    mutex_guard guard(&aux->poke_mutex);
    bool found = false;
    prog_poke_entry* elem;
    list_for_each_entry(elem, &aux->poke_progs, list) {
        if (elem->aux == prog_aux) {
            found = true;
            break;
        }
    }
    if (!found) {
        elem = static_cast<prog_poke_entry*>(kmalloc(sizeof(prog_poke_entry), GFP_KERNEL));
        if (!elem) {
            ret = -ENOMEM;
        } else {
            INIT_LIST_HEAD(&elem->list);
            elem->aux = prog_aux;
            list_add_tail(&elem->list, &aux->poke_progs);
        }
    }
    return ret;
}

void prog_array_map_poke_untrack(bpf_map* map, bpf_prog_aux* prog_aux)
{
    prog_array_aux* aux = array_of(map)->aux;
    mutex_guard guard(&aux->poke_mutex);
    prog_poke_entry *elem, *tmp;
    list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
        if (elem->aux == prog_aux) {
            list_del_init(&elem->list);
            kfree(elem);
            break;
        }
    }
}

// This system has no instruction patcher: the machine code stays as it is
// and tail calls go through the slot.
void bpf_arch_poke_desc_update(bpf_jit_poke_descriptor*, bpf_prog*, bpf_prog*)
{
    WARN_ONCE(1, "bpf: no patched tail-call jumps to update\n");
}

void prog_array_map_poke_run(bpf_map* map, u32 key, bpf_prog* old, bpf_prog* newp)
{
    prog_array_aux* aux = array_of(map)->aux;
    WARN_ON_ONCE(!mutex_is_locked(&aux->poke_mutex));
    prog_poke_entry* elem;
    list_for_each_entry(elem, &aux->poke_progs, list) {
        bpf_prog_aux* paux = elem->aux;
        for (u32 i = 0; i < paux->size_poke_tab; i++) {
            bpf_jit_poke_descriptor* poke = &paux->poke_tab[i];
            if (!READ_ONCE(poke->tailcall_target_stable))
                continue;
            if (poke->reason != BPF_POKE_REASON_TAIL_CALL)
                continue;
            if (poke->map != map || poke->key != key)
                continue;
            bpf_arch_poke_desc_update(poke, newp, old);
        }
    }
}

void prog_array_map_clear_deferred(work_struct* work)
{
    bpf_map* map = container_of(work, prog_array_aux, work)->map;
    fd_array_map_clear(map, true);
    bpf_map_put(map);
}

// The last descriptor or pin is gone: empty the array although programs
// may still hold it. The work holds its own reference meanwhile.
void prog_array_map_clear(bpf_map* map)
{
    bpf_map_inc(map);
    queue_work(system_wq, &array_of(map)->aux->work);
}

bpf_map* prog_array_map_alloc(bpf_attr* attr)
{
    auto* aux = static_cast<prog_array_aux*>(kzalloc(sizeof(prog_array_aux), GFP_KERNEL_ACCOUNT));
    if (!aux)
        return ERR_PTR<bpf_map>(-ENOMEM);
    INIT_LIST_HEAD(&aux->poke_progs);
    __mutex_init(&aux->poke_mutex, "&aux->poke_mutex", nullptr);
    INIT_WORK(&aux->work, prog_array_map_clear_deferred);
    bpf_map* map = array_map_alloc(attr);
    if (IS_ERR(map)) {
        kfree(aux);
        return map;
    }
    array_of(map)->aux = aux;
    aux->map = map;
    return map;
}

void prog_array_map_free(bpf_map* map)
{
    prog_array_aux* aux = array_of(map)->aux;
    prog_poke_entry *elem, *tmp;
    list_for_each_entry_safe(elem, tmp, &aux->poke_progs, list) {
        list_del_init(&elem->list);
        kfree(elem);
    }
    kfree(aux);
    fd_array_map_free(map);
}

// ---- Perf-event arrays ----------------------------------------------------------------------------

// No performance events exist here: nothing can be stored.
void* perf_event_fd_array_get_ptr(bpf_map*, file*, int) { return ERR_PTR<void>(-EINVAL); }

void perf_event_fd_array_put_ptr(bpf_map*, void*, bool) {}

// Drops, unless the array preserves its entries, what was stored through
// the closing file; as no entry can be stored there is nothing to drop.
void perf_event_fd_array_release(bpf_map* map, file*)
{
    if (map->map_flags & BPF_F_PRESERVE_ELEMS)
        return;
}

void perf_event_fd_array_map_free(bpf_map* map)
{
    if (map->map_flags & BPF_F_PRESERVE_ELEMS)
        fd_array_map_clear(map, false);
    fd_array_map_free(map);
}

// ---- Arrays of maps -------------------------------------------------------------------------------

bpf_map* array_of_map_alloc(bpf_attr* attr)
{
    bpf_map* meta = bpf_map_meta_alloc(int(attr->map_create.inner_map_fd));
    if (IS_ERR(meta))
        return meta;
    bpf_map* map = array_map_alloc(attr);
    if (IS_ERR(map)) {
        bpf_map_meta_free(meta);
        return map;
    }
    map->inner_map_meta = meta;
    return map;
}

void array_of_map_free(bpf_map* map)
{
    bpf_map_meta_free(map->inner_map_meta);
    map->inner_map_meta = nullptr;
    fd_array_map_clear(map, false);
    fd_array_map_free(map);
}

void* array_of_map_lookup_elem(bpf_map* map, void* key)
{
    u32 index = *static_cast<u32*>(key);
    if (index >= map->max_entries)
        return nullptr;
    return READ_ONCE(array_of(map)->ptrs[index]);
}

}  // namespace

int bpf_fd_array_map_lookup_elem(bpf_map* map, void* key, u32* value)
{
    if (!map->ops->map_fd_sys_lookup_elem)
        return -ENOTSUPP;
    u32 index = *static_cast<u32*>(key);
    int ret = 0;
    rcu_read_guard rcu;
    void* ptr = index < map->max_entries ? READ_ONCE(array_of(map)->ptrs[index]) : nullptr;
    if (ptr)
        *value = map->ops->map_fd_sys_lookup_elem(ptr);
    else
        ret = -ENOENT;
    return ret;
}

int bpf_fd_array_map_update_elem(bpf_map* map, file* map_file, void* key, void* value, u64 map_flags)
{
    if (map_flags != 0)
        return -EINVAL;
    u32 index = *static_cast<u32*>(key);
    if (index >= map->max_entries)
        return -E2BIG;
    u32 ufd = *static_cast<u32*>(value);
    void* newp = map->ops->map_fd_get_ptr(map, map_file, int(ufd));
    if (IS_ERR(newp))
        return int(PTR_ERR(newp));
    void* old = fd_array_exchange(map, index, newp);
    if (old)
        map->ops->map_fd_put_ptr(map, old, true);
    return 0;
}

// ---- Inner-map templates --------------------------------------------------------------------------

bpf_map* bpf_map_meta_alloc(int inner_map_ufd)
{
    file* f = fget(u32(inner_map_ufd));
    bpf_map* inner = __bpf_map_get(f);
    bpf_map* meta = nullptr;
    bool plain_array = false;
    btf_record* rec = nullptr;
    if (IS_ERR(inner)) {
        meta = inner;
        goto out;
    }
    // One level of nesting only.
    if (inner->inner_map_meta) {
        meta = ERR_PTR<bpf_map>(-EINVAL);
        goto out;
    }
    if (!inner->ops->map_meta_equal) {
        meta = ERR_PTR<bpf_map>(-ENOTSUPP);
        goto out;
    }
    plain_array = inner->map_type == BPF_MAP_TYPE_ARRAY && inner->ops == &array_map_ops;
    meta = static_cast<bpf_map*>(kzalloc(plain_array ? sizeof(bpf_array_map) : sizeof(bpf_map), GFP_USER));
    if (!meta) {
        meta = ERR_PTR<bpf_map>(-ENOMEM);
        goto out;
    }
    meta->map_type = inner->map_type;
    meta->key_size = inner->key_size;
    meta->value_size = inner->value_size;
    meta->map_flags = inner->map_flags;
    meta->max_entries = inner->max_entries;
    rec = btf_record_dup(inner->record);
    if (IS_ERR(rec)) {
        kfree(meta);
        meta = ERR_PTR<bpf_map>(int(PTR_ERR(rec)));
        goto out;
    }
    meta->record = rec;
    if (inner->btf) {
        btf_get(inner->btf);
        meta->btf = inner->btf;
    }
    meta->ops = inner->ops;
    if (plain_array) {
        bpf_array_map* ma = array_of(meta);
        const bpf_array_map* ia = array_of(inner);
        ma->index_mask = ia->index_mask;
        ma->elem_size = ia->elem_size;
        meta->bypass_spec_v1 = inner->bypass_spec_v1;
    }
out:
    if (f)
        fput(f);
    return meta;
}

void bpf_map_meta_free(bpf_map* map_meta)
{
    if (!map_meta)
        return;
    bpf_map_free_record(map_meta);
    if (map_meta->btf)
        btf_put(map_meta->btf);
    kfree(map_meta);
}

bool bpf_map_meta_equal(const bpf_map* meta0, const bpf_map* meta1)
{
    return meta0->map_type == meta1->map_type && meta0->key_size == meta1->key_size &&
           meta0->value_size == meta1->value_size && meta0->map_flags == meta1->map_flags &&
           btf_record_equal(meta0->record, meta1->record);
}

void* bpf_map_fd_get_ptr(bpf_map* map, file*, int ufd)
{
    bpf_map* meta = map->inner_map_meta;
    file* f = fget(u32(ufd));
    bpf_map* inner = __bpf_map_get(f);
    void* ret;
    if (IS_ERR(inner)) {
        ret = inner;
    } else if (!meta->ops->map_meta_equal(meta, inner)) {
        ret = ERR_PTR<void>(-EINVAL);
    } else {
        bpf_map_inc(inner);
        ret = inner;
    }
    if (f)
        fput(f);
    return ret;
}

void bpf_map_fd_put_ptr(bpf_map* map, void* ptr, bool need_defer)
{
    auto* inner = static_cast<bpf_map*>(ptr);
    // A reader may still hold the inner map: its free waits for the grace
    // periods of the programs that use the outer one.
    if (need_defer) {
        if (atomic64_read(&map->sleepable_refcnt))
            WRITE_ONCE(inner->free_after_mult_rcu_gp, true);
        else
            WRITE_ONCE(inner->free_after_rcu_gp, true);
    }
    bpf_map_put(inner);
}

u32 bpf_map_fd_sys_lookup_elem(void* ptr) { return static_cast<bpf_map*>(ptr)->id; }

// ---- Operation tables -----------------------------------------------------------------------------

const bpf_map_ops prog_array_map_ops = {
    .map_alloc_check = fd_array_map_alloc_check,
    .map_alloc = prog_array_map_alloc,
    .map_free = prog_array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_release_uref = prog_array_map_clear,
    .map_lookup_elem = fd_array_map_lookup_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = prog_fd_array_get_ptr,
    .map_fd_put_ptr = prog_fd_array_put_ptr,
    .map_fd_sys_lookup_elem = prog_fd_array_sys_lookup_elem,
    .map_seq_show_elem = prog_array_map_seq_show_elem,
    .map_poke_track = prog_array_map_poke_track,
    .map_poke_untrack = prog_array_map_poke_untrack,
    .map_poke_run = prog_array_map_poke_run,
    .map_mem_usage = array_map_mem_usage,
    .map_btf_id = &array_map_btf_ids[0],
};

const bpf_map_ops perf_event_array_map_ops = {
    .map_alloc_check = fd_array_map_alloc_check,
    .map_alloc = array_map_alloc,
    .map_release = perf_event_fd_array_release,
    .map_free = perf_event_fd_array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = fd_array_map_lookup_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = perf_event_fd_array_get_ptr,
    .map_fd_put_ptr = perf_event_fd_array_put_ptr,
    .map_check_btf = map_check_no_btf,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = array_map_mem_usage,
    .map_btf_id = &array_map_btf_ids[0],
};

const bpf_map_ops array_of_maps_map_ops = {
    .map_alloc_check = fd_array_map_alloc_check,
    .map_alloc = array_of_map_alloc,
    .map_free = array_of_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_batch = generic_map_lookup_batch,
    .map_update_batch = generic_map_update_batch,
    .map_lookup_elem = array_of_map_lookup_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = bpf_map_fd_get_ptr,
    .map_fd_put_ptr = bpf_map_fd_put_ptr,
    .map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
    .map_check_btf = map_check_no_btf,
    .map_mem_usage = array_map_mem_usage,
    .map_btf_id = &array_map_btf_ids[0],
};

}  // namespace orvek
