// Exported symbols and the references they create: lookups in the kernel's
// table and in every formed module's, binding a loading module's undefined
// symbols (namespaces, links, the wait for an owner still initialising),
// the duplicate-export check of formation, and the reference counter.
#include <orvek/bsearch.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include <initializer_list>

#include "internal.h"

namespace orvek {

namespace {

// Binary search over the half-open range [lo, hi), so the table must be sorted by name in strcmp
// order; an unsorted one would miss entries. With num 5 the first probe is index 2, and a greater
// name moves lo to 3 and probes index 4. An empty table returns null at once.
const export_entry* lookup_exported_symbol(const char* name, const export_entry* start, size_t num)
{
    size_t lo = 0, hi = num;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = strcmp(name, start[mid].name);
        if (!c)
            return &start[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// The request is written only on a hit, so a miss leaves it untouched for the next table.
bool find_exported_symbol_in_section(find_symbol_arg* req, module* owner, const export_entry* start, size_t num)
{
    const export_entry* sym = lookup_exported_symbol(req->name, start, num);
    if (!sym)
        return false;
    req->owner = owner;
    req->sym = sym;
    return true;
}

}  // namespace

// The kernel's two tables are tried first and give a null owner, which callers read as the kernel
// itself. Modules follow in list order, and unformed ones are passed over. The first match ends
// the search.
bool find_symbol(find_symbol_arg* req)
{
    for (bool gpl : {false, true}) {
        export_table t = kernel_exports(gpl);
        if (find_exported_symbol_in_section(req, nullptr, t.start, size_t(t.stop - t.start)))
            return true;
    }
    rcu_read_guard guard;
    for (module& mod : list_entries<&module::list>(&module_list)) {
        if (mod.state == MODSTATE_UNFORMED)
            continue;
        if (find_exported_symbol_in_section(req, &mod, mod.exports, mod.num_exports) ||
            find_exported_symbol_in_section(req, &mod, mod.exports2, mod.num_exports2))
            return true;
    }
    return false;
}

module* find_module_all(const char* name, size_t len, bool even_unformed)
{
    for (module& mod : list_entries<&module::list>(&module_list)) {
        if (!even_unformed && mod.state == MODSTATE_UNFORMED)
            continue;
        // The lengths are compared first, so name need not be terminated at len and a mere prefix
        // does not match.
        if (strlen(mod.name) == len && !memcmp(mod.name, name, len))
            return &mod;
    }
    return nullptr;
}

module* find_module(const char* name) { return find_module_all(name, strlen(name), false); }

// ---- References ------------------------------------------------------------------

void __module_get(module* mod)
{
    // Counts up without looking at the state or at zero, so the caller must already know the
    // module is staying; try_module_get is the form that can refuse.
    if (mod)
        atomic_inc(&mod->refcnt);
}

// A null module stands for the kernel, which needs no reference, so it succeeds. The increment
// also refuses a count that has already reached 0, which the state test alone would not catch.
bool try_module_get(module* mod)
{
    if (!mod)
        return true;
    if (READ_ONCE(mod->state) == MODSTATE_GOING)
        return false;
    return atomic_inc_not_zero(&mod->refcnt);
}

void module_put(module* mod)
{
    if (!mod)
        return;
    // Never below 0: a put without a reference warns and changes nothing.
    for (int c = atomic_read(&mod->refcnt);;) {
        if (WARN_ON(c <= 0))
            return;
        // If another CPU changed the count in between, nothing is stored and the loop retries with
        // the value found. For example, c is 2 but the count has become 3: the exchange fails, c
        // becomes 3 and the next try stores 2.
        int old = atomic_cmpxchg(&mod->refcnt, c, c - 1);
        if (old == c)
            return;
        c = old;
    }
}

// Lets a module's thread drop the reference that protects its own code: kthread_exit does not
// return, so nothing runs in the module after the put.
void __module_put_and_kthread_exit(module* mod, long code)
{
    module_put(mod);
    kthread_exit(code);
}

// Leaves out the base count of 1. Just after module_unload_init the counter is 2, so this gives 1.
unsigned int module_refcount(module* mod) { return unsigned(atomic_read(&mod->refcnt) - 1); }

void module_unload_init(module* mod)
{
    INIT_LIST_HEAD(&mod->users);
    INIT_LIST_HEAD(&mod->uses);
    // The base 1 and the reference held until init has run.
    atomic_set(&mod->refcnt, 2);
}

namespace {

bool already_uses(module* a, module* b)
{
    for (module_link& use : list_entries<&module_link::source_list>(&b->users))
        if (use.source == a)
            return true;
    return false;
}

// With module_mutex held.
int ref_module(module* a, module* b)
{
    mutex_assert_held(&module_mutex);
    // One link and one reference cover a pair of modules however many symbols a takes from b. The
    // kernel, as a null b, needs neither.
    if (!b || already_uses(a, b))
        return 0;
    // This is the one error resolve_symbol_wait waits on; the others end the wait at once.
    if (b->state == MODSTATE_COMING)
        return -EBUSY;
    if (b->state == MODSTATE_GOING || !atomic_inc_not_zero(&b->refcnt))
        return -ENOENT;
    auto* use = static_cast<module_link*>(kmalloc(sizeof(module_link), GFP_ATOMIC));
    if (!use) {
        module_put(b);
        return -ENOMEM;
    }
    use->source = a;
    use->target = b;
    // The link sits on two lists: b's users, which /proc/modules prints, and a's uses, which
    // module_unload_free walks to give the references back.
    list_add(&use->source_list, &b->users);
    list_add(&use->target_list, &a->uses);
    return 0;
}

bool imports_namespace(const load_context* info, const char* ns)
{
    for (char* v = get_modinfo(info, "import_ns"); v; v = get_next_modinfo(info, "import_ns", v))
        if (!strcmp(v, ns))
            return true;
    return false;
}

// The entry, null (not found) or an error; ownername gets its owner's name.
const export_entry* resolve_symbol(module* mod, const load_context* info, const char* name, char* ownername)
{
    // Held from the lookup until the reference is taken, so the owner found cannot change state or
    // go away in between under this mutex. It is released on return, so the waiting caller does
    // not sleep with it.
    mutex_guard guard(&module_mutex);
    find_symbol_arg fsa = {.name = name, .owner = nullptr, .sym = nullptr};
    if (!find_symbol(&fsa))
        return nullptr;
    const export_entry* result = fsa.sym;
    // Checked before ref_module, so a refused namespace leaves no link or reference behind. A null
    // or empty namespace needs no import.
    if (fsa.sym->ns && fsa.sym->ns[0] && !imports_namespace(info, fsa.sym->ns)) {
        pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name, name,
               fsa.sym->ns);
        result = static_cast<const export_entry*>(ERR_PTR(-EINVAL));
    } else if (int err = ref_module(mod, fsa.owner)) {
        result = static_cast<const export_entry*>(ERR_PTR(err));
    }
    // The name is copied while the mutex is held because the caller prints it after the owner may
    // have gone.
    strscpy(ownername, fsa.owner ? fsa.owner->name : "kernel", MODULE_NAME_LEN);
    return result;
}

const export_entry* resolve_symbol_wait(module* mod, const load_context* info, const char* name)
{
    char owner[MODULE_NAME_LEN] = "";
    const export_entry* ks;
    long left = 30 * HZ;
    // Each wakeup of module_wq runs the whole lookup again, and the wait ends on an entry, on null
    // or on an error other than -EBUSY. The result is 0 on timeout and negative on a signal; in
    // both cases ks still holds the last -EBUSY, which is returned.
    left = wait_event_interruptible_timeout(
        module_wq, !IS_ERR(ks = resolve_symbol(mod, info, name, owner)) || PTR_ERR(ks) != -EBUSY, left);
    if (left <= 0 && IS_ERR(ks) && PTR_ERR(ks) == -EBUSY)
        pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
    return ks;
}

}  // namespace

// Turns each symbol's st_value into a final address. A failure does not stop the loop, so every
// bad symbol is logged in one attempt, and the last error is the one returned. It must run once,
// after the section headers hold their final addresses, since a second pass would add the section
// bases again.
int simplify_symbols(module* mod, const load_context* info)
{
    Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    auto* sym = reinterpret_cast<Elf32_Sym*>(uintptr_t(symsec->sh_addr));
    unsigned n = symsec->sh_size / sizeof(Elf32_Sym);
    int ret = 0;
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (unsigned i = 1; i < n; ++i) {
        const char* name = info->strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            if (mod_strstarts(name, "__gnu_lto"))
                break;
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
        case SHN_LIVEPATCH:
            break;
        case SHN_UNDEF: {
            const export_entry* ks = resolve_symbol_wait(mod, info, name);
            if (ks && !IS_ERR(ks)) {
                // The section index stays SHN_UNDEF, which is how imported_value later recognises
                // a parameter argument that points at an import.
                sym[i].st_value = u32(ks->value);
                break;
            }
            // A weak reference may stay unresolved: its value is left as it was and no error is
            // set. Only a plain miss qualifies; an error from the lookup still fails the load.
            if (!ks && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK)
                break;
            ret = ks ? int(PTR_ERR(ks)) : -ENOENT;
            pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, ret);
            break;
        }
        default:
            // The index must be checked before it selects a header. With e_shnum 12 the highest
            // usable index is 11.
            if (sym[i].st_shndx >= info->hdr->e_shnum) {
                pr_err("%s: Symbol %s has an invalid section index %u (max %u)\n", mod->name, name,
                       unsigned(sym[i].st_shndx), unsigned(info->hdr->e_shnum - 1));
                ret = -ENOEXEC;
                break;
            }
            // The value was an offset into its section: 0x40 in a section placed at 0xc0100000
            // becomes 0xc0100040.
            sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
            break;
        }
    }
    return ret;
}

namespace {

// Whether p is a string that ends inside one of the module's areas.
bool module_string(const module* mod, const char* p)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    // The search stops at the end of the area holding p. With base 0x1000, size 0x100 and p
    // 0x10f0, only 16 bytes are looked at.
    for (const module_area& area : mod->areas)
        if (within_module_area(a, area))
            return memchr(p, '\0', reinterpret_cast<unsigned long>(area.base) + area.size - a) != nullptr;
    return false;
}

}  // namespace

// Both strings of an entry are checked before find_symbol follows the name; a null namespace is
// refused, while an empty string inside the module passes. The module must still be unformed here,
// because find_symbol would otherwise find its own exports and report them as duplicates.
int verify_exported_symbols(module* mod)
{
    struct {
        const export_entry* sym;
        unsigned num;
    } arr[] = {{mod->exports, mod->num_exports}, {mod->exports2, mod->num_exports2}};
    for (const auto& a : arr) {
        for (unsigned i = 0; i < a.num; ++i) {
            if (!module_string(mod, a.sym[i].name) || !module_string(mod, a.sym[i].ns)) {
                pr_err("%s: export %u has no name\n", mod->name, i);
                return -ENOEXEC;
            }
            find_symbol_arg fsa = {.name = a.sym[i].name, .owner = nullptr, .sym = nullptr};
            if (find_symbol(&fsa)) {
                pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, a.sym[i].name,
                       fsa.owner ? fsa.owner->name : "kernel");
                return -ENOEXEC;
            }
        }
    }
    return 0;
}

void module_unload_free(module* mod)
{
    mutex_guard guard(&module_mutex);
    for (list_head *l = mod->uses.next, *next; l != &mod->uses; l = next) {
        // Read before the link is freed below.
        next = l->next;
        module_link* use = container_of(l, module_link, target_list);
        module_put(use->target);
        list_del(&use->source_list);
        list_del(&use->target_list);
        kfree(use);
    }
}

void* __symbol_get(const char* name)
{
    find_symbol_arg fsa = {.name = name, .owner = nullptr, .sym = nullptr};
    if (!find_symbol(&fsa))
        return nullptr;
    if (fsa.owner) {
        // A module still initialising is refused as well, which try_module_get alone would allow.
        // A kernel symbol has no owner and takes no reference.
        int st = READ_ONCE(fsa.owner->state);
        if (st == MODSTATE_COMING || st == MODSTATE_GOING || !try_module_get(fsa.owner))
            return nullptr;
    }
    return reinterpret_cast<void*>(fsa.sym->value);
}

void __symbol_put(const char* name)
{
    find_symbol_arg fsa = {.name = name, .owner = nullptr, .sym = nullptr};
    // The owner is found again by name, so the symbol must still resolve when the reference is
    // returned. For a kernel symbol the put gets null and does nothing.
    BUG_ON(!find_symbol(&fsa));
    module_put(fsa.owner);
}

}  // namespace orvek
