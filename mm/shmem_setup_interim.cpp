// TODO(interim): the set-up of unlinked tmpfs files, until tmpfs file set-up
// exists: the file is made on the internal mount with no size charge, bound
// to a pseudo dentry by hand.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/shmem_fs.h>
#include <orvek/string.h>

#include "shmem_internal.h"

namespace orvek {

file* shmem_file_setup(const char* name, loff_t size, unsigned long flags)
{
    vfsmount* mnt = shmem_internal_mount();
    if (!mnt)
        return ERR_PTR<file>(-ENODEV);
    if (IS_ERR(mnt))
        return ERR_CAST<file>(mnt);
    if (size < 0 || size > MAX_LFS_FILESIZE)
        return ERR_PTR<file>(-EINVAL);
    inode* ino = __shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
    if (IS_ERR(ino))
        return ERR_CAST<file>(ino);
    ino->i_size = size;
    clear_nlink(ino);

    qstr this_name = QSTR_INIT(name, strlen(name));
    dentry* d = d_alloc_pseudo(mnt->mnt_sb, &this_name);
    if (!d) {
        iput(ino);
        return ERR_PTR<file>(-ENOMEM);
    }
    file* f = alloc_empty_file(O_RDWR, current_cred());
    if (IS_ERR(f)) {
        dput(d);
        iput(ino);
        return f;
    }
    d_instantiate(d, ino);
    f->f_path = {mntget(mnt), d};
    f->f_inode = ino;
    f->f_mapping = ino->i_mapping;
    f->f_wb_err = errseq_sample(&ino->i_mapping->wb_err);
    f->f_op = &shmem_file_operations;
    f->f_mode |= FMODE_OPENED;
    file_ra_state_init(&f->f_ra, ino->i_mapping);
    return f;
}

}  // namespace orvek
