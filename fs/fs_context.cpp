// File-system contexts: creation, copying and release, the generic
// parameter handling (common superblock flags and "source"), the adapter
// for types that only offer the legacy mount operation, and the message
// log through which a context reports its errors.

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>

#include <cstdarg>

namespace orvek {

namespace {

// Besides telling the two ways of passing options apart, the value decides who owns legacy_data:
// with LEGACY_FS_INDIVIDUAL_PARAMS the context frees it, with LEGACY_FS_MONOLITHIC_PARAMS it stays
// the caller's. Unset is zero, so a zeroed allocation starts in the right state.
enum legacy_fs_param : u8 {
    LEGACY_FS_UNSET_PARAMS = 0,
    LEGACY_FS_MONOLITHIC_PARAMS = 1,
    LEGACY_FS_INDIVIDUAL_PARAMS = 2,
};

struct legacy_fs_context {
    char* legacy_data;  // the adapter's own page, or the caller's data
    u32 data_size;
    legacy_fs_param param_type;
};

struct common_flag {
    const char* name;
    unsigned int flag;
};

constexpr common_flag common_set_sb_flag[] = {
    {"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK},
    {"ro", SB_RDONLY},       {"sync", SB_SYNCHRONOUS},
};

constexpr common_flag common_clear_sb_flag[] = {
    {"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK}, {"rw", SB_RDONLY},
};

// The common superblock-flag words: 0 when the key was one, else -ENOPARAM.
int vfs_parse_sb_flag(fs_context* fc, const char* key)
{
    for (const common_flag& f : common_set_sb_flag) {
        if (strcmp(key, f.name) == 0) {
            fc->sb_flags |= f.flag;
            // The mask records that the flag was given explicitly. Without it "rw" could not be
            // told from saying nothing, since both can leave SB_RDONLY clear in sb_flags.
            fc->sb_flags_mask |= f.flag;
            return 0;
        }
    }
    for (const common_flag& f : common_clear_sb_flag) {
        if (strcmp(key, f.name) == 0) {
            fc->sb_flags &= ~f.flag;
            fc->sb_flags_mask |= f.flag;
            return 0;
        }
    }
    return -ENOPARAM;
}

// The next comma-separated token of *s (cut off in place), or null at the end.
char* vfs_parse_comma_sep(char** s)
{
    char* token = *s;
    if (!token)
        return nullptr;
    // For "ro,uid=5" the first call returns "ro" and the second "uid=5", which sets *s to null and
    // so ends the third. A trailing comma yields one last empty token.
    char* comma = strchr(token, ',');
    if (comma) {
        *comma = '\0';
        *s = comma + 1;
    } else {
        *s = nullptr;
    }
    return token;
}

extern const fs_context_operations legacy_fs_context_ops;

int legacy_init_fs_context(fs_context* fc)
{
    fc->fs_private = kzalloc(sizeof(legacy_fs_context), GFP_KERNEL_ACCOUNT);
    if (!fc->fs_private)
        return -ENOMEM;
    fc->ops = &legacy_fs_context_ops;
    return 0;
}

// fs_private can be null here: vfs_dup_fs_context clears it before calling dup, and runs
// put_fs_context when dup fails.
void legacy_fs_context_free(fs_context* fc)
{
    auto* ctx = static_cast<legacy_fs_context*>(fc->fs_private);
    if (ctx) {
        if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
            kfree(ctx->legacy_data);
        kfree(ctx);
    }
}

// Individual options get a buffer of their own, so that both contexts can append to and free
// theirs independently. A monolithic pointer is shared, as neither context frees it.
int legacy_fs_context_dup(fs_context* fc, fs_context* src_fc)
{
    auto* src_ctx = static_cast<legacy_fs_context*>(src_fc->fs_private);
    auto* ctx = static_cast<legacy_fs_context*>(kmemdup(src_ctx, sizeof(*src_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
        // The full LEGACY_DATA_SIZE is allocated, not just the used length, because
        // legacy_parse_param goes on appending up to that limit.
        ctx->legacy_data = static_cast<char*>(kmalloc(LEGACY_DATA_SIZE, GFP_KERNEL));
        if (!ctx->legacy_data) {
            kfree(ctx);
            return -ENOMEM;
        }
        memcpy(ctx->legacy_data, src_ctx->legacy_data, src_ctx->data_size + 1);
    }
    fc->fs_private = ctx;
    return 0;
}

// Joins separately supplied parameters into the comma-separated text handed to the legacy mount
// operation. After "uid" with value "5" the buffer holds "uid=5" and data_size is 5; the flag
// "noacl" then makes it "uid=5,noacl" with data_size 11.
int legacy_parse_param(fs_context* fc, fs_parameter* param)
{
    auto* ctx = static_cast<legacy_fs_context*>(fc->fs_private);
    int ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;

    if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
        return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

    size_t len = strlen(param->key);
    switch (param->type) {
    case fs_value_is_string:
        len += 1 + param->size;
        [[fallthrough]];
    case fs_value_is_flag:
        break;
    default:
        return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
    }

    // The 2 covers a separating comma and the NUL. With 5 bytes stored and "noacl" to add, 5 + 5 +
    // 2 = 12 is the 11 characters plus the NUL.
    if (ctx->data_size + len + 2 > LEGACY_DATA_SIZE)
        return invalf(fc, "VFS: Legacy: Cumulative options too large");
    // Once the options are joined, a comma inside a key or value could not be told from a
    // separator.
    if (strchr(param->key, ',') ||
        (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
        return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);

    // Nothing after this allocation can fail, so param_type is sure to become
    // LEGACY_FS_INDIVIDUAL_PARAMS, which makes legacy_fs_context_free release the buffer.
    if (!ctx->legacy_data) {
        ctx->legacy_data = static_cast<char*>(kmalloc(LEGACY_DATA_SIZE, GFP_KERNEL));
        if (!ctx->legacy_data)
            return -ENOMEM;
    }

    char* d = ctx->legacy_data;
    if (ctx->data_size)
        d[ctx->data_size++] = ',';
    len = strlen(param->key);
    memcpy(d + ctx->data_size, param->key, len);
    ctx->data_size += len;
    if (param->type == fs_value_is_string) {
        d[ctx->data_size++] = '=';
        memcpy(d + ctx->data_size, param->string, param->size);
        ctx->data_size += param->size;
    }
    d[ctx->data_size] = '\0';
    ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
    return 0;
}

// Keeps the caller's pointer without copying it, so the data must stay valid until legacy_get_tree
// or legacy_reconfigure has passed it on. A second call fails with -EINVAL.
int legacy_parse_monolithic(fs_context* fc, void* data)
{
    auto* ctx = static_cast<legacy_fs_context*>(fc->fs_private);
    if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
        warnf(fc, "fs_context: VFS: Can't mix monolithic and individual options");
        return -EINVAL;
    }
    ctx->legacy_data = static_cast<char*>(data);
    ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
    return 0;
}

int legacy_get_tree(fs_context* fc)
{
    auto* ctx = static_cast<legacy_fs_context*>(fc->fs_private);
    dentry* root = fc->fs_type->mount(fc->fs_type, static_cast<int>(fc->sb_flags), fc->source, ctx->legacy_data);
    if (IS_ERR(root))
        return static_cast<int>(PTR_ERR(root));
    fc->root = root;
    return 0;
}

// A superblock without remount_fs accepts the change as it stands. The operation may alter the
// flags through the pointer, and they are copied back even when it returns an error.
int legacy_reconfigure(fs_context* fc)
{
    auto* ctx = static_cast<legacy_fs_context*>(fc->fs_private);
    superblock* sb = fc->root->d_sb;
    if (!sb->s_op->remount_fs)
        return 0;
    int flags = static_cast<int>(fc->sb_flags);
    int ret = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->legacy_data : nullptr);
    fc->sb_flags = static_cast<unsigned int>(flags);
    return ret;
}

const fs_context_operations legacy_fs_context_ops = {
    .free = legacy_fs_context_free,
    .dup = legacy_fs_context_dup,
    .parse_param = legacy_parse_param,
    .parse_monolithic = legacy_parse_monolithic,
    .get_tree = legacy_get_tree,
    .reconfigure = legacy_reconfigure,
};

int init_context_ops(fs_context* fc)
{
    int (*init)(fs_context*) = fc->fs_type->init_fs_context;
    if (!init)
        init = legacy_init_fs_context;
    return init(fc);
}

// The requester's network namespace, with a use reference the context
// keeps until it is freed.
struct net* requester_net()
{
    return current->nsproxy ? get_net(current->nsproxy->net_ns) : nullptr;
}

// Takes references on the type, credentials and namespaces, which put_fs_context gives back. The
// reference dentry may be null for FS_CONTEXT_FOR_MOUNT, but the other two purposes dereference
// it. Failure is returned as an ERR_PTR, not as null.
fs_context* alloc_fs_context(fs_type* type, dentry* reference, unsigned int sb_flags,
                             unsigned int sb_flags_mask, fs_context_purpose purpose)
{
    auto* fc = static_cast<fs_context*>(kzalloc(sizeof(fs_context), GFP_KERNEL_ACCOUNT));
    if (!fc)
        return static_cast<fs_context*>(ERR_PTR(-ENOMEM));

    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->fs_type = get_filesystem(type);
    fc->cred = get_cred(current_cred());
    fc->net_ns = requester_net();
    fc->log.prefix = type->name;
    mutex_init(&fc->uapi_mutex);

    switch (purpose) {
    case FS_CONTEXT_FOR_MOUNT:
        fc->user_ns = get_user_ns(fc->cred->user_ns);
        break;
    case FS_CONTEXT_FOR_SUBMOUNT:
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        break;
    case FS_CONTEXT_FOR_RECONFIGURE:
        // This active count keeps the superblock in use while the context holds its root;
        // put_fs_context gives it back through deactivate_super.
        atomic_inc(&reference->d_sb->s_active);
        fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
        fc->root = dget(reference);
        break;
    }

    int ret = init_context_ops(fc);
    if (ret < 0) {
        // need_free is still false, so put_fs_context skips ops->free. An init function that fails
        // must therefore release its own private state.
        put_fs_context(fc);
        return static_cast<fs_context*>(ERR_PTR(ret));
    }
    fc->need_free = true;
    return fc;
}

// The log may be shared with copies made by vfs_dup_fs_context, so the last holder frees it. Slots
// not marked in need_free can hold a constant string, which must not reach kfree.
void put_fc_log(fs_context* fc)
{
    fc_log* log = fc->log.log;
    if (!log)
        return;
    if (refcount_dec_and_test(&log->usage)) {
        fc->log.log = nullptr;
        for (unsigned i = 0; i < 8; i++)
            if (log->need_free & (1u << i))
                kfree(log->buffer[i]);
        kfree(log);
    }
}

}  // namespace

fs_context* fs_context_for_mount(fs_type* type, unsigned int sb_flags)
{
    return alloc_fs_context(type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context* fs_context_for_reconfigure(dentry* dentry, unsigned int sb_flags, unsigned int sb_flags_mask)
{
    return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context* fs_context_for_submount(fs_type* type, dentry* reference)
{
    return alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

// Copies a context that is still collecting parameters. A source that
// already holds a root is refused: the copy would share the root's
// references without owning any.
fs_context* vfs_dup_fs_context(fs_context* src_fc)
{
    if (!src_fc->ops->dup)
        return static_cast<fs_context*>(ERR_PTR(-EOPNOTSUPP));
    if (src_fc->root)
        return static_cast<fs_context*>(ERR_PTR(-EBUSY));

    auto* fc = static_cast<fs_context*>(kmemdup(src_fc, sizeof(*src_fc), GFP_KERNEL));
    if (!fc)
        return static_cast<fs_context*>(ERR_PTR(-ENOMEM));
    // The bytewise copy duplicated a mutex, which needs a fresh start, and pointers that src_fc
    // owns. Those are cleared so that put_fs_context cannot free them if dup fails.
    mutex_init(&fc->uapi_mutex);
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    // The shared objects gain their references before dup runs, so that the error path through
    // put_fs_context has a full set to drop.
    get_filesystem(fc->fs_type);
    if (fc->net_ns)
        get_net(fc->net_ns);
    get_user_ns(fc->user_ns);
    get_cred(fc->cred);
    if (fc->log.log)
        refcount_inc(&fc->log.log->usage);

    int ret = fc->ops->dup(fc, src_fc);
    if (ret < 0) {
        put_fs_context(fc);
        return static_cast<fs_context*>(ERR_PTR(ret));
    }
    return fc;
}

// ops->free runs before the namespaces, credentials and type are dropped, so it can still use
// them. Contexts whose setup failed halfway also end here, which is why root, ops, namespaces and
// log are tested first.
void put_fs_context(fs_context* fc)
{
    if (fc->root) {
        superblock* sb = fc->root->d_sb;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    if (fc->net_ns)
        put_net(fc->net_ns);
    if (fc->user_ns)
        put_user_ns(fc->user_ns);
    put_cred(fc->cred);
    put_fc_log(fc);
    put_filesystem(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

// Drops the root as put_fs_context does, but for a caller that already holds the superblock's
// lock. fc->root must be set; clearing it keeps put_fs_context from dropping it again.
void fc_drop_locked(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

// Strips a used context so that it can serve to reconfigure its superblock: root, namespaces,
// credentials and log stay. The final phase tells finish_clean_context to build new private state.
void vfs_clean_context(fs_context* fc)
{
    if (fc->need_free && fc->ops && fc->ops->free)
        fc->ops->free(fc);
    // ops stays set, so without this put_fs_context would call ops->free a second time.
    fc->need_free = false;
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->sb_flags = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->exclusive = false;
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

// Completes what vfs_clean_context began; in other phases it does nothing and returns 0. On
// failure need_free stays false, so ops->free is not run for state that was not set up.
int finish_clean_context(fs_context* fc)
{
    if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
        return 0;
    int error = init_context_ops(fc);
    if (error < 0) {
        fc->phase = FS_CONTEXT_FAILED;
        return error;
    }
    fc->need_free = true;
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    return 0;
}

int vfs_parse_fs_param_source(fs_context* fc, fs_parameter* param)
{
    if (strcmp(param->key, "source") != 0)
        return -ENOPARAM;
    if (param->type != fs_value_is_string)
        return invalf(fc, "Non-string source");
    if (fc->source)
        return invalf(fc, "Multiple sources");
    // Ownership of the string moves to the context. Clearing param->string keeps the kfree in
    // vfs_parse_fs_string from freeing what fc->source now points to.
    fc->source = param->string;
    param->string = nullptr;
    return 0;
}

// Offers the parameter to the common flags, then the type's parse_param, then the generic source
// handler. -ENOPARAM passes it on; another result, success or error, ends the search. A type can
// thus handle "source" itself but does not see a key such as "ro".
int vfs_parse_fs_param(fs_context* fc, fs_parameter* param)
{
    if (!param->key)
        return invalf(fc, "Unnamed parameter\n");

    int ret = vfs_parse_sb_flag(fc, param->key);
    if (ret != -ENOPARAM)
        return ret;

    if (fc->ops->parse_param) {
        ret = fc->ops->parse_param(fc, param);
        if (ret != -ENOPARAM)
            return ret;
    }

    ret = vfs_parse_fs_param_source(fc, param);
    if (ret != -ENOPARAM)
        return ret;

    return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

// A null value makes a flag, while an empty one stays a string, so "uid" and "uid=" differ. The
// value is copied with a NUL added and need not be terminated.
int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value, size_t v_size)
{
    fs_parameter param{};
    param.key = key;
    param.type = fs_value_is_flag;
    param.size = static_cast<u32>(v_size);
    if (value) {
        param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
        if (!param.string)
            return -ENOMEM;
        param.type = fs_value_is_string;
    }
    int ret = vfs_parse_fs_param(fc, &param);
    kfree(param.string);
    return ret;
}

// Cuts the text up in place, so the buffer must be writable. Parsing stops at the first error, and
// options applied before it remain in the context.
int vfs_parse_monolithic_sep(fs_context* fc, void* data, char* (*sep)(char**))
{
    char* options = static_cast<char*>(data);
    int ret = 0;
    if (!options)
        return 0;
    while (char* key = sep(&options)) {
        if (!*key)
            continue;
        if (*key == '=')
            continue;
        size_t v_len = 0;
        // The split is at the first '=', so "opt=a=b" gives the key "opt" and the value "a=b".
        char* value = strchr(key, '=');
        if (value) {
            *value++ = '\0';
            v_len = strlen(value);
        }
        ret = vfs_parse_fs_string(fc, key, value, v_len);
        if (ret < 0)
            break;
    }
    return ret;
}

int generic_parse_monolithic(fs_context* fc, void* data)
{
    return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

// The legacy adapter has its own parse_monolithic, so text for a legacy type is passed on whole
// instead of being split.
int parse_monolithic_mount_data(fs_context* fc, void* data)
{
    int (*monolithic_mount_data)(fs_context*, void*) = fc->ops->parse_monolithic;
    if (!monolithic_mount_data)
        monolithic_mount_data = generic_parse_monolithic;
    return monolithic_mount_data(fc, data);
}

void logfc(fc_log* log, const char* prefix, char level, const char* fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    // Bundles the format with its arguments so that %pV can expand them inside the outer format.
    nested_format vaf = {.fmt = fmt, .args = &va};

    if (!log) {
        const char* sep = prefix ? ": " : "";
        const char* pfx = prefix ? prefix : "";
        switch (level) {
        case 'w':
            printk(KERN_WARNING "%s%s%pV\n", pfx, sep, &vaf);
            break;
        case 'e':
            printk(KERN_ERR "%s%s%pV\n", pfx, sep, &vaf);
            break;
        default:
            printk(KERN_NOTICE "%s%s%pV\n", pfx, sep, &vaf);
            break;
        }
    } else {
        char* q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix ? prefix : "", prefix ? ": " : "", &vaf);
        unsigned int logsize = 8;
        u8 freeable;
        // The cast keeps the difference right when the counters wrap: head 3 and tail 251 give 8.
        // Both then map to the same slot, 3, so the slot freed here is the one filled below.
        if (static_cast<u8>(log->head - log->tail) == logsize) {
            // The ring is full: the oldest message makes room.
            unsigned int index = log->tail & (logsize - 1);
            if (log->need_free & (1u << index))
                kfree(log->buffer[index]);
            log->tail++;
        }
        const char* text = q;
        freeable = 1;
        if (!q) {
            text = "OOM: Can't store error string";
            freeable = 0;
        }
        unsigned int index = log->head & (logsize - 1);
        log->buffer[index] = const_cast<char*>(text);
        // The old bit is cleared first, since OR alone could not turn a 1 left by an earlier
        // message into 0.
        log->need_free &= static_cast<u8>(~(1u << index));
        log->need_free |= static_cast<u8>(freeable << index);
        log->head++;
    }
    va_end(va);
}

EXPORT_SYMBOL(fs_context_for_mount);
EXPORT_SYMBOL(fs_context_for_reconfigure);
EXPORT_SYMBOL(fs_context_for_submount);
EXPORT_SYMBOL(generic_parse_monolithic);
EXPORT_SYMBOL(logfc);
EXPORT_SYMBOL(put_fs_context);
EXPORT_SYMBOL(vfs_dup_fs_context);
EXPORT_SYMBOL(vfs_parse_fs_param);
EXPORT_SYMBOL(vfs_parse_fs_param_source);
EXPORT_SYMBOL(vfs_parse_fs_string);
EXPORT_SYMBOL(vfs_parse_monolithic_sep);

}  // namespace orvek
