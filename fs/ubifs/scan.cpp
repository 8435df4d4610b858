// Scanning one UBIFS LEB: one read of the rest of the LEB, a walk node by
// node over padding and checked nodes, and the rule that what follows the
// last node is erased flash starting on a minimal I/O unit boundary.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/hexdump.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "debug.h"
#include "flash.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Bytes of padding value from the position, at most `len`.
int scan_padding_bytes(const u8* buf, int len)
{
    int pad_len = 0;
    // The count stops at the size of a pad node, or at len when less than that remains, so the
    // loop does not read past the caller's buffer.
    int max_pad = len < UBIFS_PAD_NODE_SZ ? len : UBIFS_PAD_NODE_SZ;
    while (pad_len < max_pad && buf[pad_len] == UBIFS_PADDING_BYTE)
        pad_len++;
    return pad_len;
}

}  // namespace

// A positive result is a number of bytes to skip; the SCANNED_ codes say what else lies at buf,
// and callers tell the two apart by the sign. The first four bytes are read before len is tested,
// so the caller must supply at least that many; ubifs_scan asks for 8.
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet)
{
    auto ch = static_cast<const ubifs_ch*>(buf);
    auto b = static_cast<const u8*>(buf);
    if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF)
        return SCANNED_EMPTY_SPACE;
    if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC) {
        int pad_len = scan_padding_bytes(b, len);
        // Nodes start on 8-byte boundaries, so loose padding must be a multiple of 8: a run of 16
        // bytes is skipped, a run of 12 is garbage.
        if (!pad_len || (pad_len & 7))
            return SCANNED_GARBAGE;
        return pad_len;
    }
    // The magic matched, but a shorter remainder cannot hold the whole header that the node check
    // reads.
    if (len < UBIFS_CH_SZ)
        return SCANNED_GARBAGE;
    if (ubifs_check_node(c, buf, len, lnum, offs, quiet, 1))
        return SCANNED_A_CORRUPT_NODE;
    if (ch->node_type == UBIFS_PAD_NODE) {
        auto pad = static_cast<const ubifs_pad_node*>(buf);
        int pad_len = int(le32_to_cpu(pad->pad_len));
        int node_len = int(le32_to_cpu(ch->len));
        // The sum is made in 64 bits because pad_len comes from flash: 4096 plus a pad_len of
        // 0x7FFFFFFF would overflow an int. A pad_len with its top bit set turns negative and is
        // refused first.
        if (pad_len < 0 || (long long)offs + node_len + pad_len > c->leb_size) {
            if (!quiet) {
                ubifs_err(c, "bad pad node at LEB %d:%d", lnum, offs);
                ubifs_dump_node(c, pad, len);
            }
            return SCANNED_A_BAD_PAD_NODE;
        }
        // The position after the padding must again be 8-byte aligned: a node of 28 bytes with 4
        // of padding moves on by 32, with 5 it would end at 33 and is refused.
        if ((node_len + pad_len) & 7) {
            if (!quiet)
                ubifs_err(c, "bad padding length %d - %d", offs, offs + node_len + pad_len);
            return SCANNED_A_BAD_PAD_NODE;
        }
        return node_len + pad_len;
    }
    return SCANNED_A_NODE;
}

// The caller owns the result and frees it with ubifs_scan_destroy. The buffer sbuf stays the
// caller's and must outlive the result, since the scanned nodes point into it.
scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf)
{
    auto sleb = static_cast<scan_leb*>(kzalloc(sizeof(scan_leb), GFP_NOFS));
    if (!sleb)
        return static_cast<scan_leb*>(ERR_PTR(-ENOMEM));
    sleb->lnum = lnum;
    INIT_LIST_HEAD(&sleb->nodes);
    sleb->buf = sbuf;
    // Data lands at sbuf + offs, so a position in the buffer equals the offset in the LEB; sbuf
    // must therefore have room for a whole LEB even when offs is large.
    int err = ubifs_leb_read(c, lnum, static_cast<u8*>(sbuf) + offs, offs, c->leb_size - offs, 0);
    if (err && err != -EBADMSG) {
        ubifs_err(c, "cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
        kfree(sleb);
        return static_cast<scan_leb*>(ERR_PTR(err));
    }
    // An uncorrectable read is accepted: the node checks decide.
    return sleb;
}

void ubifs_end_scan(const ubifs_info* c, scan_leb* sleb, int, int offs)
{
    ubifs_assert(const_cast<ubifs_info*>(c), offs % c->min_io_size == 0);
    sleb->endpt = ubifs_align(offs, c->min_io_size);
}

int ubifs_add_snod(const ubifs_info* c, scan_leb* sleb, void* buf, int offs)
{
    auto ch = static_cast<const ubifs_ch*>(buf);
    auto snod = static_cast<scan_node*>(kmalloc(sizeof(scan_node), GFP_NOFS));
    if (!snod)
        return -ENOMEM;
    snod->sqnum = le64_to_cpu(ch->sqnum);
    snod->type = ch->node_type;
    snod->offs = offs;
    snod->len = int(le32_to_cpu(ch->len));
    snod->node = buf;
    // Four node types carry a key behind the header. The others get an invalid key, because
    // kmalloc leaves the field undefined.
    switch (ch->node_type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
        key_read(c, static_cast<const u8*>(buf) + UBIFS_KEY_OFFSET, &snod->key);
        break;
    default:
        invalid_key_init(&snod->key);
        break;
    }
    list_add_tail(&snod->list, &sleb->nodes);
    sleb->nodes_cnt += 1;
    return 0;
}

void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf)
{
    ubifs_err(c, "corruption at LEB %d:%d", lnum, offs);
    int len = c->leb_size - offs;
    // The dump is capped: corruption at offset 0 of a 131072-byte LEB prints 8192 bytes, at offset
    // 126976 the remaining 4096.
    if (len > 8192)
        len = 8192;
    ubifs_err(c, "first %d bytes from LEB %d:%d", len, lnum, offs);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, buf, size_t(len), true);
}

scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet)
{
    auto buf = static_cast<u8*>(sbuf) + offs;
    int err, len = c->leb_size - offs;
    scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    if (IS_ERR(sleb))
        return sleb;

    // A tail shorter than 8 bytes cannot start a node; it is left to the erased-flash checks
    // below.
    while (len >= 8) {
        auto ch = reinterpret_cast<const ubifs_ch*>(buf);
        cond_resched();
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
        if (ret > 0) {
            // Padding.
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCANNED_EMPTY_SPACE)
            break;
        switch (ret) {
        case SCANNED_GARBAGE:
            ubifs_err(c, "garbage");
            goto corrupted;
        case SCANNED_A_NODE:
            break;
        case SCANNED_A_CORRUPT_NODE:
        case SCANNED_A_BAD_PAD_NODE:
            ubifs_err(c, "bad node");
            goto corrupted;
        default:
            ubifs_err(c, "unknown");
            err = -EINVAL;
            goto error;
        }
        err = ubifs_add_snod(c, sleb, buf, offs);
        if (err)
            goto error;
        // The stored length excludes the alignment gap: a node of 53 bytes advances the position
        // by 56.
        int node_len = ubifs_align(int(le32_to_cpu(ch->len)), 8);
        offs += node_len;
        buf += node_len;
        len -= node_len;
    }

    if (offs % c->min_io_size) {
        if (!quiet)
            ubifs_err(c, "empty space starts at non-aligned offset %d", offs);
        goto corrupted;
    }
    ubifs_end_scan(c, sleb, lnum, offs);

    // Whole words are compared first, leaving at least the last byte to the next loop. A word that
    // differs is gone over again bytewise, so that offs names the exact byte: a bad third byte in
    // the word at 4096 is reported at 4098.
    for (; len > 4; offs += 4, buf += 4, len -= 4)
        if (get_unaligned_le32(buf) != 0xFFFFFFFF)
            break;
    for (; len; offs++, buf++, len--)
        if (*buf != 0xFF) {
            if (!quiet)
                ubifs_err(c, "corrupt empty space at LEB %d:%d", lnum, offs);
            goto corrupted;
        }
    return sleb;

corrupted:
    if (!quiet) {
        ubifs_scanned_corruption(c, lnum, offs, buf);
        ubifs_err(c, "LEB %d scanning failed", lnum);
    }
    ubifs_scan_destroy(sleb);
    return static_cast<scan_leb*>(ERR_PTR(-EUCLEAN));

error:
    ubifs_err(c, "LEB %d scanning failed, error %d", lnum, err);
    ubifs_scan_destroy(sleb);
    return static_cast<scan_leb*>(ERR_PTR(err));
}

void ubifs_scan_destroy(scan_leb* sleb)
{
    scan_node* node;
    scan_node* tmp;
    // The safe form of the walk keeps the next entry in tmp, since node is freed in the body.
    list_for_each_entry_safe(node, tmp, &sleb->nodes, list) {
        list_del(&node->list);
        kfree(node);
    }
    kfree(sleb);
}

}  // namespace orvek
