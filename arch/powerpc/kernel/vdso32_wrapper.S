// The vDSO image inside the kernel: the linked image (vdso/), padded with
// zeros to its five pages. It is writable data, since the CPU-feature
// fix-ups patch it at boot.
    .section .data..vdso32, "aw"
    .balign 4096
    .globl vdso32_start
vdso32_start:
    .incbin "vdso32.so"
    // Fails the build when the image has outgrown its pages.
    .org vdso32_start + 5 * 4096
    .globl vdso32_end
vdso32_end:

    .section .note.GNU-stack, "", @progbits
