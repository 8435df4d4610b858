// The table-driven parser with which file systems describe and decode
// their own mount parameters.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs_context.h>
#include <orvek/types.h>

namespace orvek {

struct fs_parameter_spec;
struct fs_parse_result;
struct path;

using fs_param_type = int(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result* result);

struct constant_table {
    const char* name;
    int value;
};

constexpr u16 fs_param_neg_with_no = 0x2;   // "no" + name is the negation
constexpr u16 fs_param_can_be_empty = 0x4;  // an empty string is allowed
constexpr u16 fs_param_deprecated = 0x8;

// One row of a parameter table; the table ends with a row without a name.
struct fs_parameter_spec {
    const char* name;
    fs_param_type* type;  // none: a flag without a value
    u8 opt;               // returned when the row matches
    u16 flags;
    const void* data;     // enumerations: the constants; u32: the number base
};

struct fs_parse_result {
    bool negated;
    union {
        bool boolean;
        int int_32;
        unsigned int uint_32;
        u64 uint_64;
    };
};

ORVEK_C_BEGIN
int __fs_parse(p_log* log, const fs_parameter_spec* desc, fs_parameter* param, fs_parse_result* result);
int lookup_constant(const constant_table* tbl, const char* name, int not_found);
int fs_lookup_param(fs_context* fc, fs_parameter* param, bool want_bdev, unsigned int flags, path* out);

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
    fs_param_is_string, fs_param_is_blob, fs_param_is_fd, fs_param_is_blockdev, fs_param_is_path;
ORVEK_C_END

inline int fs_parse(fs_context* fc, const fs_parameter_spec* desc, fs_parameter* param, fs_parse_result* result)
{
    return __fs_parse(&fc->log, desc, param, result);
}

}  // namespace orvek
