// /proc/modules, the module flags text and the module list of crash reports.
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kallsyms.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>

#include "internal.h"

namespace orvek {

// Letters come out in bit order, one for each set taint whose table entry is marked for modules.
// No terminator is written: the returned count tells module_flags where to go on, and it ends the
// string.
size_t module_flags_taint(unsigned long taints, char* buf)
{
    size_t l = 0;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; ++i)
        if (taint_flags[i].module && (taints & (1ul << i)))
            buf[l++] = taint_flags[i].c_true;
    return l;
}

// Builds the text in place and returns buf, so the call can sit inside a printk argument list. A
// module being loaded with one taint letter X gives "(X+)", and an untainted live module gives an
// empty string. Brackets, one state sign and the terminator take 4 bytes, so the callers' 24-byte
// buffers leave room for 20 taint letters.
char* module_flags(module* mod, char* buf, bool show_state)
{
    BUG_ON(mod->state == MODSTATE_UNFORMED);
    size_t bx = 0;
    if (mod->taints || (show_state && (mod->state == MODSTATE_GOING || mod->state == MODSTATE_COMING))) {
        buf[bx++] = '(';
        bx += module_flags_taint(mod->taints, buf + bx);
        if (show_state && mod->state == MODSTATE_GOING)
            buf[bx++] = '-';
        if (show_state && mod->state == MODSTATE_COMING)
            buf[bx++] = '+';
        buf[bx++] = ')';
    }
    buf[bx] = '\0';
    return buf;
}

void print_modules()
{
    char buf[24];
    printk(KERN_DEFAULT "Modules linked in:");
    {
        // The list is walked under RCU instead of module_mutex because a crash report may run
        // where sleeping is not allowed.
        rcu_read_guard guard;
        for (module& mod : list_entries<&module::list>(&module_list)) {
            if (mod.state == MODSTATE_UNFORMED)
                continue;
            pr_cont(" %s%s", mod.name, module_flags(&mod, buf, true));
        }
    }
    if (last_unloaded.name[0])
        pr_cont(" [last unloaded: %s%s]", last_unloaded.name, last_unloaded.taints);
    pr_cont("\n");
}

namespace {

unsigned total_size(const module* mod)
{
    unsigned size = 0;
    for (const module_area& a : mod->areas)
        size += a.size;
    return size;
}

// The mutex taken here stays held through m_next and m_show until m_stop, which seq_file calls
// even when this returns null at the end of the list. That keeps the current entry and its users
// list stable.
void* m_start(seq_file* m, loff_t* pos)
{
    mutex_lock(&module_mutex);
    return seq_list_start(&module_list, *pos);
}

void* m_next(seq_file* m, void* p, loff_t* pos) { return seq_list_next(p, &module_list, pos); }

void m_stop(seq_file* m, void* p) { mutex_unlock(&module_mutex); }

void print_unload_info(seq_file* m, module* mod)
{
    bool printed = false;
    // The signed format matters at the bottom of the range: a refcnt of 0 makes module_refcount
    // wrap, and %i shows that as -1.
    seq_printf(m, " %i ", module_refcount(mod));
    for (module_link& use : list_entries<&module_link::source_list>(&mod->users)) {
        seq_printf(m, "%s,", use.source->name);
        printed = true;
    }
    // A module with an init function but no exit function has no way to be unloaded, so it is
    // marked even when nothing uses it.
    if (mod->init && !mod->exit) {
        seq_puts(m, "[permanent],");
        printed = true;
    }
    if (!printed)
        seq_puts(m, "-");
}

int m_show(seq_file* m, void* p)
{
    module* mod = container_of(static_cast<list_head*>(p), module, list);
    if (mod->state == MODSTATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, total_size(mod));
    print_unload_info(m, mod);
    seq_printf(m, " %s", mod->state == MODSTATE_GOING ? "Unloading"
                         : mod->state == MODSTATE_COMING ? "Loading"
                                                         : "Live");
    // A hidden address is printed as a null pointer, so the line keeps the same number of fields
    // for every reader.
    void* value = m->private_ ? nullptr : mod->areas[MODAREA_TEXT].base;
    seq_printf(m, " 0x%px", value);
    if (mod->taints) {
        char buf[24];
        seq_printf(m, " %s", module_flags(mod, buf, true));
    }
    seq_puts(m, "\n");
    return 0;
}

constexpr seq_operations modules_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

// Whether addresses show is decided at open by the opener's credentials;
// private_ is non-null when they must be hidden.
int modules_open(inode*, file* f)
{
    int err = seq_open(f, &modules_op);
    if (err)
        return err;
    // seq_open stores the seq_file in private_data, so this is valid only after it has succeeded.
    auto* m = static_cast<seq_file*>(f->private_data);
    m->private_ = kallsyms_show_value(f->f_cred) ? nullptr : reinterpret_cast<void*>(1);
    return 0;
}

constexpr proc_ops modules_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = modules_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release,
};

int proc_modules_init()
{
    proc_create("modules", 0, nullptr, &modules_proc_ops);
    return 0;
}
device_initcall(proc_modules_init);

}  // namespace

}  // namespace orvek
