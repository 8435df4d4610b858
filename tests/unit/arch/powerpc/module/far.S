# Calls out of branch reach: 100 to one target with one addend, one with
# another addend, one to a second target, one within reach, and one from
# init code.
    .section .text,"ax"
    .globl calls
calls:
    .rept 100
    bl far_fn
    .endr
    bl far_fn + 8
    bl far_other
    bl near_fn
    blr

    .section .init.text,"ax"
    bl far_fn

    .section .plt,"ax",@nobits
    .section .init.plt,"ax",@nobits
