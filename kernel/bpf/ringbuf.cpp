// Ring buffers (types 27 and 31): double-mapped data pages, records with
// busy and discard bits, reservation and commit, wake-ups from interrupt
// work, the user mapping and poll, the dynamic-pointer forms and the drain
// of user-space rings.
//
// Positions are 32-bit byte counts that wrap after 4 GiB of records; every
// comparison between them is by 32-bit difference, so a ring keeps working
// across the wrap.
#include <orvek/arch/barrier.h>
#include <orvek/atomic.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irq_work.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/poll.h>
#include <orvek/pte.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

constexpr u32 RINGBUF_CREATE_FLAG_MASK = BPF_F_NUMA_NODE;
constexpr u32 RINGBUF_PGOFF = 1;  // ring page of user mapping offset 0
constexpr u32 RINGBUF_POS_PAGES = 2;
constexpr u32 RINGBUF_NR_META_PAGES = RINGBUF_PGOFF + RINGBUF_POS_PAGES;
// 0x3FFFFFFF, so that a record's length never reaches the two top bits of the header word, which
// hold the busy and discard marks.
constexpr u32 RINGBUF_MAX_RECORD_SZ = u32(-1) / 4;
constexpr u32 RB_PAGE = 4096;
// Bounds a single drain to 131072 records, so that a producer that keeps adding cannot hold the
// calling program in the loop.
constexpr u32 BPF_MAX_USER_RINGBUF_SAMPLES = 128 * 1024;
constexpr u64 WAKEUP_FLAGS = BPF_RB_NO_WAKEUP | BPF_RB_FORCE_WAKEUP;
constexpr u32 BUSY_BIT = u32(BPF_RINGBUF_BUSY_BIT);
constexpr u32 DISCARD_BIT = BPF_RINGBUF_DISCARD_BIT;
constexpr u32 HDR_SZ = BPF_RINGBUF_HDR_SZ;

// Page 0 is the kernel's; page 1 the consumer position; page 2 the
// producer and pending positions; then the data pages, twice.
struct bpf_ringbuf {
    waitqueue_head waitq;
    // Defers the wake-up to interrupt work, because a record may be committed in a context where
    // waking sleepers directly is not allowed.
    irq_work work;
    // The ring size less one. The size is a power of two, so a position & mask is the offset in
    // the data: with 4096 bytes, position 8200 is offset 8.
    u64 mask;
    // The page table given to vmap, with each data page entered twice; kept for freeing.
    page** pages;
    // Counts each page once, so it is the number to free and not the length of pages.
    int nr_pages;
    atomic_t busy;  // a drain of a user ring is running
    // On a page of its own, because page protection is what separates the side user space may
    // write from the side it may not.
    alignas(RB_PAGE) u32 consumer_pos;
    alignas(RB_PAGE) u32 producer_pos;
    // Start of the oldest record that reserve has not yet seen committed. It lies between the
    // consumer's progress and producer_pos only by the kernel's own account and does not depend on
    // what user space writes.
    u32 pending_pos;
    alignas(RB_PAGE) char data[];
};

// The mmap handlers pick pages by number, so a field that moved to another page would change what
// user space can write.
static_assert(offsetof(bpf_ringbuf, consumer_pos) == 1 * RB_PAGE);
static_assert(offsetof(bpf_ringbuf, producer_pos) == 2 * RB_PAGE);
static_assert(offsetof(bpf_ringbuf, data) == RINGBUF_NR_META_PAGES * RB_PAGE);

struct bpf_ringbuf_map {
    // Has to stay first, for the casts between bpf_map and this record.
    bpf_map map;
    bpf_ringbuf* rb;
};

inline bpf_ringbuf* rb_of(const bpf_map* map) { return reinterpret_cast<const bpf_ringbuf_map*>(map)->rb; }

inline u32 ringbuf_total_data_sz(const bpf_ringbuf* rb) { return u32(rb->mask + 1); }

// The unsigned difference holds across the wrap: producer 0x10 and consumer 0xFFFFFFF0 give 0x20,
// or 32 bytes. One of the two positions is written by user space, so the result may exceed the
// ring size.
inline u32 ringbuf_avail_data_sz(const bpf_ringbuf* rb)
{
    u32 cons_pos = smp_load_acquire(&rb->consumer_pos);
    u32 prod_pos = smp_load_acquire(&rb->producer_pos);
    return prod_pos - cons_pos;
}

void bpf_ringbuf_notify(irq_work* work)
{
    bpf_ringbuf* rb = container_of(work, bpf_ringbuf, work);
    wake_up_all(&rb->waitq);
}

// Builds the ring as one contiguous mapping of separately allocated pages. For 8192 bytes there
// are 3 + 2 = 5 pages and 3 + 4 = 7 table entries, where entries 5 and 6 repeat entries 3 and 4.
bpf_ringbuf* bpf_ringbuf_area_alloc(size_t data_sz, int numa_node)
{
    const gfp_t flags = GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO;
    u32 nr_meta_pages = RINGBUF_NR_META_PAGES;
    u32 nr_data_pages = u32(data_sz / RB_PAGE);
    u32 nr_pages = nr_meta_pages + nr_data_pages;
    // The data pages twice, so that a record at the end of the area runs on
    // into its start without a split.
    u32 array_size = nr_meta_pages + 2 * nr_data_pages;
    auto** pages = static_cast<page**>(bpf_map_area_alloc(u64(array_size) * sizeof(page*), numa_node));
    if (!pages)
        return nullptr;
    // Declared outside the loop because the error path frees exactly the first i pages. When vmap
    // fails, i equals nr_pages and all of them go.
    u32 i;
    for (i = 0; i < nr_pages; i++) {
        page* p = __alloc_pages(flags, 0, numa_node, nullptr);
        if (!p)
            goto err_free_pages;
        pages[i] = p;
        // The second entry for the same page, nr_data_pages further on. It is never freed through
        // this entry.
        if (i >= nr_meta_pages)
            pages[nr_data_pages + i] = p;
    }
    {
        auto* rb = static_cast<bpf_ringbuf*>(vmap(pages, array_size, AREA_MAP | AREA_USERMAP, PAGE_KERNEL));
        if (rb) {
            // The ring header lives in page 0 of the mapping it describes, so these fields can be
            // set only after vmap.
            rb->pages = pages;
            rb->nr_pages = int(nr_pages);
            return rb;
        }
    }
err_free_pages:
    for (u32 j = 0; j < i; j++)
        __free_page(pages[j]);
    bpf_map_area_free(pages);
    return nullptr;
}

bpf_ringbuf* bpf_ringbuf_alloc(size_t data_sz, int numa_node)
{
    bpf_ringbuf* rb = bpf_ringbuf_area_alloc(data_sz, numa_node);
    if (!rb)
        return nullptr;
    __init_waitqueue_head(&rb->waitq, "&rb->waitq", nullptr);
    init_irq_work(&rb->work, bpf_ringbuf_notify);
    rb->mask = data_sz - 1;
    rb->consumer_pos = 0;
    rb->producer_pos = 0;
    rb->pending_pos = 0;
    atomic_set(&rb->busy, 0);
    return rb;
}

bpf_map* ringbuf_map_alloc(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    if (c.map_flags & ~RINGBUF_CREATE_FLAG_MASK)
        return ERR_PTR<bpf_map>(-EINVAL);
    // A ring has no keys or values, and max_entries is its size in bytes. It must be a power of
    // two for the mask and a multiple of the page for the double mapping: 4096 and 8192 pass, 2048
    // and 12288 do not.
    if (c.key_size || c.value_size || !c.max_entries || (c.max_entries & (c.max_entries - 1)) ||
        c.max_entries % RB_PAGE)
        return ERR_PTR<bpf_map>(-EINVAL);
    auto* rb_map = static_cast<bpf_ringbuf_map*>(bpf_map_area_alloc(sizeof(bpf_ringbuf_map), NUMA_NO_NODE));
    if (!rb_map)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&rb_map->map, attr);
    rb_map->rb = bpf_ringbuf_alloc(c.max_entries, rb_map->map.numa_node);
    if (!rb_map->rb) {
        bpf_map_area_free(rb_map);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    return &rb_map->map;
}

void bpf_ringbuf_free(bpf_ringbuf* rb)
{
    // The mapping goes before the pages it maps.
    page** pages = rb->pages;
    // Both values are copied out first, because rb itself lies in the mapping that vunmap removes.
    int nr_pages = rb->nr_pages;
    vunmap(rb);
    for (int i = 0; i < nr_pages; i++)
        __free_page(pages[i]);
    bpf_map_area_free(pages);
}

void ringbuf_map_free(bpf_map* map)
{
    auto* rb_map = reinterpret_cast<bpf_ringbuf_map*>(map);
    // Waits for a queued wake-up to finish, since bpf_ringbuf_notify uses the wait queue inside
    // the ring about to be freed.
    irq_work_sync(&rb_map->rb->work);
    bpf_ringbuf_free(rb_map->rb);
    bpf_map_area_free(rb_map);
}

// Records are reached by position and not by key, so the four element operations refuse.
void* ringbuf_map_lookup_elem(bpf_map*, void*) { return ERR_PTR<void>(-ENOTSUPP); }
long ringbuf_map_update_elem(bpf_map*, void*, void*, u64) { return -ENOTSUPP; }
long ringbuf_map_delete_elem(bpf_map*, void*) { return -ENOTSUPP; }
int ringbuf_map_get_next_key(bpf_map*, void*, void*) { return -ENOTSUPP; }

int ringbuf_map_mmap_kern(bpf_map* map, vm_area_struct* vma)
{
    // User space writes the consumer position only.
    if (vma->vm_flags & VM_WRITE) {
        if (vma->vm_pgoff != 0 || vma->vm_end - vma->vm_start != RB_PAGE)
            return -EPERM;
    }
    // Skips the kernel's page 0: user offset 0 is the consumer page, 1 the producer page, and 2
    // onwards the data. Read-only mappings may cover them all.
    return remap_vmalloc_range(vma, rb_of(map), vma->vm_pgoff + RINGBUF_PGOFF);
}

int ringbuf_map_mmap_user(bpf_map* map, vm_area_struct* vma)
{
    // User space writes the producer position and the data, never the
    // consumer position.
    if ((vma->vm_flags & VM_WRITE) && vma->vm_pgoff == 0)
        return -EPERM;
    return remap_vmalloc_range(vma, rb_of(map), vma->vm_pgoff + RINGBUF_PGOFF);
}

__poll_t ringbuf_map_poll_kern(bpf_map* map, file* filp, poll_table_struct* pts)
{
    bpf_ringbuf* rb = rb_of(map);
    // Registers on the queue before the positions are read, so that a record committed in between
    // still wakes the poller.
    poll_wait(filp, &rb->waitq, pts);
    return ringbuf_avail_data_sz(rb) ? EPOLLIN | EPOLLRDNORM : 0;
}

__poll_t ringbuf_map_poll_user(bpf_map* map, file* filp, poll_table_struct* pts)
{
    bpf_ringbuf* rb = rb_of(map);
    poll_wait(filp, &rb->waitq, pts);
    // Here user space is the producer, so the ring is ready while it has room, and the wake-up
    // comes from a drain.
    return ringbuf_avail_data_sz(rb) < ringbuf_total_data_sz(rb) ? EPOLLOUT | EPOLLWRNORM : 0;
}

u64 ringbuf_map_mem_usage(const bpf_map* map)
{
    const bpf_ringbuf* rb = rb_of(map);
    u64 usage = sizeof(bpf_ringbuf_map);
    // Data pages count once as memory but twice in the pointer table: an 8192-byte ring has 5
    // pages and 7 pointers.
    usage += u64(rb->nr_pages) * RB_PAGE;
    u64 nr_data_pages = map->max_entries / RB_PAGE;
    usage += (RINGBUF_NR_META_PAGES + 2 * nr_data_pages) * sizeof(page*);
    return usage;
}

// ---- Kernel producer ------------------------------------------------------------------------------

// The page distance from the ring's first page to the header's.
inline u32 bpf_ringbuf_rec_pg_off(const bpf_ringbuf* rb, const bpf_ringbuf_hdr* hdr)
{
    return u32((reinterpret_cast<uintptr_t>(hdr) - reinterpret_cast<uintptr_t>(rb)) / RB_PAGE);
}

// Commit gets only a sample pointer, so the ring is found from the header. A header at data offset
// 4200 is 16488 bytes into the ring, on page 4; rounding down to the page and going back 4 pages
// gives rb. This relies on pg_off, which is why user space gets no writable mapping of the data.
inline bpf_ringbuf* bpf_ringbuf_restore_from_rec(bpf_ringbuf_hdr* hdr)
{
    uintptr_t addr = reinterpret_cast<uintptr_t>(hdr) & ~uintptr_t(RB_PAGE - 1);
    return reinterpret_cast<bpf_ringbuf*>(addr - uintptr_t(hdr->pg_off) * RB_PAGE);
}

// Claims room and returns the payload address, or null if the record is too large or the ring too
// full. The record stays busy until bpf_ringbuf_commit, and a consumer must stop at it, even if
// later records are already committed.
void* __bpf_ringbuf_reserve(bpf_ringbuf* rb, u64 size)
{
    if (unlikely(size > RINGBUF_MAX_RECORD_SZ))
        return nullptr;
    // Counts the header and rounds up, so every record and header starts on an 8-byte boundary. A
    // size of 10 takes 24 bytes.
    u32 len = ALIGN(u32(size) + HDR_SZ, 8u);
    if (len > ringbuf_total_data_sz(rb))
        return nullptr;
    // Acquire pairs with the consumer's release of the position, so its reads of the old data are
    // over before that room is written again.
    u32 cons_pos = smp_load_acquire(&rb->consumer_pos);
    unsigned long flags = local_irq_save();
    // Interrupts stay off from here until the new producer position is stored, so that an
    // interrupt on this CPU cannot reserve the same bytes.
    u32 pend_pos = rb->pending_pos;
    u32 prod_pos = rb->producer_pos;
    u32 new_prod_pos = prod_pos + len;
    // Committed records behind the pending position no longer hold room.
    while (prod_pos - pend_pos != 0) {
        auto* hdr = reinterpret_cast<bpf_ringbuf_hdr*>(rb->data + (pend_pos & rb->mask));
        u32 hdr_len = READ_ONCE(hdr->len);
        if (hdr_len & BUSY_BIT)
            break;
        pend_pos += ALIGN(u32((hdr_len & ~DISCARD_BIT) + HDR_SZ), 8u);
    }
    // Stored even if the reservation fails below, which spares the next caller from walking the
    // same records.
    rb->pending_pos = pend_pos;
    // Neither overwrite unread data nor span more than the ring from the
    // oldest uncommitted record.
    if (new_prod_pos - cons_pos > rb->mask || new_prod_pos - pend_pos > rb->mask) {
        local_irq_restore(flags);
        return nullptr;
    }
    // The header never splits at the end of the area, and a payload that runs past it continues in
    // the second mapping.
    auto* hdr = reinterpret_cast<bpf_ringbuf_hdr*>(rb->data + (prod_pos & rb->mask));
    // The busy bit has to be in place before producer_pos moves over the record, or a consumer
    // would take the unwritten payload for a finished one.
    hdr->len = u32(size) | BUSY_BIT;
    hdr->pg_off = bpf_ringbuf_rec_pg_off(rb, hdr);
    // Release order makes the header visible no later than the position that exposes it.
    smp_store_release(&rb->producer_pos, new_prod_pos);
    local_irq_restore(flags);
    return reinterpret_cast<char*>(hdr) + HDR_SZ;
}

void bpf_ringbuf_commit(void* sample, u64 flags, bool discard)
{
    auto* hdr = reinterpret_cast<bpf_ringbuf_hdr*>(static_cast<char*>(sample) - HDR_SZ);
    bpf_ringbuf* rb = bpf_ringbuf_restore_from_rec(hdr);
    // The exclusive or clears the busy bit only because reserve has set it. A second commit of the
    // same record would set it again.
    u32 new_len = hdr->len ^ BUSY_BIT;
    // A discarded record keeps its length and its room in the ring, so the consumer can step over
    // it.
    if (discard)
        new_len |= DISCARD_BIT;
    // The exchange is a full barrier: the record is complete before the
    // consumer sees the busy bit clear.
    (void)arch_xchg(reinterpret_cast<int*>(&hdr->len), int(new_len));
    // A consumer that caught up with exactly this record may be asleep.
    u64 rec_pos = u64(reinterpret_cast<char*>(hdr) - rb->data);
    // Compared as offsets, since a record knows only its place in the data. With 4096 bytes, a
    // consumer at position 8200 matches a record at offset 8. A consumer that is further behind
    // reaches this record without a wake-up.
    u64 cons_pos = smp_load_acquire(&rb->consumer_pos) & rb->mask;
    if (flags & BPF_RB_FORCE_WAKEUP)
        irq_work_queue(&rb->work);
    else if (cons_pos == rec_pos && !(flags & BPF_RB_NO_WAKEUP))
        irq_work_queue(&rb->work);
}

inline void* ptr_of(u64 v) { return reinterpret_cast<void*>(uintptr_t(v)); }

u64 ringbuf_reserve(u64 map, u64 size, u64 flags, u64, u64)
{
    if (unlikely(flags))
        return 0;
    // A failed reservation is a null pointer and so returns 0, the same as for unknown flags.
    return u64(uintptr_t(__bpf_ringbuf_reserve(rb_of(static_cast<bpf_map*>(ptr_of(map))), size)));
}

u64 ringbuf_submit(u64 sample, u64 flags, u64, u64, u64)
{
    bpf_ringbuf_commit(ptr_of(sample), flags, false);
    return 0;
}

u64 ringbuf_discard(u64 sample, u64 flags, u64, u64, u64)
{
    bpf_ringbuf_commit(ptr_of(sample), flags, true);
    return 0;
}

u64 ringbuf_output(u64 map, u64 data, u64 size, u64 flags, u64)
{
    // Flags are checked before the reservation, because a record once reserved has to be committed
    // or discarded.
    if (unlikely(flags & ~WAKEUP_FLAGS))
        return u64(s64(-EINVAL));
    void* rec = __bpf_ringbuf_reserve(rb_of(static_cast<bpf_map*>(ptr_of(map))), size);
    if (!rec)
        return u64(s64(-EAGAIN));
    if (size)
        memcpy(rec, ptr_of(data), size_t(size));
    bpf_ringbuf_commit(rec, flags, false);
    return 0;
}

// The answers are snapshots that may be out of date on return. An unknown flag gives 0, which
// cannot be told from an empty ring.
u64 ringbuf_query(u64 map, u64 flags, u64, u64, u64)
{
    bpf_ringbuf* rb = rb_of(static_cast<bpf_map*>(ptr_of(map)));
    switch (flags) {
    case BPF_RB_AVAIL_DATA:
        return ringbuf_avail_data_sz(rb);
    case BPF_RB_RING_SIZE:
        return ringbuf_total_data_sz(rb);
    case BPF_RB_CONS_POS:
        return smp_load_acquire(&rb->consumer_pos);
    case BPF_RB_PROD_POS:
        return smp_load_acquire(&rb->producer_pos);
    default:
        return 0;
    }
}

u64 ringbuf_reserve_dynptr(u64 map, u64 size, u64 flags, u64 ptr, u64)
{
    auto* dynptr = static_cast<bpf_dynptr_kern*>(ptr_of(ptr));
    if (unlikely(flags)) {
        // Every failure leaves a null dynamic pointer. The program still has to submit or discard
        // it, and commit_dynptr then does nothing.
        bpf_dynptr_set_null(dynptr);
        return u64(s64(-EINVAL));
    }
    // The size is also compared in 64 bits, because the first check sees only its low half:
    // 0x100000010 would pass there as 16.
    if (int err = bpf_dynptr_check_size(u32(size)); err || size > DYNPTR_SIZE_MASK) {
        bpf_dynptr_set_null(dynptr);
        return u64(s64(err ? err : -E2BIG));
    }
    void* sample = __bpf_ringbuf_reserve(rb_of(static_cast<bpf_map*>(ptr_of(map))), size);
    if (!sample) {
        bpf_dynptr_set_null(dynptr);
        return u64(s64(-EINVAL));
    }
    bpf_dynptr_init(dynptr, sample, BPF_DYNPTR_TYPE_RINGBUF, 0, u32(size));
    return 0;
}

// Commits the record behind a dynamic pointer, which becomes null.
u64 commit_dynptr(u64 ptr, u64 flags, bool discard)
{
    auto* dynptr = static_cast<bpf_dynptr_kern*>(ptr_of(ptr));
    // Null after a failed reservation or an earlier commit, so there is no record to finish.
    if (!dynptr->data)
        return 0;
    bpf_ringbuf_commit(dynptr->data, flags, discard);
    // Prevents a second commit through the same pointer, as the record may already have been
    // consumed and its room reused.
    bpf_dynptr_set_null(dynptr);
    return 0;
}

u64 ringbuf_submit_dynptr(u64 ptr, u64 flags, u64, u64, u64) { return commit_dynptr(ptr, flags, false); }

u64 ringbuf_discard_dynptr(u64 ptr, u64 flags, u64, u64, u64) { return commit_dynptr(ptr, flags, true); }

// ---- User-space producer --------------------------------------------------------------------------

// The record at the consumer position: 0 with its sample, -ENODATA for
// none yet, -EAGAIN after skipping a discarded one, or the error of a
// malformed ring. Nothing user space wrote is used before it is checked.
int __bpf_user_ringbuf_peek(bpf_ringbuf* rb, void** sample, u32* size)
{
    u32 prod_pos = smp_load_acquire(&rb->producer_pos);
    // Records are multiples of 8 bytes, so any other position would lead to a header that is not
    // aligned.
    if (prod_pos % 8)
        return -EINVAL;
    u32 cons_pos = smp_load_acquire(&rb->consumer_pos);
    u32 avail = prod_pos - cons_pos;
    if (avail == 0)
        return -ENODATA;
    // A producer cannot have more outstanding than the ring holds. This also catches a position
    // set behind the consumer's, whose difference wraps to a large number.
    if (avail > ringbuf_total_data_sz(rb))
        return -EINVAL;
    auto* hdr = reinterpret_cast<bpf_ringbuf_hdr*>(rb->data + (cons_pos & rb->mask));
    // Read once into a local copy, as user space can change the header at any time and a second
    // read could differ from the value checked.
    u32 hdr_len = smp_load_acquire(&hdr->len);
    u32 flags = hdr_len & (BUSY_BIT | DISCARD_BIT);
    u32 sample_len = hdr_len & ~flags;
    u32 total_len = ALIGN(u32(sample_len + HDR_SZ), 8u);
    // The whole record must lie within what the producer has published: a header claiming 100
    // bytes needs 112, and fails if only 64 are available.
    if (u64(sample_len) + HDR_SZ + 7 > U32_MAX || total_len > avail)
        return -EINVAL;
    if (total_len > ringbuf_total_data_sz(rb) || bpf_dynptr_check_size(sample_len))
        return -E2BIG;
    // Tested before the busy bit, so a record with both marks is skipped and does not hold up the
    // drain.
    if (flags & DISCARD_BIT) {
        smp_store_release(&rb->consumer_pos, cons_pos + total_len);
        return -EAGAIN;
    }
    if (flags & BUSY_BIT)
        return -ENODATA;
    *sample = rb->data + ((cons_pos + HDR_SZ) & rb->mask);
    *size = sample_len;
    return 0;
}

// Takes the size that peek returned and does not read the header again, since user space may have
// changed it while the callback ran. The position thus moves by the length that was checked.
void __bpf_user_ringbuf_sample_release(bpf_ringbuf* rb, u32 size)
{
    u32 cons_pos = READ_ONCE(rb->consumer_pos);
    smp_store_release(&rb->consumer_pos, cons_pos + ALIGN(u32(size + HDR_SZ), 8u));
}

u64 user_ringbuf_drain(u64 map, u64 callback_fn, u64 callback_ctx, u64 flags, u64)
{
    if (unlikely(flags & ~WAKEUP_FLAGS))
        return u64(s64(-EINVAL));
    bpf_ringbuf* rb = rb_of(static_cast<bpf_map*>(ptr_of(map)));
    // One drain at a time for each ring: a second one would hand out the same record and advance
    // the consumer position twice. The loser gets -EBUSY and does not wait.
    if (atomic_cmpxchg(&rb->busy, 0, 1) != 0)
        return u64(s64(-EBUSY));
    auto callback = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(ptr_of(callback_fn));
    long samples = 0, consumed = 0;
    long ret = 0;
    for (u32 i = 0; i < BPF_MAX_USER_RINGBUF_SAMPLES; i++) {
        void* sample;
        u32 size;
        int err = __bpf_user_ringbuf_peek(rb, &sample, &size);
        if (err == -ENODATA)
            break;
        // The consumer position has already moved past the discarded record. It frees room and
        // uses up one round of the limit but is not counted in the result.
        if (err == -EAGAIN) {
            consumed++;
            continue;
        }
        // A malformed record ends the drain with the error, even if samples were handled before
        // it. The position stays put, so the next drain meets the same record.
        if (err) {
            ret = err;
            goto out;
        }
        {
            bpf_dynptr_kern dynptr;
            // The dynamic pointer refers to the ring's own memory without a copy, so it must not
            // be used once the sample is released below.
            bpf_dynptr_init(&dynptr, sample, BPF_DYNPTR_TYPE_LOCAL, 0, size);
            u64 cb_ret = callback(u64(uintptr_t(&dynptr)), callback_ctx, 0, 0, 0);
            __bpf_user_ringbuf_sample_release(rb, size);
            samples++;
            consumed++;
            // A nonzero return stops the drain, but the sample just seen is already released and
            // counted.
            if (cb_ret)
                break;
        }
    }
    ret = samples;
out:
    // Release order keeps all work on the ring before the flag clears, so the next drain starts
    // from the final consumer position.
    smp_store_release(&rb->busy.counter, 0);
    // Producers waiting for room may go on.
    if (flags & BPF_RB_FORCE_WAKEUP)
        irq_work_queue(&rb->work);
    else if (!(flags & BPF_RB_NO_WAKEUP) && consumed > 0)
        irq_work_queue(&rb->work);
    return u64(s64(ret));
}

u32 ringbuf_map_btf_ids[1];
u32 user_ringbuf_map_btf_ids[1];

}  // namespace

const bpf_map_ops ringbuf_map_ops = {
    .map_alloc = ringbuf_map_alloc,
    .map_free = ringbuf_map_free,
    .map_get_next_key = ringbuf_map_get_next_key,
    .map_lookup_elem = ringbuf_map_lookup_elem,
    .map_update_elem = ringbuf_map_update_elem,
    .map_delete_elem = ringbuf_map_delete_elem,
    .map_mmap = ringbuf_map_mmap_kern,
    .map_poll = ringbuf_map_poll_kern,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = ringbuf_map_mem_usage,
    .map_btf_id = &ringbuf_map_btf_ids[0],
};

// Differs from the kernel-producer table in mmap and poll only, as the two sides swap roles.
// Allocation, layout and freeing are shared.
const bpf_map_ops user_ringbuf_map_ops = {
    .map_alloc = ringbuf_map_alloc,
    .map_free = ringbuf_map_free,
    .map_get_next_key = ringbuf_map_get_next_key,
    .map_lookup_elem = ringbuf_map_lookup_elem,
    .map_update_elem = ringbuf_map_update_elem,
    .map_delete_elem = ringbuf_map_delete_elem,
    .map_mmap = ringbuf_map_mmap_user,
    .map_poll = ringbuf_map_poll_user,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = ringbuf_map_mem_usage,
    .map_btf_id = &user_ringbuf_map_btf_ids[0],
};

const bpf_func_proto bpf_ringbuf_output_proto = {
    .func = ringbuf_output,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_MEM | MEM_RDONLY, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING},
};

// The size must be a constant known to the verifier, which uses it to bound access to the returned
// memory. The program has to test the pointer for null first.
const bpf_func_proto bpf_ringbuf_reserve_proto = {
    .func = ringbuf_reserve,
    .ret_type = RET_PTR_TO_MEM | PTR_MAYBE_NULL | MEM_RINGBUF,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_CONST_ALLOC_SIZE_OR_ZERO, ARG_ANYTHING},
};

// OBJ_RELEASE ends the program's hold on the record, so the verifier rejects any use of the sample
// after this call.
const bpf_func_proto bpf_ringbuf_submit_proto = {
    .func = ringbuf_submit,
    .ret_type = RET_VOID,
    .arg_type = {ARG_PTR_TO_RINGBUF_MEM | OBJ_RELEASE, ARG_ANYTHING},
};

const bpf_func_proto bpf_ringbuf_discard_proto = {
    .func = ringbuf_discard,
    .ret_type = RET_VOID,
    .arg_type = {ARG_PTR_TO_RINGBUF_MEM | OBJ_RELEASE, ARG_ANYTHING},
};

const bpf_func_proto bpf_ringbuf_query_proto = {
    .func = ringbuf_query,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_ANYTHING},
};

// Unlike the plain reserve, the size may be a run-time value, because access through a dynamic
// pointer is checked against the size stored in it.
const bpf_func_proto bpf_ringbuf_reserve_dynptr_proto = {
    .func = ringbuf_reserve_dynptr,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING,
                 ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | MEM_UNINIT | MEM_WRITE},
};

const bpf_func_proto bpf_ringbuf_submit_dynptr_proto = {
    .func = ringbuf_submit_dynptr,
    .ret_type = RET_VOID,
    .arg_type = {ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | OBJ_RELEASE, ARG_ANYTHING},
};

const bpf_func_proto bpf_ringbuf_discard_dynptr_proto = {
    .func = ringbuf_discard_dynptr,
    .ret_type = RET_VOID,
    .arg_type = {ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | OBJ_RELEASE, ARG_ANYTHING},
};

// The third argument is the context handed unchanged to each callback. It is a pointer to the
// program's stack or null.
const bpf_func_proto bpf_user_ringbuf_drain_proto = {
    .func = user_ringbuf_drain,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING},
};

}  // namespace orvek
