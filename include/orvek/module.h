// Loadable modules.
//
// TODO(interim): the fields of a module record that the BUG and exception
// tables and the parameter code use, until the module loader owns the record.
#pragma once

#include <orvek/compiler.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/types.h>

namespace orvek {

struct bug_table_entry;
struct ex_table_entry;
struct module;

struct completion;
struct module_param_attrs;

// The /sys/module/<name> object of a module or of a prefix of built-in
// parameters (mod null).
struct module_kobject {
    kobject kobj;
    module* mod;
    kobject* drivers_dir;
    module_param_attrs* mp;  // the "parameters" group, or null
    completion* kobj_completion;  // completed when the object is released
};
static_assert(sizeof(void*) != 4 || sizeof(module_kobject) == 52);

// An attribute of a module object; a missing show or store gives -EIO.
struct module_attribute {
    attribute attr;
    ssize_t (*show)(module_attribute* mattr, module_kobject* mk, char* buf);
    ssize_t (*store)(module_attribute* mattr, module_kobject* mk, const char* buf, size_t count);
    void (*setup)(module* mod, const char* value);
    int (*test)(module* mod);
    void (*free)(module* mod);
};

ORVEK_C_BEGIN
// Set for good by the sysctl "modules_disabled": no module may load.
extern int modules_disabled;
ORVEK_C_END

ORVEK_C_BEGIN
// /sys/module and the type of its objects.
extern kset* module_kset;
extern const kobj_type module_ktype;
// The /sys/module object of that name, made when missing, with a reference
// for the caller; null when it cannot be made.
module_kobject* lookup_or_create_module_kobject(const char* name);
ORVEK_C_END

struct module_region {
    void* base;
    unsigned int size;
};

struct module {
    const char* name;
    list_head bug_list;  // in the list of loaded modules searched for BUG records
    bug_table_entry* bug_table;
    unsigned int num_bugs;
    const ex_table_entry* extable;
    unsigned int num_exentries;
    module_region init_text;
    module_region init_data;
    module_region init_rodata;
    module_kobject mkobj;
    mutex param_lock;  // held while its parameters are set or read
};

ORVEK_C_BEGIN
// Waits for the freeing of module init memory queued so far.
void flush_module_init_free_work();
ORVEK_C_END

// TODO(interim): module references, until the module loader counts them:
// every module stays loaded, so a reference always succeeds.
inline bool try_module_get(module*) { return true; }
inline void __module_get(module*) {}
inline void module_put(module*) {}

}  // namespace orvek
