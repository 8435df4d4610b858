// Writing nodes: one inode node or directory-entry node at the current write
// position with a second attempt after a failed flash write, file data as a
// run of data nodes that never cross a page, and the composite operations
// that start an inode, create a file, link a name and delete a name.
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "compr.h"
#include "nodelist.h"

namespace orvek {

namespace {

// The last eight bytes are left out: data_crc and node_crc itself. The data CRC may therefore be
// filled in after this one, as jffs2_write_inode_range() does, but a change to any earlier field,
// such as the version, needs this CRC computed again.
u32 raw_inode_node_crc(const jffs2_raw_inode* ri)
{
    return crc32_le(0, reinterpret_cast<const u8*>(ri), RI_SIZE - 8);
}

// Stops eight bytes short of the end in the same way, so name_crc and node_crc are not covered and
// fill_dirent() can set name_crc last.
u32 raw_dirent_node_crc(const jffs2_raw_dirent* rd)
{
    return crc32_le(0, reinterpret_cast<const u8*>(rd), RD_SIZE - 8);
}

// Records the space of a failed write: obsolete when any of it was written.
void account_failed_write(jffs2_sb_info* c, u32 flash_ofs, size_t retlen, u32 padded)
{
    // Even a partly written node gives up its whole padded length, recorded as obsolete and with
    // no owner. With retlen zero no byte was reported written, so no reference is added.
    if (retlen) {
        jffs2_add_physical_node_ref(c, flash_ofs | REF_OBSOLETE, padded, nullptr);
    } else {
        pr_notice("jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
                  flash_ofs);
    }
}

}  // namespace

// Fills the header common to all node types. The header CRC covers everything before its own four
// bytes, so it comes last here. The node CRCs also cover the header, so this must run before they
// are computed.
void jffs2_fill_node_header(void* node, u16 nodetype, u32 totlen)
{
    auto* n = static_cast<jffs2_node_header*>(node);
    n->magic = cpu_to_je16(JFFS2_MAGIC_BITMASK);
    n->nodetype = cpu_to_je16(nodetype);
    n->totlen = cpu_to_je32(totlen);
    n->hdr_crc = cpu_to_je32(crc32_le(0, static_cast<const u8*>(node), sizeof(jffs2_node_header) - 4));
}

// The file type sits in the top four bits of a 16-bit mode, and shifting it down by 12 gives the
// directory entry type: a directory, 0x4000, becomes 4 and a regular file, 0x8000, becomes 8. A
// mode without type bits counts as a regular file.
u8 jffs2_dirent_type(umode_t mode)
{
    u8 type = u8((mode & S_IFMT) >> 12);
    return type ? type : JFFS2_DT_REG;
}

// The caller holds a reservation and, outside collection, f->sem. That lock is dropped and taken
// again when a failed write is repeated, so state read under it earlier may have changed on
// return. The result is either a record the caller owns, with its flash reference attached, or an
// error pointer. `ri` may come back with a higher version and a new node CRC.
jffs2_full_dnode* jffs2_write_dnode(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_inode* ri, const u8* data,
                                    u32 datalen, int alloc_mode)
{
    if (je32_to_cpu(ri->totlen) != RI_SIZE + datalen)
        pr_warn("jffs2: %s(): ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n", "jffs2_write_dnode",
                je32_to_cpu(ri->totlen), size_t(RI_SIZE), datalen);

    // Allocated before the flash is touched, so that running out of memory here leaves no written
    // node without a record.
    jffs2_full_dnode* fn = jffs2_alloc_full_dnode();
    if (!fn)
        return ERR_PTR<jffs2_full_dnode>(-ENOMEM);

    kvec vecs[2];
    vecs[0].iov_base = ri;
    vecs[0].iov_len = RI_SIZE;
    vecs[1].iov_base = const_cast<u8*>(data);
    vecs[1].iov_len = datalen;
    // A node without data, such as the one jffs2_do_create() writes with a null pointer and length
    // zero, goes out as the head alone.
    unsigned long cnt = (datalen && data) ? 2 : 1;
    // The flash driver is asked for, and reports, the unpadded length; the space accounting works
    // with the padded one.
    u32 padded = PAD(RI_SIZE + datalen);
    bool retried = false;
    u32 flash_ofs;

    for (;;) {
        // Read again on each pass, because the new reservation after a failure may lie in another
        // eraseblock.
        flash_ofs = write_position(c);
        // While f->sem was released for the second attempt, another writer may have used a higher
        // version. This node must still be the newest: with version 7 here and 8 taken meanwhile,
        // it goes out as 9. On a first attempt the version can't lag, hence the BUG_ON. The
        // collector is exempt because it rewrites existing data and may carry an older version.
        if (alloc_mode != ALLOC_GC && je32_to_cpu(ri->version) < f->highest_version) {
            BUG_ON(!retried);
            ri->version = cpu_to_je32(++f->highest_version);
            ri->node_crc = cpu_to_je32(raw_inode_node_crc(ri));
        }
        size_t retlen = 0;
        int ret = jffs2_flash_writev(c, vecs, cnt, flash_ofs, &retlen,
                                     alloc_mode == ALLOC_GC ? 0 : je32_to_cpu(ri->ino));
        // A short write counts as a failure even when the driver returns 0; the caller then gets
        // -EIO.
        if (!ret && retlen == RI_SIZE + datalen)
            break;

        pr_notice("jffs2: Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n",
                  size_t(RI_SIZE + datalen), flash_ofs, ret, retlen);
        account_failed_write(c, flash_ofs, retlen, padded);
        // With ALLOC_NORETRY the error goes straight back and f->sem is never released.
        // jffs2_write_inode_range() relies on this to build its node anew for the space it gets
        // next.
        if (retried || alloc_mode == ALLOC_NORETRY) {
            jffs2_free_full_dnode(fn);
            return ERR_PTR<jffs2_full_dnode>(ret ? ret : -EIO);
        }
        retried = true;
        jffs2_eraseblock* jeb = &c->blocks[flash_ofs / c->sector_size];
        __jffs2_dbg_acct_sanity_check(c, jeb);
        u32 dummy;
        // The collector reserves through its own function and keeps its locks.
        if (alloc_mode == ALLOC_GC) {
            ret = jffs2_reserve_space_gc(c, RI_SIZE + datalen, &dummy, JFFS2_SUMMARY_INODE_SIZE);
        } else {
            // Reservations are taken before f->sem throughout, so the inode lock has to be
            // released before waiting for a new one. The old reservation is ended first for the
            // same reason: the second one could not be obtained while it is held.
            mutex_unlock(&f->sem);
            jffs2_complete_reservation(c);
            ret = jffs2_reserve_space(c, RI_SIZE + datalen, &dummy, alloc_mode, JFFS2_SUMMARY_INODE_SIZE);
            mutex_lock(&f->sem);
        }
        if (ret) {
            jffs2_free_full_dnode(fn);
            return ERR_PTR<jffs2_full_dnode>(ret);
        }
        __jffs2_dbg_acct_sanity_check(c, &c->blocks[write_position(c) / c->sector_size]);
    }

    // A node that covers a whole page, or the tail of the file from a page
    // start, may be copied as it is by the collector.
    u32 dsize = je32_to_cpu(ri->dsize), offset = je32_to_cpu(ri->offset), isize = je32_to_cpu(ri->isize);
    // With 4096-byte pages, a node at offset 8192 holding 100 bytes is pristine if the file ends
    // at 8292, but normal if the file is 9000 bytes long, since more data of that page lies in
    // other nodes. A node with offset, dsize and isize all zero is pristine too.
    u32 state = (dsize >= JFFS2_PAGE_SIZE || (offset % JFFS2_PAGE_SIZE == 0 && offset + dsize == isize)) ? REF_PRISTINE
                                                                                               : REF_NORMAL;
    node_ref* ref = jffs2_add_physical_node_ref(c, flash_ofs | state, padded, f->inocache);
    if (IS_ERR(ref)) {
        jffs2_free_full_dnode(fn);
        return ERR_CAST<jffs2_full_dnode>(ref);
    }
    fn->raw = ref;
    fn->ofs = offset;
    fn->size = dsize;
    fn->frags = 0;
    if (retried)
        __jffs2_dbg_acct_sanity_check(c, nullptr);
    return fn;
}

// Follows the same scheme as jffs2_write_dnode(), including the release of f->sem between
// attempts. `f` is the directory, whose inode number is in rd->pino. The returned record holds its
// own copy of the name and belongs to the caller.
jffs2_full_dirent* jffs2_write_dirent(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_dirent* rd, const u8* name,
                                      u32 namelen, int alloc_mode)
{
    // The in-memory name ends at its first zero byte, so a name with one inside would no longer
    // match the entry on flash.
    if (memchr(name, 0, namelen)) {
        pr_crit("jffs2: Error in jffs2_write_dirent() -- name contains zero bytes!\n");
        pr_crit("jffs2: Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n", je32_to_cpu(rd->pino),
                name, name, je32_to_cpu(rd->ino), je32_to_cpu(rd->name_crc));
        BUG();
    }

    // One byte more than the name, for the terminating zero. The record is completed before the
    // write, leaving just the flash reference to add afterwards.
    jffs2_full_dirent* fd = jffs2_alloc_full_dirent(int(namelen) + 1);
    if (!fd)
        return ERR_PTR<jffs2_full_dirent>(-ENOMEM);
    fd->version = je32_to_cpu(rd->version);
    fd->ino = je32_to_cpu(rd->ino);
    fd->nhash = full_name_hash(nullptr, reinterpret_cast<const char*>(name), namelen);
    fd->type = rd->type;
    memcpy(fd->name, name, namelen);
    fd->name[namelen] = 0;
    fd->next = nullptr;

    kvec vecs[2];
    vecs[0].iov_base = rd;
    vecs[0].iov_len = RD_SIZE;
    vecs[1].iov_base = const_cast<u8*>(name);
    vecs[1].iov_len = namelen;
    u32 padded = PAD(RD_SIZE + namelen);
    bool retried = false;
    u32 flash_ofs;

    for (;;) {
        flash_ofs = write_position(c);
        // As for inode nodes, a version overtaken while the lock was released is replaced. The
        // in-memory entry has to follow, or it would disagree with the node on flash about which
        // entry is newer.
        if (alloc_mode != ALLOC_GC && je32_to_cpu(rd->version) < f->highest_version) {
            BUG_ON(!retried);
            rd->version = cpu_to_je32(++f->highest_version);
            fd->version = je32_to_cpu(rd->version);
            rd->node_crc = cpu_to_je32(raw_dirent_node_crc(rd));
        }
        size_t retlen = 0;
        int ret = jffs2_flash_writev(c, vecs, 2, flash_ofs, &retlen,
                                     alloc_mode == ALLOC_GC ? 0 : je32_to_cpu(rd->pino));
        if (!ret && retlen == RD_SIZE + namelen)
            break;

        pr_notice("jffs2: Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n",
                  size_t(RD_SIZE + namelen), flash_ofs, ret, retlen);
        account_failed_write(c, flash_ofs, retlen, padded);
        // Unlike jffs2_write_dnode(), this makes a second attempt for ALLOC_NORETRY as well, and
        // then reserves as ALLOC_NORMAL. An entry has a fixed size, so the same bytes fit any new
        // position.
        if (retried) {
            jffs2_free_full_dirent(fd);
            return ERR_PTR<jffs2_full_dirent>(ret ? ret : -EIO);
        }
        retried = true;
        __jffs2_dbg_acct_sanity_check(c, &c->blocks[flash_ofs / c->sector_size]);
        u32 dummy;
        if (alloc_mode == ALLOC_GC) {
            ret = jffs2_reserve_space_gc(c, RD_SIZE + namelen, &dummy, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
        } else {
            mutex_unlock(&f->sem);
            jffs2_complete_reservation(c);
            ret = jffs2_reserve_space(c, RD_SIZE + namelen, &dummy, alloc_mode == ALLOC_NORETRY ? ALLOC_NORMAL
                                                                                                 : alloc_mode,
                                      JFFS2_SUMMARY_DIRENT_SIZE(namelen));
            mutex_lock(&f->sem);
        }
        if (ret) {
            jffs2_free_full_dirent(fd);
            return ERR_PTR<jffs2_full_dirent>(ret);
        }
        __jffs2_dbg_acct_sanity_check(c, &c->blocks[write_position(c) / c->sector_size]);
    }

    // An entry with inode number 0 is a deletion. It is marked normal, so the collector looks at
    // it instead of copying it as it is.
    u32 state = je32_to_cpu(rd->ino) ? REF_PRISTINE : REF_NORMAL;
    node_ref* ref = jffs2_add_physical_node_ref(c, flash_ofs | state, padded, f->inocache);
    if (IS_ERR(ref)) {
        jffs2_free_full_dirent(fd);
        return ERR_CAST<jffs2_full_dirent>(ref);
    }
    fd->raw = ref;
    if (retried)
        __jffs2_dbg_acct_sanity_check(c, nullptr);
    return fd;
}

// Takes over `fn` whatever the result: on success it belongs to the inode, on failure its node is
// obsoleted and the record freed. The caller must not use it after an error. Called with f->sem
// held.
int jffs2_add_data_node(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_full_dnode* fn)
{
    int ret = jffs2_add_full_dnode_to_inode(c, f, fn);
    // A data node supersedes the metadata-only node.
    if (f->metadata) {
        // The flash reference is read from the record, so the node is obsoleted before the record
        // is freed.
        jffs2_mark_node_obsolete(c, f->metadata->raw);
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    if (ret) {
        jffs2_mark_node_obsolete(c, fn->raw);
        jffs2_free_full_dnode(fn);
    }
    return ret;
}

// Each pass reserves space, compresses up to one page's worth, writes one node and adds it to the
// inode. With 4096-byte pages, 5000 bytes at offset 4000 need at least three nodes, of 96, 4096
// and 808 bytes. *retlen is set on errors too and counts the file bytes that were stored, so a
// caller can report a partial write. A length of zero returns 0 without reserving.
int jffs2_write_inode_range(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_inode* ri, const u8* buf, u32 offset,
                            u32 writelen, u32* retlen)
{
    int ret = 0;
    u32 writtenlen = 0;
    bool retried = false;

    while (writelen) {
        u32 alloclen;
        // Asks for the smallest useful amount; alloclen returns what was granted, and the node is
        // cut to fit it.
        ret = jffs2_reserve_space(c, RI_SIZE + JFFS2_MIN_DATA_LEN, &alloclen, ALLOC_NORMAL,
                                  JFFS2_SUMMARY_INODE_SIZE);
        if (ret)
            break;
        u32 datalen;
        bool write_failed = false;
        {
            mutex_guard guard(&f->sem);
            // The distance to the next page boundary limits the node: at offset 4000 with
            // 4096-byte pages it is 96 bytes.
            datalen = min<u32>(writelen, JFFS2_PAGE_SIZE - (offset & (JFFS2_PAGE_SIZE - 1)));
            // On entry to jffs2_compress() this is the room for stored bytes. The call may lower
            // both lengths: datalen is then the file bytes consumed and cdatalen the bytes to
            // store.
            u32 cdatalen = min<u32>(alloclen - RI_SIZE, datalen);
            u8* comprbuf = nullptr;
            u16 comprtype = jffs2_compress(c, f, const_cast<u8*>(buf), &comprbuf, &datalen, &cdatalen);

            jffs2_fill_node_header(ri, JFFS2_NODETYPE_INODE, RI_SIZE + cdatalen);
            ri->ino = cpu_to_je32(f->inocache->ino);
            ri->version = cpu_to_je32(++f->highest_version);
            // Writing inside the file must not shrink it: with isize 10000, a write of 100 bytes
            // at 4096 keeps 10000.
            ri->isize = cpu_to_je32(max<u32>(je32_to_cpu(ri->isize), offset + datalen));
            ri->offset = cpu_to_je32(offset);
            ri->csize = cpu_to_je32(cdatalen);
            ri->dsize = cpu_to_je32(datalen);
            // The compression type carries two bytes: 0x0306 would give compr 6 and usercompr 3.
            ri->compr = u8(comprtype & 0xff);
            ri->usercompr = u8((comprtype >> 8) & 0xff);
            ri->flags = cpu_to_je16(0);
            ri->node_crc = cpu_to_je32(raw_inode_node_crc(ri));
            ri->data_crc = cpu_to_je32(crc32_le(0, comprbuf, cdatalen));

            // A repeat inside this call would reuse a node sized for the old reservation, so the
            // loop handles the second attempt itself and compresses again.
            jffs2_full_dnode* fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);
            // Released before the result is examined, as both outcomes are done with it. The input
            // buffer is passed along because the data may have been stored uncompressed straight
            // from it.
            jffs2_free_comprbuf(comprbuf, const_cast<u8*>(buf));
            if (IS_ERR(fn)) {
                ret = PTR_ERR(fn);
                write_failed = true;
            } else {
                ret = jffs2_add_data_node(c, f, fn);
            }
        }
        jffs2_complete_reservation(c);
        // Covers all errors from jffs2_write_dnode(), but not a failure to add a written node to
        // the inode. Offset, buffer and remaining length have not moved yet, so the same range is
        // written again under a new version.
        if (write_failed && !retried) {
            // One more try at a fresh position, with a new reservation.
            retried = true;
            continue;
        }
        if (ret)
            break;
        // Without progress the loop would never end, so a node that took no file data is turned
        // into an error.
        if (!datalen) {
            pr_warn("jffs2: Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
            ret = -EIO;
            break;
        }
        // Advance by the file bytes consumed, not by the compressed size.
        writtenlen += datalen;
        offset += datalen;
        writelen -= datalen;
        buf += datalen;
        retried = false;  // each node has its own second attempt
    }
    *retlen = writtenlen;
    return ret;
}

// Prepares the in-memory inode and the raw node, but writes nothing and leaves node_crc unset;
// jffs2_do_create() computes it once the remaining fields are filled in.
int jffs2_do_new_inode(jffs2_sb_info* c, jffs2_inode_info* f, u32 mode, jffs2_raw_inode* ri)
{
    jffs2_inode_cache* ic = jffs2_alloc_inode_cache();
    if (!ic)
        return -ENOMEM;
    memset(ic, 0, sizeof(*ic));
    f->inocache = ic;
    ic->pino_nlink = 1;
    // The node chain ends at its owner, not at null, so an empty chain points back to the cache
    // itself.
    ic->nodes = reinterpret_cast<node_ref*>(ic);
    ic->state = INO_STATE_PRESENT;
    // The number in ic->ino is assigned here, since the record was zeroed above. It must not be
    // read for the raw node any earlier.
    jffs2_add_ino_cache(c, ic);

    jffs2_fill_node_header(ri, JFFS2_NODETYPE_INODE, RI_SIZE);
    ri->ino = cpu_to_je32(ic->ino);
    ri->mode = cpu_to_je32(mode);
    ri->version = cpu_to_je32(1);
    // Has to agree with the version in the raw node: a higher value would trip the BUG_ON on the
    // first attempt in jffs2_write_dnode().
    f->highest_version = 1;
    return 0;
}

namespace {

// Fills a directory entry of `dir_f` for `ino`; the caller holds the
// directory's lock.
void fill_dirent(jffs2_inode_info* dir_f, jffs2_raw_dirent* rd, u32 ino, u8 type, const u8* name, u32 namelen,
                 u32 mctime)
{
    mutex_assert_held(&dir_f->sem);
    jffs2_fill_node_header(rd, JFFS2_NODETYPE_DIRENT, RD_SIZE + namelen);
    rd->pino = cpu_to_je32(dir_f->inocache->ino);
    // The directory's version counter orders its entries, which is why its lock must be held from
    // here until the entry is written.
    rd->version = cpu_to_je32(++dir_f->highest_version);
    rd->ino = cpu_to_je32(ino);
    rd->mctime = cpu_to_je32(mctime);
    rd->nsize = u8(namelen);
    rd->type = type;
    rd->unused[0] = rd->unused[1] = 0;
    rd->node_crc = cpu_to_je32(raw_dirent_node_crc(rd));
    rd->name_crc = cpu_to_je32(crc32_le(0, name, namelen));
}

// Writes an entry of `dir_f` naming `ino` (0: a deletion) and files it in
// the directory; the caller holds the reservation.
int write_entry(jffs2_sb_info* c, jffs2_inode_info* dir_f, u32 ino, u8 type, const u8* name, u32 namelen, u32 time,
                int alloc_mode)
{
    jffs2_raw_dirent* rd = jffs2_alloc_raw_dirent();
    if (!rd)
        return -ENOMEM;
    // Taken inside the caller's reservation, in the order the retry in jffs2_write_dirent() also
    // keeps.
    mutex_guard guard(&dir_f->sem);
    fill_dirent(dir_f, rd, ino, type, name, namelen, time);
    jffs2_full_dirent* fd = jffs2_write_dirent(c, dir_f, rd, name, namelen, alloc_mode);
    // The raw entry is needed only for the write and is freed on success and failure alike.
    jffs2_free_raw_dirent(rd);
    if (IS_ERR(fd))
        return int(PTR_ERR(fd));
    // The list takes over the record. Deletions are filed in the same way as live entries.
    jffs2_add_fd_to_list(c, fd, &dir_f->dents);
    return 0;
}

}  // namespace

// The inode node goes first, then the ACL, then the name, so that no entry on flash refers to an
// inode not yet written. An error in a later step returns with the inode node in place but no name
// for it. The two nodes have separate reservations.
int jffs2_do_create(jffs2_sb_info* c, jffs2_inode_info* dir_f, jffs2_inode_info* f, jffs2_raw_inode* ri,
                    const qstr* qstr)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, RI_SIZE, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret)
        return ret;
    jffs2_full_dnode* fn;
    {
        mutex_guard guard(&f->sem);
        ri->data_crc = cpu_to_je32(0);
        ri->node_crc = cpu_to_je32(raw_inode_node_crc(ri));
        fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
        // Until the first data node arrives this record stands for the inode;
        // jffs2_add_data_node() drops it then.
        if (!IS_ERR(fn))
            f->metadata = fn;
    }
    // Ended before the ACL step, because storing an attribute makes reservations of its own.
    jffs2_complete_reservation(c);
    if (IS_ERR(fn))
        return PTR_ERR(fn);

    ret = jffs2_init_acl_post(jffs2_vfs_inode(f));
    if (ret)
        return ret;

    ret = jffs2_reserve_space(c, RD_SIZE + qstr->len, &alloclen, ALLOC_NORMAL,
                              JFFS2_SUMMARY_DIRENT_SIZE(qstr->len));
    if (ret)
        return ret;
    ret = write_entry(c, dir_f, je32_to_cpu(ri->ino), JFFS2_DT_REG, qstr->name, qstr->len, je32_to_cpu(ri->ctime),
                      ALLOC_NORMAL);
    jffs2_complete_reservation(c);
    return ret;
}

// Adds the name alone; the link count of `ino` is not touched here.
int jffs2_do_link(jffs2_sb_info* c, jffs2_inode_info* dir_f, u32 ino, u8 type, const char* name, int namelen,
                  u32 time)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, RD_SIZE + u32(namelen), &alloclen, ALLOC_NORMAL,
                                  JFFS2_SUMMARY_DIRENT_SIZE(u32(namelen)));
    if (ret)
        return ret;
    ret = write_entry(c, dir_f, ino, type, reinterpret_cast<const u8*>(name), u32(namelen), time, ALLOC_NORMAL);
    jffs2_complete_reservation(c);
    return ret;
}

int jffs2_do_unlink(jffs2_sb_info* c, jffs2_inode_info* dir_f, const char* name, int namelen,
                    jffs2_inode_info* dead_f, u32 time)
{
    u32 alloclen;
    // ALLOC_DELETION lets the request draw on space kept back from ordinary writes, so that files
    // can still be removed on a full file system.
    int ret = jffs2_reserve_space(c, RD_SIZE + u32(namelen), &alloclen, ALLOC_DELETION,
                                  JFFS2_SUMMARY_DIRENT_SIZE(u32(namelen)));
    if (ret)
        return ret;
    // A deletion entry is written whatever the flash type.
    ret = write_entry(c, dir_f, 0, 0, reinterpret_cast<const u8*>(name), u32(namelen), time, ALLOC_DELETION);
    if (ret) {
        jffs2_complete_reservation(c);
        return ret;
    }

    // `dead_f` may be null or have no cache; then only the name is removed.
    if (dead_f && dead_f->inocache) {
        mutex_guard guard(&dead_f->sem);
        if (S_ISDIR(jffs2_vfs_inode(dead_f)->i_mode) &&
            jffs2_drop_dir_name(c, dead_f->inocache, dir_f->inocache->ino)) {
            // The directory lives on under its other name.
        } else if (S_ISDIR(jffs2_vfs_inode(dead_f)->i_mode)) {
            // What is left in a removed directory should be deletion entries, with inode number 0.
            // A live one is reported but dropped like the others. Each is unlinked before it is
            // freed, and its node, if it has one, becomes obsolete.
            while (dead_f->dents) {
                jffs2_full_dirent* d = dead_f->dents;
                dead_f->dents = d->next;
                if (d->ino)
                    pr_warn("jffs2: Deleting inode #%u with active dentry \"%s\"->ino #%u\n", dead_f->inocache->ino,
                            d->name, d->ino);
                if (d->raw)
                    jffs2_mark_node_obsolete(c, d->raw);
                jffs2_free_full_dirent(d);
            }
            // For a directory this field holds the parent's inode number, not a count, so it is
            // cleared; other inodes count their links in it.
            dead_f->inocache->pino_nlink = 0;
        } else {
            dead_f->inocache->pino_nlink--;
        }
    }
    jffs2_complete_reservation(c);
    return 0;
}

}  // namespace orvek
