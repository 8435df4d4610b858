// The lockless ring buffer of the kernel log: a ring of descriptors (state
// and text position of each record), an index-parallel array of record
// metadata, and a ring of text bytes holding variable-sized data blocks.
// Writers reserve, fill and commit a record; readers copy a record by its
// sequence number and re-check afterwards that it did not change meanwhile.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr u8 REC_NEWLINE = 2;  // complete: finalized at commit
constexpr u8 REC_CONT = 8;     // carried the continuation prefix

struct printk_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 facility;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    u8 flags : 5;
    u8 level : 3;
#else
    u8 level : 3;
    u8 flags : 5;
#endif
    u32 caller_id;
    char subsystem[16];
    char device[48];
};

struct prb_desc {
    u32 state;  // bits 31..30 state, bits 29..0 id
    u32 text_begin;
    u32 text_next;
};

struct printk_ringbuffer {
    u32 count_bits;
    prb_desc* descs;
    printk_info* infos;
    u32 head_id;
    u32 tail_id;
    u32 last_finalized_id;
    u32 size_bits;
    u8* data;
    u32 head_pos;
    u32 tail_pos;
};

struct printk_record {
    printk_info* info;
    char* text_buf;
    u32 text_buf_size;
};

struct prb_reserved_entry {
    printk_ringbuffer* rb;
    unsigned long irqflags;
    u32 id;
    u32 text_space;
};

enum desc_state : u32 { desc_reserved = 0, desc_committed = 1, desc_finalized = 2, desc_reusable = 3, desc_miss = 4 };

constexpr u32 DESC_ID_MASK = 0x3fffffff;
constexpr u32 DESC_SV(u32 id, u32 state) { return (state << 30) | (id & DESC_ID_MASK); }
// Positions without a data block.
constexpr u32 FAILED_LPOS = 1;
constexpr u32 EMPTY_LINE_LPOS = 3;

// Contents of a fresh buffer with 1 << cbits descriptors and 1 << sbits text
// bytes, for static initialisers; prb_init produces the same.
constexpr u32 prb_initial_id(u32 cbits) { return u32(-((1u << cbits) + 1)) & DESC_ID_MASK; }

ORVEK_C_BEGIN
void prb_init(printk_ringbuffer* rb, char* text_buf, unsigned size_bits, prb_desc* descs, unsigned count_bits,
              printk_info* infos);
bool prb_reserve(prb_reserved_entry* e, printk_ringbuffer* rb, printk_record* r);
bool prb_reserve_in_last(prb_reserved_entry* e, printk_ringbuffer* rb, printk_record* r, u32 caller_id,
                         unsigned max_size);
void prb_commit(prb_reserved_entry* e);
void prb_final_commit(prb_reserved_entry* e);
unsigned prb_record_text_space(prb_reserved_entry* e);
bool prb_read_valid(printk_ringbuffer* rb, u64 seq, printk_record* r);
bool prb_read_valid_info(printk_ringbuffer* rb, u64 seq, printk_info* info, unsigned* line_count);
u64 prb_first_valid_seq(printk_ringbuffer* rb);
u64 prb_next_seq(printk_ringbuffer* rb);
ORVEK_C_END

// Readers' view: copy into the caller's info and text buffer.
inline void prb_rec_init_rd(printk_record* r, printk_info* info, char* text_buf, unsigned size)
{
    r->info = info;
    r->text_buf = text_buf;
    r->text_buf_size = size;
}

inline void prb_rec_init_wr(printk_record* r, unsigned text_buf_size)
{
    r->info = nullptr;
    r->text_buf = nullptr;
    r->text_buf_size = text_buf_size;
}

}  // namespace orvek
