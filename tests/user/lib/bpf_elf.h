/*
 * A small loader of BPF object files (ELF64, as clang's bpfeb and bpfel
 * targets write them) for the test programs: it reads an object into its
 * programs, maps and type information, creates the maps, relocates and
 * loads the programs through the bpf() system call.
 *
 * What an object may hold:
 * - programs: the functions of executable sections other than .text; the
 *   section name gives the program type and attach type (bpf_elf_sec_types
 *   lists the names). Functions of .text are subprograms: a program that
 *   calls one gets the whole of .text appended after its own code.
 * - maps: each object of a section "maps" is one map, defined by five
 *   32-bit words (type, key size, value size, capacity, flags); the data
 *   sections .data, .rodata and .bss (and their ".name" children) become
 *   one-entry arrays holding the section (.rodata frozen after it is
 *   filled, and read-only for programs).
 * - relocations: 64-bit immediate loads of a map (R_BPF_64_64 against an
 *   object of "maps") become map-descriptor loads, those of a data
 *   section's object become map-value loads with the object's offset, and
 *   calls of subprograms (R_BPF_64_32) are aimed at the appended .text.
 * - .BTF: loaded with BPF_BTF_LOAD after its data sections' sizes and
 *   variable offsets are filled in from the object; internal maps get their
 *   section's type as value type.
 * - .BTF.ext: the function information, line information and CO-RE
 *   relocations of each program (and of the .text it carries) go with its
 *   load.
 *
 * Only an object in the machine's own byte order can be opened: the
 * board reads bpfeb objects, a little-endian host bpfel ones.
 *
 * Plain C (C11, and C++ through extern "C"), for the board's C library and
 * for host builds alike. Nothing is shared between objects; an object is
 * used by one thread.
 */
#ifndef ORVEK_TESTS_USER_BPF_ELF_H
#define ORVEK_TESTS_USER_BPF_ELF_H

#include <stddef.h>

#include "orvek/bpf_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
using orvek::bpf_insn;
using orvek::bpf_attr;
#else
typedef struct bpf_insn bpf_insn;
typedef union bpf_attr bpf_attr;
#endif

enum {
    BPF_ELF_NAME_MAX = 64,
    BPF_ELF_ERR_MAX = 256,
};

/* The bpf() call the loader makes: the command, the record, its size and
 * the caller's context; the result as bpf() gives it (a negative error
 * number on failure, not -1 and errno). */
typedef long (*bpf_elf_sys_fn)(int cmd, bpf_attr* attr, unsigned int size, void* ctx);

/* What a relocation of one instruction does. */
enum bpf_elf_reloc_kind {
    BPF_ELF_RELOC_MAP = 1,       /* 64-bit load of a map */
    BPF_ELF_RELOC_MAP_VALUE = 2, /* 64-bit load of an address in a data section's map */
    BPF_ELF_RELOC_CALL = 3,      /* call of a subprogram in .text */
    BPF_ELF_RELOC_FUNC = 4,      /* 64-bit load of the address of a function in .text (a callback) */
};

struct bpf_elf_reloc {
    unsigned int insn; /* instruction index in the section */
    int kind;
    int map;           /* index into the object's maps, or -1 */
    unsigned int off;  /* MAP_VALUE: offset in the map's value; CALL, FUNC: target index in .text */
};

struct bpf_elf_map {
    char name[BPF_ELF_NAME_MAX];
    unsigned int type;
    unsigned int key_size;
    unsigned int value_size;
    unsigned int max_entries;
    unsigned int map_flags;
    int internal;            /* a data section: .data, .rodata, .bss */
    const void* init;        /* internal maps: the section's bytes, or none for .bss */
    unsigned int btf_value_type_id;
    int sec;                 /* section index */
    unsigned long sym_value; /* "maps" objects: the definition's offset */
    int fd;                  /* -1 until created */
};

struct bpf_elf_ext_records {
    const void* recs;        /* in the object */
    unsigned int rec_size;
    unsigned int count;
};

struct bpf_elf_prog {
    char name[BPF_ELF_NAME_MAX];
    char sec_name[BPF_ELF_NAME_MAX];
    unsigned int prog_type;
    unsigned int expected_attach_type;
    unsigned int prog_flags;
    int sec;                   /* section index */
    unsigned int sec_off;      /* first instruction's index in the section */
    unsigned int insn_cnt;     /* the program's own instructions */
    const bpf_insn* insns;     /* in the object */
    struct bpf_elf_reloc* relocs;
    unsigned int nr_relocs;
    int calls_text;            /* a relocation calls into .text */
    /* After bpf_elf_relocate: the instructions to load (own code, then
     * .text when called) and the type information that goes with them. */
    bpf_insn* loaded;
    unsigned int loaded_cnt;
    void* func_info;           /* 8-byte records */
    unsigned int func_info_cnt;
    void* line_info;           /* 16-byte records */
    unsigned int line_info_cnt;
    void* core_relos;          /* 16-byte records, insn_off in bytes */
    unsigned int core_relo_cnt;
    int fd;                    /* -1 until loaded */
};

struct bpf_elf_obj {
    void* image;               /* the object's bytes (owned) */
    size_t size;
    char err[BPF_ELF_ERR_MAX]; /* the reason of the last failure */
    struct bpf_elf_prog* progs;
    unsigned int nr_progs;
    struct bpf_elf_map* maps;
    unsigned int nr_maps;
    void* btf;                 /* .BTF, filled in (owned), or none */
    unsigned int btf_size;
    int btf_fd;                /* -1 when none was loaded */
    const void* btf_ext;       /* .BTF.ext in the object, or none */
    unsigned int btf_ext_size;
    /* The .text subprograms and their relocations. */
    int text_sec;
    const bpf_insn* text;
    unsigned int text_cnt;
    struct bpf_elf_reloc* text_relocs;
    unsigned int nr_text_relocs;
    /* Private: the symbol and section tables. */
    const void* shdrs;
    unsigned int shnum;
    const void* syms;
    unsigned int nsyms;
    const char* strtab;
    const char* shstrtab;
};

/* Opens an object held in memory (copied) or in a file: 0, or -1 with
 * obj->err saying why. */
int bpf_elf_open_mem(struct bpf_elf_obj* obj, const void* data, size_t size);
int bpf_elf_open_file(struct bpf_elf_obj* obj, const char* path);
/* Frees the object; descriptors it created are closed by the caller's
 * close function (close_fd may be none). */
void bpf_elf_close(struct bpf_elf_obj* obj, void (*close_fd)(int fd, void* ctx), void* ctx);

/* The program or map of that name, or none. */
struct bpf_elf_prog* bpf_elf_find_prog(struct bpf_elf_obj* obj, const char* name);
struct bpf_elf_map* bpf_elf_find_map(struct bpf_elf_obj* obj, const char* name);

/* The program and attach type of a section name: 0, or -1 when the name
 * names no type. */
int bpf_elf_sec_types(const char* sec_name, unsigned int* prog_type, unsigned int* attach_type,
                      unsigned int* prog_flags);

/* Builds every program's instructions and type information, with map
 * loads aimed at each map's descriptor (create the maps first). 0 or -1. */
int bpf_elf_relocate(struct bpf_elf_obj* obj);

/* Loads the object's BTF (when there is one), creates its maps (filling
 * the data sections), relocates and loads every program. A failing step
 * stops with -1 and the reason, bpf()'s error and, for a program, the
 * first line of the verifier log in obj->err. With no_btf the BTF is not
 * loaded and no type information goes with the programs. */
int bpf_elf_load(struct bpf_elf_obj* obj, bpf_elf_sys_fn sys, void* ctx, int no_btf);

/* The steps of bpf_elf_load, for tests that take them one at a time. */
int bpf_elf_load_btf(struct bpf_elf_obj* obj, bpf_elf_sys_fn sys, void* ctx);
int bpf_elf_create_maps(struct bpf_elf_obj* obj, bpf_elf_sys_fn sys, void* ctx);
/* Loads one relocated program; log (log_size bytes, may be none) receives
 * the verifier's log at level log_level. */
int bpf_elf_load_prog(struct bpf_elf_obj* obj, struct bpf_elf_prog* prog, bpf_elf_sys_fn sys, void* ctx,
                      char* log, unsigned int log_size, unsigned int log_level);

#ifdef __cplusplus
}
#endif

#endif
