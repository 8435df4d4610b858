// Sequence counts and sequence locks. A writer makes the count odd while it
// changes the guarded data and even again afterwards; a reader samples the
// count (waiting while it is odd), reads, and retries when the count moved.
// A sequence lock adds a lock that serialises the writers (on this
// single-CPU build it has no state), and lets a reader that keeps losing
// take the lock instead of retrying.
#pragma once

#include <orvek/compiler.h>
#include <orvek/spinlock.h>

namespace orvek {

struct seqcount {
    unsigned int sequence;
};
using seqcount_t = seqcount;

// The count, waiting while a writer is active.
inline unsigned int read_seqcount_begin(const seqcount* s)
{
    unsigned int v;
    while ((v = READ_ONCE(s->sequence)) & 1)
        barrier();
    barrier();
    return v;
}
// The count as it is, with bit 0 cleared: a sample taken during a write
// never matches afterwards.
inline unsigned int raw_seqcount_begin(const seqcount* s)
{
    unsigned int v = READ_ONCE(s->sequence);
    barrier();
    return v & ~1u;
}
inline bool read_seqcount_retry(const seqcount* s, unsigned int start)
{
    barrier();
    return READ_ONCE(s->sequence) != start;
}
inline void write_seqcount_begin(seqcount* s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    barrier();
}
inline void write_seqcount_end(seqcount* s)
{
    barrier();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}
// Makes every sample taken before it fail its check (adds 2 at once).
inline void write_seqcount_invalidate(seqcount* s)
{
    barrier();
    WRITE_ONCE(s->sequence, s->sequence + 2);
}

struct seqlock_t {
    seqcount seq;     // changed by writers under lock; readers retry on it without the lock
    spinlock_t lock;  // serialises writers (and exclusive readers)
};

#define __SEQLOCK_UNLOCKED(name) {{0}, {}}
#define DEFINE_SEQLOCK(name) ::orvek::seqlock_t name = __SEQLOCK_UNLOCKED(name)

inline void seqlock_init(seqlock_t* sl) { sl->seq.sequence = 0; }
inline unsigned int read_seqbegin(const seqlock_t* sl) { return read_seqcount_begin(&sl->seq); }
inline bool read_seqretry(const seqlock_t* sl, unsigned int start)
{
    return read_seqcount_retry(&sl->seq, start);
}
inline void write_seqlock(seqlock_t* sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seq);
}
inline void write_sequnlock(seqlock_t* sl)
{
    write_seqcount_end(&sl->seq);
    spin_unlock(&sl->lock);
}
// Readers that exclude writers instead of retrying.
inline void read_seqlock_excl(seqlock_t* sl) { spin_lock(&sl->lock); }
inline void read_sequnlock_excl(seqlock_t* sl) { spin_unlock(&sl->lock); }

// The retry loop of a reader that takes the lock on its second pass:
//     int seq = 0;
//     again: read_seqbegin_or_lock(&lock, &seq); ...
//     if (need_seqretry(&lock, seq)) { seq = 1; goto again; }
//     done_seqretry(&lock, seq);
// An even *seq samples the count; an odd one takes the lock.
inline void read_seqbegin_or_lock(seqlock_t* sl, int* seq)
{
    if (!(*seq & 1))
        *seq = int(read_seqbegin(sl));
    else
        read_seqlock_excl(sl);
}
inline bool need_seqretry(seqlock_t* sl, int seq) { return !(seq & 1) && read_seqretry(sl, unsigned(seq)); }
inline void done_seqretry(seqlock_t* sl, int seq)
{
    if (seq & 1)
        read_sequnlock_excl(sl);
}

}  // namespace orvek
