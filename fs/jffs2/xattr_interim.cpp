// The extended-attribute state the scan and the build feed, in the least
// form: datums and references are kept as found, owning their node chains,
// until the mount is released.
#include <orvek/errno.h>
#include <orvek/err.h>

#include "nodelist.h"

namespace orvek {

// TODO(interim): the extended-attribute layer indexes datums by xid in a
// hash and checks them; until it exists they sit on one list.
void jffs2_init_xattr_subsystem(jffs2_sb_info* c)
{
    INIT_LIST_HEAD(&c->xattrindex);
    INIT_LIST_HEAD(&c->xattr_unchecked);
    c->xref_temp = nullptr;
    c->highest_xid = 0;
    c->highest_xseqno = 0;
}

// TODO(interim): the datum of `xid`, made on first sight.
jffs2_xattr_datum* jffs2_setup_xattr_datum(jffs2_sb_info* c, u32 xid, u32 version)
{
    jffs2_xattr_datum* xd;
    list_for_each_entry(xd, &c->xattrindex, xindex) if (xd->xid == xid) return xd;
    xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    xd->xid = xid;
    xd->version = version;
    if (xid > c->highest_xid)
        c->highest_xid = xid;
    list_add_tail(&xd->xindex, &c->xattrindex);
    return xd;
}

// TODO(interim): references found by the scan stay on the temporary list;
// the extended-attribute layer attaches them to their inodes and datums.
void jffs2_build_xattr_subsystem(jffs2_sb_info*) {}

void jffs2_clear_xattr_subsystem(jffs2_sb_info* c)
{
    jffs2_xattr_ref* ref = c->xref_temp;
    while (ref) {
        jffs2_xattr_ref* next = ref->next;
        jffs2_free_xattr_ref(ref);
        ref = next;
    }
    c->xref_temp = nullptr;
    jffs2_xattr_datum *xd, *n;
    list_for_each_entry_safe(xd, n, &c->xattrindex, xindex)
    {
        list_del(&xd->xindex);
        jffs2_free_xattr_datum(xd);
    }
}

// TODO(interim): no inode carries references before the extended-attribute
// layer attaches them.
void jffs2_xattr_delete_inode(jffs2_sb_info*, jffs2_inode_cache*) {}
void jffs2_xattr_free_inode(jffs2_sb_info*, jffs2_inode_cache*) {}
void jffs2_xattr_do_crccheck_inode(jffs2_sb_info*, jffs2_inode_cache*) {}

}  // namespace orvek
