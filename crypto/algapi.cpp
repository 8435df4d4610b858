// Registration of algorithms, templates and template instances, and the
// spawns that tie an instance to its inner algorithms.
//
// When an inner algorithm goes away, or an implementation of its name at
// least as strong arrives, every instance built on it is torn down so that
// the next lookup builds a fresh one. Every change happens under
// crypto_alg_sem held for writing; the records taken off the list are
// collected on a local list and dropped after the semaphore is released,
// so that destructors never run under it.
#include <orvek/bug.h>
#include <orvek/crypto/algapi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Keeps the algorithm list, the template list and the links between them consistent. An
// algorithm's users list holds the spawns built on it, and a registered spawn points to its
// instance, so a removal can be followed from instance to instance. An instance is built by
// crypto_lookup_template, crypto_grab_spawn for its inner algorithms and crypto_register_instance;
// crypto_spawn_tfm then makes inner transforms, and crypto_drop_spawn undoes a grab. The request
// queue, the attribute parsers and the big-endian counter at the end do not touch these lists.
LIST_HEAD(crypto_template_list);

bool crypto_tmpl_get(crypto_template* tmpl) { return try_module_get(tmpl->owner); }
void crypto_tmpl_put(crypto_template* tmpl) { module_put(tmpl->owner); }

// The registration limits; a record that passes holds one reference.
int crypto_check_alg(crypto_alg* alg)
{
    if (!alg->name[0] || !alg->driver_name[0])
        return -EINVAL;
    // Accepts a run of low one bits only: 7 & 8 is 0 and passes, 5 & 6 is 4 and fails.
    if ((alg->align_mask & (alg->align_mask + 1)) || alg->align_mask > 127)
        return -EINVAL;
    if (alg->block_size > 160)
        return -EINVAL;
    // A bare single-block cipher is run through a 31-byte stack buffer.
    if ((alg->flags & ALG_KIND_MASK) == ALG_KIND_CIPHER && !alg->type &&
        (alg->align_mask > 15 || alg->block_size > 16))
        return -EINVAL;
    if (alg->priority < 0)
        return -EINVAL;
    // This is the registration's own reference; crypto_unregister_alg expects to find just this
    // one left.
    refcount_set(&alg->refcount, 1);
    return 0;
}

void crypto_free_instance(crypto_instance* inst)
{
    if (!WARN_ON_ONCE(!inst->alg.type || !inst->alg.type->free))
        inst->alg.type->free(inst);
}

void crypto_destroy_instance_workfn(work_struct* w)
{
    crypto_instance* inst = owner_of<&crypto_instance::free_work>(w);
    // Read before the free, because inst->tmpl goes with inst. The module reference put last was
    // taken by crypto_remove_instance and keeps the template's code loaded until the free hook has
    // returned.
    crypto_template* tmpl = inst->tmpl;
    crypto_free_instance(inst);
    crypto_tmpl_put(tmpl);
}

// The destroy hook of a removed instance: it is freed from the system
// workqueue, outside whatever context dropped its last reference.
void crypto_destroy_instance(crypto_alg* alg)
{
    crypto_instance* inst = crypto_alg_instance(alg);
    INIT_WORK(&inst->free_work, crypto_destroy_instance_workfn);
    queue_work(system_wq, &inst->free_work);
}

// Answers the larvals waiting for alg's names and tears down the instances
// built on implementations of its name that are not stronger.
void crypto_alg_finish_registration(crypto_alg* alg, bool fulfil, list_head* algs_to_put)
{
    for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list)) {
        if (&q == alg || crypto_is_moribund(&q))
            continue;
        if (crypto_is_larval(&q)) {
            crypto_larval* larval = crypto_larval_of(&q);
            // A request may ask for a generic name or a driver name, so the larval's name is
            // compared with both.
            if (strcmp(alg->name, q.name) && strcmp(alg->driver_name, q.name))
                continue;
            // The first answer stands. Otherwise alg must agree with the request in the flag bits
            // that larval->mask selects; a single differing bit there rules it out.
            if (larval->adult || ((q.flags ^ alg->flags) & larval->mask))
                continue;
            // The waiter gets a reference along with the pointer. If alg is not meant to answer,
            // or its module can no longer be pinned, it gets -EAGAIN instead.
            if (fulfil && crypto_mod_get(alg))
                larval->adult = alg;
            else
                larval->adult = ERR_PTR<crypto_alg>(-EAGAIN);
            continue;
        }
        if (strcmp(alg->name, q.name))
            continue;
        // Equal priority counts as replaced: with alg at 200, another driver at 300 keeps its
        // instances and one at 200 loses them. A record with the same driver name loses them at
        // any priority.
        if (strcmp(alg->driver_name, q.driver_name) && q.priority > alg->priority)
            continue;
        // alg goes along as the newcomer, so that an instance built on q under the same name is
        // not torn down by its own registration.
        crypto_remove_spawns(&q, algs_to_put, alg);
    }
    crypto_notify(ALG_MSG_LOADED, alg);
}

// Links alg at the head of the list; under crypto_alg_sem for writing.
int __crypto_register_alg(crypto_alg* alg, list_head* algs_to_put)
{
    // crypto_register_alg clears ALG_DEAD beforehand but crypto_register_instance does not, so an
    // instance already given up is refused here.
    if (crypto_is_dead(alg))
        return -EAGAIN;
    INIT_LIST_HEAD(&alg->users);
    for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list)) {
        if (&q == alg)
            return -EEXIST;
        if (crypto_is_moribund(&q))
            continue;
        // A larval clashes by driver name alone. Sharing the generic name is normal, as that is
        // how a pending request gets its answer below.
        if (crypto_is_larval(&q)) {
            if (!strcmp(alg->driver_name, q.driver_name))
                return -EEXIST;
            continue;
        }
        // A driver name may equal neither name of another record, or a lookup would be ambiguous.
        // Equal generic names are allowed: such implementations compete by priority.
        if (!strcmp(q.driver_name, alg->name) || !strcmp(q.driver_name, alg->driver_name) ||
            !strcmp(q.name, alg->driver_name))
            return -EEXIST;
    }
    list_add(&alg->list, &crypto_alg_list);
    // No self-tests are built: every algorithm counts as tested at once.
    alg->flags |= ALG_TESTED;
    crypto_alg_finish_registration(alg, true, algs_to_put);
    return 0;
}

// Takes a dead instance off the list for release; under the write lock.
void crypto_remove_instance(crypto_instance* inst, list_head* list)
{
    crypto_template* tmpl = inst->tmpl;
    // An instance can be reached through several spawns. The flag makes later visits do nothing,
    // so it is moved to the release list once.
    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.flags |= ALG_DEAD;
    // The reference pins the template's module until crypto_destroy_instance_workfn has freed the
    // instance. tmpl is set only by a successful registration, so without it there are no links to
    // undo.
    if (!tmpl || !crypto_tmpl_get(tmpl))
        return;
    list_move(&inst->alg.list, list);
    hlist_del(&inst->list);
    inst->alg.destroy = crypto_destroy_instance;
    WARN_ON(!list_empty(&inst->alg.users));
}

// Unlinks alg and tears down what was built on it; under the write lock.
int crypto_remove_alg(crypto_alg* alg, list_head* list)
{
    // A record that never registered has a zeroed link.
    if (!alg->list.next || list_empty(&alg->list))
        return -ENOENT;
    alg->flags |= ALG_DEAD;
    // Leaves the link empty rather than stale, so a second removal is answered with -ENOENT.
    list_del_init(&alg->list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

// Pops the deepest spawn of the walk's stack and gives the list to go on
// with: the parent instance's users, the top list when the stack emptied,
// or null when nothing was left. A live child keeps its parent alive.
list_head* crypto_more_spawns(list_head* stack, list_head* top, list_head* secondary)
{
    if (list_empty(stack))
        return nullptr;
    crypto_spawn* spawn = list_first_entry(stack, crypto_spawn, list);
    list_move(&spawn->list, secondary);
    if (list_empty(stack))
        return top;
    // The walk stops at an unregistered spawn, so whatever lies below another spawn on the stack
    // is registered and has its inst set.
    crypto_spawn* parent = list_first_entry(stack, crypto_spawn, list);
    if (!spawn->dead)
        parent->dead = false;
    return &parent->inst->alg.users;
}

}  // namespace

// Tears down what is built on alg and collects the removed instances on list, which the caller
// hands to crypto_remove_final after releasing crypto_alg_sem. nalg is the algorithm taking alg's
// place, or null when alg simply goes away.
void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg)
{
    // Without nalg the flags of alg are compared with themselves, so all its spawns move. With
    // nalg, a spawn stays where it is if nalg differs in a bit of its mask, since nalg could not
    // serve it.
    u32 new_type = (nalg ? nalg : alg)->flags;
    LIST_HEAD(top);
    LIST_HEAD(stack);
    LIST_HEAD(secondary);
    for (crypto_spawn& spawn : list_entries<&crypto_spawn::list>(&alg->users))
        if (!((spawn.alg->flags ^ new_type) & spawn.mask))
            list_move(&spawn.list, &top);

    // Depth first through the instances built on the moved spawns: each
    // spawn met is pushed on the stack, and every one is dead unless it
    // leads to nalg itself.
    list_head* spawns = &top;
    do {
        while (!list_empty(spawns)) {
            crypto_spawn* spawn = list_first_entry(spawns, crypto_spawn, list);
            list_move(&spawn->list, &stack);
            // This spawn belongs to an instance still being built. Marking it is enough, as
            // crypto_register_instance refuses a dead spawn with -EAGAIN.
            if (!spawn->registered) {
                spawn->dead = true;
                break;
            }
            crypto_instance* inst = spawn->inst;
            spawn->dead = &inst->alg != nalg;
            // Reaching nalg ends this branch: what is built on nalg remains valid and is not
            // walked.
            if (WARN_ON(&inst->alg == alg) || &inst->alg == nalg)
                break;
            spawns = &inst->alg.users;
            // An instance that never registered has no users list yet.
            if (!spawns->next)
                break;
        }
    } while ((spawns = crypto_more_spawns(&stack, &top, &secondary)));

    for (crypto_spawn& spawn : list_entries<&crypto_spawn::list>(&secondary)) {
        // A live spawn returns to the users list it came from, and a dead one takes its instance
        // down. A dead spawn without a registered instance needs nothing more; whoever is building
        // the instance drops it.
        if (!spawn.dead)
            list_move(&spawn.list, &spawn.alg->users);
        else if (spawn.registered)
            crypto_remove_instance(spawn.inst, list);
    }
}

void crypto_remove_final(list_head* list)
{
    for (crypto_alg& alg : list_entries<&crypto_alg::list>(list)) {
        // Unlinked before the put, which may free the record.
        list_del_init(&alg.list);
        crypto_alg_put(&alg);
    }
}

int crypto_register_alg(crypto_alg* alg)
{
    LIST_HEAD(algs_to_put);
    // Lets a record that crypto_unregister_alg left dead be registered again.
    alg->flags &= ~ALG_DEAD;
    int err = crypto_check_alg(alg);
    if (err)
        return err;
    {
        crypto_alg_write_guard guard;
        err = __crypto_register_alg(alg, &algs_to_put);
    }
    // Runs after an error as well; the list is then empty, because instances are torn down only
    // once alg has been linked.
    crypto_remove_final(&algs_to_put);
    return err;
}

void crypto_unregister_alg(crypto_alg* alg)
{
    LIST_HEAD(list);
    int ret;
    {
        crypto_alg_write_guard guard;
        ret = crypto_remove_alg(alg, &list);
    }
    // Nothing was unlinked in this case, so there is nothing to release.
    if (WARN(ret, "Algorithm %s is not registered", alg->driver_name))
        return;
    // A user still holding it is a caller's fault: the record stays dead
    // and unlinked, and its destructor is left alone.
    if (!WARN_ON(refcount_read(&alg->refcount) != 1) && alg->destroy)
        alg->destroy(alg);
    crypto_remove_final(&list);
}

int crypto_register_algs(crypto_alg* algs, int count)
{
    for (int i = 0; i < count; ++i) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            // Undoes the entries before the failing one, last first, so that a failure leaves none
            // of the batch registered.
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_algs(crypto_alg* algs, int count)
{
    for (int i = 0; i < count; ++i)
        crypto_unregister_alg(&algs[i]);
}

int crypto_register_template(crypto_template* tmpl)
{
    crypto_alg_write_guard guard;
    // Refuses the same object only, not the same name. Among templates of equal name
    // __crypto_lookup_template takes the one linked last whose module can be pinned, since
    // list_add links at the head.
    for (crypto_template& q : list_entries<&crypto_template::list>(&crypto_template_list))
        if (&q == tmpl)
            return -EEXIST;
    list_add(&tmpl->list, &crypto_template_list);
    return 0;
}

int crypto_register_templates(crypto_template* tmpls, int count)
{
    for (int i = 0; i < count; ++i) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_template(crypto_template* tmpl)
{
    // Works in two steps: under the semaphore the template and its instances become unfindable,
    // then the instances are freed outside it. users collects the instances built on the removed
    // ones.
    LIST_HEAD(users);
    {
        crypto_alg_write_guard guard;
        if (WARN_ON(!tmpl->list.next || list_empty(&tmpl->list)))
            return;
        list_del_init(&tmpl->list);
        crypto_instance* inst;
        hlist_for_each_entry(inst, &tmpl->instances, list)
            WARN_ON(crypto_remove_alg(&inst->alg, &users));
    }
    crypto_instance* inst;
    hlist_node* n;
    // These instances are freed directly rather than from the workqueue. The safe form of the loop
    // has fetched the next node before inst is gone.
    hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
        WARN_ON(refcount_read(&inst->alg.refcount) != 1);
        crypto_free_instance(inst);
    }
    // The nodes were freed while still linked, so the head is reset instead of being followed
    // again.
    INIT_HLIST_HEAD(&tmpl->instances);
    crypto_remove_final(&users);
}

void crypto_unregister_templates(crypto_template* tmpls, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_template(&tmpls[i]);
}

namespace {

crypto_template* __crypto_lookup_template(const char* name)
{
    crypto_alg_read_guard guard;
    // A match is returned with its module pinned, and the caller has to release it. A template
    // whose module is on its way out is passed over.
    for (crypto_template& q : list_entries<&crypto_template::list>(&crypto_template_list))
        if (!strcmp(q.name, name) && crypto_tmpl_get(&q))
            return &q;
    return nullptr;
}

}  // namespace

crypto_template* crypto_lookup_template(const char* name)
{
    crypto_template* tmpl = __crypto_lookup_template(name);
    if (!tmpl) {
        // For cbc this asks for the module crypto-cbc, which may register the template while
        // loading; hence the second look. No semaphore is held here, because that registration
        // needs it for writing.
        request_module("crypto-%s", name);
        tmpl = __crypto_lookup_template(name);
    }
    return tmpl;
}

int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst)
{
    LIST_HEAD(algs_to_put);
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;
    // The instance runs the template's code, so its users must pin the template's module.
    inst->alg.owner = tmpl->owner;
    inst->alg.flags |= ALG_INSTANCE;
    {
        crypto_alg_write_guard guard;
        u32 inner_flags = 0;
        for (crypto_spawn* spawn = inst->spawns; spawn;) {
            crypto_spawn* next = spawn->next;
            // An inner algorithm went away during construction. Spawns handled before this one
            // stay marked registered, which tells crypto_drop_spawn that their references have
            // already been given back.
            if (spawn->dead)
                return -EAGAIN;
            spawn->inst = inst;
            spawn->registered = true;
            inner_flags |= spawn->alg->flags;
            // From now on the users links alone tie the instance to it.
            crypto_mod_put(spawn->alg);
            spawn = next;
        }
        // An instance on top of an internal-only algorithm becomes internal-only itself.
        inst->alg.flags |= inner_flags & ALG_FIPS_INTERNAL;
        err = __crypto_register_alg(&inst->alg, &algs_to_put);
        if (!err) {
            hlist_add_head(&inst->list, &tmpl->instances);
            inst->tmpl = tmpl;
        }
    }
    crypto_remove_final(&algs_to_put);
    return err;
}

void crypto_unregister_instance(crypto_instance* inst)
{
    LIST_HEAD(list);
    {
        crypto_alg_write_guard guard;
        // Dependants go first, so that inst has no users left when crypto_remove_instance checks
        // for them.
        crypto_remove_spawns(&inst->alg, &list, nullptr);
        crypto_remove_instance(inst, &list);
    }
    crypto_remove_final(&list);
}

// Ties spawn to the algorithm called name and chains it to inst for crypto_register_instance.
// spawn->frontend must already be set.
int crypto_grab_spawn(crypto_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask)
{
    if (WARN_ON_ONCE(!inst))
        return -EINVAL;
    // Lets a caller pass the result of crypto_attr_alg_name straight on, error pointers included.
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    // Inner algorithms may be template-only ones.
    crypto_alg* alg = crypto_find_alg(name, spawn->frontend, type | ALG_FIPS_INTERNAL, mask);
    if (IS_ERR(alg))
        return int(PTR_ERR(alg));
    {
        crypto_alg_write_guard guard;
        // The algorithm may have died between the lookup and the lock. A spawn linked to it now
        // would miss its tear-down.
        if (!crypto_is_moribund(alg)) {
            list_add(&spawn->list, &alg->users);
            // The spawn keeps the reference from the lookup until crypto_register_instance or
            // crypto_drop_spawn puts it.
            spawn->alg = alg;
            spawn->mask = mask;
            spawn->next = inst->spawns;
            inst->spawns = spawn;
            inst->alg.flags |= alg->flags & ALG_INHERITED_FLAGS;
            return 0;
        }
    }
    crypto_mod_put(alg);
    return -EAGAIN;
}

void crypto_drop_spawn(crypto_spawn* spawn)
{
    // A zeroed spawn that was never grabbed has no algorithm, so clean-up paths can drop it
    // without asking.
    if (!spawn->alg)
        return;
    {
        crypto_alg_write_guard guard;
        // A dead spawn was left on a local list of crypto_remove_spawns, which no longer exists,
        // so its links must not be followed.
        if (!spawn->dead)
            list_del(&spawn->list);
    }
    // Registration has already put the reference of a registered spawn; a second put would take
    // someone else's.
    if (!spawn->registered)
        crypto_mod_put(spawn->alg);
}

namespace {

// The spawn's inner algorithm with references, or -EAGAIN.
crypto_alg* crypto_spawn_alg(crypto_spawn* spawn)
{
    crypto_alg* shoot = nullptr;
    crypto_alg* alg;
    {
        crypto_alg_read_guard guard;
        if (spawn->dead)
            return ERR_PTR<crypto_alg>(-EAGAIN);
        alg = spawn->alg;
        if (!crypto_mod_get(alg)) {
            // Its module is going away: nobody is to find it again.
            shoot = crypto_alg_get(alg);
            alg = ERR_PTR<crypto_alg>(-EAGAIN);
        }
    }
    // Put off until the read guard is released, since taking an algorithm out needs the semaphore
    // for writing. The extra reference keeps the record alive in between.
    if (shoot) {
        crypto_shoot_alg(shoot);
        crypto_alg_put(shoot);
    }
    return alg;
}

}  // namespace

crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return ERR_CAST<crypto_tfm>(alg);
    // The xor leaves the bits that differ, and mask picks those the caller insists on. On success
    // the reference stays with the transform; a mismatch or a failed allocation gives it back
    // below.
    crypto_tfm* tfm = (alg->flags ^ type) & mask ? ERR_PTR<crypto_tfm>(-EINVAL) : __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

// Differs from crypto_spawn_tfm in creating the transform through spawn->frontend without a type
// check; the lookup in crypto_grab_spawn was made for that same front end.
void* crypto_spawn_tfm2(crypto_spawn* spawn)
{
    crypto_alg* alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void* tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

crypto_attr_type* crypto_get_attr_type(rtattr** tb)
{
    rtattr* rta = tb[0];
    if (!rta)
        return ERR_PTR<crypto_attr_type>(-ENOENT);
    // The size is checked first, so that the payload can be read as a whole structure.
    if (RTA_PAYLOAD(rta) < sizeof(crypto_attr_type) || rta->rta_type != ATTR_TYPE)
        return ERR_PTR<crypto_attr_type>(-EINVAL);
    return static_cast<crypto_attr_type*>(RTA_DATA(rta));
}

int crypto_check_attr_type(rtattr** tb, u32 type, u32* mask_ret)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return int(PTR_ERR(algt));
    // Fails if the request insists on a bit that type does not match. mask_ret then collects the
    // inherited flags the request wants clear: a mask bit of 1 with a type bit of 0 gives 1, with
    // a type bit of 1 it gives 0.
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    *mask_ret = (algt->type ^ ALG_INHERITED_FLAGS) & algt->mask & ALG_INHERITED_FLAGS;
    return 0;
}

const char* crypto_attr_alg_name(rtattr* rta)
{
    if (!rta)
        return ERR_PTR<const char>(-ENOENT);
    if (RTA_PAYLOAD(rta) < sizeof(crypto_attr_alg) || rta->rta_type != ATTR_ALG)
        return ERR_PTR<const char>(-EINVAL);
    auto* alga = static_cast<crypto_attr_alg*>(RTA_DATA(rta));
    // The payload may lack a terminator, so one is written in place. The returned name points into
    // the attribute and lives no longer than it does.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

int crypto_inst_setname(crypto_instance* inst, const char* name, crypto_alg* alg)
{
    // snprintf returns the length the full text needs, so CRYPTO_MAX_ALG_NAME or more means it was
    // cut. With cbc as name and an inner algorithm aes driven by aes-generic, the results are
    // cbc(aes) and cbc(aes-generic).
    if (unsigned(snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name)) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (unsigned(snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name)) >=
        CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

// Takes the result of a test: retires the larval that stood for it and, if the adult passed, marks
// the adult tested and finishes its registration.
void crypto_alg_tested(const char* name, int err)
{
    LIST_HEAD(list);
    {
        crypto_alg_write_guard guard;
        crypto_larval* test = nullptr;
        for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list)) {
            if (crypto_is_moribund(&q) || !crypto_is_larval(&q))
                continue;
            if (!strcmp(q.driver_name, name)) {
                test = crypto_larval_of(&q);
                break;
            }
        }
        if (!test) {
            pr_err("alg: Unexpected test result for %s: %d\n", name, err);
            return;
        }
        test->alg.flags |= ALG_DEAD;
        crypto_alg* alg = test->adult;
        if (!IS_ERR_OR_NULL(alg) && !crypto_is_dead(alg)) {
            bool passed = true;
            // -ECANCELED still counts as passed but limits the algorithm to internal use. Any
            // other error leaves it untested.
            if (err == -ECANCELED)
                alg->flags |= ALG_FIPS_INTERNAL;
            else if (!err)
                alg->flags &= ~ALG_FIPS_INTERNAL;
            else
                passed = false;
            if (passed) {
                alg->flags |= ALG_TESTED;
                // A stronger implementation of the name on its way answers
                // the requests instead.
                bool best = true;
                for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list))
                    if (&q != &test->alg && crypto_is_larval(&q) && !crypto_is_moribund(&q) &&
                        !strcmp(q.name, alg->name) && q.priority > alg->priority) {
                        best = false;
                        break;
                    }
                crypto_alg_finish_registration(alg, best, &list);
            }
        }
        // Waiters are woken after a failure too, or they would sleep on; by now the flags are
        // final.
        complete_all(&test->completion);
    }
    crypto_remove_final(&list);
}

int crypto_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }

int crypto_unregister_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

void crypto_init_queue(crypto_queue* queue, unsigned max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    // Pointing at the list head means that no request is beyond the limit.
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

// With max_qlen 2, requests A and B get -EINPROGRESS. C then gets -ENOSPC unless it may be
// backlogged; if it may, it is queued with -EBUSY and backlog points to it. Further backlogged
// requests leave the pointer at C, the first one over the limit.
int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* req)
{
    int err = -EINPROGRESS;
    if (queue->qlen >= queue->max_qlen) {
        if (!(req->flags & TFM_REQ_MAY_BACKLOG))
            return -ENOSPC;
        err = -EBUSY;
        if (queue->backlog == &queue->list)
            queue->backlog = &req->list;
    }
    queue->qlen++;
    list_add_tail(&req->list, &queue->list);
    return err;
}

void crypto_enqueue_request_head(crypto_queue* queue, crypto_async_request* req)
{
    // Adding in front pushes one more request over the limit, so the start of the backlog moves
    // back by one. From the list head that step leads to the last request.
    if (queue->qlen >= queue->max_qlen)
        queue->backlog = queue->backlog->prev;
    queue->qlen++;
    list_add(&req->list, &queue->list);
}

crypto_async_request* crypto_dequeue_request(crypto_queue* queue)
{
    if (!queue->qlen)
        return nullptr;
    queue->qlen--;
    // Taking one request out brings the first backlogged one within the limit. If C was the only
    // one, its successor is the list head and the backlog is empty again.
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    list_head* request = queue->list.next;
    list_del(request);
    return list_entry(request, crypto_async_request, list);
}

// Adds one to a big-endian number of size bytes, from the last byte forward. The six bytes 00 00
// ff ff ff ff turn their last word to zero, and the carry goes on bytewise to give 00 01 00 00 00
// 00. A number of all ff wraps to zero, and size 0 changes nothing.
void crypto_inc(u8* a, unsigned size)
{
    u8* b = a + size;
    // Word accesses need no alignment on this platform.
    for (; size >= 4; size -= 4) {
        b -= 4;
        u32 c = (u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3]) + 1;
        b[0] = u8(c >> 24);
        b[1] = u8(c >> 16);
        b[2] = u8(c >> 8);
        b[3] = u8(c);
        // A nonzero word means that no carry is left.
        if (c)
            return;
    }
    while (size--)
        if (++*--b)
            return;
}

namespace {

__init int crypto_algapi_init()
{
    crypto_init_proc();
    return 0;
}
late_initcall(crypto_algapi_init);

}  // namespace

EXPORT_SYMBOL(crypto_alg_tested);
EXPORT_SYMBOL(crypto_attr_alg_name);
EXPORT_SYMBOL(crypto_check_attr_type);
EXPORT_SYMBOL(crypto_dequeue_request);
EXPORT_SYMBOL(crypto_drop_spawn);
EXPORT_SYMBOL(crypto_enqueue_request);
EXPORT_SYMBOL(crypto_enqueue_request_head);
EXPORT_SYMBOL(crypto_get_attr_type);
EXPORT_SYMBOL(crypto_grab_spawn);
EXPORT_SYMBOL(crypto_inc);
EXPORT_SYMBOL(crypto_init_queue);
EXPORT_SYMBOL(crypto_inst_setname);
EXPORT_SYMBOL(crypto_lookup_template);
EXPORT_SYMBOL(crypto_register_alg);
EXPORT_SYMBOL(crypto_register_algs);
EXPORT_SYMBOL(crypto_register_instance);
EXPORT_SYMBOL(crypto_register_notifier);
EXPORT_SYMBOL(crypto_register_template);
EXPORT_SYMBOL(crypto_register_templates);
EXPORT_SYMBOL(crypto_remove_final);
EXPORT_SYMBOL(crypto_remove_spawns);
EXPORT_SYMBOL(crypto_spawn_tfm);
EXPORT_SYMBOL(crypto_spawn_tfm2);
EXPORT_SYMBOL(crypto_unregister_alg);
EXPORT_SYMBOL(crypto_unregister_algs);
EXPORT_SYMBOL(crypto_unregister_instance);
EXPORT_SYMBOL(crypto_unregister_notifier);
EXPORT_SYMBOL(crypto_unregister_template);
EXPORT_SYMBOL(crypto_unregister_templates);

}  // namespace orvek
