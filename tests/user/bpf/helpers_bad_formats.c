/* Formats of bpf_snprintf that the program checker refuses at load time
 * ("Invalid format string"), each in a program of its own, and one it
 * accepts, for bpf_helpers_check.c. */
#include "bpf_prog.h"

static long (*bpf_snprintf)(char* out, unsigned int out_size, const char* fmt, const unsigned long long* data,
                            unsigned int data_len) = (void*)BPF_FUNC_snprintf;

char out[64];
unsigned long long args[2];

#define FORMAT_PROG(name, f, len)                                                                          \
    const char fmt_##name[] = f;                                                                           \
    SEC("syscall.s") int name(void* ctx) { return bpf_snprintf(out, sizeof out, fmt_##name, args, len); }

FORMAT_PROG(accepted, "%-08lld|%s.", 16)
FORMAT_PROG(precision, "%5.2d", 8)
FORMAT_PROG(too_few, "%d %d", 8)
FORMAT_PROG(letter_after_s, "%sx", 8)
FORMAT_PROG(unknown_conversion, "%n", 8)
FORMAT_PROG(unknown_pointer, "%pA", 8)
FORMAT_PROG(control_byte, "a\001b", 0)
