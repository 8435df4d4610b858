/*
 * The BPF object loader of the test programs (see bpf_elf.h): the ELF64
 * reader, the maps and programs an object defines, its relocations, the
 * filling-in of its BTF, the split of .BTF.ext by program, and the bpf()
 * commands that create and load them.
 */
#include "bpf_elf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef __cplusplus
using namespace orvek;
#endif

/* ---- ELF64 records (the object format's own layout) ---------------------------------------- */

enum {
    EI_NIDENT_ = 16,
    ELFCLASS64_ = 2,
    ELFDATA2LSB_ = 1,
    ELFDATA2MSB_ = 2,
    EM_BPF_ = 247,
    SHT_PROGBITS_ = 1,
    SHT_SYMTAB_ = 2,
    SHT_NOBITS_ = 8,
    SHT_REL_ = 9,
    SHF_EXECINSTR_ = 0x4,
    STT_OBJECT_ = 1,
    STT_FUNC_ = 2,
    STT_SECTION_ = 3,
    SHN_LORESERVE_ = 0xff00,
    R_BPF_64_64_ = 1,
    R_BPF_64_32_ = 10,
};

// The ELF structs here are laid over the image by pointer casts instead of being decoded field by
// field, so field order and widths must stay those of the ELF64 format. No byte swapping is done;
// read_headers() refuses an object of the other byte order.
struct elf64_ehdr {
    unsigned char e_ident[EI_NIDENT_];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};

struct elf64_shdr {
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    // For a symbol table this is the index of its string table; read_symbols() follows it to find
    // the names.
    uint32_t sh_link;
    // For a relocation section this is the index of the section its entries patch, which is how
    // read_relocs() tells code relocations from those of type information.
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};

struct elf64_sym {
    uint32_t st_name;
    // The low four bits hold the symbol type (STT_*), the high four the binding, hence the & 0xf
    // wherever a type is tested.
    unsigned char st_info;
    unsigned char st_other;
    uint16_t st_shndx;
    // In a relocatable object this is a byte offset within section st_shndx, so an instruction
    // index is st_value / 8.
    uint64_t st_value;
    uint64_t st_size;
};

struct elf64_rel {
    uint64_t r_offset;
    // The high 32 bits are the symbol index and the low 32 bits the relocation type.
    uint64_t r_info;
};

// The sizes are also the strides used by shdr(), sym() and the loop over relocations, so padding
// in any of these structs would shift every record after the first.
_Static_assert(sizeof(struct elf64_ehdr) == 64, "ELF64 header");
_Static_assert(sizeof(struct elf64_shdr) == 64, "ELF64 section header");
_Static_assert(sizeof(struct elf64_sym) == 24, "ELF64 symbol");
_Static_assert(sizeof(struct elf64_rel) == 16, "ELF64 relocation");

/* ---- Small helpers ---------------------------------------------------------------------- */

static int fail(struct bpf_elf_obj* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Records the reason in obj->err, cut to the buffer's size, and returns -1 so that a caller can
// write "return fail(...)". A later failure on the same object overwrites the text.
static int fail(struct bpf_elf_obj* obj, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(obj->err, sizeof(obj->err), fmt, ap);
    va_end(ap);
    return -1;
}

static int machine_is_big_endian(void)
{
    // The 16-bit value 1 is stored as 01 00 on a little-endian machine and 00 01 on a big-endian
    // one, so a first byte of 0 means big endian.
    const uint16_t one = 1;
    return *(const unsigned char*)&one == 0;
}

// There is no range check: i must be below obj->shnum. Indexes taken from the file (sh_link,
// sh_info, st_shndx, e_shstrndx) have to be compared with it first.
static const struct elf64_shdr* shdr(const struct bpf_elf_obj* obj, unsigned int i)
{
    return (const struct elf64_shdr*)obj->shdrs + i;
}

static const struct elf64_sym* sym(const struct bpf_elf_obj* obj, unsigned int i)
{
    return (const struct elf64_sym*)obj->syms + i;
}

static const char* sec_name(const struct bpf_elf_obj* obj, unsigned int i)
{
    return obj->shstrtab + shdr(obj, i)->sh_name;
}

// The pointer may be read for sh_size bytes only for sections that occupy file space;
// read_headers() does not check the extent of SHT_NOBITS sections, so their data must not be
// touched.
static const void* sec_data(const struct bpf_elf_obj* obj, unsigned int i)
{
    return (const char*)obj->image + shdr(obj, i)->sh_offset;
}

// dst must have room for BPF_ELF_NAME_MAX bytes. A longer name is cut and still terminated, and
// later lookups by name compare against the cut form.
static void copy_name(char* dst, const char* src)
{
    snprintf(dst, BPF_ELF_NAME_MAX, "%s", src);
}

/* The bytes [off, off + len) lie inside the image. */
static int in_image(const struct bpf_elf_obj* obj, uint64_t off, uint64_t len)
{
    // Written as a subtraction because off + len could wrap around in 64 bits. With size 100, off
    // 90 and len 20, the first test holds and 20 <= 10 fails, so the range is refused; the first
    // test also keeps size - off from going below zero.
    return off <= obj->size && len <= obj->size - off;
}

static int is_data_sec(const char* name)
{
    static const char* const prefixes[] = {".data", ".rodata", ".bss"};
    for (unsigned int i = 0; i < 3; i++) {
        size_t n = strlen(prefixes[i]);
        // The character after the prefix must end the name or start a suffix: ".rodata.str1.1"
        // matches ".rodata", while ".database" does not match ".data".
        if (!strncmp(name, prefixes[i], n) && (name[n] == 0 || name[n] == '.'))
            return 1;
    }
    return 0;
}

/* ---- Section names and program types ------------------------------------------------------ */

struct sec_def {
    const char* name;
    unsigned int prog_type;
    unsigned int attach_type;
    unsigned int prog_flags;
};

/* Longer names first: a section matches the first entry that is its whole
 * name or its name up to a "/". */
static const struct sec_def sec_defs[] = {
    {"tcx/ingress", BPF_PROG_TYPE_SCHED_CLS, BPF_TCX_INGRESS, 0},
    {"tcx/egress", BPF_PROG_TYPE_SCHED_CLS, BPF_TCX_EGRESS, 0},
    {"xdp.frags", BPF_PROG_TYPE_XDP, 0, BPF_F_XDP_HAS_FRAGS},
    {"xdp/devmap", BPF_PROG_TYPE_XDP, BPF_XDP_DEVMAP, 0},
    {"xdp/cpumap", BPF_PROG_TYPE_XDP, BPF_XDP_CPUMAP, 0},
    {"sk_skb/stream_parser", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_STREAM_PARSER, 0},
    {"sk_skb/stream_verdict", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_STREAM_VERDICT, 0},
    {"sk_skb/verdict", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT, 0},
    {"sk_reuseport/migrate", BPF_PROG_TYPE_SK_REUSEPORT, BPF_SK_REUSEPORT_SELECT_OR_MIGRATE, 0},
    {"syscall.s", BPF_PROG_TYPE_SYSCALL, 0, BPF_F_SLEEPABLE},
    {"socket", BPF_PROG_TYPE_SOCKET_FILTER, 0, 0},
    {"tc", BPF_PROG_TYPE_SCHED_CLS, 0, 0},
    {"classifier", BPF_PROG_TYPE_SCHED_CLS, 0, 0},
    {"action", BPF_PROG_TYPE_SCHED_ACT, 0, 0},
    {"xdp", BPF_PROG_TYPE_XDP, 0, 0},
    {"lwt_in", BPF_PROG_TYPE_LWT_IN, 0, 0},
    {"lwt_out", BPF_PROG_TYPE_LWT_OUT, 0, 0},
    {"lwt_xmit", BPF_PROG_TYPE_LWT_XMIT, 0, 0},
    {"lwt_seg6local", BPF_PROG_TYPE_LWT_SEG6LOCAL, 0, 0},
    {"sockops", BPF_PROG_TYPE_SOCK_OPS, BPF_SOCK_OPS, 0},
    {"sk_skb", BPF_PROG_TYPE_SK_SKB, 0, 0},
    {"sk_msg", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT, 0},
    {"sk_reuseport", BPF_PROG_TYPE_SK_REUSEPORT, BPF_SK_REUSEPORT_SELECT, 0},
    {"flow_dissector", BPF_PROG_TYPE_FLOW_DISSECTOR, BPF_FLOW_DISSECTOR, 0},
    {"struct_ops", BPF_PROG_TYPE_STRUCT_OPS, 0, 0},
    {"freplace", BPF_PROG_TYPE_EXT, 0, 0},
    {"sk_lookup", BPF_PROG_TYPE_SK_LOOKUP, BPF_SK_LOOKUP, 0},
    {"syscall", BPF_PROG_TYPE_SYSCALL, 0, 0},
    {"netfilter", BPF_PROG_TYPE_NETFILTER, BPF_NETFILTER, 0},
    /* Types this build has no implementation of, for refusal tests. */
    {"iter", 26, BPF_TRACE_ITER, 0},
    {"fentry", 26, BPF_TRACE_FENTRY, 0},
    {"fexit", 26, BPF_TRACE_FEXIT, 0},
    {"fmod_ret", 26, BPF_MODIFY_RETURN, 0},
    {"lsm", 29, BPF_LSM_MAC, 0},
};

// Returns the values of the first matching table row, or -1 with the outputs untouched.
// "xdp/devmap" must therefore stand before "xdp", which would match it too through the slash.
int bpf_elf_sec_types(const char* name, unsigned int* prog_type, unsigned int* attach_type, unsigned int* prog_flags)
{
    for (unsigned int i = 0; i < sizeof(sec_defs) / sizeof(sec_defs[0]); i++) {
        size_t n = strlen(sec_defs[i].name);
        // The name has to end, or go on with "/", right after the matched part. "xdp/main" gives
        // the "xdp" row; "tcx/ingress" cannot match "tc", since the next character is "x".
        if (strncmp(name, sec_defs[i].name, n) || (name[n] && name[n] != '/'))
            continue;
        *prog_type = sec_defs[i].prog_type;
        *attach_type = sec_defs[i].attach_type;
        *prog_flags = sec_defs[i].prog_flags;
        return 0;
    }
    return -1;
}

/* ---- Reading the object -------------------------------------------------------------------- */

static int read_headers(struct bpf_elf_obj* obj)
{
    const struct elf64_ehdr* eh = (const struct elf64_ehdr*)obj->image;
    // The size test comes first so that a file shorter than the header is refused before any of
    // its fields is read.
    if (obj->size < sizeof(*eh) || memcmp(eh->e_ident, "\177ELF", 4))
        return fail(obj, "not an ELF file");
    if (eh->e_ident[4] != ELFCLASS64_)
        return fail(obj, "not a 64-bit ELF file");
    if (eh->e_ident[5] != (machine_is_big_endian() ? ELFDATA2MSB_ : ELFDATA2LSB_))
        return fail(obj, "the object's byte order is not the machine's");
    if (eh->e_machine != EM_BPF_)
        return fail(obj, "not a BPF object (machine %u)", eh->e_machine);
    // The product is formed in 64 bits and the table must start on an 8-byte boundary, because
    // shdr() reads the headers in place. The e_shstrndx test also refuses an object with no
    // sections at all, as no index is below 0.
    if (eh->e_shentsize != sizeof(struct elf64_shdr) ||
        !in_image(obj, eh->e_shoff, (uint64_t)eh->e_shnum * sizeof(struct elf64_shdr)) ||
        eh->e_shoff % 8 || eh->e_shstrndx >= eh->e_shnum)
        return fail(obj, "bad section header table");
    obj->shdrs = (const char*)obj->image + eh->e_shoff;
    obj->shnum = eh->e_shnum;
    // After this loop sec_data() can be used with sh_size for every section that has file
    // contents, and the later readers rely on it without repeating the check. SHT_NOBITS sections
    // are exempt: their size takes no room in the file.
    for (unsigned int i = 0; i < obj->shnum; i++) {
        const struct elf64_shdr* s = shdr(obj, i);
        if (s->sh_type != SHT_NOBITS_ && !in_image(obj, s->sh_offset, s->sh_size))
            return fail(obj, "section %u lies outside the file", i);
    }
    const struct elf64_shdr* strs = shdr(obj, eh->e_shstrndx);
    // With a zero as its last byte, any offset inside the table yields a terminated string. The
    // loop below then only has to check that each sh_name is inside.
    if (!strs->sh_size || ((const char*)obj->image)[strs->sh_offset + strs->sh_size - 1])
        return fail(obj, "bad section name table");
    obj->shstrtab = (const char*)sec_data(obj, eh->e_shstrndx);
    for (unsigned int i = 0; i < obj->shnum; i++)
        if (shdr(obj, i)->sh_name >= strs->sh_size)
            return fail(obj, "section %u has a bad name", i);
    return 0;
}

static int read_symbols(struct bpf_elf_obj* obj)
{
    // The first symbol table found is the one used, and an object without any is refused, since
    // maps, programs and relocation targets are all found through symbols.
    for (unsigned int i = 0; i < obj->shnum; i++) {
        const struct elf64_shdr* s = shdr(obj, i);
        if (s->sh_type != SHT_SYMTAB_)
            continue;
        if (s->sh_entsize != sizeof(struct elf64_sym) || s->sh_offset % 8 || s->sh_link >= obj->shnum)
            return fail(obj, "bad symbol table");
        const struct elf64_shdr* str = shdr(obj, s->sh_link);
        // Same reasoning as for section names: a final zero byte plus an in-range st_name makes
        // every symbol name a terminated string.
        if (!str->sh_size || ((const char*)obj->image)[str->sh_offset + str->sh_size - 1])
            return fail(obj, "bad symbol name table");
        obj->syms = sec_data(obj, i);
        obj->nsyms = (unsigned int)(s->sh_size / sizeof(struct elf64_sym));
        obj->strtab = (const char*)sec_data(obj, s->sh_link);
        for (unsigned int k = 0; k < obj->nsyms; k++)
            if (sym(obj, k)->st_name >= str->sh_size)
                return fail(obj, "symbol %u has a bad name", k);
        return 0;
    }
    return fail(obj, "no symbol table");
}

static const char* sym_name(const struct bpf_elf_obj* obj, const struct elf64_sym* s)
{
    // Section symbols usually have an empty name of their own, so the name of the section they
    // stand for is used. Other symbols, and section symbols with a reserved index beyond the
    // table, use the string table.
    if ((s->st_info & 0xf) == STT_SECTION_ && s->st_shndx < obj->shnum)
        return sec_name(obj, s->st_shndx);
    return obj->strtab + s->st_name;
}

// Appends a copy of *m. The array may move on each call, so maps are referred to by index, as
// relocations do, and not by pointer while the object is being read. If realloc fails the old
// array stays in obj and bpf_elf_close() still frees it.
static int add_map(struct bpf_elf_obj* obj, struct bpf_elf_map* m)
{
    struct bpf_elf_map* maps = (struct bpf_elf_map*)realloc(obj->maps, (obj->nr_maps + 1) * sizeof(*maps));
    if (!maps)
        return fail(obj, "out of memory");
    obj->maps = maps;
    // Marks the map as not created, so that bpf_elf_close() does not close descriptor 0 for it.
    m->fd = -1;
    obj->maps[obj->nr_maps++] = *m;
    return 0;
}

// Collects maps from two sources: each named symbol of a "maps" section is one definition, and
// each non-empty data section becomes one internal array map holding the whole section. Symbols
// must have been read already.
static int read_maps(struct bpf_elf_obj* obj)
{
    for (unsigned int i = 0; i < obj->shnum; i++) {
        const struct elf64_shdr* s = shdr(obj, i);
        const char* name = sec_name(obj, i);
        if (!strcmp(name, "maps")) {
            for (unsigned int k = 0; k < obj->nsyms; k++) {
                const struct elf64_sym* y = sym(obj, k);
                if (y->st_shndx != i || (y->st_info & 0xf) == STT_SECTION_ || !*sym_name(obj, y))
                    continue;
                // A definition is at least five 32-bit words, 20 bytes. A longer one is accepted
                // and its further bytes are ignored. The extent is tested by subtraction so that a
                // huge st_value or st_size cannot wrap.
                if (y->st_size < 20 || y->st_value > s->sh_size || y->st_size > s->sh_size - y->st_value ||
                    s->sh_type == SHT_NOBITS_)
                    return fail(obj, "map %s: bad definition", sym_name(obj, y));
                const uint32_t* def = (const uint32_t*)((const char*)sec_data(obj, i) + y->st_value);
                struct bpf_elf_map m;
                memset(&m, 0, sizeof(m));
                copy_name(m.name, sym_name(obj, y));
                m.type = def[0];
                m.key_size = def[1];
                m.value_size = def[2];
                m.max_entries = def[3];
                m.map_flags = def[4];
                m.sec = (int)i;
                // Kept so that map_of_sym() can tell the definitions in this section apart by
                // their offset.
                m.sym_value = (unsigned long)y->st_value;
                if (add_map(obj, &m))
                    return -1;
            }
        } else if (is_data_sec(name) && s->sh_size && !(s->sh_flags & SHF_EXECINSTR_)) {
            // Besides fitting value_size, this bound keeps every offset into the section within
            // the signed immediate that apply() writes.
            if (s->sh_size > 0x7fffffff)
                return fail(obj, "section %s is too large", name);
            struct bpf_elf_map m;
            memset(&m, 0, sizeof(m));
            copy_name(m.name, name);
            // One entry whose value is the section's bytes: a variable at offset 16 of .data is
            // byte 16 of the value under key 0.
            m.type = BPF_MAP_TYPE_ARRAY;
            m.key_size = 4;
            m.value_size = (unsigned int)s->sh_size;
            m.max_entries = 1;
            m.internal = 1;
            // Points into the object's image rather than at a copy, so the image must live until
            // bpf_elf_create_maps() has written it. A section without file contents has no initial
            // value, and a new array map already reads as zeros.
            m.init = s->sh_type == SHT_NOBITS_ ? NULL : sec_data(obj, i);
            // Matches suffixed sections such as ".rodata.str1.1" as well. The flag later also
            // decides whether bpf_elf_create_maps() freezes the map.
            if (!strncmp(name, ".rodata", 7))
                m.map_flags = BPF_F_RDONLY_PROG;
            m.sec = (int)i;
            if (add_map(obj, &m))
                return -1;
        }
    }
    return 0;
}

// off and size are in bytes from the start of the section; the stored sec_off and insn_cnt are in
// 8-byte instructions. A program at byte 80 of length 160 gets sec_off 10 and insn_cnt 20. An
// empty or partial extent, or one past the section's end, is refused.
static int add_prog(struct bpf_elf_obj* obj, unsigned int sec, const char* name, uint64_t off, uint64_t size)
{
    const struct elf64_shdr* s = shdr(obj, sec);
    if (off % 8 || size % 8 || !size || off > s->sh_size || size > s->sh_size - off)
        return fail(obj, "program %s: bad extent", name);
    struct bpf_elf_prog* progs =
        (struct bpf_elf_prog*)realloc(obj->progs, (obj->nr_progs + 1) * sizeof(*progs));
    if (!progs)
        return fail(obj, "out of memory");
    obj->progs = progs;
    struct bpf_elf_prog* p = &obj->progs[obj->nr_progs];
    memset(p, 0, sizeof(*p));
    copy_name(p->name, name);
    copy_name(p->sec_name, sec_name(obj, sec));
    if (bpf_elf_sec_types(p->sec_name, &p->prog_type, &p->expected_attach_type, &p->prog_flags))
        return fail(obj, "program %s: section %s names no program type", name, p->sec_name);
    p->sec = (int)sec;
    p->sec_off = (unsigned int)(off / 8);
    p->insn_cnt = (unsigned int)(size / 8);
    // The original instructions stay in the image and are only read; relocation works on a copy in
    // p->loaded.
    p->insns = (const bpf_insn*)sec_data(obj, sec) + p->sec_off;
    p->fd = -1;
    // Counted only once it is complete, so a failure above leaves no half-filled entry for
    // bpf_elf_close() to walk.
    obj->nr_progs++;
    return 0;
}

static int read_progs(struct bpf_elf_obj* obj)
{
    // -1 stands for no .text. Section indexes are 16-bit and unsigned, so no symbol's st_shndx
    // compares equal to it.
    obj->text_sec = -1;
    for (unsigned int i = 0; i < obj->shnum; i++) {
        const struct elf64_shdr* s = shdr(obj, i);
        if (s->sh_type != SHT_PROGBITS_ || !(s->sh_flags & SHF_EXECINSTR_) || !s->sh_size)
            continue;
        if (s->sh_offset % 8 || s->sh_size % 8)
            return fail(obj, "section %s is not whole instructions", sec_name(obj, i));
        // .text makes no program of its own. Its functions are subprograms, and each program that
        // calls them gets its own copy when it is relocated.
        if (!strcmp(sec_name(obj, i), ".text")) {
            obj->text_sec = (int)i;
            obj->text = (const bpf_insn*)sec_data(obj, i);
            obj->text_cnt = (unsigned int)(s->sh_size / 8);
            continue;
        }
        // Lets the code below see whether any function symbol produced a program for this section.
        unsigned int before = obj->nr_progs;
        for (unsigned int k = 0; k < obj->nsyms; k++) {
            const struct elf64_sym* y = sym(obj, k);
            if (y->st_shndx == i && (y->st_info & 0xf) == STT_FUNC_ &&
                add_prog(obj, i, sym_name(obj, y), y->st_value, y->st_size))
                return -1;
        }
        // A section without function symbols becomes a single program that spans it and bears the
        // section's name.
        if (obj->nr_progs == before && add_prog(obj, i, sec_name(obj, i), 0, s->sh_size))
            return -1;
    }
    return 0;
}

/* The map defined by a symbol of "maps" or a data section: its index, or -1. */
static int map_of_sym(const struct bpf_elf_obj* obj, const struct elf64_sym* y)
{
    for (unsigned int m = 0; m < obj->nr_maps; m++) {
        const struct bpf_elf_map* map = &obj->maps[m];
        if (map->sec != (int)y->st_shndx)
            continue;
        // An internal map is its whole section, so any symbol there belongs to it, the section
        // symbol included. In "maps" the symbol's offset must be exactly that of a definition.
        if (map->internal || map->sym_value == y->st_value)
            return (int)m;
    }
    return -1;
}

// Serves both the per-program lists and the .text list, so it takes the addresses of the list and
// its count. On failure the old list is kept and still owned by the object.
static int add_reloc(struct bpf_elf_obj* obj, struct bpf_elf_reloc** list, unsigned int* n,
                     const struct bpf_elf_reloc* r)
{
    struct bpf_elf_reloc* l = (struct bpf_elf_reloc*)realloc(*list, (*n + 1) * sizeof(*l));
    if (!l)
        return fail(obj, "out of memory");
    *list = l;
    l[(*n)++] = *r;
    return 0;
}

/* One relocation of executable section sec at instruction insn. */
static int read_reloc(struct bpf_elf_obj* obj, unsigned int sec, const struct elf64_rel* rel)
{
    const struct elf64_shdr* target = shdr(obj, sec);
    unsigned int type = (unsigned int)(rel->r_info & 0xffffffff);
    unsigned int symi = (unsigned int)(rel->r_info >> 32);
    if (rel->r_offset % 8 || rel->r_offset >= target->sh_size || symi >= obj->nsyms)
        return fail(obj, "%s: bad relocation", sec_name(obj, sec));
    unsigned int insn = (unsigned int)(rel->r_offset / 8);
    const bpf_insn* code = (const bpf_insn*)sec_data(obj, sec);
    const struct elf64_sym* y = sym(obj, symi);
    struct bpf_elf_reloc r;
    memset(&r, 0, sizeof(r));
    r.insn = insn;
    r.map = -1;
    if (type == R_BPF_64_64_) {
        // A 64-bit immediate load takes two instruction slots and apply() writes into the second
        // one, so the last instruction of a section cannot be such a load.
        if (code[insn].code != (BPF_LD | BPF_IMM | BPF_DW) || insn + 1 >= target->sh_size / 8)
            return fail(obj, "%s: relocation of instruction %u, which is no 64-bit load", sec_name(obj, sec), insn);
        if ((int)y->st_shndx == obj->text_sec) {
            /* A callback: the symbol (or the section) plus the byte
             * offset the compiler left in the immediate. */
            uint64_t at = y->st_value + (uint32_t)code[insn].imm;
            // The compiler may name the function itself or the section plus an offset. For a
            // function at instruction 5, symbol value 40 with immediate 0 and symbol value 0 with
            // immediate 40 both give byte 40, that is instruction 5.
            if (at % 8 || at / 8 >= obj->text_cnt)
                return fail(obj, "%s: instruction %u loads an address outside .text", sec_name(obj, sec), insn);
            r.kind = BPF_ELF_RELOC_FUNC;
            r.off = (unsigned int)(at / 8);
        } else {
        r.map = map_of_sym(obj, y);
        if (r.map < 0)
            return fail(obj, "%s: instruction %u refers to %s, which is no map", sec_name(obj, sec), insn,
                        sym_name(obj, y));
        if (obj->maps[r.map].internal) {
            r.kind = BPF_ELF_RELOC_MAP_VALUE;
            // Symbol and immediate add up here too: a variable at byte 16 is either its own symbol
            // (16 + 0) or the section symbol with the offset in the immediate (0 + 16). The sum
            // must lie inside the map's value.
            uint64_t off = y->st_value + (uint32_t)code[insn].imm;
            if (off >= obj->maps[r.map].value_size)
                return fail(obj, "%s: instruction %u points past %s", sec_name(obj, sec), insn, obj->maps[r.map].name);
            r.off = (unsigned int)off;
        } else {
            r.kind = BPF_ELF_RELOC_MAP;
        }
        }
    } else if (type == R_BPF_64_32_) {
        if (code[insn].code != (BPF_JMP | BPF_CALL) || code[insn].src_reg != BPF_PSEUDO_CALL)
            return fail(obj, "%s: relocation of instruction %u, which is no call", sec_name(obj, sec), insn);
        if ((int)y->st_shndx != obj->text_sec)
            return fail(obj, "%s: instruction %u calls %s, which is not in .text", sec_name(obj, sec), insn,
                        sym_name(obj, y));
        // A call's immediate counts from the next instruction, hence the + 1. For a target at
        // instruction 5, a function symbol at byte 40 with immediate -1 gives 5 - 1 + 1 = 5, and
        // the section symbol with immediate 4 gives 0 + 4 + 1 = 5.
        int64_t tgt = (int64_t)(y->st_value / 8) + code[insn].imm + 1;
        if (tgt < 0 || tgt >= obj->text_cnt)
            return fail(obj, "%s: instruction %u calls outside .text", sec_name(obj, sec), insn);
        r.kind = BPF_ELF_RELOC_CALL;
        r.off = (unsigned int)tgt;
    } else {
        return fail(obj, "%s: relocation type %u is not taken", sec_name(obj, sec), type);
    }
    // Relocations of .text keep their index within .text, because the place of a function differs
    // from one program to the next. relocate_prog() translates them through the layout of each
    // program.
    if ((int)sec == obj->text_sec)
        return add_reloc(obj, &obj->text_relocs, &obj->nr_text_relocs, &r);
    for (unsigned int p = 0; p < obj->nr_progs; p++) {
        struct bpf_elf_prog* prog = &obj->progs[p];
        if (prog->sec == (int)sec && insn >= prog->sec_off && insn < prog->sec_off + prog->insn_cnt) {
            // From here on the index counts from the program's first instruction: instruction 12
            // of the section is 2 for a program with sec_off 10.
            r.insn = insn - prog->sec_off;
            // Tells plan_text() that this program needs functions of .text appended; without the
            // mark it plans nothing.
            if (r.kind == BPF_ELF_RELOC_CALL || r.kind == BPF_ELF_RELOC_FUNC)
                prog->calls_text = 1;
            return add_reloc(obj, &prog->relocs, &prog->nr_relocs, &r);
        }
    }
    return fail(obj, "%s: relocation of instruction %u outside every program", sec_name(obj, sec), insn);
}

// Needs the maps, the programs and text_sec in place, since read_reloc() resolves each entry to
// one of them at once. Relocation sections for anything but code are passed over.
static int read_relocs(struct bpf_elf_obj* obj)
{
    for (unsigned int i = 0; i < obj->shnum; i++) {
        const struct elf64_shdr* s = shdr(obj, i);
        if (s->sh_type != SHT_REL_ || s->sh_info >= obj->shnum)
            continue;
        const struct elf64_shdr* t = shdr(obj, s->sh_info);
        if (t->sh_type != SHT_PROGBITS_ || !(t->sh_flags & SHF_EXECINSTR_))
            continue;  // debugging and type information
        if (s->sh_entsize != sizeof(struct elf64_rel) || s->sh_offset % 8)
            return fail(obj, "%s: bad relocation section", sec_name(obj, i));
        const struct elf64_rel* rels = (const struct elf64_rel*)sec_data(obj, i);
        for (uint64_t k = 0; k < s->sh_size / sizeof(*rels); k++)
            if (read_reloc(obj, s->sh_info, &rels[k]))
                return -1;
    }
    return 0;
}

static int read_btf(struct bpf_elf_obj* obj)
{
    obj->btf_fd = -1;
    for (unsigned int i = 0; i < obj->shnum; i++) {
        const struct elf64_shdr* s = shdr(obj, i);
        if (s->sh_type == SHT_NOBITS_)
            continue;
        if (!strcmp(sec_name(obj, i), ".BTF")) {
            if (s->sh_size > 0x7fffffff)
                return fail(obj, ".BTF is too large");
            // .BTF is copied because btf_fill_datasecs() changes it. At least one byte is
            // requested so that an empty section does not look like a failed allocation.
            obj->btf = malloc(s->sh_size ? s->sh_size : 1);
            if (!obj->btf)
                return fail(obj, "out of memory");
            memcpy(obj->btf, sec_data(obj, i), s->sh_size);
            obj->btf_size = (unsigned int)s->sh_size;
        } else if (!strcmp(sec_name(obj, i), ".BTF.ext")) {
            if (s->sh_size > 0x7fffffff || s->sh_offset % 4)
                return fail(obj, "bad .BTF.ext");
            // .BTF.ext is only read, so it stays a pointer into the image and must not be freed on
            // its own. Its records are read as 32-bit words, hence the alignment test above.
            obj->btf_ext = sec_data(obj, i);
            obj->btf_ext_size = (unsigned int)s->sh_size;
        }
    }
    return 0;
}

// Copies data, so the caller may release its buffer as soon as this returns. On failure obj->err
// holds the reason and what was read so far remains in obj until bpf_elf_close() frees it.
int bpf_elf_open_mem(struct bpf_elf_obj* obj, const void* data, size_t size)
{
    memset(obj, 0, sizeof(*obj));
    obj->btf_fd = -1;
    obj->text_sec = -1;
    /* Eight-byte aligned, so that the records can be read in place. */
    obj->image = malloc(size ? size : 1);
    if (!obj->image)
        return fail(obj, "out of memory");
    memcpy(obj->image, data, size);
    obj->size = size;
    // The order matters: symbols need the section table, maps and programs need symbols, and
    // relocations need maps and programs. The first reader to fail stops the chain.
    if (read_headers(obj) || read_symbols(obj) || read_maps(obj) || read_progs(obj) || read_relocs(obj) ||
        read_btf(obj))
        return -1;
    return 0;
}

int bpf_elf_open_file(struct bpf_elf_obj* obj, const char* path)
{
    memset(obj, 0, sizeof(*obj));
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fail(obj, "%s: %s", path, strerror(errno));
    size_t cap = 65536, len = 0;
    char* buf = (char*)malloc(cap);
    for (;;) {
        // One test covers both the first allocation and a failed growth, which frees the old
        // buffer, leaves buf null and comes back here.
        if (!buf) {
            close(fd);
            return fail(obj, "out of memory");
        }
        // A full buffer is doubled before the next read: asking read() for zero bytes would return
        // 0 and be taken for the end of the file.
        if (len == cap) {
            char* bigger = (char*)realloc(buf, cap * 2);
            if (!bigger)
                free(buf);
            buf = bigger;
            cap *= 2;
            continue;
        }
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved first, as free() and close() may change it before the message is
            // built.
            int e = errno;
            free(buf);
            close(fd);
            return fail(obj, "%s: %s", path, strerror(e));
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    int r = bpf_elf_open_mem(obj, buf, len);
    free(buf);
    return r;
}

// Descriptors are closed through the callback, which gets ctx unchanged; with a null close_fd they
// stay open and only memory is freed. Every pointer into the object, including programs, maps and
// section data, is dead afterwards.
void bpf_elf_close(struct bpf_elf_obj* obj, void (*close_fd)(int fd, void* ctx), void* ctx)
{
    for (unsigned int i = 0; i < obj->nr_progs; i++) {
        struct bpf_elf_prog* p = &obj->progs[i];
        if (close_fd && p->fd >= 0)
            close_fd(p->fd, ctx);
        free(p->relocs);
        free(p->loaded);
        free(p->func_info);
        free(p->line_info);
        free(p->core_relos);
    }
    for (unsigned int i = 0; i < obj->nr_maps; i++)
        if (close_fd && obj->maps[i].fd >= 0)
            close_fd(obj->maps[i].fd, ctx);
    if (close_fd && obj->btf_fd >= 0)
        close_fd(obj->btf_fd, ctx);
    free(obj->progs);
    free(obj->maps);
    free(obj->text_relocs);
    free(obj->btf);
    free(obj->image);
    // Also wipes obj->err, so a message must be used before closing. With zero counts, null
    // pointers and btf_fd at -1, a second close finds nothing to do.
    memset(obj, 0, sizeof(*obj));
    obj->btf_fd = -1;
}

// Returns the first program of that name, or NULL. The pointer goes into obj->progs and ends with
// the object.
struct bpf_elf_prog* bpf_elf_find_prog(struct bpf_elf_obj* obj, const char* name)
{
    for (unsigned int i = 0; i < obj->nr_progs; i++)
        if (!strcmp(obj->progs[i].name, name))
            return &obj->progs[i];
    return NULL;
}

struct bpf_elf_map* bpf_elf_find_map(struct bpf_elf_obj* obj, const char* name)
{
    for (unsigned int i = 0; i < obj->nr_maps; i++)
        if (!strcmp(obj->maps[i].name, name))
            return &obj->maps[i];
    return NULL;
}

/* ---- BTF ------------------------------------------------------------------------------------ */

/* The blob's header, type and string sections, checked just enough to walk
 * them; the kernel checks the rest. */
struct btf_view {
    struct btf_header* hdr;
    unsigned char* types;
    unsigned int types_len;
    const char* strs;
    unsigned int strs_len;
};

static int btf_view_of(void* blob, unsigned int size, struct btf_view* v)
{
    if (size < sizeof(struct btf_header))
        return -1;
    v->hdr = (struct btf_header*)blob;
    const struct btf_header* h = v->hdr;
    if (h->magic != BTF_MAGIC || h->hdr_len < sizeof(*h) || h->hdr_len > size)
        return -1;
    // The offsets in the header count from its end, so the extents are checked against what
    // follows it. Each length is compared with what remains after its offset, which cannot wrap.
    unsigned int rest = size - h->hdr_len;
    if (h->type_off > rest || h->type_len > rest - h->type_off || h->str_off > rest || h->str_len > rest - h->str_off ||
        h->type_off % 4)
        return -1;
    v->types = (unsigned char*)blob + h->hdr_len + h->type_off;
    v->types_len = h->type_len;
    v->strs = (const char*)blob + h->hdr_len + h->str_off;
    v->strs_len = h->str_len;
    // An empty string section or one without a final zero is refused, so every offset below
    // strs_len gives a terminated string.
    if (!v->strs_len || v->strs[v->strs_len - 1])
        return -1;
    return 0;
}

// An offset outside the section reads as an empty name instead of an error.
static const char* btf_str(const struct btf_view* v, unsigned int off)
{
    return off < v->strs_len ? v->strs + off : "";
}

/* The length of one type record, or 0 for a kind this walk does not know. */
static unsigned int btf_rec_len(const struct btf_type* t)
{
    // The low 16 bits of info count the members and bits 24 to 28 hold the kind. A struct with 3
    // members is 12 + 12 * 3 = 48 bytes long.
    unsigned int vlen = t->info & 0xffff, kind = (t->info >> 24) & 0x1f;
    switch (kind) {
    case BTF_KIND_INT:
    case BTF_KIND_VAR:
    case BTF_KIND_DECL_TAG:
        return 16;
    case BTF_KIND_PTR:
    case BTF_KIND_FWD:
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_FUNC:
    case BTF_KIND_FLOAT:
    case BTF_KIND_TYPE_TAG:
        return 12;
    case BTF_KIND_ARRAY:
        return 24;
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
    case BTF_KIND_DATASEC:
    case BTF_KIND_ENUM64:
        return 12 + 12 * vlen;
    case BTF_KIND_ENUM:
    case BTF_KIND_FUNC_PROTO:
        return 12 + 8 * vlen;
    default:
        return 0;
    }
}

/* The type record of an id (1 upward), or none. */
static struct btf_type* btf_type_at(const struct btf_view* v, unsigned int id)
{
    unsigned int off = 0;
    // Type ids are not stored; they are positions in the sequence, so each lookup walks from the
    // start. Id 0, the void type, has no record and gives NULL, as does a walk that meets a
    // damaged or unknown record.
    for (unsigned int i = 1; off + sizeof(struct btf_type) <= v->types_len; i++) {
        struct btf_type* t = (struct btf_type*)(v->types + off);
        unsigned int len = btf_rec_len(t);
        if (!len || len > v->types_len - off)
            return NULL;
        if (i == id)
            return t;
        off += len;
    }
    return NULL;
}

/* The offset of a symbol of section sec named name, or -1. */
static long sym_offset(const struct bpf_elf_obj* obj, int sec, const char* name)
{
    for (unsigned int k = 0; k < obj->nsyms; k++) {
        const struct elf64_sym* y = sym(obj, k);
        if ((int)y->st_shndx == sec && (y->st_info & 0xf) != STT_SECTION_ && !strcmp(obj->strtab + y->st_name, name))
            return (long)y->st_value;
    }
    return -1;
}

/* The compiler leaves the sizes of data sections and the offsets of their
 * variables to whoever places the sections: the object knows them. The
 * internal maps take their section's type as value type. */
static int btf_fill_datasecs(struct bpf_elf_obj* obj)
{
    struct btf_view v;
    if (btf_view_of(obj->btf, obj->btf_size, &v))
        return fail(obj, ".BTF: bad header");
    unsigned int off = 0;
    for (unsigned int id = 1; off + sizeof(struct btf_type) <= v.types_len; id++) {
        struct btf_type* t = (struct btf_type*)(v.types + off);
        unsigned int len = btf_rec_len(t);
        if (!len || len > v.types_len - off)
            return fail(obj, ".BTF: bad type record %u", id);
        // Advanced before the kind is tested, so that the continue statements below still move on
        // to the next record; t keeps pointing at this one.
        off += len;
        if (((t->info >> 24) & 0x1f) != BTF_KIND_DATASEC)
            continue;
        const char* name = btf_str(&v, t->name_off);
        int sec = -1;
        for (unsigned int i = 0; i < obj->shnum; i++)
            if (!strcmp(sec_name(obj, i), name))
                sec = (int)i;
        // Sections named in the BTF but absent from the object are left as the compiler wrote
        // them.
        if (sec < 0)
            continue;
        // Changes obj->btf in place, so this has to happen before the blob is handed to the
        // kernel.
        t->size = (unsigned int)shdr(obj, (unsigned int)sec)->sh_size;
        struct btf_var_secinfo* vs = (struct btf_var_secinfo*)(t + 1);
        for (unsigned int k = 0; k < (t->info & 0xffff); k++) {
            const struct btf_type* var = btf_type_at(&v, vs[k].type);
            if (!var)
                return fail(obj, ".BTF: section %s names a missing variable", name);
            long at = sym_offset(obj, sec, btf_str(&v, var->name_off));
            // A variable without a symbol in this section keeps the offset it already had.
            if (at >= 0)
                vs[k].offset = (unsigned int)at;
        }
        // Links the internal map made from this section to its type; bpf_elf_create_maps() passes
        // the id on when the BTF was loaded.
        for (unsigned int m = 0; m < obj->nr_maps; m++)
            if (obj->maps[m].internal && obj->maps[m].sec == sec)
                obj->maps[m].btf_value_type_id = id;
    }
    return 0;
}

/* ---- Relocation ------------------------------------------------------------------------------ */

/* The .text functions a program carries: which are reached, and where each
 * starts in the loaded program. */
struct text_layout {
    unsigned int* start;  /* per .text instruction: its function's first instruction */
    unsigned int* base;   /* per .text instruction: the loaded index of its function's start, or ~0u */
    unsigned int total;   /* instructions appended */
};

// Finds the function symbol whose range holds idx and returns its first instruction, with the one
// past its last in *end. If no function symbol covers idx, all of .text is treated as one function
// from 0 to text_cnt.
static unsigned int func_start(const struct bpf_elf_obj* obj, unsigned int idx, unsigned int* end)
{
    unsigned int best = 0, best_end = obj->text_cnt;
    for (unsigned int k = 0; k < obj->nsyms; k++) {
        const struct elf64_sym* y = sym(obj, k);
        if ((int)y->st_shndx != obj->text_sec || (y->st_info & 0xf) != STT_FUNC_)
            continue;
        unsigned int s = (unsigned int)(y->st_value / 8), e = s + (unsigned int)(y->st_size / 8);
        if (idx >= s && idx < e) {
            best = s;
            best_end = e;
        }
    }
    *end = best_end;
    return best;
}

/* The relocation of a .text instruction, or none. */
static const struct bpf_elf_reloc* text_reloc_at(const struct bpf_elf_obj* obj, unsigned int insn)
{
    for (unsigned int r = 0; r < obj->nr_text_relocs; r++)
        if (obj->text_relocs[r].insn == insn)
            return &obj->text_relocs[r];
    return NULL;
}

/* A call of a subprogram that no relocation names: the compiler resolved
 * it within the section, relative to the next instruction. */
static int is_relative_call(const bpf_insn* insn)
{
    return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_CALL;
}

/* Marks the function holding .text instruction idx, and what it calls. */
static void reach(const struct bpf_elf_obj* obj, struct text_layout* l, char* reached, unsigned int idx)
{
    unsigned int end, s = func_start(obj, idx, &end);
    if (reached[s])
        return;
    // Set before the calls are followed, so that functions calling themselves or each other end
    // the recursion at the test above.
    reached[s] = 1;
    for (unsigned int i = s; i < end; i++)
        l->start[i] = s;
    for (unsigned int i = s; i < end; i++) {
        const struct bpf_elf_reloc* r = text_reloc_at(obj, i);
        // Taking a function's address counts like calling it: a callback must be carried along
        // too. Relocations to maps lead to no further function.
        if (r && (r->kind == BPF_ELF_RELOC_CALL || r->kind == BPF_ELF_RELOC_FUNC)) {
            reach(obj, l, reached, r->off);
        } else if (!r && is_relative_call(&obj->text[i])) {
            // The same next-instruction rule as for relocated calls. A target outside .text is
            // passed over here; relocate_prog() reports it.
            long tgt = (long)i + obj->text[i].imm + 1;
            if (tgt >= 0 && tgt < (long)obj->text_cnt)
                reach(obj, l, reached, (unsigned int)tgt);
        }
    }
}

// Decides which .text functions the program carries and where each of their instructions lands.
// The caller frees l->start and l->base.
static int plan_text(struct bpf_elf_obj* obj, const struct bpf_elf_prog* p, struct text_layout* l)
{
    memset(l, 0, sizeof(*l));
    // Both arrays stay null for a program without subprograms, and the users of the layout test
    // l->base before indexing it.
    if (!p->calls_text)
        return 0;
    l->start = (unsigned int*)malloc(obj->text_cnt * sizeof(unsigned int));
    l->base = (unsigned int*)malloc(obj->text_cnt * sizeof(unsigned int));
    char* reached = (char*)calloc(obj->text_cnt, 1);
    if (!l->start || !l->base || !reached) {
        free(reached);
        return fail(obj, "out of memory");
    }
    for (unsigned int i = 0; i < obj->text_cnt; i++)
        l->start[i] = l->base[i] = ~0u;
    for (unsigned int r = 0; r < p->nr_relocs; r++)
        if (p->relocs[r].kind == BPF_ELF_RELOC_CALL || p->relocs[r].kind == BPF_ELF_RELOC_FUNC)
            reach(obj, l, reached, p->relocs[r].off);
    /* The reached functions follow the program in their .text order. */
    unsigned int at = p->insn_cnt;
    // Every carried instruction gets its own loaded index, in .text order. With a program of 10
    // instructions that reaches functions at 0..3 and 7..11 of .text, these land at 10..13 and
    // 14..18 and total becomes 9. Each function stays in one piece, so jumps inside it need no
    // change.
    for (unsigned int i = 0; i < obj->text_cnt; i++)
        if (l->start[i] != ~0u)
            l->base[i] = at++;
    l->total = at - p->insn_cnt;
    free(reached);
    return 0;
}

// Patches the loaded copy at index at, which is the position in the whole loaded program and not
// in the section. The map descriptors must exist by now, because they are written into the
// instructions.
static void apply(const struct bpf_elf_obj* obj, bpf_insn* insns, unsigned int at, const struct bpf_elf_reloc* r,
                  const struct text_layout* l)
{
    bpf_insn* insn = &insns[at];
    switch (r->kind) {
    case BPF_ELF_RELOC_MAP:
        insn->src_reg = BPF_PSEUDO_MAP_FD;
        insn->imm = obj->maps[r->map].fd;
        insn[1].imm = 0;
        break;
    case BPF_ELF_RELOC_MAP_VALUE:
        insn->src_reg = BPF_PSEUDO_MAP_VALUE;
        insn->imm = obj->maps[r->map].fd;
        // The second slot of the load carries the offset within the map's value, while the first
        // carries the descriptor.
        insn[1].imm = (int)r->off;
        break;
    case BPF_ELF_RELOC_CALL:
        // The distance is counted from the instruction after the call: a call at 3 to a function
        // loaded at 10 gets 10 - 4 = 6.
        insn->imm = (int)l->base[r->off] - (int)(at + 1);
        break;
    case BPF_ELF_RELOC_FUNC:
        insn->src_reg = BPF_PSEUDO_FUNC;
        insn->imm = (int)l->base[r->off] - (int)(at + 1);
        insn[1].imm = 0;
        break;
    }
}

/* Copies the records of one section's group from .BTF.ext: those of the
 * program's own instructions (index base = 0) and of the .text functions
 * it carries; insn_off is an instruction index, or bytes with in_bytes. */
static int split_ext(struct bpf_elf_obj* obj, const struct bpf_elf_prog* p, const struct text_layout* l,
                     unsigned int sub_off, unsigned int sub_len, unsigned int kern_size, int in_bytes, void** out,
                     unsigned int* out_cnt)
{
    const struct btf_ext_header* h = (const struct btf_ext_header*)obj->btf_ext;
    struct btf_view v;
    if (btf_view_of(obj->btf, obj->btf_size, &v))
        return fail(obj, ".BTF: bad header");
    // An absent sub-section is no error; the outputs keep the null pointer and zero count the
    // caller set.
    if (!sub_len)
        return 0;
    if (sub_off > obj->btf_ext_size - h->hdr_len || sub_len > obj->btf_ext_size - h->hdr_len - sub_off || sub_len < 4)
        return fail(obj, ".BTF.ext: bad sub-section");
    const unsigned char* sub = (const unsigned char*)obj->btf_ext + h->hdr_len + sub_off;
    // A sub-section starts with the size of its records, followed by groups: a small header naming
    // a code section and a record count, then that many records.
    unsigned int rec_size = *(const uint32_t*)sub;
    // Longer records than kern_size are accepted and cut to it when copied. The lower bound also
    // keeps rec_size from being zero in the divisions below.
    if (rec_size < kern_size || rec_size % 4)
        return fail(obj, ".BTF.ext: bad record size %u", rec_size);
    unsigned char* recs = NULL;
    unsigned int cnt = 0;
    for (unsigned int pos = 4; pos < sub_len;) {
        if (sub_len - pos < sizeof(struct btf_ext_info_sec))
            return fail(obj, ".BTF.ext: bad group");
        const struct btf_ext_info_sec* g = (const struct btf_ext_info_sec*)(sub + pos);
        pos += sizeof(*g);
        // Dividing avoids an overflow in num_info * rec_size. With 40 bytes left and records of 16
        // bytes, at most 2 records are possible.
        if (g->num_info > (sub_len - pos) / rec_size)
            return fail(obj, ".BTF.ext: bad group");
        const char* name = btf_str(&v, g->sec_name_off);
        // Groups are per section, not per program, so programs sharing a section share a group and
        // the records still have to be picked by instruction range.
        int own = !strcmp(name, p->sec_name);
        int text = obj->text_sec >= 0 && !strcmp(name, ".text") && l->base;
        for (unsigned int k = 0; k < g->num_info && (own || text); k++) {
            const unsigned char* rec = sub + pos + k * rec_size;
            // In the object the first word of every record is a byte offset into the section. For
            // a program with sec_off 10, byte 96 is instruction 12 and becomes 2, written back as
            // 2 or, with in_bytes, as 16.
            uint32_t off = *(const uint32_t*)rec, idx = off / 8;
            uint32_t nidx;
            if (own) {
                if (idx < p->sec_off || idx >= p->sec_off + p->insn_cnt)
                    continue;
                nidx = idx - p->sec_off;
            } else {
                // Records of .text functions this program does not carry are dropped, since they
                // have no place in the loaded code.
                if (idx >= obj->text_cnt || l->base[idx] == ~0u)
                    continue;
                nidx = l->base[idx];
            }
            unsigned char* grown = (unsigned char*)realloc(recs, (cnt + 1) * kern_size);
            if (!grown) {
                free(recs);
                return fail(obj, "out of memory");
            }
            recs = grown;
            memcpy(recs + cnt * kern_size, rec, kern_size);
            *(uint32_t*)(recs + cnt * kern_size) = in_bytes ? nidx * 8 : nidx;
            cnt++;
        }
        // Moves past the whole group, whether its records were taken or not.
        pos += g->num_info * rec_size;
    }
    *out = recs;
    *out_cnt = cnt;
    return 0;
}

/* Function and line records must come in instruction order. */
static int cmp_insn_off(const void* a, const void* b)
{
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    // Compared rather than subtracted, because the difference of two unsigned 32-bit offsets need
    // not fit the int result.
    return x < y ? -1 : x > y;
}

// Builds p->loaded, the program followed by the .text functions it reaches, with maps and calls
// resolved, and then the function, line and core records to match. It starts from the untouched
// image each time, so it can be run again after the map descriptors change.
static int relocate_prog(struct bpf_elf_obj* obj, struct bpf_elf_prog* p)
{
    struct text_layout l;
    if (plan_text(obj, p, &l))
        return -1;
    free(p->loaded);
    p->loaded_cnt = p->insn_cnt + l.total;
    p->loaded = (bpf_insn*)malloc(p->loaded_cnt * sizeof(bpf_insn));
    int err = -1;
    if (!p->loaded) {
        fail(obj, "out of memory");
        goto out;
    }
    memcpy(p->loaded, p->insns, p->insn_cnt * sizeof(bpf_insn));
    // Puts each carried .text instruction at its planned index; the calls among them are still
    // unpatched at this point.
    for (unsigned int i = 0; i < obj->text_cnt && l.base; i++)
        if (l.base[i] != ~0u)
            p->loaded[l.base[i]] = obj->text[i];
    // The program sits at the front of the loaded code, so its own relocation indexes apply
    // unchanged.
    for (unsigned int r = 0; r < p->nr_relocs; r++)
        apply(obj, p->loaded, p->relocs[r].insn, &p->relocs[r], &l);
    for (unsigned int r = 0; r < obj->nr_text_relocs && l.base; r++)
        if (l.base[obj->text_relocs[r].insn] != ~0u)
            apply(obj, p->loaded, l.base[obj->text_relocs[r].insn], &obj->text_relocs[r], &l);
    /* Calls the compiler resolved inside .text move with their functions. */
    for (unsigned int i = 0; i < obj->text_cnt && l.base; i++) {
        // Relocated calls were already set by apply() and functions that were not carried have no
        // loaded copy, so both are skipped.
        if (l.base[i] == ~0u || text_reloc_at(obj, i) || !is_relative_call(&obj->text[i]))
            continue;
        long tgt = (long)i + obj->text[i].imm + 1;
        if (tgt < 0 || tgt >= (long)obj->text_cnt) {
            fail(obj, ".text: instruction %u calls outside .text", i);
            goto out;
        }
        // The target has a loaded index because reach() followed this same call. A call loaded at
        // 14 to a function loaded at 10 gets 10 - 15 = -5.
        p->loaded[l.base[i]].imm = (int)l.base[tgt] - (int)(l.base[i] + 1);
    }
    /* Calls resolved inside the program's own section must stay inside it. */
    for (unsigned int i = 0; i < p->insn_cnt; i++) {
        int relocated = 0;
        for (unsigned int r = 0; r < p->nr_relocs; r++)
            relocated |= p->relocs[r].insn == i;
        // Computed for every instruction but meaningful only for calls. A call inside the program
        // needs no patch, since both ends keep their distance; one that leaves its range would
        // land in unrelated code.
        long tgt = (long)i + p->insns[i].imm + 1;
        if (!relocated && is_relative_call(&p->insns[i]) && (tgt < 0 || tgt >= (long)p->insn_cnt)) {
            fail(obj, "program %s: instruction %u calls outside the program", p->name, i);
            goto out;
        }
    }
    // Results of an earlier run are released and the fields cleared before anything below can
    // fail, so that bpf_elf_close() never frees a stale pointer.
    free(p->func_info);
    free(p->line_info);
    free(p->core_relos);
    p->func_info = p->line_info = p->core_relos = NULL;
    p->func_info_cnt = p->line_info_cnt = p->core_relo_cnt = 0;
    if (obj->btf && obj->btf_ext) {
        const struct btf_ext_header* h = (const struct btf_ext_header*)obj->btf_ext;
        if (obj->btf_ext_size < 24 || h->magic != BTF_MAGIC || h->hdr_len < 24 || h->hdr_len > obj->btf_ext_size) {
            fail(obj, ".BTF.ext: bad header");
            goto out;
        }
        // The two core relocation fields exist only in headers of 32 bytes or more; with a shorter
        // header their place already belongs to the data.
        unsigned int core_off = h->hdr_len >= 32 ? h->core_relo_off : 0;
        unsigned int core_len = h->hdr_len >= 32 ? h->core_relo_len : 0;
        if (split_ext(obj, p, &l, h->func_info_off, h->func_info_len, sizeof(struct bpf_func_info), 0, &p->func_info,
                      &p->func_info_cnt) ||
            split_ext(obj, p, &l, h->line_info_off, h->line_info_len, sizeof(struct bpf_line_info), 0, &p->line_info,
                      &p->line_info_cnt) ||
            split_ext(obj, p, &l, core_off, core_len, sizeof(struct bpf_core_relo), 1, &p->core_relos,
                      &p->core_relo_cnt))
            goto out;
        // Groups are copied in the order of the blob, so records of carried .text functions may
        // precede the program's own. Both kinds begin with the instruction index, which lets one
        // comparison serve them.
        if (p->func_info)
            qsort(p->func_info, p->func_info_cnt, sizeof(struct bpf_func_info), cmp_insn_off);
        if (p->line_info)
            qsort(p->line_info, p->line_info_cnt, sizeof(struct bpf_line_info), cmp_insn_off);
    }
    err = 0;
out:
    free(l.start);
    free(l.base);
    return err;
}

// Must follow bpf_elf_create_maps(), because map descriptors go into the instructions. Stops at
// the first program that fails.
int bpf_elf_relocate(struct bpf_elf_obj* obj)
{
    for (unsigned int i = 0; i < obj->nr_progs; i++)
        if (relocate_prog(obj, &obj->progs[i]))
            return -1;
    return 0;
}

/* ---- Loading ------------------------------------------------------------------------------------ */

static uint64_t addr(const void* p) { return (uint64_t)(uintptr_t)p; }

/* An object name as the kernel takes it: at most 15 letters, digits,
 * "_" and "."; others become "_". */
static void kernel_name(char* dst, const char* src)
{
    // Zeroing the whole field first supplies the terminator, as the loop writes at most
    // BPF_OBJ_NAME_LEN - 1 characters. "sk_reuseport/migrate" becomes "sk_reuseport_mi".
    memset(dst, 0, BPF_OBJ_NAME_LEN);
    for (unsigned int i = 0; i < BPF_OBJ_NAME_LEN - 1 && src[i]; i++) {
        char c = src[i];
        int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        dst[i] = ok ? c : '_';
    }
}

// An object without .BTF is accepted and leaves btf_fd at -1, which the map and program steps take
// to mean that no type information is to be passed.
int bpf_elf_load_btf(struct bpf_elf_obj* obj, bpf_elf_sys_fn sys, void* ctx)
{
    if (!obj->btf)
        return 0;
    if (btf_fill_datasecs(obj))
        return -1;
    /* Loaded without a log first: at level 1 the kernel logs the header
     * and a line per type, which overflows any small log (and a log that
     * does not fit fails the load). Only a refused blob is loaded again
     * with a log, whose end holds the reason. */
    bpf_attr attr;
    // The kernel refuses an attribute with nonzero bytes beyond the fields a command uses, so the
    // whole union is cleared before each new command.
    memset(&attr, 0, sizeof(attr));
    attr.btf_load.btf = addr(obj->btf);
    attr.btf_load.btf_size = obj->btf_size;
    long fd = sys(BPF_BTF_LOAD, &attr, sizeof(attr), ctx);
    if (fd < 0) {
        char log[512] = "";
        attr.btf_load.btf_log_buf = addr(log);
        attr.btf_load.btf_log_size = sizeof(log);
        attr.btf_load.btf_log_level = 1;
        long again = sys(BPF_BTF_LOAD, &attr, sizeof(attr), ctx);
        // Should the second attempt be accepted, its descriptor is used like that of the first.
        if (again >= 0) {
            obj->btf_fd = (int)again;
            return 0;
        }
        // Cuts trailing newlines so that strrchr() finds the start of the last line with text:
        // from "a\nb\n" the message gets "b". The error number reported is that of the first
        // attempt.
        log[sizeof(log) - 1] = 0;
        size_t len = strlen(log);
        while (len && log[len - 1] == '\n')
            log[--len] = 0;
        char* last = strrchr(log, '\n');
        return fail(obj, "BPF_BTF_LOAD: error %ld: %s", fd, last ? last + 1 : log);
    }
    obj->btf_fd = (int)fd;
    return 0;
}

// Creates the maps in order and fills the internal ones. Descriptors are stored as they appear, so
// after a failure bpf_elf_close() can still close those already made.
int bpf_elf_create_maps(struct bpf_elf_obj* obj, bpf_elf_sys_fn sys, void* ctx)
{
    for (unsigned int i = 0; i < obj->nr_maps; i++) {
        struct bpf_elf_map* m = &obj->maps[i];
        bpf_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.map_create.map_type = m->type;
        attr.map_create.key_size = m->key_size;
        attr.map_create.value_size = m->value_size;
        attr.map_create.max_entries = m->max_entries;
        attr.map_create.map_flags = m->map_flags;
        kernel_name(attr.map_create.map_name, m->name);
        // The type id means something only together with the loaded BTF, so bpf_elf_load_btf() has
        // to run before this for the type to be attached.
        if (m->internal && obj->btf_fd >= 0 && m->btf_value_type_id) {
            attr.map_create.btf_fd = (unsigned int)obj->btf_fd;
            attr.map_create.btf_value_type_id = m->btf_value_type_id;
        }
        long fd = sys(BPF_MAP_CREATE, &attr, sizeof(attr), ctx);
        if (fd < 0)
            return fail(obj, "map %s: BPF_MAP_CREATE: error %ld", m->name, fd);
        m->fd = (int)fd;
        // Maps from "maps" have no contents, and a .bss map has a null init and stays all zeros.
        if (!m->internal || !m->init)
            continue;
        unsigned int key = 0;
        memset(&attr, 0, sizeof(attr));
        attr.map_elem.map_fd = (unsigned int)m->fd;
        attr.map_elem.key = addr(&key);
        attr.map_elem.value = addr(m->init);
        long r = sys(BPF_MAP_UPDATE_ELEM, &attr, sizeof(attr), ctx);
        if (r < 0)
            return fail(obj, "map %s: BPF_MAP_UPDATE_ELEM: error %ld", m->name, r);
        // Freezing comes after the update because a frozen map takes no more writes from the bpf()
        // call. Once it is frozen and read-only for programs, the verifier can treat its contents
        // as constants.
        if (m->map_flags & BPF_F_RDONLY_PROG) {
            memset(&attr, 0, sizeof(attr));
            attr.map_elem.map_fd = (unsigned int)m->fd;
            r = sys(BPF_MAP_FREEZE, &attr, sizeof(attr), ctx);
            if (r < 0)
                return fail(obj, "map %s: BPF_MAP_FREEZE: error %ld", m->name, r);
        }
    }
    return 0;
}

// Loads one program and stores its descriptor in p->fd. log may be null; if given, it receives the
// kernel's full text, while obj->err quotes only its first line.
int bpf_elf_load_prog(struct bpf_elf_obj* obj, struct bpf_elf_prog* p, bpf_elf_sys_fn sys, void* ctx, char* log,
                      unsigned int log_size, unsigned int log_level)
{
    // Relocates on demand only when no loaded copy exists. A copy built earlier is used as it is,
    // so bpf_elf_relocate() must be called again if the maps were created after it.
    if (!p->loaded && relocate_prog(obj, p))
        return -1;
    bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.prog_load.prog_type = p->prog_type;
    attr.prog_load.expected_attach_type = p->expected_attach_type;
    attr.prog_load.prog_flags = p->prog_flags;
    attr.prog_load.insn_cnt = p->loaded_cnt;
    attr.prog_load.insns = addr(p->loaded);
    kernel_name(attr.prog_load.prog_name, p->name);
    if (log && log_size) {
        // Makes the buffer an empty string in case the kernel writes nothing, since it is read as
        // text when the load fails.
        log[0] = 0;
        attr.prog_load.log_buf = addr(log);
        attr.prog_load.log_size = log_size;
        attr.prog_load.log_level = log_level;
    }
    // The function and line records and core relocations refer to types and strings of the loaded
    // BTF, so they are left out when there is none.
    if (obj->btf_fd >= 0) {
        attr.prog_load.prog_btf_fd = (unsigned int)obj->btf_fd;
        if (p->func_info_cnt) {
            attr.prog_load.func_info = addr(p->func_info);
            attr.prog_load.func_info_cnt = p->func_info_cnt;
            attr.prog_load.func_info_rec_size = sizeof(struct bpf_func_info);
        }
        if (p->line_info_cnt) {
            attr.prog_load.line_info = addr(p->line_info);
            attr.prog_load.line_info_cnt = p->line_info_cnt;
            attr.prog_load.line_info_rec_size = sizeof(struct bpf_line_info);
        }
        if (p->core_relo_cnt) {
            attr.prog_load.core_relos = addr(p->core_relos);
            attr.prog_load.core_relo_cnt = p->core_relo_cnt;
            attr.prog_load.core_relo_rec_size = sizeof(struct bpf_core_relo);
        }
    }
    long fd = sys(BPF_PROG_LOAD, &attr, sizeof(attr), ctx);
    if (fd < 0) {
        const char* why = "";
        char line[160] = "";
        if (log && log_size) {
            // Works on a copy cut to 159 characters, leaving the caller's log whole.
            snprintf(line, sizeof(line), "%s", log);
            char* nl = strchr(line, '\n');
            if (nl)
                *nl = 0;
            why = line;
        }
        return fail(obj, "program %s: BPF_PROG_LOAD: error %ld%s%s", p->name, fd, *why ? ": " : "", why);
    }
    p->fd = (int)fd;
    return 0;
}

// Runs the whole sequence for an opened object and stops at the first failure, leaving the
// descriptors made so far for bpf_elf_close(). With no_btf set the BTF step is skipped and
// everything loads without type information.
int bpf_elf_load(struct bpf_elf_obj* obj, bpf_elf_sys_fn sys, void* ctx, int no_btf)
{
    if (!no_btf && bpf_elf_load_btf(obj, sys, ctx))
        return -1;
    // Maps come before relocation because their descriptors are written into the instructions.
    if (bpf_elf_create_maps(obj, sys, ctx) || bpf_elf_relocate(obj))
        return -1;
    /* Without a log first: a level-1 log records every instruction, and a
     * log too small for it fails a program that verifies. Only a program
     * that fails is loaded again with one, for the reason. */
    char log[1024];
    // The second call runs only when the first fails; if it succeeds, the program counts as loaded
    // and the loop goes on.
    for (unsigned int i = 0; i < obj->nr_progs; i++)
        if (bpf_elf_load_prog(obj, &obj->progs[i], sys, ctx, NULL, 0, 0) &&
            bpf_elf_load_prog(obj, &obj->progs[i], sys, ctx, log, sizeof(log), 1))
            return -1;
    return 0;
}
