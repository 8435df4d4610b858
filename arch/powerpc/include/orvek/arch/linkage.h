// Linkage and section placement of kernel code on the board.
#pragma once

// The kernel's named interface has C linkage, so that symbol tables, "%ps",
// WARN reports and modules see the plain names.
#define ORVEK_C_BEGIN extern "C" {
#define ORVEK_C_END }

// Code and data used only during start-up live in sections that are freed
// once the root is mounted.
#define __init [[gnu::section(".init.text"), gnu::cold]]
#define __initdata [[gnu::section(".init.data")]]
#define __initconst [[gnu::section(".init.rodata")]]

// The boot task's stack and record lie in the image's section of the
// initial task.
#define ORVEK_INIT_TASK_DATA [[gnu::section(".data..init_task")]]

// The assembler name of a kernel symbol with C linkage: its plain name.
#define ORVEK_ASM_NAME(plain, mangled) #plain
