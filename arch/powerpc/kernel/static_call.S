/*
 * The trampoline of the get-irq static call: eight words, of which word 0 is
 * patched to a direct branch to the target, a no-op falling into the
 * indirect call through word 7, a return (no target), or (as built) a
 * branch to words 5-6, which return 0.
 */
#include <orvek/arch/ppc_asm.h>

    .section ".text", "ax"
    .balign 32
_GLOBAL(__SCT__ppc_get_irq)
    b 1f
    lis r12, (__SCT__ppc_get_irq + 28)@ha
    lwz r12, (__SCT__ppc_get_irq + 28)@l(r12)
    mtctr r12
    bctr
1:  li r3, 0
    blr
    .long 0
_ASM_END(__SCT__ppc_get_irq)

    .section .note.GNU-stack, "", @progbits
