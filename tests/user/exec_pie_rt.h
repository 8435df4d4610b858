/*
 * The run-time of the freestanding position-independent stages of the exec
 * chain (the board's C library is built for fixed addresses only): the entry
 * point, which applies the program's relative relocations for the address
 * it was loaded at, system calls, and the few string helpers they need.
 *
 * _start computes the load base (the ELF header is linked at 0 and mapped
 * first) and the address of the dynamic section by position-relative
 * offsets, relocates, and calls pie_main (base, initial stack pointer).
 * When pie_main returns an address, the stack pointer is put back as the
 * kernel left it and control jumps there (the interpreter hands over to its
 * program that way).
 */
#ifndef EXEC_PIE_RT_H
#define EXEC_PIE_RT_H

#include <elf.h>
#include <sys/syscall.h>

unsigned long pie_main(unsigned long base, unsigned long *sp);
void pie_relocate(unsigned long base, const unsigned long *dyn);

__asm__(
    "    .text\n"
    "    .globl _start\n"
    "    .type _start,@function\n"
    "_start:\n"
    "    mr 31, 1\n"
    "    bl 1f\n"
    "    .long __ehdr_start - .\n"
    "    .long _DYNAMIC - .\n"
    "1:  mflr 4\n"
    "    lwz 5, 0(4)\n"
    "    add 30, 4, 5\n"
    "    lwz 6, 4(4)\n"
    "    add 4, 4, 6\n"
    "    addi 4, 4, 4\n"
    "    mr 3, 30\n"
    "    clrrwi 1, 1, 4\n"
    "    li 0, 0\n"
    "    stwu 1, -32(1)\n"
    "    stw 0, 0(1)\n"
    "    bl pie_relocate\n"
    "    mr 3, 30\n"
    "    mr 4, 31\n"
    "    bl pie_main\n"
    "    mtctr 3\n"
    "    mr 1, 31\n"
    "    li 3, 0\n"
    "    bctr\n"
    "    .size _start, . - _start\n");

/* Runs before anything that needs an absolute address: no global data. */
void pie_relocate(unsigned long base, const unsigned long *dyn)
{
    unsigned long rela = 0, relasz = 0;
    for (; dyn[0] != DT_NULL; dyn += 2) {
        if (dyn[0] == DT_RELA)
            rela = dyn[1];
        else if (dyn[0] == DT_RELASZ)
            relasz = dyn[1];
    }
    const unsigned long *r = (const unsigned long *)(base + rela);
    for (unsigned long i = 0; i < relasz / 12; i++, r += 3) {
        if ((r[1] & 0xff) == R_PPC_RELATIVE)
            *(unsigned long *)(base + r[0]) = base + r[2];
    }
}

static long sys3(long n, long a, long b, long c)
{
    register long r0 __asm__("r0") = n;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
                     :
                     : "memory", "cr0", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr");
    return r3;
}

static __attribute__((noreturn)) void pie_exit(int code)
{
    for (;;)
        sys3(SYS_exit_group, code, 0, 0);
}

static inline int pie_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static inline unsigned long *pie_auxv(char **envp)
{
    while (*envp)
        envp++;
    return (unsigned long *)(envp + 1);
}

static inline int pie_aux(unsigned long *auxv, unsigned long t, unsigned long *val)
{
    for (; auxv[0] != AT_NULL; auxv += 2) {
        if (auxv[0] == t) {
            *val = auxv[1];
            return 1;
        }
    }
    return 0;
}

static int pie_failed;

static inline void pie_check(int n, int ok)
{
    if (!ok && !pie_failed)
        pie_failed = n;
}

static inline unsigned long pie_hex(const char **p)
{
    unsigned long v = 0;
    while (**p == ' ')
        (*p)++;
    for (;; (*p)++) {
        char c = **p;
        if (c >= '0' && c <= '9')
            v = v * 16 + (unsigned long)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + (unsigned long)(c - 'a' + 10);
        else
            return v;
    }
}

/* The line "NAME type entry phdr phnum align" of /exec-expect, as exec_stage.h reads it. */
static inline int pie_expect(const char *name, unsigned long out[5])
{
    static char buf[4096];
    long fd = sys3(SYS_open, (long)"/exec-expect", 0, 0);
    if (fd < 0)
        return 0;
    long n = sys3(SYS_read, fd, (long)buf, sizeof buf - 1);
    sys3(SYS_close, fd, 0, 0);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    for (const char *line = buf; *line;) {
        const char *a = line, *b = name;
        while (*b && *a == *b)
            a++, b++;
        if (!*b && *a == ' ') {
            for (int i = 0; i < 5; i++)
                out[i] = pie_hex(&a);
            return 1;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return 0;
}

#endif
