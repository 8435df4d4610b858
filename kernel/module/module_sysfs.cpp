// /sys/module/<name> of a loaded module: its attribute files, the
// "holders" directory with a link per user, the parameter group, the
// section addresses and the notes.
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kallsyms.h>
#include <orvek/mm.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "internal.h"

namespace orvek {

// The record of the "sections" group: one binary file per loaded section.
struct module_sect_attrs {
    // Kept inside the record because remove_sect_attrs passes the same group to sysfs_remove_group
    // that add_sect_attrs registered.
    attribute_group grp;
    // Counts the entries whose name has been allocated, not the capacity of the arrays, so
    // free_sect_attrs can run on a half-built record.
    unsigned int nsections;
    // Owns each name string as well as the array. The notes files borrow those strings.
    bin_attribute* attrs;
    bin_attribute** bin_attrs;  // null-terminated
};

// The "notes" directory: one binary file per loaded note section.
struct module_notes_attrs {
    kobject* dir;
    unsigned int notes;
    // Holds "notes" entries. Their names belong to the section record, so only the array itself is
    // freed here.
    bin_attribute* attrs;
};

namespace {

// The back pointer is set by mod_sysfs_init before the object is added to sysfs, so the handlers
// below can rely on it.
module* mod_of(module_kobject* mk) { return mk->mod; }

// ---- Attribute files ---------------------------------------------------------------

ssize_t store_uevent(module_attribute*, module_kobject* mk, const char* buf, size_t count)
{
    // A write handler reports the bytes it consumed, so a zero result is turned into the full
    // count and an error is passed on as it is.
    int rc = kobject_synth_uevent(&mk->kobj, buf, count);
    return rc ? rc : ssize_t(count);
}

ssize_t show_version(module_attribute*, module_kobject* mk, char* buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", mod_of(mk)->version);
}

ssize_t show_srcversion(module_attribute*, module_kobject* mk, char* buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", mod_of(mk)->srcversion);
}

// Takes a private copy, which free_version later releases. A missing modinfo tag and a failed copy
// both leave the field null, and test_version then keeps the file from being created.
void setup_version(module* mod, const char* s) { mod->version = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
void setup_srcversion(module* mod, const char* s) { mod->srcversion = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int test_version(module* mod) { return mod->version != nullptr; }
int test_srcversion(module* mod) { return mod->srcversion != nullptr; }
// Clearing the pointer makes a second call harmless. That matters because both
// module_remove_modinfo_attrs and module_sysfs_attrs_free call this hook.
void free_version(module* mod)
{
    kfree(mod->version);
    mod->version = nullptr;
}
void free_srcversion(module* mod)
{
    kfree(mod->srcversion);
    mod->srcversion = nullptr;
}

ssize_t show_initstate(module_attribute*, module_kobject* mk, char* buf)
{
    static const char* const states[] = {"live", "coming", "going"};
    int st = mod_of(mk)->state;
    // The state indexes the table directly, so a value outside the three names must stop here
    // rather than read past the array.
    BUG_ON(st < 0 || st > MODSTATE_GOING);
    return sprintf(buf, "%s\n", states[st]);
}

ssize_t show_coresize(module_attribute*, module_kobject* mk, char* buf)
{
    module* mod = mod_of(mk);
    unsigned size = 0;
    // Relies on the core area kinds being consecutive in the enum, from MODAREA_TEXT to
    // MODAREA_RO_AFTER_INIT. A kind added outside that range is not counted; show_initsize depends
    // on its own range in the same way.
    for (int kind = MODAREA_TEXT; kind <= MODAREA_RO_AFTER_INIT; ++kind)
        size += mod->areas[kind].size;
    return sprintf(buf, "%u\n", size);
}

ssize_t show_initsize(module_attribute*, module_kobject* mk, char* buf)
{
    module* mod = mod_of(mk);
    unsigned size = 0;
    for (int kind = MODAREA_INIT_TEXT; kind <= MODAREA_INIT_RODATA; ++kind)
        size += mod->areas[kind].size;
    return sprintf(buf, "%u\n", size);
}

ssize_t show_taint(module_attribute*, module_kobject* mk, char* buf)
{
    size_t l = module_flags_taint(mod_of(mk)->taints, buf);
    // The flags' length is also the index just past them, so the newline goes there and the
    // increment counts it in the result. No terminator is needed, since the returned length
    // delimits the data.
    buf[l++] = '\n';
    return ssize_t(l);
}

ssize_t show_refcnt(module_attribute*, module_kobject* mk, char* buf)
{
    return sprintf(buf, "%i\n", module_refcount(mod_of(mk)));
}

// A function rather than a shared object, so that module_uevent and the first table entry are each
// initialised at compile time from one definition.
constexpr module_attribute uevent_attribute()
{
    return {.attr = {.name = "uevent", .mode = 0200}, .show = nullptr, .store = store_uevent, .setup = nullptr,
            .test = nullptr, .free = nullptr};
}

}  // namespace

constinit module_attribute module_uevent = uevent_attribute();

namespace {

// A template: module_add_modinfo_attrs copies the entries that apply into an array of the module's
// own. Hooks left out are null and mean "no such step"; an entry without a test hook is always
// shown. For entries with a setup hook, the name is also the modinfo tag looked up.
constinit module_attribute modinfo_attrs[] = {
    uevent_attribute(),
    {.attr = {.name = "version", .mode = 0444}, .show = show_version, .setup = setup_version,
     .test = test_version, .free = free_version},
    {.attr = {.name = "srcversion", .mode = 0444}, .show = show_srcversion,
     .setup = setup_srcversion, .test = test_srcversion, .free = free_srcversion},
    {.attr = {.name = "initstate", .mode = 0444}, .show = show_initstate},
    {.attr = {.name = "coresize", .mode = 0444}, .show = show_coresize},
    {.attr = {.name = "initsize", .mode = 0444}, .show = show_initsize},
    {.attr = {.name = "taint", .mode = 0444}, .show = show_taint},
    {.attr = {.name = "refcnt", .mode = 0444}, .show = show_refcnt},
};
constexpr unsigned NUM_MODINFO_ATTRS = sizeof(modinfo_attrs) / sizeof(modinfo_attrs[0]);

// Removes the files and runs their free hooks, up to and including index end, or up to the unnamed
// terminator if end is negative. The array is then freed and the pointer cleared, so a later call
// finds nothing to do.
void module_remove_modinfo_attrs(module* mod, int end)
{
    for (int i = 0; mod->info_attrs && mod->info_attrs[i].attr.name; ++i) {
        if (end >= 0 && i > end)
            break;
        sysfs_remove_file(&mod->sysfs_obj.kobj, &mod->info_attrs[i].attr);
        if (mod->info_attrs[i].free)
            mod->info_attrs[i].free(mod);
    }
    kfree(mod->info_attrs);
    mod->info_attrs = nullptr;
}

int module_add_modinfo_attrs(module* mod)
{
    // The extra zeroed entry is the terminator that the removal loop looks for: eight templates
    // need nine slots.
    mod->info_attrs =
        static_cast<module_attribute*>(kzalloc(sizeof(module_attribute) * (NUM_MODINFO_ATTRS + 1), GFP_KERNEL));
    if (!mod->info_attrs)
        return -ENOMEM;
    module_attribute* temp = mod->info_attrs;
    for (unsigned i = 0; i < NUM_MODINFO_ATTRS; ++i) {
        const module_attribute* attr = &modinfo_attrs[i];
        // A skipped entry leaves no gap, because temp advances only for entries that are used.
        // Without a srcversion, for example, "initstate" lands in slot 2 instead of 3. A gap would
        // have a null name and end the removal loop early.
        if (attr->test && !attr->test(mod))
            continue;
        *temp = *attr;
        if (int err = sysfs_create_file(&mod->sysfs_obj.kobj, &temp->attr)) {
            ++temp;
            module_remove_modinfo_attrs(mod, int(temp - mod->info_attrs) - 1);
            return err;
        }
        ++temp;
    }
    return 0;
}

// ---- Holder links ------------------------------------------------------------------

void del_usage_links(module* mod)
{
    mutex_guard guard(&module_mutex);
    // The link sits in the directory of the module being used and carries the user's name, so the
    // walk goes over the modules that mod depends on.
    for (module_link& use : list_entries<&module_link::target_list>(&mod->uses))
        sysfs_remove_link(use.target->holders_dir, mod->name);
}

int add_usage_links(module* mod)
{
    int ret = 0;
    {
        mutex_guard guard(&module_mutex);
        for (module_link& use : list_entries<&module_link::target_list>(&mod->uses))
            if ((ret = sysfs_create_link(use.target->holders_dir, &mod->sysfs_obj.kobj, mod->name)))
                break;
    }
    // Runs after the guarded block has ended, since del_usage_links takes module_mutex itself and
    // would deadlock if it were still held here.
    if (ret)
        del_usage_links(mod);
    return ret;
}

// ---- Sections and notes --------------------------------------------------------------

ssize_t module_sect_read(file* f, kobject*, bin_attribute* battr, char* buf, loff_t pos, size_t count)
{
    // The text is served by a single read from offset 0. With address 0xbf000000, a read of 4
    // bytes returns "0xbf", and going on from offset 4 fails with -EINVAL.
    if (pos != 0)
        return -EINVAL;
    char text[16];
    // The decision uses the credentials stored in the open file, not those of the current task.
    // Without permission, or without a file, the address is shown as zero instead of the read
    // failing.
    unsigned long addr = f && kallsyms_show_value(f->f_cred) ? reinterpret_cast<unsigned long>(battr->private_) : 0;
    int len = scnprintf(text, sizeof text, "0x%px\n", reinterpret_cast<void*>(addr));
    // Formatting into a local buffer keeps the terminating null, and anything beyond count, out of
    // the caller's buffer.
    size_t n = min(count, size_t(len));
    memcpy(buf, text, n);
    return ssize_t(n);
}

void free_sect_attrs(module_sect_attrs* sect_attrs)
{
    for (unsigned i = 0; i < sect_attrs->nsections; ++i)
        kfree(sect_attrs->attrs[i].attr.name);
    kfree(sect_attrs->attrs);
    kfree(sect_attrs->bin_attrs);
    kfree(sect_attrs);
}

// Returns nothing because the group is optional: on any failure the partial record is freed,
// section_attrs stays unset and the module loads without it.
void add_sect_attrs(module* mod, const load_context* info)
{
    unsigned nloaded = 0;
    for (unsigned i = 0; i < info->hdr->e_shnum; ++i)
        if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_size)
            nloaded++;
    auto* sa = static_cast<module_sect_attrs*>(kzalloc(sizeof(module_sect_attrs), GFP_KERNEL));
    if (!sa)
        return;
    // Asks for at least one entry, so a module with no loaded sections does not make a zero-sized
    // request. The pointer array below gets one more slot than there are sections; zeroed, it ends
    // the list.
    sa->attrs = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute) * (nloaded ? nloaded : 1), GFP_KERNEL));
    sa->bin_attrs = static_cast<bin_attribute**>(kzalloc(sizeof(bin_attribute*) * (nloaded + 1), GFP_KERNEL));
    if (!sa->attrs || !sa->bin_attrs) {
        // Works with either array missing, as nsections is still 0 and no name is looked at.
        free_sect_attrs(sa);
        return;
    }
    sa->grp.name = "sections";
    sa->grp.bin_attrs = sa->bin_attrs;
    for (unsigned i = 0; i < info->hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC) || !s->sh_size)
            continue;
        bin_attribute* b = &sa->attrs[sa->nsections];
        b->attr.name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
        if (!b->attr.name) {
            free_sect_attrs(sa);
            return;
        }
        b->attr.mode = 0400;
        // Length of the text with 32-bit addresses: "0x", eight hex digits and a newline make 2 +
        // 8 + 1 = 11.
        b->size = 11;
        b->private_ = reinterpret_cast<void*>(uintptr_t(s->sh_addr));
        b->read = module_sect_read;
        // The count goes up only once the entry is complete. If the copy of the third name fails,
        // nsections is 2 and exactly two names are freed.
        sa->bin_attrs[sa->nsections++] = b;
    }
    if (sysfs_create_group(&mod->sysfs_obj.kobj, &sa->grp)) {
        free_sect_attrs(sa);
        return;
    }
    // Set only after the group exists, so remove_sect_attrs can take a non-null pointer to mean
    // that there is a group to remove.
    mod->section_attrs = sa;
}

void remove_sect_attrs(module* mod)
{
    if (!mod->section_attrs)
        return;
    sysfs_remove_group(&mod->sysfs_obj.kobj, &mod->section_attrs->grp);
    free_sect_attrs(mod->section_attrs);
    mod->section_attrs = nullptr;
}

ssize_t module_notes_read(file*, kobject*, bin_attribute* battr, char* buf, loff_t pos, size_t count)
{
    memcpy(buf, static_cast<char*>(battr->private_) + pos, count);
    return ssize_t(count);
}

// Here created is the number of files already in sysfs, which may be less than the number of
// entries. If creating index 2 fails, the caller passes 2 and files 0 and 1 are removed.
void free_notes_attrs(module_notes_attrs* na, unsigned created)
{
    if (na->dir) {
        for (unsigned i = 0; i < created; ++i)
            sysfs_remove_bin_file(na->dir, &na->attrs[i]);
        kobject_put(na->dir);
    }
    kfree(na->attrs);
    kfree(na);
}

void add_notes_attrs(module* mod, const load_context* info)
{
    // The file names come from the section record, so without it no notes directory is made.
    if (!mod->section_attrs)
        return;
    // Loaded notes only: allocated and not empty, as in "sections".
    auto loaded_note = [](const Elf32_Shdr* s) {
        return (s->sh_flags & SHF_ALLOC) && s->sh_size && s->sh_type == SHT_NOTE;
    };
    unsigned notes = 0;
    for (unsigned i = 1; i < info->hdr->e_shnum; ++i)
        if (loaded_note(&info->sechdrs[i]))
            ++notes;
    if (!notes)
        return;
    auto* na = static_cast<module_notes_attrs*>(kzalloc(sizeof(module_notes_attrs), GFP_KERNEL));
    if (!na)
        return;
    na->attrs = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute) * notes, GFP_KERNEL));
    if (!na->attrs) {
        free_notes_attrs(na, 0);
        return;
    }
    unsigned j = 0;
    for (unsigned i = 0; i < info->hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        if (!loaded_note(s))
            continue;
        // The name is the "sections" attribute's copy.
        const char* name = nullptr;
        // Sections are matched by load address, which both records keep in private_. The search
        // does not stop at a hit, so if several sections share an address the last one gives the
        // name.
        for (unsigned k = 0; k < mod->section_attrs->nsections; ++k)
            if (mod->section_attrs->attrs[k].private_ == reinterpret_cast<void*>(uintptr_t(s->sh_addr)))
                name = mod->section_attrs->attrs[k].attr.name;
        na->attrs[j].attr.name = name ? name : "";
        na->attrs[j].attr.mode = 0444;
        na->attrs[j].size = s->sh_size;
        na->attrs[j].private_ = reinterpret_cast<void*>(uintptr_t(s->sh_addr));
        na->attrs[j].read = module_notes_read;
        ++j;
    }
    na->notes = notes;
    na->dir = kobject_create_and_add("notes", &mod->sysfs_obj.kobj);
    if (!na->dir) {
        free_notes_attrs(na, 0);
        return;
    }
    for (unsigned i = 0; i < notes; ++i)
        if (sysfs_create_bin_file(na->dir, &na->attrs[i])) {
            free_notes_attrs(na, i);
            return;
        }
    mod->note_attrs = na;
}

void remove_notes_attrs(module* mod)
{
    if (!mod->note_attrs)
        return;
    free_notes_attrs(mod->note_attrs, mod->note_attrs->notes);
    mod->note_attrs = nullptr;
}

// ---- The object --------------------------------------------------------------------

// Drops the object and waits until its release has run, so that no sysfs
// user still holds it when the record's memory goes.
void mod_kobject_put(module* mod)
{
    // Lives on this stack frame, so the function must not return before the release has signalled
    // it. The pointer is stored before the put because that put may itself run the release.
    completion c;
    init_completion(&c);
    mod->sysfs_obj.kobj_completion = &c;
    kobject_put(&mod->sysfs_obj.kobj);
    wait_for_completion(&c);
}

int mod_sysfs_init(module* mod)
{
    if (!module_kset) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    // A successful lookup takes a reference on the object found, which has to be dropped again
    // before failing.
    if (kobject* kobj = kset_find_obj(module_kset, mod->name)) {
        pr_err("%s: module is already loaded\n", mod->name);
        kobject_put(kobj);
        return -EINVAL;
    }
    // Clears whatever the embedded object held before, since kobject_init_and_add expects zeroed
    // memory. The back pointer and the kset must therefore be set after this, and before the
    // object becomes visible.
    memset(&mod->sysfs_obj, 0, sizeof mod->sysfs_obj);
    mod->sysfs_obj.mod = mod;
    mod->sysfs_obj.kobj.kset = module_kset;
    int err = kobject_init_and_add(&mod->sysfs_obj.kobj, &module_ktype, nullptr, "%s", mod->name);
    // Even a failed add leaves an initialised object holding a reference, so it is released
    // through the normal put and wait.
    if (err)
        mod_kobject_put(mod);
    return err;
}

}  // namespace

// Has to run before mod_sysfs_setup, whose test hooks decide from the fields filled here whether
// "version" and "srcversion" appear.
void module_sysfs_attrs_setup(module* mod, const load_context* info)
{
    for (const module_attribute& attr : modinfo_attrs)
        if (attr.setup)
            attr.setup(mod, get_modinfo(info, attr.attr.name));
}

void module_sysfs_attrs_free(module* mod)
{
    for (const module_attribute& attr : modinfo_attrs)
        if (attr.free)
            attr.free(mod);
}

// The object comes first because everything else hangs below it. Failures up to the holder links
// undo the earlier steps and are returned; sections and notes come last and cannot fail the call.
int mod_sysfs_setup(module* mod, const load_context* info, kernel_param* kparam, unsigned int num_params)
{
    int err = mod_sysfs_init(mod);
    if (err)
        return err;
    mod->holders_dir = kobject_create_and_add("holders", &mod->sysfs_obj.kobj);
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto out_unreg;
    }
    if ((err = module_param_sysfs_setup(mod, kparam, num_params)))
        goto out_unreg_holders;
    if ((err = module_add_modinfo_attrs(mod)))
        goto out_unreg_param;
    if ((err = add_usage_links(mod)))
        goto out_unreg_modinfo_attrs;
    // Must precede add_notes_attrs, which reads the finished section record.
    add_sect_attrs(mod, info);
    add_notes_attrs(mod, info);
    return 0;

// The labels fall through, undoing the steps in reverse order. If module_param_sysfs_setup fails,
// for example, the jump to out_unreg_holders drops only the holders directory and the object.
out_unreg_modinfo_attrs:
    module_remove_modinfo_attrs(mod, -1);
out_unreg_param:
    module_param_sysfs_remove(mod);
out_unreg_holders:
    kobject_put(mod->holders_dir);
out_unreg:
    mod_kobject_put(mod);
    return err;
}

void mod_sysfs_teardown(module* mod)
{
    del_usage_links(mod);
    module_remove_modinfo_attrs(mod, -1);
    module_param_sysfs_remove(mod);
    kobject_put(mod->sysfs_obj.drivers_dir);
    kobject_put(mod->holders_dir);
    // Notes go before sections, because their file names point to strings that remove_sect_attrs
    // frees.
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    // Stays last: the calls above still use the embedded object as parent, and this one waits
    // until it has been released.
    mod_kobject_put(mod);
}

}  // namespace orvek
