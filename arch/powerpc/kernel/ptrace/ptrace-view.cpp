// The "ppc" register-set view: the general registers of the user frame, the
// (absent) classic floating-point registers and the SPE registers, as
// ptrace and core dumps read and write them.
#include <orvek/elf.h>
#include <orvek/errno.h>
#include <orvek/ptrace.h>
#include <orvek/regset.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include <orvek/arch/processor.h>

#include "ptrace-decl.h"

namespace orvek {

namespace {

constexpr unsigned GPR_SET_WORDS = 48;
constexpr unsigned FPR_SET_ENTRIES = 33;
constexpr unsigned SPE_SET_WORDS = 35;
// The note type that names the SPE set (elf.h names the other two).
constexpr unsigned NT_PPC_SPE = 0x101;

// Fills from src as far as the buffer has room; the bytes left over.
void membuf_put(membuf* to, const void* src, size_t n)
{
    size_t k = n < to->left ? n : to->left;
    memcpy(to->p, src, k);
    to->p = static_cast<char*>(to->p) + k;
    to->left -= k;
}

// The bytes [pos, pos + count) of an image of the set, from the kernel or
// the user source.
int regset_copyin(void* image, unsigned image_size, unsigned pos, unsigned count, const void* kbuf,
                  const void __user* ubuf)
{
    if (pos >= image_size)
        return 0;
    if (count > image_size - pos)
        count = image_size - pos;
    char* dst = static_cast<char*>(image) + pos;
    if (kbuf) {
        memcpy(dst, kbuf, count);
        return 0;
    }
    return copy_from_user(dst, ubuf, count) ? -EFAULT : 0;
}

// The SPE state as the set shows it: the upper halves, the accumulator and
// the status register.
struct spe_image {
    u32 high[32];
    u32 acc[2];
    u32 spefscr;
};
static_assert(sizeof(spe_image) == SPE_SET_WORDS * 4);

void spe_image_of(task_struct* t, spe_image* img)
{
    for (unsigned i = 0; i < 32; ++i)
        img->high[i] = u32(t->thread.spe_high[i]);
    memcpy(img->acc, &t->thread.spe_acc, sizeof(img->acc));
    img->spefscr = u32(t->thread.spefscr);
}

constexpr user_regset ppc_regsets[] = {
    {.regset_get = gpr_get, .set = gpr_set, .n = GPR_SET_WORDS,
     .size = 4, .align = 4, .bias = 0, .core_note_type = NT_PRSTATUS},
    {.regset_get = fpr_get, .set = fpr_set, .n = FPR_SET_ENTRIES,
     .size = 8, .align = 8, .bias = 0, .core_note_type = NT_PRFPREG},
    {.regset_get = evr_get, .set = evr_set, .active = evr_active, .n = SPE_SET_WORDS,
     .size = 4, .align = 4, .bias = 0, .core_note_type = NT_PPC_SPE},
};

constexpr user_regset_view user_ppc_native_view = {
    .name = "ppc", .regsets = ppc_regsets, .n = 3, .e_flags = 0, .e_machine = EM_PPC, .ei_osabi = 0};

}  // namespace

const user_regset_view* task_user_regset_view(task_struct*) { return &user_ppc_native_view; }

int gpr_get(task_struct* target, const user_regset*, membuf to)
{
    unsigned long words[GPR_SET_WORDS] = {};
    if (pt_regs* regs = ptrace_user_frame(target)) {
        memcpy(words, regs, PT_GPR_BYTES);
        words[PT_MSR_WORD] = regs->msr | target->thread.fp_exc_mode;
    }
    membuf_put(&to, words, sizeof(words));
    return int(to.left);
}

int gpr_set(task_struct* target, const user_regset*, unsigned pos, unsigned count, const void* kbuf,
            const void __user* ubuf)
{
    pt_regs* regs = ptrace_user_frame(target);
    if (!regs)
        return -EIO;
    unsigned long words[GPR_SET_WORDS] = {};
    memcpy(words, regs, PT_GPR_BYTES);
    if (int ret = regset_copyin(words, sizeof(words), pos, count, kbuf, ubuf))
        return ret;
    auto* frame = reinterpret_cast<unsigned long*>(regs);
    // The registers and nip, then orig_r3 up to mq; the MSR is not the
    // debugger's, and of the trap word only the number is.
    for (unsigned i = 0; i < PT_MSR_WORD; ++i)
        frame[i] = words[i];
    for (unsigned i = PT_MSR_WORD + 1; i < PT_TRAP_WORD; ++i)
        frame[i] = words[i];
    regs->trap = (regs->trap & TRAP_FLAGS) | (words[PT_TRAP_WORD] & ~TRAP_FLAGS);
    return 0;
}

int fpr_get(task_struct*, const user_regset*, membuf to)
{
    u64 zero[FPR_SET_ENTRIES] = {};
    membuf_put(&to, zero, sizeof(zero));
    return int(to.left);
}

int fpr_set(task_struct*, const user_regset*, unsigned, unsigned, const void*, const void __user*) { return 0; }

int evr_active(task_struct* target, const user_regset* regset)
{
    flush_spe_to_thread(target);
    return target->thread.spe_used ? int(regset->n) : 0;
}

int evr_get(task_struct* target, const user_regset*, membuf to)
{
    flush_spe_to_thread(target);
    spe_image img;
    spe_image_of(target, &img);
    membuf_put(&to, &img, sizeof(img));
    return int(to.left);
}

int evr_set(task_struct* target, const user_regset*, unsigned pos, unsigned count, const void* kbuf,
            const void __user* ubuf)
{
    flush_spe_to_thread(target);
    spe_image img;
    spe_image_of(target, &img);
    if (int ret = regset_copyin(&img, sizeof(img), pos, count, kbuf, ubuf))
        return ret;
    for (unsigned i = 0; i < 32; ++i)
        target->thread.spe_high[i] = img.high[i];
    memcpy(&target->thread.spe_acc, img.acc, sizeof(img.acc));
    target->thread.spefscr = img.spefscr;
    return 0;
}

}  // namespace orvek
