// File handles into the generic decoder on tmpfs: handles of the target's
// files and directories (one removed) with bytes of the input laid over
// them, or bodies and types made of the input alone, decoded with and
// without an acceptance test. The decoder answers with a dentry, -ESTALE or
// -EACCES, nothing else, and a dentry it gives is one the test accepts.
//
// Input: a flag byte (bit 0: with the test; bit 1: start from a real
// handle, picked by the next byte), a type byte, a length byte (words),
// then body bytes.
#include <cstdlib>
#include <cstring>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/namei.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

vfsmount* tree;
fuzz::task_root* root;

struct known {
    fid f;
    int len;
    int type;
};
known handles[8];
int nr_handles;

void add_handle(const char* name, bool remove)
{
    path p;
    if (kern_path(name, 0, &p))
        std::abort();
    known& k = handles[nr_handles++];
    k.len = 32;
    k.type = exportfs_encode_fh(p.dentry, &k.f, &k.len, 0);
    bool dir = d_is_dir(p.dentry);
    path_put(&p);
    if (k.type <= 0 || k.type == FILEID_INVALID)
        std::abort();
    if (remove && (dir ? init_rmdir(name) : init_unlink(name)))
        std::abort();
}

void setup(void*)
{
    fuzz::file_caches_init();
    tree = fuzz::mount_tmpfs("size=1m,nr_inodes=64");
    root = new fuzz::task_root(tree);
    for (const char* d : {"/a", "/a/b", "/gone"})
        if (init_mkdir(d, 0755))
            std::abort();
    file* f = filp_open("/a/b/f", O_CREAT | O_WRONLY, 0644);
    if (IS_ERR(f))
        std::abort();
    fput(f);
    add_handle("/", false);
    add_handle("/a", false);
    add_handle("/a/b", false);
    add_handle("/a/b/f", false);
    add_handle("/gone", true);
    fuzz::settle();
}

int below_root(void* ctx, dentry* d) { return is_subdir(d, static_cast<vfsmount*>(ctx)->mnt_root); }

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 3)
        return;
    const uint8_t* d = in->data;
    size_t n = in->size;
    uint8_t flags = d[0];
    fid f{};
    int type = d[1];
    int len = d[2] % 33;
    size_t at = 3;
    if ((flags & 2) && n > 3) {
        const known& k = handles[d[3] % nr_handles];
        f = k.f;
        // Type and length come from the handle unless the input flips them.
        type = (flags & 4) ? type : k.type;
        len = (flags & 8) ? len : k.len;
        at = 4;
    }
    size_t body = n - at < sizeof(f.raw) ? n - at : sizeof(f.raw);
    for (size_t i = 0; i < body; i++)
        reinterpret_cast<uint8_t*>(f.raw)[i] ^= d[at + i];
    bool tested = flags & 1;
    dentry* r = exportfs_decode_fh(tree, &f, len, type, tested ? below_root : nullptr, tree);
    if (IS_ERR(r)) {
        if (PTR_ERR(r) != -ESTALE && PTR_ERR(r) != -EACCES)
            std::abort();
    } else {
        if (!r || (tested && !below_root(tree, r)))
            std::abort();
        dput(r);
    }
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
