// Named, typed parameters of built-in code and modules, set from the kernel
// command line at boot or from a module's argument string at load time.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct kernel_param;
struct module;

constexpr u32 PARAMOPS_NOARG = 0x1;  // the name may stand alone, without a value
constexpr u8 PARAM_UNSAFE = 0x1;     // setting it taints the kernel

// Size of the buffer a get operation writes into.
constexpr size_t PARAM_GET_BUF = 4096;

struct kernel_param_ops {
    u32 flags;
    int (*set)(const char* val, const kernel_param* kp);
    int (*get)(char* buffer, const kernel_param* kp);
    void (*free)(void* arg);
};

struct param_string {
    unsigned maxlen;
    char* string;
};

struct param_array {
    unsigned max;
    unsigned elemsize;
    unsigned* num;
    const kernel_param_ops* ops;
    void* elem;
};

// The layout is fixed: the "__param" sections of the image and of module
// files are arrays of these.
struct kernel_param {
    const char* name;
    module* mod;
    const kernel_param_ops* ops;
    u16 perm;
    s8 level;
    u8 flags;
    union {
        void* arg;
        const param_string* str;
        const param_array* arr;
    };
};

static_assert(sizeof(void*) != 4 || sizeof(kernel_param) == 20);
static_assert(sizeof(void*) != 4 || sizeof(kernel_param_ops) == 16);

ORVEK_C_BEGIN
extern const kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int, param_ops_uint,
    param_ops_long, param_ops_ulong, param_ops_ullong, param_ops_hexint, param_ops_charp, param_ops_string,
    param_ops_bool, param_ops_invbool, param_ops_bint, param_ops_bool_enable_only, param_array_ops;

// Applies `args` (modified in place) to the parameters. Returns null when
// everything was applied, the text after a "--" word, or an error pointer.
char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num, s16 min_level,
                 s16 max_level, void* arg,
                 int (*unknown)(char* param, char* val, const char* doing, void* arg));
bool parameq(const char* a, const char* b);
bool parameqn(const char* a, const char* b, size_t n);

int param_set_byte(const char* val, const kernel_param* kp);
int param_get_byte(char* buffer, const kernel_param* kp);
int param_set_short(const char* val, const kernel_param* kp);
int param_get_short(char* buffer, const kernel_param* kp);
int param_set_ushort(const char* val, const kernel_param* kp);
int param_get_ushort(char* buffer, const kernel_param* kp);
int param_set_int(const char* val, const kernel_param* kp);
int param_get_int(char* buffer, const kernel_param* kp);
int param_set_uint(const char* val, const kernel_param* kp);
int param_get_uint(char* buffer, const kernel_param* kp);
int param_set_long(const char* val, const kernel_param* kp);
int param_get_long(char* buffer, const kernel_param* kp);
int param_set_ulong(const char* val, const kernel_param* kp);
int param_get_ulong(char* buffer, const kernel_param* kp);
int param_set_ullong(const char* val, const kernel_param* kp);
int param_get_ullong(char* buffer, const kernel_param* kp);
int param_set_hexint(const char* val, const kernel_param* kp);
int param_get_hexint(char* buffer, const kernel_param* kp);
int param_set_uint_minmax(const char* val, const kernel_param* kp, unsigned min, unsigned max);
int param_set_charp(const char* val, const kernel_param* kp);
int param_get_charp(char* buffer, const kernel_param* kp);
void param_free_charp(void* arg);
int param_set_copystring(const char* val, const kernel_param* kp);
int param_get_string(char* buffer, const kernel_param* kp);
int param_set_bool(const char* val, const kernel_param* kp);
int param_get_bool(char* buffer, const kernel_param* kp);
int param_set_bool_enable_only(const char* val, const kernel_param* kp);
int param_set_invbool(const char* val, const kernel_param* kp);
int param_get_invbool(char* buffer, const kernel_param* kp);
int param_set_bint(const char* val, const kernel_param* kp);

void kernel_param_lock(module* mod);
void kernel_param_unlock(module* mod);
void module_destroy_params(const kernel_param* params, unsigned num);

// /sys/module/<name>/parameters of a module: one file per parameter with a
// non-zero perm, named by its full name. 0 or a negative error (nothing is
// left behind then).
int module_param_sysfs_setup(module* mod, const kernel_param* kparam, unsigned num_params);
void module_param_sysfs_remove(module* mod);
// The "module" kset at the sysfs root (subsys initcall).
int param_sysfs_init();
// The files of the built-in parameters with a non-zero perm, under the
// object named by the prefix before the first "." ("kernel" without one).
// Late initcall.
int param_sysfs_builtin_init();
ORVEK_C_END

// The kernel's own table.
extern "C" {
[[gnu::weak]] extern const kernel_param __start___param[];
[[gnu::weak]] extern const kernel_param __stop___param[];
}

}  // namespace orvek

// A parameter of built-in code: its full name is prefix followed by name
// ("printk." and "time" give "printk.time"); an empty prefix gives a bare
// name. The value's type names its operation table (int, bool, charp, ...).
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                          \
    [[gnu::used, gnu::section("__param"), gnu::aligned(4)]] static const ::orvek::kernel_param \
        ORVEK_CONCAT(__param_, ORVEK_CONCAT(name, __LINE__)) = {                                  \
            prefix #name, nullptr, ops, (perm), (level), (flags), {arg}}

#define module_param_prefixed(prefix, name, value, type, perm) \
    __module_param_call(prefix, name, &::orvek::param_ops_##type, &(value), perm, -1, 0)
#define core_param(name, var, type, perm) module_param_prefixed("", name, var, type, perm)
