// Array and per-CPU array maps (types 2 and 6): the index mask, the
// speculation bypass, the mappable layout, direct value access for global
// data, the value copies around special fields, printers and the element
// iterator.
#include <orvek/bitops.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm_types.h>
#include <orvek/page_layout.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr u32 ARRAY_CREATE_FLAG_MASK = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | PROG_ACCESS_MASK |
                                       BPF_F_MMAPABLE | BPF_F_PRESERVE_ELEMS | BPF_F_INNER_MAP;
// The page size as a 64-bit number, so that rounding a size past 4 GiB keeps its
// high word.
constexpr u64 PAGE_SIZE_U64 = PAGE_SIZE;

inline u64 page_round(u64 n) { return (n + PAGE_SIZE_U64 - 1) & ~(PAGE_SIZE_U64 - 1); }

inline bpf_array_map* array_of(const bpf_map* map)
{
    return reinterpret_cast<bpf_array_map*>(const_cast<bpf_map*>(map));
}

inline void* array_elem(bpf_array_map* a, u32 i) { return a->value + u64(a->elem_size) * (i & a->index_mask); }

// The running CPU's copy of a per-CPU entry (one CPU: the handle itself).
inline void* pcpu_elem(bpf_array_map* a, u32 i) { return a->pptrs[i & a->index_mask]; }

}  // namespace

// ---- Value copies around special fields ---------------------------------------------------------

void bpf_obj_memcpy(const btf_record* rec, void* dst, void* src, u32 size, bool long_memcpy)
{
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    if (btf_record_empty(rec)) {
        if (long_memcpy) {
            u32 words = (size + 7) / 8;
            for (u32 i = 0; i < words; i++)
                memcpy(d + 8 * i, s + 8 * i, 8);
        } else {
            memcpy(d, s, size);
        }
        return;
    }
    u32 at = 0;
    for (u32 i = 0; i < rec->cnt; i++) {
        u32 off = rec->fields[i].offset;
        if (off > at)
            memcpy(d + at, s + at, off - at);
        at = off + rec->fields[i].size;
    }
    if (size > at)
        memcpy(d + at, s + at, size - at);
}

void bpf_obj_init(const btf_record* rec, void* obj)
{
    if (btf_record_empty(rec))
        return;
    char* o = static_cast<char*>(obj);
    for (u32 i = 0; i < rec->cnt; i++) {
        const btf_field& f = rec->fields[i];
        char* at = o + f.offset;
        memset(at, 0, f.size);
        switch (f.type) {
        case BPF_REFCOUNT: {
            u32 one = 1;
            memcpy(at, &one, sizeof(one));
            break;
        }
        case BPF_RB_NODE: {
            // The parent-and-colour word names the node itself: not in a tree.
            void* self = at;
            memcpy(at, &self, sizeof(self));
            break;
        }
        case BPF_LIST_HEAD:
        case BPF_LIST_NODE: {
            // An empty list: both links point at the field.
            void* self = at;
            memcpy(at, &self, sizeof(self));
            memcpy(at + sizeof(void*), &self, sizeof(self));
            break;
        }
        case BPF_RB_ROOT:
        case BPF_SPIN_LOCK:
        case BPF_TIMER:
        case BPF_KPTR_UNREF:
        case BPF_KPTR_REF:
            break;
        default:
            WARN_ON_ONCE(1);
            break;
        }
    }
}

void copy_map_value(bpf_map* map, void* dst, void* src) { bpf_obj_memcpy(map->record, dst, src, map->value_size, false); }

// ---- Creation and destruction ---------------------------------------------------------------------

int array_map_alloc_check(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    bool percpu = c.map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
    s32 numa_node = (c.map_flags & BPF_F_NUMA_NODE) ? s32(c.numa_node) : NUMA_NO_NODE;
    if (c.max_entries == 0 || c.key_size != 4 || c.value_size == 0 || (c.map_flags & ~ARRAY_CREATE_FLAG_MASK) ||
        (c.map_flags & PROG_ACCESS_MASK) == PROG_ACCESS_MASK || (percpu && numa_node != NUMA_NO_NODE))
        return -EINVAL;
    if (c.map_type != BPF_MAP_TYPE_ARRAY && (c.map_flags & (BPF_F_MMAPABLE | BPF_F_INNER_MAP)))
        return -EINVAL;
    if (c.map_type != BPF_MAP_TYPE_PERF_EVENT_ARRAY && (c.map_flags & BPF_F_PRESERVE_ELEMS))
        return -EINVAL;
    if (c.value_size > 0x7fffffffu)
        return -E2BIG;
    if (percpu && ((u64(c.value_size) - 1) | 7) + 1 > PCPU_UNIT_SIZE)
        return -E2BIG;
    return 0;
}

namespace {

void free_percpu_areas(bpf_array_map* a)
{
    for (u32 i = 0; i < a->map.max_entries; i++) {
        free_percpu(a->pptrs[i]);
        a->pptrs[i] = nullptr;
        cond_resched();
    }
}

// The area's start: for a mappable array the page that holds the record.
void* array_area(bpf_array_map* a)
{
    if (a->map.map_flags & BPF_F_MMAPABLE)
        return reinterpret_cast<void*>(uintptr_t(a) & ~uintptr_t(PAGE_SIZE_U64 - 1));
    return a;
}

}  // namespace

bpf_map* array_map_alloc(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    bool percpu = c.map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
    int numa_node = (c.map_flags & BPF_F_NUMA_NODE) ? int(c.numa_node) : NUMA_NO_NODE;
    bool bypass_spec_v1 = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
    u32 max_entries = c.max_entries;
    u32 index_mask = u32((u64(1) << fls(max_entries - 1)) - 1);
    u32 elem_size = ((c.value_size - 1) | 7) + 1;
    u32 slots = max_entries;
    if (!bypass_spec_v1) {
        slots = index_mask + 1;
        if (slots < max_entries)
            return ERR_PTR<bpf_map>(-E2BIG);
    }
    constexpr u64 head = offsetof(bpf_array_map, value);
    u64 size;
    if (percpu)
        size = head + u64(slots) * sizeof(void*);
    else if (c.map_flags & BPF_F_MMAPABLE)
        size = PAGE_SIZE_U64 + page_round(u64(slots) * elem_size);
    else
        size = head + u64(slots) * elem_size;

    bpf_array_map* a;
    if (c.map_flags & BPF_F_MMAPABLE) {
        void* area = bpf_map_area_mmapable_alloc(size, numa_node);
        if (!area)
            return ERR_PTR<bpf_map>(-ENOMEM);
        // The values start at the second page; the record ends the first.
        a = reinterpret_cast<bpf_array_map*>(static_cast<char*>(area) + PAGE_SIZE_U64 - head);
    } else {
        a = static_cast<bpf_array_map*>(bpf_map_area_alloc(size, numa_node));
        if (!a)
            return ERR_PTR<bpf_map>(-ENOMEM);
    }
    a->index_mask = index_mask;
    a->map.bypass_spec_v1 = bypass_spec_v1;
    bpf_map_init_from_attr(&a->map, attr);
    a->elem_size = elem_size;

    if (percpu) {
        for (u32 i = 0; i < max_entries; i++) {
            void* p = __alloc_percpu_gfp(elem_size, 8, GFP_USER | __GFP_NOWARN);
            if (!p) {
                free_percpu_areas(a);
                bpf_map_area_free(a);
                return ERR_PTR<bpf_map>(-ENOMEM);
            }
            a->pptrs[i] = p;
            cond_resched();
        }
    }
    return &a->map;
}

void array_map_free(bpf_map* map)
{
    bpf_array_map* a = array_of(map);
    bool percpu = map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
    if (!btf_record_empty(map->record)) {
        for (u32 i = 0; i < map->max_entries; i++) {
            if (percpu) {
                bpf_obj_free_fields(map->record, pcpu_elem(a, i));
                cond_resched();
            } else {
                bpf_obj_free_fields(map->record, array_elem(a, i));
            }
        }
    }
    if (percpu)
        free_percpu_areas(a);
    bpf_map_area_free(array_area(a));
}

void array_map_free_timers(bpf_map* map)
{
    if (!btf_record_has_field(map->record, BPF_TIMER))
        return;
    bpf_array_map* a = array_of(map);
    for (u32 i = 0; i < map->max_entries; i++)
        bpf_obj_free_timer(map->record, array_elem(a, i));
}

// ---- Element operations ---------------------------------------------------------------------------

int array_map_get_next_key(bpf_map* map, void* key, void* next_key)
{
    u32 index = key ? *static_cast<u32*>(key) : U32_MAX;
    u32* next = static_cast<u32*>(next_key);
    if (index >= map->max_entries) {
        *next = 0;
        return 0;
    }
    if (index == map->max_entries - 1)
        return -ENOENT;
    *next = index + 1;
    return 0;
}

void* array_map_lookup_elem(bpf_map* map, void* key)
{
    u32 index = *static_cast<u32*>(key);
    if (unlikely(index >= map->max_entries))
        return nullptr;
    return array_elem(array_of(map), index);
}

void* percpu_array_map_lookup_elem(bpf_map* map, void* key)
{
    u32 index = *static_cast<u32*>(key);
    if (unlikely(index >= map->max_entries))
        return nullptr;
    return pcpu_elem(array_of(map), index);
}

void* percpu_array_map_lookup_percpu_elem(bpf_map* map, void* key, u32 cpu)
{
    u32 index = *static_cast<u32*>(key);
    if (cpu != 0 || index >= map->max_entries)
        return nullptr;
    return per_cpu_ptr(pcpu_elem(array_of(map), index), cpu);
}

long array_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    bpf_array_map* a = array_of(map);
    u32 index = *static_cast<u32*>(key);
    if (unlikely((map_flags & ~u64(BPF_F_LOCK)) > BPF_EXIST))
        return -EINVAL;
    if (unlikely(index >= map->max_entries))
        return -E2BIG;
    if (unlikely(map_flags & BPF_NOEXIST))
        return -EEXIST;
    if (unlikely((map_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
        return -EINVAL;
    void* val;
    if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
        val = pcpu_elem(a, index);
        copy_map_value(map, val, value);
    } else {
        val = array_elem(a, index);
        if (map_flags & BPF_F_LOCK)
            copy_map_value_locked(map, val, value, false);
        else
            copy_map_value(map, val, value);
    }
    bpf_obj_free_fields(map->record, val);
    return 0;
}

long array_map_delete_elem(bpf_map*, void*) { return -EINVAL; }

int bpf_percpu_array_copy(bpf_map* map, void* key, void* value)
{
    bpf_array_map* a = array_of(map);
    u32 index = *static_cast<u32*>(key);
    if (unlikely(index >= map->max_entries))
        return -ENOENT;
    rcu_read_guard rcu;
    void* pptr = pcpu_elem(a, index);
    // One possible CPU: its copy is the only one.
    bpf_obj_memcpy(map->record, value, per_cpu_ptr(pptr, 0), a->elem_size, true);
    bpf_obj_init(map->record, value);
    return 0;
}

int bpf_percpu_array_update(bpf_map* map, void* key, void* value, u64 map_flags)
{
    bpf_array_map* a = array_of(map);
    u32 index = *static_cast<u32*>(key);
    if (unlikely(map_flags > BPF_EXIST))
        return -EINVAL;
    if (unlikely(index >= map->max_entries))
        return -E2BIG;
    if (unlikely(map_flags == BPF_NOEXIST))
        return -EEXIST;
    rcu_read_guard rcu;
    void* dst = per_cpu_ptr(pcpu_elem(a, index), 0);
    bpf_obj_memcpy(map->record, dst, value, a->elem_size, true);
    bpf_obj_free_fields(map->record, dst);
    return 0;
}

// ---- Global data, mapping, printers, BTF --------------------------------------------------------

int array_map_direct_value_addr(const bpf_map* map, u64* imm, u32 off)
{
    if (map->max_entries != 1)
        return -ENOTSUPP;
    if (off >= map->value_size)
        return -EINVAL;
    *imm = u64(uintptr_t(array_of(map)->value));
    return 0;
}

int array_map_direct_value_meta(const bpf_map* map, u64 imm, u32* off)
{
    const bpf_array_map* a = array_of(map);
    u64 base = u64(uintptr_t(a->value));
    if (map->max_entries != 1)
        return -ENOTSUPP;
    if (imm < base || imm >= base + a->elem_size)
        return -ENOENT;
    *off = u32(imm - base);
    return 0;
}

int array_map_mmap(bpf_map* map, vm_area_struct* vma)
{
    bpf_array_map* a = array_of(map);
    if (!(map->map_flags & BPF_F_MMAPABLE))
        return -EINVAL;
    u64 pgoff = vma->vm_pgoff;
    if (pgoff * PAGE_SIZE_U64 + (vma->vm_end - vma->vm_start) > page_round(u64(a->elem_size) * map->max_entries))
        return -EINVAL;
    return remap_vmalloc_range(vma, array_area(a), static_cast<unsigned long>(pgoff + 1));
}

void array_map_seq_show_elem(bpf_map* map, void* key, seq_file* m)
{
    rcu_read_guard rcu;
    void* value = array_map_lookup_elem(map, key);
    if (value) {
        if (map->btf_key_type_id)
            seq_printf(m, "%u: ", *static_cast<u32*>(key));
        btf_type_seq_show(map->btf, map->btf_value_type_id, value, m);
        seq_puts(m, "\n");
    }
}

void percpu_array_map_seq_show_elem(bpf_map* map, void* key, seq_file* m)
{
    bpf_array_map* a = array_of(map);
    u32 index = *static_cast<u32*>(key);
    rcu_read_guard rcu;
    seq_printf(m, "%u: {\n", index);
    void* pptr = pcpu_elem(a, index);
    seq_printf(m, "\tcpu%d: ", 0);
    btf_type_seq_show(map->btf, map->btf_value_type_id, per_cpu_ptr(pptr, 0), m);
    seq_puts(m, "\n");
    seq_puts(m, "}\n");
}

int array_map_check_btf(const bpf_map* map, const btf*, const btf_type* key_type, const btf_type* value_type)
{
    if (btf_type_is_void(key_type)) {
        if (map->map_type != BPF_MAP_TYPE_ARRAY || map->max_entries != 1 ||
            btf_kind(value_type) != BTF_KIND_DATASEC)
            return -EINVAL;
        return 0;
    }
    if (btf_kind(key_type) != BTF_KIND_INT)
        return -EINVAL;
    // The integer encoding word follows the type record: bits 0-7 the
    // width, bits 16-23 the bit offset.
    u32 enc;
    memcpy(&enc, key_type + 1, sizeof(enc));
    if ((enc & 0xff) != 32 || ((enc >> 16) & 0xff))
        return -EINVAL;
    return 0;
}

bool array_map_meta_equal(const bpf_map* meta0, const bpf_map* meta1)
{
    if (!bpf_map_meta_equal(meta0, meta1))
        return false;
    return (meta0->map_flags & BPF_F_INNER_MAP) || meta0->max_entries == meta1->max_entries;
}

long bpf_for_each_array_elem(bpf_map* map, void* callback_fn, void* callback_ctx, u64 flags)
{
    if (flags)
        return -EINVAL;
    bpf_array_map* a = array_of(map);
    bool percpu = map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
    auto cb = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(callback_fn);
    long num_elems = 0;
    for (u32 i = 0; i < map->max_entries; i++) {
        void* val = percpu ? pcpu_elem(a, i) : array_elem(a, i);
        num_elems++;
        u32 key = i;
        u64 ret = cb(u64(uintptr_t(map)), u64(uintptr_t(&key)), u64(uintptr_t(val)), u64(uintptr_t(callback_ctx)), 0);
        if (ret)
            break;
    }
    return num_elems;
}

u64 array_map_mem_usage(const bpf_map* map)
{
    const bpf_array_map* a = array_of(map);
    u64 entries = map->max_entries;
    if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
        return sizeof(bpf_array_map) + entries * sizeof(void*) + entries * a->elem_size * 1;
    if (map->map_flags & BPF_F_MMAPABLE)
        return PAGE_SIZE_U64 + page_round(entries * a->elem_size);
    return sizeof(bpf_array_map) + entries * a->elem_size;
}

// ---- Element iterator -----------------------------------------------------------------------------

namespace {

struct bpf_iter_seq_array_map_info {
    bpf_map* map;
    void* percpu_value_buf;
    u32 index;
};

void* array_seq_entry(bpf_iter_seq_array_map_info* info)
{
    bpf_array_map* a = array_of(info->map);
    if (info->map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
        return a->pptrs[info->index & a->index_mask];
    return array_elem(a, info->index);
}

void* bpf_array_map_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_array_map_info*>(seq->private_);
    if (info->index >= info->map->max_entries)
        return nullptr;
    if (*pos == 0)
        ++*pos;
    return array_seq_entry(info);
}

void* bpf_array_map_seq_next(seq_file* seq, void*, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_array_map_info*>(seq->private_);
    ++*pos;
    ++info->index;
    if (info->index >= info->map->max_entries)
        return nullptr;
    return array_seq_entry(info);
}

int __bpf_array_map_seq_show(seq_file* seq, void* v)
{
    auto* info = static_cast<bpf_iter_seq_array_map_info*>(seq->private_);
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, v == nullptr);
    if (!prog)
        return 0;
    bpf_iter__bpf_map_elem ctx{};
    ctx.meta = &meta;
    ctx.map = info->map;
    if (v) {
        ctx.key = &info->index;
        if (info->percpu_value_buf) {
            bpf_array_map* a = array_of(info->map);
            bpf_obj_memcpy(info->map->record, info->percpu_value_buf, per_cpu_ptr(v, 0), a->elem_size, true);
            bpf_obj_init(info->map->record, info->percpu_value_buf);
            ctx.value = info->percpu_value_buf;
        } else {
            ctx.value = v;
        }
    }
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_array_map_seq_show(seq_file* seq, void* v) { return __bpf_array_map_seq_show(seq, v); }

void bpf_array_map_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)__bpf_array_map_seq_show(seq, nullptr);
}

int bpf_iter_init_array_map(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* info = static_cast<bpf_iter_seq_array_map_info*>(priv_data);
    bpf_map* map = aux->map;
    void* buf = nullptr;
    if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
        buf = kmalloc(array_of(map)->elem_size * 1, GFP_USER | __GFP_NOWARN);
        if (!buf)
            return -ENOMEM;
    }
    info->percpu_value_buf = buf;
    bpf_map_inc_with_uref(map);
    info->map = map;
    return 0;
}

void bpf_iter_fini_array_map(void* priv_data)
{
    auto* info = static_cast<bpf_iter_seq_array_map_info*>(priv_data);
    bpf_map_put_with_uref(info->map);
    kfree(info->percpu_value_buf);
}

const seq_operations bpf_array_map_seq_ops = {
    .start = bpf_array_map_seq_start,
    .stop = bpf_array_map_seq_stop,
    .next = bpf_array_map_seq_next,
    .show = bpf_array_map_seq_show,
};

const bpf_iter_seq_info iter_seq_info = {
    .seq_ops = &bpf_array_map_seq_ops,
    .init_seq_private = bpf_iter_init_array_map,
    .fini_seq_private = bpf_iter_fini_array_map,
    .seq_priv_size = sizeof(bpf_iter_seq_array_map_info),
};

}  // namespace

u32 array_map_btf_ids[1];

const bpf_map_ops array_map_ops = {
    .map_alloc_check = array_map_alloc_check,
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_release_uref = array_map_free_timers,
    .map_lookup_batch = generic_map_lookup_batch,
    .map_update_batch = generic_map_update_batch,
    .map_lookup_elem = array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
    .map_seq_show_elem = array_map_seq_show_elem,
    .map_check_btf = array_map_check_btf,
    .map_direct_value_addr = array_map_direct_value_addr,
    .map_direct_value_meta = array_map_direct_value_meta,
    .map_mmap = array_map_mmap,
    .map_meta_equal = array_map_meta_equal,
    .map_set_for_each_callback_args = map_set_for_each_callback_args,
    .map_for_each_callback = bpf_for_each_array_elem,
    .map_mem_usage = array_map_mem_usage,
    .map_btf_id = &array_map_btf_ids[0],
    .iter_seq_info = &iter_seq_info,
};

const bpf_map_ops percpu_array_map_ops = {
    .map_alloc_check = array_map_alloc_check,
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_batch = generic_map_lookup_batch,
    .map_update_batch = generic_map_update_batch,
    .map_lookup_elem = percpu_array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
    .map_lookup_percpu_elem = percpu_array_map_lookup_percpu_elem,
    .map_seq_show_elem = percpu_array_map_seq_show_elem,
    .map_check_btf = array_map_check_btf,
    .map_meta_equal = bpf_map_meta_equal,
    .map_set_for_each_callback_args = map_set_for_each_callback_args,
    .map_for_each_callback = bpf_for_each_array_elem,
    .map_mem_usage = array_map_mem_usage,
    .map_btf_id = &array_map_btf_ids[0],
    .iter_seq_info = &iter_seq_info,
};

}  // namespace orvek
