// Module relocation on the simulated board: its module files are 32-bit
// x86 objects whose relocations are RELA entries of the absolute and the
// PC-relative 32-bit kinds. In a file of its own: the tests of the board's
// relocation link the board's in its place.
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/moduleloader.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u32 R_386_32 = 1;
constexpr u32 R_386_PC32 = 2;
constexpr u32 R_386_PLT32 = 4;

}  // namespace

int module_frob_arch_sections(Elf32_Ehdr*, Elf32_Shdr*, char*, module*) { return 0; }

int apply_relocate_add(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                       module* mod)
{
    const Elf32_Shdr* rel = &sechdrs[relsec];
    const auto* rela = reinterpret_cast<const Elf32_Rela*>(uintptr_t(rel->sh_addr));
    const auto* syms = reinterpret_cast<const Elf32_Sym*>(uintptr_t(sechdrs[symindex].sh_addr));
    u32 base = sechdrs[rel->sh_info].sh_addr;
    for (unsigned i = 0; i < rel->sh_size / sizeof(Elf32_Rela); ++i) {
        u32 location = base + rela[i].r_offset;
        u32 value = syms[ELF32_R_SYM(rela[i].r_info)].st_value + u32(rela[i].r_addend);
        auto* word = reinterpret_cast<u32*>(uintptr_t(location));
        switch (ELF32_R_TYPE(rela[i].r_info)) {
        case R_386_32:
            memcpy(word, &value, 4);
            break;
        case R_386_PC32:
        case R_386_PLT32: {
            u32 d = value - location;
            memcpy(word, &d, 4);
            break;
        }
        default:
            pr_err("%s: unknown relocation: %u\n", mod->name, ELF32_R_TYPE(rela[i].r_info));
            return -ENOEXEC;
        }
    }
    return 0;
}

}  // namespace orvek
