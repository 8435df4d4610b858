// Unloading and freeing a module, and the lookups by address into loaded
// modules.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/async.h>
#include <orvek/extable.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

// Takes a live module out of the kernel and finds the module that an address belongs to. The
// delete call checks the module and marks it as going under module_mutex, then runs the exit
// function, the notification and the teardown with the mutex released. free_module first hides the
// module from the address lookups, then unlinks it and waits for RCU readers before it frees the
// areas. The lookups walk the same list under RCU without the mutex, so that order has to be kept.
last_unloaded_t last_unloaded;

namespace {

// With module_mutex held: drops the base reference unless references
// exist. 0, or -EAGAIN with the counter restored.
int try_release_module_ref(module* mod)
{
    mutex_assert_held(&module_mutex);
    // A refcnt of 1 is the base alone: it falls to 0 and the unload goes on. A refcnt of 3 falls
    // to 2, goes back to 3 and gives -EAGAIN.
    int ret = atomic_sub_return(1, &mod->refcnt);
    BUG_ON(ret < 0);
    if (ret) {
        // Give the base back unless the last reference went meanwhile.
        if (atomic_add_unless(&mod->refcnt, 1, 0))
            return -EAGAIN;
    }
    return 0;
}

}  // namespace

void free_module(module* mod)
{
    mod_sysfs_teardown(mod);
    {
        mutex_guard guard(&module_mutex);
        // From here on __module_address returns null for this module, although it is still on the
        // list.
        mod->state = MODSTATE_UNFORMED;
    }
    module_unload_free(mod);
    module_destroy_params(mod->params, mod->num_params);
    {
        mutex_guard guard(&module_mutex);
        list_del_rcu(&mod->list);
        module_bug_cleanup(mod);
        // A lookup may still stand on the unlinked entry, so its memory has to outlast the readers
        // that could have seen it.
        synchronize_rcu();
    }
    kfree(mod->args);
    module_free_areas(mod);
}

long __do_sys_delete_module(const char __user* name_user, unsigned int flags)
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    char name[MODULE_NAME_LEN];
    long len = strncpy_from_user(name, name_user, MODULE_NAME_LEN);
    if (len < 0)
        return len;
    // A full-length result means that no terminator fitted, which is treated like an unknown name.
    if (len == 0 || len >= long(MODULE_NAME_LEN))
        return -ENOENT;
    if (mutex_lock_interruptible(&module_mutex))
        return -EINTR;
    module* mod = find_module(name);
    int ret = 0;
    if (!mod)
        ret = -ENOENT;
    else if (!list_empty(&mod->users))
        ret = -EAGAIN;
    else if (mod->state != MODSTATE_LIVE)
        ret = -EBUSY;
    else if (mod->init && !mod->exit)
        ret = -EBUSY;
    else
        ret = try_release_module_ref(mod);
    // Set under the mutex, so a second delete of the same module finds it no longer live and gets
    // -EBUSY.
    if (!ret)
        mod->state = MODSTATE_GOING;
    mutex_unlock(&module_mutex);
    if (ret)
        return ret;

    if (mod->exit)
        mod->exit();
    module_notify_going(mod);
    // Pending asynchronous calls may run module code, so they must end before the areas are freed.
    async_synchronize_full();

    // Copied now because mod can't be read after free_module.
    strscpy(last_unloaded.name, mod->name, sizeof last_unloaded.name);
    module_flags(mod, last_unloaded.taints, false);
    free_module(mod);
    wake_up_all(&module_wq);
    return 0;
}

long sys_delete_module(pt_regs* regs)
{
    return __do_sys_delete_module(reinterpret_cast<const char __user*>(syscall_arg(regs, 0)),
                                  unsigned(syscall_arg(regs, 1)));
}

// ---- Address lookups ----------------------------------------------------------------

module* __module_address(unsigned long addr)
{
    if (addr < module_bounds.addr_min || addr > module_bounds.addr_max)
        return nullptr;
    rcu_read_guard guard;
    for (module& mod : list_entries<&module::list>(&module_list)) {
        if (!within_module(addr, &mod))
            continue;
        return mod.state == MODSTATE_UNFORMED ? nullptr : &mod;
    }
    return nullptr;
}

bool is_module_address(unsigned long addr) { return __module_address(addr) != nullptr; }

module* __module_text_address(unsigned long addr)
{
    module* mod = __module_address(addr);
    // An address in a module's data passes the first lookup but is turned down here; init text
    // counts as text.
    if (mod && !within_module_area(addr, mod->areas[MODAREA_TEXT]) &&
        !within_module_area(addr, mod->areas[MODAREA_INIT_TEXT]))
        return nullptr;
    return mod;
}

const ex_table_entry* search_module_extables(unsigned long addr)
{
    module* mod = __module_address(addr);
    if (!mod || !mod->num_extable)
        return nullptr;
    return search_extable(mod->extable, mod->num_extable, addr);
}

void symbol_put_addr(void* addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    // Core kernel text has no module count to drop. Any other address must lie in module text, or
    // the BUG_ON below fires.
    if (core_kernel_text(a))
        return;
    module* mod = __module_text_address(a);
    BUG_ON(!mod);
    module_put(mod);
}

}  // namespace orvek
