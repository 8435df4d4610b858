// Overlay mount options: the parameter table, the parse state, the syntax of
// lower-layer lists, the rules that settle dependent and conflicting options
// before the superblock is built, the option line of the mount listings,
// remount, and the built-in module parameters that give the defaults.
//
// Every option is given when the overlay is mounted; a remount cannot change
// any of them.
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/moduleparam.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/rwsem.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "overlayfs.h"

namespace orvek {

namespace {

// ---- module parameters ----

constinit bool ovl_redirect_dir_def_param = false;
constinit bool ovl_redirect_always_follow = true;
constinit unsigned short ovl_redirect_max_param = 256;
constinit bool ovl_index_def_param = false;
constinit bool ovl_nfs_export_def_param = false;
constinit bool ovl_xino_auto_def_param = false;
constinit bool ovl_metacopy_def_param = false;

// Accepts and ignores any value with a log message, so a configuration that still sets the
// parameter does not fail.
int ovl_check_copy_up_set(const char*, const kernel_param*)
{
    ovl_warn("\"check_copy_up\" module option is obsolete");
    return 0;
}

// Reports a constant "N". The three copied bytes include the terminator, while the returned length
// of 2 counts just the letter and the newline.
int ovl_check_copy_up_get(char* buffer, const kernel_param*)
{
    memcpy(buffer, "N\n", 3);
    return 2;
}

constexpr kernel_param_ops ovl_check_copy_up_ops = {
    .flags = 0, .set = ovl_check_copy_up_set, .get = ovl_check_copy_up_get};

}  // namespace

// Mode 0644 lets root change these values at run time while mounts are being set up. No lock
// covers them, which is why the getters below load each one with READ_ONCE.
module_param_prefixed("overlay.", redirect_dir, ovl_redirect_dir_def_param, bool, 0644);
module_param_prefixed("overlay.", redirect_always_follow, ovl_redirect_always_follow, bool, 0644);
module_param_prefixed("overlay.", redirect_max, ovl_redirect_max_param, ushort, 0644);
module_param_prefixed("overlay.", index, ovl_index_def_param, bool, 0644);
module_param_prefixed("overlay.", nfs_export, ovl_nfs_export_def_param, bool, 0644);
module_param_prefixed("overlay.", xino_auto, ovl_xino_auto_def_param, bool, 0644);
module_param_prefixed("overlay.", metacopy, ovl_metacopy_def_param, bool, 0644);
__module_param_call("overlay.", check_copy_up, &ovl_check_copy_up_ops, nullptr, 0644, -1, 0);

// redirect_always_follow matters just when redirect_dir is off. With the built-in values
// (redirect_dir false, always_follow true) the result is OVL_REDIRECT_FOLLOW. OVL_REDIRECT_OFF is
// not among the results, in keeping with the rule that a parsed configuration does not hold it.
int ovl_redirect_mode_def()
{
    if (READ_ONCE(ovl_redirect_dir_def_param))
        return OVL_REDIRECT_ON;
    return READ_ONCE(ovl_redirect_always_follow) ? OVL_REDIRECT_FOLLOW : OVL_REDIRECT_NOFOLLOW;
}

bool ovl_index_def() { return READ_ONCE(ovl_index_def_param); }
bool ovl_nfs_export_def() { return READ_ONCE(ovl_nfs_export_def_param); }
bool ovl_metacopy_def() { return READ_ONCE(ovl_metacopy_def_param); }
bool ovl_xino_auto_def() { return READ_ONCE(ovl_xino_auto_def_param); }
unsigned ovl_redirect_max() { return READ_ONCE(ovl_redirect_max_param); }

// ---- the parameter table ----

namespace {

// These values are the ids in ovl_parameter_spec. fs_parse hands them back as a non-negative int,
// and ovl_parse_param switches on them.
enum ovl_opt : u8 {
    Opt_lowerdir,
    Opt_lowerdir_add,
    Opt_datadir_add,
    Opt_upperdir,
    Opt_workdir,
    Opt_default_permissions,
    Opt_redirect_dir,
    Opt_index,
    Opt_uuid,
    Opt_nfs_export,
    Opt_userxattr,
    Opt_xino,
    Opt_metacopy,
    Opt_verity,
    Opt_volatile,
};

// The tables serve both directions: fs_parse turns a word into its number, and ovl_constant_name
// turns the number back into the word for messages and the option line. Each must end with a null
// name.
constexpr constant_table ovl_parameter_bool[] = {{"on", 1}, {"off", 0}, {nullptr, 0}};
constexpr constant_table ovl_parameter_redirect_dir[] = {
    {"off", OVL_REDIRECT_OFF}, {"follow", OVL_REDIRECT_FOLLOW}, {"nofollow", OVL_REDIRECT_NOFOLLOW},
    {"on", OVL_REDIRECT_ON}, {nullptr, 0}};
constexpr constant_table ovl_parameter_uuid[] = {
    {"off", OVL_UUID_OFF}, {"null", OVL_UUID_NULL}, {"auto", OVL_UUID_AUTO}, {"on", OVL_UUID_ON}, {nullptr, 0}};
constexpr constant_table ovl_parameter_xino[] = {
    {"off", OVL_XINO_OFF}, {"auto", OVL_XINO_AUTO}, {"on", OVL_XINO_ON}, {nullptr, 0}};
constexpr constant_table ovl_parameter_verity[] = {
    {"off", OVL_VERITY_OFF}, {"on", OVL_VERITY_ON}, {"require", OVL_VERITY_REQUIRE}, {nullptr, 0}};

// Linear search by value. The loop stops on the null name before looking at that entry's value, so
// the terminator's 0 cannot match. A value outside the table gives an empty string, never null, so
// the result can go straight to a %s.
const char* ovl_constant_name(const constant_table* tbl, int value)
{
    for (; tbl->name; tbl++)
        if (tbl->value == value)
            return tbl->name;
    return "";
}

const char* ovl_redirect_mode(const ovl_config* config)
{
    return ovl_constant_name(ovl_parameter_redirect_dir, config->redirect_mode);
}
const char* ovl_verity_mode(const ovl_config* config)
{
    return ovl_constant_name(ovl_parameter_verity, config->verity_mode);
}
const char* ovl_uuid_mode(const ovl_config* config) { return ovl_constant_name(ovl_parameter_uuid, config->uuid); }

}  // namespace

const char* ovl_xino_mode(const ovl_config* config) { return ovl_constant_name(ovl_parameter_xino, config->xino); }

// Just "lowerdir" may have an empty value, which clears the layer list. Entries with a null type
// are plain flags without a value. The final entry has the same id 0 as Opt_lowerdir, but its null
// name marks the end.
const fs_parameter_spec ovl_parameter_spec[] = {
    {"lowerdir", fs_param_is_string, Opt_lowerdir, fs_param_can_be_empty, nullptr},
    {"lowerdir+", fs_param_is_string, Opt_lowerdir_add, 0, nullptr},
    {"datadir+", fs_param_is_string, Opt_datadir_add, 0, nullptr},
    {"upperdir", fs_param_is_string, Opt_upperdir, 0, nullptr},
    {"workdir", fs_param_is_string, Opt_workdir, 0, nullptr},
    {"default_permissions", nullptr, Opt_default_permissions, 0, nullptr},
    {"redirect_dir", fs_param_is_enum, Opt_redirect_dir, 0, ovl_parameter_redirect_dir},
    {"index", fs_param_is_enum, Opt_index, 0, ovl_parameter_bool},
    {"uuid", fs_param_is_enum, Opt_uuid, 0, ovl_parameter_uuid},
    {"nfs_export", fs_param_is_enum, Opt_nfs_export, 0, ovl_parameter_bool},
    {"userxattr", nullptr, Opt_userxattr, 0, nullptr},
    {"xino", fs_param_is_enum, Opt_xino, 0, ovl_parameter_xino},
    {"metacopy", fs_param_is_enum, Opt_metacopy, 0, ovl_parameter_bool},
    {"verity", fs_param_is_enum, Opt_verity, 0, ovl_parameter_verity},
    {"volatile", nullptr, Opt_volatile, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// ---- the legacy option string ----

char* ovl_next_opt(char** s)
{
    char* sbegin = *s;
    if (!sbegin)
        return nullptr;
    for (char* p = sbegin; *p; p++) {
        if (*p == '\\') {
            // Steps over the escaped character so that a comma there does not split. A backslash
            // right before the terminator must stop the scan, or the loop's own increment would
            // run past the end of the string.
            p++;
            if (!*p)
                break;
        } else if (*p == ',') {
            *p = '\0';
            *s = p + 1;
            return sbegin;
        }
    }
    *s = nullptr;
    return sbegin;
}

int ovl_parse_monolithic(fs_context* fc, void* data) { return vfs_parse_monolithic_sep(fc, data, ovl_next_opt); }

// ---- layers ----

namespace {

// A context carries two objects: this parse state in fs_private and the ovl_fs record in
// s_fs_info. Lower layers collect here, while option values and the upper and work names go
// directly into the record's config.
ovl_fs_context* ovl_ctx(fs_context* fc) { return static_cast<ovl_fs_context*>(fc->fs_private); }

// Clears both fields after releasing them, so a slot that is reset holds no stale pointer.
void ovl_put_layer(ovl_fs_context_layer* l)
{
    kfree(l->name);
    l->name = nullptr;
    path_put(&l->path);
    l->path = {};
}

// Empties the list but keeps the array and its capacity for reuse. Both a new "lowerdir" option
// and ovl_free come through here.
void ovl_reset_lowerdirs(ovl_fs_context* ctx)
{
    for (size_t i = 0; i < ctx->nr; i++)
        ovl_put_layer(&ctx->lower[i]);
    ctx->nr = 0;
    ctx->nr_data = 0;
    kfree(ctx->lowerdir_all);
    ctx->lowerdir_all = nullptr;
}

// Drops every backslash and keeps the character after it; a backslash at
// the end is dropped.
void ovl_unescape(char* s)
{
    char* d = s;
    for (; *s; s++) {
        if (*s == '\\') {
            s++;
            if (!*s)
                break;
        }
        *d++ = *s;
    }
    *d = '\0';
}

bool ovl_is_lower_opt(ovl_opt opt) { return opt == Opt_lowerdir || opt == Opt_lowerdir_add || opt == Opt_datadir_add; }

// Checks a resolved directory before it is stored, reporting failures through the context's own
// log. The upper and work directories return early, since the ordering and count rules at the end
// concern lower layers alone. The caller keeps the path reference in either case.
int ovl_mount_dir_check(fs_context* fc, const path* p, ovl_opt opt, const char* name)
{
    ovl_fs_context* ctx = ovl_ctx(fc);
    if (!d_is_dir(p->dentry))
        return invalf(fc, "%s is not a directory", name);
    if (ovl_dentry_weird(p->dentry))
        return invalf(fc, "filesystem on %s not supported", name);
    if (opt == Opt_upperdir || opt == Opt_workdir) {
        // An upper or work directory on another overlay would stack writes.
        if (p->dentry->d_op && p->dentry->d_op->d_real)
            return invalf(fc, "filesystem on %s not supported as upperdir", name);
        // Reports a read-only mount while the option is parsed, when the message can still name
        // the directory.
        if (__mnt_is_readonly(p->mnt))
            return invalf(fc, "filesystem on %s is read-only", name);
        return 0;
    }
    // lowerdir_all is set before the pieces of a "lowerdir" value are parsed, so Opt_lowerdir
    // itself has to be exempt here. The reverse order is no error: a "lowerdir" after "lowerdir+"
    // discards the layers added before it.
    if (ctx->lowerdir_all && opt != Opt_lowerdir)
        return invalf(fc, "lowerdir+ and datadir+ cannot follow lowerdir");
    // Keeps the data-only layers last, which lets nr_data alone tell them from the regular ones.
    // Pieces of a "lowerdir" value get the same check in ovl_parse_param_lowerdir.
    if (ctx->nr_data && opt == Opt_lowerdir_add)
        return invalf(fc, "regular lower layers cannot follow data layers");
    if (ctx->nr >= OVL_MAX_LOWER_LAYERS)
        return invalf(fc, "too many lower directories, limit is %d", int(OVL_MAX_LOWER_LAYERS));
    return 0;
}

// Doubles the array, with a floor of 341 entries and a ceiling of OVL_MAX_LOWER_LAYERS. From the
// initial 3, doubling gives 6, so the floor makes it 341; the next growth computes 682 and is cut
// to 500. A list already at 500 is turned away by ovl_mount_dir_check before it gets here.
int ovl_ctx_realloc_lower(fs_context* fc)
{
    ovl_fs_context* ctx = ovl_ctx(fc);
    size_t nr = ctx->capacity * 2;
    if (nr < 341)
        nr = 341;
    if (nr > OVL_MAX_LOWER_LAYERS)
        nr = OVL_MAX_LOWER_LAYERS;
    // The result goes into a local first: when the allocation fails, the old array is still valid
    // and ctx->lower must keep pointing to it so that ovl_free can release it.
    auto* l = static_cast<ovl_fs_context_layer*>(
        krealloc_array(ctx->lower, nr, sizeof(ovl_fs_context_layer), GFP_KERNEL_ACCOUNT));
    if (!l)
        return -ENOMEM;
    ctx->lower = l;
    ctx->capacity = nr;
    return 0;
}

// Stores a checked layer; takes over name and the path reference.
void ovl_add_layer(fs_context* fc, ovl_opt opt, path* p, char** name)
{
    ovl_fs_context* ctx = ovl_ctx(fc);
    auto* ofs = static_cast<ovl_fs*>(fc->s_fs_info);
    switch (opt) {
    case Opt_upperdir:
        // A repeated "upperdir" replaces the earlier one, so the old path reference and the old
        // name are released before the new ones are stored. "workdir" behaves the same way.
        path_put(&ctx->upper);
        ctx->upper = *p;
        kfree(ofs->config.upperdir);
        ofs->config.upperdir = *name;
        break;
    case Opt_workdir:
        path_put(&ctx->work);
        ctx->work = *p;
        kfree(ofs->config.workdir);
        ofs->config.workdir = *name;
        break;
    default:
        // Only "datadir+" is counted as data-only here. Data layers written with a double colon
        // arrive as Opt_lowerdir and are counted by ovl_parse_param_lowerdir after this returns.
        if (opt == Opt_datadir_add)
            ctx->nr_data++;
        // There is no bounds check here: the caller must have made room when nr equals capacity.
        ctx->lower[ctx->nr].name = *name;
        ctx->lower[ctx->nr].path = *p;
        ctx->nr++;
        break;
    }
    *p = {};
    *name = nullptr;
}

// Works on two copies of the text. name keeps the escapes and becomes the stored name; resolve has
// them removed and serves the path lookup. On success ovl_add_layer takes name and the path and
// clears both locals, so the shared cleanup below has nothing of the stored layer to release.
int ovl_parse_layer(fs_context* fc, const char* layer_name, ovl_opt opt)
{
    ovl_fs_context* ctx = ovl_ctx(fc);
    char* name = kstrdup(layer_name, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    char* resolve = nullptr;
    // "lowerdir+" and "datadir+" name one directory per option, so their text is looked up
    // literally and a backslash in it belongs to the file name.
    bool escaped = opt == Opt_lowerdir || opt == Opt_upperdir || opt == Opt_workdir;
    if (escaped) {
        resolve = kstrdup(layer_name, GFP_KERNEL);
        if (!resolve) {
            kfree(name);
            return -ENOMEM;
        }
        ovl_unescape(resolve);
    }
    const char* to_resolve = escaped ? resolve : name;
    path p{};
    int err = 0;
    // Unlike the directory checks below, these two go to the kernel log.
    if (!*to_resolve) {
        ovl_err("empty lowerdir");
        err = -EINVAL;
        goto out;
    }
    err = kern_path(to_resolve, LOOKUP_FOLLOW, &p);
    if (err) {
        ovl_err("failed to resolve '%s': %i", to_resolve, err);
        goto out;
    }
    err = ovl_mount_dir_check(fc, &p, opt, name);
    if (err)
        goto out_put;
    // Growth has to come before ovl_add_layer, which writes to lower[nr] directly. A failure here
    // leaves the list as it was.
    if (ovl_is_lower_opt(opt) && ctx->nr == ctx->capacity) {
        err = ovl_ctx_realloc_lower(fc);
        if (err)
            goto out_put;
    }
    ovl_add_layer(fc, opt, &p, &name);
out_put:
    path_put(&p);
out:
    kfree(resolve);
    kfree(name);
    return err;
}

// Splits a "lowerdir" value in place at its unescaped colons; the number of
// layers or -EINVAL. A double colon leaves an empty string in front of a
// data-only layer.
ssize_t ovl_parse_param_split_lowerdirs(char* str)
{
    ssize_t nr_layers = 1;
    int nr_colons = 0;
    for (char* s = str;; s++) {
        if (*s == '\\') {
            // The escape stays; the character after it is never a separator.
            s++;
        } else if (*s == ':') {
            bool next_colon = s[1] == ':';
            nr_colons++;
            // Fires on the second colon when a third follows, so ":::" is refused while "::"
            // passes.
            if (nr_colons == 2 && next_colon) {
                ovl_err("only single ':' or double '::' sequences of unescaped colons in lowerdir mount option "
                        "allowed.");
                return -EINVAL;
            }
            if (!next_colon)
                nr_layers++;
            *s = '\0';
            continue;
        }
        // Also reached after a backslash has skipped one character, so a backslash at the very end
        // stops here instead of running past the terminator. A non-zero nr_colons means that no
        // layer text followed the last separator.
        if (!*s) {
            if (nr_colons) {
                ovl_err("unescaped trailing colons in lowerdir mount option.");
                return -EINVAL;
            }
            break;
        }
        nr_colons = 0;
    }
    return nr_layers;
}

// Each "lowerdir" option starts the list anew, and an empty value just clears it. Layers stored
// before a failing piece stay in the context, where the next reset or ovl_free releases them.
int ovl_parse_param_lowerdir(const char* name, fs_context* fc)
{
    ovl_fs_context* ctx = ovl_ctx(fc);
    ovl_reset_lowerdirs(ctx);
    if (!*name)
        return 0;
    if (*name == ':') {
        ovl_err("cannot append lower layer");
        return -EINVAL;
    }
    // Keeps the value unsplit, since the second copy below is cut into pieces in place. A non-null
    // lowerdir_all also tells ovl_mount_dir_check that the list came from this option.
    ctx->lowerdir_all = kstrdup(name, GFP_KERNEL);
    if (!ctx->lowerdir_all)
        return -ENOMEM;
    char* dup = kstrdup(name, GFP_KERNEL);
    if (!dup)
        return -ENOMEM;
    int err = 0;
    ssize_t nr_lower = ovl_parse_param_split_lowerdirs(dup);
    if (nr_lower < 0) {
        err = int(nr_lower);
        goto out;
    }
    // Refuses an overlong list as a whole, before any of its paths is looked up.
    if (nr_lower > ssize_t(OVL_MAX_LOWER_LAYERS)) {
        ovl_err("too many lower directories, limit is %d", int(OVL_MAX_LOWER_LAYERS));
        err = -EINVAL;
        goto out;
    }
    {
        char* piece = dup;
        bool data_layer = false;
        // ctx->nr is the loop counter: it was reset to 0 above and ovl_add_layer raises it once
        // per stored piece. An empty string stores nothing and so is not counted. The loop ends
        // with the last layer, before piece is read beyond the copy.
        while (ssize_t(ctx->nr) < nr_lower) {
            if (!*piece) {
                // The empty string of a double colon: the rest are data-only.
                data_layer = true;
                piece++;
                continue;
            }
            if (!data_layer && ctx->nr_data) {
                ovl_err("regular lower layers cannot follow data lower layers");
                err = -EINVAL;
                goto out;
            }
            err = ovl_parse_layer(fc, piece, Opt_lowerdir);
            if (err)
                goto out;
            if (data_layer)
                ctx->nr_data++;
            // The mark covers a single piece, so each data-only layer needs its own double colon.
            // "a::b::c" gives one regular and two data-only layers, while "a::b:c" fails at c
            // because nr_data is already 1.
            data_layer = false;
            piece += strlen(piece) + 1;
        }
    }
out:
    kfree(dup);
    return err;
}

}  // namespace

// Stores each value as it comes; conflicts between options are left to ovl_fs_params_verify, so
// their order on the command line does not matter for those rules. The set marks record what was
// asked for explicitly, which later decides between an error and a quiet adjustment.
int ovl_parse_param(fs_context* fc, fs_parameter* param)
{
    if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
        // The legacy mount call hands every old option back on remount.
        if (fc->oldapi)
            return 0;
        return invalf(fc, "No changes allowed in reconfigure");
    }
    fs_parse_result result;
    int opt = fs_parse(fc, ovl_parameter_spec, param, &result);
    if (opt < 0)
        return opt;
    ovl_fs_context* ctx = ovl_ctx(fc);
    ovl_config* config = &static_cast<ovl_fs*>(fc->s_fs_info)->config;
    switch (opt) {
    case Opt_lowerdir: return ovl_parse_param_lowerdir(param->string, fc);
    case Opt_lowerdir_add:
    case Opt_datadir_add:
    case Opt_upperdir:
    case Opt_workdir: return ovl_parse_layer(fc, param->string, ovl_opt(opt));
    case Opt_default_permissions: config->default_permissions = true; break;
    case Opt_redirect_dir:
        config->redirect_mode = int(result.uint_32);
        // "off" means that no redirects are created; whether existing ones are followed still
        // depends on the module parameter. The stored mode is therefore FOLLOW or NOFOLLOW, and
        // later code need not handle OFF.
        if (config->redirect_mode == OVL_REDIRECT_OFF)
            config->redirect_mode = READ_ONCE(ovl_redirect_always_follow) ? OVL_REDIRECT_FOLLOW
                                                                          : OVL_REDIRECT_NOFOLLOW;
        ctx->set.redirect = true;
        break;
    case Opt_index:
        config->index = result.uint_32;
        ctx->set.index = true;
        break;
    case Opt_uuid: config->uuid = int(result.uint_32); break;
    case Opt_nfs_export:
        config->nfs_export = result.uint_32;
        ctx->set.nfs_export = true;
        break;
    case Opt_xino: config->xino = int(result.uint_32); break;
    case Opt_metacopy:
        config->metacopy = result.uint_32;
        ctx->set.metacopy = true;
        break;
    case Opt_verity: config->verity_mode = int(result.uint_32); break;
    case Opt_volatile: config->ovl_volatile = true; break;
    case Opt_userxattr: config->userxattr = true; break;
    default: ovl_err("unrecognized mount option \"%s\" or missing value", param->key); return -EINVAL;
    }
    return 0;
}

// ---- verification ----

namespace {

// Drops or lowers what makes no sense without an upper layer, with a message instead of an error;
// the result is 0 in every case.
int ovl_verify_no_upper(ovl_fs_context* ctx, ovl_config* config)
{
    if (config->workdir) {
        ovl_info("option \"workdir=%s\" is useless in a non-upper mount, ignore", config->workdir);
        kfree(config->workdir);
        config->workdir = nullptr;
    }
    if (config->index && ctx->set.index) {
        ovl_info("option \"index=on\" is useless in a non-upper mount, ignore");
        // Clearing the mark makes the dropped "index=on" count as not given. Otherwise
        // ovl_verify_nfs_export would see an explicit index that is now false and report a
        // conflict with index=off.
        ctx->set.index = false;
    }
    config->index = false;
    if (config->ovl_volatile) {
        ovl_info("option \"volatile\" is meaningless in a non-upper mount, ignoring it.");
        config->ovl_volatile = false;
    }
    if (config->uuid == OVL_UUID_ON) {
        ovl_info("option \"uuid=on\" requires an upper fs, falling back to uuid=null.");
        config->uuid = OVL_UUID_NULL;
    }
    return 0;
}

// Verity needs metacopy, and metacopy needs redirect mode ON. An explicit contradiction is an
// error; otherwise the side that was not given yields. With an upper layer, "metacopy=on" alone
// over the default follow mode raises the mode to ON, while metacopy from the module default next
// to "redirect_dir=nofollow" is switched off.
int ovl_verify_metacopy_redirect(ovl_fs_context* ctx, ovl_config* config)
{
    if (config->verity_mode && !config->metacopy) {
        if (ctx->set.metacopy) {
            ovl_err("conflicting options: metacopy=off,verity=%s", ovl_verity_mode(config));
            return -EINVAL;
        }
        // set.metacopy stays false here, so the later rules can tell metacopy implied by verity
        // from metacopy that was asked for, and name verity in their messages.
        config->metacopy = true;
    }
    // Redirects are never created without an upper layer anyway.
    if (!config->upperdir && config->redirect_mode == OVL_REDIRECT_FOLLOW)
        config->redirect_mode = OVL_REDIRECT_ON;
    if (config->metacopy && config->redirect_mode != OVL_REDIRECT_ON) {
        if (ctx->set.metacopy && ctx->set.redirect) {
            ovl_err("conflicting options: metacopy=on,redirect_dir=%s", ovl_redirect_mode(config));
            return -EINVAL;
        }
        if (config->verity_mode && ctx->set.redirect) {
            ovl_err("conflicting options: verity=%s,redirect_dir=%s", ovl_verity_mode(config),
                    ovl_redirect_mode(config));
            return -EINVAL;
        }
        if (ctx->set.redirect) {
            ovl_info("disabling metacopy due to redirect_dir=%s", ovl_redirect_mode(config));
            config->metacopy = false;
        } else {
            config->redirect_mode = OVL_REDIRECT_ON;
        }
    }
    return 0;
}

// NFS export needs the index and excludes metacopy. With an upper layer, "nfs_export=on" alone
// switches the index on. Against metacopy, two explicit options are an error, an explicit metacopy
// or an active verity mode wins over export, and a metacopy that is merely a default is dropped.
int ovl_verify_nfs_export(ovl_fs_context* ctx, ovl_config* config)
{
    if (config->nfs_export && !config->index) {
        if (!config->upperdir && config->redirect_mode != OVL_REDIRECT_NOFOLLOW) {
            ovl_info("NFS export requires \"redirect_dir=nofollow\" on non-upper mount, falling back to "
                     "nfs_export=off.");
            config->nfs_export = false;
        } else if (ctx->set.nfs_export && ctx->set.index) {
            ovl_err("conflicting options: nfs_export=on,index=off");
            return -EINVAL;
        } else if (ctx->set.index) {
            ovl_info("disabling nfs_export due to index=off");
            config->nfs_export = false;
        } else {
            config->index = true;
        }
    }
    if (config->nfs_export && config->metacopy) {
        if (ctx->set.nfs_export && ctx->set.metacopy) {
            ovl_err("conflicting options: nfs_export=on,metacopy=on");
            return -EINVAL;
        }
        if (ctx->set.metacopy) {
            ovl_info("disabling nfs_export due to metacopy=on");
            config->nfs_export = false;
        } else if (config->verity_mode) {
            ovl_info("disabling nfs_export due to verity=%s", ovl_verity_mode(config));
            config->nfs_export = false;
        } else {
            ovl_info("disabling metacopy due to nfs_export=on");
            config->metacopy = false;
        }
    }
    return 0;
}

// Runs after the other rules, so it judges the adjusted values. Without CAP_SYS_ADMIN it refuses
// explicit redirect and metacopy requests, any verity mode and data-only layers; redirect and
// metacopy values that come from defaults pass unchanged.
int ovl_verify_xattr_access(ovl_fs_context* ctx, ovl_config* config)
{
    if (config->userxattr) {
        if (ctx->set.redirect && config->redirect_mode != OVL_REDIRECT_NOFOLLOW) {
            ovl_err("conflicting options: userxattr,redirect_dir=%s", ovl_redirect_mode(config));
            return -EINVAL;
        }
        if (config->metacopy && ctx->set.metacopy) {
            ovl_err("conflicting options: userxattr,metacopy=on");
            return -EINVAL;
        }
        if (config->verity_mode) {
            ovl_err("conflicting options: userxattr,verity=%s", ovl_verity_mode(config));
            return -EINVAL;
        }
        // Redirects and metacopy live in trusted attributes only.
        config->redirect_mode = OVL_REDIRECT_NOFOLLOW;
        config->metacopy = false;
        return 0;
    }
    if (capable(CAP_SYS_ADMIN))
        return 0;
    if (ctx->set.redirect && config->redirect_mode != OVL_REDIRECT_NOFOLLOW) {
        ovl_err("redirect_dir requires permission to access trusted xattrs");
        return -EPERM;
    }
    if (config->metacopy && ctx->set.metacopy) {
        ovl_err("metacopy requires permission to access trusted xattrs");
        return -EPERM;
    }
    if (config->verity_mode) {
        ovl_err("verity requires permission to access trusted xattrs");
        return -EPERM;
    }
    if (ctx->nr_data > 0) {
        ovl_err("lower data-only dirs require permission to access trusted xattrs");
        return -EPERM;
    }
    return 0;
}

}  // namespace

// The order matters: the no-upper rules clear options that the next steps read, and the redirect
// step settles metacopy before the export step weighs it. The configuration may already be partly
// adjusted when an error is returned.
int ovl_fs_params_verify(ovl_fs_context* ctx, ovl_config* config)
{
    if (!config->upperdir)
        ovl_verify_no_upper(ctx, config);
    int err = ovl_verify_metacopy_redirect(ctx, config);
    if (!err)
        err = ovl_verify_nfs_export(ctx, config);
    if (!err)
        err = ovl_verify_xattr_access(ctx, config);
    if (err)
        return err;
    // Has to come last, because each of the three steps above can switch metacopy off. For
    // example, userxattr clears it, so a mount with userxattr and a data-only layer ends here with
    // -EINVAL.
    if (ctx->nr_data > 0 && !config->metacopy) {
        ovl_err("lower data-only dirs require metacopy support.");
        return -EINVAL;
    }
    return 0;
}

// ---- the option line ----

namespace {

// Escapes the separators of the option line and the backslash, so that escaped text stays
// unambiguous. An equals sign is escaped in the key alone, since the first one on an option ends
// the key.
void ovl_seq_show_option(seq_file* m, const char* key, const char* value)
{
    seq_putc(m, ',');
    seq_escape(m, key, ",= \t\n\\");
    if (value) {
        seq_putc(m, '=');
        seq_escape(m, value, ", \t\n\\");
    }
}

const char* ovl_onoff(bool v) { return v ? "on" : "off"; }

}  // namespace

// Prints options that differ from their defaults. The module parameters are read at the time of
// the listing, so changing one later can make an option of an existing mount appear or disappear.
void ovl_show_fs_options(seq_file* m, ovl_fs* ofs)
{
    ovl_config* config = &ofs->config;
    if (config->lowerdirs[0]) {
        ovl_seq_show_option(m, "lowerdir", config->lowerdirs[0]);
    } else {
        // Slot 0 is null when the layers were given one by one. Data-only layers come last: with
        // numlayer 4 and numdatalayer 1, nr_merged is 3, so slots 1 and 2 print as "lowerdir+" and
        // slot 3 as "datadir+".
        u32 nr_merged = ofs->numlayer - ofs->numdatalayer;
        for (u32 nr = 1; nr < ofs->numlayer; nr++)
            ovl_seq_show_option(m, nr < nr_merged ? "lowerdir+" : "datadir+", config->lowerdirs[nr]);
    }
    if (config->upperdir) {
        ovl_seq_show_option(m, "upperdir", config->upperdir);
        ovl_seq_show_option(m, "workdir", config->workdir);
    }
    if (config->default_permissions)
        seq_puts(m, ",default_permissions");
    if (config->redirect_mode != ovl_redirect_mode_def())
        seq_printf(m, ",redirect_dir=%s", ovl_redirect_mode(config));
    if (config->index != ovl_index_def())
        seq_printf(m, ",index=%s", ovl_onoff(config->index));
    if (config->uuid != OVL_UUID_AUTO)
        seq_printf(m, ",uuid=%s", ovl_uuid_mode(config));
    if (config->nfs_export != ovl_nfs_export_def())
        seq_printf(m, ",nfs_export=%s", ovl_onoff(config->nfs_export));
    int xino_def = ovl_xino_auto_def() ? OVL_XINO_AUTO : OVL_XINO_OFF;
    // An xino_mode of 0 means that all layers share one file system, and the option is then left
    // out even if it was given.
    if (config->xino != xino_def && ofs->xino_mode != 0)
        seq_printf(m, ",xino=%s", ovl_xino_mode(config));
    if (config->metacopy != ovl_metacopy_def())
        seq_printf(m, ",metacopy=%s", ovl_onoff(config->metacopy));
    if (config->ovl_volatile)
        seq_puts(m, ",volatile");
    if (config->userxattr)
        seq_puts(m, ",userxattr");
    if (config->verity_mode != OVL_VERITY_OFF)
        seq_printf(m, ",verity=%s", ovl_verity_mode(config));
}

int ovl_show_options(seq_file* m, dentry* dentry)
{
    ovl_show_fs_options(m, OVL_FS(dentry->d_sb));
    return 0;
}

// ---- remount and the context ----

int ovl_reconfigure(fs_context* fc)
{
    // A mount that is to be writable needs both an upper layer and a work directory; without them
    // a read-write remount fails with -EROFS.
    superblock* sb = fc->root->d_sb;
    ovl_fs* ofs = OVL_FS(sb);
    bool to_rdonly = fc->sb_flags & SB_RDONLY;
    if (!to_rdonly && (!ovl_upper_mnt(ofs) || !ofs->workdir))
        return -EROFS;
    // Syncs the upper just on the change from writable to read-only, and a volatile mount skips
    // it. A sync error is returned and so fails the remount.
    if (to_rdonly && !sb_rdonly(sb) && ovl_upper_mnt(ofs) && !ofs->config.ovl_volatile) {
        superblock* upper_sb = ovl_upper_mnt(ofs)->mnt_sb;
        // sync_filesystem expects s_umount of the superblock it syncs to be held; here that is the
        // upper's, not the overlay's.
        rwsem_read_guard g(&upper_sb->s_umount);
        return sync_filesystem(upper_sb);
    }
    return 0;
}

// Also has to cope with a context whose parsing stopped halfway: the layers stored so far, the
// upper and work paths and the array are all released from here. The entries go before the array
// that holds them.
void ovl_free(fs_context* fc)
{
    auto* ofs = static_cast<ovl_fs*>(fc->s_fs_info);
    ovl_fs_context* ctx = ovl_ctx(fc);
    // The superblock took the record if the mount got that far.
    if (ofs)
        ovl_free_fs(ofs);
    fc->s_fs_info = nullptr;
    if (ctx) {
        ovl_reset_lowerdirs(ctx);
        path_put(&ctx->upper);
        path_put(&ctx->work);
        kfree(ctx->lower);
        kfree(ctx);
    }
    fc->fs_private = nullptr;
}

namespace {

const fs_context_operations ovl_context_ops = {
    .free = ovl_free,
    .parse_param = ovl_parse_param,
    .parse_monolithic = ovl_parse_monolithic,
    .get_tree = ovl_get_tree,
    .reconfigure = ovl_reconfigure,
};

}  // namespace

// The context is touched only after all three allocations have succeeded, so a failure leaves
// nothing in it for ovl_free to find.
int ovl_init_fs_context(fs_context* fc)
{
    auto* ctx = static_cast<ovl_fs_context*>(kzalloc(sizeof(ovl_fs_context), GFP_KERNEL_ACCOUNT));
    if (!ctx)
        return -ENOMEM;
    // Room for a few layers; larger lists grow the array.
    ctx->lower = static_cast<ovl_fs_context_layer*>(kcalloc(3, sizeof(ovl_fs_context_layer), GFP_KERNEL_ACCOUNT));
    auto* ofs = static_cast<ovl_fs*>(kzalloc(sizeof(ovl_fs), GFP_KERNEL));
    if (!ctx->lower || !ofs) {
        kfree(ofs);
        kfree(ctx->lower);
        kfree(ctx);
        return -ENOMEM;
    }
    // Must match the kcalloc count above, since ovl_parse_layer compares nr with it to decide when
    // to grow; the fourth lower layer is the first to do so.
    ctx->capacity = 3;
    // Copies the module defaults into the record before any option is parsed, so a given option
    // simply overwrites them. The set marks stay false from kzalloc, which is how verification
    // recognises a default.
    ofs->config.redirect_mode = ovl_redirect_mode_def();
    ofs->config.index = ovl_index_def();
    ofs->config.uuid = OVL_UUID_AUTO;
    ofs->config.nfs_export = ovl_nfs_export_def();
    ofs->config.xino = ovl_xino_auto_def() ? OVL_XINO_AUTO : OVL_XINO_OFF;
    ofs->config.metacopy = ovl_metacopy_def();
    fc->s_fs_info = ofs;
    fc->fs_private = ctx;
    fc->ops = &ovl_context_ops;
    return 0;
}

}  // namespace orvek
