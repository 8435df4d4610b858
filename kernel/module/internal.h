// The module loader's private records and the services its files share.
//
// Locking: module_mutex guards module_list, every state change, the
// users/uses lists and the holder links. Lookups by name, symbol and
// address walk module_list under RCU and skip unformed modules; a module is
// unlinked and a grace period passes before its memory is freed.
#pragma once

#include <orvek/elf.h>
#include <orvek/module.h>
#include <orvek/wait.h>

namespace orvek {

// Load flags of finit_module.
constexpr int MODLOAD_IGNORE_VERSIONS = 1;
constexpr int MODLOAD_IGNORE_MAGIC = 2;
constexpr int MODLOAD_COMPRESSED = 4;

// The placement kept in sh_entsize during layout: area kind in bits 28-31,
// offset in bits 0-27; all ones while unplaced.
constexpr u32 SH_ENTSIZE_UNPLACED = ~0u;
constexpr unsigned SH_ENTSIZE_TYPE_SHIFT = 28;
constexpr u32 SH_ENTSIZE_OFFSET_MASK = (1u << SH_ENTSIZE_TYPE_SHIFT) - 1;

// The lowest base and highest end over all areas of every module ever
// added; only grows.
struct module_bounds_t {
    unsigned long addr_min, addr_max;
};
extern module_bounds_t module_bounds;

// Woken whenever a module leaves the loading states, fails or is unloaded.
extern wait_queue_head module_wq;

// Name and taint text of the most recently unloaded module.
struct last_unloaded_t {
    char name[MODULE_NAME_LEN + 1];
    char taints[24];
};
extern last_unloaded_t last_unloaded;

// The kernel's export table: the plain and the GPL-only array, each sorted
// by name.
struct export_table {
    const export_entry* start;
    const export_entry* stop;
};
export_table kernel_exports(bool gpl);

ORVEK_C_BEGIN

// Lookups of the module list (module_mutex or RCU held).
module* find_module_all(const char* name, size_t len, bool even_unformed);

// Calls the module notifier chain for MODSTATE_GOING.
void module_notify_going(module* mod);

// Binding, references and freeing.
void module_unload_init(module* mod);
void module_unload_free(module* mod);
int simplify_symbols(module* mod, const load_context* info);
int verify_exported_symbols(module* mod);
// Refuses (-ENOEXEC, with a message) parameter records whose pointers the
// parser, sysfs or the release of the values could not follow safely; runs
// after relocation, with the image's symbol table resolved.
int check_module_params(module* mod, const load_context* info);
void free_module(module* mod);
void module_free_areas(module* mod);

// The module's symbol tables.
// Places section s at the end of area kind (ENOEXEC when its offset does not
// fit the placement field of sh_entsize).
int module_get_offset_and_type(module* mod, int kind, Elf32_Shdr* s, u32* entsize);
int layout_symtab(module* mod, load_context* info);
void add_kallsyms(module* mod, const load_context* info);

// /sys/module/<name>.
int mod_sysfs_setup(module* mod, const load_context* info, kernel_param* kparam, unsigned int num_params);
void mod_sysfs_teardown(module* mod);
void module_sysfs_attrs_setup(module* mod, const load_context* info);
void module_sysfs_attrs_free(module* mod);

// The module's taint letters (no terminator added), their count.
size_t module_flags_taint(unsigned long taints, char* buf);

// Memory protection of the areas.
void module_enable_ro(const module* mod, bool after_init);
void module_enable_nx(const module* mod);
void module_enable_x(const module* mod);

// A section's index by name among allocated sections, or 0.
unsigned int find_sec(const load_context* info, const char* name);
// The value of a ".modinfo" key, after prev when given, or null.
char* get_next_modinfo(const load_context* info, const char* tag, char* prev);

int load_module(load_context* info, const char __user* uargs, int flags);

ORVEK_C_END

// Whether s begins with prefix.
inline bool mod_strstarts(const char* s, const char* prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

inline char* get_modinfo(const load_context* info, const char* tag) { return get_next_modinfo(info, tag, nullptr); }

}  // namespace orvek
