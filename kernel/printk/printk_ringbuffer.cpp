// The lockless printk ring buffer. Every shared word changes only by a 32-bit
// compare-and-exchange; readers copy a record and then check that its
// descriptor still holds the same finalized record.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Writers reserve a descriptor and a text block, fill them and commit; readers find a record by
// its sequence number and copy it. A descriptor's state word joins its id with a state in the top
// two bits, so one exchange checks both, and a record goes from reserved through committed and
// finalized to reusable. New records gain space by pushing the two tails forward, which fails if
// the oldest record is still reserved or committed. Local interrupts stay off from a successful
// reservation until prb_commit or prb_final_commit, one of which must follow.
u32 load(const u32* p) { return smp_load_acquire(p); }
void store(u32* p, u32 v) { smp_store_release(p, v); }
bool cmpxchg_val(u32* p, u32 expected, u32 desired) { return try_cmpxchg(p, &expected, desired); }

u32 desc_count(const printk_ringbuffer* rb) { return 1u << rb->count_bits; }
u32 data_size(const printk_ringbuffer* rb) { return 1u << rb->size_bits; }
u32 desc_index(const printk_ringbuffer* rb, u32 id) { return id & (desc_count(rb) - 1); }
prb_desc* to_desc(printk_ringbuffer* rb, u32 id) { return &rb->descs[desc_index(rb, id)]; }
printk_info* to_info(printk_ringbuffer* rb, u64 id) { return &rb->infos[id & (desc_count(rb) - 1)]; }
u32 desc_id(u32 sv) { return sv & DESC_ID_MASK; }
u32 desc_state_of(u32 sv) { return sv >> 30; }
// The id that used the same descriptor one round earlier: with 8 descriptors, id 13 gives 5, and
// both have index 5.
u32 prev_wrap_id(const printk_ringbuffer* rb, u32 id) { return (id - desc_count(rb)) & DESC_ID_MASK; }

u32 data_index(const printk_ringbuffer* rb, u32 lpos) { return lpos & (data_size(rb) - 1); }
u32 data_wraps(const printk_ringbuffer* rb, u32 lpos) { return lpos >> rb->size_bits; }
u32 wrap_start(const printk_ringbuffer* rb, u32 lpos) { return lpos & ~(data_size(rb) - 1); }
bool lpos_dataless(u32 lpos) { return lpos & 1u; }
// A block is a 4-byte id and the text, rounded up to 4 bytes: 4 bytes of text take 8, 5 take 12.
// Real positions thus stay even, and an odd one can mark a record without a block.
u32 to_blk_size(u32 n) { return (n + 7) & ~3u; }
// Whether a lies before b in the modular order of positions. The distance is
// taken as signed: a block that skips the end of its wrap in a full ring
// puts the tail target more than one ring size ahead of the tail, which
// the distance must still show as ahead.
bool lpos_before(const printk_ringbuffer*, u32 a, u32 b) { return s32(b - a) > 0; }

bool data_check_size(const printk_ringbuffer* rb, u32 n)
{
    if (n == 0)
        return true;
    // n is tested by itself first because to_blk_size wraps near the top of 32 bits: 0xFFFFFFFF
    // would give 4 and pass. The 4 bytes held back are needed because get_next_lpos moves a block
    // that would end exactly on the wrap boundary.
    return n <= data_size(rb) && to_blk_size(n) <= data_size(rb) - 4;
}

void put_id(printk_ringbuffer* rb, u32 index, u32 id) { memcpy(rb->data + index, &id, sizeof id); }
u32 get_id(const printk_ringbuffer* rb, u32 index)
{
    u32 id;
    memcpy(&id, rb->data + index, sizeof id);
    return id;
}

u32 get_desc_state(u32 id, u32 sv) { return desc_id(sv) != id ? desc_miss : desc_state_of(sv); }

// Reads descriptor `id`; the copy's positions are valid unless the result is
// miss or reserved.
u32 desc_read(printk_ringbuffer* rb, u32 id, prb_desc* out, u64* seq_out, u32* caller_out)
{
    prb_desc* d = to_desc(rb, id);
    u32 sv = load(&d->state);
    u32 st = get_desc_state(id, sv);
    if (st == desc_miss || st == desc_reserved) {
        // The state word is handed back even on a miss, since desc_push_tail looks at the id in
        // it.
        if (out)
            out->state = sv;
        return st;
    }
    if (out) {
        out->text_begin = d->text_begin;
        out->text_next = d->text_next;
    }
    printk_info* info = to_info(rb, id);
    if (seq_out)
        *seq_out = info->seq;
    if (caller_out)
        *caller_out = info->caller_id;
    sv = load(&d->state);
    if (out)
        out->state = sv;
    return get_desc_state(id, sv);
}

void desc_make_reusable(printk_ringbuffer* rb, u32 id)
{
    cmpxchg_val(&to_desc(rb, id)->state, DESC_SV(id, desc_finalized), DESC_SV(id, desc_reusable));
}

// If the record is still reserved the exchange does nothing, and its own prb_commit finalizes it
// later. last_finalized_id is stored either way and can even go back, so it is only a hint for
// prb_next_seq.
void desc_make_final(printk_ringbuffer* rb, u32 id)
{
    cmpxchg_val(&to_desc(rb, id)->state, DESC_SV(id, desc_committed), DESC_SV(id, desc_finalized));
    store(&rb->last_finalized_id, id);
}

// Walks the blocks from `begin` up to `end`, making each owner reusable.
bool data_make_reusable(printk_ringbuffer* rb, u32 begin, u32 end, u32* reached)
{
    while (lpos_before(rb, begin, end)) {
        u32 id = get_id(rb, data_index(rb, begin));
        prb_desc desc;
        u32 st = desc_read(rb, id, &desc, nullptr, nullptr);
        if (st != desc_finalized && st != desc_reusable)
            return false;
        // If another writer has moved the tail, these bytes may already be newer text. The id read
        // from them counts only if its descriptor names this position as its start.
        if (desc.text_begin != begin)
            return false;
        if (st == desc_finalized)
            desc_make_reusable(rb, id);
        // text_next also covers bytes skipped at the end of a wrap, so the walk can stop beyond
        // end; the caller moves the tail to where it really stopped.
        begin = desc.text_next;
    }
    *reached = begin;
    return true;
}

bool data_push_tail(printk_ringbuffer* rb, u32 lpos)
{
    if (lpos_dataless(lpos))
        return true;
    u32 tail = load(&rb->tail_pos);
    while (lpos_before(rb, tail, lpos)) {
        u32 next;
        if (!data_make_reusable(rb, tail, lpos, &next)) {
            // A failed walk is final only if the tail stood still. Otherwise it may have read
            // overwritten blocks and is repeated from the new tail.
            u32 again = load(&rb->tail_pos);
            if (again == tail)
                return false;
            tail = again;
            continue;
        }
        if (try_cmpxchg(&rb->tail_pos, &tail, next))
            break;
    }
    return true;
}

bool desc_push_tail(printk_ringbuffer* rb, u32 tail_id)
{
    prb_desc desc;
    switch (desc_read(rb, tail_id, &desc, nullptr, nullptr)) {
    case desc_miss:
        // An id from the round before means that a writer has moved the head to tail_id but not
        // yet marked the descriptor reserved, so nothing can be freed. Any other id means that the
        // tail has already been pushed on.
        return desc_id(desc.state) != prev_wrap_id(rb, tail_id);
    case desc_reserved:
    case desc_committed:
        return false;
    case desc_finalized:
        desc_make_reusable(rb, tail_id);
        break;
    default:
        break;
    }
    // Text is freed before the descriptor. Once tail_id moves, the descriptor may go to a new
    // record, and a block still in the data ring would have lost its owner.
    if (!data_push_tail(rb, desc.text_next))
        return false;
    u32 next_id = desc_id(tail_id + 1);
    u32 st = desc_read(rb, next_id, &desc, nullptr, nullptr);
    if (st == desc_finalized || st == desc_reusable)
        cmpxchg_val(&rb->tail_id, tail_id, next_id);
    else if (load(&rb->tail_id) == tail_id)
        return false;
    return true;
}

bool desc_reserve(printk_ringbuffer* rb, u32* id_out)
{
    u32 head = load(&rb->head_id);
    u32 id, prev_wrap;
    do {
        id = desc_id(head + 1);
        prev_wrap = prev_wrap_id(rb, id);
        // With 8 descriptors and the tail at 5, id 13 needs descriptor 5 again, so that record
        // must be retired first. The exchange on head_id then gives the id to one writer; a loser
        // starts over from the new head.
        if (prev_wrap == load(&rb->tail_id) && !desc_push_tail(rb, prev_wrap))
            return false;
    } while (!try_cmpxchg(&rb->head_id, &head, id));

    prb_desc* d = to_desc(rb, id);
    u32 prev = load(&d->state);
    if (WARN_ON_ONCE(prev && prev != DESC_SV(prev_wrap, desc_reusable)))
        return false;
    if (WARN_ON_ONCE(!try_cmpxchg(&d->state, &prev, DESC_SV(id, desc_reserved))))
        return false;
    *id_out = id;
    return true;
}

u32 get_next_lpos(const printk_ringbuffer* rb, u32 begin, u32 blk)
{
    u32 next = begin + blk;
    if (data_wraps(rb, begin) == data_wraps(rb, next))
        return next;
    // The block would reach or cross the wrap boundary, so it goes to the start of the next wrap.
    // In a ring of 4096, a block of 32 at 4080 ends at 4096 + 32 = 4128, and the last 16 bytes
    // stay unused.
    return wrap_start(rb, next) + blk;
}

char* data_alloc(printk_ringbuffer* rb, u32 n, prb_desc* d, u32 id)
{
    if (n == 0) {
        d->text_begin = d->text_next = EMPTY_LINE_LPOS;
        return nullptr;
    }
    u32 blk = to_blk_size(n);
    u32 begin = load(&rb->head_pos);
    u32 next;
    do {
        next = get_next_lpos(rb, begin, blk);
        // The new block may overwrite whatever lies more than one ring size behind its end, so
        // those records must be reusable before the head moves.
        if (!data_push_tail(rb, next - data_size(rb))) {
            d->text_begin = d->text_next = FAILED_LPOS;
            return nullptr;
        }
    } while (!try_cmpxchg(&rb->head_pos, &begin, next));

    u32 index = data_index(rb, begin);
    put_id(rb, index, id);
    // A block moved to the start of the ring has its id in both places: data_make_reusable looks
    // for the owner at begin, while the text follows the id at index 0.
    if (data_wraps(rb, begin) != data_wraps(rb, next)) {
        index = 0;
        put_id(rb, 0, id);
    }
    d->text_begin = begin;
    d->text_next = next;
    return reinterpret_cast<char*>(rb->data + index + 4);
}

// Skipped bytes count as used: from 4080 to 4128 in a ring of 4096 gives 32 + 4096 - 4080 = 48.
u32 space_used(const printk_ringbuffer* rb, u32 begin, u32 next)
{
    if (lpos_dataless(begin))
        return 0;
    if (data_wraps(rb, begin) == data_wraps(rb, next))
        return data_index(rb, next) - data_index(rb, begin);
    return data_index(rb, next) + data_size(rb) - data_index(rb, begin);
}

const char empty_text[1] = "";

// The text of a record's block and its length (which may exceed text_len by
// the alignment fill), or null.
char* get_data(printk_ringbuffer* rb, u32 begin, u32 next, u32* len)
{
    if (lpos_dataless(begin) && lpos_dataless(next)) {
        if (begin == EMPTY_LINE_LPOS && next == EMPTY_LINE_LPOS) {
            *len = 0;
            return const_cast<char*>(empty_text);
        }
        return nullptr;
    }
    u8* db;
    if (data_wraps(rb, begin) == data_wraps(rb, next) && begin < next) {
        db = rb->data + data_index(rb, begin);
        *len = next - begin;
    } else if (data_wraps(rb, begin + data_size(rb)) == data_wraps(rb, next)) {
        db = rb->data;
        *len = data_index(rb, next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    if (WARN_ON_ONCE((begin & 3) || (next & 3) || *len < 4))
        return nullptr;
    *len -= 4;
    return reinterpret_cast<char*>(db + 4);
}

char* data_realloc(printk_ringbuffer* rb, u32 n, prb_desc* d, u32 id)
{
    u32 old_len;
    char* text = get_data(rb, d->text_begin, d->text_next, &old_len);
    if (!text)
        return nullptr;
    u32 old_next = d->text_next;
    // Only the newest block can grow, because the bytes after an older one belong to its
    // successor.
    if (load(&rb->head_pos) != old_next)
        return nullptr;
    u32 next = get_next_lpos(rb, d->text_begin, to_blk_size(n));
    // The difference is unsigned: a new end of 96 against an old one of 100 gives 4, and the old
    // block is enough; 120 against 100 wraps to a huge value, and more space is taken.
    if (old_next - next < data_size(rb))
        return text;
    if (!data_push_tail(rb, next - data_size(rb)))
        return nullptr;
    if (!cmpxchg_val(&rb->head_pos, old_next, next))
        return nullptr;
    u8* blk = rb->data + data_index(rb, d->text_begin);
    if (data_wraps(rb, d->text_begin) != data_wraps(rb, next)) {
        put_id(rb, 0, id);
        // The grown block now starts at index 0, so the old text has to follow it there, unless
        // the old block had wrapped and its text is there already.
        if (data_wraps(rb, d->text_begin) == data_wraps(rb, old_next))
            memmove(rb->data + 4, blk + 4, old_next - d->text_begin - 4);
        blk = rb->data;
    }
    d->text_next = next;
    return reinterpret_cast<char*>(blk + 4);
}

// Each of the two text_len reports is printed once, independently of the
// other.
bool dataless_text_len_warned;
bool block_text_len_warned;

void warn_text_len(bool* warned, const char* fmt, unsigned a, unsigned b)
{
    if (*warned)
        return;
    *warned = true;
    _printk(fmt, a, b);
}

void commit_as(prb_reserved_entry* e, u32 state)
{
    prb_desc* d = to_desc(e->rb, e->id);
    WARN_ON_ONCE(!cmpxchg_val(&d->state, DESC_SV(e->id, desc_reserved), DESC_SV(e->id, state)));
    local_irq_restore(e->irqflags);
}

// 0, -EINVAL (not there as that record) or -ENOENT (there without text).
int desc_read_finalized_seq(printk_ringbuffer* rb, u32 id, u64 seq, prb_desc* desc)
{
    u64 s = 0;
    u32 st = desc_read(rb, id, desc, &s, nullptr);
    if (st == desc_miss || st == desc_reserved || st == desc_committed || s != seq)
        return -EINVAL;
    if (st == desc_reusable || (desc->text_begin == FAILED_LPOS && desc->text_next == FAILED_LPOS))
        return -ENOENT;
    return 0;
}

int prb_read(printk_ringbuffer* rb, u64 seq, printk_record* r, unsigned* line_count)
{
    // A sequence number and its descriptor's id share their low bits, so seq picks the slot
    // directly. The stored seq then tells whether the slot still holds that record.
    u32 id = desc_id(load(&rb->descs[seq & (desc_count(rb) - 1)].state));
    prb_desc desc;
    int err = desc_read_finalized_seq(rb, id, seq, &desc);
    if (err)
        return err;
    printk_info* info = to_info(rb, id);
    u16 text_len = info->text_len;
    if (r && r->info)
        memcpy(r->info, info, sizeof *info);
    bool want_text = r && r->text_buf && r->text_buf_size;
    if (want_text || line_count) {
        u32 len;
        const char* data = get_data(rb, desc.text_begin, desc.text_next, &len);
        if (!data || len < text_len)
            return -ENOENT;
        if (line_count) {
            unsigned lines = 1;
            for (u32 i = 0; i < text_len; ++i)
                lines += data[i] == '\n';
            *line_count = lines;
        }
        // Text longer than the buffer is cut without a terminator, while the copied info keeps the
        // full text_len.
        if (want_text)
            memcpy(r->text_buf, data, min<u32>(text_len, r->text_buf_size));
    }
    return desc_read_finalized_seq(rb, id, seq, &desc);
}

u64 prb_first_seq(printk_ringbuffer* rb)
{
    for (;;) {
        u32 id = load(&rb->tail_id);
        u64 seq = 0;
        u32 st = desc_read(rb, id, nullptr, &seq, nullptr);
        if (st == desc_finalized || st == desc_reusable)
            return seq;
    }
}

bool _prb_read_valid(printk_ringbuffer* rb, u64* seq, printk_record* r, unsigned* line_count)
{
    int err;
    // A position behind the tail jumps to the oldest record. From there on, -ENOENT is a record
    // without readable text and is skipped, while -EINVAL is one not finalized or not yet written
    // and ends the search.
    while ((err = prb_read(rb, *seq, r, line_count))) {
        u64 tail = prb_first_seq(rb);
        if (*seq < tail)
            *seq = tail;
        else if (err == -ENOENT)
            ++*seq;
        else
            return false;
    }
    return true;
}

}  // namespace

void prb_init(printk_ringbuffer* rb, char* text_buf, unsigned size_bits, prb_desc* descs, unsigned count_bits,
              printk_info* infos)
{
    u32 count = 1u << count_bits;
    memset(descs, 0, count * sizeof *descs);
    memset(infos, 0, count * sizeof *infos);
    rb->count_bits = count_bits;
    rb->descs = descs;
    rb->infos = infos;
    u32 id = prb_initial_id(count_bits);
    rb->head_id = rb->tail_id = rb->last_finalized_id = id;
    rb->size_bits = size_bits;
    rb->data = reinterpret_cast<u8*>(text_buf);
    rb->head_pos = rb->tail_pos = u32(-(1u << size_bits));
    // An empty ring still needs a tail that prb_first_seq and desc_push_tail accept, so the last
    // descriptor poses as a reusable record without text. This relies on the initial id having
    // index count - 1.
    descs[count - 1].state = DESC_SV(id, desc_reusable);
    descs[count - 1].text_begin = descs[count - 1].text_next = FAILED_LPOS;
    // The first prb_reserve takes index 0 and adds count to this value, which makes its sequence
    // number 0.
    infos[0].seq = u64(0) - count;
    infos[count - 1].seq = 0;
}

bool prb_reserve(prb_reserved_entry* e, printk_ringbuffer* rb, printk_record* r)
{
    if (!data_check_size(rb, r->text_buf_size)) {
        memset(r, 0, sizeof *r);
        return false;
    }
    e->irqflags = local_irq_save();
    u32 id;
    if (!desc_reserve(rb, &id)) {
        local_irq_restore(e->irqflags);
        memset(r, 0, sizeof *r);
        return false;
    }
    prb_desc* d = to_desc(rb, id);
    printk_info* info = to_info(rb, id);
    u64 seq = info->seq;
    memset(info, 0, sizeof *info);
    // With 8 descriptors, index 5 finds 0 on first use and takes 5, then 13, then 21. Index 0 must
    // not follow that rule, as its second use also finds 0 and has to get 8.
    info->seq = (seq == 0 && desc_index(rb, id) != 0) ? desc_index(rb, id) : seq + desc_count(rb);
    // A record cannot be extended once a newer one exists, so the previous one is finalized for
    // the readers. Record 0 has no predecessor.
    if (info->seq != 0)
        desc_make_final(rb, desc_id(id - 1));

    e->rb = rb;
    e->id = id;
    char* text = data_alloc(rb, r->text_buf_size, d, id);
    if (r->text_buf_size && !text) {
        // The id is already part of the sequence, so the record is committed without text; left
        // reserved, it would stop both the tail and the readers.
        prb_commit(e);
        memset(r, 0, sizeof *r);
        return false;
    }
    r->info = info;
    r->text_buf = text;
    e->text_space = space_used(rb, d->text_begin, d->text_next);
    return true;
}

bool prb_reserve_in_last(prb_reserved_entry* e, printk_ringbuffer* rb, printk_record* r, u32 caller_id,
                         unsigned max_size)
{
    e->irqflags = local_irq_save();
    u32 id = load(&rb->head_id);
    u32 cid = 0;
    prb_desc* d = to_desc(rb, id);
    if (desc_read(rb, id, nullptr, nullptr, &cid) != desc_committed || cid != caller_id ||
        !cmpxchg_val(&d->state, DESC_SV(id, desc_committed), DESC_SV(id, desc_reserved))) {
        local_irq_restore(e->irqflags);
        memset(r, 0, sizeof *r);
        return false;
    }
    e->rb = rb;
    e->id = id;
    printk_info* info = to_info(rb, id);
    char* text = nullptr;
    // The caller is compared again because desc_read looked before this writer owned the record.
    if (info->caller_id != caller_id)
        goto fail_commit;
    if (lpos_dataless(d->text_begin)) {
        if (WARN_ON_ONCE(info->text_len != 0)) {
            warn_text_len(&dataless_text_len_warned, KERN_WARNING "wrong text_len value (%hu, expecting 0)\n",
                          info->text_len, 0);
            info->text_len = 0;
        }
        if (!data_check_size(rb, r->text_buf_size) || r->text_buf_size > max_size)
            goto fail_commit;
        text = data_alloc(rb, r->text_buf_size, d, id);
    } else {
        u32 len;
        if (!get_data(rb, d->text_begin, d->text_next, &len))
            goto fail_commit;
        if (WARN_ON_ONCE(info->text_len > len)) {
            warn_text_len(&block_text_len_warned, KERN_WARNING "wrong text_len value (%hu, expecting <=%u)\n",
                          info->text_len, len);
            info->text_len = u16(len);
        }
        // From here on the size is the old text plus the addition, and max_size limits the sum.
        // The returned buffer starts at the old text, so new text belongs at info->text_len.
        r->text_buf_size += info->text_len;
        if (!data_check_size(rb, r->text_buf_size) || r->text_buf_size > max_size)
            goto fail_commit;
        text = data_realloc(rb, r->text_buf_size, d, id);
    }
    if (r->text_buf_size && !text)
        goto fail_commit;
    r->info = info;
    r->text_buf = text;
    e->text_space = space_used(rb, d->text_begin, d->text_next);
    return true;

fail_commit:
    prb_commit(e);
    memset(r, 0, sizeof *r);
    return false;
}

void prb_commit(prb_reserved_entry* e)
{
    commit_as(e, desc_committed);
    // A newer writer could not finalize this record while it was reserved, so that is made up for
    // here.
    if (load(&e->rb->head_id) != e->id)
        desc_make_final(e->rb, e->id);
}

void prb_final_commit(prb_reserved_entry* e)
{
    commit_as(e, desc_finalized);
    store(&e->rb->last_finalized_id, e->id);
}

unsigned prb_record_text_space(prb_reserved_entry* e) { return e->text_space; }

// seq is passed by value, so a caller learns of skipped records only from the sequence number in
// r->info.
bool prb_read_valid(printk_ringbuffer* rb, u64 seq, printk_record* r) { return _prb_read_valid(rb, &seq, r, nullptr); }

bool prb_read_valid_info(printk_ringbuffer* rb, u64 seq, printk_info* info, unsigned* line_count)
{
    printk_record r;
    prb_rec_init_rd(&r, info, nullptr, 0);
    return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(printk_ringbuffer* rb)
{
    u64 seq = 0;
    return _prb_read_valid(rb, &seq, nullptr, nullptr) ? seq : 0;
}

u64 prb_next_seq(printk_ringbuffer* rb)
{
    u32 id = load(&rb->last_finalized_id);
    u64 seq = 0;
    u32 st = desc_read(rb, id, nullptr, &seq, nullptr);
    // Sequence number 0 may be the placeholder of an empty ring, so the scan then starts at 0
    // itself. It also starts there if the hint is of no use, and _prb_read_valid jumps to the
    // tail.
    seq = (st == desc_finalized || st == desc_reusable) && seq != 0 ? seq + 1 : 0;
    while (_prb_read_valid(rb, &seq, nullptr, nullptr))
        ++seq;
    return seq;
}

}  // namespace orvek
