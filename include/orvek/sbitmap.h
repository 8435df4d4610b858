// Scalable bitmaps and bitmap queues.
//
// An sbitmap is a fixed-depth set of bits spread over small words, from which
// callers allocate one free bit (or a run of bits in one word) without a lock.
// A search starts at a per-CPU hint. Frees may be deferred: a bit freed by
// sbitmap_queue_clear is parked in its word's `cleared` until an allocator
// that finds the word full folds `cleared` back into `word`, so frees (which
// happen in interrupt context) never compete with allocators on `word`.
// A bit is free exactly when it is clear in `word & ~cleared`.
//
// An sbitmap_queue adds eight wait queues and batched wake-ups: tasks that
// found the map full sleep until `wake_batch` bits have been freed. A waiter
// must register (sbitmap_prepare_to_wait, which counts it in `ws_active`)
// before it checks the map again and sleeps; a free sets its bit before it
// reads `ws_active`, so a waiter either sees the freed bit or is woken.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/spinlock_types.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct seq_file;

constexpr unsigned SBQ_WAIT_QUEUES = 8;
constexpr unsigned SBQ_WAKE_BATCH = 8;
constexpr unsigned SB_MAX_SHIFT = 5;  // 32 bits per word: the machine word

// One word of the map.
struct sbitmap_word {
    u32 word;     // bit set = allocated
    u32 cleared;  // bit set = freed, still set in `word` until folded
    // Held (interrupts off) while `cleared` is folded into `word`.
    spinlock_t swap_lock;
};

struct sbitmap {
    u32 depth;   // usable bits 0 .. depth - 1
    u32 shift;   // log2 of the bits per word
    u32 map_nr;  // words in use
    bool round_robin;
    sbitmap_word* map;  // map_nr words; none when depth is 0
    u32* alloc_hint;    // per-CPU start of the next search; none without hints
};

struct sbq_wait_state {
    waitqueue_head wait;
};

struct sbitmap_queue {
    sbitmap sb;
    u32 wake_batch;  // freed bits per wake-up round, 1 to 8
    atomic_t wake_index;
    sbq_wait_state* ws;  // SBQ_WAIT_QUEUES heads
    atomic_t ws_active;
    u32 min_shallow_depth;
    atomic_t completion_cnt;
    atomic_t wakeup_cnt;
};

// A waiter's record, built on its stack with `sbq` absent.
struct sbq_wait {
    sbitmap_queue* sbq;  // the queue it is counted on in ws_active, or none
    wait_entry wait;
};

// A waiter record ready for sbitmap_prepare_to_wait.
inline void sbq_wait_init(sbq_wait* w)
{
    w->sbq = nullptr;
    init_wait_entry(&w->wait, 0);
}

// Visits a set bit; returning false stops the walk.
using sb_for_each_fn = bool (*)(sbitmap* sb, unsigned int bitnr, void* data);

ORVEK_C_BEGIN
// 0, -EINVAL when 1 << shift exceeds 32 (nothing allocated), -ENOMEM. A
// negative shift chooses the word size from the depth.
[[nodiscard]] int sbitmap_init_node(sbitmap* sb, unsigned int depth, int shift, gfp_t flags, int node,
                                    bool round_robin, bool alloc_hint);
// Folds every deferred free, then sets the depth (at most the depth given at
// creation).
void sbitmap_resize(sbitmap* sb, unsigned int depth);
// A free bit's number, now allocated, or -1.
int sbitmap_get(sbitmap* sb);
// As sbitmap_get, taking only the first shallow_depth bits of each word.
int sbitmap_get_shallow(sbitmap* sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap* sb);
unsigned int sbitmap_weight(const sbitmap* sb);
void sbitmap_show(sbitmap* sb, seq_file* m);
void sbitmap_bitmap_show(sbitmap* sb, seq_file* m);
// Releases the hint and the words; the map is absent afterwards.
void sbitmap_free(sbitmap* sb);

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned int depth, int shift, bool round_robin,
                                          gfp_t flags, int node);
void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned int depth);
int __sbitmap_queue_get(sbitmap_queue* sbq);
// Allocates up to nr_tags consecutive bits of one word: bit k of the result
// means bit *offset + k is now allocated; 0 when none.
unsigned long __sbitmap_queue_get_batch(sbitmap_queue* sbq, int nr_tags, unsigned int* offset);
int sbitmap_queue_get_shallow(sbitmap_queue* sbq, unsigned int shallow_depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned int min_shallow_depth);
// users must be non-zero.
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue* sbq, unsigned int users);
// Frees bit nr (deferred); callable from interrupt context.
void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned int nr, unsigned int cpu);
// Frees bit tags[i] - offset of every tag at once; callable from interrupt
// context.
void sbitmap_queue_clear_batch(sbitmap_queue* sbq, int offset, const int* tags, int nr_tags);
void sbitmap_queue_wake_up(sbitmap_queue* sbq, int nr);
void sbitmap_queue_wake_all(sbitmap_queue* sbq);
void sbitmap_queue_show(sbitmap_queue* sbq, seq_file* m);
// Releases the wait queues, then the bitmap.
void sbitmap_queue_free(sbitmap_queue* sbq);

void sbitmap_prepare_to_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait, int state);
void sbitmap_finish_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_wait* sbq_wait);
void sbitmap_del_wait_queue(sbq_wait* sbq_wait);
ORVEK_C_END


// Bits per word of a map.
inline unsigned int sbitmap_bits_per_word(const sbitmap* sb) { return 1u << sb->shift; }
inline unsigned int SB_NR_TO_INDEX(const sbitmap* sb, unsigned int bitnr) { return bitnr >> sb->shift; }
inline unsigned int SB_NR_TO_BIT(const sbitmap* sb, unsigned int bitnr)
{
    return bitnr & ((1u << sb->shift) - 1u);
}
// Bits held by word `index`: the last word holds the remainder.
inline unsigned int __map_depth(const sbitmap* sb, unsigned int index)
{
    if (index == sb->map_nr - 1)
        return sb->depth - (index << sb->shift);
    return 1u << sb->shift;
}

inline u32* __sbitmap_word(sbitmap* sb, unsigned int bitnr) { return &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word; }
inline void sbitmap_set_bit(sbitmap* sb, unsigned int bitnr) { fetch_or(__sbitmap_word(sb, bitnr), 1u << SB_NR_TO_BIT(sb, bitnr)); }
inline void sbitmap_clear_bit(sbitmap* sb, unsigned int bitnr)
{
    fetch_andnot(__sbitmap_word(sb, bitnr), 1u << SB_NR_TO_BIT(sb, bitnr));
}
inline bool sbitmap_test_bit(sbitmap* sb, unsigned int bitnr)
{
    return (READ_ONCE(*__sbitmap_word(sb, bitnr)) >> SB_NR_TO_BIT(sb, bitnr)) & 1u;
}
// Frees bit nr by parking it in its word's `cleared`.
inline void sbitmap_deferred_clear_bit(sbitmap* sb, unsigned int bitnr)
{
    fetch_or(&sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared, 1u << SB_NR_TO_BIT(sb, bitnr));
}

// Calls fn for every allocated bit from bit `start` (0 when start >= depth)
// around the map, until fn returns false.
void __sbitmap_for_each_set(sbitmap* sb, unsigned int start, sb_for_each_fn fn, void* data);
inline void sbitmap_for_each_set(sbitmap* sb, sb_for_each_fn fn, void* data) { __sbitmap_for_each_set(sb, 0, fn, data); }

}  // namespace orvek
