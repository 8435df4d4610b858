// TODO(interim): empty files, not yet counted against a limit, until the
// open-file layer brings its file table.
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

file* __alloc_file(int flags, const cred* c)
{
    auto* f = static_cast<file*>(kzalloc(sizeof(file), GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    f->f_cred = get_cred(c);
    atomic_set(&f->f_count, 1);
    f->f_flags = unsigned(flags);
    // Access mode 0, 1, 2 gives read, write, both; 3 gives neither.
    f->f_mode = unsigned(flags + 1) & (FMODE_READ | FMODE_WRITE);
    return f;
}

}  // namespace

file* alloc_empty_file(int flags, const cred* c) { return __alloc_file(flags, c); }

file* alloc_empty_file_noaccount(int flags, const cred* c)
{
    file* f = __alloc_file(flags, c);
    if (!IS_ERR(f))
        f->f_mode |= FMODE_NOACCOUNT;
    return f;
}

}  // namespace orvek
