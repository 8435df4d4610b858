// The boot option "rodata_selftest" checks the protection of the kernel's
// own image at the end of a start-up that found no init program to run,
// after the init memory was freed and the text and read-only data made
// read-only: a store to a word of read-only data and one to a word of the
// kernel text each fault and resume at their fix-up through the exception
// table, leaving the word as it was, and the freed init region lies past
// the read-only part. Last, a store to the read-only word without a fix-up
// oopses, which ends the system (panic_on_oops is set).
#include <orvek/arch/asm_extable.h>
#include <orvek/arch/mmu.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/sections.h>
#include <orvek/types.h>

#include "selftest.h"

namespace orvek {

namespace {

// The word of read-only data the test tries to change (read and written
// through a volatile pointer: a volatile object would be placed in data).
constexpr u32 rodata_word_value = 0x5eedc0de;
[[gnu::used]] const u32 rodata_selftest_word = rodata_word_value;

// One store that may fault: 0, or -EFAULT when it faulted and resumed at
// its fix-up.
int guarded_store(volatile u32* addr, u32 value)
{
    int err = 0;
    __asm__ __volatile__("1: stw %2,0(%1)\n"
                         "2:\n"
                         "   .section .text.fixup,\"ax\"\n"
                         "3: li %0,%3\n"
                         "   b 2b\n"
                         "   .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "3b")
                         : "+r"(err)
                         : "b"(addr), "r"(value), "i"(-EFAULT)
                         : "memory");
    return err;
}

// A store of value at addr, which must fault and leave the word holding
// expected.
bool store_refused(const char* what, volatile u32* addr, u32 value, u32 expected)
{
    const auto at = reinterpret_cast<unsigned long>(addr);
    int err = guarded_store(addr, value);
    u32 now = *addr;
    if (err != -EFAULT || now != expected) {
        pr_err("rodata_selftest: a write to %s at %08lx was not refused (%d), it reads %08x\n", what, at, err,
               now);
        return false;
    }
    pr_info("rodata_selftest: a write to %s at %08lx faulted\n", what, at);
    return true;
}

}  // namespace

void rodata_selftest()
{
    auto* word = const_cast<volatile u32*>(&rodata_selftest_word);
    const auto word_at = reinterpret_cast<unsigned long>(word);
    if (word_at < reinterpret_cast<unsigned long>(__start_rodata) ||
        word_at >= reinterpret_cast<unsigned long>(__end_rodata)) {
        pr_err("rodata_selftest: the test word %08lx is not in read-only data\n", word_at);
        return;
    }
    // The text word is given its own value: should the store go through,
    // the code stays the same.
    auto* text = reinterpret_cast<volatile u32*>(&rodata_selftest);
    bool refused = store_refused("read-only data", word, ~rodata_word_value, rodata_word_value);
    u32 insn = *text;
    refused = store_refused("kernel text", text, insn, insn) && refused;
    const auto init_at = reinterpret_cast<unsigned long>(__init_begin);
    if (init_at < CAM_VIRT_BASE + KERNEL_TEXT_SIZE)
        pr_err("rodata_selftest: init memory %08lx lies in the read-only part\n", init_at);
    else
        pr_info("rodata_selftest: init memory %08lx-%08lx lies past the read-only part\n", init_at,
                reinterpret_cast<unsigned long>(__init_end));
    if (!refused)
        return;
    pr_info("rodata_selftest: writing to read-only data at %08lx without a fix-up\n", word_at);
    *word = 0;
    pr_err("rodata_selftest: the unguarded write returned, the word reads %08x\n", *word);
}

}  // namespace orvek
