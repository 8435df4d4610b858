// The compressor registry: records in descending priority, the choice of a
// compressor for a data node and decompression by the node's type.
#include "compr.h"

#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Keeps one list of compressors for all mounts, highest priority first, and calls them on behalf
// of the node code. Compression takes the first record whose result fits, while decompression
// needs the one whose type the node names. Both raise the record's usecount under the spinlock,
// drop the lock for the call and retake it afterwards. Unregistering refuses a record in use, so a
// walk can continue from it after the call.
LIST_HEAD(jffs2_compressor_list);
// Guards the list and each record's use count; never held across a call
// into a compressor.
constinit spinlock_t jffs2_compressor_list_lock = {};

}  // namespace

int jffs2_register_compressor(jffs2_compressor* comp)
{
    if (!comp->name) {
        pr_warn("jffs2: NULL compressor name at registering JFFS2 compressor. Failed.\n");
        return -1;
    }
    comp->usecount = 0;
    spin_guard guard(&jffs2_compressor_list_lock);
    list_head* pos;
    list_for_each(pos, &jffs2_compressor_list)
    {
        jffs2_compressor* other = list_entry(pos, jffs2_compressor, list);
        // Inserted before the first record of lower priority, so equal priorities keep their order
        // of registration. With 70 listed, 50 goes to the end; with 50 listed, 70 goes in front.
        if (other->priority < comp->priority) {
            list_add_tail(&comp->list, pos);
            return 0;
        }
    }
    list_add_tail(&comp->list, &jffs2_compressor_list);
    return 0;
}

int jffs2_unregister_compressor(jffs2_compressor* comp)
{
    spin_guard guard(&jffs2_compressor_list_lock);
    // Checked and unlinked under one hold of the lock, so no caller can start using the record in
    // between.
    if (comp->usecount) {
        pr_warn("jffs2: Compressor module is in use. Unregister failed.\n");
        return -1;
    }
    list_del(&comp->list);
    return 0;
}

u16 jffs2_selected_compress(u8 compr, u8* data_in, u8** cpage_out, u32* datalen, u32* cdatalen)
{
    u32 orig_slen = *datalen;
    u32 orig_dlen = *cdatalen;
    // Allocated before the spinlock is taken, because GFP_KERNEL may sleep. One buffer serves all
    // attempts.
    u8* output_buf = static_cast<u8*>(kmalloc(orig_dlen, GFP_KERNEL));
    if (!output_buf) {
        pr_warn("jffs2: No memory for compressor allocation. Compression failed.\n");
        return 0;
    }
    spin_lock(&jffs2_compressor_list_lock);
    jffs2_compressor* this_comp;
    list_for_each_entry(this_comp, &jffs2_compressor_list, list)
    {
        // A compr of 0 accepts any record that can compress.
        if (!this_comp->compress || (compr && compr != this_comp->compr))
            continue;
        this_comp->usecount++;
        spin_unlock(&jffs2_compressor_list_lock);
        *datalen = orig_slen;
        *cdatalen = orig_dlen;
        // Both lengths were just put back to the caller's values, since an earlier attempt may
        // have changed them.
        int ret = this_comp->compress(data_in, output_buf, datalen, cdatalen);
        spin_lock(&jffs2_compressor_list_lock);
        this_comp->usecount--;
        if (!ret) {
            // Read while the lock is held; once it is dropped with the count at zero, the record
            // may be unregistered.
            u8 id = this_comp->compr;
            spin_unlock(&jffs2_compressor_list_lock);
            *cpage_out = output_buf;
            return id;
        }
    }
    spin_unlock(&jffs2_compressor_list_lock);
    *datalen = orig_slen;
    *cdatalen = orig_dlen;
    kfree(output_buf);
    return 0;
}

u16 jffs2_compress(jffs2_sb_info* c, jffs2_inode_info*, u8* data_in, u8** cpage_out, u32* datalen, u32* cdatalen)
{
    u16 ret = 0;
    // Mode none counts only together with override_compr; otherwise the registry is tried.
    if (!(c->mount_opts.override_compr && c->mount_opts.compr == JFFS2_COMPR_MODE_NONE))
        ret = jffs2_selected_compress(0, data_in, cpage_out, datalen, cdatalen);
    // Covers both the skipped and the failed attempt. With 4096 bytes of input and 1000 of room,
    // both lengths become 1000 and the caller has the rest still to store.
    if (ret == JFFS2_COMPR_NONE) {
        // Stored plain, cut to the room.
        *cpage_out = data_in;
        *datalen = *cdatalen < *datalen ? *cdatalen : *datalen;
        *cdatalen = *datalen;
    }
    return ret;
}

void jffs2_free_comprbuf(u8* comprbuf, u8* orig)
{
    // A plain payload is the caller's own input, which must not be freed here.
    if (orig != comprbuf)
        kfree(comprbuf);
}

int jffs2_decompress(jffs2_sb_info*, jffs2_inode_info*, u16 comprtype, u8* cdata_in, u8* data_out, u32 cdatalen,
                     u32 datalen)
{
    // Types 0 to 6 ignore the high byte; larger ones are looked up whole.
    if ((comprtype & 0xff) <= JFFS2_COMPR_ZERO + 5)
        comprtype &= 0xff;
    // Type 0x0106 was reduced to 0x06 above, but 0x0107 stays whole and can't equal an 8-bit
    // compr, so it ends in -EIO.
    switch (comprtype & 0xff) {
    case JFFS2_COMPR_NONE:
        memcpy(data_out, cdata_in, datalen);
        return 0;
    case JFFS2_COMPR_ZERO:
        memset(data_out, 0, datalen);
        return 0;
    default:
        break;
    }
    spin_lock(&jffs2_compressor_list_lock);
    jffs2_compressor* this_comp;
    list_for_each_entry(this_comp, &jffs2_compressor_list, list)
    {
        if (comprtype != this_comp->compr)
            continue;
        this_comp->usecount++;
        spin_unlock(&jffs2_compressor_list_lock);
        int ret = this_comp->decompress(cdata_in, data_out, cdatalen, datalen);
        // Held until the return, so the name is printed before the count falls and the record can
        // go.
        spin_guard guard(&jffs2_compressor_list_lock);
        if (ret)
            pr_warn("jffs2: Decompressor \"%s\" returned %d\n", this_comp->name, ret);
        this_comp->usecount--;
        return ret;
    }
    spin_unlock(&jffs2_compressor_list_lock);
    pr_warn("jffs2: compression type 0x%02x not available\n", comprtype);
    return -EIO;
}

int jffs2_compressors_init()
{
    int ret = jffs2_rtime_init();
    if (ret)
        return ret;
    ret = jffs2_lzma_init();
    // A failure leaves nothing registered: rtime is taken out again.
    if (ret) {
        jffs2_rtime_exit();
        return ret;
    }
    return 0;
}

int jffs2_compressors_exit()
{
    jffs2_lzma_exit();
    jffs2_rtime_exit();
    return 0;
}

}  // namespace orvek
