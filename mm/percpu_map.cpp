// The per-CPU allocator's allocation map: searching a chunk for room through
// its hint blocks, marking and freeing areas, and keeping the hints of every
// touched block and of the chunk up to date. Callers mask interrupts.
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/kernel.h>

#include "percpu_internal.h"

namespace orvek {

namespace {

constexpr int BLOCK_BITS = PCPU_BITMAP_BLOCK_BITS;
constexpr unsigned BLOCK_LONGS = unsigned(BLOCK_BITS) / BITS_PER_LONG;

unsigned long* block_bits(pcpu_chunk* chunk, int index) { return chunk->alloc_bits + unsigned(index) * BLOCK_LONGS; }

int next_zero(const unsigned long* map, int size, int from)
{
    return int(find_next_zero_bit(map, unsigned(size), unsigned(from)));
}

int next_set(const unsigned long* map, int size, int from) { return int(find_next_bit(map, unsigned(size), unsigned(from))); }

bool overlaps(int a, int a_end, int b, int b_end) { return a < b_end && b < a_end; }

// Whether start a is better aligned than start b (0 is the best of all).
bool better_aligned(int a, int b) { return !a || (b && __builtin_ctz(unsigned(a)) > __builtin_ctz(unsigned(b))); }

void hint_init(pcpu_hint_block* hint, int bits)
{
    *hint = {.skip_run = 0,
             .skip_run_start = 0,
             .best_run = bits,
             .best_run_start = 0,
             .head_free = bits,
             .tail_free = bits,
             .first_free_bit = 0,
             .bit_count = bits};
}

void hint_full(pcpu_hint_block* hint)
{
    hint->skip_run = 0;
    hint->best_run = 0;
    hint->best_run_start = 0;
    hint->head_free = 0;
    hint->tail_free = 0;
    hint->first_free_bit = hint->bit_count;
}

// Takes the free run [start, end) into the hints.
void pcpu_block_update(pcpu_hint_block* hint, int start, int end)
{
    int run = end - start;
    hint->first_free_bit = min(hint->first_free_bit, start);
    if (!start)
        hint->head_free = run;
    if (end == hint->bit_count)
        hint->tail_free = run;

    if (run > hint->best_run) {
        if (start > hint->best_run_start) {
            if (hint->best_run > hint->skip_run) {
                hint->skip_run = hint->best_run;
                hint->skip_run_start = hint->best_run_start;
            } else if (start < hint->skip_run_start) {
                hint->skip_run = 0;
            }
        } else {
            hint->skip_run = 0;
        }
        hint->best_run = run;
        hint->best_run_start = start;
    } else if (run == hint->best_run) {
        if (hint->best_run_start && better_aligned(start, hint->best_run_start)) {
            if (start < hint->skip_run_start && hint->best_run > hint->skip_run)
                hint->skip_run = 0;
            hint->best_run_start = start;
        } else if (start > hint->skip_run_start || hint->best_run > hint->skip_run) {
            hint->skip_run = run;
            hint->skip_run_start = start;
        }
    } else if (start < hint->best_run_start &&
               (run > hint->skip_run || (run == hint->skip_run && start > hint->skip_run_start))) {
        hint->skip_run = run;
        hint->skip_run_start = start;
    }
}

// Drops what the hints know of free runs before a rebuild from the first
// free bit. A skip run is not taken over as the best run so far: runs
// between it and the first free bit may be longer (it is only ever a run
// that a search may pass over), and the best run must stay exact.
void hint_restart(pcpu_hint_block* hint)
{
    hint->skip_run = 0;
    hint->best_run = 0;
    hint->best_run_start = 0;
    hint->tail_free = 0;
}

// Rebuilds a block's hints from its bitmap.
void pcpu_block_refresh_hint(pcpu_chunk* chunk, int index)
{
    pcpu_hint_block* hint = &chunk->block_hints[index];
    const unsigned long* map = block_bits(chunk, index);
    hint_restart(hint);
    for (int bit = hint->first_free_bit; bit < BLOCK_BITS;) {
        int start = next_zero(map, BLOCK_BITS, bit);
        if (start >= BLOCK_BITS)
            break;
        int end = next_set(map, BLOCK_BITS, start);
        pcpu_block_update(hint, start, end);
        bit = end;
    }
}

// Calls fn(start, end) for the free regions of the chunk that the block
// hints show: runs that cross block boundaries (a tail, whole free blocks,
// a head) and every block's best run, in chunk bits; together they include
// the chunk's largest free run.
template <typename Fn>
void for_each_hinted_region(pcpu_chunk* chunk, Fn fn)
{
    int carry = -1;
    for (int i = 0; i < PCPU_NR_BLOCKS; ++i) {
        const pcpu_hint_block* hint = &chunk->block_hints[i];
        int base = i * BLOCK_BITS;
        if (hint->best_run == BLOCK_BITS) {
            if (carry < 0)
                carry = base;
            continue;
        }
        if (carry >= 0 || hint->head_free)
            fn(carry >= 0 ? carry : base, base + hint->head_free);
        carry = -1;
        if (hint->best_run && hint->best_run_start && hint->best_run_start + hint->best_run < BLOCK_BITS)
            fn(base + hint->best_run_start, base + hint->best_run_start + hint->best_run);
        if (hint->tail_free)
            carry = base + BLOCK_BITS - hint->tail_free;
    }
    if (carry >= 0)
        fn(carry, PCPU_MAP_BITS);
}

// Rebuilds the chunk hints from the block hints.
void pcpu_chunk_refresh_hint(pcpu_chunk* chunk)
{
    pcpu_hint_block* hint = &chunk->chunk_hints;
    hint_restart(hint);
    for_each_hinted_region(chunk, [&](int start, int end) { pcpu_block_update(hint, start, end); });
}

// The first and last block that bits [bit, bit + bits) touch, the offset of
// the range in the first and the offset of its end in the last (1 to 1,024).
struct block_span {
    int s_index, e_index, s_off, e_off;
};

block_span span_of(int bit, int bits)
{
    int last = bit + bits - 1;
    return {bit / BLOCK_BITS, last / BLOCK_BITS, bit % BLOCK_BITS, last % BLOCK_BITS + 1};
}

// The hints after bits [bit, bit + bits) became allocated; returns how many
// blocks were entirely free before.
int pcpu_block_update_hint_alloc(pcpu_chunk* chunk, int bit, int bits)
{
    auto [s_index, e_index, s_off, e_off] = span_of(bit, bits);
    pcpu_hint_block* s_block = &chunk->block_hints[s_index];
    pcpu_hint_block* e_block = &chunk->block_hints[e_index];
    int was_empty = 0;

    if (s_block->best_run == BLOCK_BITS)
        ++was_empty;
    int s_end = s_index == e_index ? e_off : BLOCK_BITS;
    if (s_off == s_block->first_free_bit)
        s_block->first_free_bit = next_zero(block_bits(chunk, s_index), BLOCK_BITS, s_end);
    if (s_block->skip_run &&
        overlaps(s_block->skip_run_start, s_block->skip_run_start + s_block->skip_run, s_off, s_end))
        s_block->skip_run = 0;
    // Free bits at the block start can only have shrunk to s_off; the
    // rebuild below scans from the first free bit and would not see them go.
    s_block->head_free = min(s_block->head_free, s_off);
    if (overlaps(s_block->best_run_start, s_block->best_run_start + s_block->best_run, s_off, s_end))
        pcpu_block_refresh_hint(chunk, s_index);
    else
        s_block->tail_free = s_index == e_index ? min(s_block->tail_free, BLOCK_BITS - e_off) : 0;

    if (s_index != e_index) {
        if (e_block->best_run == BLOCK_BITS)
            ++was_empty;
        e_block->first_free_bit = next_zero(block_bits(chunk, e_index), BLOCK_BITS, e_off);
        if (e_off == BLOCK_BITS) {
            hint_full(e_block);
        } else {
            if (e_block->skip_run && e_off > e_block->skip_run_start)
                e_block->skip_run = 0;
            e_block->head_free = 0;
            if (e_off > e_block->best_run_start)
                pcpu_block_refresh_hint(chunk, e_index);
            else
                e_block->tail_free = min(e_block->tail_free, BLOCK_BITS - e_off);
        }
        for (int i = s_index + 1; i < e_index; ++i)
            hint_full(&chunk->block_hints[i]);
        was_empty += e_index - s_index - 1;
    }

    pcpu_hint_block* hint = &chunk->chunk_hints;
    if (hint->skip_run && overlaps(hint->skip_run_start, hint->skip_run_start + hint->skip_run, bit, bit + bits))
        hint->skip_run = 0;
    if (overlaps(hint->best_run_start, hint->best_run_start + hint->best_run, bit, bit + bits))
        pcpu_chunk_refresh_hint(chunk);
    return was_empty;
}

// The hints after bits [bit, bit + bits) became free; returns how many
// blocks became entirely free.
int pcpu_block_update_hint_free(pcpu_chunk* chunk, int bit, int bits)
{
    auto [s_index, e_index, s_off, e_off] = span_of(bit, bits);
    pcpu_hint_block* s_block = &chunk->block_hints[s_index];
    pcpu_hint_block* e_block = &chunk->block_hints[e_index];

    // Widen the freed range to the free space around it.
    int start;
    if (s_off == s_block->best_run_start + s_block->best_run) {
        start = s_block->best_run_start;
    } else {
        int last = int(find_last_bit(block_bits(chunk, s_index), unsigned(s_off)));
        start = last == s_off ? 0 : last + 1;
    }
    int end;
    if (e_off == e_block->best_run_start)
        end = e_block->best_run_start + e_block->best_run;
    else
        end = next_set(block_bits(chunk, e_index), BLOCK_BITS, e_off);

    int now_empty = 0;
    int s_end = s_index == e_index ? end : BLOCK_BITS;
    if (!start && s_end == BLOCK_BITS)
        ++now_empty;
    pcpu_block_update(s_block, start, s_end);
    if (s_index != e_index) {
        if (end == BLOCK_BITS)
            ++now_empty;
        pcpu_block_update(e_block, 0, end);
        for (int i = s_index + 1; i < e_index; ++i)
            hint_init(&chunk->block_hints[i], BLOCK_BITS);
        now_empty += e_index - s_index - 1;
    }

    // A run that reaches a block edge may continue into the free space of
    // the neighbouring block; the chunk's largest run is then only known
    // from the blocks, so that a request the chunk can hold is never turned
    // away by a chunk hint that is too small.
    bool reaches_free_neighbour =
        (!start && s_index > 0 && chunk->block_hints[s_index - 1].tail_free) ||
        (end == BLOCK_BITS && e_index + 1 < PCPU_NR_BLOCKS && chunk->block_hints[e_index + 1].head_free);
    int c_start = s_index * BLOCK_BITS + start;
    int c_end = e_index * BLOCK_BITS + end;
    if (c_end - c_start >= BLOCK_BITS || s_index != e_index || reaches_free_neighbour)
        pcpu_chunk_refresh_hint(chunk);
    else
        pcpu_block_update(&chunk->chunk_hints, c_start, c_end);
    return now_empty;
}

void account_empty_pages(pcpu_chunk* chunk, int delta)
{
    chunk->empty_backed_pages += delta;
    if (!chunk->set_aside)
        pcpu_empty_backed += delta;
}

// Marks [bit, bit + bits) allocated with its boundaries; returns how many
// blocks were entirely free before.
int mark_area(pcpu_chunk* chunk, int bit, int bits)
{
    bitmap_set(chunk->alloc_bits, unsigned(bit), unsigned(bits));
    __set_bit(unsigned(bit), chunk->boundary_bits);
    if (bits > 1)
        bitmap_clear(chunk->boundary_bits, unsigned(bit + 1), unsigned(bits - 1));
    __set_bit(unsigned(bit + bits), chunk->boundary_bits);
    chunk->free_size -= bits * int(PCPU_MIN_ALLOC_SIZE);
    if (bit == chunk->chunk_hints.first_free_bit)
        chunk->chunk_hints.first_free_bit = next_zero(chunk->alloc_bits, PCPU_MAP_BITS, bit + bits);
    return pcpu_block_update_hint_alloc(chunk, bit, bits);
}

// The hint start of a block for a request of bits: its first free bit, or
// just behind a skip run lying before the best run that is too short anyway.
int block_hint_start(const pcpu_hint_block* hint, int bits)
{
    if (hint->skip_run && hint->skip_run_start < hint->best_run_start && bits > hint->skip_run)
        return hint->skip_run_start + hint->skip_run;
    return hint->first_free_bit;
}

// From chunk bit `from` on, the start of the first region that the block
// hints show can hold bits aligned to align; PCPU_MAP_BITS when none.
int pcpu_next_fit_region(pcpu_chunk* chunk, int bits, int align, int from)
{
    int carried = 0;
    int carried_start = 0;
    for (int i = from / BLOCK_BITS; i < PCPU_NR_BLOCKS; ++i) {
        const pcpu_hint_block* hint = &chunk->block_hints[i];
        int base = i * BLOCK_BITS;
        int pos = i == from / BLOCK_BITS ? from % BLOCK_BITS : 0;
        if (carried) {
            carried += hint->head_free;
            if (carried >= bits)
                return carried_start;
            if (hint->best_run == BLOCK_BITS)
                continue;
            carried = 0;
        }
        if (hint->best_run_start >= pos &&
            ALIGN(hint->best_run_start, align) + bits <= hint->best_run_start + hint->best_run)
            return base + block_hint_start(hint, bits);
        int tail = ALIGN(BLOCK_BITS - hint->tail_free, align);
        if (tail < BLOCK_BITS) {
            carried = BLOCK_BITS - tail;
            carried_start = base + tail;
            if (carried >= bits)
                return carried_start;
        }
    }
    return PCPU_MAP_BITS;
}

}  // namespace

int pcpu_find_block_fit(pcpu_chunk* chunk, int bits, int align)
{
    const pcpu_hint_block* hint = &chunk->chunk_hints;
    if (ALIGN(hint->best_run_start, align) + bits > hint->best_run_start + hint->best_run)
        return -1;
    int from = hint->first_free_bit;
    if (hint->skip_run && hint->best_run_start > hint->skip_run_start && bits > hint->skip_run)
        from = hint->skip_run_start + hint->skip_run;
    int bit = pcpu_next_fit_region(chunk, bits, align, from);
    return bit >= PCPU_MAP_BITS ? -1 : bit;
}

int pcpu_alloc_area(pcpu_chunk* chunk, int bits, int align, int start)
{
    int oslot = pcpu_chunk_slot(chunk);
    int limit = min(start + bits + BLOCK_BITS, PCPU_MAP_BITS);
    int skipped = 0;
    int skipped_start = 0;
    int bit = -1;
    for (int pos = start; pos < limit;) {
        int run_start = next_zero(chunk->alloc_bits, limit, pos);
        if (run_start >= limit)
            break;
        int run_end = next_set(chunk->alloc_bits, limit, run_start);
        int fit = ALIGN(run_start, align);
        if (fit + bits <= run_end) {
            bit = fit;
            break;
        }
        if (run_end >= limit)
            break;
        int run = run_end - run_start;
        if (run > skipped || (run == skipped && better_aligned(run_start, skipped_start))) {
            skipped = run;
            skipped_start = run_start;
        }
        pos = run_end;
    }
    if (bit < 0)
        return -1;

    // The longest run passed over is a skip run for its block's later
    // searches; it counts from the block's free space before it.
    if (skipped && skipped_start / BLOCK_BITS == (skipped_start + skipped - 1) / BLOCK_BITS) {
        int index = skipped_start / BLOCK_BITS;
        int s_off = skipped_start % BLOCK_BITS;
        int last = int(find_last_bit(block_bits(chunk, index), unsigned(s_off)));
        int run_start = last == s_off ? 0 : last + 1;
        pcpu_block_update(&chunk->block_hints[index], run_start, s_off + skipped);
    }

    int was_empty = mark_area(chunk, bit, bits);
    if (was_empty)
        account_empty_pages(chunk, -was_empty);
    pcpu_chunk_relocate(chunk, oslot);
    return bit * int(PCPU_MIN_ALLOC_SIZE);
}

int pcpu_free_area(pcpu_chunk* chunk, int off)
{
    int bit = off / int(PCPU_MIN_ALLOC_SIZE);
    if (WARN_ONCE(off % int(PCPU_MIN_ALLOC_SIZE) || bit >= PCPU_MAP_BITS ||
                      !test_bit(unsigned(bit), chunk->boundary_bits) || !test_bit(unsigned(bit), chunk->alloc_bits),
                  "percpu: free of %#x, which is no allocated area\n", unsigned(off)))
        return 0;
    int oslot = pcpu_chunk_slot(chunk);
    int end = int(find_next_bit(chunk->boundary_bits, unsigned(PCPU_MAP_BITS + 1), unsigned(bit + 1)));
    int bits = end - bit;
    bitmap_clear(chunk->alloc_bits, unsigned(bit), unsigned(bits));
    chunk->free_size += bits * int(PCPU_MIN_ALLOC_SIZE);
    chunk->chunk_hints.first_free_bit = min(chunk->chunk_hints.first_free_bit, bit);
    int now_empty = pcpu_block_update_hint_free(chunk, bit, bits);
    if (now_empty)
        account_empty_pages(chunk, now_empty);
    pcpu_chunk_relocate(chunk, oslot);
    return bits * int(PCPU_MIN_ALLOC_SIZE);
}

void pcpu_init_chunk_map(pcpu_chunk* chunk, int head_skip, int tail_skip)
{
    bitmap_zero(chunk->alloc_bits, unsigned(PCPU_MAP_BITS));
    bitmap_zero(chunk->boundary_bits, unsigned(PCPU_MAP_BITS + 1));
    __set_bit(unsigned(PCPU_MAP_BITS), chunk->boundary_bits);
    hint_init(&chunk->chunk_hints, PCPU_MAP_BITS);
    for (auto& hint : chunk->block_hints)
        hint_init(&hint, BLOCK_BITS);
    chunk->head_skip = head_skip;
    chunk->tail_skip = tail_skip;
    chunk->page_count = int(PCPU_UNIT_PAGES);
    chunk->backed_pages = int(PCPU_UNIT_PAGES);
    chunk->backed_map[0] = (1ul << PCPU_UNIT_PAGES) - 1;
    chunk->empty_backed_pages = int(PCPU_UNIT_PAGES);
    chunk->free_size = int(PCPU_UNIT_SIZE);
    // The hidden ends are allocations that are never freed.
    int head_bits = head_skip / int(PCPU_MIN_ALLOC_SIZE);
    int tail_bits = tail_skip / int(PCPU_MIN_ALLOC_SIZE);
    if (head_bits)
        chunk->empty_backed_pages -= mark_area(chunk, 0, head_bits);
    if (tail_bits)
        chunk->empty_backed_pages -= mark_area(chunk, PCPU_MAP_BITS - tail_bits, tail_bits);
}

}  // namespace orvek
