// /proc/crypto: every listed record, newest first, with the lines of its
// kind. A reader holds crypto_alg_sem for reading across one read call, so
// registrations wait for it.
#include <orvek/crypto/algapi.h>
#include <orvek/module.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

#include "internal.h"

namespace orvek {

namespace {

// Feeds the sequence-file core one record at a time: c_start finds the record at the saved
// position, c_show prints it, c_next moves on. c_start takes the semaphore even when the position
// lies past the end, because c_stop releases it unconditionally. The position is what lets a later
// read resume after the lock was dropped in between.
void* c_start(seq_file*, loff_t* pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

void* c_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(seq_file*, void*) { up_read(&crypto_alg_sem); }

void c_show_kind(seq_file* m, crypto_alg* alg)
{
    // Larvals must leave here first: show callbacks such as crypto_rng_show step from the record
    // to an enclosing rng_alg, but a larval sits inside a crypto_larval.
    if (crypto_is_larval(alg)) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->flags);
        return;
    }
    if (alg->type && alg->type->show) {
        alg->type->show(m, alg);
        return;
    }
    // Reached by records without a show callback; the lzo records, for instance, set just
    // ALG_KIND_COMPRESS and print "compression".
    switch (alg->flags & ALG_KIND_MASK) {
    case ALG_KIND_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->block_size);
        seq_printf(m, "min keysize  : %u\n", alg->cipher.min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cipher.max_keysize);
        break;
    case ALG_KIND_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
    default:
        seq_printf(m, "type         : unknown\n");
        break;
    }
}

int c_show(seq_file* m, void* p)
{
    // The iterator hands over the embedded list node, not the record itself.
    crypto_alg* alg = list_entry(static_cast<list_head*>(p), crypto_alg, list);
    seq_printf(m, "name         : %s\n", alg->name);
    seq_printf(m, "driver       : %s\n", alg->driver_name);
    seq_printf(m, "module       : %s\n", alg->owner ? alg->owner->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->priority);
    seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->refcount));
    // "unknown" means just that ALG_TESTED is not set.
    seq_printf(m, "selftest     : %s\n", alg->flags & ALG_TESTED ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", alg->flags & ALG_INTERNAL ? "yes" : "no");
    c_show_kind(m, alg);
    seq_putc(m, '\n');
    return 0;
}

}  // namespace

const seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

void crypto_init_proc() { proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops); }

}  // namespace orvek
