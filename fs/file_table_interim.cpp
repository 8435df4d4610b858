// TODO(interim): files on unhashed dentries, until the open-file layer
// brings its own: the file is made by the existing empty-file allocator and
// bound to the new dentry by hand.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errseq.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/string.h>

namespace orvek {

file* alloc_file_pseudo(inode* ino, vfsmount* mnt, const char* name, int flags, const file_operations* fops)
{
    qstr this_name = QSTR_INIT(name, strlen(name));
    dentry* d = d_alloc_pseudo(mnt->mnt_sb, &this_name);
    if (!d)
        return ERR_PTR<file>(-ENOMEM);
    file* f = alloc_empty_file(flags, current_cred());
    if (IS_ERR(f)) {
        dput(d);
        return f;
    }
    // The dentry takes the caller's inode reference only once the file exists.
    d_instantiate(d, ino);
    f->f_path = {mntget(mnt), d};
    f->f_inode = ino;
    f->f_mapping = ino->i_mapping;
    f->f_wb_err = errseq_sample(&ino->i_mapping->wb_err);
    f->f_op = fops;
    f->f_mode |= FMODE_OPENED | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if ((f->f_mode & FMODE_READ) && fops->read_iter)
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && fops->write_iter)
        f->f_mode |= FMODE_CAN_WRITE;
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        atomic_inc(&ino->i_readcount);
    file_ra_state_init(&f->f_ra, ino->i_mapping);
    return f;
}

}  // namespace orvek
