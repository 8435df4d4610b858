/*
 * raw_copy_from_user and raw_copy_to_user: __copy_tofrom_user with the
 * user-access window open around it.
 */
#include <orvek/arch/ppc_asm.h>
#include <orvek/arch/reg_booke.h>
#include <generated/asm-offsets.h>

#include "../kernel/head_booke.h"

    .text

/*
 * r3 = destination, r4 = source, r5 = length; returns the bytes not copied
 * in r3, as __copy_tofrom_user does. Where the board guards user memory the
 * window opens with the task's PID and closes with PID 0; the feature
 * fix-ups make the branch to it a no-op on a board that does not, which
 * leaves the tail call. Which one runs is thus decided once at boot, as for
 * the system-call entry's PID switch, instead of a look-up of the CPU's
 * features on every copy.
 */
_GLOBAL(raw_copy_from_user)
_GLOBAL(raw_copy_to_user)
BEGIN_MMU_FTR_SECTION
    b .Lwindowed
END_MMU_FTR_SECTION_IFSET(ASM_MMU_FTR_KUAP)
    b __copy_tofrom_user
.Lwindowed:
    stwu r1, -16(r1)
    mflr r0
    lwz r9, TASK_THREAD + THREAD_USER_PID(r2)
    stw r0, 20(r1)
    mtspr SPRN_PID0, r9
    isync
    bl __copy_tofrom_user
    li r9, 0
    mtspr SPRN_PID0, r9
    isync
    lwz r0, 20(r1)
    addi r1, r1, 16
    mtlr r0
    blr
_ASM_END(raw_copy_from_user)
_ASM_END(raw_copy_to_user)

    .section .note.GNU-stack, "", @progbits
