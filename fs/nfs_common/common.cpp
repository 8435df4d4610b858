// NFS protocol status codes (version 3 and its extended codes) translated
// into this system's negative error numbers.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nfs_ssc.h>

namespace orvek {

namespace {

struct nfs_errtbl_entry {
    int stat;
    int errnum;
};

// Searched in order; the last row is the end marker.
constexpr nfs_errtbl_entry nfs_errtbl[] = {
    {0, 0},                         // OK
    {1, -EPERM},                    // PERM
    {2, -ENOENT},                   // NOENT
    {5, -EIO},                      // IO
    {6, -ENXIO},                    // NXIO
    {13, -EACCES},                  // ACCES
    {17, -EEXIST},                  // EXIST
    {18, -EXDEV},                   // XDEV
    {19, -ENODEV},                  // NODEV
    {20, -ENOTDIR},                 // NOTDIR
    {21, -EISDIR},                  // ISDIR
    {22, -EINVAL},                  // INVAL
    {27, -EFBIG},                   // FBIG
    {28, -ENOSPC},                  // NOSPC
    {30, -EROFS},                   // ROFS
    {31, -EMLINK},                  // MLINK
    {63, -ENAMETOOLONG},            // NAMETOOLONG
    {66, -ENOTEMPTY},               // NOTEMPTY
    {69, -EDQUOT},                  // DQUOT
    {70, -ESTALE},                  // STALE
    {71, -EREMOTE},                 // REMOTE
    {10001, -EBADHANDLE},           // BADHANDLE
    {10002, -ENOTSYNC},             // NOT_SYNC
    {10003, -EBADCOOKIE},           // BAD_COOKIE
    {10004, -ENOTSUPP},             // NOTSUPP
    {10005, -ETOOSMALL},            // TOOSMALL
    {10006, -EREMOTEIO},            // SERVERFAULT
    {10007, -EBADTYPE},             // BADTYPE
    {10008, -EJUKEBOX},             // JUKEBOX
    {-1, -EIO},
};

}  // namespace

int nfs_stat_to_errno(int status)
{
    int i;
    for (i = 0; nfs_errtbl[i].stat != -1; i++)
        if (nfs_errtbl[i].stat == status)
            return nfs_errtbl[i].errnum;
    return nfs_errtbl[i].errnum;
}

EXPORT_SYMBOL_GPL(nfs_stat_to_errno);

}  // namespace orvek
