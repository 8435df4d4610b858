/*
 * What the BPF programs of the tests share: the section attribute, the
 * definition record of the "maps" section the test loader reads, and the
 * helpers by number (the helper is called through a pointer holding its
 * number, which the compiler turns into a call instruction). Compiled by
 * clang for the bpfeb and bpfel targets only.
 */
#ifndef ORVEK_TESTS_USER_BPF_PROG_H
#define ORVEK_TESTS_USER_BPF_PROG_H

#include "orvek/bpf_abi.h"

#define SEC(name) __attribute__((section(name), used))

/* One map of the "maps" section: type, key size, value size, capacity,
 * creation flags. */
struct bpf_map_def {
    unsigned int type;
    unsigned int key_size;
    unsigned int value_size;
    unsigned int max_entries;
    unsigned int map_flags;
};

static void* (*bpf_map_lookup_elem)(void* map, const void* key) = (void*)BPF_FUNC_map_lookup_elem;
static long (*bpf_map_update_elem)(void* map, const void* key, const void* value,
                                   unsigned long long flags) = (void*)BPF_FUNC_map_update_elem;
static long (*bpf_map_delete_elem)(void* map, const void* key) = (void*)BPF_FUNC_map_delete_elem;
static unsigned long long (*bpf_ktime_get_ns)(void) = (void*)BPF_FUNC_ktime_get_ns;
static unsigned int (*bpf_get_prandom_u32)(void) = (void*)BPF_FUNC_get_prandom_u32;
static long (*bpf_tail_call)(void* ctx, void* prog_array, unsigned int index) = (void*)BPF_FUNC_tail_call;
static long (*bpf_sys_bpf)(unsigned int cmd, void* attr, unsigned int attr_size) = (void*)BPF_FUNC_sys_bpf;
static long (*bpf_sys_close)(unsigned int fd) = (void*)BPF_FUNC_sys_close;

#endif
