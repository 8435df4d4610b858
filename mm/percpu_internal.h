// Private records of the per-CPU allocator: the chunk and its allocation map
// with the hint blocks that summarise it, shared by the chunk management
// (percpu.cpp), the map searches and updates (percpu_map.cpp) and the tests.
//
// The map has one bit per 4-byte granule, set while allocated. It is cut into
// blocks of 1,024 bits (one 4 KiB page each); every block keeps a hint record
// of its free space, and one more record summarises the whole chunk, so that
// a search skips chunks and blocks that cannot hold a request. All of it is
// changed only with interrupts masked (the allocator's lock).
#pragma once

#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/percpu_alloc.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned PCPU_MIN_ALLOC_SIZE = 4;
constexpr unsigned PCPU_UNIT_PAGES = PCPU_UNIT_SIZE / 4096;
constexpr int PCPU_BITMAP_BLOCK_BITS = 1024;
constexpr int PCPU_MAP_BITS = int(PCPU_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE);
constexpr int PCPU_NR_BLOCKS = PCPU_MAP_BITS / PCPU_BITMAP_BLOCK_BITS;
constexpr unsigned PCPU_MAP_LONGS = unsigned(PCPU_MAP_BITS) / BITS_PER_LONG;

// Free-space hints of one block or, as a chunk's chunk_hints, of the whole
// map; positions in bits relative to the block (or chunk). The best run is
// the largest free run and exact; the skip run is a shorter (or equally long)
// free run that a search for something larger may jump over; head_free and
// tail_free count the free bits at either end.
struct pcpu_hint_block {
    int skip_run;
    int skip_run_start;
    int best_run;
    int best_run_start;
    int head_free;
    int tail_free;
    int first_free_bit;
    int bit_count;
};

struct pcpu_chunk {
    list_head slot_link;
    int free_size;                  // free bytes
    pcpu_hint_block chunk_hints;
    // A set bit marks the first granule of an allocation and the granule
    // just behind it, so a free needs only the start address.
    unsigned long boundary_bits[PCPU_MAP_LONGS + 1];
    unsigned long unit_base;        // page aligned
    unsigned long alloc_bits[PCPU_MAP_LONGS];
    pcpu_hint_block block_hints[PCPU_NR_BLOCKS];
    page* first_page;               // null for the first chunk
    u8 fixed;                       // the first chunk: its backing never changes
    u8 set_aside;                   // kept out of the slot lists and the global counts
    int head_skip;                  // bytes at the start hidden from allocation
    int tail_skip;                  // bytes at the end hidden from allocation
    int page_count;
    int backed_pages;
    int empty_backed_pages;
    unsigned long backed_map[1];
};

// Empty backed pages of every chunk on the slot lists (the reserve that
// atomic requests live on).
extern int pcpu_empty_backed;
// The dynamic part of the first chunk, and the slot lists that order chunks
// by their largest free run; both changed with interrupts masked.
extern pcpu_chunk* pcpu_boot_chunk;
extern list_head pcpu_slot[];

// Sets up the map of a chunk over unit_base: every bit free except head_skip
// and tail_skip bytes at the two ends, which count as allocated; every page
// is backed and those without allocation count as empty. The chunk is not
// put on a slot list.
void pcpu_init_chunk_map(pcpu_chunk* chunk, int head_skip, int tail_skip);
// Where to start looking for bits free granules aligned to align granules:
// the first bit of a region that can hold them, or -1 when none can.
int pcpu_find_block_fit(pcpu_chunk* chunk, int bits, int align);
// Marks bits granules aligned to align granules allocated, searching from
// start; returns the byte offset in the chunk, or -1 when nothing fits
// within the search window.
int pcpu_alloc_area(pcpu_chunk* chunk, int bits, int align, int start);
// Frees the allocation at byte offset off; returns the bytes freed.
int pcpu_free_area(pcpu_chunk* chunk, int off);
// Moves the chunk to the slot list of its largest free run (chunks set
// aside stay where they are).
void pcpu_chunk_relocate(pcpu_chunk* chunk, int oslot);
int pcpu_chunk_slot(const pcpu_chunk* chunk);

}  // namespace orvek
