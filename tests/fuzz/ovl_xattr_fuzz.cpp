// Overlay attributes planted on a small upper layer: origin, upper,
// redirect, metacopy, link-count, protection, opaque and impure values made
// of the input (or real origin handles with input bytes laid over them) on
// the objects of a fresh tmpfs upper, which is then mounted over a fixed
// lower tree with one of a few option sets. Every name is looked up and
// stated, every directory listed and every file read; then the overlay and
// its upper go again. Whatever the values, the calls answer and nothing is
// left behind: the upper mount always comes off.
//
// Input: an option-set byte, an object-kind byte (bit 0: "f" is a
// directory, bit 1: "d" is a file, bit 2: "n" is a whiteout), then records
// of an object byte, an attribute byte, a length byte and the value.
#include <cstdlib>
#include <cstring>

#include <orvek/dcache.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/namei.h>
#include <orvek/rcupdate.h>
#include <orvek/task_work.h>
#include <orvek/xattr.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr const char* option_sets[] = {
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w",
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w,redirect_dir=on,metacopy=on",
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w,index=on",
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w,index=on,nfs_export=on",
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w,redirect_dir=follow",
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w,redirect_dir=nofollow,uuid=off",
    "lowerdir=/l::/l2,upperdir=/up/u,workdir=/up/w,metacopy=on",
    "lowerdir=/l,upperdir=/up/u,workdir=/up/w,metacopy=on,verity=require",
};
constexpr size_t NR_OPTION_SETS = sizeof(option_sets) / sizeof(option_sets[0]);

// The upper objects values are planted on.
constexpr const char* objects[] = {"/up/u/f", "/up/u/d", "/up/u/n", "/up/u/e", "/up/u/a", "/up/u/a/x", "/up/u"};
constexpr size_t NR_OBJECTS = sizeof(objects) / sizeof(objects[0]);

constexpr const char* attributes[] = {
    "trusted.overlay.origin", "trusted.overlay.upper",  "trusted.overlay.redirect", "trusted.overlay.metacopy",
    "trusted.overlay.nlink",  "trusted.overlay.protattr", "trusted.overlay.opaque", "trusted.overlay.impure",
    "trusted.overlay.uuid",
};
constexpr size_t NR_ATTRIBUTES = sizeof(attributes) / sizeof(attributes[0]);

// The names looked up through the overlay.
constexpr const char* names[] = {"/m/f", "/m/d", "/m/n", "/m/e", "/m/a", "/m/a/x", "/m/d/y", "/m/a/s", "/m/h",
                                 "/m/h2", "/m/lnk", "/m/g"};

// Real origin handles of lower objects, in the stored form.
struct stored_handle {
    u8 bytes[21 + 128];
    size_t len;
};
stored_handle lower_handles[4];
size_t nr_lower_handles;

void make_file(const char* name, const char* data)
{
    file* f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (IS_ERR(f))
        std::abort();
    loff_t pos = 0;
    if (data && kernel_write(f, data, strlen(data), &pos) < 0)
        std::abort();
    fput(f);
}

void add_lower_handle(const char* name)
{
    path p;
    if (kern_path(name, 0, &p))
        std::abort();
    stored_handle* h = &lower_handles[nr_lower_handles];
    int words = 128 / 4;
    u32 fidbuf[32];
    int type = exportfs_encode_inode_fh(d_inode(p.dentry), reinterpret_cast<fid*>(fidbuf), &words, nullptr, 0);
    if (type > 0 && type != 255 && words > 0) {
        h->bytes[0] = 0;     // version
        h->bytes[1] = 0xfb;  // magic
        h->bytes[2] = u8(21 + words * 4);
        h->bytes[3] = 0;
        h->bytes[4] = u8(type);
        memcpy(&h->bytes[5], p.dentry->d_sb->s_uuid, 16);
        memcpy(&h->bytes[21], fidbuf, size_t(words) * 4);
        h->len = 21 + size_t(words) * 4;
        nr_lower_handles++;
    }
    path_put(&p);
}

void setup(void*)
{
    for (const char* d : {"/l", "/l/d", "/l/a", "/l/a/s", "/l/e", "/l2", "/up", "/m"})
        if (init_mkdir(d, 0755))
            std::abort();
    make_file("/l/f", "lower f");
    make_file("/l/d/y", "lower y");
    make_file("/l/a/x", "lower x");
    make_file("/l/h", "linked");
    make_file("/l2/g", "data only");
    if (init_link("/l/h", "/l/h2") || init_symlink("f", "/l/lnk"))
        std::abort();
    for (const char* n : {"/l/f", "/l/d", "/l/a/x", "/l/h"})
        add_lower_handle(n);
}

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

struct count_ctx {
    dir_context ctx;
    int entries;
};
bool count_entry(dir_context* ctx, const char*, int, loff_t, u64, unsigned)
{
    return ++reinterpret_cast<count_ctx*>(ctx)->entries < 256;
}

void list_dir(const char* name)
{
    file* f = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return;
    count_ctx c = {};
    c.ctx.actor = count_entry;
    for (int i = 0; i < 8; i++) {
        loff_t pos = c.ctx.pos;
        if (iterate_dir(f, &c.ctx) || c.ctx.pos == pos)
            break;
    }
    fput(f);
}

void read_some(const char* name)
{
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return;
    char buf[64];
    loff_t pos = 0;
    kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
}

void plant(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 3 <= size;) {
        size_t obj = data[i] % NR_OBJECTS;
        size_t attr = data[i + 1];
        size_t len = data[i + 2];
        i += 3;
        len = len < size - i ? len : size - i;
        const uint8_t* value = data + i;
        i += len;
        path p;
        if (kern_path(objects[obj], 0, &p))
            continue;
        u8 buf[256];
        size_t vlen = len;
        if (attr / NR_ATTRIBUTES % 2 && nr_lower_handles) {
            // A real origin handle with the value laid over it.
            const stored_handle* h = &lower_handles[(len ? value[0] : 0) % nr_lower_handles];
            memcpy(buf, h->bytes, h->len);
            for (size_t k = 1; k < len && k - 1 < h->len; k++)
                buf[k - 1] ^= value[k];
            vlen = h->len;
        } else {
            memcpy(buf, value, len);
        }
        vfs_setxattr(&nop_mnt_idmap, p.dentry, attributes[attr % NR_ATTRIBUTES], buf, vlen, 0);
        path_put(&p);
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 2)
        return;
    // Mount data is a whole page, as the mount call copies it.
    static char tmpfs_opts[4096];
    strncpy(tmpfs_opts, "size=1m,nr_inodes=128", sizeof(tmpfs_opts) - 1);
    if (init_mount("tmpfs", "/up", "tmpfs", 0, tmpfs_opts))
        std::abort();
    u8 kinds = in->data[1];
    for (const char* d : {"/up/u", "/up/w", "/up/u/e", "/up/u/a"})
        if (init_mkdir(d, 0755))
            std::abort();
    if (kinds & 1) {
        if (init_mkdir("/up/u/f", 0755))
            std::abort();
    } else {
        make_file("/up/u/f", "upper f");
    }
    if (kinds & 2)
        make_file("/up/u/d", "upper d");
    else if (init_mkdir("/up/u/d", 0755))
        std::abort();
    make_file("/up/u/a/x", "upper x");
    if (kinds & 4) {
        if (init_mknod("/up/u/n", S_IFCHR, 0))
            std::abort();
    } else {
        make_file("/up/u/n", nullptr);
    }
    plant(in->data + 2, in->size - 2);
    static char opts[4096];
    memset(opts, 0, sizeof(opts));
    strncpy(opts, option_sets[in->data[0] % NR_OPTION_SETS], sizeof(opts) - 1);
    if (!init_mount("overlay", "/m", "overlay", 0, opts)) {
        for (const char* n : names) {
            kstat st;
            init_stat(n, &st, AT_SYMLINK_NOFOLLOW);
            read_some(n);
        }
        for (const char* d : {"/m", "/m/a", "/m/d", "/m/e", "/m/f"})
            list_dir(d);
        fuzz::settle();
        if (init_umount("/m", 0))
            std::abort();
    }
    fuzz::settle();
    if (init_umount("/up", 0))
        std::abort();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
