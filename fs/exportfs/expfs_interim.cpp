// TODO(interim): a file system without an encode_fh operation has no handle
// until the export helpers exist and bring their generic encoding.
#include <orvek/exportfs.h>
#include <orvek/fs.h>

namespace orvek {

int exportfs_encode_inode_fh(inode* ino, fid* fid, int* max_len, inode* parent, int)
{
    const auto* nop = static_cast<const export_operations*>(ino->i_sb->s_export_op);
    if (!nop || !nop->encode_fh)
        return FILEID_INVALID;
    return nop->encode_fh(ino, fid->raw, max_len, parent);
}

}  // namespace orvek
