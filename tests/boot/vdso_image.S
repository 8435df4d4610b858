// The vDSO image as a process sees it, for vdso_calls.c: two pages of data
// ("[vvar]") on a 64 KB boundary, then the linked image, padded to its five
// pages. The program is linked with -N, so the image is writable and
// executable where it lies.
    .section .data.vdso, "aw"
    .balign 65536
    .globl vdso_vvar
vdso_vvar:
    .space 8192
    .globl vdso_image
vdso_image:
    .incbin "vdso32.so"
    .org vdso_image + 5 * 4096

// long call_vdso(fn, a, b, unsigned *cr) and the same returning r3:r4 as
// one 64-bit value: calls fn(a, b) and stores the condition register it
// returned with.
    .text
    .globl call_vdso
    .globl call_vdso64
call_vdso:
call_vdso64:
    mflr    0
    stw     0, 4(1)
    stwu    1, -16(1)
    stw     6, 8(1)
    mtctr   3
    mr      3, 4
    mr      4, 5
    bctrl
    mfcr    0
    lwz     6, 8(1)
    stw     0, 0(6)
    addi    1, 1, 16
    lwz     0, 4(1)
    mtlr    0
    blr

    .section .note.GNU-stack, "", @progbits
