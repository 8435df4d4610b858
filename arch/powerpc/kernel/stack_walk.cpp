// Register dumps and the stack walk: the texts that crash logs show.
#include <orvek/errno.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/seq_buf.h>
#include <orvek/stacktrace.h>
#include <orvek/mm.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

struct msr_bit {
    unsigned long bit;
    const char* name;
};
// Names are printed in table order, and bits without an entry are left out: an MSR of 0x9000 gives
// "<EE,ME>", and 0 gives "<>".
constexpr msr_bit msr_bits[] = {
    {0x02000000, "VEC"}, {0x00800000, "VSX"}, {0x00020000, "CE"}, {0x8000, "EE"}, {0x4000, "PR"}, {0x2000, "FP"},
    {0x1000, "ME"},      {0x200, "DE"},       {0x20, "IR"},       {0x10, "DR"},   {0x4, "PMM"},
};

void print_msr_bits(unsigned long msr)
{
    const char* sep = "";
    pr_cont("<");
    for (const msr_bit& b : msr_bits) {
        if (msr & b.bit) {
            pr_cont("%s%s", sep, b.name);
            sep = ",";
        }
    }
    pr_cont(">");
}

// True when nbytes starting at sp lie wholly within the stack at base; a zero base means no stack.
// The size is checked before the subtraction, which would otherwise wrap, and an sp exactly nbytes
// below the top still passes.
bool in_stack(unsigned long sp, unsigned long base, unsigned long nbytes)
{
    return base && sp >= base && nbytes <= THREAD_SIZE && sp <= base + THREAD_SIZE - nbytes;
}

constexpr int code_words = 16;
constexpr int code_words_before = 12;  // nip - 48 up to nip + 12

}  // namespace

int validate_sp_size(unsigned long sp, task_struct* p, unsigned long nbytes)
{
    // Rejects null and other small values, such as the zero back link that ends a chain of frames.
    if (sp < THREAD_SIZE)
        return 0;
    if (in_stack(sp, reinterpret_cast<unsigned long>(p->stack), nbytes))
        return 1;
    // The interrupt stacks are considered only once both pointers are set.
    if (hardirq_ctx && softirq_ctx) {
        if (in_stack(sp, reinterpret_cast<unsigned long>(hardirq_ctx), nbytes) ||
            in_stack(sp, reinterpret_cast<unsigned long>(softirq_ctx), nbytes))
            return 1;
    }
    return 0;
}

// The walks read whatever words the frames hold, including the marker word
// above a frame that has none: on the host, where the sanitizers pad the
// frames' locals, those words may lie in padding, so the walks themselves are
// not checked.
#define STACK_WALK_ACCESS __attribute__((no_sanitize_address))

// Follows the back links of a task's saved stack to the first return address outside the
// scheduler. The result is 0 if the stack cannot be held, the chain breaks, the task's state is 0
// or the step limit is reached.
STACK_WALK_ACCESS unsigned long __get_wchan(task_struct* p)
{
    if (!try_get_task_stack(p))
        return 0;
    unsigned long ret = 0;
    unsigned long sp = p->thread.kernel_sp;
    if (validate_sp_size(sp, p, STACK_FRAME_MIN_SIZE)) {
        for (unsigned count = 0; count <= 16; ++count) {
            sp = *reinterpret_cast<const unsigned long*>(sp);
            if (!validate_sp_size(sp, p, STACK_FRAME_MIN_SIZE) || p->state == 0)
                break;
            // The first frame reached through a back link is passed over without looking at its
            // saved LR.
            if (count > 0) {
                unsigned long ip = reinterpret_cast<const unsigned long*>(sp)[STACK_FRAME_LR_SAVE];
                if (!in_sched_functions(ip)) {
                    ret = ip;
                    break;
                }
            }
        }
    }
    put_task_stack(p);
    return ret;
}

void __show_regs(pt_regs* regs)
{
    printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
    printk("REGS: %px TRAP: %04lx   %s  (%s)\n", static_cast<void*>(regs), regs->trap, print_tainted(), "6.6.159");
    printk("MSR:  %08lx ", regs->msr);
    print_msr_bits(regs->msr);
    pr_cont("  CR: %08lx  XER: %08lx\n", regs->ccr, regs->xer);
    unsigned long trap = regs->trap;
    // The fault-address line stays open; the register rows start new lines.
    bool line_open = false;
    // The first mask ignores bit 0x100 and the low four bits, so 0x200 and 0x300 both match, as
    // does 0x301. Only these traps and alignment print the fault address.
    if ((trap & ~0x10ful) == 0x200 || (trap & ~TRAP_FLAGS) == TRAP_ALIGNMENT) {
        pr_cont("DEAR: %08lx ESR: %08lx ", regs->dar, regs->dsisr);
        line_open = true;
    }
    for (int i = 0; i < 32; ++i) {
        if (i % 8 == 0) {
            if (line_open)
                pr_cont("\nGPR%02d: ", i);
            else
                pr_cont("GPR%02d: ", i);
            line_open = true;
        }
        pr_cont("%08lx ", regs->gpr[i]);
    }
    pr_cont("\n");
    printk("NIP [%08lx] %pS\n", regs->nip, reinterpret_cast<void*>(regs->nip));
    printk("LR [%08lx] %pS\n", regs->link, reinterpret_cast<void*>(regs->link));
}

void show_regs(pt_regs* regs)
{
    show_regs_print_info("");
    __show_regs(regs);
    // The walk starts at the interrupted r1, not at this function's own frame. If r1 is zero,
    // show_stack falls back to its own frame.
    show_stack(current, reinterpret_cast<unsigned long*>(regs->gpr[1]), "");
    if (!user_mode(regs)) {
        printk("Code: ");
        unsigned long pc = regs->nip - code_words_before * 4;
        for (int i = 0; i < code_words; ++i, pc += 4) {
            u32 word;
            // A nonzero return means the word could not be read; a placeholder keeps its position
            // and the dump goes on.
            if (copy_from_kernel_nofault(&word, reinterpret_cast<const void*>(pc), 4))
                pr_cont("XXXXXXXX ");
            else if (pc == regs->nip)
                pr_cont("<%08x> ", word);
            else
                pr_cont("%08x ", word);
        }
        pr_cont("\n");
    }
}

STACK_WALK_ACCESS void show_stack(task_struct* tsk, unsigned long* stack, const char* loglvl)
{
    if (!tsk)
        tsk = current;
    if (!try_get_task_stack(tsk))
        return;
    unsigned long sp = reinterpret_cast<unsigned long>(stack);
    if (!sp)
        sp = tsk == current ? reinterpret_cast<unsigned long>(__builtin_frame_address(0)) : tsk->thread.kernel_sp;

    printk("%sCall Trace:\n", loglvl);
    unsigned long lr = 0;
    bool firstframe = true;
    // The limit ends the walk even if damaged back links form a loop.
    for (unsigned count = 0; count < STACK_WALK_MAX_FRAMES; ++count) {
        if (!validate_sp_size(sp, tsk, STACK_FRAME_MIN_SIZE))
            break;
        auto* frame = reinterpret_cast<unsigned long*>(sp);
        unsigned long newsp = frame[0];
        unsigned long ip = frame[STACK_FRAME_LR_SAVE];
        // A first frame is skipped when its saved LR equals lr, which is the interrupted LR after
        // an exception frame and 0 at the start. Otherwise it is printed as unreliable, since the
        // interrupted function may not have stored its LR there yet.
        if (!firstframe || ip != lr) {
            printk("%s[%08lx] [%08lx] %pS", loglvl, sp, ip, reinterpret_cast<void*>(ip));
            if (firstframe)
                pr_cont(" (unreliable)");
            pr_cont("\n");
        }
        firstframe = false;

        // An exception frame: show the interrupted state.
        if (validate_sp_size(sp, tsk, INT_FRAME_SIZE) &&
            frame[STACK_FRAME_MARKER_WORD] == STACK_FRAME_REGS_MARKER) {
            auto* regs = reinterpret_cast<pt_regs*>(sp + STACK_FRAME_OVERHEAD);
            printk("%s--- interrupt: %lx at %pS\n", loglvl, regs->trap, reinterpret_cast<void*>(regs->nip));
            lr = regs->link;
            // Only a frame with zero MSR and trap that ends exactly at the top of the task's stack
            // counts as empty. It gets the one interrupt line above and no register block.
            bool empty = !regs->msr && !regs->trap &&
                         sp + INT_FRAME_SIZE == reinterpret_cast<unsigned long>(tsk->stack) + THREAD_SIZE;
            if (!empty) {
                __show_regs(regs);
                printk("%s--- interrupt: %lx\n", loglvl, regs->trap);
            }
            // The frame below an exception has the same doubtful LR slot as the walk's first one.
            firstframe = true;
        }
        sp = newsp;
    }
    put_task_stack(tsk);
}

void show_user_instructions(pt_regs* regs)
{
    // Starts 12 words back, so the word at nip is the fifth on the second line, shown in angle
    // brackets.
    unsigned long pc = regs->nip - code_words_before * 4;
    for (int line = 0; line < 2; ++line) {
        char buf[96] = "";
        seq_buf s;
        seq_buf_init(&s, buf, sizeof buf);
        for (int i = 0; i < 8; ++i, pc += 4) {
            u32 word;
            if (copy_from_user_nofault(&word, reinterpret_cast<const void*>(pc), 4))
                seq_buf_printf(&s, "XXXXXXXX ");
            else
                seq_buf_printf(&s, pc == regs->nip ? "<%08x> " : "%08x ", word);
        }
        // A full line takes at most 8 * 9 + 2 = 74 characters, which fits in buf with its
        // terminator.
        if (!seq_buf_has_overflowed(&s))
            pr_info("%s[%d]: code: %s\n", current->comm, current->pid, buf);
    }
}

}  // namespace orvek
