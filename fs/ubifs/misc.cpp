// UBIFS messages and assertions, the two name hashes, the node CRC, keys in
// their on-flash form, and the per-mount table of node lengths.
#include <orvek/crc.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/stacktrace.h>

#include "flash.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

int ubi_num_of(const ubifs_info* c) { return c ? c->vi.ubi_num : 0; }
int vol_id_of(const ubifs_info* c) { return c ? c->vi.vol_id : 0; }

}  // namespace

void ubifs_msg_print(const ubifs_info* c, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_notice("UBIFS (ubi%d:%d): %pV\n", ubi_num_of(c), vol_id_of(c), &vaf);
    va_end(args);
}

void ubifs_err_print(const ubifs_info* c, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_err("UBIFS error (ubi%d:%d pid %d): %s: %pV\n", ubi_num_of(c), vol_id_of(c), ubifs_pid(), func, &vaf);
    va_end(args);
}

void ubifs_warn_print(const ubifs_info* c, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_warn("UBIFS warning (ubi%d:%d pid %d): %s: %pV\n", ubi_num_of(c), vol_id_of(c), ubifs_pid(), func, &vaf);
    va_end(args);
}

void ubifs_assert_failed(ubifs_info* c, const char* expr, const char* file, int line)
{
    ubifs_err(c, "UBIFS assert failed: %s, in %s:%u", expr, file, unsigned(line));
    switch (c->assert_action) {
    case ASSACT_RO:
        ubifs_ro_mode(c, -EINVAL);
        break;
    case ASSACT_PANIC:
        BUG();
        break;
    default:
        dump_stack();
        break;
    }
}

const char* ubifs_assert_action_name(const ubifs_info* c)
{
    switch (c->assert_action) {
    case ASSACT_RO:
        return "read-only";
    case ASSACT_PANIC:
        return "panic";
    default:
        return "report";
    }
}

u32 ubifs_r5_hash(const char* s, int len)
{
    u32 a = 0;
    for (int i = 0; i < len; i++) {
        s32 b = static_cast<signed char>(s[i]);
        a += u32(b) << 4;
        a += u32(b >> 4);
        a *= 11;
    }
    a &= UBIFS_S_KEY_HASH_MASK;
    if (a <= 2)
        a += 3;
    return a;
}

// The first four bytes of the name as a word in the CPU's byte order: on
// the board the first byte is the most significant. The host test platform
// is little-endian, so the word is built from the bytes explicitly in the
// board's order to keep keys the same on both.
u32 ubifs_test_hash(const char* s, int len)
{
    u8 b[4] = {};
    for (int i = 0; i < len && i < 4; i++)
        b[i] = u8(s[i]);
    u32 a = get_unaligned_be32(b) & UBIFS_S_KEY_HASH_MASK;
    if (a <= 2)
        a += 3;
    return a;
}

u32 ubifs_node_crc(const void* node, int len)
{
    return crc32_le(UBIFS_CRC32_INIT, static_cast<const u8*>(node) + 8, size_t(len - 8));
}

void key_read(const ubifs_info*, const void* from, ubifs_key* key)
{
    key->u32_[0] = get_unaligned_le32(from);
    key->u32_[1] = get_unaligned_le32(static_cast<const u8*>(from) + 4);
}

void key_write_idx(const ubifs_info*, const ubifs_key* key, void* to)
{
    auto p = static_cast<u8*>(to);
    put_unaligned_le32(key->u32_[0], p);
    put_unaligned_le32(key->u32_[1], p + 4);
}

void key_write(const ubifs_info* c, const ubifs_key* key, void* to)
{
    key_write_idx(c, key, to);
    memset(static_cast<u8*>(to) + UBIFS_SK_LEN, 0, UBIFS_MAX_KEY_LEN - UBIFS_SK_LEN);
}

void ubifs_init_node_sizes(ubifs_info* c)
{
    auto fixed = [c](int type, int len) { c->ranges_min[type] = c->ranges_max[type] = len; };
    auto range = [c](int type, int lo, int hi) {
        c->ranges_min[type] = lo;
        c->ranges_max[type] = hi;
    };
    range(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ);
    range(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ);
    range(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ);
    range(UBIFS_XENT_NODE, UBIFS_XENT_NODE_SZ, UBIFS_MAX_XENT_NODE_SZ);
    fixed(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ);
    fixed(UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ);
    fixed(UBIFS_SB_NODE, UBIFS_SB_NODE_SZ);
    fixed(UBIFS_MST_NODE, UBIFS_MST_NODE_SZ);
    fixed(UBIFS_REF_NODE, UBIFS_REF_NODE_SZ);
    fixed(UBIFS_CS_NODE, UBIFS_CS_NODE_SZ);
    range(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 8, c->leb_size);
    range(UBIFS_AUTH_NODE, UBIFS_AUTH_NODE_SZ, UBIFS_AUTH_NODE_SZ + UBIFS_MAX_HMAC_LEN);
    range(UBIFS_SIG_NODE, UBIFS_SIG_NODE_SZ, c->leb_size - UBIFS_SB_NODE_SZ);
    // Until the superblock gives the fan-out, an index node is 40 bytes (the
    // fixed part and one branch's position); afterwards one to `fanout`
    // branches.
    if (c->fanout >= UBIFS_MIN_FANOUT) {
        // The node lengths are exact; the sizes kept for space accounting
        // are rounded up to 8 as nodes are on flash.
        range(UBIFS_IDX_NODE, ubifs_idx_node_sz(1), ubifs_idx_node_sz(c->fanout));
        c->min_idx_node_sz = ubifs_align(ubifs_idx_node_sz(1), 8);
        c->max_idx_node_sz = ubifs_align(ubifs_idx_node_sz(c->fanout), 8);
        c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    } else {
        fixed(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ);
    }
    if (c->min_io_size > 0) {
        c->ref_node_alsz = ubifs_align(UBIFS_REF_NODE_SZ, c->min_io_size);
        c->mst_node_alsz = ubifs_align(UBIFS_MST_NODE_SZ, c->min_io_size);
        // A LEB with less free plus dirty space than the largest node is dark;
        // one with less than the smallest node is dead.
        c->dark_wm = ubifs_align(UBIFS_MAX_NODE_SZ, c->min_io_size);
        c->dead_wm = ubifs_align(UBIFS_DATA_NODE_SZ + 8, c->min_io_size);
        c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    }
}

}  // namespace orvek
