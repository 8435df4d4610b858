// The random number generator front end (kind ALG_KIND_RNG) and the shared
// default generator "stdrng", made on first use and kept while it has
// users.
#include <orvek/crypto/algapi.h>
#include <orvek/crypto/rng.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nlattr.h>
#include <orvek/string.h>
#include <orvek/mutex.h>
#include <orvek/random.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>

#include "internal.h"

namespace orvek {

// Registers, allocates and seeds generators, and manages one shared instance published through
// this pointer. The first crypto_get_default_rng allocates and seeds it; later calls only add to
// the count. Users read the pointer without the mutex, so they must hold a count from a successful
// get until their put. A put never frees: the instance stays, even with no users, until
// crypto_del_default_rng.
crypto_rng* crypto_default_rng;

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);
unsigned crypto_default_rng_refcnt;  // guarded by crypto_default_rng_lock

int crypto_rng_init_tfm(crypto_tfm*) { return 0; }

// Does nothing; it fills in for a missing set_ent so that the pointer is never null after
// registration.
void rng_default_set_ent(crypto_rng*, const u8*, unsigned) {}

rng_alg* __crypto_rng_alg(crypto_alg* alg) { return owner_of<&rng_alg::base>(alg); }

void crypto_rng_show(seq_file* m, crypto_alg* alg)
{
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", __crypto_rng_alg(alg)->seedsize);
}

int crypto_rng_report(sk_buff* skb, crypto_alg* alg)
{
    // The whole struct is copied into the message, so it starts zeroed; strscpy need not fill the
    // rest of type.
    crypto_report_rng rrng = {};
    strscpy(rrng.type, "rng", sizeof rrng.type);
    rrng.seedsize = __crypto_rng_alg(alg)->seedsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_RNG, sizeof rrng, &rrng);
}

const crypto_type crypto_rng_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_rng_init_tfm,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
    .type = ALG_KIND_RNG,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
    .tfmsize = 0,
};

}  // namespace

crypto_rng* crypto_alloc_rng(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_rng*>(crypto_alloc_tfm_node(name, &crypto_rng_type, type, mask, -1));
}

// A given seed is passed through as it is. A null seed with a nonzero slen is replaced by slen
// random bytes, and a null seed with slen 0 reaches the algorithm unchanged.
int crypto_rng_reset(crypto_rng* tfm, const u8* seed, unsigned slen)
{
    u8* buf = nullptr;
    if (!seed && slen) {
        buf = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        int err = wait_for_random_bytes();
        if (err) {
            // Plain kfree is enough here, since no random bytes have been written yet.
            kfree(buf);
            return err;
        }
        get_random_bytes(buf, slen);
        seed = buf;
    }
    int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
    // Wipes the generated seed; buf is null, and this does nothing, when the caller supplied one.
    kfree_sensitive(buf);
    return err;
}

int crypto_register_rng(rng_alg* alg)
{
    if (alg->seedsize > RNG_MAX_SEEDSIZE)
        return -EINVAL;
    crypto_alg* base = &alg->base;
    base->type = &crypto_rng_type;
    // Replaces the kind bits and keeps the other flags.
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_RNG;
    if (!alg->set_ent)
        alg->set_ent = rng_default_set_ent;
    return crypto_register_alg(base);
}

void crypto_unregister_rng(rng_alg* alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(rng_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int ret = crypto_register_rng(&algs[i]);
        if (ret) {
            // Undoes the earlier registrations, newest first: a failure at index 2 unregisters 1,
            // then 0.
            while (--i >= 0)
                crypto_unregister_rng(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_rngs(rng_alg* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_rng(&algs[i]);
}

int crypto_get_default_rng()
{
    mutex_guard guard(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        crypto_rng* rng = crypto_alloc_rng("stdrng", 0, 0);
        if (IS_ERR(rng))
            return int(PTR_ERR(rng));
        int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            return err;
        }
        // Published only once seeded, so after a failure the pointer stays null and the next call
        // tries again.
        crypto_default_rng = rng;
    }
    // Error returns skip this, so a failed get must not be matched by a put.
    crypto_default_rng_refcnt++;
    return 0;
}

void crypto_put_default_rng()
{
    mutex_guard guard(&crypto_default_rng_lock);
    crypto_default_rng_refcnt--;
}

int crypto_del_default_rng()
{
    mutex_guard guard(&crypto_default_rng_lock);
    // Any outstanding user blocks deletion; with no instance at all the call still succeeds.
    if (crypto_default_rng_refcnt)
        return -EBUSY;
    if (crypto_default_rng)
        crypto_free_rng(crypto_default_rng);
    // Cleared so that the next get builds a new instance instead of using the freed one.
    crypto_default_rng = nullptr;
    return 0;
}

EXPORT_SYMBOL(crypto_alloc_rng);
EXPORT_SYMBOL(crypto_default_rng);
EXPORT_SYMBOL(crypto_del_default_rng);
EXPORT_SYMBOL(crypto_get_default_rng);
EXPORT_SYMBOL(crypto_put_default_rng);
EXPORT_SYMBOL(crypto_register_rng);
EXPORT_SYMBOL(crypto_register_rngs);
EXPORT_SYMBOL(crypto_rng_reset);
EXPORT_SYMBOL(crypto_unregister_rng);
EXPORT_SYMBOL(crypto_unregister_rngs);

}  // namespace orvek
