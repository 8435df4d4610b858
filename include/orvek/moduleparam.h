// Kernel parameters of built-in code and the command-line parser that
// applies them.
//
// TODO(interim): the least start-up needs: the parameter record, boolean
// parameters, the table bounded by start and stop symbols and parse_args.
// The kernel-services code replaces it with the whole parameter machinery.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct kernel_param;

struct kernel_param_ops {
    int (*set)(const char* val, const kernel_param* kp);
    // Set for parameters that may be given without a value ("name" = true).
    bool takes_no_value;
};

struct kernel_param {
    const char* name;
    const kernel_param_ops* ops;
    u16 perm;
    s8 level;  // -1: applied in the main pass; 0-7: just before that initcall level
    u8 flags;
    void* arg;
};

// Handler for words that are not parameters of the table.
using unknown_param_fn = int (*)(char* param, char* val, const char* doing, void* arg);

ORVEK_C_BEGIN
extern const kernel_param_ops param_ops_bool;

// Names equal with "-" and "_" counted as the same character; over the first
// n characters for parameqn.
bool parameq(const char* a, const char* b);
bool parameqn(const char* a, const char* b, size_t n);
// Applies every word of args (cut in place) to the parameter of that name
// whose level lies in [min_level, max_level] or hands it to unknown. Returns
// nullptr, the text after a "--" word, or an error pointer for the last word
// that failed.
char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                 s16 min_level, s16 max_level, void* arg, unknown_param_fn unknown);
ORVEK_C_END

}  // namespace orvek

#define ORVEK_PARAM(pname, var, pops, pperm, plevel)                                             \
    [[gnu::used, gnu::section("orvek_param"), gnu::aligned(4)]] static const                     \
        ::orvek::kernel_param ORVEK_CONCAT(__param_, ORVEK_CONCAT(var, __LINE__)) = {           \
            .name = pname, .ops = &(pops), .perm = pperm, .level = plevel, .flags = 0,          \
            .arg = &(var)}

// A boolean parameter of the core, applied in the main pass of start-up.
#define core_param_bool(name, var, perm) ORVEK_PARAM(#name, var, ::orvek::param_ops_bool, perm, -1)
