// /sys/kernel/slab: a directory per cache with one file per property. A cache
// that others may be merged into is named by a unique identifier of its
// layout, and every name that refers to it (its own and each alias) is a link
// to that directory. Caches and aliases made before the late initcall are
// added by it.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "slab.h"

namespace orvek {

namespace {

// Null until slab_sysfs_init creates it. sysfs_slab_add uses it without a check, so it must not
// run earlier; sysfs_slab_alias touches it only once the boot state is SLAB_BOOT_FULL.
kset* slab_sysfs_set;

// A merge made before SLAB_BOOT_FULL, added as a link by the initcall.
struct saved_alias {
    kmem_cache* cache;
    // Only the pointer is kept, so the string must stay valid until the initcall has turned it
    // into a link.
    const char* name;
    saved_alias* next;
};
// Newest entry first. The walks in this file run under slab_caches_mutex; sysfs_slab_alias pushes
// without taking it, as the initcall calls it with the mutex already held.
saved_alias* alias_list;

struct slab_attribute {
    attribute attr;
    ssize_t (*show)(kmem_cache* s, char* buf);
    ssize_t (*store)(kmem_cache* s, const char* buf, size_t length);
};

kmem_cache* to_cache(kobject* kobj) { return container_of(kobj, kmem_cache, sysfs_kobj); }
// Valid only for an attribute embedded in a slab_attribute, which holds for every entry of
// slab_attrs.
slab_attribute* to_slab_attr(attribute* attr) { return container_of(attr, slab_attribute, attr); }

ssize_t slab_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    slab_attribute* a = to_slab_attr(attr);
    return a->show ? a->show(to_cache(kobj), buf) : -EIO;
}

ssize_t slab_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t length)
{
    slab_attribute* a = to_slab_attr(attr);
    return a->store ? a->store(to_cache(kobj), buf, length) : -EIO;
}

// Runs when the last reference to the kobject goes. The kobject lives inside the cache record, so
// the record can be freed only here, not while a reader still holds a reference.
void kmem_cache_release(kobject* kobj) { slab_free_cache_record(to_cache(kobj)); }

const sysfs_ops slab_sysfs_ops = {.show = slab_attr_show, .store = slab_attr_store};

// ---- The files --------------------------------------------------------------------

ssize_t slab_size_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->size); }
ssize_t object_size_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->object_size); }
ssize_t objs_per_slab_show(kmem_cache* s, char* buf)
{
    return sysfs_emit(buf, "%u\n", geometry_objects(s->slab_geometry));
}
ssize_t order_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", geometry_order(s->slab_geometry)); }
ssize_t min_partial_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%lu\n", s->min_partial); }

ssize_t min_partial_store(kmem_cache* s, const char* buf, size_t length)
{
    unsigned long min;
    if (int err = kstrtoul(buf, 10, &min))
        return err;
    // Any decimal that fits an unsigned long is accepted, 0 included; a parse error returns
    // earlier and leaves the old value.
    s->min_partial = min;
    return ssize_t(length);
}

ssize_t cpu_partial_show(kmem_cache*, char* buf) { return sysfs_emit(buf, "%u\n", 0u); }

// The build keeps no per-CPU partial slabs: only 0 is accepted, and it hands
// the CPU slab back.
ssize_t cpu_partial_store(kmem_cache* s, const char* buf, size_t length)
{
    unsigned objects;
    if (int err = kstrtouint(buf, 10, &objects))
        return err;
    if (objects)
        return -EINVAL;
    flush_all_cpus_locked(s);
    return ssize_t(length);
}

enum class slab_count { objects_partial, partial, cpu_slabs };

ssize_t show_slab_objects(kmem_cache* s, char* buf, slab_count what)
{
    auto* nodes = static_cast<unsigned long*>(kcalloc(1, sizeof(unsigned long), GFP_KERNEL));
    if (!nodes)
        return -ENOMEM;
    unsigned long total = 0;
    kmem_cache_node* n = s->node_state;
    switch (what) {
    case slab_count::objects_partial: {
        // The list is walked with interrupts masked, so that an interrupt cannot relink a slab
        // under the walk. The sum is of objects in use, not of slabs: two partial slabs with 3 and
        // 5 used objects give 8.
        unsigned long flags = local_irq_save();
        slab_desc* slab;
        list_for_each_entry(slab, &n->partial_list, slab_link)
            total += slab_used(slab->counters);
        local_irq_restore(flags);
        break;
    }
    case slab_count::partial:
        // A single word is read, so no masking is needed; the value may be out of date by the time
        // it is printed.
        total = n->partial_count;
        break;
    case slab_count::cpu_slabs:
        // There is one CPU record per cache here, so the answer is 0 or 1.
        total = s->cpu_state->current_slab ? 1 : 0;
        break;
    }
    nodes[0] = total;
    ssize_t len = sysfs_emit(buf, "%lu\n", total);
    kfree(nodes);
    return len;
}

ssize_t objects_partial_show(kmem_cache* s, char* buf) { return show_slab_objects(s, buf, slab_count::objects_partial); }
ssize_t partial_show(kmem_cache* s, char* buf) { return show_slab_objects(s, buf, slab_count::partial); }
ssize_t cpu_slabs_show(kmem_cache* s, char* buf) { return show_slab_objects(s, buf, slab_count::cpu_slabs); }

ssize_t ctor_show(kmem_cache* s, char* buf)
{
    // Without a constructor the file reads as empty rather than as a null symbol.
    if (!s->ctor)
        return 0;
    return sysfs_emit(buf, "%pS\n", reinterpret_cast<void*>(s->ctor));
}

// The first reference is the cache itself, so a refcount of 3 prints 2. A negative refcount prints
// 0.
ssize_t aliases_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->align); }
ssize_t hwcache_align_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%d\n", !!(s->flags & CACHE_HWCACHE_ALIGN)); }
ssize_t reclaim_account_show(kmem_cache* s, char* buf)
{
    return sysfs_emit(buf, "%d\n", !!(s->flags & CACHE_RECLAIM_ACCOUNT));
}
ssize_t destroy_by_rcu_show(kmem_cache* s, char* buf)
{
    return sysfs_emit(buf, "%d\n", !!(s->flags & CACHE_DESTROY_BY_RCU));
}
ssize_t shrink_show(kmem_cache*, char*) { return 0; }

ssize_t shrink_store(kmem_cache* s, const char* buf, size_t length)
{
    // Only the first character counts: "1\n" and "10" both shrink the cache, while "01" and an
    // empty string are refused.
    if (buf[0] != '1')
        return -EINVAL;
    kmem_cache_shrink(s);
    return ssize_t(length);
}

ssize_t slabs_cpu_partial_show(kmem_cache*, char* buf) { return sysfs_emit(buf, "0(0)\n"); }
ssize_t usersize_show(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->usersize); }

// Pastes the name into the file name, the handler name and the variable name, so a property x
// needs a function x_show, and x_store as well for SLAB_ATTR. The files are open to their owner
// only.
#define SLAB_ATTR_RO(_name) slab_attribute _name##_attr = {{#_name, 0400}, _name##_show, nullptr}
#define SLAB_ATTR(_name) slab_attribute _name##_attr = {{#_name, 0600}, _name##_show, _name##_store}

SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(order);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR_RO(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(slabs_cpu_partial);
SLAB_ATTR_RO(usersize);

// The null entry ends the list. A new attribute appears in sysfs only once it is added here too.
attribute* slab_attrs[] = {
    &slab_size_attr.attr,       &object_size_attr.attr,     &objs_per_slab_attr.attr, &order_attr.attr,
    &min_partial_attr.attr,     &cpu_partial_attr.attr,     &objects_partial_attr.attr, &partial_attr.attr,
    &cpu_slabs_attr.attr,       &ctor_attr.attr,            &aliases_attr.attr,       &align_attr.attr,
    &hwcache_align_attr.attr,   &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr, &shrink_attr.attr,
    &slabs_cpu_partial_attr.attr, &usersize_attr.attr,      nullptr,
};

const attribute_group slab_attr_group = {.attrs = slab_attrs};

const kobj_type slab_ktype = {.release = kmem_cache_release, .sysfs_ops = &slab_sysfs_ops};

constexpr size_t ID_STR_LENGTH = 32;

// ":" and a letter per layout flag, "-" after any letter, then the slot size:
// ":0000064", ":a-0000256". Null without memory, an error pointer when it does
// not fit.
char* create_unique_id(kmem_cache* s, int* err)
{
    char* name = static_cast<char*>(kmalloc(ID_STR_LENGTH, GFP_KERNEL));
    if (!name) {
        *err = -ENOMEM;
        return nullptr;
    }
    char* p = name;
    *p++ = ':';
    if (s->flags & CACHE_DMA)
        *p++ = 'd';
    if (s->flags & CACHE_DMA32)
        *p++ = 'D';
    if (s->flags & CACHE_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (s->flags & CACHE_CONSISTENCY_CHECKS)
        *p++ = 'F';
    // p has moved past the colon only if a flag added a letter, so plain caches get no dash.
    if (p != name + 1)
        *p++ = '-';
    // snprintf returns the length it wanted, not what it wrote, so p can pass the end of the
    // buffer and the check below detects the cut. The longest id is 16 characters: the colon, four
    // letters, the dash and ten digits.
    p += snprintf(p, ID_STR_LENGTH - size_t(p - name), "%07u", s->size);
    if (WARN_ON(p > name + ID_STR_LENGTH - 1)) {
        kfree(name);
        *err = -EINVAL;
        return nullptr;
    }
    return name;
}

}  // namespace

int sysfs_slab_add(kmem_cache* s)
{
    kset* set = slab_sysfs_set;
    // Decides the directory's name: the cache's own name, or the layout id with the cache's name
    // linked to it.
    bool unmergeable = slab_unmergeable(s);
    char* id = nullptr;
    const char* name = s->name;
    if (unmergeable) {
        // A stale alias link of this name would hide the directory.
        sysfs_remove_link(&set->kobj, s->name);
    } else {
        int err = 0;
        id = create_unique_id(s, &err);
        if (!id)
            return err;
        name = id;
    }
    // Must be set before the add: with a null parent, the kobject is placed under its kset's
    // directory.
    s->sysfs_kobj.kset = set;
    int err = kobject_init_and_add(&s->sysfs_kobj, &slab_ktype, nullptr, "%s", name);
    if (!err) {
        err = sysfs_create_group(&s->sysfs_kobj, &slab_attr_group);
        if (err)
            kobject_del(&s->sysfs_kobj);
        else if (!unmergeable)
            sysfs_slab_alias(s, s->name);
    }
    // The kobject has formatted its own copy of the name. For an unmergeable cache id is null,
    // which kfree ignores.
    kfree(id);
    return err;
}

int sysfs_slab_alias(kmem_cache* s, const char* name)
{
    if (slab_boot_state == SLAB_BOOT_FULL) {
        // sysfs refuses a second entry of the same name, so a leftover link has to go first.
        sysfs_remove_link(&slab_sysfs_set->kobj, name);
        return sysfs_create_link(&slab_sysfs_set->kobj, &s->sysfs_kobj, name);
    }
    auto* al = static_cast<saved_alias*>(kmalloc(sizeof(saved_alias), GFP_KERNEL));
    if (!al)
        return -ENOMEM;
    al->cache = s;
    al->name = name;
    al->next = alias_list;
    alias_list = al;
    return 0;
}

void sysfs_slab_forget_aliases(kmem_cache* s)
{
    // Takes the mutex itself, so the caller must not hold it.
    mutex_guard guard(&slab_caches_mutex);
    // link points at the pointer that leads to the current entry, either the list head or the
    // previous entry's next. Removing the first entry therefore needs no special case, and after a
    // removal link stays put because it already leads to the following entry.
    for (saved_alias** link = &alias_list; *link;) {
        saved_alias* al = *link;
        if (al->cache != s) {
            link = &al->next;
            continue;
        }
        *link = al->next;
        kfree(al);
    }
}

void sysfs_slab_unlink(kmem_cache* s)
{
    // Before the initcall the kobject has not been set up, so there is nothing to delete. Deleting
    // removes the directory but keeps the reference that sysfs_slab_release drops.
    if (slab_boot_state >= SLAB_BOOT_FULL)
        kobject_del(&s->sysfs_kobj);
}

void sysfs_slab_release(kmem_cache* s)
{
    // This may drop the last reference and free the record through kmem_cache_release, so s must
    // not be used afterwards.
    if (slab_boot_state >= SLAB_BOOT_FULL)
        kobject_put(&s->sysfs_kobj);
}

int slab_sysfs_init()
{
    mutex_guard guard(&slab_caches_mutex);
    slab_sysfs_set = kset_create_and_add("slab", nullptr, kernel_kobj);
    if (!slab_sysfs_set) {
        pr_err("Cannot register slab subsystem.\n");
        return -ENOMEM;
    }
    // Has to come before both loops. With the old state sysfs_slab_alias would put each entry back
    // on alias_list, and the drain below would never end.
    slab_boot_state = SLAB_BOOT_FULL;
    kmem_cache* s;
    // Directories come before the saved aliases, since a link needs its target to exist. A failure
    // is logged and the remaining caches are still added.
    list_for_each_entry(s, &slab_cache_list, cache_list_link)
        if (sysfs_slab_add(s))
            pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    while (alias_list) {
        saved_alias* al = alias_list;
        alias_list = al->next;
        if (sysfs_slab_alias(al->cache, al->name))
            pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree(al);
    }
    return 0;
}
late_initcall(slab_sysfs_init);

}  // namespace orvek
