// Loadable modules: the module record every module file carries, its
// states and memory areas, the reference counter that keeps a module in
// memory, symbol and address lookups into loaded modules, and the module
// notifier chain.
//
// A module record is both the ".gnu.linkonce.this_module" section of a
// module file and, once loaded, the live record in the module's data area:
// the loader copies the section and completes it in place, so the layout is
// fixed (offsets asserted below). In the file every byte is zero except
// `name`, `init` and `exit`.
#pragma once

#include <orvek/compiler.h>
#include <orvek/elf.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct bug_table_entry;
struct ex_table_entry;
struct kernel_param;
struct module;
struct module_attribute;
struct param_attr_group;
struct module_sect_attrs;
struct module_notes_attrs;
struct completion;
struct file;
struct notifier_block;
struct pt_regs;

constexpr size_t MODULE_NAME_LEN = 60;

// The /sys/module/<name> object of a module or of a prefix of built-in
// parameters (mod null).
struct module_kobject {
    kobject kobj;
    module* mod;
    kobject* drivers_dir;
    param_attr_group* mp;  // the "parameters" group, or null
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

// A module's state; lookups by name and symbol skip MODSTATE_UNFORMED.
enum module_state : int {
    MODSTATE_LIVE = 0,
    MODSTATE_COMING = 1,
    MODSTATE_GOING = 2,
    MODSTATE_UNFORMED = 3,
};

// The memory areas of a module, the index into module::areas. The three
// init areas are released once the init function has run.
enum module_area_kind : int {
    MODAREA_TEXT = 0,
    MODAREA_DATA = 1,
    MODAREA_RODATA = 2,
    MODAREA_RO_AFTER_INIT = 3,
    MODAREA_INIT_TEXT = 4,
    MODAREA_INIT_DATA = 5,
    MODAREA_INIT_RODATA = 6,
    MODAREA_COUNT = 7,
};

inline bool modarea_is_init(int kind) { return kind >= MODAREA_INIT_TEXT; }

// One area: a separate allocation; size 0 means no memory and a null base.
struct module_area {
    void* base;
    unsigned int size;
};

// A symbol table of a module as lookups see it.
struct module_symtab {
    Elf32_Sym* symtab;
    unsigned int num_symtab;
    char* strtab;
    char* typetab;  // one type letter per symbol
};
static_assert(sizeof(void*) != 4 || sizeof(module_symtab) == 16);

// One exported symbol. Every export array is sorted by name in byte order.
struct export_entry {
    unsigned long value;
    const char* name;
    const char* ns;  // "" for no namespace
};
static_assert(sizeof(void*) != 4 || sizeof(export_entry) == 12);

// The processor's part of the record: the indexes of the trampoline
// sections ".plt" and ".init.plt".
struct mod_arch_specific {
    unsigned int core_plt_section;
    unsigned int init_plt_section;
    u32 reserved[4];
};
static_assert(sizeof(mod_arch_specific) == 24);

// One (user, used) pair of modules; it holds one reference on `target`.
struct module_link {
    list_head source_list;  // in target->users
    list_head target_list;  // in source->uses
    module* source;
    module* target;
};
static_assert(sizeof(void*) != 4 || sizeof(module_link) == 24);

struct module {
    int state;                    // MODSTATE_*; changed under module_mutex
    list_head list;               // in module_list, newest first
    char name[MODULE_NAME_LEN];   // NUL-terminated
    module_kobject sysfs_obj;     // /sys/module/<name>
    module_attribute* info_attrs;  // copied attribute array, null-terminated
    char* version;
    char* srcversion;
    kobject* holders_dir;
    const export_entry* exports;  // "__ksymtab"
    const u32* crcs;              // "__kcrctab", recorded only
    unsigned int num_exports;
    u32 reserved_152[3];
    kernel_param* params;         // "__param"
    unsigned int num_params;
    unsigned int num_exports2;
    const export_entry* exports2;  // "__ksymtab_gpl"
    const u32* crcs2;             // "__kcrctab_gpl", recorded only
    u8 reserved_184;
    bool async_probe;
    unsigned int num_extable;
    const ex_table_entry* extable;
    int (*init)();
    module_area areas[MODAREA_COUNT];
    mod_arch_specific arch;
    unsigned long taints;         // 1 << taint number of each mark
    unsigned int num_bugs;
    list_head bug_list;           // in the list of modules searched for BUG records
    bug_table_entry* bug_table;
    module_symtab* active_symbols;  // the full table during init, then core_symbols
    module_symtab core_symbols;
    module_sect_attrs* section_attrs;
    module_notes_attrs* note_attrs;
    char* args;
    void* noinstr_text_start;
    unsigned int noinstr_text_size;
    list_head users;              // module_links of modules using this one
    list_head uses;               // module_links of modules this one uses
    void (*exit)();
    atomic_t refcnt;              // references + 1; 0 while unloading
    // Held while the module's parameters are set or read. This system's
    // mutex does not fit the 12 bytes at offset 152, so it lives in the
    // record's unused tail, which is zero in the file as a fresh mutex
    // needs (mutex_init runs before use).
    mutex param_lock;
    u32 reserved_tail[(20 - sizeof(mutex)) / 4];
};

#define ORVEK_MODULE_OFFSET(f, off) static_assert(sizeof(void*) != 4 || offsetof(module, f) == (off))
static_assert(sizeof(void*) != 4 || sizeof(module) == 384);
static_assert(sizeof(void*) != 4 || alignof(module) <= 32);
ORVEK_MODULE_OFFSET(state, 0);
ORVEK_MODULE_OFFSET(list, 4);
ORVEK_MODULE_OFFSET(name, 12);
ORVEK_MODULE_OFFSET(sysfs_obj, 72);
ORVEK_MODULE_OFFSET(info_attrs, 124);
ORVEK_MODULE_OFFSET(version, 128);
ORVEK_MODULE_OFFSET(srcversion, 132);
ORVEK_MODULE_OFFSET(holders_dir, 136);
ORVEK_MODULE_OFFSET(exports, 140);
ORVEK_MODULE_OFFSET(crcs, 144);
ORVEK_MODULE_OFFSET(num_exports, 148);
ORVEK_MODULE_OFFSET(params, 164);
ORVEK_MODULE_OFFSET(num_params, 168);
ORVEK_MODULE_OFFSET(num_exports2, 172);
ORVEK_MODULE_OFFSET(exports2, 176);
ORVEK_MODULE_OFFSET(crcs2, 180);
ORVEK_MODULE_OFFSET(async_probe, 185);
ORVEK_MODULE_OFFSET(num_extable, 188);
ORVEK_MODULE_OFFSET(extable, 192);
ORVEK_MODULE_OFFSET(init, 196);
ORVEK_MODULE_OFFSET(areas, 200);
ORVEK_MODULE_OFFSET(arch, 256);
ORVEK_MODULE_OFFSET(taints, 280);
ORVEK_MODULE_OFFSET(num_bugs, 284);
ORVEK_MODULE_OFFSET(active_symbols, 300);
ORVEK_MODULE_OFFSET(core_symbols, 304);
ORVEK_MODULE_OFFSET(section_attrs, 320);
ORVEK_MODULE_OFFSET(note_attrs, 324);
ORVEK_MODULE_OFFSET(args, 328);
ORVEK_MODULE_OFFSET(noinstr_text_start, 332);
ORVEK_MODULE_OFFSET(users, 340);
ORVEK_MODULE_OFFSET(uses, 348);
ORVEK_MODULE_OFFSET(exit, 356);
ORVEK_MODULE_OFFSET(refcnt, 360);
ORVEK_MODULE_OFFSET(param_lock, 364);
#undef ORVEK_MODULE_OFFSET

// The state of one load: the image and the places inside it that layout
// and relocation use. Lives on the loading task's stack.
struct load_context {
    Elf32_Ehdr* hdr;
    unsigned long len;
    Elf32_Shdr* sechdrs;
    char* secstrings;
    char* strtab;
    const char* name;  // the module name ("name" entry or the record's)
    module* mod;       // the record inside the image until the copy
    // Kept symbols, kept names and kept type letters in the data area; the
    // init module_symtab and its type letters in the init data area.
    unsigned long symoffs, stroffs, core_typeoffs, init_symtab_off, init_typeoffs;
    struct {
        unsigned int sym, str, mod, vers, info;
    } index;
};

// A lookup request of find_symbol: name in, the entry and its owner (null
// for the kernel) out.
struct find_symbol_arg {
    const char* name;
    module* owner;
    const export_entry* sym;
};

ORVEK_C_BEGIN

// Set for good by the sysctl "modules_disabled": no module may load or unload.
extern int modules_disabled;

// /sys/module and the type of its objects.
extern kset* module_kset;
extern const kobj_type module_ktype;
// The /sys/module object of that name, made when missing, with a reference
// for the caller; null when it cannot be made.
module_kobject* lookup_or_create_module_kobject(const char* name);

// The "uevent" file of every object in /sys/module: a write passes the
// text to the uevent synthesiser for the object.
extern module_attribute module_uevent;

// Guards module_list, every state change, the users/uses lists and the
// holder links.
extern mutex module_mutex;
extern list_head module_list;

// Waits for the freeing of module init memory queued so far.
void flush_module_init_free_work();

// References. A null module always succeeds and counts nothing.
void __module_get(module* mod);
bool try_module_get(module* mod);
void module_put(module* mod);
unsigned int module_refcount(module* mod);
// Drops the caller's reference on mod and ends the calling kernel thread
// with code: a thread running a module's code ends without returning into
// it once the module may go.
[[noreturn]] void __module_put_and_kthread_exit(module* mod, long code);

// Looks a name up in the kernel's export table, then in every formed
// module's (newest first). True with req->sym and req->owner set.
bool find_symbol(find_symbol_arg* req);
// The value of an exported symbol with a reference on its owner, or null.
void* __symbol_get(const char* name);
void __symbol_put(const char* name);
void symbol_put_addr(void* addr);

// The formed module of that name (module_mutex or RCU held), or null.
module* find_module(const char* name);
// The module whose memory holds the address, or null (RCU held).
module* __module_address(unsigned long addr);
bool is_module_address(unsigned long addr);
// The module whose text holds the address, or null.
module* __module_text_address(unsigned long addr);
const ex_table_entry* search_module_extables(unsigned long addr);

// Symbol lookups for the kernel's symbol table code.
const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset,
                                  const char** modname, const unsigned char** modbuildid, char* namebuf);
int lookup_module_symbol_name(unsigned long addr, char* symname);
int module_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported);
unsigned long module_kallsyms_lookup_name(const char* name);
unsigned long find_kallsyms_symbol_value(module* mod, const char* name);

// The module notifier chain: events are MODSTATE_* values, data the record.
int register_module_notifier(notifier_block* nb);
int unregister_module_notifier(notifier_block* nb);

// The module system calls: init_module (128), delete_module (129) and
// finit_module (353), and their bodies.
long sys_init_module(pt_regs* regs);
long sys_delete_module(pt_regs* regs);
long sys_finit_module(pt_regs* regs);
long __do_sys_init_module(void __user* umod, unsigned long len, const char __user* uargs);
long __do_sys_delete_module(const char __user* name_user, unsigned int flags);
long __do_sys_finit_module(int fd, const char __user* uargs, int flags);
// Loads the module held in the file: the load's result or the read error.
int init_module_from_file(file* f, const char __user* uargs, int flags);

// The "Modules linked in:" line of crash reports.
void print_modules();
// The module's flags text ("(O+)", or "" for none) into buf (24 bytes).
char* module_flags(module* mod, char* buf, bool show_state);

ORVEK_C_END

// The module record of the code being compiled: a module's own record, or
// null for built-in code.
#if defined(ORVEK_MODULE)
extern "C" module __this_module;
#define THIS_MODULE (&::orvek::__this_module)
#else
#define THIS_MODULE (static_cast<::orvek::module*>(nullptr))
#endif

// Module information: a "tag=info" string of ".modinfo".
#define MODULE_INFO(tag, info)                                                                      \
    [[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]] static const char ORVEK_CONCAT(            \
        __modinfo_, __LINE__)[] = #tag "=" info
#define MODULE_IMPORT_NS(ns) MODULE_INFO(import_ns, #ns)

#if defined(ORVEK_MODULE)
// A module's init and exit functions: the record names init_module and
// cleanup_module (a module without an exit function cannot be unloaded).
#define module_init(fn)                                                                             \
    extern "C" [[gnu::section(".init.text")]] int init_module() { return fn(); }
#define module_exit(fn)                                                                             \
    extern "C" [[gnu::section(".exit.text")]] void cleanup_module() { fn(); }
// A parameter of the module, set from its load arguments and shown under
// /sys/module/<name>/parameters when perm is not 0.
#define module_param_named(name, value, type, perm)                                                 \
    [[gnu::used, gnu::section("__param"), gnu::aligned(4)]] static const ::orvek::kernel_param       \
        ORVEK_CONCAT(__param_, name) = {#name, THIS_MODULE, &::orvek::param_ops_##type, (perm), -1, 0, \
                                        {&(value)}}
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#endif

inline bool within_module_area(unsigned long addr, const module_area& a)
{
    return addr - reinterpret_cast<unsigned long>(a.base) < a.size;
}
inline bool within_module_init(unsigned long addr, const module* m)
{
    return within_module_area(addr, m->areas[MODAREA_INIT_TEXT]) ||
           within_module_area(addr, m->areas[MODAREA_INIT_DATA]) ||
           within_module_area(addr, m->areas[MODAREA_INIT_RODATA]);
}
inline bool within_module(unsigned long addr, const module* m)
{
    for (const module_area& a : m->areas)
        if (within_module_area(addr, a))
            return true;
    return false;
}

}  // namespace orvek
