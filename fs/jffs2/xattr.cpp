// Extended attributes: datum nodes hold one name and value each and are
// shared by every inode carrying the same pair; reference nodes attach a
// datum to an inode. The records are rebuilt at mount from what the scan
// found, datums are loaded on demand and unloaded again when their memory
// passes a threshold, the collector verifies and rewrites both kinds, and
// the VFS reads, lists, sets and removes attributes through the handlers.
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

#include "jffs2_vfs.h"

namespace orvek {

namespace {

// Bit 0 of a sequence number marks a dead reference. save_xattr_ref() advances the counter by two
// to keep that bit free: after 6 comes 8, or 9 for a deletion.
constexpr u32 XREF_DELETE_MARKER = 0x00000001;
// Buckets of the temporary table that jffs2_build_xattr_subsystem() uses to merge references.
constexpr int XREF_TMPHASH_SIZE = 128;
// In bytes of loaded names and values. A reclaim that starts right at this limit aims for 26214.
constexpr u32 XDATUM_MEM_THRESHOLD = 32768;
constexpr u32 RX_SIZE = sizeof(jffs2_raw_xattr);
constexpr u32 RR_SIZE = sizeof(jffs2_raw_xref);

// The bucket the next reclaim pass starts at: one for the whole system.
constinit int xdatum_reclaim_index = 0;

u32 crc(u32 seed, const void* p, size_t n) { return crc32_le(seed, static_cast<const u8*>(p), n); }

bool is_xattr_ref_dead(const jffs2_xattr_ref* ref) { return ref->xseqno & XREF_DELETE_MARKER; }

// The prefix seeds both CRCs, so equal names in different name spaces usually get different keys.
// The key only narrows the search: create_xattr_datum() still compares the pair itself.
u32 xattr_datum_hashkey(int xprefix, const char* xname, const char* xvalue, u32 xsize)
{
    return crc(u32(xprefix), xname, strlen(xname)) ^ crc(u32(xprefix), xvalue, xsize);
}

// Moves the owner's unchecked nodes to used space; the first node of the
// chain becomes the pristine one. Under the list lock.
void settle_unchecked_nodes(jffs2_sb_info* c, void* owner, node_ref* first)
{
    // The chain closes on its owner, so the owner's address, cast to a node reference, is the end
    // mark.
    auto* end = static_cast<node_ref*>(owner);
    for (node_ref* raw = first; raw != end; raw = raw->next_in_ino) {
        // Nodes already settled are passed over, so a second call for the same owner changes
        // nothing. jffs2_verify_xattr() depends on that.
        if (ref_flags(raw) != REF_UNCHECKED)
            continue;
        jffs2_eraseblock* jeb = &c->blocks[ref_offset(raw) / c->sector_size];
        // Space is accounted padded. The same amount moves in the file system's totals and in
        // those of the block, which keeps the two in agreement.
        u32 totlen = PAD(ref_totlen(c, jeb, raw));
        c->unchecked_size -= totlen;
        c->used_size += totlen;
        jeb->unchecked_size -= totlen;
        jeb->used_size += totlen;
        // ref_offset() strips the old flag bits before the new ones are set.
        raw->flash_offset = ref_offset(raw) | (raw == first ? REF_PRISTINE : REF_NORMAL);
    }
}

bool is_xattr_datum_unchecked(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    // The lock keeps the node chain from changing during the walk.
    spin_guard g(&c->erase_completion_lock);
    for (node_ref* raw = xd->node; raw != reinterpret_cast<node_ref*>(xd);
         raw = raw->next_in_ino)
        if (ref_flags(raw) == REF_UNCHECKED)
            return true;
    return false;
}

// Under the write lock.
void unload_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    // Both lengths stay in the record, so the datum can be loaded again later. The value shares
    // the name's allocation, so one kfree() releases both. A null xname is what marks a datum as
    // not loaded.
    c->xdatum_mem_usage -= xd->name_len + 1 + xd->value_len;
    kfree(xd->xname);
    list_del_init(&xd->xindex);
    xd->hashkey = 0;
    xd->xname = nullptr;
    xd->xvalue = nullptr;
}

// Under the write lock: brings the loaded datums down to 4/5 of their
// memory once it passes the threshold, sparing recently used and bound
// ones.
void reclaim_xattr_datum(jffs2_sb_info* c)
{
    if (c->xdatum_mem_usage < c->xdatum_mem_threshold)
        return;
    u32 before = c->xdatum_mem_usage;
    // Usage of 40000 bytes gives a target of 32000. It is a goal, not a guarantee: recently used
    // and bound datums may keep usage above it.
    u32 target = c->xdatum_mem_usage * 4 / 5;
    // At most one round over the buckets, beginning where the previous pass stopped, so the cost
    // is spread over the table.
    for (int count = 0; count < XATTRINDEX_HASHSIZE; count++) {
        jffs2_xattr_datum *xd, *next;
        list_for_each_entry_safe(xd, next, &c->xattrindex[xdatum_reclaim_index], xindex)
        {
            // A second chance: the first visit just clears the mark, and a later pass unloads the
            // datum unless it has been loaded afresh by then.
            if (xd->flags & JFFS2_XFLAGS_HOT)
                xd->flags &= u8(~JFFS2_XFLAGS_HOT);
            else if (!(xd->flags & JFFS2_XFLAGS_BIND))
                unload_xattr_datum(c, xd);
            // Leaves without advancing the index, so the next pass resumes in this bucket.
            if (c->xdatum_mem_usage <= target)
                goto out;
        }
        xdatum_reclaim_index = (xdatum_reclaim_index + 1) % XATTRINDEX_HASHSIZE;
    }
out:
    JFFS2_NOTICE("xdatum_mem_usage from %u byte to %u byte (%u byte reclaimed)\n", before, c->xdatum_mem_usage,
                 before - c->xdatum_mem_usage);
}

// 0, an error, or 1 when the node is corrupt (the datum is then invalid).
int do_verify_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    // Checks the head of the newest node and takes the lengths and the data CRC from it; a datum
    // found by the scan has just its xid and version before this. The name and value are not read
    // here: do_load_xattr_datum() checks them against that CRC.
    u32 offset = ref_offset(xd->node);
    if (ref_flags(xd->node) != REF_PRISTINE) {
        jffs2_raw_xattr rx;
        size_t readlen = 0;
        int rc = jffs2_flash_read(c, offset, RX_SIZE, &readlen, reinterpret_cast<u8*>(&rx));
        if (rc || readlen != RX_SIZE) {
            JFFS2_WARNING("jffs2_flash_read()=%d, req=%zu, read=%zu at %#08x\n", rc, size_t(RX_SIZE), readlen, offset);
            // A read error does not mark the datum invalid, so the check can be repeated.
            return rc ? rc : -EIO;
        }
        u32 calc = crc(0, &rx, RX_SIZE - 4);
        if (calc != je32_to_cpu(rx.node_crc)) {
            JFFS2_ERROR("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, je32_to_cpu(rx.node_crc), calc);
            xd->flags |= JFFS2_XFLAGS_INVALID;
            return 1;
        }
        // The stored length is the padded one, as written by save_xattr_datum().
        u32 totlen = PAD(RX_SIZE + rx.name_len + 1 + je16_to_cpu(rx.value_len));
        if (je16_to_cpu(rx.magic) != JFFS2_MAGIC_BITMASK || je16_to_cpu(rx.nodetype) != JFFS2_NODETYPE_XATTR ||
            je32_to_cpu(rx.totlen) != totlen || je32_to_cpu(rx.xid) != xd->xid ||
            je32_to_cpu(rx.version) != xd->version) {
            JFFS2_ERROR("inconsistent xdatum at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%u, "
                        "xid=%u/%u, version=%u/%u\n",
                        offset, je16_to_cpu(rx.magic), JFFS2_MAGIC_BITMASK, je16_to_cpu(rx.nodetype),
                        JFFS2_NODETYPE_XATTR, je32_to_cpu(rx.totlen), totlen, je32_to_cpu(rx.xid), xd->xid,
                        je32_to_cpu(rx.version), xd->version);
            xd->flags |= JFFS2_XFLAGS_INVALID;
            return 1;
        }
        xd->xprefix = rx.xprefix;
        xd->name_len = rx.name_len;
        xd->value_len = je16_to_cpu(rx.value_len);
        xd->data_crc = je32_to_cpu(rx.data_crc);
    }
    {
        spin_guard g(&c->erase_completion_lock);
        settle_unchecked_nodes(c, xd, xd->node);
    }
    // Takes the datum off the list of unchecked ones. The link is left initialised, so removing it
    // again does no harm.
    list_del_init(&xd->xindex);
    return 0;
}

// The newest node of a datum is unreadable (a rewrite by the collector cut
// short by a power loss leaves a head that checks and data that does not):
// an older node of the datum that still checks, which the collector only
// lets go after the newer one was written whole, holds the same name and
// value. It becomes the datum's node and the broken one is obsoleted; the
// datum keeps its highest version, so that its next node supersedes both.
// Returns the name, zero byte and value read from it, or null.
char* older_xattr_datum_copy(jffs2_sb_info* c, jffs2_xattr_datum* xd, u32* length)
{
    auto* head = reinterpret_cast<node_ref*>(xd);
    // `prev` trails one node behind, since the chain is singly linked and the chosen node has to
    // be cut out of it.
    node_ref* prev = xd->node;
    for (node_ref* raw = prev->next_in_ino; raw && raw != head; prev = raw, raw = raw->next_in_ino) {
        // Obsolete nodes may already be overwritten or erased in part, so they are no source for a
        // copy.
        if (ref_obsolete(raw))
            continue;
        jffs2_raw_xattr rx;
        size_t readlen = 0;
        if (jffs2_flash_read(c, ref_offset(raw), RX_SIZE, &readlen, reinterpret_cast<u8*>(&rx)) ||
            readlen != RX_SIZE)
            continue;
        // The version is not compared, as an older one is expected; the xid must match.
        if (je32_to_cpu(rx.node_crc) != crc(0, &rx, RX_SIZE - 4) ||
            je16_to_cpu(rx.nodetype) != JFFS2_NODETYPE_XATTR || je32_to_cpu(rx.xid) != xd->xid)
            continue;
        // Measured by this node's own head, because the lengths in `xd` came from the broken one.
        u32 len = rx.name_len + 1u + je16_to_cpu(rx.value_len);
        char* data = static_cast<char*>(kmalloc(len, GFP_KERNEL));
        if (!data)
            return nullptr;
        if (jffs2_flash_read(c, ref_offset(raw) + RX_SIZE, len, &readlen, reinterpret_cast<u8*>(data)) ||
            readlen != len || crc(0, data, len) != je32_to_cpu(rx.data_crc)) {
            kfree(data);
            continue;
        }
        data[rx.name_len] = '\0';
        JFFS2_NOTICE("xdatum %u: the copy at %#08x is used in place of the one at %#08x\n", xd->xid,
                     ref_offset(raw), ref_offset(xd->node));
        node_ref* broken = xd->node;
        // Moves the chosen node to the front: broken, A, good, B becomes good, broken, A, B. If
        // the good node directly follows the broken one, `prev` is the broken node and the same
        // steps still work. The datum points to its new node before the broken one is obsoleted.
        prev->next_in_ino = raw->next_in_ino;
        raw->next_in_ino = broken;
        xd->node = raw;
        jffs2_mark_node_obsolete(c, broken);
        xd->xprefix = rx.xprefix;
        xd->name_len = rx.name_len;
        xd->value_len = je16_to_cpu(rx.value_len);
        xd->data_crc = je32_to_cpu(rx.data_crc);
        *length = len;
        return data;
    }
    return nullptr;
}

int do_load_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    // One buffer holds the name, a zero byte and the value. A name of 4 bytes with a value of 10
    // takes 15, and the value begins at offset 5.
    u32 length = xd->name_len + 1 + xd->value_len;
    char* data = static_cast<char*>(kmalloc(length, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    size_t readlen = 0;
    int ret = jffs2_flash_read(c, ref_offset(xd->node) + RX_SIZE, length, &readlen, reinterpret_cast<u8*>(data));
    if (ret || readlen != length) {
        JFFS2_WARNING("jffs2_flash_read() returned %d, request=%d, readlen=%zu, at %#08x\n", ret, int(length),
                      readlen, ref_offset(xd->node));
        kfree(data);
        return ret ? ret : -EIO;
    }
    // The CRC was computed with a zero byte between name and value, so the separator is put in
    // place before the check.
    data[xd->name_len] = '\0';
    u32 calc = crc(0, data, length);
    if (calc != xd->data_crc) {
        JFFS2_WARNING("node CRC failed (JFFS2_NODETYPE_XATTR) at %#08x, read: 0x%08x calculated: 0x%08x\n",
                      ref_offset(xd->node), xd->data_crc, calc);
        kfree(data);
        // On success this has also replaced the lengths, prefix and CRC in `xd`. The value pointer
        // is therefore derived below, after the call, and `length` is updated with it.
        data = older_xattr_datum_copy(c, xd, &length);
        if (!data) {
            xd->flags |= JFFS2_XFLAGS_INVALID;
            return 1;
        }
    }
    // The reclaim that follows a load visits each bucket at most once, so with this mark the new
    // datum loses the mark and not its memory.
    xd->flags |= JFFS2_XFLAGS_HOT;
    xd->xname = data;
    xd->xvalue = data + xd->name_len + 1;
    c->xdatum_mem_usage += length;
    xd->hashkey = xattr_datum_hashkey(xd->xprefix, xd->xname, xd->xvalue, xd->value_len);
    // Moves the datum from whichever list it was on to the bucket for its contents, where
    // create_xattr_datum() can find it for sharing.
    list_del_init(&xd->xindex);
    list_add(&xd->xindex, &c->xattrindex[xd->hashkey % XATTRINDEX_HASHSIZE]);
    return 0;
}

// Under the write lock: 0 once loaded, an error, or 1 for a corrupt node.
int load_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    // A positive result tells the caller that the datum cannot be used; callers holding a
    // reference to it then drop that reference. Dead datums must not reach this point.
    BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
    if (xd->xname)
        return 0;
    // Known to be corrupt, so the flash isn't read again.
    if (xd->flags & JFFS2_XFLAGS_INVALID)
        return 1;
    // The head has to be verified first: the lengths and data CRC needed for loading come from it.
    if (is_xattr_datum_unchecked(c, xd)) {
        int rc = do_verify_xattr_datum(c, xd);
        if (rc)
            return rc;
    }
    int rc = do_load_xattr_datum(c, xd);
    if (rc)
        return rc;
    // Loading may have pushed usage over the limit. Should the reclaim unload this very datum, it
    // is loaded once more, as callers use xname right after a zero result.
    reclaim_xattr_datum(c);
    if (!xd->xname)
        rc = do_load_xattr_datum(c, xd);
    return rc;
}

// Writes the loaded pair as a new node of the datum. The caller holds the write lock and a
// reservation large enough for the padded node. Used both for new datums and for copies made by
// the collector.
int save_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    BUG_ON(!xd->xname);
    BUG_ON(xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID));
    u32 phys_ofs = write_position(c);
    jffs2_raw_xattr rx{};
    kvec vecs[2];
    vecs[0].iov_base = &rx;
    vecs[0].iov_len = RX_SIZE;
    vecs[1].iov_base = xd->xname;
    vecs[1].iov_len = xd->name_len + 1 + xd->value_len;
    u32 totlen = u32(vecs[0].iov_len + vecs[1].iov_len);

    // The header records the padded length, while the write below covers just the unpadded bytes.
    jffs2_fill_node_header(&rx, JFFS2_NODETYPE_XATTR, PAD(totlen));
    rx.xid = cpu_to_je32(xd->xid);
    // A higher version makes this node supersede the earlier ones. The counter moves even if the
    // write fails, so a number is not used twice.
    rx.version = cpu_to_je32(++xd->version);
    rx.xprefix = u8(xd->xprefix);
    rx.name_len = u8(xd->name_len);
    rx.value_len = cpu_to_je16(u16(xd->value_len));
    rx.data_crc = cpu_to_je32(crc(0, vecs[1].iov_base, vecs[1].iov_len));
    // Covers all fields before it, so it is computed last.
    rx.node_crc = cpu_to_je32(crc(0, &rx, RX_SIZE - 4));

    size_t length = 0;
    int rc = jffs2_flash_writev(c, vecs, 2, phys_ofs, &length, 0);
    if (rc || totlen != length) {
        JFFS2_WARNING("jffs2_flash_writev()=%d, req=%u, wrote=%zu, at %#08x\n", rc, totlen, length, phys_ofs);
        rc = rc ? rc : -EIO;
        // Something reached the flash, so the space is written off as obsolete; with nothing
        // written there is nothing to account for.
        if (length)
            jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(totlen), nullptr);
        return rc;
    }
    // The datum stands in for an inode cache as the owner of the node, which puts the new node on
    // the datum's own chain.
    jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(totlen), reinterpret_cast<jffs2_inode_cache*>(xd));
    return 0;
}

// Under the write lock: the datum of this pair, shared when one is loaded,
// else written new.
jffs2_xattr_datum* create_xattr_datum(jffs2_sb_info* c, int xprefix, const char* xname, const char* xvalue,
                                      u32 xsize)
{
    // Only loaded datums are in this index. An equal pair whose datum is unloaded isn't found, and
    // is then written a second time under a new xid.
    u32 hashkey = xattr_datum_hashkey(xprefix, xname, xvalue, xsize);
    int i = int(hashkey % XATTRINDEX_HASHSIZE);
    jffs2_xattr_datum* xd;
    list_for_each_entry(xd, &c->xattrindex[i], xindex)
    {
        if (xd->hashkey == hashkey && xd->xprefix == xprefix && xd->value_len == xsize &&
            !strcmp(xd->xname, xname) && !memcmp(xd->xvalue, xvalue, xsize)) {
            // The reference counted here, like the initial 1 of a new datum, belongs to the
            // caller. It either passes to a jffs2_xattr_ref or is returned with
            // unrefer_xattr_datum().
            atomic_inc(&xd->refcnt);
            return xd;
        }
    }

    u32 name_len = u32(strlen(xname));
    xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    char* data = static_cast<char*>(kmalloc(name_len + 1 + xsize, GFP_KERNEL));
    if (!data) {
        jffs2_free_xattr_datum(xd);
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    }
    // Copies the terminating zero with the name; the value follows it and has no terminator.
    memcpy(data, xname, name_len + 1);
    memcpy(data + name_len + 1, xvalue, xsize);
    atomic_set(&xd->refcnt, 1);
    // The scan has raised this counter to the highest xid on flash, so the number is new.
    xd->xid = ++c->highest_xid;
    xd->flags |= JFFS2_XFLAGS_HOT;
    xd->xprefix = u16(xprefix);
    xd->hashkey = hashkey;
    xd->xname = data;
    xd->xvalue = data + name_len + 1;
    xd->name_len = name_len;
    xd->value_len = xsize;
    xd->data_crc = crc(0, data, name_len + 1 + xsize);

    int rc = save_xattr_datum(c, xd);
    if (rc) {
        // Freed directly, not through unload_xattr_datum(), because the datum is not yet indexed
        // and its memory not yet counted.
        kfree(xd->xname);
        jffs2_free_xattr_datum(xd);
        return ERR_PTR<jffs2_xattr_datum>(rc);
    }
    // Indexed and counted only once the node is on flash, so a failed write leaves no datum that
    // others could share.
    list_add(&xd->xindex, &c->xattrindex[i]);
    c->xdatum_mem_usage += name_len + 1 + xsize;
    reclaim_xattr_datum(c);
    return xd;
}

// Drops one reference to the datum; the last makes it dead. Under the
// write lock.
void unrefer_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd)
{
    if (!atomic_dec_and_test(&xd->refcnt))
        return;
    // Done first, while the lengths are at hand to correct the memory count. Nobody can ask for
    // the name of a dead datum.
    if (xd->xname)
        unload_xattr_datum(c, xd);
    spin_guard g(&c->erase_completion_lock);
    list_del_init(&xd->xindex);
    xd->flags |= JFFS2_XFLAGS_DEAD;
    // An empty chain points back to the datum. That is expected only after its node proved
    // corrupt; such a datum has nothing left to collect and is freed at once.
    if (xd->node == reinterpret_cast<node_ref*>(xd)) {
        BUG_ON(!(xd->flags & JFFS2_XFLAGS_INVALID));
        jffs2_free_xattr_datum(xd);
    } else {
        // Kept until the collector has obsoleted its nodes and they are
        // erased.
        list_add(&xd->xindex, &c->xattr_dead_list);
    }
}

// Writes the current state of the reference, live or dead, as its newest node. The caller holds
// the write lock and a reservation.
int save_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref)
{
    u32 phys_ofs = write_position(c);
    jffs2_raw_xref rr{};
    jffs2_fill_node_header(&rr, JFFS2_NODETYPE_XREF, PAD(RR_SIZE));
    c->highest_xseqno += 2;
    u32 xseqno = c->highest_xseqno;
    // A dead reference is described by plain numbers, as its inode and datum may be gone; a live
    // one takes them from the objects it points to.
    if (is_xattr_ref_dead(ref)) {
        xseqno |= XREF_DELETE_MARKER;
        rr.ino = cpu_to_je32(ref->ino);
        rr.xid = cpu_to_je32(ref->xid);
    } else {
        rr.ino = cpu_to_je32(ref->ic->ino);
        rr.xid = cpu_to_je32(ref->xd->xid);
    }
    rr.xseqno = cpu_to_je32(xseqno);
    rr.node_crc = cpu_to_je32(crc(0, &rr, RR_SIZE - 4));

    size_t length = 0;
    int ret = jffs2_flash_write(c, phys_ofs, RR_SIZE, &length, reinterpret_cast<const u8*>(&rr));
    if (ret || length != RR_SIZE) {
        JFFS2_WARNING("jffs2_flash_write() returned %d, request=%zu, retlen=%zu, at %#08x\n", ret, size_t(RR_SIZE),
                      length, phys_ofs);
        ret = ret ? ret : -EIO;
        if (length)
            jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(RR_SIZE), nullptr);
        return ret;
    }
    // Changed only after success, so a failed write leaves the reference with its former sequence
    // number.
    ref->xseqno = xseqno;
    jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(RR_SIZE), reinterpret_cast<jffs2_inode_cache*>(ref));
    return 0;
}

// Takes over the caller's count on `xd` only on success; after an error the caller still has to
// give it back.
jffs2_xattr_ref* create_xattr_ref(jffs2_sb_info* c, jffs2_inode_cache* ic, jffs2_xattr_datum* xd)
{
    jffs2_xattr_ref* ref = jffs2_alloc_xattr_ref();
    if (!ref)
        return ERR_PTR<jffs2_xattr_ref>(-ENOMEM);
    ref->ic = ic;
    ref->xd = xd;
    // On flash first, on the inode's list second, so a failure needs no unlinking.
    int ret = save_xattr_ref(c, ref);
    if (ret) {
        jffs2_free_xattr_ref(ref);
        return ERR_PTR<jffs2_xattr_ref>(ret);
    }
    ref->next = ic->xref;
    ic->xref = ref;
    return ref;
}

// Makes a reference, already out of its inode's list, dead: no node is
// written; the collector deals with its node later. Under the write lock.
void delete_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref)
{
    // Both are read before ino and xid are stored, since those take the place of the two pointers
    // in a dead reference.
    jffs2_xattr_datum* xd = ref->xd;
    u32 ino = ref->ic->ino;
    ref->xseqno |= XREF_DELETE_MARKER;
    ref->ino = ino;
    ref->xid = xd->xid;
    {
        spin_guard g(&c->erase_completion_lock);
        ref->next = c->xref_dead_list;
        c->xref_dead_list = ref;
    }
    // Called after the spin lock is released, because unrefer_xattr_datum() takes the same lock.
    unrefer_xattr_datum(c, xd);
}

// Loads every datum of the inode and drops duplicates (the same name
// space and name), keeping the newest reference.
int check_xattr_ref_inode(jffs2_sb_info* c, jffs2_inode_cache* ic)
{
    // Set once per inode after a complete pass, so later calls return without taking the lock.
    if (ic->flags & JFFS2_INO_FLAGS_XATTR_CHECKED)
        return 0;
    rwsem_write_guard guard(&c->xattr_sem);
    int rc;
// Each removal restarts the scan from the head of the list, so no pointer into the old list is
// used again. Datums already loaded make the repeat cheap.
retry:
    rc = 0;
    for (jffs2_xattr_ref **pref = &ic->xref, *ref = ic->xref; ref; pref = &ref->next, ref = ref->next) {
        if (!ref->xd->xname) {
            rc = load_xattr_datum(c, ref->xd);
            if (rc > 0) {
                *pref = ref->next;
                delete_xattr_ref(c, ref);
                goto retry;
            }
            // The flag stays unset on an error, so the next access tries again.
            if (rc < 0)
                return rc;
        }
        for (jffs2_xattr_ref **pcmp = &ref->next, *cmp = ref->next; cmp; pcmp = &cmp->next, cmp = cmp->next) {
            if (!cmp->xd->xname) {
                // Loading the second datum can trigger a reclaim. Binding the first keeps its name
                // in memory for the comparison below.
                ref->xd->flags |= JFFS2_XFLAGS_BIND;
                rc = load_xattr_datum(c, cmp->xd);
                ref->xd->flags &= u8(~JFFS2_XFLAGS_BIND);
                if (rc > 0) {
                    *pcmp = cmp->next;
                    delete_xattr_ref(c, cmp);
                    goto retry;
                }
                if (rc < 0)
                    return rc;
            }
            if (ref->xd->xprefix == cmp->xd->xprefix && !strcmp(ref->xd->xname, cmp->xd->xname)) {
                // The larger sequence number is the later write: of 12 and 8 under one name, 12
                // stays. Such pairs arise when a value was replaced and the old reference had not
                // been collected before the next mount.
                if (ref->xseqno > cmp->xseqno) {
                    *pcmp = cmp->next;
                    delete_xattr_ref(c, cmp);
                } else {
                    *pref = ref->next;
                    delete_xattr_ref(c, ref);
                }
                goto retry;
            }
        }
    }
    ic->flags |= JFFS2_INO_FLAGS_XATTR_CHECKED;
    return 0;
}

jffs2_xattr_datum* jffs2_find_xattr_datum(jffs2_sb_info* c, u32 xid)
{
    // Datums are found by xid only while the scan and the build index
    // them so.
    BUG_ON(!(c->flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING)));
    jffs2_xattr_datum* xd;
    // During scan and build the buckets are chosen by xid; later the same table is used by content
    // hash, and this search would look in the wrong bucket.
    list_for_each_entry(xd, &c->xattrindex[xid % XATTRINDEX_HASHSIZE], xindex) if (xd->xid == xid) return xd;
    return nullptr;
}

// 0, an error, or 1 when the node is corrupt.
int verify_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref)
{
    // Checked nodes are not read again. For the others, ino, xid and sequence number are filled in
    // from the flash, and the build then sorts the references by them.
    if (ref_flags(ref->node) == REF_UNCHECKED) {
        u32 offset = ref_offset(ref->node);
        jffs2_raw_xref rr;
        size_t readlen = 0;
        int rc = jffs2_flash_read(c, offset, RR_SIZE, &readlen, reinterpret_cast<u8*>(&rr));
        if (rc || readlen != RR_SIZE) {
            JFFS2_WARNING("jffs2_flash_read()=%d, req=%zu, read=%zu, at %#08x\n", rc, size_t(RR_SIZE), readlen,
                          offset);
            return rc ? rc : -EIO;
        }
        u32 calc = crc(0, &rr, RR_SIZE - 4);
        if (calc != je32_to_cpu(rr.node_crc)) {
            JFFS2_ERROR("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, je32_to_cpu(rr.node_crc), calc);
            return 1;
        }
        if (je16_to_cpu(rr.magic) != JFFS2_MAGIC_BITMASK || je16_to_cpu(rr.nodetype) != JFFS2_NODETYPE_XREF ||
            je32_to_cpu(rr.totlen) != PAD(RR_SIZE)) {
            JFFS2_ERROR("inconsistent xref at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%zu\n", offset,
                        je16_to_cpu(rr.magic), JFFS2_MAGIC_BITMASK, je16_to_cpu(rr.nodetype), JFFS2_NODETYPE_XREF,
                        je32_to_cpu(rr.totlen), size_t(PAD(RR_SIZE)));
            return 1;
        }
        ref->ino = je32_to_cpu(rr.ino);
        ref->xid = je32_to_cpu(rr.xid);
        ref->xseqno = je32_to_cpu(rr.xseqno);
        // The counter must stay even: a dead reference numbered 13 raises it to 12, and the next
        // one written gets 14.
        if (ref->xseqno > c->highest_xseqno)
            c->highest_xseqno = ref->xseqno & ~XREF_DELETE_MARKER;
    }
    spin_guard g(&c->erase_completion_lock);
    settle_unchecked_nodes(c, ref, ref->node);
    return 0;
}

}  // namespace

// ---- mount, scan and collection ---------------------------------------------------

void jffs2_init_xattr_subsystem(jffs2_sb_info* c)
{
    // The hash heads and lists have to be ready before the scan adds its first datum or reference.
    for (int i = 0; i < XATTRINDEX_HASHSIZE; i++)
        INIT_LIST_HEAD(&c->xattrindex[i]);
    INIT_LIST_HEAD(&c->xattr_unchecked);
    INIT_LIST_HEAD(&c->xattr_dead_list);
    c->xref_dead_list = nullptr;
    c->xref_temp = nullptr;
    __init_rwsem(&c->xattr_sem, "&c->xattr_sem", nullptr);
    // Counters start at zero and are raised by what the scan and the build find, so on an empty
    // file system the first xid is 1 and the first sequence number 2.
    c->highest_xid = 0;
    c->highest_xseqno = 0;
    c->xdatum_mem_usage = 0;
    c->xdatum_mem_threshold = XDATUM_MEM_THRESHOLD;
}

void jffs2_clear_xattr_subsystem(jffs2_sb_info* c)
{
    // Frees what the lists and the index still hold. References attached to inodes must have gone
    // through jffs2_xattr_free_inode() before, as that function follows them to datums that are
    // freed here.
    for (jffs2_xattr_ref *ref = c->xref_temp, *next; ref; ref = next) {
        next = ref->next;
        jffs2_free_xattr_ref(ref);
    }
    for (jffs2_xattr_ref *ref = c->xref_dead_list, *next; ref; ref = next) {
        next = ref->next;
        jffs2_free_xattr_ref(ref);
    }
    c->xref_temp = nullptr;
    c->xref_dead_list = nullptr;
    jffs2_xattr_datum *xd, *next;
    for (int i = 0; i < XATTRINDEX_HASHSIZE; i++) {
        list_for_each_entry_safe(xd, next, &c->xattrindex[i], xindex)
        {
            list_del(&xd->xindex);
            // Null for a datum that isn't loaded, which kfree() accepts. Datums on the two lists
            // below hold no name, so they need no such call.
            kfree(xd->xname);
            jffs2_free_xattr_datum(xd);
        }
    }
    list_for_each_entry_safe(xd, next, &c->xattr_dead_list, xindex)
    {
        list_del(&xd->xindex);
        jffs2_free_xattr_datum(xd);
    }
    list_for_each_entry_safe(xd, next, &c->xattr_unchecked, xindex)
    {
        list_del(&xd->xindex);
        jffs2_free_xattr_datum(xd);
    }
    c->xdatum_mem_usage = 0;
}

// Finds the datum for an xid during the scan, or creates it. An existing one is returned with its
// version unchanged; comparing versions is left to the caller.
jffs2_xattr_datum* jffs2_setup_xattr_datum(jffs2_sb_info* c, u32 xid, u32 version)
{
    jffs2_xattr_datum* xd = jffs2_find_xattr_datum(c, xid);
    if (xd)
        return xd;
    xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    xd->xid = xid;
    xd->version = version;
    // Keeps create_xattr_datum() from handing out a number that is already on flash.
    if (xid > c->highest_xid)
        c->highest_xid = xid;
    list_add_tail(&xd->xindex, &c->xattrindex[xid % XATTRINDEX_HASHSIZE]);
    return xd;
}

int jffs2_build_xattr_subsystem(jffs2_sb_info* c)
{
    // Runs in three steps that depend on each other: references are merged, then attached to
    // inodes and datums, and only then can a datum's count show whether it is an orphan.
    BUG_ON(!(c->flags & JFFS2_SB_FLAG_BUILDING));
    auto** tmphash = static_cast<jffs2_xattr_ref**>(kcalloc(XREF_TMPHASH_SIZE, sizeof(jffs2_xattr_ref*), GFP_KERNEL));
    if (!tmphash)
        return -ENOMEM;

    // References: checked, and those of one inode and datum merged.
    for (jffs2_xattr_ref *ref = c->xref_temp, *next; ref; ref = next) {
        next = ref->next;
        if (ref_flags(ref->node) != REF_PRISTINE && verify_xattr_ref(c, ref)) {
            // Each reference from the scan still has exactly one node, since merging comes later.
            // It is cut from the chain before being obsoleted, so that nothing leads back to the
            // reference freed next.
            BUG_ON(ref->node->next_in_ino != reinterpret_cast<node_ref*>(ref));
            ref->node->next_in_ino = nullptr;
            jffs2_mark_node_obsolete(c, ref->node);
            jffs2_free_xattr_ref(ref);
            continue;
        }
        // Inode and datum number together identify a reference: 5 and 3 go to bucket 6.
        u32 i = (ref->ino ^ ref->xid) % XREF_TMPHASH_SIZE;
        jffs2_xattr_ref* tmp = tmphash[i];
        while (tmp && !(tmp->ino == ref->ino && tmp->xid == ref->xid))
            tmp = tmp->next;
        if (tmp) {
            node_ref* raw = ref->node;
            // The newest node must be first in the chain, and its number, with the delete bit,
            // decides whether the merged reference is live. After 12 with node A, an 8 with node B
            // gives the chain A, B; a 15 with node C goes in front and makes it dead.
            if (ref->xseqno > tmp->xseqno) {
                tmp->xseqno = ref->xseqno;
                raw->next_in_ino = tmp->node;
                tmp->node = raw;
            } else {
                // Inserted behind the newest node. Either way the node's link, which led back to
                // `ref`, is replaced before `ref` is freed.
                raw->next_in_ino = tmp->node->next_in_ino;
                tmp->node->next_in_ino = raw;
            }
            jffs2_free_xattr_ref(ref);
        } else {
            ref->next = tmphash[i];
            tmphash[i] = ref;
        }
    }
    c->xref_temp = nullptr;

    // Attached to their inodes and datums, or dead.
    u32 xref_count = 0, xref_dead_count = 0, xref_orphan_count = 0;
    for (int i = 0; i < XREF_TMPHASH_SIZE; i++) {
        for (jffs2_xattr_ref *ref = tmphash[i], *next; ref; ref = next) {
            xref_count++;
            next = ref->next;
            // Dead references keep their numbers and wait on the dead list for the collector.
            if (is_xattr_ref_dead(ref)) {
                ref->next = c->xref_dead_list;
                c->xref_dead_list = ref;
                xref_dead_count++;
                continue;
            }
            // Both lookups use the stored numbers, so they come before the pointers are set in
            // their place.
            jffs2_xattr_datum* xd = jffs2_find_xattr_datum(c, ref->xid);
            jffs2_inode_cache* ic = jffs2_get_ino_cache(c, ref->ino);
            // Without a datum, or with an inode that is missing or has no links, nobody can reach
            // the attribute, so the reference is treated as deleted.
            if (!xd || !ic || !ic->pino_nlink) {
                xref_orphan_count++;
                ref->xseqno |= XREF_DELETE_MARKER;
                ref->next = c->xref_dead_list;
                c->xref_dead_list = ref;
                continue;
            }
            ref->xd = xd;
            ref->ic = ic;
            // This count is what keeps a datum from being taken for an orphan in the next step.
            atomic_inc(&xd->refcnt);
            ref->next = ic->xref;
            ic->xref = ref;
        }
    }

    // Datums leave the xid index: orphans and unchecked ones wait for the
    // collector's check, the others for their first load.
    u32 xdatum_count = 0, xdatum_unchecked_count = 0, xdatum_orphan_count = 0;
    for (int i = 0; i < XATTRINDEX_HASHSIZE; i++) {
        jffs2_xattr_datum *xd, *next;
        list_for_each_entry_safe(xd, next, &c->xattrindex[i], xindex)
        {
            xdatum_count++;
            // The buckets must be empty of xid entries, because from now on they are indexed by
            // content hash.
            list_del_init(&xd->xindex);
            if (!atomic_read(&xd->refcnt)) {
                // Already dead, but its nodes still need their check; jffs2_verify_xattr() then
                // passes it on to the dead list.
                xd->flags |= JFFS2_XFLAGS_DEAD;
                list_add(&xd->xindex, &c->xattr_unchecked);
                xdatum_orphan_count++;
                continue;
            }
            if (is_xattr_datum_unchecked(c, xd)) {
                list_add(&xd->xindex, &c->xattr_unchecked);
                xdatum_unchecked_count++;
            }
        }
    }
    JFFS2_NOTICE("complete building xattr subsystem, %u of xdatum (%u unchecked, %u orphan) and %u of xref (%u dead, "
                 "%u orphan) found.\n",
                 xdatum_count, xdatum_unchecked_count, xdatum_orphan_count, xref_count, xref_dead_count,
                 xref_orphan_count);
    // Only the table: the references in it have all moved to an inode or to the dead list.
    kfree(tmphash);
    return 0;
}

// Returns true once no unchecked datum is left; false means that some could not be read and stay
// listed for another call.
bool jffs2_verify_xattr(jffs2_sb_info* c)
{
    rwsem_write_guard guard(&c->xattr_sem);
    jffs2_xattr_datum *xd, *next;
    list_for_each_entry_safe(xd, next, &c->xattr_unchecked, xindex)
    {
        // Only a read error keeps the datum waiting. A corrupt one goes on like a good one, so
        // that its space counts as used and can be collected.
        if (do_verify_xattr_datum(c, xd) < 0)
            continue;
        // For a good datum this was done by the check itself; a corrupt one is still listed here.
        // The same holds for settling its nodes.
        list_del_init(&xd->xindex);
        spin_guard g(&c->erase_completion_lock);
        settle_unchecked_nodes(c, xd, xd->node);
        if (xd->flags & JFFS2_XFLAGS_DEAD)
            list_add(&xd->xindex, &c->xattr_dead_list);
    }
    return list_empty(&c->xattr_unchecked);
}

int jffs2_garbage_collect_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd, node_ref* raw)
{
    rwsem_write_guard guard(&c->xattr_sem);
    int rc = 0;
    // An older node may be the last good copy of a datum whose newest node
    // is broken: the datum is loaded, and so takes that copy, before an
    // older node may go.
    if (xd->node != raw && !xd->xname && !(xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID))) {
        // A positive result means that no copy could be used, so the old node has no value left
        // and may go.
        rc = load_xattr_datum(c, xd);
        if (rc < 0)
            return rc;
        rc = 0;
    }
    // The current node of a live datum is copied before it goes. Older nodes, and those of dead or
    // invalid datums, are just obsoleted.
    if (xd->node == raw && !(xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID))) {
        rc = load_xattr_datum(c, xd);
        if (rc > 0) {
            rc = 0;  // corrupt: its node goes
        } else if (!rc) {
            // Computed after loading, because the lengths are known only then.
            u32 totlen = PAD(RX_SIZE + xd->name_len + 1 + xd->value_len);
            u32 length = 0;
            rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XATTR_SIZE);
            if (rc)
                JFFS2_WARNING("jffs2_reserve_space_gc()=%d, request=%u\n", rc, totlen);
            else
                rc = save_xattr_datum(c, xd);
        }
    }
    // Reached only when the copy, if one was needed, is on flash. A power loss in between
    // therefore leaves the old node valid. After an error the old node stays and the collector
    // gets the code.
    if (!rc)
        jffs2_mark_node_obsolete(c, raw);
    return rc;
}

int jffs2_garbage_collect_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref, node_ref* raw)
{
    rwsem_write_guard guard(&c->xattr_sem);
    // The caller found `raw` on this reference's chain, so the chain can't be empty.
    BUG_ON(!ref->node || ref->node == reinterpret_cast<node_ref*>(ref));
    int rc = 0;
    // A dead reference whose current node is its last is simply dropped.
    if (ref->node == raw &&
        !(is_xattr_ref_dead(ref) && raw->next_in_ino == reinterpret_cast<node_ref*>(ref))) {
        // A dead reference with older nodes must be written again. If its newest node vanished
        // alone, an older live node would be the newest at the next mount and bring the attribute
        // back. This is also how a reference killed in memory by delete_xattr_ref() gets its
        // marker onto flash.
        u32 totlen = ref_totlen(c, c->gcblock, ref->node);
        u32 length = 0;
        rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XREF_SIZE);
        if (rc)
            JFFS2_WARNING("%s: jffs2_reserve_space_gc() = %d, request = %u\n", __func__, rc, totlen);
        else
            rc = save_xattr_ref(c, ref);
    }
    if (!rc)
        jffs2_mark_node_obsolete(c, raw);
    return rc;
}

void jffs2_release_xattr_datum(jffs2_sb_info*, jffs2_xattr_datum* xd)
{
    // Both conditions must hold: a datum still referenced is in use, and one with nodes left is
    // needed to collect them.
    if (atomic_read(&xd->refcnt) || xd->node != reinterpret_cast<node_ref*>(xd))
        return;
    list_del(&xd->xindex);
    jffs2_free_xattr_datum(xd);
}

void jffs2_release_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref)
{
    // The chain is empty when it points back to the reference; until then its remaining nodes need
    // it.
    if (ref->node != reinterpret_cast<node_ref*>(ref))
        return;
    // Walks by the address of each link, so removing the first entry needs no special case.
    for (jffs2_xattr_ref** p = &c->xref_dead_list; *p; p = &(*p)->next) {
        if (*p == ref) {
            *p = ref->next;
            break;
        }
    }
    jffs2_free_xattr_ref(ref);
}

void jffs2_xattr_delete_inode(jffs2_sb_info* c, jffs2_inode_cache* ic)
{
    // As long as a name is left, the attributes stay.
    if (ic->pino_nlink > 0)
        return;
    rwsem_write_guard guard(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = ic->xref, *next; ref; ref = next) {
        // Read in advance, since delete_xattr_ref() reuses the link for the dead list.
        next = ref->next;
        delete_xattr_ref(c, ref);
    }
    ic->xref = nullptr;
}

void jffs2_xattr_free_inode(jffs2_sb_info* c, jffs2_inode_cache* ic)
{
    // Releases memory only. Nothing is marked deleted, and the nodes on flash keep their meaning
    // for the next mount, in contrast to jffs2_xattr_delete_inode().
    rwsem_write_guard guard(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = ic->xref, *next; ref; ref = next) {
        next = ref->next;
        jffs2_xattr_datum* xd = ref->xd;
        // Datums can be shared between inodes, so each is freed with its last reference.
        if (atomic_dec_and_test(&xd->refcnt)) {
            if (xd->xname)
                unload_xattr_datum(c, xd);
            list_del_init(&xd->xindex);
            jffs2_free_xattr_datum(xd);
        }
        jffs2_free_xattr_ref(ref);
    }
    ic->xref = nullptr;
}

// The result is dropped: after an error the inode stays unmarked, and its next attribute access
// repeats the check and reports the error.
void jffs2_xattr_do_crccheck_inode(jffs2_sb_info* c, jffs2_inode_cache* ic) { check_xattr_ref_inode(c, ic); }

// ---- the VFS side ---------------------------------------------------------------

int do_jffs2_getxattr(inode* inode, int xprefix, const char* xname, char* buffer, size_t size)
{
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    jffs2_inode_cache* ic = f->inocache;
    // Must come before the read lock, because the check takes the same semaphore for writing.
    int rc = check_xattr_ref_inode(c, ic);
    if (rc)
        return rc;

    down_read(&c->xattr_sem);
    // Records which way the semaphore is held, so that the exit releases it accordingly.
    bool writing = false;
retry:
    for (jffs2_xattr_ref **pref = &ic->xref, *ref = ic->xref; ref; pref = &ref->next, ref = ref->next) {
        BUG_ON(ref->ic != ic);
        jffs2_xattr_datum* xd = ref->xd;
        if (xd->xprefix != xprefix)
            continue;
        if (!xd->xname) {
            // Loading needs the write lock.
            if (!writing) {
                writing = true;
                up_read(&c->xattr_sem);
                down_write(&c->xattr_sem);
                // Between the two locks the list may have changed, so the search starts over. From
                // then on the write lock is kept to the end.
                goto retry;
            }
            rc = load_xattr_datum(c, xd);
            if (rc > 0) {
                *pref = ref->next;
                delete_xattr_ref(c, ref);
                goto retry;
            }
            if (rc < 0)
                goto out;
        }
        if (!strcmp(xname, xd->xname)) {
            // With a null buffer the caller only learns the length of the value; with a buffer
            // that is too small it gets -ERANGE and nothing is copied.
            rc = int(xd->value_len);
            if (buffer) {
                if (size < size_t(rc))
                    rc = -ERANGE;
                else
                    memcpy(buffer, xd->xvalue, size_t(rc));
            }
            goto out;
        }
    }
    rc = -ENODATA;
out:
    if (writing)
        up_write(&c->xattr_sem);
    else
        up_read(&c->xattr_sem);
    return rc;
}

int do_jffs2_setxattr(inode* inode, int xprefix, const char* xname, const char* buffer, size_t size, int flags)
{
    // A null buffer asks for removal. Setting a value takes two steps with a reservation each:
    // first the datum with name and value, then the reference that ties it to the inode. The old
    // reference goes last, so an error on the way leaves the old value in force.
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    jffs2_inode_cache* ic = f->inocache;
    int rc = check_xattr_ref_inode(c, ic);
    if (rc)
        return rc;

    // The node's value length has 16 bits: a longer value could not be
    // read back.
    if (size > 0xffff)
        return -ERANGE;
    u32 request = PAD(RX_SIZE + u32(strlen(xname)) + 1 + u32(size));
    // A node can't span eraseblocks, so it has to fit into one together with the block's
    // cleanmarker.
    if (request > c->sector_size - c->cleanmarker_size)
        return -ERANGE;

    u32 length = 0;
    // Taken before xattr_sem, here and for the second step, so the two are acquired in one order.
    rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XATTR_SIZE);
    if (rc) {
        JFFS2_WARNING("jffs2_reserve_space()=%d, request=%u\n", rc, request);
        return rc;
    }

    jffs2_xattr_ref* ref;
    jffs2_xattr_datum* xd;
    {
        rwsem_write_guard guard(&c->xattr_sem);
    retry:
        for (ref = ic->xref; ref; ref = ref->next) {
            xd = ref->xd;
            if (xd->xprefix != xprefix)
                continue;
            if (!xd->xname) {
                rc = load_xattr_datum(c, xd);
                if (rc > 0) {
                    // The loop keeps no link address, so the predecessor is looked up before the
                    // corrupt entry is taken out.
                    jffs2_xattr_ref** pref = &ic->xref;
                    while (*pref != ref)
                        pref = &(*pref)->next;
                    *pref = ref->next;
                    delete_xattr_ref(c, ref);
                    goto retry;
                }
                if (rc < 0)
                    goto out;
            }
            if (!strcmp(xd->xname, xname))
                break;
        }
        // Null when the search ran to the end without a match.
        if (ref) {
            if (flags & XATTR_CREATE) {
                rc = -EEXIST;
                goto out;
            }
            if (!buffer) {
                // Removal: the reference is written dead.
                jffs2_inode_cache* live_ic = ref->ic;
                // The delete bit makes save_xattr_ref() write the reference as dead from its ino
                // and xid. These replace the two pointers, which is why the inode cache is
                // remembered first.
                ref->xseqno |= XREF_DELETE_MARKER;
                ref->ino = live_ic->ino;
                ref->xid = xd->xid;
                rc = save_xattr_ref(c, ref);
                if (!rc) {
                    // Unlinked only after the deletion is on flash, so a failed removal leaves the
                    // attribute visible.
                    jffs2_xattr_ref** pref = &ic->xref;
                    while (*pref != ref)
                        pref = &(*pref)->next;
                    *pref = ref->next;
                    {
                        spin_guard g(&c->erase_completion_lock);
                        ref->next = c->xref_dead_list;
                        c->xref_dead_list = ref;
                    }
                    unrefer_xattr_datum(c, xd);
                } else {
                    // Undoes the change completely: the pointers come back and the delete bit
                    // goes, so the reference is live as before.
                    ref->ic = live_ic;
                    ref->xd = xd;
                    ref->xseqno &= ~XREF_DELETE_MARKER;
                }
                goto out;
            }
        } else if ((flags & XATTR_REPLACE) || !buffer) {
            // There is nothing to replace or to remove.
            rc = -ENODATA;
            goto out;
        }

        // The returned datum carries a count for the reference created below; each error path from
        // here on gives it back.
        xd = create_xattr_datum(c, xprefix, xname, buffer, u32(size));
        if (IS_ERR(xd)) {
            rc = int(PTR_ERR(xd));
            goto out;
        }
    }
    jffs2_complete_reservation(c);

    // The new reference.
    request = PAD(RR_SIZE);
    rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XREF_SIZE);
    if (rc) {
        // The semaphore was released with the block above and is needed again to drop the count.
        // No reservation is held at this point, hence the direct return.
        rwsem_write_guard guard(&c->xattr_sem);
        JFFS2_WARNING("jffs2_reserve_space()=%d, request=%u\n", rc, request);
        unrefer_xattr_datum(c, xd);
        return rc;
    }
    {
        rwsem_write_guard guard(&c->xattr_sem);
        // The old reference, if it is still on the inode's list, stays
        // there until the new one is on flash.
        jffs2_xattr_ref** pref = &ic->xref;
        // While the locks were released the old reference may have been removed. The search
        // therefore only compares its address and does not look inside until it is found on the
        // list.
        while (*pref && *pref != ref)
            pref = &(*pref)->next;
        if (ref && *pref == ref)
            *pref = ref->next;
        else
            ref = nullptr;
        jffs2_xattr_ref* newref = create_xattr_ref(c, ic, xd);
        if (IS_ERR(newref)) {
            // The old reference goes back on the list, now at its head, and remains valid. The
            // order of the list has no meaning.
            if (ref) {
                ref->next = ic->xref;
                ic->xref = ref;
            }
            rc = int(PTR_ERR(newref));
            unrefer_xattr_datum(c, xd);
        } else if (ref) {
            // No deletion node is written for it. Should both nodes still be there at the next
            // mount, check_xattr_ref_inode() keeps the one with the higher sequence number, which
            // is the new one.
            delete_xattr_ref(c, ref);
        }
    }
out:
    // All jumps to this point hold a reservation, either the first or the second; the semaphore
    // has been released by its guard by then.
    jffs2_complete_reservation(c);
    return rc;
}

namespace {

// The prefix a datum is listed under, or none when it is not listed.
const char* xprefix_to_prefix(int xprefix)
{
    // The two ACL strings are complete attribute names, not prefixes. Trusted attributes are
    // hidden from callers without CAP_SYS_ADMIN, and unknown prefixes from everybody.
    switch (xprefix) {
    case JFFS2_XPREFIX_USER: return XATTR_USER_PREFIX;
    case JFFS2_XPREFIX_SECURITY: return XATTR_SECURITY_PREFIX;
    case JFFS2_XPREFIX_ACL_ACCESS: return XATTR_NAME_POSIX_ACL_ACCESS;
    case JFFS2_XPREFIX_ACL_DEFAULT: return XATTR_NAME_POSIX_ACL_DEFAULT;
    case JFFS2_XPREFIX_TRUSTED: return capable(CAP_SYS_ADMIN) ? XATTR_TRUSTED_PREFIX : nullptr;
    default: return nullptr;
    }
}

}  // namespace

ssize_t jffs2_listxattr(dentry* dentry, char* buffer, size_t size)
{
    inode* inode = d_inode(dentry);
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    jffs2_inode_cache* ic = f->inocache;
    // As in do_jffs2_getxattr(), this comes before the read lock, and the switch to the write lock
    // below works the same way.
    int rc = check_xattr_ref_inode(c, ic);
    if (rc)
        return rc;

    down_read(&c->xattr_sem);
    bool writing = false;
    ssize_t len;
retry:
    // Reset on every restart, so entries already copied are overwritten and not listed twice.
    len = 0;
    for (jffs2_xattr_ref **pref = &ic->xref, *ref = ic->xref; ref; pref = &ref->next, ref = ref->next) {
        BUG_ON(ref->ic != ic);
        jffs2_xattr_datum* xd = ref->xd;
        if (!xd->xname) {
            if (!writing) {
                writing = true;
                up_read(&c->xattr_sem);
                down_write(&c->xattr_sem);
                goto retry;
            }
            rc = load_xattr_datum(c, xd);
            if (rc > 0) {
                *pref = ref->next;
                delete_xattr_ref(c, ref);
                goto retry;
            }
            if (rc < 0) {
                len = rc;
                goto out;
            }
        }
        const char* prefix = xprefix_to_prefix(xd->xprefix);
        if (!prefix)
            continue;
        size_t prefix_len = strlen(prefix);
        // For "user." and a name of 4 bytes this is 5 + 4 + 1 = 10, with the zero byte that
        // separates the entries.
        size_t entry = prefix_len + xd->name_len + 1;
        if (buffer) {
            // The subtraction can't wrap: each earlier entry passed this test, so len is at most
            // size. With a null buffer the size is ignored and the total needed is returned.
            if (entry > size - size_t(len)) {
                len = -ERANGE;
                goto out;
            }
            char* at = buffer + len;
            memcpy(at, prefix, prefix_len);
            memcpy(at + prefix_len, xd->xname, xd->name_len);
            at[prefix_len + xd->name_len] = '\0';
        }
        len += ssize_t(entry);
    }
out:
    if (writing)
        up_write(&c->xattr_sem);
    else
        up_read(&c->xattr_sem);
    return len;
}

namespace {

// The handler's flags hold the on-flash prefix number, so one pair of functions serves every name
// space; the name arrives without its prefix.
int jffs2_xattr_get(const xattr_handler* handler, dentry*, inode* inode, const char* name, void* buffer,
                    size_t size)
{
    return do_jffs2_getxattr(inode, handler->flags, name, static_cast<char*>(buffer), size);
}

// Also serves removal, which the VFS requests with a null buffer.
int jffs2_xattr_set(const xattr_handler* handler, mnt_idmap*, dentry*, inode* inode, const char* name,
                    const void* buffer, size_t size, int flags)
{
    return do_jffs2_setxattr(inode, handler->flags, name, static_cast<const char*>(buffer), size, flags);
}

// Applies the same capability rule as xprefix_to_prefix().
bool jffs2_trusted_listxattr(dentry*) { return capable(CAP_SYS_ADMIN); }

const xattr_handler jffs2_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = JFFS2_XPREFIX_USER,
    .get = jffs2_xattr_get,
    .set = jffs2_xattr_set,
};

const xattr_handler jffs2_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = JFFS2_XPREFIX_SECURITY,
    .get = jffs2_xattr_get,
    .set = jffs2_xattr_set,
};

const xattr_handler jffs2_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = JFFS2_XPREFIX_TRUSTED,
    .list = jffs2_trusted_listxattr,
    .get = jffs2_xattr_get,
    .set = jffs2_xattr_set,
};

}  // namespace

// The VFS walks this table up to the null entry and picks the handler by prefix, so a new name
// space needs an entry here as well as a case in xprefix_to_prefix().
const xattr_handler* const jffs2_xattr_handlers[] = {
    &jffs2_user_xattr_handler,
    &jffs2_security_xattr_handler,
    &jffs2_trusted_xattr_handler,
    nullptr,
};

}  // namespace orvek
