// TODO(interim): reconfiguring a superblock, until freezing and
// reconfiguration exist: the file system's reconfigure operation runs and
// the flags of the context's mask are applied; a switch to read-only first
// stops new writers and fails while one holds a mount.
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>

namespace orvek {

int reconfigure_super(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    bool remount_ro = (fc->sb_flags_mask & SB_RDONLY) && (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
    if (remount_ro) {
        int ret = sb_prepare_remount_readonly(sb);
        if (ret)
            return ret;
    }
    int ret = fc->ops && fc->ops->reconfigure ? fc->ops->reconfigure(fc) : 0;
    if (!ret)
        sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
    sb->s_readonly_remount = 0;
    return ret;
}

}  // namespace orvek
