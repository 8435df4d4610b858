// Patchable calls: a trampoline whose first word is rewritten to branch
// straight to the chosen target, or to call it through its last word when
// the target lies beyond a direct branch's reach.
#include <orvek/arch/code_patching.h>
#include <orvek/arch/static_call.h>
#include <orvek/bug.h>
#include <orvek/mutex.h>

namespace orvek {

namespace {

constexpr ppc_inst_t PPC_RAW_BLR = 0x4e800020;
constexpr unsigned TRAMP_RETURN0_WORD = 5;
constexpr unsigned TRAMP_TARGET_WORD = 7;
constexpr long BRANCH_REACH = 0x2000000;  // 32 MB either way

// Serialises the patching of static-call sites, the only code this kernel
// patches at run time.
mutex text_mutex;

bool in_branch_reach(unsigned long from, unsigned long to)
{
    long d = static_cast<long>(to - from);
    return !(d & 3) && d >= -BRANCH_REACH && d < BRANCH_REACH;
}

}  // namespace

unsigned long __static_call_return0() { return 0; }

void arch_static_call_transform(void*, void* tramp, void* func, bool)
{
    if (!tramp)
        return;
    auto* words = static_cast<u32*>(tramp);
    unsigned long target = reinterpret_cast<unsigned long>(func);
    if (func == reinterpret_cast<void*>(__static_call_return0))
        target = reinterpret_cast<unsigned long>(&words[TRAMP_RETURN0_WORD]);
    unsigned long at = reinterpret_cast<unsigned long>(words);
    int err;
    mutex_lock(&text_mutex);
    if (!func) {
        err = patch_instruction(words, PPC_RAW_BLR);
    } else if (in_branch_reach(at, target)) {
        ppc_inst_t insn;
        err = create_branch(&insn, words, target, 0);
        if (!err)
            err = patch_instruction(words, insn);
    } else {
        err = patch_instruction(&words[TRAMP_TARGET_WORD], static_cast<u32>(target));
        if (!err)
            err = patch_instruction(words, PPC_RAW_NOP);
    }
    mutex_unlock(&text_mutex);
    if (err)
        panic("%s: patching failed %pS at %pS", "arch_static_call_transform", func, tramp);
}

}  // namespace orvek
