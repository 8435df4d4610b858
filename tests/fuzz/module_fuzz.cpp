// The module loader over mutated module files (seeds: the loader tests'
// x86 modules, as the compiler and the partial link made them). Every input
// goes through load_module as init_module hands it over. A formed module
// goes on with an argument for each of its parameters, through the parser
// and its sysfs directory (the board is booted through its initcalls, so
// /sys/module exists), to an init function that refuses, so the load
// ends in the unwinding of a failed init; a module whose parameters have
// operations of its own is refused as it becomes visible instead, before
// its arguments. Either way no code of an input ever runs. The loader must refuse the input or unwind it, and
// leave no module and no module memory behind.
#include <cstdlib>
#include <cstring>

#include <orvek/elf.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/host/platform.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/notifier.h>
#include <orvek/pte.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "module/internal.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;

// Stands for the input's init function.
int refuse_init() { return -ECANCELED; }

}  // namespace

// What the seeds call, so that their symbols bind; never called, since no
// init of an input runs.
void modtest_event(const char*, const char*, int) {}
int modtest_block(const char*) { return 0; }
EXPORT_SYMBOL(modtest_event);
EXPORT_SYMBOL_GPL(modtest_block);

namespace {

// "name=1" for every parameter, replacing the arguments the load copied.
void name_every_parameter(module* mod)
{
    size_t len = 1;
    for (unsigned i = 0; i < mod->num_params; ++i)
        len += strlen(mod->params[i].name) + 3;
    char* args = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    if (!args)
        return;
    char* p = args;
    for (unsigned i = 0; i < mod->num_params; ++i)
        p += sprintf(p, "%s=1 ", mod->params[i].name);
    *p = '\0';
    kfree(mod->args);
    mod->args = args;
}

int coming(notifier_block*, unsigned long val, void* data)
{
    if (val != MODSTATE_COMING)
        return NOTIFY_OK;
    auto* mod = static_cast<module*>(data);
    // The parser and the release of the values would call such operations.
    for (unsigned i = 0; i < mod->num_params; ++i)
        if (within_module(reinterpret_cast<unsigned long>(mod->params[i].ops), mod))
            return notifier_from_errno(-ECANCELED);
    name_every_parameter(mod);
    mod->init = refuse_init;
    return NOTIFY_OK;
}

notifier_block coming_nb = {.notifier_call = coming, .next = nullptr, .priority = 0};

struct load_input {
    const uint8_t* data;
    size_t size;
};

void setup(void*)
{
    unsigned long pgdir = host_pgdir_alloc();
    if (host_user_map(pgdir, UBASE, 4096, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        abort();
    current->thread.page_dir = pgdir;
    char empty = 0;
    if (copy_to_user(reinterpret_cast<void __user*>(UBASE), &empty, 1))
        abort();
    register_module_notifier(&coming_nb);
}

void run(void* arg)
{
    auto* in = static_cast<load_input*>(arg);
    unsigned long pages = vmalloc_nr_pages();
    void* copy = vmalloc(in->size ? in->size : 1);
    if (!copy)
        return;
    memcpy(copy, in->data, in->size);
    load_context info = {};
    info.hdr = static_cast<Elf32_Ehdr*>(copy);
    info.len = in->size;
    int ret = load_module(&info, reinterpret_cast<const char __user*>(UBASE), 0);
    if (ret >= 0 || !list_empty(&module_list))
        abort();  // every input is refused, at the latest by its init
    fuzz::settle();
    if (vmalloc_nr_pages() != pages)
        abort();  // module memory or the image left behind
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

namespace {

constexpr unsigned long long ALLOC_LIMIT = 4u << 20;

// The memory the input asks for, as far as its section headers lie inside
// it: its allocated sections, and its symbol table and string table, which
// the loader places in the init data and, for the kept symbols, copies again
// with their names into the core data. The loader takes module memory with
// normal kernel allocation flags, so a request near the board's free memory
// goes to the out-of-memory killer, which, with no process to kill on the
// fuzzed board, stops the board: such inputs are left out.
unsigned long long alloc_bytes(const uint8_t* data, size_t size)
{
    orvek::Elf32_Ehdr eh;
    if (size < sizeof eh)
        return 0;
    std::memcpy(&eh, data, sizeof eh);
    auto header = [&](unsigned i, orvek::Elf32_Shdr* sh) {
        unsigned long long off = eh.e_shoff + 1ull * i * sizeof(orvek::Elf32_Shdr);
        if (off + sizeof(orvek::Elf32_Shdr) > size)
            return false;
        std::memcpy(sh, data + off, sizeof *sh);
        return true;
    };
    unsigned long long total = 0;
    orvek::Elf32_Shdr sh;
    for (unsigned i = 0; i < eh.e_shnum && header(i, &sh); ++i) {
        // A section's alignment can cost up to as much again in the layout.
        if (sh.sh_flags & orvek::SHF_ALLOC)
            total += 1ull * sh.sh_size + sh.sh_addralign;
        if (sh.sh_type != orvek::SHT_SYMTAB)
            continue;
        // The table twice (placed, then kept), each with its alignment.
        total += 2 * (1ull * sh.sh_size + sh.sh_addralign) + sh.sh_size / sizeof(orvek::Elf32_Sym);
        orvek::Elf32_Shdr str;
        if (!header(sh.sh_link, &str))
            continue;
        total += 1ull * str.sh_size + str.sh_addralign;
        // Each symbol's name copied to the core: at most the length up to
        // the string table's next NUL, or the whole table when its bytes lie
        // outside the input.
        unsigned long long nsyms = sh.sh_size / sizeof(orvek::Elf32_Sym);
        if (1ull * str.sh_offset + str.sh_size > size || 1ull * sh.sh_offset + sh.sh_size > size) {
            total += nsyms * (1ull + str.sh_size);
            continue;
        }
        const uint8_t* names = data + str.sh_offset;
        for (unsigned long long k = 0; k < nsyms; ++k) {
            orvek::Elf32_Sym sym;
            std::memcpy(&sym, data + sh.sh_offset + k * sizeof sym, sizeof sym);
            if (sym.st_name >= str.sh_size)
                continue;
            const void* nul = std::memchr(names + sym.st_name, 0, str.sh_size - sym.st_name);
            total += 1 + (nul ? static_cast<const uint8_t*>(nul) - names - sym.st_name : str.sh_size - sym.st_name);
            if (total > ALLOC_LIMIT)
                return total;  // enough to leave it out; stops a long scan
        }
    }
    return total;
}

}  // namespace

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size > (1u << 20) || alloc_bytes(data, size) > ALLOC_LIMIT)
        return 0;
    orvek::load_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
