/* Plain types and the section mark of the interpreter tests' programs. */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;

#define SEC(name) __attribute__((section(name), used))

/* The context: results in the first 72 bytes, inputs from byte 80. */
#define IN(ctx, k) (((u64*)(ctx))[10 + (k)])
#define OUT(ctx, k) (((u64*)(ctx))[k])
