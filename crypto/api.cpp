// The algorithm registry: lookup of the best implementation of a name,
// larvals that hold a name's place while a template instance is built for
// it, and the allocation and freeing of transforms.
//
// Every list change and every flag change of a listed record happens under
// crypto_alg_sem held for writing; searches hold it for reading. Module
// requests, the request and register messages and every wait run without
// it. A larval carries two references while it is listed: the list's
// (dropped by crypto_larval_kill) and its creator's.
#include <orvek/bug.h>
#include <orvek/crypto/algapi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// Turns an algorithm name into a referenced record, and a record into a transform. Allocation goes
// through crypto_alg_mod_lookup, which searches the list, asks for modules and, if nothing turns
// up, lists a larval and announces it on crypto_chain; the answer comes back through the larval's
// adult and completion. A record handed out carries a module and a record reference, which
// crypto_mod_put drops together and a transform keeps until crypto_destroy_tfm. Failures travel as
// error pointers, and -EAGAIN makes the allocation loops look the name up again.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

crypto_alg* crypto_mod_get(crypto_alg* alg)
{
    return try_module_get(alg->owner) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(crypto_alg* alg)
{
    // The put below may free the record, so the owner is read first. The module goes last because
    // the destroy hook may be its code.
    module* owner = alg->owner;
    crypto_alg_put(alg);
    module_put(owner);
}

void crypto_alg_put(crypto_alg* alg)
{
    if (refcount_dec_and_test(&alg->refcount) && alg->destroy)
        alg->destroy(alg);
}

namespace {

bool crypto_names_equal(const char* a, const char* b) { return !strcmp(a, b); }

// The larval's destroy hook: releases a real adult and frees the larval.
void crypto_larval_destroy(crypto_alg* alg)
{
    crypto_larval* larval = crypto_larval_of(alg);
    if (!IS_ERR_OR_NULL(larval->adult))
        crypto_mod_put(larval->adult);
    kfree(larval);
}

}  // namespace

// The caller holds crypto_alg_sem. A driver name match ends the search at once, while matches on
// the general name compete by priority and the first of equals wins: priorities 100, 300 and 300
// in list order yield the second record. The result carries a reference, so it outlives the lock.
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask)
{
    crypto_alg* best = nullptr;
    // One below the -1 that crypto_larval_alloc sets, so a larval can be found but loses to an
    // adult of priority 0 or more.
    int best_prio = -2;
    for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list)) {
        // Only bits set in mask are compared: type 0x1 with mask 0x3 accepts flags 0x5, as the
        // differing 0x4 lies outside the mask, and refuses 0x3.
        if (crypto_is_moribund(&q) || ((type ^ q.flags) & mask))
            continue;
        // A request larval serves only lookups of its own mask.
        if (crypto_is_larval(&q) && !q.driver_name[0] && crypto_larval_of(&q)->mask != mask)
            continue;
        bool exact = crypto_names_equal(q.driver_name, name);
        bool fuzzy = crypto_names_equal(q.name, name);
        if (!exact && !(fuzzy && q.priority > best_prio))
            continue;
        // Tried before the earlier best is given up, so a record whose module is unloading leaves
        // that choice in place.
        if (!crypto_mod_get(&q))
            continue;
        if (best)
            crypto_mod_put(best);
        best = &q;
        best_prio = q.priority;
        if (exact)
            break;
    }
    return best;
}

namespace {

// The search with the self-test and template-only filters.
crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask)
{
    // A caller that names ALG_TESTED in neither word gets it added to both, so the first search
    // finds tested records only. Naming it in either word leaves a single search on the caller's
    // own terms.
    u32 test = (type | mask) & ALG_TESTED ? 0 : ALG_TESTED;
    // The template-only bit is compared where the caller's mask names it,
    // or where the caller names it nowhere (then such records are refused).
    u32 fips_mask = (type | mask) & ALG_FIPS_INTERNAL ? mask & ALG_FIPS_INTERNAL : ALG_FIPS_INTERNAL;
    crypto_alg_read_guard guard;
    crypto_alg* alg = __crypto_alg_lookup(name, (type | test) & ~ALG_FIPS_INTERNAL, (mask | test) & ~ALG_FIPS_INTERNAL);
    if (alg) {
        if (!crypto_is_larval(alg) && ((alg->flags ^ type) & fips_mask)) {
            crypto_mod_put(alg);
            // An error, unlike null, makes crypto_larval_lookup stop instead of asking for modules
            // or listing a larval.
            alg = ERR_PTR<crypto_alg>(-ENOENT);
        }
        return alg;
    }
    if (!test)
        return nullptr;
    // Without the added bit this finds what the first search had to pass over: a request larval,
    // whose flags and mask come from a caller's own words, or an adult that is not marked tested,
    // which becomes -ELIBBAD.
    alg = __crypto_alg_lookup(name, type, mask);
    if (alg && !crypto_is_larval(alg)) {
        crypto_mod_put(alg);
        alg = ERR_PTR<crypto_alg>(-ELIBBAD);
    }
    return alg;
}

// Waits for the larval's answer and drops the caller's larval reference.
crypto_alg* crypto_larval_wait(crypto_alg* alg)
{
    crypto_larval* larval = crypto_larval_of(alg);
    long left = wait_for_completion_killable_timeout(&larval->completion, CRYPTO_LARVAL_WAIT);
    crypto_alg* adult = larval->adult;
    crypto_alg* result;
    // -EAGAIN marks answers that a fresh search may resolve differently: an adult not yet tested,
    // one reserved for templates, or one whose module is leaving. The allocation loops act on it.
    if (left < 0)
        result = ERR_PTR<crypto_alg>(-EINTR);
    else if (!left)
        result = ERR_PTR<crypto_alg>(-ETIMEDOUT);
    else if (!adult)
        result = ERR_PTR<crypto_alg>(-ENOENT);
    else if (IS_ERR(adult))
        result = adult;
    else if (crypto_is_test_larval(larval) && !(adult->flags & ALG_TESTED))
        result = ERR_PTR<crypto_alg>(-EAGAIN);
    else if (adult->flags & ALG_FIPS_INTERNAL)
        result = ERR_PTR<crypto_alg>(-EAGAIN);
    else if (!crypto_mod_get(adult))
        result = ERR_PTR<crypto_alg>(-EAGAIN);
    else
        result = adult;
    // Comes last because it may free the larval, and with it the reference that kept adult valid
    // until crypto_mod_get took another.
    crypto_mod_put(alg);
    return result;
}

// Lists a new request larval unless the name appeared meanwhile.
crypto_alg* crypto_larval_add(const char* name, u32 type, u32 mask)
{
    crypto_alg* larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return larval;
    refcount_set(&larval->refcount, 2);
    crypto_alg* alg;
    {
        crypto_alg_write_guard guard;
        // Searched again under the write lock: of two tasks asking for the same name, type and
        // mask, the second finds the first one's larval here and waits on it instead of listing
        // its own.
        alg = __crypto_alg_lookup(name, type, mask);
        if (!alg) {
            list_add(&larval->list, &crypto_alg_list);
            return larval;
        }
    }
    kfree(crypto_larval_of(larval));
    return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
}

// The lookup with module requests and larvals; a new larval is returned
// for the caller to announce.
crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask)
{
    if (!name)
        return ERR_PTR<crypto_alg>(-ENOENT);
    // With ALG_LARVAL left in the mask, the search would pass over either every larval or every
    // adult.
    type &= ~(ALG_LARVAL | ALG_DEAD);
    mask &= ~(ALG_LARVAL | ALG_DEAD);
    crypto_alg* alg = crypto_alg_lookup(name, type, mask);
    if (!alg && !(mask & ALG_NO_AUTOLOAD)) {
        request_module("crypto-%s", name);
        // A caller that refuses implementations needing a fallback wants
        // no module that may only bring such ones.
        if (!((type ^ ALG_NEED_FALLBACK) & mask & ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (IS_ERR(alg))
        return alg;
    if (alg)
        return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
    return crypto_larval_add(name, type, mask);
}

}  // namespace

int crypto_probing_notify(unsigned long msg, void* data)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, msg, data);
    // NOTIFY_DONE says that no handler took the message, so the manager's module is requested and
    // the chain tried once more. A second NOTIFY_DONE goes to the caller as it is.
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, msg, data);
    }
    return ok;
}

crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask)
{
    // Internal algorithms are found only by a caller that names the bit.
    if (!((type | mask) & ALG_INTERNAL))
        mask |= ALG_INTERNAL;
    crypto_alg* larval = crypto_larval_lookup(name, type, mask);
    // A larval comes back only when crypto_larval_add has just listed it; this task must then
    // announce it and remove it.
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;
    crypto_alg* alg;
    if (crypto_probing_notify(ALG_MSG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval);
    } else {
        crypto_mod_put(larval);
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    }
    // The list's reference has kept the larval alive until here. Killing it also wakes any other
    // waiters, who get -ENOENT if no adult was set.
    crypto_larval_kill(larval);
    return alg;
}

// The count stays zero, so the caller must set it before listing the larval. The zeroed adult
// reads as unanswered, and the empty driver name marks a request larval for the search.
crypto_alg* crypto_larval_alloc(const char* name, u32 type, u32 mask)
{
    auto* larval = static_cast<crypto_larval*>(kzalloc(sizeof(crypto_larval), GFP_KERNEL));
    if (!larval)
        return ERR_PTR<crypto_alg>(-ENOMEM);
    larval->mask = mask;
    larval->alg.flags = ALG_LARVAL | type;
    larval->alg.priority = -1;
    larval->alg.destroy = crypto_larval_destroy;
    strscpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return &larval->alg;
}

// Unlisting precedes the wake-up, so a waiter that looks up again does not find this larval. The
// caller must not hold crypto_alg_sem.
void crypto_larval_kill(crypto_alg* alg)
{
    crypto_larval* larval = crypto_larval_of(alg);
    {
        crypto_alg_write_guard guard;
        list_del(&alg->list);
    }
    complete_all(&larval->completion);
    crypto_alg_put(alg);
}

void crypto_wait_for_test(crypto_larval* larval)
{
    int ret = crypto_probing_notify(ALG_MSG_REGISTER, larval->adult);
    if (ret != NOTIFY_STOP) {
        WARN_ON_ONCE(1);
    } else if (wait_for_completion_killable(&larval->completion)) {
        WARN_ON(1);
    }
    crypto_larval_kill(&larval->alg);
}

int crypto_notify(unsigned long msg, void* data) { return blocking_notifier_call_chain(&crypto_chain, msg, data); }

crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask)
{
    if (frontend) {
        // The front end keeps only the bits in maskclear and then sets its own: type 0x1f with
        // maskclear 0x10 and a front-end type of 0x5 becomes 0x15.
        type = (type & frontend->maskclear) | frontend->type;
        mask = (mask & frontend->maskclear) | frontend->maskset;
    }
    return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char* name, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

int crypto_type_has_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_find_alg(name, frontend, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

void crypto_shoot_alg(crypto_alg* alg)
{
    crypto_alg_write_guard guard;
    alg->flags |= ALG_DYING;
}

// The slack lets a context start be moved up to an alignment stricter than CRYPTO_MINALIGN. With a
// minimum of 8, a mask of 63 adds 63 & ~7 = 56 bytes and a mask of 7 adds none.
unsigned crypto_alg_extsize(crypto_alg* alg) { return alg->ctx_size + (alg->align_mask & ~(CRYPTO_MINALIGN - 1)); }

// On success the transform takes over the caller's references on alg; on failure the caller still
// has to drop them.
crypto_tfm* __crypto_alloc_tfmgfp(crypto_alg* alg, u32 type, u32 mask, gfp_t gfp)
{
    // Only the kinds without a front end have bare transforms; every caller
    // selects them through type and mask.
    if (WARN_ON_ONCE(alg->type))
        return ERR_PTR<crypto_tfm>(-EINVAL);
    auto* tfm = static_cast<crypto_tfm*>(kzalloc(sizeof(crypto_tfm) + crypto_alg_extsize(alg), gfp));
    if (!tfm)
        return ERR_PTR<crypto_tfm>(-ENOMEM);
    tfm->alg = alg;
    refcount_set(&tfm->refcount, 1);
    int err = alg->init ? alg->init(tfm) : 0;
    if (!err)
        return tfm;
    if (tfm->exit)
        tfm->exit(tfm);
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree_sensitive(tfm);
    return ERR_PTR<crypto_tfm>(err);
}

crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask)
{
    return __crypto_alloc_tfmgfp(alg, type, mask, GFP_KERNEL);
}

namespace {

// Whether an allocation loop should look up again after err.
bool crypto_alloc_retry(int* err)
{
    if (*err != -EAGAIN)
        return false;
    // Lookups could go on answering -EAGAIN, so a fatal signal ends the loop.
    if (fatal_signal_pending(current)) {
        *err = -EINTR;
        return false;
    }
    return true;
}

// Zeroed memory for a front end's wrapper, header and context.
void* crypto_alloc_tfmmem(crypto_alg* alg, const crypto_type* frontend, int node, gfp_t gfp)
{
    unsigned ext = frontend->extsize ? frontend->extsize(alg) : crypto_alg_extsize(alg);
    char* mem = static_cast<char*>(kzalloc_node(frontend->tfmsize + sizeof(crypto_tfm) + ext, gfp, node));
    if (!mem)
        return ERR_PTR<void>(-ENOMEM);
    // The header follows the front end's wrapper, and the context follows the header. With a
    // tfmsize of 64 the header starts at byte 64, while freeing needs the address of byte 0, which
    // is the one returned.
    auto* tfm = reinterpret_cast<crypto_tfm*>(mem + frontend->tfmsize);
    tfm->alg = alg;
    tfm->node = node;
    refcount_set(&tfm->refcount, 1);
    return mem;
}

}  // namespace

crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask)
{
    for (;;) {
        crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
        if (IS_ERR(alg))
            return ERR_CAST<crypto_tfm>(alg);
        crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
        if (!IS_ERR(tfm))
            return tfm;
        crypto_mod_put(alg);
        int err = int(PTR_ERR(tfm));
        if (!crypto_alloc_retry(&err))
            return ERR_PTR<crypto_tfm>(err);
    }
}

void* crypto_create_tfm_node(crypto_alg* alg, const crypto_type* frontend, int node)
{
    void* mem = crypto_alloc_tfmmem(alg, frontend, node, GFP_KERNEL);
    if (IS_ERR(mem))
        return mem;
    auto* tfm = reinterpret_cast<crypto_tfm*>(static_cast<char*>(mem) + frontend->tfmsize);
    int err = frontend->init_tfm ? frontend->init_tfm(tfm) : 0;
    // A front end that has set tfm->exit has taken over initialisation, so the algorithm's own
    // init runs only when that hook is unset.
    if (!err && !tfm->exit && alg->init) {
        err = alg->init(tfm);
        if (err && tfm->exit)
            tfm->exit(tfm);
    }
    if (!err)
        return mem;
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree_sensitive(mem);
    return ERR_PTR<void>(err);
}

void* crypto_alloc_tfm_node(const char* name, const crypto_type* frontend, u32 type, u32 mask, int node)
{
    for (;;) {
        crypto_alg* alg = crypto_find_alg(name, frontend, type, mask);
        if (IS_ERR(alg))
            return alg;
        void* mem = crypto_create_tfm_node(alg, frontend, node);
        if (!IS_ERR(mem))
            return mem;
        crypto_mod_put(alg);
        int err = int(PTR_ERR(mem));
        if (!crypto_alloc_retry(&err))
            return ERR_PTR<void>(err);
    }
}

// Copies only the flags and the exit hook; the context stays zeroed and is left to the caller to
// fill. The clone takes its own references because crypto_destroy_tfm drops a pair for each
// transform. GFP_ATOMIC keeps the allocation from sleeping.
void* crypto_clone_tfm(const crypto_type* frontend, crypto_tfm* old)
{
    crypto_alg* alg = old->alg;
    if (!crypto_mod_get(alg))
        return ERR_PTR<void>(-ESTALE);
    void* mem = crypto_alloc_tfmmem(alg, frontend, old->node, GFP_ATOMIC);
    if (IS_ERR(mem)) {
        crypto_mod_put(alg);
        return mem;
    }
    auto* tfm = reinterpret_cast<crypto_tfm*>(static_cast<char*>(mem) + frontend->tfmsize);
    tfm->flags = old->flags;
    tfm->exit = old->exit;
    return mem;
}

void crypto_destroy_tfm(void* mem, crypto_tfm* tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    if (!refcount_dec_and_test(&tfm->refcount))
        return;
    crypto_alg* alg = tfm->alg;
    // The hooks run before crypto_mod_put, while the module that holds their code is still pinned.
    if (!tfm->exit && alg->exit)
        alg->exit(tfm);
    if (alg->type && tfm->exit)
        tfm->exit(tfm);
    crypto_mod_put(alg);
    kfree_sensitive(mem);
}

void crypto_req_done(void* data, int err)
{
    auto* wait = static_cast<crypto_wait*>(data);
    // This code only says that a queued request has started, and the final result comes in a later
    // call. That result is stored before the wake-up because the waiter reads it afterwards.
    if (err == -EINPROGRESS)
        return;
    wait->err = err;
    complete(&wait->completion);
}

EXPORT_SYMBOL(crypto_alg_extsize);
EXPORT_SYMBOL(crypto_alg_list);
EXPORT_SYMBOL(crypto_alg_mod_lookup);
EXPORT_SYMBOL(crypto_alg_sem);
EXPORT_SYMBOL(crypto_alloc_base);
EXPORT_SYMBOL(__crypto_alloc_tfm);
EXPORT_SYMBOL(crypto_alloc_tfm_node);
EXPORT_SYMBOL(__crypto_alloc_tfmgfp);
EXPORT_SYMBOL(crypto_chain);
EXPORT_SYMBOL(crypto_clone_tfm);
EXPORT_SYMBOL(crypto_create_tfm_node);
EXPORT_SYMBOL(crypto_destroy_tfm);
EXPORT_SYMBOL(crypto_find_alg);
EXPORT_SYMBOL(crypto_has_alg);
EXPORT_SYMBOL(crypto_larval_alloc);
EXPORT_SYMBOL(crypto_larval_kill);
EXPORT_SYMBOL(crypto_mod_get);
EXPORT_SYMBOL(crypto_mod_put);
EXPORT_SYMBOL(crypto_probing_notify);
EXPORT_SYMBOL(crypto_req_done);
EXPORT_SYMBOL(crypto_shoot_alg);
EXPORT_SYMBOL(crypto_type_has_alg);
EXPORT_SYMBOL(crypto_wait_for_test);

}  // namespace orvek
