// Reading file data: one data node checked and expanded, and any byte range
// of a file assembled from its fragments with holes read as zeros.
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "compr.h"
#include "nodelist.h"

namespace orvek {

// Copies len bytes, starting ofs bytes into the node's expanded data, to buf. Both checksums cover
// whole units, so the full payload is read and checked even when a few bytes are wanted.
int jffs2_read_dnode(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_full_dnode* fd, u8* buf, int ofs, int len)
{
    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    u32 at = ref_offset(fd->raw);
    size_t readlen = 0;
    int ret = jffs2_flash_read(c, at, sizeof(*ri), &readlen, reinterpret_cast<u8*>(ri));
    if (ret) {
        jffs2_free_raw_inode(ri);
        pr_warn("jffs2: Error reading node from 0x%08x: %d\n", at, ret);
        return ret;
    }
    if (readlen != sizeof(*ri)) {
        jffs2_free_raw_inode(ri);
        pr_warn("jffs2: Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", at, sizeof(*ri), readlen);
        return -EIO;
    }
    // The last eight bytes hold the data and node checksums, which the node checksum does not
    // cover.
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(ri), sizeof(*ri) - 8);
    if (crc != je32_to_cpu(ri->node_crc)) {
        pr_warn("jffs2: Node CRC %08x != calculated CRC %08x for node at %08x\n", je32_to_cpu(ri->node_crc), crc, at);
        jffs2_free_raw_inode(ri);
        return -EIO;
    }
    u32 csize = je32_to_cpu(ri->csize), dsize = je32_to_cpu(ri->dsize);
    if (ri->compr == JFFS2_COMPR_ZERO) {
        // Older writers put the hole's length in csize.
        if (!dsize && csize) {
            dsize = csize;
            csize = 0;
        }
        // A hole has no payload, so neither flash nor the data checksum is consulted.
        memset(buf, 0, size_t(len));
        jffs2_free_raw_inode(ri);
        return 0;
    }
    // A plain node's payload is its data: one of another length would be
    // read past the caller's buffer or copied from past the payload.
    if (ri->compr == JFFS2_COMPR_NONE && csize != dsize) {
        pr_warn("jffs2: Uncompressed node at %08x has csize 0x%x != dsize 0x%x\n", at, csize, dsize);
        jffs2_free_raw_inode(ri);
        return -EIO;
    }
    // A plain node wanted whole is read straight into the caller's buffer;
    // otherwise the payload and, when only part is wanted, its expansion go
    // to buffers of their own.
    u8* readbuf = nullptr;
    u8* decomprbuf = nullptr;
    if (ri->compr == JFFS2_COMPR_NONE && u32(len) == dsize) {
        readbuf = buf;
    } else {
        // A length of zero is raised to one so that a null result can only mean failure.
        readbuf = static_cast<u8*>(kmalloc(csize ? csize : 1, GFP_KERNEL));
        if (!readbuf) {
            jffs2_free_raw_inode(ri);
            return -ENOMEM;
        }
    }
    if (ri->compr != JFFS2_COMPR_NONE) {
        // Expansion yields dsize bytes, more than buf holds for a partial read. For a 4096-byte
        // node of which 100 bytes are wanted, a 4096-byte scratch buffer is used.
        if (u32(len) < dsize) {
            decomprbuf = static_cast<u8*>(kmalloc(dsize ? dsize : 1, GFP_KERNEL));
            if (!decomprbuf) {
                ret = -ENOMEM;
                goto out_readbuf;
            }
        } else {
            decomprbuf = buf;
        }
    } else {
        decomprbuf = readbuf;
    }

    ret = jffs2_flash_read(c, at + sizeof(*ri), csize, &readlen, readbuf);
    if (!ret && readlen != csize)
        ret = -EIO;
    if (ret)
        goto out_decomprbuf;
    // The checksum is over the stored bytes, so it is tested before the decompressor sees them.
    crc = crc32_le(0, readbuf, csize);
    if (crc != je32_to_cpu(ri->data_crc)) {
        pr_warn("jffs2: Data CRC %08x != calculated CRC %08x for node at %08x\n", je32_to_cpu(ri->data_crc), crc, at);
        ret = -EIO;
        goto out_decomprbuf;
    }
    if (ri->compr != JFFS2_COMPR_NONE) {
        // The compressor number goes in the low byte and usercompr in the high byte: 6 and 1 make
        // 0x0106.
        ret = jffs2_decompress(c, f, u16(ri->compr | (ri->usercompr << 8)), readbuf, decomprbuf, csize, dsize);
        if (ret) {
            pr_warn("jffs2: Error: jffs2_decompress returned %d\n", ret);
            goto out_decomprbuf;
        }
    }
    if (u32(len) < dsize)
        memcpy(buf, decomprbuf + ofs, size_t(len));

out_decomprbuf:
    // Either pointer may alias buf, and decomprbuf may alias readbuf; these tests keep the
    // caller's buffer from being freed and scratch memory from being freed twice.
    if (decomprbuf != buf && decomprbuf != readbuf)
        kfree(decomprbuf);
out_readbuf:
    if (readbuf != buf)
        kfree(readbuf);
    jffs2_free_raw_inode(ri);
    return ret;
}

// Walks the fragments from offset, filling all of buf on success. An empty range returns 0
// untouched.
int jffs2_read_inode_range(jffs2_sb_info* c, jffs2_inode_info* f, u8* buf, u32 offset, u32 len)
{
    u32 end = offset + len;
    jffs2_node_frag* frag = jffs2_lookup_node_frag(&f->fragtree, offset);
    while (offset < end) {
        // No fragment reaches this offset, so the remainder is a hole.
        if (!frag || frag->ofs + frag->size <= offset) {
            memset(buf, 0, end - offset);
            return 0;
        }
        // A gap before the fragment is zeroed, and the same fragment is then examined again at the
        // new offset.
        if (frag->ofs > offset) {
            u32 holesize = min(end, frag->ofs) - offset;
            memset(buf, 0, holesize);
            buf += holesize;
            offset += holesize;
            continue;
        }
        u32 fragend = min(frag->ofs + frag->size, end);
        if (!frag->node) {
            memset(buf, 0, fragend - offset);
            buf += fragend - offset;
            offset = fragend;
        } else {
            u32 readlen = fragend - offset;
            // The position is relative to the node, not the fragment, as a fragment may show only
            // a later part of its node: offset 5000 in a node starting at 4096 gives 904.
            u32 fragofs = offset - frag->node->ofs;
            int ret = jffs2_read_dnode(c, f, frag->node, buf, int(fragofs), int(readlen));
            if (ret) {
                // The failed stretch is cleared so no stale buffer contents are left there; bytes
                // after it are not written.
                memset(buf, 0, readlen);
                return ret;
            }
            buf += readlen;
            offset += readlen;
        }
        frag = frag_next(frag);
    }
    return 0;
}

}  // namespace orvek
