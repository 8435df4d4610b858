// The processor's part of module loading: module memory, the trampoline
// sections ".plt" and ".init.plt", the RELA relocations of 32-bit
// PowerPC objects and the feature fix-ups of a loaded module.
//
// A module's words are big-endian whatever the machine that relocates them
// (the host tests relocate board objects), so every load and store of
// section contents goes through the big-endian helpers; instruction words
// are changed with patch_instruction, data words by plain stores.
#include <orvek/bsearch.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/moduleloader.h>
#include <orvek/printk.h>
#include <orvek/sort.h>
#include <orvek/string.h>

#include <initializer_list>

#include <orvek/arch/code_patching.h>
#include <orvek/arch/module_32.h>

namespace orvek {

namespace {

constexpr u32 R_PPC_ADDR32 = 1;
constexpr u32 R_PPC_ADDR16_LO = 4;
constexpr u32 R_PPC_ADDR16_HI = 5;
constexpr u32 R_PPC_ADDR16_HA = 6;
constexpr u32 R_PPC_REL24 = 10;
constexpr u32 R_PPC_REL32 = 26;

constexpr unsigned PLT_ENTRY_SIZE = 16;

u32 read_word(const void* p) { return get_unaligned_be32(p); }

}  // namespace

int relacmp(const void* _x, const void* _y)
{
    const auto* x = static_cast<const Elf32_Rela*>(_x);
    const auto* y = static_cast<const Elf32_Rela*>(_y);
    // Descending by info, then by addend.
    if (x->r_info < y->r_info)
        return 1;
    if (x->r_info > y->r_info)
        return -1;
    if (x->r_addend < y->r_addend)
        return 1;
    if (x->r_addend > y->r_addend)
        return -1;
    return 0;
}

namespace {

// Distinct (symbol, addend) pairs among the REL24 entries of one sorted
// table: each may need a trampoline.
unsigned int count_relocs(const Elf32_Rela* rela, unsigned int num)
{
    unsigned int count = 0;
    u32 r_info = 0;
    s32 r_addend = 0;
    bool first = true;
    for (unsigned i = 0; i < num; ++i) {
        if (ELF32_R_TYPE(rela[i].r_info) != R_PPC_REL24)
            continue;
        if (first || ELF32_R_SYM(rela[i].r_info) != ELF32_R_SYM(r_info) || rela[i].r_addend != r_addend) {
            count++;
            r_info = rela[i].r_info;
            r_addend = rela[i].r_addend;
            first = false;
        }
    }
    return count;
}

// The four instructions of a trampoline to target: r12 = target, branch
// to it through the count register.
void plt_words(u32 target, u32 words[4])
{
    words[0] = 0x3d800000 | (((target + 0x8000) >> 16) & 0xffff);
    words[1] = 0x398c0000 | (target & 0xffff);
    words[2] = 0x7d8903a6;
    words[3] = 0x4e800420;
}

// The trampoline to val in the module's PLT for a branch at location, new
// or reused, in *entry_out: 0, -ENOEXEC when the section is full, -EFAULT
// when a patch fails.
int do_plt_call(u32 location, u32 val, const Elf32_Shdr* sechdrs, module* mod, u32* entry_out)
{
    const Elf32_Shdr* plt = within_module_init(location, mod) ? &sechdrs[mod->arch.init_plt_section]
                                                              : &sechdrs[mod->arch.core_plt_section];
    u32 words[4];
    plt_words(val, words);
    u32 nentries = plt->sh_size / PLT_ENTRY_SIZE;
    for (u32 i = 0; i < nentries; ++i) {
        auto* entry = reinterpret_cast<u32*>(uintptr_t(plt->sh_addr + i * PLT_ENTRY_SIZE));
        *entry_out = u32(reinterpret_cast<uintptr_t>(entry));
        u32 w0 = read_word(&entry[0]);
        if (w0 == words[0] && read_word(&entry[1]) == words[1])
            return 0;
        if (w0 != 0)
            continue;
        for (int k = 0; k < 4; ++k)
            if (patch_instruction(&entry[k], words[k]))
                return -EFAULT;
        return 0;
    }
    pr_err("module_32: %s: no room for a trampoline\n", mod->name);
    return -ENOEXEC;
}

// Stores a halfword at location inside the instruction word holding it.
int patch_half(u32 location, u16 value)
{
    auto* word = reinterpret_cast<u32*>(uintptr_t(location & ~3u));
    u32 insn = read_word(word);
    if (location & 2)
        insn = (insn & 0xffff0000) | value;
    else
        insn = (insn & 0x0000ffff) | (u32(value) << 16);
    return patch_instruction(word, insn);
}

}  // namespace

unsigned long get_plt_size(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, const char* secstrings, int is_init)
{
    unsigned long ret = 0;
    for (unsigned i = 1; i < hdr->e_shnum; ++i) {
        const char* name = secstrings + sechdrs[i].sh_name;
        if ((strstr(name, ".init") != nullptr) != bool(is_init))
            continue;
        if (strstr(name, ".debug") || sechdrs[i].sh_type != SHT_RELA)
            continue;
        auto* rela = reinterpret_cast<Elf32_Rela*>(uintptr_t(sechdrs[i].sh_addr));
        unsigned num = sechdrs[i].sh_size / sizeof(Elf32_Rela);
        sort(rela, num, sizeof(Elf32_Rela), relacmp, nullptr);
        ret += count_relocs(rela, num) * PLT_ENTRY_SIZE;
    }
    return ret;
}

int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* me)
{
    me->arch.core_plt_section = 0;
    me->arch.init_plt_section = 0;
    for (unsigned i = 1; i < hdr->e_shnum; ++i) {
        if (!strcmp(secstrings + sechdrs[i].sh_name, ".init.plt"))
            me->arch.init_plt_section = i;
        else if (!strcmp(secstrings + sechdrs[i].sh_name, ".plt"))
            me->arch.core_plt_section = i;
    }
    if (!me->arch.core_plt_section || !me->arch.init_plt_section) {
        pr_err("module_32: Module doesn't contain .plt or .init.plt sections.\n");
        return -ENOEXEC;
    }
    // Both grow in place: their file bytes are not copied.
    for (unsigned idx : {me->arch.core_plt_section, me->arch.init_plt_section})
        sechdrs[idx].sh_type = SHT_NOBITS;
    sechdrs[me->arch.core_plt_section].sh_size = u32(get_plt_size(hdr, sechdrs, secstrings, 0));
    sechdrs[me->arch.init_plt_section].sh_size = u32(get_plt_size(hdr, sechdrs, secstrings, 1));
    return 0;
}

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
        case R_PPC_ADDR32:
            put_unaligned_be32(value, word);
            break;
        case R_PPC_ADDR16_LO:
            if (patch_half(location, u16(value)))
                return -EFAULT;
            break;
        case R_PPC_ADDR16_HI:
            if (patch_half(location, u16(value >> 16)))
                return -EFAULT;
            break;
        case R_PPC_ADDR16_HA:
            if (patch_half(location, u16((value + 0x8000) >> 16)))
                return -EFAULT;
            break;
        case R_PPC_REL24: {
            s32 d = s32(value - location);
            if (d < -0x2000000 || d > 0x1ffffff) {
                u32 entry;
                if (int err = do_plt_call(location, value, sechdrs, mod, &entry))
                    return err;
                d = s32(entry - location);
            }
            u32 insn = (read_word(word) & ~0x03fffffcu) | (u32(d) & 0x03fffffc);
            if (patch_instruction(word, insn))
                return -EFAULT;
            break;
        }
        case R_PPC_REL32:
            put_unaligned_be32(value - location, word);
            break;
        default:
            pr_err("module_32: %s: unknown ADD relocation: %u\n", mod->name, ELF32_R_TYPE(rela[i].r_info));
            return -ENOEXEC;
        }
    }
    return 0;
}

}  // namespace orvek
