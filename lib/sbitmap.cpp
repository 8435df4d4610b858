// Scalable bitmaps and bitmap queues.
//
// Allocation is lock-free: a search finds a clear bit and takes it with a
// test-and-set; a loser moves on to the next clear bit. Frees from
// sbitmap_queue_clear go to the word's `cleared` with an atomic OR; an
// allocator that finds a word full folds `cleared` back (exchange it with 0,
// then clear those bits in `word`) with interrupts off, because frees also
// run in interrupt handlers. The per-CPU hint is a plain value written with
// interrupts off; a lost update only moves where a search starts.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/random.h>
#include <orvek/sbitmap.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// The low d bits of a word (d up to 32).
constexpr u32 low_bits(unsigned int d) { return d >= 32 ? ~0u : (1u << d) - 1u; }

// First bit clear in w at or after h and below d; d when there is none.
unsigned int first_zero_from(u32 w, unsigned int d, unsigned int h)
{
    if (h >= d)
        return d;
    // With w = 0b1011, d = 8 and h = 1, bits 2 and 4 to 7 remain, and the result is 2.
    u32 v = ~w & low_bits(d) & ~low_bits(h);
    return v ? static_cast<unsigned int>(__builtin_ctz(v)) : d;
}

u32 read_hint(const sbitmap* sb) { return READ_ONCE(*this_cpu_ptr(sb->alloc_hint)); }

void write_hint(sbitmap* sb, u32 hint)
{
    irq_save_guard irq;
    WRITE_ONCE(*this_cpu_ptr(sb->alloc_hint), hint);
}

// The hint a search starts from: a stale hint beyond the depth is replaced.
u32 hint_before_get(sbitmap* sb, unsigned int depth)
{
    u32 hint = read_hint(sb);
    if (unlikely(hint >= depth)) {
        // An empty map gets hint 0, without asking for a random number below 0.
        hint = depth ? get_random_u32_below(depth) : 0;
        write_hint(sb, hint);
    }
    return hint;
}

// A failed search restarts at 0; a search that took the hinted bit (or any
// bit of a round-robin map) moves the hint past it.
void hint_after_get(sbitmap* sb, unsigned int depth, u32 hint, int nr)
{
    if (nr == -1) {
        write_hint(sb, 0);
    } else if (static_cast<u32>(nr) == hint || unlikely(sb->round_robin)) {
        hint = static_cast<u32>(nr) + 1;
        // With a depth of 64, taking bit 61 moves the hint to 62, while taking bit 62 would give
        // 63 and so returns it to 0.
        if (hint >= depth - 1)
            hint = 0;
        write_hint(sb, hint);
    }
}

// Folds the word's deferred frees into it. Without deferred frees, whether
// the word still has a clear bit inside its depth (from `start` up unless
// the search wraps), so that a retry can succeed.
bool sbitmap_deferred_clear(sbitmap_word* map, unsigned int depth, unsigned int start, bool wrap)
{
    spin_irqsave_guard swap(&map->swap_lock);
    // Another CPU may have folded the word between the failed search and this lock; a clear bit in
    // the word is then reason enough to search again.
    if (!READ_ONCE(map->cleared)) {
        if (!depth)
            return false;
        u32 mask = low_bits(depth);
        // A search that does not wrap never looks below start. Counting free bits down there would
        // make the caller retry for ever.
        if (!wrap && start)
            mask &= ~low_bits(start);
        return (READ_ONCE(map->word) & mask) != mask;
    }
    // Reading and zeroing in one exchange loses no free: one that arrives afterwards sets its bit
    // in the emptied `cleared` and waits for the next fold.
    u32 mask = xchg(&map->cleared, 0u);
    fetch_andnot(&map->word, mask);
    return true;
}

// Unconditional fold, for resizing and batch allocation.
void sbitmap_fold_cleared(sbitmap_word* map)
{
    spin_irqsave_guard swap(&map->swap_lock);
    if (!READ_ONCE(map->cleared))
        return;
    u32 mask = xchg(&map->cleared, 0u);
    fetch_andnot(&map->word, mask);
}

int sbitmap_get_word(u32* word, unsigned int depth, unsigned int hint, bool wrap)
{
    // A search that begins at bit 0 has no lower part left to go back to.
    const bool may_wrap = wrap && hint;
    for (;;) {
        unsigned int nr = first_zero_from(READ_ONCE(*word), depth, hint);
        // Also the way out for a depth of 0, and for a hint beyond a shallow depth, which wraps to
        // 0 if allowed.
        if (unlikely(nr >= depth)) {
            if (may_wrap && hint) {
                hint = 0;
                continue;
            }
            return -1;
        }
        // fetch_or returns the old word, so a clear bit there shows that this caller was the one
        // to set it.
        if (!(fetch_or(word, 1u << nr) & (1u << nr)))
            return static_cast<int>(nr);
        // Another allocator took it first: go on after it.
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
}

int sbitmap_find_bit_in_word(sbitmap_word* map, unsigned int depth, unsigned int start, bool wrap)
{
    for (;;) {
        int nr = sbitmap_get_word(&map->word, depth, start, wrap);
        if (nr != -1)
            return nr;
        // True says that a clear bit was there a moment ago, not that this caller will get it,
        // hence the loop.
        if (!sbitmap_deferred_clear(map, depth, start, wrap))
            return -1;
    }
}

int sbitmap_find_bit(sbitmap* sb, unsigned int limit, unsigned int index, unsigned int start, bool wrap)
{
    for (unsigned int i = 0; i < sb->map_nr; ++i) {
        // limit applies to each word, not to the whole map: a limit of 4 on four words of 16 bits
        // leaves 16 usable bits.
        unsigned int depth = min(__map_depth(sb, index), limit);
        int nr = sbitmap_find_bit_in_word(&sb->map[index], depth, start, wrap);
        if (nr != -1)
            return static_cast<int>(index << sb->shift) + nr;
        // Only the first word is searched from start; the following ones begin at bit 0.
        start = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return -1;
}

// Allocated bits (set ones of `word`, or of `cleared`) within each word's depth.
unsigned int __sbitmap_weight(const sbitmap* sb, bool set)
{
    unsigned int weight = 0;
    for (unsigned int i = 0; i < sb->map_nr; ++i) {
        const sbitmap_word* w = &sb->map[i];
        u32 v = set ? READ_ONCE(w->word) : READ_ONCE(w->cleared);
        weight += hweight32(v & low_bits(__map_depth(sb, i)));
    }
    return weight;
}

unsigned int sbq_calc_wake_batch(const sbitmap_queue* sbq, unsigned int depth)
{
    const unsigned int shift = sbq->sb.shift;
    // Counts the bits a shallow search can reach. With depth 70, 32-bit words and a minimum
    // shallow depth of 8, that is 2 * 8 + min(6, 8) = 22.
    const unsigned int shallow = min(1u << shift, sbq->min_shallow_depth);
    const unsigned int usable = (depth >> shift) * shallow + min(depth & ((1u << shift) - 1u), shallow);
    return clamp(usable / SBQ_WAKE_BATCH, 1u, SBQ_WAKE_BATCH);
}

void sbitmap_queue_update_wake_batch(sbitmap_queue* sbq, unsigned int depth)
{
    unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
    if (READ_ONCE(sbq->wake_batch) != wake_batch)
        WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_update_cpu_hint(sbitmap* sb, unsigned int cpu, unsigned int tag)
{
    // A round-robin map keeps its own order and ignores freed bits. A tag beyond the depth,
    // possible after the map was shrunk, would be a useless hint.
    if (likely(!sb->round_robin && tag < sb->depth)) {
        irq_save_guard irq;
        WRITE_ONCE(*per_cpu_ptr(sb->alloc_hint, cpu), tag);
    }
}

// One wake-up round: up to nr exclusive waiters, queue by queue from
// wake_index; the next round starts after the last queue visited.
void __sbitmap_queue_wake_up(sbitmap_queue* sbq, int nr)
{
    if (!atomic_read(&sbq->ws_active))
        return;
    const int start = atomic_read(&sbq->wake_index);
    int wake_index = start;
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; ++i) {
        sbq_wait_state* ws = &sbq->ws[wake_index];
        // Moves on before looking at the queue, so the next round starts elsewhere even when
        // waiters are left here.
        wake_index = (wake_index + 1) % static_cast<int>(SBQ_WAIT_QUEUES);
        if (!waitqueue_active(&ws->wait))
            continue;
        int woken = __wake_up(&ws->wait, TASK_NORMAL, nr, nullptr);
        if (woken == nr)
            break;
        // The following queues get what is left of the round: if 3 of 8 were woken here, 5 remain.
        nr -= woken;
    }
    if (wake_index != start)
        atomic_set(&sbq->wake_index, wake_index);
}

void emit_byte(seq_file* m, unsigned int offset, u8 byte)
{
    // Sixteen bytes to a line, each line headed by its offset, with a space before every second
    // byte.
    if ((offset & 0xf) == 0) {
        if (offset != 0)
            seq_putc(m, '\n');
        seq_printf(m, "%08x:", offset);
    }
    if ((offset & 0x1) == 0)
        seq_putc(m, ' ');
    seq_printf(m, "%02x", byte);
}

}  // namespace

int sbitmap_init_node(sbitmap* sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
                      bool alloc_hint)
{
    if (shift < 0) {
        shift = static_cast<int>(SB_MAX_SHIFT);
        // Lowers the shift until the depth fills at least four words: depth 64 ends at shift 4,
        // four words of 16 bits. Below a depth of 4 the largest word size stays.
        if (depth >= 4) {
            while (shift > 0 && (4u << shift) > depth)
                --shift;
        }
    }
    if (shift > static_cast<int>(SB_MAX_SHIFT))
        return -EINVAL;

    const unsigned int bits_per_word = 1u << shift;
    sb->depth = depth;
    sb->shift = static_cast<u32>(shift);
    // Rounded up: 70 bits in words of 32 need 3 words, the last one with 6 bits in use.
    sb->map_nr = depth / bits_per_word + (depth % bits_per_word ? 1 : 0);
    sb->round_robin = round_robin;
    sb->map = nullptr;
    sb->alloc_hint = nullptr;
    // An empty map is valid but has neither words nor hints, so sbitmap_get warns and returns -1
    // on it.
    if (depth == 0)
        return 0;

    if (alloc_hint) {
        sb->alloc_hint = static_cast<u32*>(__alloc_percpu_gfp(sizeof(u32), alignof(u32), flags));
        if (!sb->alloc_hint)
            return -ENOMEM;
        *this_cpu_ptr(sb->alloc_hint) = round_robin ? 0 : get_random_u32_below(depth);
    }
    sb->map = static_cast<sbitmap_word*>(kvmalloc_node(sb->map_nr * sizeof(sbitmap_word), flags | __GFP_ZERO, node));
    if (!sb->map) {
        free_percpu(sb->alloc_hint);
        sb->alloc_hint = nullptr;
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < sb->map_nr; ++i)
        spin_lock_init(&sb->map[i].swap_lock);
    return 0;
}

void sbitmap_free(sbitmap* sb)
{
    free_percpu(sb->alloc_hint);
    sb->alloc_hint = nullptr;
    kvfree(sb->map);
    sb->map = nullptr;
}

// Does not reallocate: the new depth must fit into the words allocated at initialisation. The
// deferred frees are folded over the old word count, since words beyond the new one would not be
// visited any more.
void sbitmap_resize(sbitmap* sb, unsigned int depth)
{
    const unsigned int bits_per_word = 1u << sb->shift;
    for (unsigned int i = 0; i < sb->map_nr; ++i)
        sbitmap_fold_cleared(&sb->map[i]);
    sb->depth = depth;
    sb->map_nr = depth / bits_per_word + (depth % bits_per_word ? 1 : 0);
}

int sbitmap_get(sbitmap* sb)
{
    if (WARN_ON_ONCE(!sb->alloc_hint))
        return -1;
    const unsigned int depth = READ_ONCE(sb->depth);
    const u32 hint = hint_before_get(sb, depth);
    const unsigned int index = SB_NR_TO_INDEX(sb, hint);
    int nr;
    // Round-robin starts at the exact hinted bit and does not wrap within the first word, so it
    // can return -1 while a lower bit there is free; the hint then goes back to 0 for the next
    // call. Otherwise the hint only chooses the word.
    if (sb->round_robin)
        nr = sbitmap_find_bit(sb, ~0u, index, SB_NR_TO_BIT(sb, hint), false);
    else
        nr = sbitmap_find_bit(sb, ~0u, index, 0, true);
    hint_after_get(sb, depth, hint, nr);
    return nr;
}

int sbitmap_get_shallow(sbitmap* sb, unsigned long shallow_depth)
{
    if (WARN_ON_ONCE(!sb->alloc_hint))
        return -1;
    const unsigned int depth = READ_ONCE(sb->depth);
    const u32 hint = hint_before_get(sb, depth);
    // A depth too large for unsigned int means no limit instead of being cut to its low bits.
    const unsigned int limit = shallow_depth > ~0u ? ~0u : static_cast<unsigned int>(shallow_depth);
    int nr = sbitmap_find_bit(sb, limit, SB_NR_TO_INDEX(sb, hint), SB_NR_TO_BIT(sb, hint), true);
    hint_after_get(sb, depth, hint, nr);
    return nr;
}

bool sbitmap_any_bit_set(const sbitmap* sb)
{
    for (unsigned int i = 0; i < sb->map_nr; ++i) {
        if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
            return true;
    }
    return false;
}

// A bit freed through `cleared` stays set in `word` until it is folded, so it is taken off here.
// The two sums are read one after the other and are only a rough figure while others allocate and
// free.
unsigned int sbitmap_weight(const sbitmap* sb) { return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false); }

void __sbitmap_for_each_set(sbitmap* sb, unsigned int start, sb_for_each_fn fn, void* data)
{
    if (start >= sb->depth)
        start = 0;
    unsigned int index = SB_NR_TO_INDEX(sb, start);
    unsigned int nr = SB_NR_TO_BIT(sb, start);
    unsigned int scanned = 0;
    while (scanned < sb->depth) {
        const sbitmap_word* w = &sb->map[index];
        // Starting inside a word, its lower bits come last. With depth 20, words of 8 and start 10
        // the order is 10-15, 16-19, 0-7 and 8-9, where the remaining count cuts the last step to
        // two bits.
        const unsigned int depth = min(__map_depth(sb, index) - nr, sb->depth - scanned);
        scanned += depth;
        const u32 v = READ_ONCE(w->word) & ~READ_ONCE(w->cleared);
        for (unsigned int bit = nr; bit < nr + depth; ++bit) {
            if ((v >> bit) & 1u) {
                // A false return from fn ends the whole iteration.
                if (!fn(sb, (index << sb->shift) + bit, data))
                    return;
            }
        }
        nr = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
}

void sbitmap_show(sbitmap* sb, seq_file* m)
{
    seq_printf(m, "depth=%u\n", sb->depth);
    seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
    seq_printf(m, "cleared=%u\n", __sbitmap_weight(sb, false));
    seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
    seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(sbitmap* sb, seq_file* m)
{
    u8 byte = 0;
    unsigned int byte_bits = 0;
    unsigned int offset = 0;
    for (unsigned int i = 0; i < sb->map_nr; ++i) {
        u32 word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
        unsigned int left = __map_depth(sb, i);
        while (left > 0) {
            // Bytes are filled across word borders: with 4 bits per word, two words make one byte,
            // the first in its low half.
            const unsigned int bits = min(8u - byte_bits, left);
            byte = static_cast<u8>(byte | ((word & low_bits(bits)) << byte_bits));
            byte_bits += bits;
            if (byte_bits == 8) {
                emit_byte(m, offset++, byte);
                byte = 0;
                byte_bits = 0;
            }
            word = bits >= 32 ? 0 : word >> bits;
            left -= bits;
        }
    }
    // The last byte is printed with zeros in its unused high bits.
    if (byte_bits)
        emit_byte(m, offset++, byte);
    if (offset)
        seq_putc(m, '\n');
}

int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
    if (ret)
        return ret;
    // Stands for no shallow limit and must be set before the wake batch is worked out, which reads
    // it.
    sbq->min_shallow_depth = ~0u;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);
    atomic_set(&sbq->completion_cnt, 0);
    atomic_set(&sbq->wakeup_cnt, 0);
    sbq->ws = static_cast<sbq_wait_state*>(kzalloc_node(SBQ_WAIT_QUEUES * sizeof(sbq_wait_state), flags, node));
    if (!sbq->ws) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; ++i)
        __init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", nullptr);
    return 0;
}

void sbitmap_queue_free(sbitmap_queue* sbq)
{
    kfree(sbq->ws);
    sbq->ws = nullptr;
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_recalculate_wake_batch(sbitmap_queue* sbq, unsigned int users)
{
    const u64 depth = sbq->sb.depth;
    // users is the divisor and must not be 0. The share is rounded up: depth 100 among 3 users
    // gives 34.
    const unsigned int share = static_cast<unsigned int>((depth + users - 1) / users);
    WRITE_ONCE(sbq->wake_batch, clamp(share / SBQ_WAKE_BATCH, 1u, SBQ_WAKE_BATCH));
}

void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned int depth)
{
    sbitmap_queue_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue* sbq) { return sbitmap_get(&sbq->sb); }

unsigned long __sbitmap_queue_get_batch(sbitmap_queue* sbq, int nr_tags, unsigned int* offset)
{
    sbitmap* sb = &sbq->sb;
    // 0 means nothing was taken, and *offset is then left unset.
    if (unlikely(sb->round_robin) || nr_tags <= 0 || !sb->alloc_hint)
        return 0;
    const unsigned int depth = READ_ONCE(sb->depth);
    const u32 hint = hint_before_get(sb, depth);
    unsigned int index = SB_NR_TO_INDEX(sb, hint);
    for (unsigned int i = 0; i < sb->map_nr; ++i) {
        sbitmap_word* map = &sb->map[index];
        const unsigned int map_depth = __map_depth(sb, index);
        // Folding first makes deferred frees visible, as the run is looked for in `word` alone.
        sbitmap_fold_cleared(map);
        u32 val = READ_ONCE(map->word);
        const unsigned int nr = first_zero_from(val, map_depth, 0);
        if (nr + static_cast<unsigned int>(nr_tags) <= map_depth) {
            const u32 run = static_cast<u32>(((u64(1) << nr_tags) - 1) << nr);
            // A failed exchange reloads val, so bits others took meanwhile are kept and do not
            // count as won below.
            while (!try_cmpxchg(&map->word, &val, val | run)) {
            }
            // The result can have holes. With word 0b01011 and nr_tags 3, nr is 2 and the run
            // covers bits 2 to 4; bit 3 was taken, so 0b101 comes back, for tags *offset and
            // *offset + 2.
            const u32 got = (run & ~val) >> nr;
            if (got) {
                *offset = nr + (index << sb->shift);
                hint_after_get(sb, depth, hint, static_cast<int>(*offset + static_cast<unsigned int>(nr_tags) - 1));
                return got;
            }
        }
        if (++index >= sb->map_nr)
            index = 0;
    }
    return 0;
}

int sbitmap_queue_get_shallow(sbitmap_queue* sbq, unsigned int shallow_depth)
{
    // The minimum starts at ~0u, so sbitmap_queue_min_shallow_depth has to be called first with
    // the smallest depth in use, or this warns.
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned int min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    // The smaller minimum lowers the number of reachable bits, and the wake batch has to follow,
    // or waiters could wait for more frees than can occur.
    sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_wake_up(sbitmap_queue* sbq, int nr)
{
    // Frees are not counted while nobody waits.
    if (!atomic_read(&sbq->ws_active))
        return;
    atomic_add(nr, &sbq->completion_cnt);
    const unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
    int wakeups = atomic_read(&sbq->wakeup_cnt);
    for (;;) {
        // With a batch of 8 and wakeup_cnt at 8, a completion_cnt of 15 returns here; at 16
        // wakeup_cnt moves to 16 and one round is due.
        if (static_cast<unsigned int>(atomic_read(&sbq->completion_cnt) - wakeups) < wake_batch)
            return;
        // Of several CPUs that see the same full batch, one moves the count and does the waking;
        // the others look again with the new value.
        int seen = atomic_cmpxchg(&sbq->wakeup_cnt, wakeups, wakeups + static_cast<int>(wake_batch));
        if (seen == wakeups)
            break;
        wakeups = seen;
    }
    __sbitmap_queue_wake_up(sbq, static_cast<int>(wake_batch));
}

void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned int nr, unsigned int cpu)
{
    sbitmap_deferred_clear_bit(&sbq->sb, nr);
    // The freed bit is visible before the waiter count is read.
    smp_mb();
    sbitmap_queue_wake_up(sbq, 1);
    sbitmap_update_cpu_hint(&sbq->sb, cpu, nr);
}

// Clears the bits directly in `word`, not through `cleared`, so they can be taken again without a
// fold.
void sbitmap_queue_clear_batch(sbitmap_queue* sbq, int offset, const int* tags, int nr_tags)
{
    if (nr_tags <= 0)
        return;
    sbitmap* sb = &sbq->sb;
    u32* addr = nullptr;
    u32 mask = 0;
    for (int i = 0; i < nr_tags; ++i) {
        const unsigned int bit = static_cast<unsigned int>(tags[i] - offset);
        u32* this_addr = __sbitmap_word(sb, bit);
        // Neighbouring tags in the same word share one atomic operation; a change of word writes
        // out the mask gathered so far. Tags in mixed order still work but need more operations.
        if (addr && addr != this_addr) {
            fetch_andnot(addr, mask);
            mask = 0;
        }
        addr = this_addr;
        mask |= 1u << SB_NR_TO_BIT(sb, bit);
    }
    // Writes the last word's mask; addr is set, as there was at least one tag.
    fetch_andnot(addr, mask);
    smp_mb();
    sbitmap_queue_wake_up(sbq, nr_tags);
    sbitmap_update_cpu_hint(sb, 0, static_cast<unsigned int>(tags[nr_tags - 1] - offset));
}

// Goes through all queues regardless of the batch counters, and leaves those and wake_index
// unchanged.
void sbitmap_queue_wake_all(sbitmap_queue* sbq)
{
    unsigned int wake_index = static_cast<unsigned int>(atomic_read(&sbq->wake_index));
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; ++i) {
        sbq_wait_state* ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait))
            wake_up(&ws->wait);
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
    }
}

void sbitmap_queue_show(sbitmap_queue* sbq, seq_file* m)
{
    sbitmap_show(&sbq->sb, m);
    seq_puts(m, "alloc_hint={");
    if (sbq->sb.alloc_hint)
        seq_printf(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, 0));
    seq_puts(m, "}\n");
    seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
    seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
    seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
    seq_puts(m, "ws={\n");
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; ++i)
        seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
    seq_puts(m, "}\n");
    seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
    seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_prepare_to_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait, int state)
{
    // sbq_wait->sbq records that this waiter is counted, so calling this again in a wait loop
    // counts it once. The count goes up before the queue is joined, because wake-ups are skipped
    // while it is 0.
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait)
{
    // Leaves the queue before the count drops, so that a waiter still queued is always counted. ws
    // has to be the one given to sbitmap_prepare_to_wait.
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait)
{
    // A waiter already counted is neither counted nor queued a second time.
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

void sbitmap_del_wait_queue(sbq_wait* sbq_wait)
{
    {
        irq_save_guard queue_lock;
        list_del_init(&sbq_wait->wait.link);
    }
    // Works with the queue recorded when the waiter was added; a second call finds null and does
    // not lower the count again.
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

}  // namespace orvek
