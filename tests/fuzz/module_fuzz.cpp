// The module loader over mutated module files (seeds: the loader tests'
// x86 modules, as the compiler and the partial link made them). Every input
// goes through load_module as init_module hands it over, up to the module's
// formation, where a notifier refuses it, so no code of an input ever runs.
// The loader must refuse the input or form it, unwind, and leave no module
// and no module memory behind.
#include <cstdlib>
#include <cstring>

#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/module.h>
#include <orvek/notifier.h>
#include <orvek/pte.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "module/internal.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;

int refuse_coming(notifier_block*, unsigned long val, void*)
{
    return val == MODSTATE_COMING ? notifier_from_errno(-ECANCELED) : NOTIFY_OK;
}

notifier_block refuse_nb = {.notifier_call = refuse_coming, .next = nullptr, .priority = 0};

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
    register_module_notifier(&refuse_nb);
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
        abort();  // every input is refused, at the latest at formation
    fuzz::settle();
    if (vmalloc_nr_pages() != pages)
        abort();  // module memory or the image left behind
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    orvek::load_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
