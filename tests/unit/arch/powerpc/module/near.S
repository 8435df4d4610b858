# Every relocation type within reach: the test relocates this object at the
# addresses near.lds gives and compares the result with the cross linker's.
    .section .text,"ax"
    .globl entry
entry:
    bl near_fn
    lis 3, data_sym@ha
    addi 3, 3, data_sym@l
    lis 4, data_sym@h
    ori 4, 4, data_sym@l
    bl local_fn
    blr
local_fn:
    blr

    .section .init.text,"ax"
    bl near_fn
    bl entry

    .section .data,"aw"
    .balign 4
    .long data_sym + 4
    .long near_fn - .
    .short data_sym@l
    .short data_sym@ha
    .short data_sym@h
    .short 0x1234
    .long entry
