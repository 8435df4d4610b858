// Overlay mount options as the classic mount call hands them over: the
// option string split at unescaped commas and parsed option by option
// (lower-layer lists with escapes and data-only layers, layer options
// resolved against a small tmpfs tree), then the dependent and conflicting
// options settled. A configuration that passes is shown as the mount
// listings show it, and the shown line must parse back to the same result.
// Every context is released, with the paths it resolved.
//
// Input: the option text (a NUL ends it).
#include <cstdlib>
#include <cstring>
#include <string>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/init_syscalls.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "fuzz_boot.h"
#include "overlayfs.h"

namespace orvek {
namespace {

vfsmount* tree;
fuzz::task_root* root;

void setup(void*)
{
    fuzz::file_caches_init();
    tree = fuzz::mount_tmpfs("size=1m,nr_inodes=64");
    root = new fuzz::task_root(tree);
    for (const char* d : {"/l", "/l/a", "/l/b", "/l/a:b", "/l/x,y", "/u", "/w"})
        if (init_mkdir(d, 0755))
            std::abort();
}

struct parsed {
    fs_context* fc = nullptr;
    int err = 0;
};

// Parses and settles a legacy option string (a copy: it is cut in place).
parsed parse(const char* text, size_t len)
{
    parsed p;
    p.fc = fs_context_for_mount(&ovl_fs_type, 0);
    if (IS_ERR(p.fc))
        std::abort();
    char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    memcpy(buf, text, len);
    buf[len] = '\0';
    p.err = parse_monolithic_mount_data(p.fc, buf);
    kfree(buf);
    if (!p.err) {
        auto* ctx = static_cast<ovl_fs_context*>(p.fc->fs_private);
        p.err = ovl_fs_params_verify(ctx, &static_cast<ovl_fs*>(p.fc->s_fs_info)->config);
    }
    return p;
}

// The layer names go to the record as the mount hands them over.
void take_names(fs_context* fc)
{
    auto* ctx = static_cast<ovl_fs_context*>(fc->fs_private);
    auto* ofs = static_cast<ovl_fs*>(fc->s_fs_info);
    ofs->numlayer = u32(ctx->nr + 1);
    ofs->numdatalayer = u32(ctx->nr_data);
    ofs->xino_mode = -1;
    ofs->config.lowerdirs = static_cast<char**>(kcalloc(ctx->nr + 1, sizeof(char*), GFP_KERNEL));
    if (!ofs->config.lowerdirs)
        std::abort();
    if (ctx->lowerdir_all)
        ofs->config.lowerdirs[0] = kstrdup(ctx->lowerdir_all, GFP_KERNEL);
    for (size_t i = 0; i < ctx->nr; i++)
        ofs->config.lowerdirs[i + 1] = kstrdup(ctx->lower[i].name, GFP_KERNEL);
}

// The shown line with its octal escapes undone, as user space reads it.
std::string unescape(const char* s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\\' && i + 3 < n) {
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool same(const ovl_config* a, const ovl_config* b)
{
    auto streq = [](const char* x, const char* y) { return (!x && !y) || (x && y && !strcmp(x, y)); };
    return streq(a->upperdir, b->upperdir) && streq(a->workdir, b->workdir) &&
           a->default_permissions == b->default_permissions && a->redirect_mode == b->redirect_mode &&
           a->verity_mode == b->verity_mode && a->index == b->index && a->uuid == b->uuid &&
           a->nfs_export == b->nfs_export && a->xino == b->xino && a->metacopy == b->metacopy &&
           a->userxattr == b->userxattr && a->ovl_volatile == b->ovl_volatile;
}

bool ends_with_backslash(const char* s)
{
    size_t n = s ? strlen(s) : 0;
    return n && s[n - 1] == '\\';
}

bool ends_escaped(const ovl_fs_context* ctx, const ovl_config* config)
{
    if (ends_with_backslash(ctx->lowerdir_all) || ends_with_backslash(config->upperdir) ||
        ends_with_backslash(config->workdir))
        return true;
    for (size_t i = 0; i < ctx->nr; i++)
        if (ends_with_backslash(ctx->lower[i].name))
            return true;
    return false;
}

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    size_t len = strnlen(reinterpret_cast<const char*>(in->data), in->size);
    parsed first = parse(reinterpret_cast<const char*>(in->data), len);
    auto* ctx = static_cast<ovl_fs_context*>(first.fc->fs_private);
    const ovl_config* config = &static_cast<ovl_fs*>(first.fc->s_fs_info)->config;
    // Only what a mount accepts is ever shown: lower layers, and a work
    // directory with an upper one. A value ending in a backslash cannot
    // come back through the legacy syntax (the backslash would escape the
    // comma after it), so such lines are not parsed again.
    if (!first.err && ctx->nr && (!config->upperdir || config->workdir) && !ends_escaped(ctx, config)) {
        take_names(first.fc);
        static char line[16384];
        seq_file s = {};
        s.buf = line;
        s.size = sizeof(line);
        ovl_show_fs_options(&s, static_cast<ovl_fs*>(first.fc->s_fs_info));
        if (s.count < s.size && s.count > 0) {
            std::string again_text = unescape(line + 1, s.count - 1);
            parsed again = parse(again_text.data(), again_text.size());
            auto* a = static_cast<ovl_fs_context*>(first.fc->fs_private);
            auto* b = static_cast<ovl_fs_context*>(again.fc->fs_private);
            if (again.err || a->nr != b->nr || a->nr_data != b->nr_data ||
                !same(&static_cast<ovl_fs*>(first.fc->s_fs_info)->config,
                      &static_cast<ovl_fs*>(again.fc->s_fs_info)->config))
                std::abort();
            for (size_t i = 0; i < a->nr; i++)
                if (strcmp(a->lower[i].name, b->lower[i].name) || a->lower[i].path.dentry != b->lower[i].path.dentry)
                    std::abort();
            put_fs_context(again.fc);
        }
    }
    put_fs_context(first.fc);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
