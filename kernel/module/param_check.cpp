// The check of a loading module's parameter records, once relocation has
// filled in their pointers and before anything follows them: the argument
// parser, the sysfs attributes and the release of the values all call
// through these records, so a damaged image must be refused here rather
// than crash the loader later.
//
// A record is accepted when its name is a string inside the module, it
// names this module as its owner, its operations are one of the kernel's
// own records or a record inside a module whose operations are code of that
// module or of the kernel, and its argument is what those operations reach:
// for the kernel's records the whole value (and, for a string, the buffer it
// names) in the module's data outside the module record, or a symbol the
// module imports. A parameter with a sysfs file uses nothing of the init
// areas.
#include <orvek/extable.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// The value each scalar kernel operations record reaches through the
// argument. The array operations reach a description of the elements
// instead (array_arg_sane below).
struct kernel_ops_arg {
    const kernel_param_ops* ops;
    unsigned size, align;
};

template <typename T>
constexpr kernel_ops_arg ops_arg(const kernel_param_ops* ops)
{
    return {ops, sizeof(T), alignof(T)};
}

const kernel_ops_arg kernel_ops_args[] = {
    ops_arg<unsigned char>(&param_ops_byte),
    ops_arg<short>(&param_ops_short),
    ops_arg<unsigned short>(&param_ops_ushort),
    ops_arg<int>(&param_ops_int),
    ops_arg<unsigned int>(&param_ops_uint),
    ops_arg<long>(&param_ops_long),
    ops_arg<unsigned long>(&param_ops_ulong),
    ops_arg<unsigned long long>(&param_ops_ullong),
    ops_arg<unsigned int>(&param_ops_hexint),
    ops_arg<char*>(&param_ops_charp),
    ops_arg<param_string>(&param_ops_string),
    ops_arg<bool>(&param_ops_bool),
    ops_arg<bool>(&param_ops_invbool),
    ops_arg<int>(&param_ops_bint),
    ops_arg<bool>(&param_ops_bool_enable_only),
};

bool aligned_to(const void* p, unsigned align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

const kernel_ops_arg* kernel_ops_of(const kernel_param_ops* ops)
{
    for (const kernel_ops_arg& k : kernel_ops_args)
        if (k.ops == ops)
            return &k;
    return nullptr;
}

// The area kind of the module holding all of [p, p + size), or -1.
int area_of(const module* mod, const void* p, u64 size)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    for (int kind = 0; kind < MODAREA_COUNT; ++kind) {
        const module_area& area = mod->areas[kind];
        if (within_module_area(a, area))
            return size <= area.size - (a - reinterpret_cast<unsigned long>(area.base)) ? kind : -1;
    }
    return -1;
}

// The area kind holding a string that ends inside it, or -1.
int string_area(const module* mod, const char* p)
{
    int kind = area_of(mod, p, 1);
    if (kind < 0)
        return -1;
    const module_area& area = mod->areas[kind];
    size_t left = reinterpret_cast<unsigned long>(area.base) + area.size - reinterpret_cast<unsigned long>(p);
    return memchr(p, '\0', left) ? kind : -1;
}

// Whether [p, p + size) overlaps the module's own record, which lies in its
// data area but belongs to the loader: a value there would let the parser
// overwrite the record's list links, state or reference count.
bool overlaps_record(const module* mod, const void* p, u64 size)
{
    auto a = u64(reinterpret_cast<unsigned long>(p));
    auto r = u64(reinterpret_cast<unsigned long>(mod));
    return a < r + sizeof(module) && r < a + size;
}

// What a parameter may use: with a sysfs file (any permission bit) it is
// read and written after init too, so nothing of it may lie in the init
// areas, which are freed then.
struct param_use {
    const module* mod;
    bool after_init;
    u16 perm;

    bool kind_ok(int kind) const { return kind >= 0 && !(after_init && modarea_is_init(kind)); }
    // A value the parser or a sysfs write stores: in data, or in data made
    // read-only after init when no one may write it then.
    bool value_kind_ok(int kind) const
    {
        return kind_ok(kind) &&
               (kind == MODAREA_DATA || kind == MODAREA_INIT_DATA || (kind == MODAREA_RO_AFTER_INIT && !(perm & 0222)));
    }
};

// Whether v is the resolved value of a symbol the module imports.
bool imported_value(const load_context* info, const void* v)
{
    const Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    auto* sym = reinterpret_cast<const Elf32_Sym*>(uintptr_t(symsec->sh_addr));
    unsigned n = symsec->sh_size / sizeof(Elf32_Sym);
    for (unsigned i = 1; i < n; ++i)
        if (sym[i].st_shndx == SHN_UNDEF && sym[i].st_value && sym[i].st_value == reinterpret_cast<uintptr_t>(v))
            return true;
    return false;
}

// Whether ops is a record inside a module (this one or another formed one)
// whose operations are code of that module or of the kernel.
bool module_ops(const param_use& use, const kernel_param_ops* ops)
{
    unsigned long a = reinterpret_cast<unsigned long>(ops);
    const module* owner = within_module(a, use.mod) ? use.mod : __module_address(a);
    if (!owner || !aligned_to(ops, alignof(kernel_param_ops)))
        return false;
    param_use in_owner = {owner, use.after_init, use.perm};
    if (!in_owner.kind_ok(area_of(owner, ops, sizeof *ops)))
        return false;
    auto code = [&in_owner, owner](auto fn) {
        unsigned long f = reinterpret_cast<unsigned long>(fn);
        int kind = area_of(owner, reinterpret_cast<const void*>(f), 1);
        return core_kernel_text(f) ||
               ((kind == MODAREA_TEXT || kind == MODAREA_INIT_TEXT) && in_owner.kind_ok(kind));
    };
    return ops->set && code(ops->set) && (!ops->get || code(ops->get)) && (!ops->free || code(ops->free));
}

// Whether what a kernel operations record reaches through arg is inside the
// module where it may be: the value, and for a string its description and
// the buffer the description names.
bool kernel_ops_arg_sane(const param_use& use, const kernel_ops_arg* k, const void* arg)
{
    if (!aligned_to(arg, k->align))
        return false;
    if (overlaps_record(use.mod, arg, k->size))
        return false;
    if (k->ops != &param_ops_string)
        return use.value_kind_ok(area_of(use.mod, arg, k->size));
    if (!use.kind_ok(area_of(use.mod, arg, k->size)))
        return false;
    auto* kps = static_cast<const param_string*>(arg);
    return kps->maxlen && !overlaps_record(use.mod, kps->string, kps->maxlen) &&
           use.value_kind_ok(area_of(use.mod, kps->string, kps->maxlen));
}

// Whether an array description and every element it reaches are inside the
// module where they may be: the description and its count as for a value,
// the elements a run of values of the element operations (for a string
// element, each its own description and buffer), or for the module's own
// element operations the whole run.
bool array_arg_sane(const param_use& use, const void* arg)
{
    auto* arr = static_cast<const param_array*>(arg);
    if (!aligned_to(arr, alignof(param_array)) || overlaps_record(use.mod, arr, sizeof *arr) ||
        !use.kind_ok(area_of(use.mod, arr, sizeof *arr)))
        return false;
    if (!arr->max || !arr->elemsize)
        return false;
    if (arr->num && (!aligned_to(arr->num, alignof(unsigned)) || overlaps_record(use.mod, arr->num, sizeof(unsigned)) ||
                     !use.value_kind_ok(area_of(use.mod, arr->num, sizeof(unsigned)))))
        return false;
    const u64 bytes = u64(arr->max) * arr->elemsize;
    const kernel_ops_arg* k = kernel_ops_of(arr->ops);
    if (!k)
        return module_ops(use, arr->ops) && !overlaps_record(use.mod, arr->elem, bytes) &&
               use.value_kind_ok(area_of(use.mod, arr->elem, bytes));
    if (arr->elemsize < k->size || arr->elemsize % k->align || !use.kind_ok(area_of(use.mod, arr->elem, bytes)))
        return false;
    // The run lies inside one area, so there are at most its size's worth
    // of elements to look at.
    for (unsigned i = 0; i < arr->max; ++i)
        if (!kernel_ops_arg_sane(use, k, static_cast<const char*>(arr->elem) + u64(i) * arr->elemsize))
            return false;
    return true;
}

}  // namespace

int check_module_params(module* mod, const load_context* info)
{
    if (!aligned_to(mod->params, alignof(kernel_param))) {
        pr_err("%s: misaligned parameter records\n", mod->name);
        return -ENOEXEC;
    }
    for (unsigned i = 0; i < mod->num_params; ++i) {
        const kernel_param* kp = &mod->params[i];
        const param_use use = {mod, kp->perm != 0, kp->perm};
        if (!use.kind_ok(string_area(mod, kp->name))) {
            pr_err("%s: parameter %u has no name\n", mod->name, i);
            return -ENOEXEC;
        }
        // The parser takes the parameter lock of the record's module.
        if (kp->mod != mod) {
            pr_err("%s: parameter %s belongs to another module\n", mod->name, kp->name);
            return -ENOEXEC;
        }
        const kernel_ops_arg* k = kernel_ops_of(kp->ops);
        const bool array = kp->ops == &param_array_ops;
        if (!k && !array && !module_ops(use, kp->ops)) {
            pr_err("%s: parameter %s has invalid operations\n", mod->name, kp->name);
            return -ENOEXEC;
        }
        bool arg_ok = array ? array_arg_sane(use, kp->arg)
                            : imported_value(info, kp->arg) || (k ? kernel_ops_arg_sane(use, k, kp->arg)
                                                                  : !kp->arg || use.kind_ok(area_of(mod, kp->arg, 1)));
        if (!arg_ok) {
            pr_err("%s: parameter %s has an invalid argument\n", mod->name, kp->name);
            return -ENOEXEC;
        }
    }
    return 0;
}

}  // namespace orvek
