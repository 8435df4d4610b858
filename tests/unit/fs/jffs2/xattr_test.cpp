// Extended attributes and POSIX ACLs of JFFS2 mounted on a NOR chip: shared
// datums, references and dead references, replacing and removing values,
// the errors of the calls, listing by name space and privilege, corrupt
// datums, the memory reclaim, the duplicate check after an interrupted
// replacement, collection of attribute nodes, and the ACL encoding, mode
// updates, default ACLs and their inheritance, all seen again after a
// remount.
#include <orvek/capability.h>
#include <orvek/posix_acl.h>
#include <orvek/xattr.h>

#include "jffs2_support.h"
#include "support/as_caller.h"
#include "vfs_support.h"

namespace {

using namespace jffs2_vfs_test;
using jffs2_test::console_capture;

using jffs2_test::ES;
// The tests share this one mount point, so a test has to leave it unmounted for the next.
const std::string XATTR_MNT = "/mnt/jffs2x";

// A flash device with JFFS2 mounted on it for the life of the object. `up` tells the destructor
// whether there is still something to unmount, so a test that unmounts by hand must clear it, and
// must set it again through mount().
struct x_fs {
    flash_dev dev;
    bool up = false;

    explicit x_fs(const std::string& name, u32 blocks = 12, u32 es = ES, bool nand = false)
        : dev(name, blocks, es, nand)
    {
        EXPECT_TRUE(dev.registered);
        EXPECT_EQ(mount(), 0);
    }
    ~x_fs()
    {
        if (up)
            umount_at(XATTR_MNT);
    }
    int mount()
    {
        int err = mount_at("mtd:" + std::string(dev.chip.mtd.name), XATTR_MNT, "jffs2", "");
        up = err == 0;
        // With the background thread stopped, collection runs just when a test calls for it, and
        // the block lists and counters a test looks at do not change under it.
        if (up)
            jffs2_stop_garbage_collect_thread(c());
        return err;
    }
    void remount()
    {
        ASSERT_EQ(umount_at(XATTR_MNT), 0);
        // Cleared between the two steps, so that a mount that fails does not lead the destructor
        // to unmount again. An ASSERT in here ends this function, not the calling test.
        up = false;
        ASSERT_EQ(mount(), 0);
    }
    // Finds the superblock data through the mount point, or gives nullptr when the lookup fails.
    // The pointer lives as long as the mount: after a remount it has to be fetched again.
    jffs2_sb_info* c()
    {
        orvek::path p;
        if (kern_path(XATTR_MNT.c_str(), 0, &p))
            return nullptr;
        jffs2_sb_info* s = JFFS2_SB_INFO(p.dentry->d_sb);
        // The path was needed just for the lookup. Keeping it would hold the mount busy.
        path_put(&p);
        return s;
    }
};

// The xattr calls by path.
struct at_path {
    // Holds a reference on the path from construction to destruction, if `err` is 0. That
    // reference keeps the mount busy, so an object of this type must be gone before the file
    // system is unmounted; many tests open an inner scope for it. A copy would drop the reference
    // twice.
    orvek::path p{};
    int err;
    explicit at_path(const std::string& path) { err = kern_path(path.c_str(), 0, &p); }
    ~at_path()
    {
        if (!err)
            path_put(&p);
    }
    dentry* d() { return p.dentry; }
    inode* i() { return d_inode(p.dentry); }
};

// Returns the error of the lookup or the result of the call, so that a test can compare either
// with one expected number. The value goes in by length and may contain zero bytes.
int set_x(const std::string& path, const std::string& name, const std::string& value, int flags = 0)
{
    at_path a(path);
    if (a.err)
        return a.err;
    return vfs_setxattr(&nop_mnt_idmap, a.d(), name.c_str(), value.data(), value.size(), flags);
}

int remove_x(const std::string& path, const std::string& name)
{
    at_path a(path);
    if (a.err)
        return a.err;
    return vfs_removexattr(&nop_mnt_idmap, a.d(), name.c_str());
}

// The value, or "<error>".
std::string get_x(const std::string& path, const std::string& name)
{
    at_path a(path);
    if (a.err)
        return "<" + std::to_string(a.err) + ">";
    // Larger than the longest value the format can hold, 65535 bytes, so a read never fails for
    // lack of room. A missing attribute comes back as "<-61>", which is -ENODATA.
    std::vector<char> buf(70000);
    ssize_t n = vfs_getxattr(&nop_mnt_idmap, a.d(), name.c_str(), buf.data(), buf.size());
    if (n < 0)
        return "<" + std::to_string(n) + ">";
    return std::string(buf.data(), size_t(n));
}

std::vector<std::string> list_x(const std::string& path)
{
    at_path a(path);
    std::vector<std::string> out;
    if (a.err)
        return {"<" + std::to_string(a.err) + ">"};
    char buf[4096];
    ssize_t n = vfs_listxattr(a.d(), buf, sizeof(buf));
    if (n < 0)
        return {"<" + std::to_string(n) + ">"};
    // The list is a run of names that each end in a zero byte, and n counts those bytes too.
    // "user.u" takes 7 bytes, so the next name starts at 7.
    for (ssize_t at = 0; at < n; at += ssize_t(strlen(buf + at)) + 1)
        out.push_back(buf + at);
    // The order of the names depends on how the references are chained; sorting makes the result
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Gathers the datums from all buckets of the index, which hold what is in memory rather than what
// is on flash.
std::vector<jffs2_xattr_datum*> loaded_datums(jffs2_sb_info* c)
{
    std::vector<jffs2_xattr_datum*> v;
    for (int i = 0; i < XATTRINDEX_HASHSIZE; i++) {
        jffs2_xattr_datum* xd;
        list_for_each_entry(xd, &c->xattrindex[i], xindex) v.push_back(xd);
    }
    return v;
}

// Counts the entries of a circular list; the head is not one of them, so an empty list gives 0.
size_t list_length(list_head* h)
{
    size_t n = 0;
    for (list_head* p = h->next; p != h; p = p->next)
        n++;
    return n;
}

TEST(jffs2_xattr, identical_pairs_share_one_datum)
{
    x_fs fs("jffs2xshare");
    jffs2_sb_info* c = fs.c();
    ASSERT_EQ(write_at(XATTR_MNT + "/a", 0, "a"), 0);
    ASSERT_EQ(write_at(XATTR_MNT + "/b", 0, "b"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/a", "user.color", "blue"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/b", "user.color", "blue"), 0);
    {
        at_path a(XATTR_MNT + "/a"), b(XATTR_MNT + "/b");
        jffs2_xattr_ref* ra = JFFS2_INODE_INFO(a.i())->inocache->xref;
        jffs2_xattr_ref* rb = JFFS2_INODE_INFO(b.i())->inocache->xref;
        ASSERT_TRUE(ra && rb);
        // Each file has a reference of its own, so that it can drop the attribute without touching
        // the other's.
        EXPECT_NE(ra, rb);
        EXPECT_EQ(ra->xd, rb->xd);  // one datum node, two reference nodes
        EXPECT_EQ(atomic_read(&ra->xd->refcnt), 2);
        EXPECT_EQ(loaded_datums(c).size(), 1u);
    }
    // Removing it from one file writes a dead reference and leaves the
    // other's value.
    ASSERT_EQ(remove_x(XATTR_MNT + "/a", "user.color"), 0);
    ASSERT_NE(c->xref_dead_list, nullptr);
    jffs2_raw_xref rr;
    // Reads the reference node straight from the chip to show that the removal reached the flash.
    // ref_offset strips the state bits that share the word with the offset.
    std::memcpy(&rr, &fs.dev.chip.data[ref_offset(c->xref_dead_list->node)], sizeof(rr));
    EXPECT_EQ(je16_to_cpu(rr.nodetype), JFFS2_NODETYPE_XREF);
    // An odd sequence number marks the reference as deleted. Without such a node on flash, the
    // next mount would find the older live one and bring the attribute back.
    EXPECT_EQ(je32_to_cpu(rr.xseqno) & 1, 1u);
    EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.color"), "<-61>");
    EXPECT_EQ(get_x(XATTR_MNT + "/b", "user.color"), "blue");
    fs.remount();
    EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.color"), "<-61>");
    EXPECT_EQ(get_x(XATTR_MNT + "/b", "user.color"), "blue");
    // The dump reads the raw chip, so the file system is taken down first and everything it holds
    // back is written. The flag keeps the destructor from unmounting a second time.
    ASSERT_EQ(umount_at(XATTR_MNT), 0);
    fs.up = false;
    EXPECT_EQ(jffs2dump_faults(fs.dev.chip.data), "");
}

TEST(jffs2_xattr, replacing_writes_a_new_datum_and_kills_the_old)
{
    x_fs fs("jffs2xrepl");
    jffs2_sb_info* c = fs.c();
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.k", "first value"), 0);
    jffs2_xattr_datum* old;
    {
        at_path a(XATTR_MNT + "/f");
        // Kept past the replacement to be compared with the new datum. It can still be read then,
        // because a datum that dies moves to xattr_dead_list and is not freed at once.
        old = JFFS2_INODE_INFO(a.i())->inocache->xref->xd;
    }
    size_t dead_before = list_length(&c->xattr_dead_list);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.k", "second", XATTR_REPLACE), 0);
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.k"), "second");
    {
        at_path a(XATTR_MNT + "/f");
        jffs2_xattr_ref* r = JFFS2_INODE_INFO(a.i())->inocache->xref;
        ASSERT_NE(r, nullptr);
        // The chain has a single entry: the replaced reference has left it, not just been hidden
        // by the new one.
        EXPECT_EQ(r->next, nullptr);
        EXPECT_NE(r->xd, old);
    }
    EXPECT_EQ(list_length(&c->xattr_dead_list), dead_before + 1);
    EXPECT_TRUE(old->flags & JFFS2_XFLAGS_DEAD);
    fs.remount();
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.k"), "second");
    EXPECT_EQ(list_x(XATTR_MNT + "/f"), std::vector<std::string>{"user.k"});
}

TEST(jffs2_xattr, call_errors)
{
    x_fs fs("jffs2xerr");
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.v", "0123456789"), 0);
    // Declared after the file system and so destroyed before it, which releases the path ahead of
    // the unmount.
    at_path a(XATTR_MNT + "/f");
    char small[4];
    // A 4-byte buffer for a 10-byte value is an error, not a cut value. With no buffer and size 0
    // the same call reports the length, 10.
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, a.d(), "user.v", small, sizeof(small)), -ERANGE);
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, a.d(), "user.v", nullptr, 0), 10);
    struct {
        const char* what;
        std::string name, value;
        int flags;
        bool remove;
        int result;
    } cases[] = {
        {"create-only on an existing name", "user.v", "x", XATTR_CREATE, false, -EEXIST},
        {"replace-only on a missing name", "user.none", "x", XATTR_REPLACE, false, -ENODATA},
        {"removal of a missing name", "user.none", "", 0, true, -ENODATA},
        {"larger than a block", "user.big", std::string(ES, 'b'), 0, false, -ERANGE},
        // Head, "big", its zero byte and the value one byte past the block
        // less its cleanmarker.
        {"just over a block with the head", "user.big", std::string(ES - 12 - 36 + 1, 'b'), 0, false, -ERANGE},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        int r = k.remove ? remove_x(XATTR_MNT + "/f", k.name) : set_x(XATTR_MNT + "/f", k.name, k.value, k.flags);
        EXPECT_EQ(r, k.result);
    }
    // The refused calls must not have changed the existing value, nor left part of the new one
    // behind.
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.v"), "0123456789");
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.big"), "<-61>");
}

// The value length field has 16 bits: on blocks large enough for it, a
// 65536-byte value is refused instead of being written unreadable.
TEST(jffs2_xattr, value_length_bound_on_large_blocks)
{
    // Blocks of 0x20000 bytes are 131072 long, so the block size does not get in the way and the
    // length field sets the limit. 65536 would be stored as 0 in 16 bits.
    x_fs fs("jffs2xlong", 8, 0x20000);
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    EXPECT_EQ(set_x(XATTR_MNT + "/f", "user.l", std::string(65536, 'L')), -ERANGE);
    std::string max(65535, 'M');
    // One odd byte near the start, so that a shifted value does not pass for the right one.
    max[100] = 'x';
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.l", max), 0);
    fs.remount();
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both 65535-byte strings.
    // The value is read after a remount and so comes from flash.
    EXPECT_TRUE(get_x(XATTR_MNT + "/f", "user.l") == max);
}

TEST(jffs2_xattr, listing_by_name_space_and_privilege)
{
    x_fs fs("jffs2xlist");
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.u", "1"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "security.s", "2"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "trusted.t", "3"), 0);
    EXPECT_EQ(list_x(XATTR_MNT + "/f"), (std::vector<std::string>{"security.s", "trusted.t", "user.u"}));
    {
        // Ids of 0 alone are not enough to see trusted names: listing them takes a capability. The
        // earlier privileges come back at the end of the scope.
        test_support::as_caller plain(0, 0, 0);
        EXPECT_EQ(list_x(XATTR_MNT + "/f"), (std::vector<std::string>{"security.s", "user.u"}));
    }
    {
        // A buffer too small for the list.
        at_path a(XATTR_MNT + "/f");
        char buf[12];
        EXPECT_EQ(vfs_listxattr(a.d(), buf, sizeof(buf)), -ERANGE);
        // The three names have 6, 10 and 9 characters and a zero byte each, 28 bytes in all. That
        // is why the 12-byte buffer above is refused.
        EXPECT_EQ(vfs_listxattr(a.d(), nullptr, 0),
                  ssize_t(strlen("user.u") + strlen("security.s") + strlen("trusted.t") + 3));
    }
    fs.remount();
    EXPECT_EQ(list_x(XATTR_MNT + "/f"), (std::vector<std::string>{"security.s", "trusted.t", "user.u"}));
}

// Makes `jeb` the block being collected (closing it first when it is being
// written) and runs passes until it is erased.
void collect_until_erased(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    {
        // The two locks guard the block lists and the counters changed here, the mutex being taken
        // before the spinlock. Both are released at the end of the scope, before the passes, which
        // take them themselves.
        mutex_guard a(&c->alloc_sem);
        spin_guard g(&c->erase_completion_lock);
        if (c->nextblock == jeb)
            jffs2_close_nextblock(c, jeb);
        // Closing files the block on a list, so it is taken off after that and not before. The
        // collector's block belongs to no list.
        list_del(&jeb->list);
        c->gcblock = jeb;
        jeb->gc_node = jeb->first_node;
        // The collector treats wasted space as dirty. Moving it in the block and in the totals
        // alike keeps the accounting in balance: 100 wasted bytes become 100 dirty ones and the
        // sum stays the same.
        jeb->dirty_size += jeb->wasted_size;
        c->dirty_size += jeb->wasted_size;
        c->wasted_size -= jeb->wasted_size;
        jeb->wasted_size = 0;
    }
    // Goes on after the collector has left the block until the pending erase is done too. The
    // limit on passes ends a collection that makes no progress without reporting it, so callers
    // check afterwards that gcblock has moved on.
    for (int i = 0; i < 300 && (c->gcblock == jeb || !list_empty(&c->erase_pending_list)); i++)
        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
}

TEST(jffs2_xattr, datum_rewrite_cut_short_keeps_the_older_copy)
{
    // A power loss while the collector rewrites a datum leaves a newer node
    // whose head checks and whose data does not; the older node still holds
    // the attribute and is used in its place.
    x_fs fs("jffs2xtorn");
    ASSERT_EQ(write_at(XATTR_MNT + "/a", 0, "data"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/a", "user.kept", "the value that stays"), 0);
    ASSERT_EQ(umount_at(XATTR_MNT), 0);
    fs.up = false;

    std::vector<u8>& img = fs.dev.chip.data;
    size_t at = 0;
    // Nodes start on 4-byte boundaries, so that is the step. The search stops at the first datum
    // node, and just one attribute was written.
    for (; at + sizeof(jffs2_raw_xattr) < img.size(); at += 4) {
        jffs2_node_header h;
        std::memcpy(&h, &img[at], sizeof(h));
        if (je16_to_cpu(h.magic) == JFFS2_MAGIC_BITMASK && je16_to_cpu(h.nodetype) == JFFS2_NODETYPE_XATTR)
            break;
    }
    ASSERT_LT(at + sizeof(jffs2_raw_xattr), img.size());
    jffs2_raw_xattr rx;
    std::memcpy(&rx, &img[at], sizeof(rx));
    u32 totlen = je32_to_cpu(rx.totlen);
    // The first erased run after the datum is where the next node went.
    size_t to = at + PAD(totlen);
    while (to < img.size() && !std::all_of(&img[to], &img[to] + 64, [](u8 b) { return b == 0xff; }))
        to += 4;
    // The torn copy must lie in the same block as the whole one, since the test collects that
    // block and wants the collector to meet both.
    ASSERT_EQ(to / ES, at / ES);
    rx.version = cpu_to_je32(je32_to_cpu(rx.version) + 1);
    // The head's checksum covers all of the head but the checksum itself, its last 4 bytes. It is
    // redone after the version change; otherwise the mount would reject the node at once and the
    // case would not arise.
    rx.node_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(&rx), sizeof(rx) - 4));
    std::memcpy(&img[to], &rx, sizeof(rx));
    // The data is "kept", a zero byte and 20 bytes of value, 25 in all. Just the name arrives and
    // the rest stays erased, so the data checksum copied with the head no longer matches.
    std::memcpy(&img[to + sizeof(rx)], &img[at + sizeof(rx)], 4);  // the rest of the data never landed

    // Both rounds start from this copy, because collecting and remounting in the first one change
    // the chip.
    const std::vector<u8> torn = img;

    // Read first, then its block collected; or collected before any read,
    // the collector reaching the older node while the datum is not loaded.
    for (bool read_first : {true, false}) {
        SCOPED_TRACE(read_first ? "read, then collected" : "collected unread");
        fs.dev.chip.load_image(torn);
        ASSERT_EQ(fs.mount(), 0);
        if (read_first) {
            EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.kept"), "the value that stays");
        }
        jffs2_sb_info* c = fs.c();
        jffs2_eraseblock* jeb = &c->blocks[at / ES];
        collect_until_erased(c, jeb);
        EXPECT_NE(c->gcblock, jeb);
        EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.kept"), "the value that stays");
        // The reads before this could be served from memory. After a remount the value has to come
        // from the node that the collector wrote.
        fs.remount();
        EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.kept"), "the value that stays");
        ASSERT_EQ(umount_at(XATTR_MNT), 0);
        fs.up = false;
    }
}

TEST(jffs2_xattr, corrupt_datum_disappears_at_next_access)
{
    x_fs fs("jffs2xbad");
    jffs2_sb_info* c = fs.c();
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.bad", "spoiled"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.good", "kept"), 0);
    u32 at;
    {
        at_path a(XATTR_MNT + "/f");
        jffs2_xattr_ref* r = JFFS2_INODE_INFO(a.i())->inocache->xref;
        // Stored names lack the "user." prefix, so the search is for "bad".
        while (r && std::string(r->xd->xname) != "bad")
            r = r->next;
        ASSERT_NE(r, nullptr);
        at = ref_offset(r->xd->node);
    }
    ASSERT_EQ(umount_at(XATTR_MNT), 0);
    fs.up = false;
    // The data starts with "bad" and its zero byte, so offset 4 is the first letter of the value
    // and 's' turns into 'S'. The head is untouched and still checks, so the damage goes unnoticed
    // until the data is read.
    fs.dev.chip.data[at + sizeof(jffs2_raw_xattr) + 4] ^= 0x20;  // in the value
    ASSERT_EQ(fs.mount(), 0);
    console_capture log;
    // This read has to come first: it finds the bad checksum, reports it once and drops the
    // attribute. The listing below then no longer shows the name.
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.bad"), "<-61>");
    EXPECT_EQ(log.count("node CRC failed (JFFS2_NODETYPE_XATTR)"), 1u) << jffs2_test::log_text;
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.good"), "kept");
    EXPECT_EQ(list_x(XATTR_MNT + "/f"), std::vector<std::string>{"user.good"});
    (void)c;
}

TEST(jffs2_xattr, loaded_datums_are_reclaimed_above_the_threshold)
{
    x_fs fs("jffs2xmem", 16);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 60; i++) {
        // Sixty attributes over 6 files make 10 per file. With about 1000 bytes each they need
        // some 60000 bytes, well above the threshold, so reading them all forces the reclaim to
        // run.
        std::string file = XATTR_MNT + "/f" + std::to_string(i % 6);
        if (i < 6) {
            ASSERT_EQ(write_at(file, 0, "x"), 0);
        }
        std::string value(1000, char('A' + i % 26));
        value += std::to_string(i);
        ASSERT_EQ(set_x(file, "user.n" + std::to_string(i), value), 0);
        want[file + "|user.n" + std::to_string(i)] = value;
    }
    jffs2_sb_info* c = fs.c();
    EXPECT_EQ(c->xdatum_mem_threshold, 32768u);
    fs.remount();
    // The old pointer belonged to the mount that has gone. In the new one no datum has been loaded
    // yet, so usage starts at 0 and grows with the reads below.
    c = fs.c();
    EXPECT_EQ(c->xdatum_mem_usage, 0u);
    console_capture log;
    for (auto& [key, value] : want) {
        // A key is the file and the attribute name joined by a bar, which occurs in neither.
        size_t bar = key.find('|');
        EXPECT_EQ(get_x(key.substr(0, bar), key.substr(bar + 1)), value);
        // At most the threshold plus what the last load brought in.
        EXPECT_LE(c->xdatum_mem_usage, 32768u + 10u * 1010u);
    }
    EXPECT_GE(log.count("xdatum_mem_usage from"), 1u);
    // A pass frees only datums not used since the pass before (the others
    // lose that mark); once it can, it stops at 4/5 of its usage at entry.
    std::string text = jffs2_test::log_text;
    int reached = 0;
    // Takes the figures of each pass from the log: usage at entry, usage at the end, and bytes
    // freed, which must be their difference.
    for (size_t p = text.find("xdatum_mem_usage from "); p != std::string::npos;
         p = text.find("xdatum_mem_usage from ", p + 1)) {
        unsigned before = 0, after = 0, freed = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + p, "xdatum_mem_usage from %u byte to %u byte (%u", &before, &after,
                              &freed),
                  3);
        EXPECT_EQ(before - after, freed);
        // A pass that enters at 33000 bytes aims for 26400. Datums stay below 1010 bytes, so one
        // that stops as soon as it gets there ends above 25390. Passes that fell short are
        // skipped, since they may have had too few unused datums to free.
        if (after <= before * 4 / 5) {
            reached++;
            EXPECT_GT(after + 1010, before * 4 / 5);  // no further than needed
        }
    }
    EXPECT_GE(reached, 1);
}

// A replacement cut after its new reference reached the flash leaves two
// live references of one name: the mount keeps the newer one.
TEST(jffs2_xattr, duplicate_references_keep_the_newest)
{
    x_fs fs("jffs2xdup");
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.d", "old"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.d", "new"), 0);
    // The old reference is dead in memory only: on flash both are live.
    fs.remount();
    // Looked up after the remount, so the chain counted below is the one the mount built from
    // flash.
    at_path a(XATTR_MNT + "/f");
    jffs2_inode_cache* ic = JFFS2_INODE_INFO(a.i())->inocache;
    int live = 0;
    for (jffs2_xattr_ref* r = ic->xref; r; r = r->next)
        live++;
    // Counted before any attribute call, because the mount leaves both references in place and the
    // first access sorts them out. The read that follows drops the older one.
    EXPECT_EQ(live, 2);
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.d"), "new");
    live = 0;
    for (jffs2_xattr_ref* r = ic->xref; r; r = r->next)
        live++;
    EXPECT_EQ(live, 1);
    EXPECT_EQ(list_x(XATTR_MNT + "/f"), std::vector<std::string>{"user.d"});
}

TEST(jffs2_xattr, attribute_nodes_are_collected)
{
    x_fs fs("jffs2xgc");
    jffs2_sb_info* c = fs.c();
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(write_at(XATTR_MNT + "/g", 0, "g"), 0);
    // Fills one block with the cases the collector has to tell apart: a datum shared by two files,
    // one that was removed with its dead reference, and one that was replaced.
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.a", "alpha"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/g", "user.a", "alpha"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/f", "user.b", "beta"), 0);
    ASSERT_EQ(remove_x(XATTR_MNT + "/f", "user.b"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/g", "user.c", "gamma"), 0);
    ASSERT_EQ(set_x(XATTR_MNT + "/g", "user.c", "delta"), 0);
    jffs2_eraseblock* jeb = c->nextblock;
    {
        mutex_guard a(&c->alloc_sem);
        spin_guard g(&c->erase_completion_lock);
        // The block is the one being written, so it is closed without asking; the rest of the
        // setup makes it the collector's block, with its wasted space counted as dirty.
        jffs2_close_nextblock(c, jeb);
        list_del(&jeb->list);
        c->gcblock = jeb;
        jeb->gc_node = jeb->first_node;
        jeb->dirty_size += jeb->wasted_size;
        c->dirty_size += jeb->wasted_size;
        c->wasted_size -= jeb->wasted_size;
        jeb->wasted_size = 0;
    }
    for (int i = 0; i < 200 && (c->gcblock == jeb || !list_empty(&c->erase_pending_list)); i++)
        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0);
    EXPECT_NE(c->gcblock, jeb);
    {
        // The counters are compared under the mutex, so that no writer or collector can be
        // changing them meanwhile.
        mutex_guard a(&c->alloc_sem);
        jffs2_test::check_accounting(c);
    }
    // The dead reference whose only node was there is gone.
    for (jffs2_xattr_ref* r = c->xref_dead_list; r; r = r->next)
        EXPECT_NE(r->node, reinterpret_cast<node_ref*>(r));
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.a"), "alpha");
    EXPECT_EQ(get_x(XATTR_MNT + "/g", "user.c"), "delta");
    fs.remount();
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.a"), "alpha");
    EXPECT_EQ(get_x(XATTR_MNT + "/g", "user.a"), "alpha");
    // The removed attribute stays away after a remount: the collector may not give up a deletion
    // while an older live reference could still be found on flash.
    EXPECT_EQ(get_x(XATTR_MNT + "/f", "user.b"), "<-61>");
    EXPECT_EQ(get_x(XATTR_MNT + "/g", "user.c"), "delta");
}

// An image made by mkfs.jffs2 --with-xattr from a tree carrying attributes
// of every name space and both kinds of ACL.
TEST(jffs2_xattr, mkfs_image_gives_back_attributes_and_acls)
{
    jffs2_test::image img = jffs2_test::load_image("nor64_xattr_acl");
    // The device is used without x_fs, which mounts in its constructor: here the image has to be
    // on the chip before the first mount.
    flash_dev dev("jffs2ximg", 8);
    ASSERT_TRUE(dev.registered);
    dev.chip.load_image(img.bytes);
    // Rounds up to the first block the image does not reach. The blocks from there on get a
    // cleanmarker, so that the mount takes them as erased and ready for writing.
    for (size_t b = (img.bytes.size() + ES - 1) / ES; b < 8; b++)
        std::memcpy(&dev.chip.data[b * ES], jffs2_test::cleanmarker().data(), 12);
    // The second round sees the image after the first has mounted it, written to it and unmounted
    // it.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mount_at("mtd:jffs2ximg", XATTR_MNT, "jffs2", ""), 0);
        EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.one"), "1");
        EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.shared"), "same value");
        EXPECT_EQ(get_x(XATTR_MNT + "/b", "user.shared"), "same value");
        EXPECT_EQ(get_x(XATTR_MNT + "/b", "security.label"), "label");
        EXPECT_EQ(get_x(XATTR_MNT + "/a", "trusted.t"), "secret");
        EXPECT_TRUE(list_x(XATTR_MNT + "/a") ==
                    (std::vector<std::string>{"system.posix_acl_access", "trusted.t", "user.one", "user.shared"}));
        {
            // This scope ends before the unmount, so the paths are released in time.
            at_path a(XATTR_MNT + "/a"), b(XATTR_MNT + "/b");
            // Finds a datum by its stored name, which has no prefix: "user.shared" is looked up as
            // "shared". Gives nullptr when the chain ends without a match.
            auto find = [](jffs2_xattr_ref* r, const char* name) {
                while (r && std::string(r->xd->xname) != name)
                    r = r->next;
                return r ? r->xd : nullptr;
            };
            jffs2_xattr_datum* xa = find(JFFS2_INODE_INFO(a.i())->inocache->xref, "shared");
            EXPECT_NE(xa, nullptr);
            // The same datum for both files: the sharing recorded in the image is kept, not merely
            // two equal values.
            EXPECT_EQ(xa, find(JFFS2_INODE_INFO(b.i())->inocache->xref, "shared"));

            posix_acl* acl = vfs_get_acl(&nop_mnt_idmap, a.d(), XATTR_NAME_POSIX_ACL_ACCESS);
            ASSERT_FALSE(IS_ERR_OR_NULL(acl));
            ASSERT_EQ(acl->a_count, 5u);
            // ACL entries come in a fixed order: owner, named users, group, mask, other. With 5
            // entries the named user is therefore at index 1 and the mask at index 3.
            EXPECT_EQ(acl->a_entries[1].e_tag, ACL_USER);
            EXPECT_EQ(acl->a_entries[1].e_id, 1234u);
            EXPECT_EQ(acl->a_entries[1].e_perm, 6);
            EXPECT_EQ(acl->a_entries[3].e_tag, ACL_MASK);
            // The lookup hands out a reference, which the caller has to give back.
            posix_acl_release(acl);
            at_path d(XATTR_MNT + "/d");
            acl = vfs_get_acl(&nop_mnt_idmap, d.d(), XATTR_NAME_POSIX_ACL_DEFAULT);
            ASSERT_FALSE(IS_ERR_OR_NULL(acl));
            EXPECT_EQ(acl->a_count, 3u);
            EXPECT_EQ(acl->a_entries[0].e_perm, 7);
            posix_acl_release(acl);
        }
        // Something written through the mount, then looked at again.
        ASSERT_EQ(set_x(XATTR_MNT + "/b", "user.added", "later"), 0);
        ASSERT_EQ(umount_at(XATTR_MNT), 0);
    }
    EXPECT_EQ(jffs2dump_faults(dev.chip.data), "");
}

// The same calls on the NOR chip and on NAND, which writes through the page
// buffer: values set, shared, replaced and removed read back after a
// collection of the block holding them and after a remount.
TEST(jffs2_xattr, calls_on_nor_and_nand)
{
    struct {
        const char* what;
        u32 es;
        bool nand;
    } media[] = {{"NOR", ES, false}, {"NAND", 0x20000, true}};
    for (auto& m : media) {
        SCOPED_TRACE(m.what);
        x_fs fs(std::string("jffs2xm") + (m.nand ? "nand" : "nor"), 12, m.es, m.nand);
        ASSERT_TRUE(fs.up);
        ASSERT_EQ(write_at(XATTR_MNT + "/a", 0, std::string(5000, 'a')), 0);
        ASSERT_EQ(write_at(XATTR_MNT + "/b", 0, "b"), 0);
        ASSERT_EQ(set_x(XATTR_MNT + "/a", "user.s", "shared"), 0);
        ASSERT_EQ(set_x(XATTR_MNT + "/b", "user.s", "shared"), 0);
        ASSERT_EQ(set_x(XATTR_MNT + "/a", "user.r", "old"), 0);
        ASSERT_EQ(set_x(XATTR_MNT + "/a", "user.r", "new value"), 0);
        ASSERT_EQ(set_x(XATTR_MNT + "/b", "security.x", std::string(3000, 'x')), 0);
        ASSERT_EQ(set_x(XATTR_MNT + "/b", "user.gone", "soon"), 0);
        ASSERT_EQ(remove_x(XATTR_MNT + "/b", "user.gone"), 0);
        // Run three times: right after the calls, when NAND may still have data in its page
        // buffer, after the collection, and after the remount. It works by path alone, so it does
        // not depend on pointers from the earlier mount.
        auto check = [&] {
            EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.s"), "shared");
            EXPECT_EQ(get_x(XATTR_MNT + "/b", "user.s"), "shared");
            EXPECT_EQ(get_x(XATTR_MNT + "/a", "user.r"), "new value");
            EXPECT_EQ(get_x(XATTR_MNT + "/b", "security.x"), std::string(3000, 'x'));
            EXPECT_EQ(get_x(XATTR_MNT + "/b", "user.gone"), "<-61>");
            EXPECT_TRUE(list_x(XATTR_MNT + "/b") == (std::vector<std::string>{"security.x", "user.s"}));
        };
        check();
        jffs2_sb_info* c = fs.c();
        // The block being written holds the latest attribute nodes. It is closed by the helper,
        // which also has to bring out whatever is still buffered on NAND.
        jffs2_eraseblock* jeb = c->nextblock;
        collect_until_erased(c, jeb);
        EXPECT_NE(c->gcblock, jeb);
        check();
        fs.remount();
        check();
    }
}

// ---- ACLs -----------------------------------------------------------------------------------

posix_acl* make_acl(std::initializer_list<posix_acl_entry> entries)
{
    posix_acl* acl = posix_acl_alloc(int(entries.size()), GFP_KERNEL);
    unsigned i = 0;
    for (auto& e : entries)
        acl->a_entries[i++] = e;
    return acl;
}

// The size of the value as it lies on the medium, or a negative error such as -ENODATA. It asks
// below the ACL layer, where prefix 3 stands for the access ACL and 4 for the default one; the
// prefix says it all, so the name is empty.
int stored_size(const std::string& path, int xprefix)
{
    at_path a(path);
    return do_jffs2_getxattr(a.i(), xprefix, "", nullptr, 0);
}

TEST(jffs2_acl, encoding_sizes)
{
    x_fs fs("jffs2acl1");
    ASSERT_EQ(init_mkdir((XATTR_MNT + "/d").c_str(), 0755), 0);
    struct {
        const char* what;
        posix_acl* acl;
        int size;
    } cases[] = {
        {"owner, group, other", make_acl({{ACL_USER_OBJ, 7, ACL_UNDEFINED_ID}, {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID},
                                          {ACL_OTHER, 0, ACL_UNDEFINED_ID}}),
         16},
        {"with a mask and two named users",
         make_acl({{ACL_USER_OBJ, 7, ACL_UNDEFINED_ID}, {ACL_USER, 6, 1001}, {ACL_USER, 4, 1002},
                   {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID}, {ACL_MASK, 7, ACL_UNDEFINED_ID},
                   {ACL_OTHER, 0, ACL_UNDEFINED_ID}}),
         36},
    };
    // A version word of 4 bytes comes first. Entries without an ID take 4 bytes and named users 8,
    // so three plain entries give 4 + 12 = 16, and four plain with two named give 4 + 16 + 16 =
    // 36.
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        {
            // The path is released before the remount further down.
            at_path a(XATTR_MNT + "/d");
            ASSERT_EQ(vfs_set_acl(&nop_mnt_idmap, a.d(), XATTR_NAME_POSIX_ACL_DEFAULT, k.acl), 0);
        }
        EXPECT_EQ(stored_size(XATTR_MNT + "/d", 4), k.size);
        fs.remount();
        at_path b(XATTR_MNT + "/d");
        // Drops any ACL kept in memory for the inode, so that the next call has to decode the
        // stored bytes.
        forget_all_cached_acls(b.i());
        posix_acl* got = jffs2_get_acl(b.i(), ACL_TYPE_DEFAULT, false);
        ASSERT_FALSE(IS_ERR_OR_NULL(got));
        ASSERT_EQ(got->a_count, k.acl->a_count);
        for (unsigned i = 0; i < got->a_count; i++) {
            EXPECT_EQ(got->a_entries[i].e_tag, k.acl->a_entries[i].e_tag);
            EXPECT_EQ(got->a_entries[i].e_perm, k.acl->a_entries[i].e_perm);
            // Just named entries have an ID on the medium; for the others there is nothing to
            // compare.
            if (k.acl->a_entries[i].e_tag == ACL_USER) {
                EXPECT_EQ(got->a_entries[i].e_id, k.acl->a_entries[i].e_id);
            }
        }
        posix_acl_release(got);
        // The table's ACLs are needed until here for the comparison; setting one does not take
        // over the caller's reference.
        posix_acl_release(k.acl);
    }
    EXPECT_TRUE(list_x(XATTR_MNT + "/d") == std::vector<std::string>{"system.posix_acl_default"});
}

// Builds a stored ACL by hand: the version word, then a tag and a permission of 2 bytes each per
// entry, in the byte order of the medium. Entries with an ID cannot be expressed. Four entries
// give 4 + 16 = 20 bytes.
std::string acl_bytes(u32 version, std::initializer_list<std::pair<u16, u16>> short_entries)
{
    std::string s;
    auto put16 = [&](u16 v) {
        jint16_t j = cpu_to_je16(v);
        s.append(reinterpret_cast<const char*>(&j), 2);
    };
    jint32_t v = cpu_to_je32(version);
    s.append(reinterpret_cast<const char*>(&v), 4);
    for (auto [tag, perm] : short_entries) {
        put16(tag);
        put16(perm);
    }
    return s;
}

TEST(jffs2_acl, stored_values_decode_or_fail)
{
    x_fs fs("jffs2acl2");
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    std::pair<u16, u16> o{ACL_USER_OBJ, 6}, g{ACL_GROUP_OBJ, 4}, m{ACL_MASK, 4}, t{ACL_OTHER, 4};
    struct {
        const char* what;
        std::string value;
        int entries;  // -1: none; else the count
        long error;
    } cases[] = {
        {"four entries without ID", acl_bytes(1, {o, g, m, t}), 4, 0},
        {"24 bytes", acl_bytes(1, {o, g, m, t}) + std::string(4, '\0'), 0, -EINVAL},
        {"the version word only", acl_bytes(1, {}), -1, 0},
        {"another version", acl_bytes(2, {o, g, t}), 0, -EINVAL},
        {"an unknown tag", acl_bytes(1, {o, {0x40, 4}, t}), 0, -EINVAL},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        at_path a(XATTR_MNT + "/f");
        // Stores the bytes below the ACL layer, which would refuse or re-encode such values. The
        // direct jffs2_get_acl call that follows then decodes them instead of returning a cached
        // ACL.
        ASSERT_EQ(do_jffs2_setxattr(a.i(), 3, "", k.value.data(), k.value.size(), 0), 0);
        console_capture log;
        posix_acl* acl = jffs2_get_acl(a.i(), ACL_TYPE_ACCESS, false);
        if (k.error) {
            EXPECT_EQ(PTR_ERR(acl), k.error);
        } else if (k.entries < 0) {
            // A value without entries counts as no ACL and gives a null pointer, which is
            // different from an error.
            EXPECT_EQ(acl, nullptr);
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(acl));
            EXPECT_EQ(acl->a_count, unsigned(k.entries));
            posix_acl_release(acl);
        }
        if (std::string(k.what) == "another version") {
            EXPECT_EQ(log.count("jffs2_acl_from_medium: Invalid ACL version. (=2)"), 1u) << jffs2_test::log_text;
        }
    }
    at_path a(XATTR_MNT + "/f");
    // With the last argument true the caller may not sleep. Reading from flash can, so the call
    // declines and the lookup has to be repeated in the mode that allows it.
    EXPECT_EQ(PTR_ERR(jffs2_get_acl(a.i(), ACL_TYPE_ACCESS, true)), -ECHILD);
}

TEST(jffs2_acl, access_acl_that_the_mode_expresses_becomes_the_mode)
{
    x_fs fs("jffs2acl3");
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    // On the heap so that it can be deleted, and its hold on the mount released, before the
    // remount.
    auto* a = new at_path(XATTR_MNT + "/f");
    // A named user first: stored.
    posix_acl* named = make_acl({{ACL_USER_OBJ, 6, ACL_UNDEFINED_ID}, {ACL_USER, 4, 1234},
                                 {ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID}, {ACL_MASK, 4, ACL_UNDEFINED_ID},
                                 {ACL_OTHER, 0, ACL_UNDEFINED_ID}});
    ASSERT_EQ(vfs_set_acl(&nop_mnt_idmap, a->d(), XATTR_NAME_POSIX_ACL_ACCESS, named), 0);
    posix_acl_release(named);
    // The version word, four entries of 4 bytes and one named user of 8: 28 bytes.
    EXPECT_EQ(stored_size(XATTR_MNT + "/f", 3), 4 + 16 + 8);
    // With a mask present, the group bits of the mode show the mask and not the group entry. Here
    // owner 6, mask 4 and other 0 give 0640.
    EXPECT_EQ(a->i()->i_mode & 0777, 0640u);
    // Then one the mode says fully: the mode changes and the attribute goes.
    posix_acl* plain = make_acl({{ACL_USER_OBJ, 7, ACL_UNDEFINED_ID}, {ACL_GROUP_OBJ, 0, ACL_UNDEFINED_ID},
                                 {ACL_OTHER, 5, ACL_UNDEFINED_ID}});
    ASSERT_EQ(vfs_set_acl(&nop_mnt_idmap, a->d(), XATTR_NAME_POSIX_ACL_ACCESS, plain), 0);
    posix_acl_release(plain);
    EXPECT_EQ(a->i()->i_mode & 0777, 0705u);
    // The ACL stored a moment ago must be removed as well. If it stayed, it would go on granting
    // access to user 1234 against the new mode.
    EXPECT_EQ(stored_size(XATTR_MNT + "/f", 3), -ENODATA);
    delete a;
    fs.remount();
    kstat st{};
    // Read after the remount to show that the mode change went to flash and not just to the inode
    // in memory.
    ASSERT_EQ(init_stat((XATTR_MNT + "/f").c_str(), &st, 0), 0);
    EXPECT_EQ(st.mode & 0777, 0705u);
    EXPECT_EQ(stored_size(XATTR_MNT + "/f", 3), -ENODATA);
}

TEST(jffs2_acl, default_acls)
{
    x_fs fs("jffs2acl4");
    ASSERT_EQ(write_at(XATTR_MNT + "/f", 0, "f"), 0);
    ASSERT_EQ(init_mkdir((XATTR_MNT + "/d").c_str(), 0777), 0);
    {
        at_path f(XATTR_MNT + "/f");
        posix_acl* acl = make_acl({{ACL_USER_OBJ, 7, ACL_UNDEFINED_ID}, {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID},
                                   {ACL_OTHER, 0, ACL_UNDEFINED_ID}});
        // A default ACL belongs to directories, so a file refuses one. Removing it from a file
        // succeeds, as there is nothing to remove, and an unknown type is an error of its own.
        EXPECT_EQ(jffs2_set_acl(&nop_mnt_idmap, f.d(), acl, ACL_TYPE_DEFAULT), -EACCES);
        EXPECT_EQ(jffs2_set_acl(&nop_mnt_idmap, f.d(), nullptr, ACL_TYPE_DEFAULT), 0);
        EXPECT_EQ(jffs2_set_acl(&nop_mnt_idmap, f.d(), acl, 0x1234), -EINVAL);
        // The directory's default ACL: a named user, so new files get an
        // access ACL as well as their mode from it.
        posix_acl_release(acl);
        acl = make_acl({{ACL_USER_OBJ, 7, ACL_UNDEFINED_ID}, {ACL_USER, 6, 4242}, {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID},
                        {ACL_MASK, 5, ACL_UNDEFINED_ID}, {ACL_OTHER, 1, ACL_UNDEFINED_ID}});
        at_path d(XATTR_MNT + "/d");
        ASSERT_EQ(vfs_set_acl(&nop_mnt_idmap, d.d(), XATTR_NAME_POSIX_ACL_DEFAULT, acl), 0);
        posix_acl_release(acl);
    }
    // Created after the default ACL was set, since inheritance happens at creation and does not
    // reach existing files.
    ASSERT_EQ(write_at(XATTR_MNT + "/d/new", 0, "n"), 0);
    ASSERT_EQ(init_mkdir((XATTR_MNT + "/d/sub").c_str(), 0777), 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        kstat st{};
        ASSERT_EQ(init_stat((XATTR_MNT + "/d/new").c_str(), &st, 0), 0);
        // Owner 7, mask 5 and other 1 allow at most 0751; with 0644 asked for, 0640 remains.
        EXPECT_EQ(st.mode & 0777, 0644u & 0751u);  // the creation mode within the ACL's
        EXPECT_EQ(stored_size(XATTR_MNT + "/d/new", 3), 4 + 16 + 8);
        // A file gets the access ACL but no default one, having no children to pass it to.
        EXPECT_EQ(stored_size(XATTR_MNT + "/d/new", 4), -ENODATA);
        EXPECT_EQ(stored_size(XATTR_MNT + "/d/sub", 3), 4 + 16 + 8);
        EXPECT_EQ(stored_size(XATTR_MNT + "/d/sub", 4), 4 + 16 + 8);  // directories inherit the default too
        EXPECT_TRUE(list_x(XATTR_MNT + "/d/new") == std::vector<std::string>{"system.posix_acl_access"});
        // Remounts once between the rounds, so the second round repeats the checks on what was
        // stored.
        if (!round)
            fs.remount();
    }
}

}  // namespace
