// The queue and stack maps (types 22 and 23): one ring of max_entries + 1
// slots, one of which always stays free, so that head = tail means empty.
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Stores values of one fixed size in a ring and returns them oldest first for a queue or newest
// first for a stack. Both maps share creation, push and memory accounting; they differ only in the
// get function behind pop and peek. A push writes at head and steps it forward, a queue pop steps
// tail forward, and a stack pop steps head back. Push, pop and peek run with local interrupts off,
// and the operations that need a key are refused.
constexpr u32 QUEUE_STACK_CREATE_FLAG_MASK = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG |
                                             BPF_F_WRONLY_PROG;
constexpr u32 QUEUE_STACK_MAX_VALUE_SIZE = 0x800000;

// map has to stay the first member: qs_of casts the bpf_map pointer to this type, and the free
// function passes that pointer on as the start of the allocation.
struct bpf_queue_stack {
    bpf_map map;
    // head is the slot the next push writes, tail the slot of the oldest value; both wrap to 0 at
    // size.
    u32 head, tail;
    u32 size;  // max_entries + 1
    alignas(8) char elements[0];
};

inline bpf_queue_stack* qs_of(bpf_map* map) { return reinterpret_cast<bpf_queue_stack*>(map); }

inline bool queue_stack_map_is_empty(const bpf_queue_stack* qs) { return qs->head == qs->tail; }

// Full means that one more step of head would meet tail. With max_entries 3 the size is 4: three
// pushes from 0 leave head at 3, whose next slot wraps to 0, where tail is.
inline bool queue_stack_map_is_full(const bpf_queue_stack* qs)
{
    u32 head = qs->head + 1;
    if (unlikely(head >= qs->size))
        head = 0;
    return head == qs->tail;
}

// The product is taken in 64 bits, as slot 1024 of 4 MiB values already starts 4 GiB into the
// ring.
inline char* slot(bpf_queue_stack* qs, u32 i) { return qs->elements + u64(i) * qs->map.value_size; }

int queue_stack_map_alloc_check(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    // These maps have no keys, so key_size must be 0. Asking for read-only and write-only access
    // by programs at once is refused.
    if (c.max_entries == 0 || c.key_size != 0 || c.value_size == 0 || (c.map_flags & ~QUEUE_STACK_CREATE_FLAG_MASK) ||
        (c.map_flags & PROG_ACCESS_MASK) == PROG_ACCESS_MASK)
        return -EINVAL;
    if (c.value_size > QUEUE_STACK_MAX_VALUE_SIZE)
        return -E2BIG;
    return 0;
}

bpf_map* queue_stack_map_alloc(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    int numa_node = (c.map_flags & BPF_F_NUMA_NODE) ? int(c.numa_node) : NUMA_NO_NODE;
    u64 size = u64(c.max_entries) + 1;
    // The free slot is paid for too: 1000 entries of 8 bytes take 8008 bytes after the header.
    u64 queue_size = sizeof(bpf_queue_stack) + size * c.value_size;
    auto* qs = static_cast<bpf_queue_stack*>(bpf_map_area_alloc(queue_size, numa_node));
    if (!qs)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&qs->map, attr);
    qs->size = u32(size);
    return &qs->map;
}

void queue_stack_map_free(bpf_map* map) { bpf_map_area_free(map); }

long __queue_map_get(bpf_map* map, void* value, bool do_delete)
{
    bpf_queue_stack* qs = qs_of(map);
    long err = 0;
    // Keeps an interrupt on this CPU from running a push or pop between the empty check and the
    // step of tail.
    unsigned long flags = local_irq_save();
    // The caller's buffer is cleared even on failure, so it never keeps stale bytes.
    if (queue_stack_map_is_empty(qs)) {
        memset(value, 0, map->value_size);
        err = -ENOENT;
    } else {
        memcpy(value, slot(qs, qs->tail), map->value_size);
        // A peek leaves tail alone because do_delete is tested before the increment. With size 4,
        // a pop at tail 3 moves it to 0.
        if (do_delete && ++qs->tail >= qs->size)
            qs->tail = 0;
    }
    local_irq_restore(flags);
    return err;
}

long __stack_map_get(bpf_map* map, void* value, bool do_delete)
{
    bpf_queue_stack* qs = qs_of(map);
    long err = 0;
    unsigned long flags = local_irq_save();
    if (queue_stack_map_is_empty(qs)) {
        memset(value, 0, map->value_size);
        err = -ENOENT;
    } else {
        // The newest value lies just before head: at head 2 it is slot 1, at head 0 it is the last
        // slot, size - 1.
        u32 index = qs->head == 0 ? qs->size - 1 : qs->head - 1;
        memcpy(value, slot(qs, index), map->value_size);
        if (do_delete)
            qs->head = index;
    }
    local_irq_restore(flags);
    return err;
}

long queue_map_peek_elem(bpf_map* map, void* value) { return __queue_map_get(map, value, false); }
long stack_map_peek_elem(bpf_map* map, void* value) { return __stack_map_get(map, value, false); }
long queue_map_pop_elem(bpf_map* map, void* value) { return __queue_map_get(map, value, true); }
long stack_map_pop_elem(bpf_map* map, void* value) { return __stack_map_get(map, value, true); }

long queue_stack_map_push_elem(bpf_map* map, void* value, u64 flags)
{
    bpf_queue_stack* qs = qs_of(map);
    bool replace = flags & BPF_EXIST;
    // Only 0 and BPF_EXIST get through; BPF_EXIST allows a full ring to overwrite its oldest
    // value.
    if (flags & BPF_NOEXIST || flags > BPF_EXIST)
        return -EINVAL;
    long err = 0;
    unsigned long irqflags = local_irq_save();
    if (queue_stack_map_is_full(qs)) {
        if (!replace) {
            err = -E2BIG;
            goto out;
        }
        // The oldest value goes: the queue's front, the stack's bottom.
        if (unlikely(++qs->tail >= qs->size))
            qs->tail = 0;
    }
    // At least one slot is free here, either from the start or because tail has just moved on, so
    // head cannot run into tail.
    memcpy(slot(qs, qs->head), value, map->value_size);
    if (unlikely(++qs->head >= qs->size))
        qs->head = 0;
out:
    local_irq_restore(irqflags);
    return err;
}

// Values have no keys to be found by, so lookup gives null and the next three operations give
// -EINVAL.
void* queue_stack_map_lookup_elem(bpf_map*, void*) { return nullptr; }
long queue_stack_map_update_elem(bpf_map*, void*, void*, u64) { return -EINVAL; }
long queue_stack_map_delete_elem(bpf_map*, void*) { return -EINVAL; }
int queue_stack_map_get_next_key(bpf_map*, void*, void*) { return -EINVAL; }

u64 queue_stack_map_mem_usage(const bpf_map* map)
{
    // Has to follow the size computed in queue_stack_map_alloc, free slot included.
    return sizeof(bpf_queue_stack) + (u64(map->max_entries) + 1) * map->value_size;
}

u32 queue_map_btf_ids[1];

}  // namespace

const bpf_map_ops queue_map_ops = {
    .map_alloc_check = queue_stack_map_alloc_check,
    .map_alloc = queue_stack_map_alloc,
    .map_free = queue_stack_map_free,
    .map_get_next_key = queue_stack_map_get_next_key,
    .map_lookup_elem = queue_stack_map_lookup_elem,
    .map_update_elem = queue_stack_map_update_elem,
    .map_delete_elem = queue_stack_map_delete_elem,
    .map_push_elem = queue_stack_map_push_elem,
    .map_pop_elem = queue_map_pop_elem,
    .map_peek_elem = queue_map_peek_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = queue_stack_map_mem_usage,
    .map_btf_id = &queue_map_btf_ids[0],
};

const bpf_map_ops stack_map_ops = {
    .map_alloc_check = queue_stack_map_alloc_check,
    .map_alloc = queue_stack_map_alloc,
    .map_free = queue_stack_map_free,
    .map_get_next_key = queue_stack_map_get_next_key,
    .map_lookup_elem = queue_stack_map_lookup_elem,
    .map_update_elem = queue_stack_map_update_elem,
    .map_delete_elem = queue_stack_map_delete_elem,
    .map_push_elem = queue_stack_map_push_elem,
    .map_pop_elem = stack_map_pop_elem,
    .map_peek_elem = stack_map_peek_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = queue_stack_map_mem_usage,
    .map_btf_id = &queue_map_btf_ids[0],
};

}  // namespace orvek
