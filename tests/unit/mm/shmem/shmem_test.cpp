// tmpfs instances and names: the mount-option table, reconfiguration, the
// option line read back as options, statfs, inode numbering, and a random
// walk of name operations checked against a model of the tree (link counts,
// directory sizes and the inode space left).
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mmzone.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/seq_file.h>
#include <orvek/swap.h>
#include <orvek/shmem_fs.h>
#include <orvek/statfs.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"
#include "shmem_internal.h"
#include "shmem_support.h"

namespace {

using namespace orvek;

using shmem_test::boot_tmpfs;
using shmem_test::mount_tmpfs;

// Mounts tmpfs instances and compares their options, limits and directory tree with expected
// values. Option strings go through a mount or reconfigure context, and the line from show() is
// mounted again to see that it describes an equal instance. The name tests call the inode
// operations directly, do the dentry update the VFS would do after a success, and keep a tree of
// mnode in step, which check_all() compares with the real one. Names made outside the random walk
// must be entered in that tree before the test ends, because TearDown removes what the model lists
// and then unmounts.
shmem_sb* sbi(vfsmount* m) { return SHMEM_SB(m->mnt_root->d_sb); }

// Calls the superblock's own show_options on a local seq_file and returns the count bytes it
// wrote. The result starts with a comma, or is empty when all options have their default.
std::string show(vfsmount* m)
{
    char buf[256] = {};
    seq_file seq{};
    seq.buf = buf;
    seq.size = sizeof(buf);
    m->mnt_root->d_sb->s_op->show_options(&seq, m->mnt_root);
    return std::string(buf, seq.count);
}

// Lets the deferred part of the unmount finish, so that the next mount or test does not run
// alongside it.
void unmount(vfsmount* m)
{
    kern_unmount(m);
    walkfs::settle();
}

unsigned long ram_pages() { return totalram_pages(); }

// ---- Options ---------------------------------------------------------------------

struct option_case {
    const char* key;
    // Null for an option that takes no value.
    const char* value;
    int want;             // return of the parse
    // Null when the log is not checked, which also holds for some rows that expect an error.
    const char* message;  // logged on failure
    // The unchecked mark is ~0 because 0 is a real result: size=0 must give 0 blocks.
    u64 blocks = ~0ull;   // expected blocks when not ~0
    u64 inodes = ~0ull;
    // Negative means not checked, as 0 is a valid mode.
    int mode = -1;
};

TEST(TmpfsOptions, TableOfValuesAndErrors)
{
    boot_tmpfs();
    unsigned long n = ram_pages();
    // A percentage is taken in bytes and rounded up to whole pages: of 1001 pages, 50% is 500.5
    // and gives 501.
    u64 half_pages = (u64(n) * 4096 * 50 / 100 + 4095) / 4096;
    // Sizes are bytes rounded up to pages, so 4097 gives 2. The largest is 17592186040320 =
    // 0xffffffff * 4096, and one byte more is refused. The two counts take the same suffixes but
    // are not divided: 12k blocks are 12288. The k, M and G steps are powers of 1024.
    const option_case cases[] = {
        {"size", "1M", 0, nullptr, 256},
        {"size", "4097", 0, nullptr, 2},
        {"size", "0", 0, nullptr, 0},
        {"size", "50%", 0, nullptr, half_pages},
        {"size", "2G", 0, nullptr, 524288},
        {"size", "16T", -EINVAL, "Bad value for 'size'"},
        {"size", "17592186040320", 0, nullptr, 0xffffffffull},
        {"size", "17592186040321", -EINVAL, "Bad value for 'size'"},
        {"size", "99999999999999999%", -EINVAL, "Bad value for 'size'"},
        {"size", "10x", -EINVAL, "Bad value for 'size'"},
        {"nr_blocks", "2147483647", 0, nullptr, 2147483647},
        {"nr_blocks", "2G", -EINVAL, "Bad value for 'nr_blocks'"},
        {"nr_blocks", "12k", 0, nullptr, 12288},
        {"nr_inodes", "4194303", 0, nullptr, ~0ull, 4194303},
        {"nr_inodes", "4194304", -EINVAL, "Bad value for 'nr_inodes'"},
        {"nr_inodes", "1k", 0, nullptr, ~0ull, 1024},
        {"nr_inodes", "5q", -EINVAL, "Bad value for 'nr_inodes'"},
        {"mode", "41777", 0, nullptr, ~0ull, ~0ull, 01777},
        {"mode", "700", 0, nullptr, ~0ull, ~0ull, 0700},
        {"mode", "9", -EINVAL, nullptr},
        {"huge", "never", 0, nullptr},
        {"huge", "always", -EINVAL, "Unsupported parameter 'huge'"},
        {"huge", "sometimes", -EINVAL, nullptr},
        {"mpol", "default", -EINVAL, "Unsupported parameter 'mpol'"},
        {"inode32", nullptr, 0, nullptr},
        {"inode64", nullptr, -EINVAL, "Cannot use inode64 with <64bit inums in kernel"},
        {"uid", "1000", 0, nullptr},
        {"gid", "4294967295", -EINVAL, "Bad value for 'gid'"},
        {"noswap", nullptr, 0, nullptr},
    };
    for (const option_case& c : cases) {
        // A new context for each row, so the seen bits checked below can come from this option
        // alone.
        fs_context* fc = fs_context_for_mount(&shmem_fs_type, 0);
        ASSERT_FALSE(IS_ERR(fc));
        // Starts after the context exists and ends with the row, so the text holds what this parse
        // logged.
        libtest::log_capture log;
        int ret = vfs_parse_fs_string(fc, c.key, c.value, c.value ? strlen(c.value) : 0);
        EXPECT_EQ(ret, c.want) << c.key << "=" << (c.value ? c.value : "");
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.key << ": " << log.text();
        }
        auto* ctx = static_cast<shmem_mount_opts*>(fc->fs_private);
        if (ret == 0) {
            if (c.blocks != ~0ull) {
                EXPECT_EQ(ctx->blocks, c.blocks) << c.key << "=" << c.value;
                // The seen bit is what tells a given 0 from an option that was left out.
                EXPECT_TRUE(ctx->seen & SHMEM_SEEN_BLOCKS);
            }
            if (c.inodes != ~0ull) {
                EXPECT_EQ(ctx->inodes, c.inodes) << c.value;
                EXPECT_TRUE(ctx->seen & SHMEM_SEEN_INODES);
            }
            if (c.mode >= 0) {
                EXPECT_EQ(ctx->mode, c.mode) << c.value;
            }
        }
        // Also frees the parsed options ctx points to, so it comes after the checks.
        put_fs_context(fc);
    }
}

TEST(TmpfsOptions, LegacyStringSplitsAtCommasNotBeforeDigits)
{
    // The empty piece between the two commas is skipped and not treated as an option.
    vfsmount* m = mount_tmpfs("mode=700,size=10%,,nr_inodes=7");
    ASSERT_FALSE(IS_ERR(m));
    shmem_sb* s = sbi(m);
    EXPECT_EQ(s->mode, 0700);
    EXPECT_EQ(s->max_blocks, (u64(ram_pages()) * 4096 * 10 / 100 + 4095) / 4096);
    EXPECT_EQ(s->max_inodes, 7u);
    // The mode option ends up on the root directory, with the directory type added.
    EXPECT_EQ(m->mnt_root->d_inode->i_mode, S_IFDIR | 0700);
    unmount(m);
    // "1,5" stays one value: the comma before a digit does not split.
    EXPECT_EQ(PTR_ERR(mount_tmpfs("nr_inodes=1,5")), -EINVAL);
}

TEST(TmpfsInstance, DefaultsStatfsAndTheOptionLine)
{
    vfsmount* m = mount_tmpfs(nullptr);
    ASSERT_FALSE(IS_ERR(m));
    shmem_sb* s = sbi(m);
    unsigned long n = ram_pages();
    // The default is half the memory rounded down, unlike size=50%, which rounds up; with an odd
    // number of pages the two differ by one.
    EXPECT_EQ(s->max_blocks, n / 2);
    EXPECT_EQ(s->max_inodes, std::min(n / 2, SHMEM_MAX_INODES));
    // The inode space is kept in bytes, 1024 for each inode.
    EXPECT_EQ(s->free_ispace, (s->max_inodes - 1) * 1024);  // the root holds one
    EXPECT_EQ(show(m), "");
    superblock* sb = m->mnt_root->d_sb;
    EXPECT_EQ(sb->s_magic, TMPFS_MAGIC);
    EXPECT_EQ(sb->s_maxbytes, 0x00000FFFFFFFF000ll);
    EXPECT_EQ(sb->s_time_gran, 1u);
    EXPECT_TRUE(sb->s_flags & SB_POSIXACL);
    EXPECT_FALSE(sb->s_flags & SB_NOUSER);
    EXPECT_EQ(m->mnt_root->d_inode->i_ino, 1u);
    // An empty directory has size 40; TmpfsNames::check adds 20 for each entry.
    EXPECT_EQ(m->mnt_root->d_inode->i_size, 40);
    EXPECT_EQ(m->mnt_root->d_inode->i_nlink, 2u);

    kstatfs st{};
    ASSERT_EQ(sb->s_op->statfs(m->mnt_root, &st), 0);
    EXPECT_EQ(st.f_type, 0x01021994u);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_blocks, n / 2);
    // The root directory uses an inode but no blocks, so all blocks are still free.
    EXPECT_EQ(st.f_bfree, n / 2);
    EXPECT_EQ(st.f_files, s->max_inodes);
    EXPECT_EQ(st.f_ffree, s->max_inodes - 1);
    const u8* u = sb->s_uuid;
    // Reads four bytes of the uuid as one big-endian word. The file system id folds the 16 bytes
    // into two words by xor: the first with the third, the second with the fourth.
    auto word = [u](int i) { return (u32(u[i]) << 24) | (u32(u[i + 1]) << 16) | (u32(u[i + 2]) << 8) | u[i + 3]; };
    EXPECT_EQ(u32(st.f_fsid.val[0]), word(0) ^ word(8));
    EXPECT_EQ(u32(st.f_fsid.val[1]), word(4) ^ word(12));
    unmount(m);

    // 0 means no limit. statfs then reports zeros, and the option line must say so, since leaving
    // it out would mean the default.
    m = mount_tmpfs("size=0,nr_inodes=0");
    ASSERT_FALSE(IS_ERR(m));
    kstatfs none{};
    ASSERT_EQ(m->mnt_root->d_sb->s_op->statfs(m->mnt_root, &none), 0);
    EXPECT_EQ(none.f_blocks, 0u);
    EXPECT_EQ(none.f_files, 0u);
    EXPECT_EQ(show(m), ",size=0k,nr_inodes=0");
    unmount(m);

    // 2^30 pages are 2^32 KiB: the size shown does not wrap to 0 (which
    // would read back as unlimited).
    m = mount_tmpfs("nr_blocks=1073741824");
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(show(m), ",size=4294967296k");
    unmount(m);
}

TEST(TmpfsInstance, OptionLineReadBackGivesAnEqualInstance)
{
    std::mt19937 rng(2024);
    const char* modes[] = {"", "mode=700", "mode=1777", "mode=755", "mode=0"};
    for (int round = 0; round < 40; ++round) {
        std::string opts;
        // Joins the pieces with commas and skips an empty one, so the entry "" among the modes
        // stands for no mode option.
        auto add = [&opts](const std::string& o) {
            if (o.empty())
                return;
            if (!opts.empty())
                opts += ",";
            opts += o;
        };
        // At most one of the three ways to limit blocks is chosen. The size and nr_blocks values
        // may come out as 0, so unlimited instances take part too.
        switch (rng() % 4) {
        case 0: add("size=" + std::to_string(rng() % 100000) + "k"); break;
        case 1: add("size=" + std::to_string(rng() % 100 + 1) + "%"); break;
        case 2: add("nr_blocks=" + std::to_string(rng() % 5000)); break;
        default: break;
        }
        // Covers 0 to 4194303, the largest count the option table accepts.
        if (rng() % 2)
            add("nr_inodes=" + std::to_string(rng() % 4194304));
        add(modes[rng() % 5]);
        if (rng() % 3 == 0)
            add("uid=" + std::to_string(rng() % 70000));
        if (rng() % 3 == 0)
            add("gid=" + std::to_string(rng() % 70000));
        if (rng() % 4 == 0)
            add("noswap");
        if (rng() % 4 == 0)
            add("inode32");
        vfsmount* a = mount_tmpfs(opts.c_str());
        ASSERT_FALSE(IS_ERR(a)) << opts;
        std::string line = show(a);
        // Drops the leading comma, which separates these options from the ones printed before them
        // in a mount table.
        std::string again = line.empty() ? "" : line.substr(1);
        vfsmount* b = mount_tmpfs(again.c_str());
        ASSERT_FALSE(IS_ERR(b)) << opts << " -> " << line;
        shmem_sb* x = sbi(a);
        shmem_sb* y = sbi(b);
        // Compared in pages: a percentage or a block count comes back as a size in KiB and must
        // still give the same limit.
        EXPECT_EQ(x->max_blocks, y->max_blocks) << opts << " -> " << line;
        EXPECT_EQ(x->max_inodes, y->max_inodes) << opts << " -> " << line;
        EXPECT_EQ(x->free_ispace, y->free_ispace) << opts;
        EXPECT_EQ(x->mode, y->mode) << opts;
        EXPECT_EQ(x->uid, y->uid) << opts;
        EXPECT_EQ(x->gid, y->gid) << opts;
        EXPECT_EQ(x->full_inums, y->full_inums) << opts;
        EXPECT_EQ(x->noswap, y->noswap) << opts;
        // The second line must equal the first, so another round of reading back would change
        // nothing.
        EXPECT_EQ(show(b), line);
        unmount(a);
        unmount(b);
    }
}

// Does what a remount with a single option does and returns its first error. On a parse error the
// instance is not touched; log_text is left alone if no context could be made.
int reconfigure(vfsmount* m, const char* key, const char* value, std::string* log_text = nullptr)
{
    fs_context* fc = fs_context_for_reconfigure(m->mnt_root, 0, 0);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    libtest::log_capture log;
    int ret = vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
    if (!ret) {
        superblock* sb = m->mnt_root->d_sb;
        // reconfigure_super expects s_umount to be held for writing.
        down_write(&sb->s_umount);
        ret = reconfigure_super(fc);
        up_write(&sb->s_umount);
    }
    // Copied while the capture is still in place, after both steps that can log.
    if (log_text)
        *log_text = log.text();
    put_fs_context(fc);
    return ret;
}

TEST(TmpfsInstance, ReconfigureChecksLimitsAgainstUse)
{
    vfsmount* m = mount_tmpfs("size=0");
    ASSERT_FALSE(IS_ERR(m));
    std::string text;
    // An instance without a limit does not count its use, so there is nothing to check a new limit
    // against.
    EXPECT_EQ(reconfigure(m, "size", "1M", &text), -EINVAL);
    EXPECT_NE(text.find("Cannot retroactively limit size"), std::string::npos) << text;
    unmount(m);

    m = mount_tmpfs("size=1M,nr_inodes=4");
    ASSERT_FALSE(IS_ERR(m));
    shmem_sb* s = sbi(m);
    // Set by hand in place of real pages. 100 pages are 400 KiB: 200k is only 50 pages and is
    // refused, while 400k fits exactly and is accepted.
    s->used_blocks = 100;
    EXPECT_EQ(reconfigure(m, "size", "200k", &text), -EINVAL);
    EXPECT_NE(text.find("Too small a size for current use"), std::string::npos) << text;
    EXPECT_EQ(s->max_blocks, 256u);  // nothing applied
    EXPECT_EQ(reconfigure(m, "size", "400k"), 0);
    EXPECT_EQ(s->max_blocks, 100u);
    // Three of four inodes in use: two is too few, three is enough.
    s->free_ispace = 1024;
    EXPECT_EQ(reconfigure(m, "nr_inodes", "2", &text), -EINVAL);
    EXPECT_NE(text.find("Too few inodes for current use"), std::string::npos) << text;
    EXPECT_EQ(reconfigure(m, "nr_inodes", "3"), 0);
    EXPECT_EQ(s->max_inodes, 3u);
    // The new limit keeps the three units in use: 3 * 1024 less 3 * 1024 leaves nothing free.
    EXPECT_EQ(s->free_ispace, 0u);
    EXPECT_EQ(reconfigure(m, "noswap", nullptr, &text), -EINVAL);
    EXPECT_NE(text.find("Cannot disable swap on remount"), std::string::npos) << text;
    // 0 lifts the limits without any check.
    EXPECT_EQ(reconfigure(m, "size", "0"), 0);
    EXPECT_EQ(reconfigure(m, "nr_inodes", "0"), 0);
    EXPECT_EQ(s->max_blocks, 0u);
    EXPECT_EQ(s->max_inodes, 0u);
    EXPECT_EQ(reconfigure(m, "nr_inodes", "10", &text), -EINVAL);
    EXPECT_NE(text.find("Cannot retroactively limit inodes"), std::string::npos) << text;
    // No page stands behind the count set above, so it is taken back before the unmount.
    s->used_blocks = 0;
    unmount(m);
}

TEST(TmpfsInstance, BlockAccountingStopsAtTheLimit)
{
    vfsmount* m = mount_tmpfs("nr_blocks=10");
    ASSERT_FALSE(IS_ERR(m));
    inode* root = m->mnt_root->d_inode;
    shmem_sb* s = sbi(m);
    SHMEM_I(root)->flags &= ~VM_NORESERVE;  // charge the limit only
    EXPECT_EQ(shmem_inode_acct_block(root, 6), 0);
    // 6 + 5 would pass the limit of 10, and the request is refused as a whole; the 4 that follow
    // still fit, which shows that nothing of it was kept.
    EXPECT_EQ(shmem_inode_acct_block(root, 5), -ENOSPC);
    EXPECT_EQ(shmem_inode_acct_block(root, 4), 0);
    EXPECT_EQ(s->used_blocks, 10u);
    // Ten pages of eight 512-byte units each.
    EXPECT_EQ(root->i_blocks, 80u);
    shmem_inode_unacct_blocks(root, 10);
    EXPECT_EQ(s->used_blocks, 0u);
    EXPECT_EQ(root->i_blocks, 0u);
    unmount(m);
}

TEST(TmpfsInstance, InternalMountNumbersInodesInBatches)
{
    boot_tmpfs();
    // The kernel's own instance, shared with the other users, so it is not unmounted at the end.
    vfsmount* m = shmem_internal_mount();
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_sb;
    EXPECT_TRUE(sb->s_flags & SB_NOUSER);
    EXPECT_EQ(SHMEM_SB(sb)->max_inodes, 0u);
    std::vector<unsigned long> numbers;
    // More than one batch of 1024, so the numbers must run on without a gap across the change of
    // batch. Only numbers are reserved; no inode is made.
    for (int i = 0; i < 1100; ++i) {
        unsigned long ino = 0;
        ASSERT_EQ(shmem_reserve_inode(sb, &ino), 0);
        numbers.push_back(ino);
    }
    for (size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    // The shared counter moves by whole batches, so it stands at a multiple of 1024 however many
    // numbers of the batch have been used.
    EXPECT_EQ(SHMEM_SB(sb)->next_ino % 1024, 0u);
    EXPECT_NE(numbers[0], 0u);
}

// ---- Names against a model ----------------------------------------------------------

struct mnode {
    umode_t mode;
    // Shared pointers, because a hard link puts the same node under several names.
    std::map<std::string, std::shared_ptr<mnode>> children;  // directories
    std::string target;                                      // symlinks
    // 0 until the first check stores the number found; later checks then require the same one,
    // through renames and new links.
    unsigned long ino = 0;
    // The link count of a non-directory. A directory has 1 here, and its link count is worked out
    // from its subdirectories instead.
    int names = 0;
};

class TmpfsNames : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    std::shared_ptr<mnode> root;
    unsigned long max_inodes = 0;
    std::set<mnode*> live;

    void SetUp() override
    {
        // Small enough for the random walk to run out of inodes often; the root takes one of the
        // 48.
        max_inodes = 48;
        m = mount_tmpfs("nr_inodes=48");
        ASSERT_FALSE(IS_ERR(m));
        root = std::make_shared<mnode>();
        root->mode = S_IFDIR | 01777;
        root->names = 1;
    }
    void TearDown() override
    {
        // A tmpfs name keeps its dentry pinned, so the names must be removed before the instance
        // is unmounted.
        remove_all(m->mnt_root, root.get());
        unmount(m);
    }

    // The child dentry, referenced, positive or negative.
    dentry* child(dentry* parent, const std::string& name)
    {
        // d_lookup compares hashes, and the hash depends on the parent, so it has to be computed
        // for this directory.
        qstr q = QSTR_INIT(name.c_str(), name.size());
        q.hash = full_name_hash(parent, name.c_str(), unsigned(name.size()));
        dentry* d = d_lookup(parent, &q);
        if (d)
            return d;
        d = d_alloc_name(parent, name.c_str());
        EXPECT_NE(d, nullptr);
        // Returns null after hashing d as a negative dentry, so the next call for this name finds
        // it in the cache. Since tmpfs keeps its names in the dentry cache, a miss there means
        // that the name does not exist. The caller drops the reference in both cases.
        EXPECT_EQ(simple_lookup(parent->d_inode, d, 0), nullptr);
        return d;
    }

    // Works from the bottom up, since a directory can be removed only when it is empty.
    void remove_all(dentry* dir, mnode* node)
    {
        for (auto& [name, c] : node->children) {
            dentry* d = child(dir, name);
            if (S_ISDIR(c->mode)) {
                remove_all(d, c.get());
                // Drops the unused negative dentries that child() may have left below the
                // directory.
                shrink_dcache_parent(d);
                EXPECT_EQ(shmem_rmdir(dir->d_inode, d), 0);
            } else {
                EXPECT_EQ(shmem_unlink(dir->d_inode, d), 0);
            }
            // Completes the removal in the dentry cache, as the VFS does after a successful
            // operation.
            d_delete(d);
            dput(d);
        }
        // Cleared at the end, because erasing entries inside the loop would disturb the walk over
        // the map.
        node->children.clear();
    }

    // Inode space in use: one unit per inode, one more per extra name.
    unsigned long units(mnode* node, std::set<mnode*>& seen)
    {
        unsigned long n = 0;
        // The set makes a hard-linked file count once, at the first name met: with three names it
        // adds 1 + 2 = 3 there and nothing at the other two. A directory counts 1.
        if (seen.insert(node).second)
            n += 1 + (S_ISDIR(node->mode) ? 0 : node->names - 1);
        for (auto& [name, c] : node->children)
            n += units(c.get(), seen);
        return n;
    }

    // Compares one inode with its node and goes down into directories, with where naming the path
    // in messages.
    void check(dentry* dir, mnode* node, const std::string& where)
    {
        inode* ino = dir->d_inode;
        ASSERT_NE(ino, nullptr) << where;
        EXPECT_EQ(ino->i_mode, node->mode) << where;
        // The number is unknown on the first visit and is recorded below.
        if (node->ino) {
            EXPECT_EQ(ino->i_ino, node->ino) << where;
        }
        node->ino = ino->i_ino;
        if (S_ISDIR(node->mode)) {
            unsigned subdirs = 0;
            for (auto& [name, c] : node->children)
                subdirs += S_ISDIR(c->mode);
            // 40 for the directory and 20 for each entry, so three children give 100.
            EXPECT_EQ(ino->i_size, loff_t(40 + 20 * node->children.size())) << where;
            // Two links for the directory itself, and one from each subdirectory's parent entry;
            // files add none.
            EXPECT_EQ(ino->i_nlink, 2 + subdirs) << where;
            EXPECT_EQ(simple_empty(dir), node->children.empty() ? 1 : 0) << where;
            for (auto& [name, c] : node->children) {
                dentry* d = child(dir, name);
                check(d, c.get(), where + "/" + name);
                dput(d);
            }
        } else {
            EXPECT_EQ(ino->i_nlink, unsigned(node->names)) << where;
            if (S_ISLNK(node->mode)) {
                EXPECT_EQ(ino->i_size, loff_t(node->target.size())) << where;
                delayed_call done{};
                const char* body = ino->i_op->get_link(dir, ino, &done);
                ASSERT_FALSE(IS_ERR(body)) << where;
                EXPECT_EQ(std::string(body), node->target) << where;
                // Targets shorter than 128 bytes hang on the inode itself, and longer ones live in
                // a page of the cache.
                EXPECT_EQ(ino->i_link != nullptr, node->target.size() < 128) << where;
                // Releases what get_link pinned, so it must follow the last use of body.
                do_delayed_call(&done);
            }
            // The only character devices in these tests are whiteouts, which are marked by device
            // number 0.
            if (S_ISCHR(node->mode)) {
                EXPECT_EQ(ino->i_rdev, 0u) << where;
            }
        }
    }

    void check_all()
    {
        check(m->mnt_root, root.get(), "");
        std::set<mnode*> seen;
        unsigned long used = units(root.get(), seen);
        // Each unit is 1024 bytes of inode space, and the mount started with max_inodes of them.
        EXPECT_EQ(sbi(m)->free_ispace, (max_inodes - used) * 1024);
    }

    unsigned long used_units()
    {
        std::set<mnode*> seen;
        return units(root.get(), seen);
    }
};

// Every directory of the model with its dentry path.
void collect_dirs(mnode* node, const std::vector<std::string>& path,
                  std::vector<std::pair<mnode*, std::vector<std::string>>>& out)
{
    // A directory comes before those inside it, so the list is never empty and starts with the
    // node passed in.
    out.push_back({node, path});
    for (auto& [name, c] : node->children) {
        if (S_ISDIR(c->mode)) {
            auto p = path;
            p.push_back(name);
            collect_dirs(c.get(), p, out);
        }
    }
}

TEST_F(TmpfsNames, RandomStepsAgreeWithTheModel)
{
    std::mt19937 rng(77);
    // Walks down from the root and exchanges the reference held for the next one at each step, so
    // the caller gets a single reference to drop.
    auto dentry_of = [this](const std::vector<std::string>& path) {
        dentry* d = dget(m->mnt_root);
        for (const std::string& n : path) {
            dentry* c = child(d, n);
            dput(d);
            d = c;
        }
        return d;
    };
    // Five names make collisions common, so existing targets and refused steps come up often.
    const char* names[] = {"a", "b", "c", "d", "e"};
    int ok = 0;
    for (int step = 0; step < 1500; ++step) {
        // Rebuilt for each step, because the previous one may have removed or moved the nodes it
        // points to.
        std::vector<std::pair<mnode*, std::vector<std::string>>> dirs;
        collect_dirs(root.get(), {}, dirs);
        auto& [dnode, dpath] = dirs[rng() % dirs.size()];
        std::string name = names[rng() % 5];
        dentry* dir = dentry_of(dpath);
        inode* idir = dir->d_inode;
        dentry* d = child(dir, name);
        auto it = dnode->children.find(name);
        bool exists = it != dnode->children.end();
        // Taken before the operation. Creating and linking both need one unit, so both expect
        // -ENOSPC when it is set.
        bool full = used_units() >= max_inodes;
        // 0 and 1 create, 2 links, 3 removes, 4 and 5 rename, 6 exchanges and 7 renames with a
        // whiteout. A step that does not suit the current tree does nothing but still ends in the
        // full check.
        int op = int(rng() % 8);
        std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
        switch (op) {
        case 0:
        case 1: {  // create, mkdir or symlink on a free name
            if (exists)
                break;
            int kind = int(rng() % 3);
            int ret;
            auto n = std::make_shared<mnode>();
            n->names = 1;
            if (kind == 0) {
                ret = shmem_create(&nop_mnt_idmap, idir, d, 0644, false);
                n->mode = S_IFREG | 0644;
            } else if (kind == 1) {
                ret = shmem_mkdir(&nop_mnt_idmap, idir, d, 0755);
                n->mode = S_IFDIR | 0755;
            } else {
                // Half the targets are 1 to 127 bytes long and half 127 to 426, so both ways of
                // storing a target are used.
                size_t len = rng() % 2 ? rng() % 127 + 1 : rng() % 300 + 127;
                n->target = std::string(len, char('a' + rng() % 26));
                ret = shmem_symlink(&nop_mnt_idmap, idir, d, n->target.c_str());
                n->mode = S_IFLNK | 0777;
            }
            EXPECT_EQ(ret, full ? -ENOSPC : 0) << what;
            if (ret == 0)
                dnode->children[name] = n;
            break;
        }
        case 2: {  // hard link of a non-directory elsewhere to a free name
            if (exists)
                break;
            auto& [snode, spath] = dirs[rng() % dirs.size()];
            std::vector<std::string> files;
            // Symlinks and whiteouts count as files here; just directories cannot be linked.
            for (auto& [sn, c] : snode->children)
                if (!S_ISDIR(c->mode))
                    files.push_back(sn);
            if (files.empty())
                break;
            std::string sname = files[rng() % files.size()];
            dentry* sdir = dentry_of(spath);
            dentry* src = child(sdir, sname);
            int ret = shmem_link(src, idir, d);
            EXPECT_EQ(ret, full ? -ENOSPC : 0) << what;
            if (ret == 0) {
                auto target = snode->children[sname];
                // Counted on the shared node, so each name that leads to it expects the new link
                // count.
                target->names++;
                dnode->children[name] = target;
            }
            dput(src);
            dput(sdir);
            break;
        }
        case 3: {  // unlink or rmdir
            if (!exists)
                break;
            // A copy of the shared pointer keeps the node alive after the erase below.
            auto victim = it->second;
            int ret;
            if (S_ISDIR(victim->mode)) {
                // As the VFS does: unused children (negative names) go first.
                shrink_dcache_parent(d);
                ret = shmem_rmdir(idir, d);
                EXPECT_EQ(ret, victim->children.empty() ? 0 : -ENOTEMPTY) << what;
            } else {
                ret = shmem_unlink(idir, d);
                EXPECT_EQ(ret, 0) << what;
            }
            if (ret == 0) {
                victim->names--;
                dnode->children.erase(it);
                d_delete(d);
            }
            break;
        }
        default: {  // rename, plain, whiteout or exchange
            if (!exists)
                break;
            auto& [tnode, tpath] = dirs[rng() % dirs.size()];
            std::string tname = names[rng() % 5];
            auto moved = it->second;
            // Not into itself or below it.
            bool below = false;
            if (S_ISDIR(moved->mode)) {
                // The target directory lies below the moved one when its path starts with the
                // source directory's path followed by the moved name: moving b out of [a] may not
                // go to [a, b, c]. The VFS refuses this before it calls the file system, so the
                // test must not ask for it.
                if (tpath.size() > dpath.size() && std::equal(dpath.begin(), dpath.end(), tpath.begin()) &&
                    tpath[dpath.size()] == name)
                    below = true;
                if (tnode == moved.get())
                    below = true;
            }
            if (below || (tnode == dnode && tname == name))
                break;
            auto tit = tnode->children.find(tname);
            bool texists = tit != tnode->children.end();
            // Two names of one file: the VFS does nothing for these.
            if (texists && tit->second == moved)
                break;
            dentry* tdir = dentry_of(tpath);
            dentry* target = child(tdir, tname);
            unsigned flags = 0;
            // An exchange needs both names, so op 6 without a target does nothing.
            if (op == 6 && texists) {
                auto other = tit->second;
                bool other_below = false;
                if (S_ISDIR(other->mode)) {
                    // The target may not hold the source either.
                    std::vector<std::pair<mnode*, std::vector<std::string>>> sub;
                    // The list starts with other itself, so this also catches a source that lies
                    // directly in it. Swapping then would put a directory inside itself.
                    collect_dirs(other.get(), {}, sub);
                    for (auto& e : sub)
                        if (e.first == dnode)
                            other_below = true;
                }
                if (!other_below) {
                    flags = RENAME_EXCHANGE;
                    int ret = shmem_rename2(&nop_mnt_idmap, idir, d, tdir->d_inode, target, flags);
                    EXPECT_EQ(ret, 0) << what;
                    if (ret == 0) {
                        // The dentries change places only after the operation succeeded, and the
                        // model's two entries follow.
                        d_exchange(d, target);
                        std::swap(dnode->children[name], tnode->children[tname]);
                    }
                }
            } else if (op != 6) {
                bool whiteout = op == 7;
                flags = whiteout ? RENAME_WHITEOUT : 0;
                // A directory cannot replace a file nor a file a directory. The VFS settles that
                // earlier, so such pairs are left out.
                bool compatible = !texists || (S_ISDIR(moved->mode) == S_ISDIR(tit->second->mode));
                if (!compatible)
                    goto done_rename;
                bool nonempty = texists && S_ISDIR(tit->second->mode) && !tit->second->children.empty();
                bool need = whiteout ? 1 : 0;
                // The whiteout is a new inode and needs a unit of its own. A target about to be
                // replaced does not help: at 48 of 48 the rename is refused.
                bool no_space = whiteout && used_units() + need > max_inodes;
                int ret = shmem_rename2(&nop_mnt_idmap, idir, d, tdir->d_inode, target, flags);
                // Comes before the space check, so when both apply the expected error is
                // -ENOTEMPTY.
                if (nonempty) {
                    EXPECT_EQ(ret, -ENOTEMPTY) << what;
                } else if (no_space) {
                    EXPECT_EQ(ret, -ENOSPC) << what;
                } else {
                    EXPECT_EQ(ret, 0) << what;
                }
                if (ret == 0) {
                    d_move(d, target);
                    // Must precede the assignment below: tit refers to that same map entry, which
                    // then holds the moved node.
                    if (texists)
                        tit->second->names--;
                    tnode->children[tname] = moved;
                    dnode->children.erase(name);
                    if (whiteout) {
                        auto w = std::make_shared<mnode>();
                        w->mode = S_IFCHR;
                        w->names = 1;
                        // Goes in after the old name was erased, as the whiteout takes its place.
                        dnode->children[name] = w;
                    }
                }
            }
        done_rename:
            dput(target);
            dput(tdir);
            break;
        }
        }
        dput(d);
        dput(dir);
        // Runs after refused and skipped steps too, so a failed operation that changed something
        // is noticed.
        check_all();
        if (::testing::Test::HasFailure())
            FAIL() << "at step " << step << " (" << what << ")";
        ok++;
    }
    // Counts the steps whose check passed, including those that did nothing.
    EXPECT_EQ(ok, 1500);
}

TEST_F(TmpfsNames, LimitsLinksAndSymlinkSizes)
{
    // Room for the root and one file, so the second file and the extra link are both refused.
    vfsmount* small = mount_tmpfs("nr_inodes=2");
    ASSERT_FALSE(IS_ERR(small));
    dentry* r = small->mnt_root;
    dentry* a = child(r, "a");
    dentry* b = child(r, "b");
    dentry* c = child(r, "c");
    EXPECT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, a, 0644, false), 0);
    EXPECT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, b, 0644, false), -ENOSPC);
    EXPECT_EQ(shmem_link(a, r->d_inode, c), -ENOSPC);
    EXPECT_EQ(shmem_unlink(r->d_inode, a), 0);
    d_delete(a);
    // One unit is back although the test still holds its reference on a.
    EXPECT_EQ(sbi(small)->free_ispace, 1024u);
    EXPECT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, b, 0644, false), 0);
    // The root has 1 and a had 2, so 3 also shows that the refused create used up no number.
    EXPECT_EQ(d_inode(b)->i_ino, 3u);  // numbers are not reused
    EXPECT_EQ(shmem_unlink(r->d_inode, b), 0);
    d_delete(b);
    dput(a);
    dput(b);
    dput(c);
    unmount(small);

    dentry* root_d = m->mnt_root;
    // Lengths on each side of two limits: 127 is the longest target kept with the inode, and 4095
    // the longest that fits a page with its terminating zero.
    std::string t127(127, 'x'), t128(128, 'y'), t4096(4096, 'z'), t4095(4095, 'w');
    dentry* s1 = child(root_d, "s1");
    dentry* s2 = child(root_d, "s2");
    dentry* s3 = child(root_d, "s3");
    dentry* s4 = child(root_d, "s4");
    EXPECT_EQ(shmem_symlink(&nop_mnt_idmap, root_d->d_inode, s1, t127.c_str()), 0);
    EXPECT_NE(d_inode(s1)->i_link, nullptr);
    EXPECT_EQ(shmem_symlink(&nop_mnt_idmap, root_d->d_inode, s2, t128.c_str()), 0);
    EXPECT_EQ(d_inode(s2)->i_link, nullptr);
    EXPECT_EQ(shmem_symlink(&nop_mnt_idmap, root_d->d_inode, s3, t4096.c_str()), -ENAMETOOLONG);
    EXPECT_EQ(shmem_symlink(&nop_mnt_idmap, root_d->d_inode, s4, t4095.c_str()), 0);
    // The walk's lock-free step finds the body in the cache.
    delayed_call done{};
    // A null dentry means that the walk may not sleep, so the body has to be found in the cache or
    // not at all.
    const char* body = shmem_get_link(nullptr, d_inode(s4), &done);
    ASSERT_FALSE(IS_ERR(body));
    EXPECT_EQ(std::string(body), t4095);
    do_delayed_call(&done);
    // Dropping the clean caches leaves the body, whose page is its only
    // copy.
    lru_add_drain();
    // The reference from the first get_link was dropped and the batched pages drained, so no stray
    // reference protects the page here; it has to survive by its own state.
    invalidate_mapping_pages(d_inode(s4)->i_mapping, 0, ~0ul);
    body = shmem_get_link(s4, d_inode(s4), &done);
    ASSERT_FALSE(IS_ERR(body)) << PTR_ERR(body);
    EXPECT_EQ(std::string(body), t4095);
    do_delayed_call(&done);
    // s3 is missing because its creation was refused, but its dentry is still released below.
    for (dentry* s : {s1, s2, s4}) {
        EXPECT_EQ(shmem_unlink(root_d->d_inode, s), 0);
        d_delete(s);
    }
    for (dentry* s : {s1, s2, s3, s4})
        dput(s);
    EXPECT_EQ(sbi(m)->free_ispace, (max_inodes - 1) * 1024);
}

TEST_F(TmpfsNames, RenameRefusesBadFlagsAndNonEmptyTargets)
{
    dentry* r = m->mnt_root;
    dentry* x = child(r, "x");
    dentry* y = child(r, "y");
    dentry* f = child(r, "f");
    ASSERT_EQ(shmem_mkdir(&nop_mnt_idmap, r->d_inode, x, 0755), 0);
    ASSERT_EQ(shmem_mkdir(&nop_mnt_idmap, r->d_inode, y, 0755), 0);
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, f, 0644, false), 0);
    dentry* inner = child(y, "inner");
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, y->d_inode, inner, 0644, false), 0);
    // 8 is not one of the rename flags and is refused before the targets are looked at.
    EXPECT_EQ(shmem_rename2(&nop_mnt_idmap, r->d_inode, x, r->d_inode, y, 8), -EINVAL);
    EXPECT_EQ(shmem_rename2(&nop_mnt_idmap, r->d_inode, x, r->d_inode, y, 0), -ENOTEMPTY);
    // The target is checked for being empty even when a file is moved; the VFS would have stopped
    // this pair earlier.
    EXPECT_EQ(shmem_rename2(&nop_mnt_idmap, r->d_inode, f, r->d_inode, y, 0), -ENOTEMPTY);
    EXPECT_EQ(simple_rename(&nop_mnt_idmap, r->d_inode, x, r->d_inode, y, RENAME_WHITEOUT), -EINVAL);
    EXPECT_EQ(simple_rename(&nop_mnt_idmap, r->d_inode, x, r->d_inode, y, 0), -ENOTEMPTY);
    // The moved entry takes over the replaced entry's offset.
    dentry* g = child(r, "g");
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, g, 0644, false), 0);
    // Kept from before the rename, which takes the offset away from g.
    void* g_offset = g->d_fsdata;
    EXPECT_EQ(shmem_rename2(&nop_mnt_idmap, r->d_inode, f, r->d_inode, g, 0), 0);
    d_move(f, g);
    EXPECT_EQ(f->d_fsdata, g_offset);
    // An entry that already has an offset cannot be given a second one.
    EXPECT_EQ(simple_offset_add(shmem_get_offset_ctx(r->d_inode), f), -EBUSY);
    dput(inner);
    dput(x);
    dput(y);
    dput(f);
    dput(g);
    // The calls above went past the model, so it is filled in by hand for check_all() and
    // TearDown. The file stands under g, its name after the rename, and the 0 leaves the inode
    // number to be recorded.
    root->children["x"] = std::make_shared<mnode>(mnode{S_IFDIR | 0755, {}, "", 0, 1});
    auto ynode = std::make_shared<mnode>(mnode{S_IFDIR | 0755, {}, "", 0, 1});
    ynode->children["inner"] = std::make_shared<mnode>(mnode{S_IFREG | 0644, {}, "", 0, 1});
    root->children["y"] = ynode;
    root->children["g"] = std::make_shared<mnode>(mnode{S_IFREG | 0644, {}, "", 0, 1});
    check_all();
}

TEST_F(TmpfsNames, AttributesSealsAndFileFlags)
{
    dentry* r = m->mnt_root;
    dentry* dir = child(r, "dir");
    ASSERT_EQ(shmem_mkdir(&nop_mnt_idmap, r->d_inode, dir, 0755), 0);
    dentry* f = child(r, "f");
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, f, 0644, false), 0);
    inode* ino = d_inode(f);

    fileattr fa{};
    fa.flags = FS_APPEND_FL | FS_NODUMP_FL;
    fa.flags_valid = true;
    // Setting the attributes must also reach i_flags, which is what the VFS looks at when a file
    // is opened or written.
    ASSERT_EQ(shmem_fileattr_set(&nop_mnt_idmap, f, &fa), 0);
    EXPECT_TRUE(ino->i_flags & S_APPEND);
    fileattr got{};
    ASSERT_EQ(shmem_fileattr_get(f, &got), 0);
    EXPECT_EQ(got.flags, FS_APPEND_FL | FS_NODUMP_FL);
    // The same two attributes, reported in the other form of the interface.
    EXPECT_EQ(got.fsx_xflags, 0x10u | 0x80u);
    fileattr bad{};
    bad.flags = 0x1;
    // A flag that tmpfs does not support is refused and not silently dropped.
    EXPECT_EQ(shmem_fileattr_set(&nop_mnt_idmap, f, &bad), -EOPNOTSUPP);
    fileattr badx{};
    badx.fsx_valid = true;
    badx.fsx_xflags = 0x1;
    EXPECT_EQ(shmem_fileattr_set(&nop_mnt_idmap, f, &badx), -EOPNOTSUPP);
    badx.fsx_xflags = 0x8;
    badx.fsx_projid = 5;
    EXPECT_EQ(shmem_fileattr_set(&nop_mnt_idmap, f, &badx), -EOPNOTSUPP);

    orvek::path p{m, f};
    kstat st{};
    ASSERT_EQ(shmem_getattr(&nop_mnt_idmap, &p, &st, STATX_BASIC_STATS | STATX_BTIME, 0), 0);
    EXPECT_EQ(st.attributes, STATX_ATTR_APPEND | STATX_ATTR_NODUMP);
    EXPECT_EQ(st.attributes_mask, 0x70u);
    EXPECT_TRUE(st.result_mask & STATX_BTIME);
    // The birth time comes from the tmpfs inode, as the generic inode has no field for it.
    EXPECT_EQ(st.btime.tv_sec, SHMEM_I(ino)->crtime.tv_sec);
    EXPECT_EQ(st.btime.tv_nsec, SHMEM_I(ino)->crtime.tv_nsec);
    EXPECT_EQ(st.ino, ino->i_ino);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(st.blksize, 4096u);

    // No-dump and no-atime pass on to new children; append does not.
    fileattr dflags{};
    dflags.flags = FS_NOATIME_FL | FS_APPEND_FL;
    ASSERT_EQ(shmem_fileattr_set(&nop_mnt_idmap, dir, &dflags), 0);
    dentry* inner = child(dir, "inner");
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, dir->d_inode, inner, 0644, false), 0);
    // Of the two flags set on the directory, the mask for new children lets only no-atime through.
    EXPECT_EQ(SHMEM_I(d_inode(inner))->fsflags, FS_NOATIME_FL);
    EXPECT_TRUE(d_inode(inner)->i_flags & S_NOATIME);
    EXPECT_FALSE(d_inode(inner)->i_flags & S_APPEND);

    // The exec seal refuses execute-bit changes only.
    SHMEM_I(ino)->seals |= F_SEAL_EXEC;
    iattr chmod{};
    chmod.ia_valid = ATTR_MODE;
    // 0755 adds execute bits to 0644 and is refused; 0600 changes read and write bits alone and
    // goes through with the seal still set.
    chmod.ia_mode = S_IFREG | 0755;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &chmod), -EPERM);
    chmod.ia_mode = S_IFREG | 0600;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &chmod), 0);
    EXPECT_EQ(ino->i_mode, S_IFREG | 0600);

    // A truncation to the current size leaves the times alone.
    ino->i_ctime = ino->i_mtime = timespec64{1, 0};
    // The file is still empty, so size 0 is its current size. One second after the epoch is a time
    // the clock will not return, so an update would show.
    iattr same{};
    same.ia_valid = ATTR_SIZE;
    same.ia_size = 0;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &same), 0);
    EXPECT_EQ(ino->i_ctime.tv_sec, 1);
    EXPECT_EQ(ino->i_mtime.tv_sec, 1);
    iattr grow{};
    grow.ia_valid = ATTR_SIZE;
    grow.ia_size = 10000;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &grow), 0);
    EXPECT_EQ(ino->i_size, 10000);
    EXPECT_NE(ino->i_ctime.tv_sec, 1);
    // Both times come from a single reading of the clock, so they agree to the nanosecond.
    EXPECT_EQ(ino->i_mtime.tv_sec, ino->i_ctime.tv_sec);
    EXPECT_EQ(ino->i_mtime.tv_nsec, ino->i_ctime.tv_nsec);
    SHMEM_I(ino)->seals |= F_SEAL_SHRINK | F_SEAL_GROW;
    // With the size at 10000, 20000 would grow the file and 5000 shrink it, so each request meets
    // one of the two seals.
    grow.ia_size = 20000;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &grow), -EPERM);
    grow.ia_size = 5000;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &grow), -EPERM);
    SHMEM_I(ino)->seals &= ~(F_SEAL_SHRINK | F_SEAL_GROW);
    grow.ia_size = 0;
    EXPECT_EQ(shmem_setattr(&nop_mnt_idmap, f, &grow), 0);

    dput(inner);
    dput(dir);
    dput(f);
    // Enters the names in the model as they now stand: f has mode 0600 from the accepted change.
    auto dnode = std::make_shared<mnode>(mnode{S_IFDIR | 0755, {}, "", 0, 1});
    dnode->children["inner"] = std::make_shared<mnode>(mnode{S_IFREG | 0644, {}, "", 0, 1});
    root->children["dir"] = dnode;
    root->children["f"] = std::make_shared<mnode>(mnode{S_IFREG | 0600, {}, "", 0, 1});
    check_all();
}

TEST_F(TmpfsNames, FileHandlesFindTheInodeAgain)
{
    dentry* r = m->mnt_root;
    dentry* f = child(r, "f");
    ASSERT_EQ(shmem_create(&nop_mnt_idmap, r->d_inode, f, 0644, false), 0);
    inode* ino = d_inode(f);
    auto* ops = static_cast<const export_ops*>(r->d_sb->s_export_op);
    ASSERT_NE(ops, nullptr);
    fid handle{};
    // Too small on purpose: the call refuses and stores the length it needs, which is 3.
    int len = 2;
    EXPECT_EQ(ops->encode_fh(ino, handle.raw, &len, nullptr), FILEID_INVALID);
    EXPECT_EQ(len, 3);
    // The inode is hashed when a handle is first made, so the refused attempt must leave it
    // unhashed. The successful one hashes it, which is how fh_to_dentry can find it.
    EXPECT_TRUE(inode_unhashed(ino));
    len = 8;
    EXPECT_EQ(ops->encode_fh(ino, handle.raw, &len, nullptr), FILEID_INO32_GEN);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(handle.raw[0], ino->i_generation);
    EXPECT_EQ(handle.raw[1], u32(ino->i_ino));
    EXPECT_EQ(handle.raw[2], 0u);
    EXPECT_FALSE(inode_unhashed(ino));
    // Returns the existing dentry with a new reference, dropped below.
    dentry* back = ops->fh_to_dentry(r->d_sb, &handle, 3, FILEID_INO32_GEN);
    EXPECT_EQ(back, f);
    dput(back);
    EXPECT_EQ(ops->fh_to_dentry(r->d_sb, &handle, 2, FILEID_INO32_GEN), nullptr);
    fid stale = handle;
    // With the right inode number but another generation, the handle must find nothing, so a
    // handle of a deleted file does not lead to a later one.
    stale.raw[0] ^= 1;  // another generation
    EXPECT_EQ(ops->fh_to_dentry(r->d_sb, &stale, 3, FILEID_INO32_GEN), nullptr);
    EXPECT_EQ(ops->get_parent(f), ERR_PTR<dentry>(-ESTALE));
    dput(f);
    root->children["f"] = std::make_shared<mnode>(mnode{S_IFREG | 0644, {}, "", 0, 1});
    check_all();
}

TEST(TmpfsOffsets, CyclicAllocationAndLookupLimits)
{
    vfsmount* m = mount_tmpfs(nullptr);
    ASSERT_FALSE(IS_ERR(m));
    dentry* r = m->mnt_root;
    offset_ctx* octx = shmem_get_offset_ctx(r->d_inode);
    std::vector<dentry*> ds;
    for (const char* n : {"p", "q", "r"}) {
        dentry* d = d_alloc_name(r, n);
        // The dentries stay negative. The offsets are tested by themselves, without creating
        // files.
        ASSERT_EQ(simple_lookup(r->d_inode, d, 0), nullptr);
        ASSERT_EQ(simple_offset_add(octx, d), 0);
        ds.push_back(d);
    }
    EXPECT_EQ(std::uintptr_t(ds[0]->d_fsdata), 3u);
    EXPECT_EQ(std::uintptr_t(ds[1]->d_fsdata), 4u);
    EXPECT_EQ(std::uintptr_t(ds[2]->d_fsdata), 5u);
    simple_offset_remove(octx, ds[1]);
    EXPECT_EQ(ds[1]->d_fsdata, nullptr);
    ASSERT_EQ(simple_offset_add(octx, ds[1]), 0);
    // The freed offset 4 is passed over and the counter goes on to 6, so a directory reader does
    // not meet a new entry at a position it has already passed.
    EXPECT_EQ(std::uintptr_t(ds[1]->d_fsdata), 6u);
    for (dentry* d : ds) {
        // Taken out before the last reference goes, so the map does not keep a pointer to a freed
        // dentry.
        simple_offset_remove(octx, d);
        dput(d);
    }
    // One more than the 255 bytes that statfs reports as the longest name.
    std::string longname(256, 'n');
    dentry* d = d_alloc_name(r, longname.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(simple_lookup(r->d_inode, d, 0), ERR_PTR<dentry>(-ENAMETOOLONG));
    dput(d);
    unmount(m);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The tests are started through walkfs, whose settle() unmount() relies on, and its result is
    // the exit status.
    return walkfs::run_all_tests();
}
