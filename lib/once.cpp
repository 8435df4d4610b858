// Run-once guards and the deferred switch-off of their static keys.
#include <orvek/module.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mutex.h>
#include <orvek/once.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

struct once_work {
    work_struct work;
    static_key* key;
    module* mod;
};

constinit mutex once_mutex = {};

// The module of a DO_ONCE site stays loaded until its key is switched off.
void once_module_get(module* mod) { __module_get(mod); }
void once_module_put(module* mod) { module_put(mod); }

void once_deferred(work_struct* w)
{
    once_work* work = container_of(w, once_work, work);
    BUG_ON(!static_key_enabled(work->key));
    static_key_disable(work->key);
    once_module_put(work->mod);
    kfree(work);
}

// Switching a key off may sleep, so it is left to a work item. Without the
// record only the done flag guards the site, which is enough.
void once_disable_jump(static_key* key, module* mod)
{
    auto* w = static_cast<once_work*>(kmalloc(sizeof(once_work), GFP_ATOMIC));
    if (!w)
        return;
    INIT_WORK(&w->work, once_deferred);
    w->key = key;
    w->mod = mod;
    once_module_get(mod);
    queue_work(system_percpu_wq, &w->work);
}

}  // namespace

bool __do_once_start(bool* done, unsigned long* flags)
{
    *flags = local_irq_save();
    if (*done) {
        local_irq_restore(*flags);
        return false;
    }
    return true;
}

void __do_once_done(bool* done, static_key* once_key, unsigned long* flags, module* mod)
{
    *done = true;
    local_irq_restore(*flags);
    once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool* done)
{
    mutex_lock(&once_mutex);
    if (*done) {
        mutex_unlock(&once_mutex);
        return false;
    }
    return true;
}

void __do_once_sleepable_done(bool* done, static_key* once_key, module* mod)
{
    *done = true;
    mutex_unlock(&once_mutex);
    once_disable_jump(once_key, mod);
}

}  // namespace orvek
