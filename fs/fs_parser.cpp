// The table-driven mount-parameter parser: a file system lists its
// parameters with a type check per row, and __fs_parse finds the row for a
// parameter, runs its check and returns the row's code.

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/kstrtox.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/stat.h>
#include <orvek/string.h>

namespace orvek {

namespace {

int fs_param_bad_value(p_log* log, fs_parameter* param)
{
    return inval_plog(log, "Bad value for '%s'", param->key);
}

// A row without a check function is a flag row; it takes no value, so __fs_parse handles it
// directly.
bool is_flag(const fs_parameter_spec* p) { return p->type == nullptr; }

// An empty string the row allows: accepted, the result stays zero.
bool empty_allowed(const fs_parameter_spec* p, const fs_parameter* param)
{
    return param->type == fs_value_is_string && !*param->string && (p->flags & fs_param_can_be_empty);
}

// A name may have both a flag row and a typed row; the one matching how the parameter was given
// wins, so "acl" takes the flag row and "acl=x" the typed one. If just the other kind exists it is
// still returned, so that the caller can report a bad value instead of an unknown parameter.
const fs_parameter_spec* fs_lookup_key(const fs_parameter_spec* desc, fs_parameter* param, bool* negated)
{
    const fs_parameter_spec* other = nullptr;
    bool want_flag = param->type == fs_value_is_flag;

    *negated = false;
    for (const fs_parameter_spec* p = desc; p->name; p++) {
        if (strcmp(p->name, param->key) != 0)
            continue;
        if (is_flag(p) == want_flag)
            return p;
        if (!other)
            other = p;
    }
    // Tried after the exact names, so a row really called "noacl" is found before "acl" is
    // considered. The test of key[2] keeps a bare "no" out.
    if (want_flag && param->key[0] == 'n' && param->key[1] == 'o' && param->key[2]) {
        for (const fs_parameter_spec* p = desc; p->name; p++) {
            if ((p->flags & fs_param_neg_with_no) && strcmp(p->name, param->key + 2) == 0) {
                *negated = true;
                return p;
            }
        }
    }
    return other;
}

}  // namespace

int __fs_parse(p_log* log, const fs_parameter_spec* desc, fs_parameter* param, fs_parse_result* result)
{
    // Zeroed up front because a check that accepts an empty string returns without storing
    // anything.
    result->uint_64 = 0;
    const fs_parameter_spec* p = fs_lookup_key(desc, param, &result->negated);
    if (!p)
        return -ENOPARAM;

    if (p->flags & fs_param_deprecated)
        warn_plog(log, "Deprecated parameter '%s'", param->key);

    if (is_flag(p)) {
        if (param->type != fs_value_is_flag)
            return inval_plog(log, "Unexpected value for '%s'", param->key);
        // "acl" gives true here, and "noacl" matched through the negated form gives false.
        result->boolean = !result->negated;
    } else {
        int ret = p->type(log, p, param, result);
        if (ret)
            return ret;
    }
    return p->opt;
}

int fs_param_is_bool(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result* result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    static constexpr constant_table bool_names[] = {
        {"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true}, {nullptr, 0},
    };
    // -1 can mark a missing name because the table holds just 0 and 1.
    int b = lookup_constant(bool_names, param->string, -1);
    if (b == -1)
        return fs_param_bad_value(log, param);
    result->boolean = b;
    return 0;
}

int fs_param_is_u32(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result* result)
{
    // The data field carries the number base itself, not an address. With base 0 the prefix
    // decides, so "0x10" is 16 and "010" is 8; with base 8, "10" is 8.
    unsigned int base = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p->data));
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    if (kstrtouint(param->string, base, &result->uint_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_s32(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result* result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    if (kstrtoint(param->string, 0, &result->int_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_u64(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result* result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    unsigned long long v;
    if (kstrtoull(param->string, 0, &v) < 0)
        return fs_param_bad_value(log, param);
    result->uint_64 = v;
    return 0;
}

// p->data must point to a constant_table that ends with a null name. Searching it here needs no
// reserved not-found value, unlike lookup_constant, so a row may hold -1 too.
int fs_param_is_enum(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result* result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    for (const constant_table* c = static_cast<const constant_table*>(p->data); c->name; c++) {
        if (strcmp(c->name, param->string) == 0) {
            result->uint_32 = static_cast<unsigned int>(c->value);
            return 0;
        }
    }
    return fs_param_bad_value(log, param);
}

// Stores nothing in the result: the accepted text stays in param->string, still owned by the
// parameter.
int fs_param_is_string(p_log* log, const fs_parameter_spec* p, fs_parameter* param, fs_parse_result*)
{
    if (param->type != fs_value_is_string || (!*param->string && !(p->flags & fs_param_can_be_empty)))
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_blob(p_log* log, const fs_parameter_spec*, fs_parameter* param, fs_parse_result*)
{
    if (param->type != fs_value_is_blob)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_fd(p_log* log, const fs_parameter_spec*, fs_parameter* param, fs_parse_result* result)
{
    switch (param->type) {
    case fs_value_is_string: {
        unsigned int v;
        // The bound keeps the number within a non-negative int: 2147483647 passes and 2147483648
        // is refused.
        if (kstrtouint(param->string, 0, &v) < 0 || v > 2147483647u)
            return fs_param_bad_value(log, param);
        result->uint_32 = v;
        return 0;
    }
    case fs_value_is_file:
        result->uint_32 = static_cast<unsigned int>(param->dirfd);
        return 0;
    default:
        return fs_param_bad_value(log, param);
    }
}

// Accepts the parameter unchecked and stores nothing. A caller that needs the path can pass the
// parameter to fs_lookup_param, which tests its type and can insist on a block device.
int fs_param_is_blockdev(p_log*, const fs_parameter_spec*, fs_parameter*, fs_parse_result*) { return 0; }

int fs_param_is_path(p_log*, const fs_parameter_spec*, fs_parameter*, fs_parse_result*) { return 0; }

int lookup_constant(const constant_table* tbl, const char* name, int not_found)
{
    for (const constant_table* p = tbl; p->name; p++)
        if (strcmp(name, p->name) == 0)
            return p->value;
    return not_found;
}

// On success the references in out belong to the caller, who has to drop them with path_put. With
// want_bdev, a path that resolves to something other than a block device fails with -ENOTBLK.
int fs_lookup_param(fs_context* fc, fs_parameter* param, bool want_bdev, unsigned int flags, path* out)
{
    filename* f;
    bool put_f;
    int dirfd;
    switch (param->type) {
    case fs_value_is_string:
        // A string carries no directory of its own: a relative name starts
        // at the working directory, as in any other path argument.
        f = getname_kernel(param->string);
        if (IS_ERR(f))
            return static_cast<int>(PTR_ERR(f));
        put_f = true;
        dirfd = AT_FDCWD;
        break;
    case fs_value_is_filename:
        f = param->name;
        // This name belongs to the parameter and must outlive the call, unlike the one
        // getname_kernel made above.
        put_f = false;
        dirfd = param->dirfd;
        break;
    default:
        return invalf(fc, "%s: not usable as path", param->key);
    }

    int ret = filename_lookup(dirfd, f, flags, out, nullptr);
    if (ret < 0) {
        errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
        goto out;
    }
    if (want_bdev && !S_ISBLK(d_backing_inode(out->dentry)->i_mode)) {
        // The lookup itself succeeded, so its references are dropped here, and the cleared
        // pointers keep the caller from using or releasing them again.
        path_put(out);
        out->dentry = nullptr;
        out->mnt = nullptr;
        errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
        ret = -ENOTBLK;
    }
out:
    // Success and failure both pass through here, after the error messages have finished with
    // f->name.
    if (put_f)
        putname(f);
    return ret;
}

// Parameter tables refer to the checks by address, so a module's table can use a check just when
// it is exported here.
EXPORT_SYMBOL(fs_lookup_param);
EXPORT_SYMBOL(fs_param_is_blob);
EXPORT_SYMBOL(fs_param_is_blockdev);
EXPORT_SYMBOL(fs_param_is_bool);
EXPORT_SYMBOL(fs_param_is_enum);
EXPORT_SYMBOL(fs_param_is_fd);
EXPORT_SYMBOL(fs_param_is_path);
EXPORT_SYMBOL(fs_param_is_s32);
EXPORT_SYMBOL(fs_param_is_string);
EXPORT_SYMBOL(fs_param_is_u32);
EXPORT_SYMBOL(fs_param_is_u64);
EXPORT_SYMBOL(__fs_parse);
EXPORT_SYMBOL(lookup_constant);

}  // namespace orvek
