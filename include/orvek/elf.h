// ELF file records of the 32-bit class and the constants module loading
// reads: header, section headers, symbols and relocation entries.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct Elf32_Ehdr {
    unsigned char e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);

// File types (e_type), program-header types (p_type) and segment
// permissions (p_flags).
constexpr u16 ET_EXEC = 2;
constexpr u16 ET_DYN = 3;
constexpr u16 ET_CORE = 4;
constexpr u32 PT_LOAD = 1;
constexpr u32 PT_INTERP = 3;
constexpr u32 PT_NOTE = 4;
constexpr u32 PT_GNU_STACK = 0x6474e551;
constexpr u32 PF_X = 0x1;
constexpr u32 PF_W = 0x2;
constexpr u32 PF_R = 0x4;

// Note types (n_type) of a core file's notes; the first two also name the
// register sets a core file writes.
constexpr u32 NT_PRSTATUS = 1;
constexpr u32 NT_PRFPREG = 2;
constexpr u32 NT_PRPSINFO = 3;
constexpr u32 NT_AUXV = 6;
constexpr u32 NT_SIGINFO = 0x53494749;
constexpr u32 NT_FILE = 0x46494c45;

struct Elf32_Shdr {
    u32 sh_name;
    u32 sh_type;
    u32 sh_flags;
    u32 sh_addr;
    u32 sh_offset;
    u32 sh_size;
    u32 sh_link;
    u32 sh_info;
    u32 sh_addralign;
    u32 sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);

struct Elf32_Phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

struct Elf32_Sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    unsigned char st_info;
    unsigned char st_other;
    u16 st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16);

struct Elf32_Rel {
    u32 r_offset;
    u32 r_info;
};
static_assert(sizeof(Elf32_Rel) == 8);

struct Elf32_Rela {
    u32 r_offset;
    u32 r_info;
    s32 r_addend;
};
static_assert(sizeof(Elf32_Rela) == 12);

constexpr u16 ET_REL = 1;
constexpr u16 EM_386 = 3;
constexpr u16 EM_PPC = 20;

// Section types.
constexpr u32 SHT_NULL = 0;
constexpr u32 SHT_PROGBITS = 1;
constexpr u32 SHT_SYMTAB = 2;
constexpr u32 SHT_STRTAB = 3;
constexpr u32 SHT_RELA = 4;
constexpr u32 SHT_NOTE = 7;
constexpr u32 SHT_NOBITS = 8;
constexpr u32 SHT_REL = 9;

// Section flags.
constexpr u32 SHF_WRITE = 0x1;
constexpr u32 SHF_ALLOC = 0x2;
constexpr u32 SHF_EXECINSTR = 0x4;
constexpr u32 SHF_RELA_LIVEPATCH = 0x00100000;
constexpr u32 SHF_RO_AFTER_INIT = 0x00200000;

// Special section indexes.
constexpr u16 SHN_UNDEF = 0;
constexpr u16 SHN_LORESERVE = 0xff00;
constexpr u16 SHN_LIVEPATCH = 0xff20;
constexpr u16 SHN_ABS = 0xfff1;
constexpr u16 SHN_COMMON = 0xfff2;

// Symbol binding and type.
constexpr unsigned STB_LOCAL = 0;
constexpr unsigned STB_GLOBAL = 1;
constexpr unsigned STB_WEAK = 2;
constexpr unsigned STT_NOTYPE = 0;
constexpr unsigned STT_OBJECT = 1;
constexpr unsigned STT_FUNC = 2;
constexpr unsigned STT_SECTION = 3;

constexpr unsigned ELF32_ST_BIND(unsigned char info) { return info >> 4; }
constexpr unsigned ELF32_ST_TYPE(unsigned char info) { return info & 0xf; }
constexpr u32 ELF32_R_SYM(u32 info) { return info >> 8; }
constexpr u32 ELF32_R_TYPE(u32 info) { return info & 0xff; }

}  // namespace orvek
