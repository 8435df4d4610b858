// UBIFS's diagnostic dumps: nodes of every type, LEBs, LEB properties and
// statistics, budgeting, the LPT geometry, the cached index and in-memory
// inodes, and the key formatter they share. Dumps print at error level and
// change nothing; a node dump never reads past the length it is given, so
// it may be handed whatever bytes a failed check met.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/hexdump.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Serialises node dumps so that the lines of two do not interleave.
constinit spinlock_t dbg_lock = {};

// This and the name helpers below return a fixed string for unknown values too, so the result can
// go straight to %s even when the value comes from a corrupted node.
const char* get_key_fmt(int fmt) { return fmt == UBIFS_SIMPLE_KEY_FMT ? "simple" : "unknown/invalid format"; }

const char* get_key_hash(int hash)
{
    switch (hash) {
    case UBIFS_KEY_HASH_R5:
        return "R5";
    case UBIFS_KEY_HASH_TEST:
        return "test";
    default:
        return "unknown/invalid name hash";
    }
}

const char* get_key_type(int type)
{
    switch (type) {
    case UBIFS_INO_KEY:
        return "inode";
    case UBIFS_DENT_KEY:
        return "direntry";
    case UBIFS_XENT_KEY:
        return "xentry";
    case UBIFS_DATA_KEY:
        return "data";
    case UBIFS_TRUN_KEY:
        return "truncate";
    default:
        return "unknown/invalid key";
    }
}

const char* get_dent_type(int type)
{
    switch (type) {
    case UBIFS_ITYPE_REG:
        return "file";
    case UBIFS_ITYPE_DIR:
        return "dir";
    case UBIFS_ITYPE_LNK:
        return "symlink";
    case UBIFS_ITYPE_BLK:
        return "blkdev";
    case UBIFS_ITYPE_CHR:
        return "char dev";
    case UBIFS_ITYPE_FIFO:
        return "fifo";
    case UBIFS_ITYPE_SOCK:
        return "socket";
    default:
        return "unknown/invalid type";
    }
}

// The position in this array is the node type number stored on flash, so type 9 reads as "indexing
// node". Reordering or dropping an entry would mislabel every type after it.
constexpr const char* node_type_names[] = {
    "inode node",       "data node",      "direntry node",   "xentry node", "truncate node",
    "padding node",     "superblock node", "master node",    "reference node", "indexing node",
    "commit start node", "orphan node",    "auth node",
};

// The bound comes from the array itself, so a type without an entry gets the fallback string
// instead of an access past the end.
const char* dbg_ntype(int type)
{
    if (type >= 0 && type < int(sizeof(node_type_names) / sizeof(node_type_names[0])))
        return node_type_names[type];
    return "unknown node";
}

const char* dbg_gtype(int type)
{
    switch (type) {
    case UBIFS_NO_NODE_GROUP:
        return "no node group";
    case UBIFS_IN_NODE_GROUP:
        return "in node group";
    case UBIFS_LAST_OF_NODE_GROUP:
        return "last of node group";
    default:
        return "unknown";
    }
}

// Prints the common header that every node starts with. Multi-byte fields are little-endian on
// flash and need converting before printing, while node_type and group_type are used as they are.
void dump_ch(const ubifs_ch* ch)
{
    pr_err("\tmagic          %#x\n", le32_to_cpu(ch->magic));
    pr_err("\tcrc            %#x\n", le32_to_cpu(ch->crc));
    pr_err("\tnode_type      %d (%s)\n", ch->node_type, dbg_ntype(ch->node_type));
    pr_err("\tgroup_type     %d (%s)\n", ch->group_type, dbg_gtype(ch->group_type));
    pr_err("\tsqnum          %llu\n", (unsigned long long)le64_to_cpu(ch->sqnum));
    pr_err("\tlen            %u\n", le32_to_cpu(ch->len));
}

// One field line: a tab, the name padded to 15 characters, the value.
void fu(const char* name, unsigned v) { pr_err("\t%-15s%u\n", name, v); }
// This and its siblings share one layout, which also matches the literal strings used elsewhere:
// "magic" plus ten spaces is the same 15 columns. They differ in the value's format: unsigned
// 64-bit here, then hexadecimal, then text.
void fllu(const char* name, unsigned long long v) { pr_err("\t%-15s%llu\n", name, v); }
void fx(const char* name, unsigned v) { pr_err("\t%-15s%#x\n", name, v); }
void fs(const char* name, const char* v) { pr_err("\t%-15s%s\n", name, v); }

// Keys inside nodes are in their on-flash form, so key_read converts them to the in-memory form
// that dbg_snprintf_key expects. The buffer is on the stack and is used up before the function
// returns.
void dump_key_line(const ubifs_info* c, const void* raw)
{
    char buf[DBG_KEY_BUF_LEN];
    ubifs_key key;
    key_read(c, raw, &key);
    fs("key", dbg_snprintf_key(c, &key, buf, DBG_KEY_BUF_LEN));
}

// Takes no length: ubifs_dump_node has already refused a node shorter than ranges_min for its
// type. The same holds for the master and inode dumps below.
void dump_sb(const ubifs_sb_node* sup)
{
    u32 flags = le32_to_cpu(sup->flags);
    pr_err("\tkey_hash       %d (%s)\n", int(sup->key_hash), get_key_hash(sup->key_hash));
    pr_err("\tkey_fmt        %d (%s)\n", int(sup->key_fmt), get_key_fmt(sup->key_fmt));
    fx("flags", flags);
    // Flag bits are reduced to 1 or 0, so the line does not depend on where the bit sits; the raw
    // word is printed just above for the bits not decoded here.
    fu("big_lpt", (flags & UBIFS_FLG_BIGLPT) ? 1 : 0);
    fu("space_fixup", (flags & UBIFS_FLG_SPACE_FIXUP) ? 1 : 0);
    fu("min_io_size", le32_to_cpu(sup->min_io_size));
    fu("leb_size", le32_to_cpu(sup->leb_size));
    fu("leb_cnt", le32_to_cpu(sup->leb_cnt));
    fu("max_leb_cnt", le32_to_cpu(sup->max_leb_cnt));
    fllu("max_bud_bytes", le64_to_cpu(sup->max_bud_bytes));
    fu("log_lebs", le32_to_cpu(sup->log_lebs));
    fu("lpt_lebs", le32_to_cpu(sup->lpt_lebs));
    fu("orph_lebs", le32_to_cpu(sup->orph_lebs));
    fu("jhead_cnt", le32_to_cpu(sup->jhead_cnt));
    fu("fanout", le32_to_cpu(sup->fanout));
    fu("lsave_cnt", le32_to_cpu(sup->lsave_cnt));
    fu("default_compr", le16_to_cpu(sup->default_compr));
    fllu("rp_size", le64_to_cpu(sup->rp_size));
    fu("rp_uid", le32_to_cpu(sup->rp_uid));
    fu("rp_gid", le32_to_cpu(sup->rp_gid));
    fu("fmt_version", le32_to_cpu(sup->fmt_version));
    fu("time_gran", le32_to_cpu(sup->time_gran));
    pr_err("\tUUID           %pUB\n", sup->uuid);
}

void dump_mst(const ubifs_mst_node* mst)
{
    fllu("highest_inum", le64_to_cpu(mst->highest_inum));
    fllu("commit number", le64_to_cpu(mst->cmt_no));
    fx("flags", le32_to_cpu(mst->flags));
    fu("log_lnum", le32_to_cpu(mst->log_lnum));
    fu("root_lnum", le32_to_cpu(mst->root_lnum));
    fu("root_offs", le32_to_cpu(mst->root_offs));
    fu("root_len", le32_to_cpu(mst->root_len));
    fu("gc_lnum", le32_to_cpu(mst->gc_lnum));
    fu("ihead_lnum", le32_to_cpu(mst->ihead_lnum));
    fu("ihead_offs", le32_to_cpu(mst->ihead_offs));
    fllu("index_size", le64_to_cpu(mst->index_size));
    fu("lpt_lnum", le32_to_cpu(mst->lpt_lnum));
    fu("lpt_offs", le32_to_cpu(mst->lpt_offs));
    fu("nhead_lnum", le32_to_cpu(mst->nhead_lnum));
    fu("nhead_offs", le32_to_cpu(mst->nhead_offs));
    fu("ltab_lnum", le32_to_cpu(mst->ltab_lnum));
    fu("ltab_offs", le32_to_cpu(mst->ltab_offs));
    fu("lsave_lnum", le32_to_cpu(mst->lsave_lnum));
    fu("lsave_offs", le32_to_cpu(mst->lsave_offs));
    fu("lscan_lnum", le32_to_cpu(mst->lscan_lnum));
    fu("leb_cnt", le32_to_cpu(mst->leb_cnt));
    fu("empty_lebs", le32_to_cpu(mst->empty_lebs));
    fu("idx_lebs", le32_to_cpu(mst->idx_lebs));
    fllu("total_free", le64_to_cpu(mst->total_free));
    fllu("total_dirty", le64_to_cpu(mst->total_dirty));
    fllu("total_used", le64_to_cpu(mst->total_used));
    fllu("total_dead", le64_to_cpu(mst->total_dead));
    fllu("total_dark", le64_to_cpu(mst->total_dark));
}

void dump_ino(const ubifs_info* c, const ubifs_ino_node* ino)
{
    dump_key_line(c, ino->key);
    fllu("creat_sqnum", le64_to_cpu(ino->creat_sqnum));
    fllu("size", le64_to_cpu(ino->size));
    fu("nlink", le32_to_cpu(ino->nlink));
    pr_err("\t%-15s%lld.%u\n", "atime", (long long)le64_to_cpu(ino->atime_sec), le32_to_cpu(ino->atime_nsec));
    pr_err("\t%-15s%lld.%u\n", "mtime", (long long)le64_to_cpu(ino->mtime_sec), le32_to_cpu(ino->mtime_nsec));
    pr_err("\t%-15s%lld.%u\n", "ctime", (long long)le64_to_cpu(ino->ctime_sec), le32_to_cpu(ino->ctime_nsec));
    fu("uid", le32_to_cpu(ino->uid));
    fu("gid", le32_to_cpu(ino->gid));
    // The mode comes out in decimal: a regular file with permissions 0644 has mode 0100644 in
    // octal and shows as 33188.
    fu("mode", le32_to_cpu(ino->mode));
    fx("flags", le32_to_cpu(ino->flags));
    fu("xattr_cnt", le32_to_cpu(ino->xattr_cnt));
    fu("xattr_size", le32_to_cpu(ino->xattr_size));
    fu("xattr_names", le32_to_cpu(ino->xattr_names));
    fx("compr_type", le16_to_cpu(ino->compr_type));
    fu("data len", le32_to_cpu(ino->data_len));
}

// The name length comes from the node and may be corrupt, so safe_len bounds it before any name
// byte is read.
void dump_dent(const ubifs_info* c, const ubifs_dent_node* dent, int safe_len)
{
    int nlen = le16_to_cpu(dent->nlen);
    dump_key_line(c, dent->key);
    fllu("inum", le64_to_cpu(dent->inum));
    fu("type", dent->type);
    fu("nlen", unsigned(nlen));
    pr_err("\tname           ");
    // Both limits matter: the first rejects a length no valid name can have, the second a name
    // that would run past the available bytes. With 20 bytes left after the fixed part, an nlen of
    // 21 is refused and 20 is printed.
    if (nlen > UBIFS_MAX_NLEN || nlen > safe_len - UBIFS_DENT_NODE_SZ) {
        pr_cont("(bad name length, not printing, bad or corrupted node)");
    } else {
        // Stops at the first zero byte even if nlen is larger. Bytes outside printable ASCII are
        // shown as '?', so a damaged name cannot send control characters to the log.
        for (int i = 0; i < nlen && dent->name[i]; i++) {
            u8 ch = dent->name[i];
            pr_cont("%c", (ch >= 0x20 && ch < 0x7f) ? ch : '?');
        }
    }
    pr_cont("\n");
}

void dump_data(const ubifs_info* c, const ubifs_data_node* dn, int safe_len)
{
    dump_key_line(c, dn->key);
    pr_err("\tsize           %u\n", le32_to_cpu(dn->size));
    pr_err("\tcompr_typ      %d\n", int(le16_to_cpu(dn->compr_type)));
    // This size is what the header claims, whereas the length below is what may really be read.
    // The two differ when the node was truncated.
    pr_err("\tdata size      %u\n", le32_to_cpu(dn->ch.len) - unsigned(UBIFS_DATA_NODE_SZ));
    int dlen = safe_len - UBIFS_DATA_NODE_SZ;
    pr_err("\tdata (length = %d):\n", dlen);
    if (dlen > 0)
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, dn->data, size_t(dlen), false);
}

// Branches are variable-sized records, a fixed part followed by the key, so they are addressed by
// byte offset instead of by array index.
void dump_idx(const ubifs_info* c, const ubifs_idx_node* idx, int safe_len)
{
    int child_cnt = le16_to_cpu(idx->child_cnt);
    constexpr int branch_sz = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
    // The number of branches printed is the smallest of the node's own count, the number of whole
    // branches that fit in safe_len, and the fanout. A node claiming 8 children with room for 5
    // lists 5, while the child_cnt line still shows 8.
    int fit = (safe_len - UBIFS_IDX_NODE_SZ) / branch_sz;
    int n = child_cnt < fit ? child_cnt : fit;
    if (n > c->fanout)
        n = c->fanout;
    fu("child_cnt", unsigned(child_cnt));
    fu("level", le16_to_cpu(idx->level));
    pr_err("\tBranches:\n");
    char buf[DBG_KEY_BUF_LEN];
    for (int i = 0; i < n; i++) {
        auto br = reinterpret_cast<const ubifs_branch*>(idx->branches + i * branch_sz);
        ubifs_key key;
        key_read(c, br->key, &key);
        pr_err("\t%d: LEB %d:%d len %d key %s\n", i, int(le32_to_cpu(br->lnum)), int(le32_to_cpu(br->offs)),
               int(le32_to_cpu(br->len)), dbg_snprintf_key(c, &key, buf, DBG_KEY_BUF_LEN));
    }
}

// The top bit of cmt_no marks the last node and the rest is the commit number, so the two are
// printed apart: 0x8000000000000007 shows as commit 7 with flag 1.
void dump_orph(const ubifs_orph_node* orph, int safe_len)
{
    unsigned long long cmt_no = le64_to_cpu(orph->cmt_no);
    pr_err("\tcommit number  %llu\n", cmt_no & ~UBIFS_LAST_ORPH_FLAG);
    pr_err("\tlast node flag %llu\n", cmt_no >> 63);
    // The count of inode numbers is derived from the length, at 8 bytes each: 24 bytes after the
    // fixed part give 3 entries, and a partial trailing entry is dropped.
    int n = (safe_len - UBIFS_ORPH_NODE_SZ) / 8;
    pr_err("\t%d orphan inode numbers:\n", n);
    for (int i = 0; i < n; i++)
        pr_err("\t  ino %llu\n", (unsigned long long)le64_to_cpu(orph->inos[i]));
}

// Prints what follows the common header, according to type. It runs with dbg_lock held, so nothing
// called from here may sleep or take that lock again. Types with variable-length contents also
// receive safe_len to bound their loops.
void dump_body(const ubifs_info* c, const void* node, int type, int safe_len)
{
    switch (type) {
    case UBIFS_PAD_NODE:
        pr_err("\tpad_len        %u\n", le32_to_cpu(static_cast<const ubifs_pad_node*>(node)->pad_len));
        break;
    case UBIFS_SB_NODE:
        dump_sb(static_cast<const ubifs_sb_node*>(node));
        break;
    case UBIFS_MST_NODE:
        dump_mst(static_cast<const ubifs_mst_node*>(node));
        break;
    case UBIFS_REF_NODE: {
        auto ref = static_cast<const ubifs_ref_node*>(node);
        fu("lnum", le32_to_cpu(ref->lnum));
        fu("offs", le32_to_cpu(ref->offs));
        fu("jhead", le32_to_cpu(ref->jhead));
        break;
    }
    case UBIFS_INO_NODE:
        dump_ino(c, static_cast<const ubifs_ino_node*>(node));
        break;
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
        dump_dent(c, static_cast<const ubifs_dent_node*>(node), safe_len);
        break;
    case UBIFS_DATA_NODE:
        dump_data(c, static_cast<const ubifs_data_node*>(node), safe_len);
        break;
    case UBIFS_TRUN_NODE: {
        auto trun = static_cast<const ubifs_trun_node*>(node);
        fu("inum", le32_to_cpu(trun->inum));
        fllu("old_size", le64_to_cpu(trun->old_size));
        fllu("new_size", le64_to_cpu(trun->new_size));
        break;
    }
    case UBIFS_IDX_NODE:
        dump_idx(c, static_cast<const ubifs_idx_node*>(node), safe_len);
        break;
    // For these two types nothing is printed beyond the common header.
    case UBIFS_CS_NODE:
    case UBIFS_AUTH_NODE:
        break;
    case UBIFS_ORPH_NODE:
        dump_orph(static_cast<const ubifs_orph_node*>(node), safe_len);
        break;
    // Reached by a type that passed the range check in ubifs_dump_node but has no case here.
    default:
        pr_err("node type %d was not recognized\n", type);
        break;
    }
}

}  // namespace

// Returns the caller's buffer so that the call can sit directly among printk arguments. Each key
// printed in the same statement would need its own buffer. What follows the inode number depends
// on the key type: nothing, a name hash or a block number.
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buffer, int len)
{
    char* p = buffer;
    int type = key_type(key);
    int n;
    if (c->key_fmt == UBIFS_SIMPLE_KEY_FMT) {
        switch (type) {
        case UBIFS_INO_KEY:
        case UBIFS_TRUN_KEY:
            n = snprintf(p, size_t(len), "(%lu, %s)", key_inum(key), get_key_type(type));
            break;
        case UBIFS_DENT_KEY:
        case UBIFS_XENT_KEY:
            n = snprintf(p, size_t(len), "(%lu, %s, %#08x)", key_inum(key), get_key_type(type),
                         key_hash_value(key));
            break;
        case UBIFS_DATA_KEY:
            n = snprintf(p, size_t(len), "(%lu, %s, %u)", key_inum(key), get_key_type(type), key_block(key));
            break;
        // An unrecognised type prints the two raw key words, since their parts cannot be
        // interpreted.
        default:
            n = snprintf(p, size_t(len), "(bad key type: %#08x, %#08x)", key->u32_[0], key->u32_[1]);
            break;
        }
    } else {
        n = snprintf(p, size_t(len), "bad key format %d", c->key_fmt);
    }
    // snprintf returns the length the full text would have had, so n >= len means the text was
    // cut. The cast is there because ubifs_assert takes a non-const ubifs_info.
    ubifs_assert(const_cast<ubifs_info*>(c), n < len);
    return buffer;
}

// node_len is the number of bytes readable at node, which may be more than the node itself
// occupies. Checks run from cheapest to most specific: whole header and magic, known type, then a
// length that all later readers can rely on.
void ubifs_dump_node(const ubifs_info* c, const void* node, int node_len)
{
    auto ch = static_cast<const ubifs_ch*>(node);
    // Without a whole header nothing of it can be trusted or even read.
    if (node_len < UBIFS_CH_SZ || le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC) {
        // Limits the raw dump to what exists: a negative length gives 0 bytes, 10 gives 10, and a
        // full-sized buffer with a wrong magic gives just the header's worth.
        size_t n = node_len < UBIFS_CH_SZ ? size_t(node_len > 0 ? node_len : 0) : size_t(UBIFS_CH_SZ);
        pr_err("Not a node, first %zu bytes:\n", n);
        print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, node, n, true);
        return;
    }
    int type = ch->node_type;
    // Must come before the length checks, because type indexes ranges_max and ranges_min there.
    if (type >= UBIFS_NODE_TYPES_CNT) {
        pr_err("node type %d was not recognized\n", type);
        return;
    }
    // Held until return, so header and body come out as one block. ubifs_dump_znode takes the same
    // lock, so neither function may be called from inside the other.
    spin_guard guard(&dbg_lock);
    dump_ch(ch);
    // The header's length is untrusted: it is raised to 0 if negative, then capped by the type's
    // maximum and by node_len. If the header says 5000, the type allows 4200 and the caller
    // supplies 300, safe_len is 300 and the truncation line is printed.
    int hdr_len = int(le32_to_cpu(ch->len));
    int safe_len = hdr_len < 0 ? 0 : hdr_len;
    if (safe_len > c->ranges_max[type])
        safe_len = c->ranges_max[type];
    if (safe_len > node_len)
        safe_len = node_len;
    if (safe_len < c->ranges_min[type]) {
        // The header has already been decoded, so just the bytes after it are dumped raw: a
        // safe_len of 40 with a 24-byte header leaves 16.
        int left = safe_len > UBIFS_CH_SZ ? safe_len - UBIFS_CH_SZ : 0;
        pr_err("node len(%d) is too short for %s, left %d bytes:\n", safe_len, dbg_ntype(type), left);
        if (left)
            print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, static_cast<const u8*>(node) + UBIFS_CH_SZ,
                           size_t(left), false);
        return;
    }
    if (safe_len != hdr_len)
        pr_err("\ttruncated node length      %d\n", safe_len);
    dump_body(c, node, type, safe_len);
    pr_err("\n");
}

// Reads the whole LEB into a temporary buffer and dumps each node the scan finds. It allocates
// memory and may reschedule, so it must not be called with a spinlock held.
void ubifs_dump_leb(const ubifs_info* c, int lnum)
{
    pr_err("(pid %d) start dumping LEB %d\n", ubifs_pid(), lnum);
    void* buf = vmalloc(size_t(c->leb_size));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for dumping LEB %d", lnum);
        return;
    }
    scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    // A failed scan returns an error pointer and no scan_leb, so the buffer is all there is to
    // release.
    if (IS_ERR(sleb)) {
        ubifs_err(c, "scan error %d", int(PTR_ERR(sleb)));
        vfree(buf);
        return;
    }
    pr_err("LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);
    scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        pr_err("Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
        // Passes the space left in the LEB, not snod->len, so ubifs_dump_node judges the header's
        // length by itself. A node at offset 1000 of a 126976-byte LEB gets a limit of 125976.
        ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
    }
    pr_err("(pid %d) finish dumping LEB %d\n", ubifs_pid(), lnum);
    // The scan result goes first and the buffer it was scanned into second, so the list never
    // outlives the memory given to the scan.
    ubifs_scan_destroy(sleb);
    vfree(buf);
}

// Works on the structure it is handed and takes no lock; ubifs_dump_lprops passes a local copy
// filled by ubifs_get_lp_stats.
void ubifs_dump_lstats(const ubifs_lp_stats* lst)
{
    pr_err("(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", ubifs_pid(), lst->empty_lebs, lst->idx_lebs);
    pr_err("\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs, lst->total_free,
           lst->total_dirty);
    pr_err("\ttotal_used %lld, total_dark %lld, total_dead %lld\n", lst->total_used, lst->total_dark,
           lst->total_dead);
}

// Takes budget_lock itself, so the caller must not hold it. bi may be the live c->bi or a saved
// copy, and the lock is taken in both cases.
void ubifs_dump_budg(ubifs_info* c, const budget_info* bi)
{
    spin_guard guard(&c->budget_lock);
    // The first sum leaves out index growth and the second includes it: data 4096, dirty data 8192
    // and index 1024 print as 12288 and 13312.
    pr_err("(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", ubifs_pid(),
           bi->data_growth + bi->dd_growth, bi->data_growth + bi->dd_growth + bi->idx_growth);
    pr_err("\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", bi->data_growth, bi->dd_growth,
           bi->idx_growth);
    pr_err("\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", bi->min_idx_lebs,
           (unsigned long long)bi->old_idx_sz, bi->uncommitted_idx);
    pr_err("\tpage_budget %d, inode_budget %d, dent_budget %d\n", bi->page_budget, bi->inode_budget,
           bi->dent_budget);
    pr_err("\tnospace %u, nospace_rp %u\n", unsigned(bi->nospace), unsigned(bi->nospace_rp));
    // A saved copy is shown alone: the state around it is not that of the
    // copy's time.
    if (bi != &c->bi)
        return;
    pr_err("\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm, c->max_idx_node_sz);
    pr_err("\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", c->freeable_cnt, c->calc_idx_sz, c->idx_gc_cnt);
    pr_err("\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld\n", long(atomic_read(&c->dirty_pg_cnt)),
           long(atomic_read(&c->dirty_zn_cnt)), long(atomic_read(&c->clean_zn_cnt)));
    pr_err("\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
    // The journal heads may not have been allocated yet when a dump is requested, hence the test.
    if (c->jheads) {
        for (int i = 0; i < c->jhead_cnt; i++)
            pr_err("\tjhead %s\t LEB %d\n", dbg_jhead(c->jheads[i].wbuf.jhead), c->jheads[i].wbuf.lnum);
    }
    for (rb_node* rb = rb_first(&c->buds); rb; rb = rb_next(rb))
        pr_err("\tbud LEB %d\n", rb_entry(rb, ubifs_bud, rb)->lnum);
    ubifs_bud* bud;
    list_for_each_entry(bud, &c->old_buds, list)
        pr_err("\told bud LEB %d\n", bud->lnum);
    gced_idx_leb* idx_gc;
    list_for_each_entry(idx_gc, &c->idx_gc, list)
        pr_err("\tGC'ed idx LEB %d unmap %d\n", idx_gc->lnum, idx_gc->unmap);
    pr_err("\tcommit state %d\n", c->cmt_state);
    // These are the calculations that budgeting and statfs use, so the line shows what they would
    // decide now. free is not simply available minus outstanding: it adds back dark space and is
    // scaled down for node and index overhead.
    long long available = ubifs_calc_available(c, c->bi.min_idx_lebs);
    long long outstanding = c->bi.data_growth + c->bi.dd_growth;
    // The _nolock variant is needed because ubifs_get_free_space would take budget_lock a second
    // time.
    long long free = ubifs_get_free_space_nolock(c);
    pr_err("Budgeting predictions:\n");
    pr_err("\tavailable: %lld, outstanding %lld, free %lld\n", available, outstanding, free);
}

// Prints one line per LEB, built from several pr_cont pieces: sizes, then category or taken state,
// then any journal or GC role, then the closing bracket.
void ubifs_dump_lprop(const ubifs_info* c, const ubifs_lprops* lp)
{
    int spc = lp->free + lp->dirty;
    int dark = 0, dead = 0;
    // Reclaimable space counts as wholly dead below the dead watermark; otherwise its dark part is
    // computed. With dead_wm at 2048, a spc of 1500 gives dead 1500 and dark 0. Index LEBs leave
    // both figures out of their line.
    if (spc < c->dead_wm)
        dead = spc;
    else
        dark = ubifs_calc_dark(c, spc);
    if (lp->flags & LPROPS_INDEX)
        pr_err("LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum, lp->free,
               lp->dirty, c->leb_size - spc, spc, unsigned(lp->flags));
    else
        pr_err("LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d "
               "flags %#-4x (",
               lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, dark, dead, spc / UBIFS_MAX_NODE_SZ,
               unsigned(lp->flags));
    // A taken LEB is reported as such whatever its category bits say. For the others, the category
    // is looked up among the index or the non-index names, depending on LPROPS_INDEX.
    if (lp->flags & LPROPS_TAKEN) {
        pr_cont("%s", (lp->flags & LPROPS_INDEX) ? "index, taken" : "taken");
    } else {
        const char* s;
        if (lp->flags & LPROPS_INDEX) {
            switch (lp->flags & LPROPS_CAT_BITS) {
            case LPROPS_CAT_DIRTY_IDX:
                s = "dirty index";
                break;
            case LPROPS_CAT_FRDI_IDX:
                s = "freeable index";
                break;
            default:
                s = "index";
            }
        } else {
            switch (lp->flags & LPROPS_CAT_BITS) {
            case LPROPS_CAT_NONE:
                s = "not categorized";
                break;
            case LPROPS_CAT_DIRTY:
                s = "dirty";
                break;
            case LPROPS_CAT_FREE:
                s = "free";
                break;
            case LPROPS_CAT_EMPTY:
                s = "empty";
                break;
            case LPROPS_CAT_FREEABLE:
                s = "freeable";
                break;
            default:
                // No name fits this category, so nothing is printed for it; the raw flags earlier
                // in the line still show the value.
                s = nullptr;
                break;
            }
        }
        if (s)
            pr_cont("%s", s);
    }
    // The dump takes a const ubifs_info, but locking buds_lock has to modify it. The lock keeps
    // the bud tree stable during the walk.
    auto* cc = const_cast<ubifs_info*>(c);
    {
        spin_guard guard(&cc->buds_lock);
        for (rb_node* rb = rb_first(&cc->buds); rb; rb = rb_next(rb)) {
            ubifs_bud* bud = rb_entry(rb, ubifs_bud, rb);
            if (bud->lnum != lp->lnum)
                continue;
            int head = bud->jhead;
            // A bud is where its head writes now if the head's write-buffer points at the same
            // LEB; otherwise it is an earlier bud of that head.
            if (c->jheads && head < c->jhead_cnt && lp->lnum == c->jheads[head].wbuf.lnum)
                pr_cont(", jhead %s", dbg_jhead(head));
            else
                pr_cont(", bud of jhead %s", dbg_jhead(head));
        }
    }
    if (lp->lnum == c->gc_lnum)
        pr_cont(", GC LEB");
    pr_cont(")\n");
}

// Covers the main area, from main_first up to but not including leb_cnt. A LEB whose properties
// cannot be read is reported and skipped, so one bad entry does not end the dump.
void ubifs_dump_lprops(ubifs_info* c)
{
    pr_err("(pid %d) start dumping LEB properties\n", ubifs_pid());
    ubifs_lp_stats lst;
    ubifs_get_lp_stats(c, &lst);
    ubifs_dump_lstats(&lst);
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        ubifs_lprops lp;
        if (ubifs_read_one_lp(c, lnum, &lp)) {
            ubifs_err(c, "cannot read lprops for LEB %d", lnum);
            continue;
        }
        ubifs_dump_lprop(c, &lp);
    }
    pr_err("(pid %d) finish dumping LEB properties\n", ubifs_pid());
}

void ubifs_dump_lpt_info(ubifs_info* c)
{
    pr_err("(pid %d) dumping LPT information\n", ubifs_pid());
    pr_err("\tlpt_sz:        %lld\n", c->lpt_sz);
    pr_err("\tpnode_sz:      %d\n", c->pnode_sz);
    pr_err("\tnnode_sz:      %d\n", c->nnode_sz);
    pr_err("\tltab_sz:       %d\n", c->ltab_sz);
    pr_err("\tlsave_sz:      %d\n", c->lsave_sz);
    pr_err("\tbig_lpt:       %u\n", unsigned(c->big_lpt));
    pr_err("\tlpt_hght:      %d\n", c->lpt_hght);
    pr_err("\tpnode_cnt:     %d\n", c->pnode_cnt);
    pr_err("\tnnode_cnt:     %d\n", c->nnode_cnt);
    pr_err("\tdirty_pn_cnt:  %d\n", c->dirty_pn_cnt);
    pr_err("\tdirty_nn_cnt:  %d\n", c->dirty_nn_cnt);
    pr_err("\tlsave_cnt:     %d\n", c->lsave_cnt);
    pr_err("\tspace_bits:    %d\n", c->space_bits);
    pr_err("\tlpt_lnum_bits: %d\n", c->lpt_lnum_bits);
    pr_err("\tlpt_offs_bits: %d\n", c->lpt_offs_bits);
    pr_err("\tlpt_spc_bits:  %d\n", c->lpt_spc_bits);
    pr_err("\tpcnt_bits:     %d\n", c->pcnt_bits);
    pr_err("\tlnum_bits:     %d\n", c->lnum_bits);
    pr_err("\tLPT root is at %d:%d\n", c->lpt_lnum, c->lpt_offs);
    pr_err("\tLPT head is at %d:%d\n", c->nhead_lnum, c->nhead_offs);
    pr_err("\tLPT ltab is at %d:%d\n", c->ltab_lnum, c->ltab_offs);
    // The lsave position is printed just for the big LPT model, as selected by big_lpt.
    if (c->big_lpt)
        pr_err("\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
    // ltab is indexed from zero while LEB numbers start at lpt_first, so with lpt_first at 7,
    // entry 2 prints as LEB 9. Testing ltab in the condition skips the loop when the table is not
    // loaded.
    for (int i = 0; c->ltab && i < c->lpt_lebs; i++)
        pr_err("\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free, c->ltab[i].dirty,
               int(c->ltab[i].tgc), int(c->ltab[i].cmt));
}

// A znode does not hold its own flash position; the branch that points at it does. That is slot
// iip of the parent, or c->zroot for the root.
void ubifs_dump_znode(const ubifs_info* c, const ubifs_znode* znode)
{
    const ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
    char key_buf[DBG_KEY_BUF_LEN];
    spin_guard guard(&dbg_lock);
    pr_err("znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n",
           static_cast<const void*>(znode), zbr->lnum, zbr->offs, zbr->len, static_cast<const void*>(znode->parent),
           znode->iip, znode->level, znode->child_cnt, znode->flags);
    // A child count outside 1 to fanout would send the loop past the zbranch array, so the dump
    // ends after the summary line that shows the bad value.
    if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
        return;
    pr_err("zbranches:\n");
    for (int n = 0; n < znode->child_cnt; n++) {
        zbr = &znode->zbranch[n];
        // Above level 0 a branch leads to another znode; at level 0 it leads to a leaf node, so
        // the cached leaf pointer is printed instead.
        if (znode->level > 0)
            pr_err("\t%d: znode %p LEB %d:%d len %d key %s\n", n, static_cast<const void*>(zbr->znode), zbr->lnum,
                   zbr->offs, zbr->len, dbg_snprintf_key(c, &zbr->key, key_buf, DBG_KEY_BUF_LEN));
        else
            pr_err("\t%d: LNC %p LEB %d:%d len %d key %s\n", n, zbr->leaf, zbr->lnum, zbr->offs, zbr->len,
                   dbg_snprintf_key(c, &zbr->key, key_buf, DBG_KEY_BUF_LEN));
    }
}

// Walks the znodes that are in memory, level by level from the root. It takes no lock on the tree,
// so the caller must keep the tree from changing while the walk follows its pointers.
void ubifs_dump_tnc(ubifs_info* c)
{
    pr_err("\n");
    pr_err("(pid %d) start dumping TNC tree\n", ubifs_pid());
    if (!c->zroot.znode) {
        pr_err("empty TNC tree in memory\n");
    } else {
        // A null previous znode asks for the first one in level order; each later call passes the
        // znode just dumped to get its successor.
        ubifs_znode* znode = ubifs_tnc_levelorder_next(c, c->zroot.znode, nullptr);
        int level = znode->level;
        pr_err("== Level %d ==\n", level);
        while (znode) {
            // Level order keeps znodes of one level together, so a heading is needed just where
            // the level changes.
            if (level != znode->level) {
                level = znode->level;
                pr_err("== Level %d ==\n", level);
            }
            ubifs_dump_znode(c, znode);
            znode = ubifs_tnc_levelorder_next(c, c->zroot.znode, znode);
        }
    }
    pr_err("(pid %d) finish dumping TNC tree\n", ubifs_pid());
}

// Prints the VFS inode fields and the UBIFS ones beside them, then, for a directory, its entries
// as found through the TNC. The listing may reschedule and frees memory as it goes, so no spinlock
// may be held.
void ubifs_dump_inode(ubifs_info* c, const inode* ino)
{
    const ubifs_inode* ui = ubifs_inode_of(ino);
    pr_err("Dump in-memory inode:\n");
    pr_err("\tinode          %lu\n", ino->i_ino);
    pr_err("\tsize           %llu\n", (unsigned long long)ino->i_size);
    pr_err("\tnlink          %u\n", ino->i_nlink);
    pr_err("\tuid            %u\n", unsigned(ino->i_uid));
    pr_err("\tgid            %u\n", unsigned(ino->i_gid));
    pr_err("\tatime          %u.%u\n", unsigned(ino->i_atime.tv_sec), unsigned(ino->i_atime.tv_nsec));
    pr_err("\tmtime          %u.%u\n", unsigned(ino->i_mtime.tv_sec), unsigned(ino->i_mtime.tv_nsec));
    pr_err("\tctime          %u.%u\n", unsigned(ino->i_ctime.tv_sec), unsigned(ino->i_ctime.tv_nsec));
    pr_err("\tcreat_sqnum    %llu\n", ui->creat_sqnum);
    pr_err("\txattr_size     %u\n", ui->xattr_size);
    pr_err("\txattr_cnt      %u\n", ui->xattr_cnt);
    pr_err("\txattr_names    %u\n", ui->xattr_names);
    pr_err("\tdirty          %u\n", unsigned(ui->dirty));
    pr_err("\txattr          %u\n", unsigned(ui->xattr));
    pr_err("\tbulk_read      %u\n", unsigned(ui->bulk_read));
    pr_err("\tsynced_i_size  %llu\n", (unsigned long long)ui->synced_i_size);
    pr_err("\tui_size        %llu\n", (unsigned long long)ui->ui_size);
    pr_err("\tflags          %d\n", ui->flags);
    pr_err("\tcompr_type     %d\n", int(ui->compr_type));
    pr_err("\tlast_page_read %lu\n", (unsigned long)ui->last_page_read);
    pr_err("\tread_in_a_row  %lu\n", (unsigned long)ui->read_in_a_row);
    pr_err("\tdata_len       %d\n", ui->data_len);
    if (!S_ISDIR(ino->i_mode))
        return;
    pr_err("List of directory entries:\n");
    // The entry lookups below go through the TNC, so tnc_mutex must not be held on entry.
    ubifs_assert(c, !mutex_is_locked(&c->tnc_mutex));
    ubifs_key key;
    // Starts at hash 0 with no name, which sorts before the directory's entries. Each later lookup
    // continues from the key and name of the entry just printed; the name is needed because
    // different names can share one hash.
    dent_key_init_hash(&key, ino->i_ino, 0);
    entry_name nm = {nullptr, 0};
    ubifs_dent_node* prev = nullptr;
    // Numbering starts at 2, so a directory with three stored entries lists them as 2, 3 and 4.
    int count = 2;
    for (;;) {
        ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            // -ENOENT is the normal end of the search, so just the other errors are reported.
            if (PTR_ERR(dent) != -ENOENT)
                pr_err("error %ld\n", PTR_ERR(dent));
            break;
        }
        key_read(c, dent->key, &key);
        // The search is not confined to one directory: past the last entry it can return a key of
        // another inode or type. That ends the listing, and this dent is freed here because prev
        // does not refer to it yet.
        if (key_inum(&key) != ino->i_ino || key_type(&key) != UBIFS_DENT_KEY) {
            kfree(dent);
            break;
        }
        pr_err("\t%d: inode %llu, type %s, len %d\n", count++, (unsigned long long)le64_to_cpu(dent->inum),
               get_dent_type(dent->type), le16_to_cpu(dent->nlen));
        // nm points into dent instead of copying the name, so dent has to live until the next
        // lookup has used it. The previous entry is therefore freed only after nm has moved on; on
        // the first pass prev is null and kfree does nothing.
        nm = {reinterpret_cast<const char*>(dent->name), le16_to_cpu(dent->nlen)};
        kfree(prev);
        prev = dent;
        cond_resched();
    }
    // Frees the last entry printed, which the loop kept alive for nm. For an empty directory prev
    // is still null.
    kfree(prev);
}

}  // namespace orvek
