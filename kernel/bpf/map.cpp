// Map objects: the common record and its operation table, creation in
// check order, the "bpf-map" descriptor with its access mode, references
// and user references, the map id space, freezing, memory mapping, fdinfo,
// deferred freeing, the map-area allocator and the special-field helpers.
//
// TODO(interim): no map can be created (-EINVAL) and no descriptor names
// one (-EBADF); the area allocator, names and value sizes work.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/ctype.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

const file_operations bpf_map_file_ops = {};

void bpf_map_inc(bpf_map* map) { atomic64_inc(&map->refcnt); }

void bpf_map_inc_with_uref(bpf_map* map)
{
    atomic64_inc(&map->refcnt);
    atomic64_inc(&map->usercnt);
}

bpf_map* __bpf_map_inc_not_zero(bpf_map*, bool) { return ERR_PTR<bpf_map>(-ENOENT); }

bpf_map* bpf_map_inc_not_zero(bpf_map*) { return ERR_PTR<bpf_map>(-ENOENT); }

void bpf_map_put(bpf_map*) {}

void bpf_map_put_with_uref(bpf_map*) {}

bpf_map* __bpf_map_get(file*) { return ERR_PTR<bpf_map>(-EBADF); }

bpf_map* bpf_map_get(u32) { return ERR_PTR<bpf_map>(-EBADF); }

bpf_map* bpf_map_get_with_uref(u32) { return ERR_PTR<bpf_map>(-EBADF); }

int bpf_map_new_fd(bpf_map*, int) { return -ENOTSUPP; }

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

void bpf_map_free_id(bpf_map* map) { map->id = 0; }

void bpf_map_init_from_attr(bpf_map* map, union bpf_attr* attr)
{
    map->map_type = attr->map_create.map_type;
    map->key_size = attr->map_create.key_size;
    map->value_size = attr->map_create.value_size;
    map->max_entries = attr->map_create.max_entries;
    map->map_flags = attr->map_create.map_flags & ~u32(BPF_F_RDONLY | BPF_F_WRONLY);
    map->numa_node = (attr->map_create.map_flags & BPF_F_NUMA_NODE) ? int(attr->map_create.numa_node) : -1;
    map->map_extra = attr->map_create.map_extra;
}

void* bpf_map_area_alloc(u64, int) { return nullptr; }

void* bpf_map_area_mmapable_alloc(u64, int) { return nullptr; }

void bpf_map_area_free(void* area) { kvfree(area); }

u32 bpf_map_value_size(const bpf_map* map) { return map->value_size; }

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

int map_check_no_btf(const bpf_map*, const btf*, const btf_type*, const btf_type*) { return -ENOTSUPP; }

btf_field* btf_record_find(const btf_record*, u32, u32) { return nullptr; }

void btf_record_free(btf_record* rec)
{
    if (!btf_record_empty(rec))
        kfree(rec);
}

btf_record* btf_record_dup(const btf_record*) { return nullptr; }

bool btf_record_equal(const btf_record* a, const btf_record* b)
{
    return btf_record_empty(a) && btf_record_empty(b);
}

void bpf_map_free_record(bpf_map* map)
{
    btf_record_free(map->record);
    map->record = nullptr;
}

void bpf_obj_free_timer(const btf_record*, void*) {}

void bpf_obj_free_fields(const btf_record*, void*) {}

int btf_field_cmp(const void* a, const void* b)
{
    u32 oa = static_cast<const btf_field*>(a)->offset, ob = static_cast<const btf_field*>(b)->offset;
    return oa < ob ? -1 : oa > ob ? 1 : 0;
}

int map_create(union bpf_attr*) { return -EINVAL; }

// No map exists to freeze: the descriptor is never a map's.
int map_freeze(const union bpf_attr*) { return -EBADF; }

}  // namespace orvek
