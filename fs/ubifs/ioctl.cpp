// Inode flags and file ioctls: the mapping between the flags of the inode
// node, the VFS inode flags and the attribute ioctls' flag word, the
// attribute get and set operations, and the file ioctl entry, which
// answers the file-encryption commands (not supported by this build) and
// nothing else.
#include <orvek/errno.h>
#include <orvek/fileattr.h>
#include <orvek/fs_ioctl_abi.h>
#include <orvek/fs.h>
#include <orvek/stat.h>

#include "flash.h"
#include "lpt.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

static_assert(unsigned(fs_abi::FS_IOC_GETFLAGS) == FS_IOC_GETFLAGS && unsigned(fs_abi::FS_IOC_SETFLAGS) == FS_IOC_SETFLAGS);

// The ioctl flags UBIFS keeps.
constexpr u32 IOC_COMPR_FL = fs_abi::FS_COMPR_FL;
constexpr u32 IOC_SYNC_FL = fs_abi::FS_SYNC_FL;
constexpr u32 IOC_IMMUTABLE_FL = fs_abi::FS_IMMUTABLE_FL;
constexpr u32 IOC_APPEND_FL = fs_abi::FS_APPEND_FL;
constexpr u32 IOC_ENCRYPT_FL = fs_abi::FS_ENCRYPT_FL;
constexpr u32 IOC_DIRSYNC_FL = fs_abi::FS_DIRSYNC_FL;

// Only these can be set; the encrypted flag can be read as well.
constexpr u32 SETTABLE_IOCTL_FLAGS = IOC_COMPR_FL | IOC_SYNC_FL | IOC_IMMUTABLE_FL | IOC_APPEND_FL | IOC_DIRSYNC_FL;
constexpr u32 GETTABLE_IOCTL_FLAGS = SETTABLE_IOCTL_FLAGS | IOC_ENCRYPT_FL;

// The file-encryption commands.
constexpr unsigned FSCRYPT_IOCTLS[] = {
    fs_abi::FS_IOC_SET_ENCRYPTION_POLICY,     fs_abi::FS_IOC_GET_ENCRYPTION_POLICY,
    fs_abi::FS_IOC_GET_ENCRYPTION_POLICY_EX,  fs_abi::FS_IOC_ADD_ENCRYPTION_KEY,
    fs_abi::FS_IOC_REMOVE_ENCRYPTION_KEY,     fs_abi::FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS,
    fs_abi::FS_IOC_GET_ENCRYPTION_KEY_STATUS, fs_abi::FS_IOC_GET_ENCRYPTION_NONCE,
};

const struct {
    u32 ubifs;
    u32 ioctl;
} flag_map[] = {
    {UBIFS_COMPR_FL, IOC_COMPR_FL},         {UBIFS_SYNC_FL, IOC_SYNC_FL},
    {UBIFS_IMMUTABLE_FL, IOC_IMMUTABLE_FL}, {UBIFS_APPEND_FL, IOC_APPEND_FL},
    {UBIFS_DIRSYNC_FL, IOC_DIRSYNC_FL},     {UBIFS_CRYPT_FL, IOC_ENCRYPT_FL},
};

u32 ioctl2ubifs(u32 ioctl_flags)
{
    u32 out = 0;
    for (const auto& m : flag_map)
        if (ioctl_flags & m.ioctl)
            out |= m.ubifs;
    return out;
}

u32 ubifs2ioctl(u32 ubifs_flags)
{
    u32 out = 0;
    for (const auto& m : flag_map)
        if (ubifs_flags & m.ubifs)
            out |= m.ioctl;
    return out;
}

int setflags(inode* ino, u32 flags)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    budget_req req = {};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = unsigned(ubifs_align(ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    mutex_lock(&ui->ui_mutex);
    // The extended-attribute and encrypted bits are not the caller's.
    u32 keep = u32(ui->flags) & ~ioctl2ubifs(SETTABLE_IOCTL_FLAGS);
    ui->flags = int(keep | ioctl2ubifs(flags & SETTABLE_IOCTL_FLAGS));
    ubifs_set_inode_flags(ino);
    inode_set_ctime_current(ino);
    bool release = ui->dirty;
    __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    mutex_unlock(&ui->ui_mutex);

    // An inode already dirty holds the budget of its write-back.
    if (release)
        ubifs_release_budget(c, &req);
    if ((ino->i_sb->s_flags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC))
        err = write_inode_now(ino, 1);
    return err;
}

}  // namespace

int ubifs_fileattr_get(dentry* d, fileattr* fa)
{
    inode* ino = d->d_inode;
    if (special_file(ino->i_mode))
        return -ENOTTY;
    ubifs_inode* ui = ubifs_inode_of(ino);
    mutex_lock(&ui->ui_mutex);
    u32 flags = ubifs2ioctl(u32(ui->flags));
    mutex_unlock(&ui->ui_mutex);
    fileattr_fill_flags(fa, flags);
    return 0;
}

int ubifs_fileattr_set(mnt_idmap*, dentry* d, fileattr* fa)
{
    inode* ino = d->d_inode;
    if (special_file(ino->i_mode))
        return -ENOTTY;
    if (fa->fsx_valid &&
        ((fa->fsx_xflags & ~FS_XFLAG_COMMON) || fa->fsx_extsize || fa->fsx_projid || fa->fsx_cowextsize))
        return -EOPNOTSUPP;
    u32 flags = fa->flags;
    if (flags & ~GETTABLE_IOCTL_FLAGS)
        return -EOPNOTSUPP;
    flags &= ~IOC_ENCRYPT_FL;
    if (!S_ISDIR(ino->i_mode))
        flags &= ~IOC_DIRSYNC_FL;
    return setflags(ino, flags);
}

long ubifs_ioctl(file*, unsigned int cmd, unsigned long)
{
    for (unsigned fscrypt_cmd : FSCRYPT_IOCTLS)
        if (cmd == fscrypt_cmd)
            return -EOPNOTSUPP;
    return -ENOTTY;
}

}  // namespace orvek
