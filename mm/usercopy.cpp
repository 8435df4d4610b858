// The hardened check of the kernel side of a user copy whose size is not
// known when the kernel is built: the copy must stay inside the object its
// buffer belongs to (a stack frame, a slab object, a vmalloc area, a
// multi-page allocation) and must not touch kernel code. A failed check is
// fatal: the report, then an oops, and nothing is copied.
#include <orvek/arch/sections.h>
#include <orvek/arch/thread.h>
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/jump_label.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include "slab.h"

namespace orvek {

namespace {

// Set once, late in boot, when the checks were switched off.
constinit static_key bypass_usercopy_checks{};
bool enable_checks = true;

// Where an object lies relative to the task's stack.
enum class stack_object { not_on_stack, good_frame, good_stack, bad_stack };

// Walks the back chain from the frame of the check's caller: the object must
// lie inside one frame's locals, above its back chain and saved link
// register.
[[gnu::noinline]] stack_object walk_stack_frames(unsigned long stack, unsigned long end, unsigned long obj,
                                                 unsigned long len)
{
    auto frame_of = [](unsigned long f) { return *reinterpret_cast<const unsigned long*>(f); };
    // This frame, then __check_object_size's, then its caller's.
    unsigned long frame = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    frame = frame_of(frame_of(frame));
    unsigned long params = frame + 8;
    frame = frame_of(frame);
    while (stack <= frame && frame < end) {
        if (obj + len <= frame)
            return obj >= params ? stack_object::good_frame : stack_object::bad_stack;
        params = frame + 8;
        frame = frame_of(frame);
    }
    return stack_object::bad_stack;
}

stack_object check_stack_object(unsigned long obj, unsigned long len)
{
    unsigned long stack = reinterpret_cast<unsigned long>(current->stack);
    if (!stack)
        return stack_object::not_on_stack;
    unsigned long end = stack + THREAD_SIZE;
    if (obj + len <= stack || end <= obj)
        return stack_object::not_on_stack;
    if (obj < stack || end < obj + len)
        return stack_object::bad_stack;
    if (arch_stack_has_back_chain)
        return walk_stack_frames(stack, end, obj, len);
    return stack_object::good_stack;
}

void check_heap_object(const void* ptr, unsigned long n, bool to_user)
{
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (is_vmalloc_addr(ptr) && !pagefault_disabled()) {
        vmap_area* area = find_vmap_area(addr);
        if (!area)
            usercopy_abort("vmalloc", "no area", to_user, 0, n);
        if (n > area->end_addr - addr)
            usercopy_abort("vmalloc", nullptr, to_user, addr - area->first_addr, n);
        return;
    }
    if (addr < PAGE_OFFSET || !pfn_valid(virt_to_pfn(ptr)))
        return;
    if (slab_desc* slab = virt_to_slab(ptr)) {
        __check_heap_object(ptr, n, slab, to_user);
        return;
    }
    page* head = compound_head(virt_to_page(ptr));
    if (PageHead(head)) {
        unsigned long offset = addr - reinterpret_cast<unsigned long>(page_address(head));
        if (n > page_size(head) - offset)
            usercopy_abort("page alloc", nullptr, to_user, offset, n);
    }
}

void check_kernel_text_object(unsigned long addr, unsigned long n, bool to_user)
{
    unsigned long text = arch_text_start();
    unsigned long text_end = arch_text_end();
    if (addr < text_end && addr + n > text)
        usercopy_abort("kernel text", nullptr, to_user, addr - text, n);
}

int parse_hardened_usercopy(char* str)
{
    if (kstrtobool(str, &enable_checks))
        pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str);
    return 1;
}
__setup("hardened_usercopy=", parse_hardened_usercopy);

int set_hardened_usercopy()
{
    if (!enable_checks) {
        WARN_ON(!static_key_initialized);
        static_key_enable(&bypass_usercopy_checks);
    }
    return 1;
}
late_initcall(set_hardened_usercopy);

}  // namespace

void usercopy_abort(const char* name, const char* detail, bool to_user, unsigned long offset, unsigned long len)
{
    pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
             to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
             detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
    BUG();
}

void __check_object_size(const void* ptr, unsigned long n, bool to_user)
{
    if (static_key_enabled(&bypass_usercopy_checks))
        return;
    if (!n)
        return;
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (addr + n - 1 < addr)
        usercopy_abort("wrapped address", nullptr, to_user, 0, addr + n);
    if (addr <= 16)
        usercopy_abort("null address", nullptr, to_user, addr, n);
    switch (check_stack_object(addr, n)) {
    case stack_object::not_on_stack:
        break;
    case stack_object::good_frame:
    case stack_object::good_stack:
        return;
    case stack_object::bad_stack:
        usercopy_abort("process stack", nullptr, to_user,
                       reinterpret_cast<unsigned long>(__builtin_frame_address(0)) - addr, n);
    }
    check_heap_object(ptr, n, to_user);
    check_kernel_text_object(addr, n, to_user);
}

void __copy_overflow(int size, unsigned long count)
{
    WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

// The inline copy from user memory calls it in a module too.
EXPORT_SYMBOL(__copy_overflow);

}  // namespace orvek
