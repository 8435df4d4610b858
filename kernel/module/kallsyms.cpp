// A module's symbol tables: the full table in the init data area until
// initialisation ends, and the kept subset (code symbols of the core areas)
// in the data area for the module's whole life; lookups by address and name.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kallsyms.h>
#include <orvek/kernel.h>
#include <orvek/rcupdate.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Decides which symbols outlive initialisation. layout_symtab counts with this test and
// add_kallsyms copies with it, so both must see the same section placements. A symbol passes when
// it has a name and sits in a real section that is both loaded and executable.
bool is_core_symbol(const Elf32_Sym* src, const Elf32_Shdr* sechdrs, unsigned int shnum)
{
    if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
        return false;
    const Elf32_Shdr* sec = &sechdrs[src->st_shndx];
    if ((sec->sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR))
        return false;
    // Reads the area kind that layout left in the top four bits of sh_entsize, so this works only
    // after layout_sections. Kinds below MODAREA_INIT_TEXT stay for the module's life. An unplaced
    // section reads as kind 15 and is refused.
    return (sec->sh_entsize >> SH_ENTSIZE_TYPE_SHIFT) < MODAREA_INIT_TEXT;
}

// Picks the type letter by the first test that matches, so the order matters: a weak symbol gets
// 'v' or 'w' even when it is undefined, and reserved section indexes are sorted out before sechdrs
// is indexed. A symbol in writable loaded data gives 'd', one in read-only data 'r'.
char elf_type(const Elf32_Sym* sym, const load_context* info)
{
    const Elf32_Shdr* sechdrs = info->sechdrs;
    if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
        return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF)
        return 'U';
    if (sym->st_shndx == SHN_ABS)
        return 'a';
    if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum)
        return '?';
    const Elf32_Shdr* s = &sechdrs[sym->st_shndx];
    if (s->sh_flags & SHF_EXECINSTR)
        return 't';
    if (s->sh_flags & SHF_ALLOC) {
        if (s->sh_type == SHT_NOBITS)
            return 'b';
        return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
    }
    if (s->sh_type == SHT_NOBITS)
        return 'b';
    if (mod_strstarts(info->secstrings + s->sh_name, ".debug"))
        return 'n';
    return '?';
}

const char* kallsyms_symbol_name(const module_symtab* kallsyms, unsigned int i)
{
    return kallsyms->strtab + kallsyms->symtab[i].st_name;
}

// Names that would hide the real function in a lookup by address: empty ones, those starting with
// '$', and local labels starting with ".L" or "L0".
bool is_ignored_name(const char* name)
{
    return !name[0] || name[0] == '$' || mod_strstarts(name, ".L") || mod_strstarts(name, "L0");
}

// The nearest symbol at or below addr, with its size and offset, or null.
const char* find_kallsyms_symbol(module* mod, unsigned long addr, unsigned long* size, unsigned long* offset)
{
    // Read once, so the whole search uses one table even if do_init_module switches from the full
    // table to the kept one meanwhile.
    const module_symtab* kallsyms = READ_ONCE(mod->active_symbols);
    const module_area& text = within_module_init(addr, mod) ? mod->areas[MODAREA_INIT_TEXT] : mod->areas[MODAREA_TEXT];
    // The end of the text area bounds the last symbol, which has no successor to give its size.
    // With text at 0x1000 of size 0x2000 and symbols at 0x1000, 0x1100 and 0x1400, address 0x1180
    // finds the one at 0x1100. nextval drops from 0x3000 to 0x1400, so the size is 0x300 and the
    // offset 0x80.
    unsigned long nextval = reinterpret_cast<unsigned long>(text.base) + text.size;
    unsigned best = 0;
    unsigned long bestval = kallsyms->num_symtab ? kallsyms->symtab[0].st_value : 0;
    for (unsigned i = 1; i < kallsyms->num_symtab; ++i) {
        const Elf32_Sym* sym = &kallsyms->symtab[i];
        if (sym->st_shndx == SHN_UNDEF || is_ignored_name(kallsyms_symbol_name(kallsyms, i)))
            continue;
        unsigned long v = sym->st_value;
        // The strict comparison lets the first of several symbols with equal values win.
        if (v <= addr && v > bestval) {
            best = i;
            bestval = v;
        }
        if (v > addr && v < nextval)
            nextval = v;
    }
    // Index 0 is the null symbol and doubles as the mark for nothing found.
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - bestval;
    if (offset)
        *offset = addr - bestval;
    return kallsyms_symbol_name(kallsyms, best);
}

}  // namespace

// Reserves room for both tables. It must follow layout_sections, which resets sh_entsize and makes
// the placements is_core_symbol reads, and precede move_module, which allocates by the sizes grown
// here.
int layout_symtab(module* mod, load_context* info)
{
    Elf32_Shdr* symsect = &info->sechdrs[info->index.sym];
    Elf32_Shdr* strsect = &info->sechdrs[info->index.str];
    // Marked as loaded so that move_module copies the table and points sh_addr at the copy.
    symsect->sh_flags |= SHF_ALLOC;
    if (int err = module_get_offset_and_type(mod, MODAREA_INIT_DATA, symsect, &symsect->sh_entsize))
        return err;
    const auto* src = reinterpret_cast<const Elf32_Sym*>(reinterpret_cast<char*>(info->hdr) + symsect->sh_offset);
    unsigned nsrc = symsect->sh_size / sizeof(Elf32_Sym);
    // Both counts start at 1 for the null symbol and its empty name. They are 64 bits wide so that
    // the sum below can be compared with the area limit before it is narrowed.
    unsigned long long ndst = 1, strtab_size = 1;
    for (unsigned i = 1; i < nsrc; ++i)
        if (is_core_symbol(&src[i], info->sechdrs, info->hdr->e_shnum)) {
            ndst++;
            strtab_size += strlen(info->strtab + src[i].st_name) + 1;
        }
    // The kept table, its names and its type letters go in the data area;
    // names shared by many symbols can add up to more than an area holds,
    // and an area's size must not wrap.
    module_area& data = mod->areas[MODAREA_DATA];
    unsigned long long align = symsect->sh_addralign > 1 ? symsect->sh_addralign : 1;
    unsigned long long symoffs = (data.size + align - 1) / align * align;
    // The order is records, names, type letters. With data.size 0x105, alignment 4, three symbols
    // and 20 bytes of names, the records start at 0x108, the names at 0x138 and the letters at
    // 0x14c, and the area ends at 0x14f.
    unsigned long long end = symoffs + ndst * sizeof(Elf32_Sym) + strtab_size + ndst;
    if (end >= (1ull << SH_ENTSIZE_TYPE_SHIFT)) {
        WARN_ONCE(true, "%s: kept symbol table of 0x%llx bytes does not fit an area\n", mod->name, end);
        return -ENOEXEC;
    }
    info->symoffs = unsigned(symoffs);
    info->stroffs = info->symoffs + unsigned(ndst) * sizeof(Elf32_Sym);
    info->core_typeoffs = info->stroffs + unsigned(strtab_size);
    data.size = unsigned(end);

    strsect->sh_flags |= SHF_ALLOC;
    if (int err = module_get_offset_and_type(mod, MODAREA_INIT_DATA, strsect, &strsect->sh_entsize))
        return err;
    module_area& init_data = mod->areas[MODAREA_INIT_DATA];
    // The table descriptor and one type letter per symbol follow the string table. They belong to
    // no section, so add_kallsyms finds them through these offsets.
    info->init_symtab_off = ALIGN(init_data.size, 4u);
    info->init_typeoffs = info->init_symtab_off + sizeof(module_symtab);
    init_data.size = unsigned(info->init_typeoffs + nsrc);
    return 0;
}

// Fills both tables in the allocated areas. It runs after simplify_symbols, so the copied values
// are the resolved ones, and before complete_formation makes the module visible to lookups.
void add_kallsyms(module* mod, const load_context* info)
{
    const Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    char* init_data = static_cast<char*>(mod->areas[MODAREA_INIT_DATA].base);
    char* data = static_cast<char*>(mod->areas[MODAREA_DATA].base);
    auto* full = reinterpret_cast<module_symtab*>(init_data + info->init_symtab_off);
    full->symtab = reinterpret_cast<Elf32_Sym*>(uintptr_t(symsec->sh_addr));
    full->num_symtab = symsec->sh_size / sizeof(Elf32_Sym);
    full->strtab = reinterpret_cast<char*>(uintptr_t(info->sechdrs[info->index.str].sh_addr));
    full->typetab = init_data + info->init_typeoffs;
    for (unsigned i = 0; i < full->num_symtab; ++i)
        full->typetab[i] = elf_type(&full->symtab[i], info);

    mod->core_symbols.symtab = reinterpret_cast<Elf32_Sym*>(data + info->symoffs);
    mod->core_symbols.strtab = data + info->stroffs;
    mod->core_symbols.typetab = data + info->core_typeoffs;
    Elf32_Sym* dst = mod->core_symbols.symtab;
    char* s = mod->core_symbols.strtab;
    const char* strend = mod->core_symbols.typetab;
    unsigned ndst = 0;
    for (unsigned i = 0; i < full->num_symtab; ++i) {
        if (i != 0 && !is_core_symbol(&full->symtab[i], info->sechdrs, info->hdr->e_shnum))
            continue;
        const char* name = full->strtab + full->symtab[i].st_name;
        size_t room = size_t(strend - s);
        // The names end where the type letters begin, so a name that would run into them stops the
        // copy. The kept table is then shorter but consistent, since num_symtab is set from what
        // was copied.
        size_t len = strlen(name) + 1;
        if (len > room)
            break;
        mod->core_symbols.typetab[ndst] = full->typetab[i];
        dst[ndst] = full->symtab[i];
        // The copied record still holds an offset into the full string table and has to be pointed
        // into the kept one.
        dst[ndst].st_name = u32(s - mod->core_symbols.strtab);
        memcpy(s, name, len);
        s += len;
        ndst++;
    }
    mod->core_symbols.num_symtab = ndst;
    // Published last, once the table it names is filled in. Lookups skip unformed modules, so they
    // do not meet a null pointer here.
    WRITE_ONCE(mod->active_symbols, full);
}

const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset, const char** modname,
                                  const unsigned char** modbuildid, char* namebuf)
{
    rcu_read_guard guard;
    module* mod = __module_address(addr);
    if (!mod)
        return nullptr;
    if (modname)
        *modname = mod->name;
    if (modbuildid)
        *modbuildid = nullptr;
    const char* sym = find_kallsyms_symbol(mod, addr, size, offset);
    if (!sym)
        return nullptr;
    // The name lives in module memory, so it is copied out while RCU still keeps that memory in
    // place.
    strscpy(namebuf, sym, KSYM_NAME_LEN - 1);
    return namebuf;
}

int lookup_module_symbol_name(unsigned long addr, char* symname)
{
    rcu_read_guard guard;
    for (module& mod : list_entries<&module::list>(&module_list)) {
        if (mod.state == MODSTATE_UNFORMED || !within_module(addr, &mod))
            continue;
        const char* sym = find_kallsyms_symbol(&mod, addr, nullptr, nullptr);
        // An address lies in one module at most, so there is no point in trying the others.
        if (!sym)
            break;
        strscpy(symname, sym, KSYM_NAME_LEN);
        return 0;
    }
    return -ERANGE;
}

namespace {

// Compares the value as well as the name, so a local symbol that merely shares its name with an
// export is not reported as exported.
bool exported_in(const module* mod, const char* name, unsigned long value)
{
    for (unsigned i = 0; i < mod->num_exports; ++i)
        if (!strcmp(mod->exports[i].name, name))
            return mod->exports[i].value == value;
    return false;
}

}  // namespace

// Treats the tables of all formed modules as one numbered sequence. With 10 symbols in the first
// module and 20 in the second, symnum 13 is index 3 of the second. Numbers shift when a module is
// added or removed, or switches to its kept table.
int module_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported)
{
    rcu_read_guard guard;
    for (module& mod : list_entries<&module::list>(&module_list)) {
        if (mod.state == MODSTATE_UNFORMED)
            continue;
        const module_symtab* kallsyms = READ_ONCE(mod.active_symbols);
        if (symnum < kallsyms->num_symtab) {
            const Elf32_Sym* sym = &kallsyms->symtab[symnum];
            *value = sym->st_value;
            *type = kallsyms->typetab[symnum];
            strscpy(name, kallsyms_symbol_name(kallsyms, symnum), KSYM_NAME_LEN);
            strscpy(module_name, mod.name, MODULE_NAME_LEN);
            *exported = exported_in(&mod, name, *value);
            return 0;
        }
        symnum -= kallsyms->num_symtab;
    }
    return -ERANGE;
}

// Returns 0 when nothing matches. Undefined symbols are passed over, because an import by that
// name is not a definition.
unsigned long find_kallsyms_symbol_value(module* mod, const char* name)
{
    const module_symtab* kallsyms = READ_ONCE(mod->active_symbols);
    for (unsigned i = 0; i < kallsyms->num_symtab; ++i)
        if (kallsyms->symtab[i].st_shndx != SHN_UNDEF && !strcmp(name, kallsyms_symbol_name(kallsyms, i)))
            return kallsyms->symtab[i].st_value;
    return 0;
}

// Accepts "module:symbol" or a bare symbol. "foo:bar" searches only module foo for bar and gives 0
// if foo is not there. A bare name takes the first non-zero value in list order.
unsigned long module_kallsyms_lookup_name(const char* name)
{
    rcu_read_guard guard;
    const char* colon = static_cast<const char*>(memchr(name, ':', strnlen(name, MODULE_NAME_LEN)));
    if (colon) {
        module* mod = find_module_all(name, size_t(colon - name), false);
        return mod ? find_kallsyms_symbol_value(mod, colon + 1) : 0;
    }
    for (module& mod : list_entries<&module::list>(&module_list)) {
        if (mod.state == MODSTATE_UNFORMED)
            continue;
        if (unsigned long v = find_kallsyms_symbol_value(&mod, name))
            return v;
    }
    return 0;
}

}  // namespace orvek
