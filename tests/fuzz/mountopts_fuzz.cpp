// Mount options, as mount(2) hands them to a file-system context: the
// option string split into words (with the common flag words taken out) for
// a file system whose parameters are parsed from a table of every value
// kind, the same string kept whole by the legacy adapter, and key/value
// pairs parsed one at a time; then the context copied and released.
//
// Input: a mode byte, then the option text (NUL ends it); in mode 2 the
// text is pairs of key and value separated by NUL bytes.
#include <cstring>
#include <memory>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

enum { Opt_size, Opt_mode, Opt_uid, Opt_atime, Opt_big, Opt_kind, Opt_name, Opt_blob, Opt_fd, Opt_acl, Opt_old };
const constant_table kinds[] = {{"one", 1}, {"two", 2}, {nullptr, 0}};
const fs_parameter_spec params[] = {
    {"size", fs_param_is_bool, Opt_size, fs_param_can_be_empty, nullptr},
    {"mode", fs_param_is_u32, Opt_mode, 0, reinterpret_cast<const void*>(8)},
    {"uid", fs_param_is_u32, Opt_uid, 0, nullptr},
    {"atime", nullptr, Opt_atime, fs_param_neg_with_no, nullptr},
    {"big", fs_param_is_u64, Opt_big, 0, nullptr},
    {"kind", fs_param_is_enum, Opt_kind, 0, kinds},
    {"name", fs_param_is_string, Opt_name, fs_param_can_be_empty, nullptr},
    {"blob", fs_param_is_blob, Opt_blob, 0, nullptr},
    {"fd", fs_param_is_fd, Opt_fd, 0, nullptr},
    {"acl", nullptr, Opt_acl, 0, nullptr},
    {"acl", fs_param_is_s32, Opt_acl, 0, nullptr},
    {"old", nullptr, Opt_old, fs_param_deprecated, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// The parsed values, kept as a file system keeps its options: a string
// value is taken over from the parameter.
struct opts {
    char* name = nullptr;
};

int tab_parse_param(fs_context* fc, fs_parameter* param)
{
    fs_parse_result result;
    int opt = fs_parse(fc, params, param, &result);
    if (opt < 0)
        return opt;
    auto* o = static_cast<opts*>(fc->fs_private);
    if (opt == Opt_name && param->type == fs_value_is_string) {
        kfree(o->name);
        o->name = param->string;
        param->string = nullptr;
    }
    return 0;
}

int tab_dup(fs_context* fc, fs_context* src)
{
    auto* from = static_cast<opts*>(src->fs_private);
    auto* o = new opts;
    if (from->name) {
        o->name = kstrdup(from->name, GFP_KERNEL);
        if (!o->name) {
            delete o;
            return -ENOMEM;
        }
    }
    fc->fs_private = o;
    return 0;
}

void tab_free(fs_context* fc)
{
    auto* o = static_cast<opts*>(fc->fs_private);
    if (o) {
        kfree(o->name);
        delete o;
    }
}

const fs_context_operations tab_ops = {.free = tab_free, .dup = tab_dup, .parse_param = tab_parse_param};

int tab_init(fs_context* fc)
{
    fc->ops = &tab_ops;
    fc->fs_private = new opts;
    return 0;
}

fs_type tab_type = {.name = "tabfs", .init_fs_context = tab_init};

dentry* legacy_mount(fs_type*, int, const char*, void*) { return static_cast<dentry*>(ERR_PTR(-ENODEV)); }
fs_type legacy_type = {.name = "oldfs", .mount = legacy_mount};

}  // namespace
}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    using namespace orvek;
    if (size < 1)
        return 0;
    fuzz::quiet_log();
    unsigned mode = data[0] % 3;
    fs_context* fc = fs_context_for_mount(mode == 1 ? &legacy_type : &tab_type, 0);
    if (IS_ERR(fc))
        return 0;
    if (mode < 2) {
        // The option text sits in a page of its own, as mount(2) copies it.
        std::unique_ptr<char[]> page(new char[4096]);
        size_t n = ::strnlen(reinterpret_cast<const char*>(data + 1), size - 1);
        if (n > 4095)
            n = 4095;
        std::memcpy(page.get(), data + 1, n);
        page[n] = '\0';
        (void)parse_monolithic_mount_data(fc, page.get());
    } else {
        const char* p = reinterpret_cast<const char*>(data + 1);
        const char* end = reinterpret_cast<const char*>(data + size);
        while (p < end) {
            auto key = fuzz::exact_str(reinterpret_cast<const uint8_t*>(p), size_t(end - p));
            p += std::strlen(key.get()) + 1;
            std::unique_ptr<char[]> value;
            size_t vlen = 0;
            if (p < end && *p != '\x01') {
                value = fuzz::exact_str(reinterpret_cast<const uint8_t*>(p), size_t(end - p));
                vlen = std::strlen(value.get());
                p += vlen + 1;
            } else if (p < end) {
                ++p;  // \1: a flag without a value
            }
            (void)vfs_parse_fs_string(fc, key.get(), value.get(), vlen);
        }
    }
    fs_context* copy = vfs_dup_fs_context(fc);
    if (!IS_ERR(copy))
        put_fs_context(copy);
    put_fs_context(fc);
    return 0;
}
