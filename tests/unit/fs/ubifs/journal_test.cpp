// The journal on a read-write mount of the default image (compressed with
// LZO), driven by path through the VFS: the node group of a create and the
// positions its nodes are indexed at, the last block rewritten by a
// truncation, the cookies of entry nodes, the deletion of an unlinked inode
// before and after a commit, a data write refused for an encrypted inode,
// a reservation that runs out of space, the last inode numbers, and random
// directory changes by path against a model, checked again after a
// remount.
#include <orvek/dcache.h>
#include <orvek/fcntl.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/task_work.h>

#include <map>
#include <random>

#include "tnc.h"
#include "ubifs.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

const std::string JNL_MNT = "/mnt/ubifs-jnl";

class UbifsJournal : public UbifsTest {
protected:
    ubifs_info* c = nullptr;

    void SetUp() override
    {
        start("default.img");
        close();
        init_mkdir("/mnt", 0755);
        init_mkdir(JNL_MNT.c_str(), 0755);
        std::unique_ptr<char[]> data(new char[4096]());
        libtest::log_capture log;
        ASSERT_EQ(init_mount("ubi0:rootfs", JNL_MNT.c_str(), "ubifs", 0, data.get()), 0) << log.text();
        path p;
        ASSERT_EQ(kern_path(JNL_MNT.c_str(), 0, &p), 0);
        c = static_cast<ubifs_info*>(p.dentry->d_sb->s_fs_info);
        path_put(&p);
        ASSERT_FALSE(c->ro_mount);
    }
    void TearDown() override
    {
        task_work_run();
        if (c) {
            libtest::log_capture quiet;
            EXPECT_EQ(init_umount(JNL_MNT.c_str(), 0), 0);
        }
        task_work_run();
        UbifsTest::TearDown();
    }

    ubifs_wbuf* base() { return &c->jheads[BASEHD].wbuf; }
    // Where the next node group of the base head goes.
    std::pair<int, int> base_end() { return {base()->lnum, base()->offs + base()->used}; }

    // The bottom branch under key; len 0 when the key is not in the tree.
    ubifs_zbranch branch(const ubifs_key& key)
    {
        mutex_guard guard(&c->tnc_mutex);
        ubifs_znode* zn = nullptr;
        int n = 0;
        ubifs_zbranch out{};
        if (ubifs_lookup_level0(c, &key, &zn, &n) == 1) {
            out.key = zn->zbranch[n].key;
            out.lnum = zn->zbranch[n].lnum;
            out.offs = zn->zbranch[n].offs;
            out.len = zn->zbranch[n].len;
        }
        return out;
    }
    ubifs_zbranch inode_branch(unsigned long inum)
    {
        ubifs_key k;
        ino_key_init(&k, inum);
        return branch(k);
    }
    ubifs_zbranch data_branch(unsigned long inum, unsigned block)
    {
        ubifs_key k;
        data_key_init(&k, inum, block);
        return branch(k);
    }
    ubifs_key entry_key(unsigned long dir, const std::string& name)
    {
        ubifs_key k;
        dent_key_init_hash(&k, dir, c->key_hash(name.data(), int(name.size())));
        return k;
    }
    // The entry node of name in dir, read through the tree.
    std::vector<u8> entry(unsigned long dir, const std::string& name)
    {
        std::vector<u8> node(UBIFS_MAX_DENT_NODE_SZ);
        ubifs_key k = entry_key(dir, name);
        entry_name nm{name.data(), u32(name.size())};
        EXPECT_EQ(ubifs_tnc_lookup_nm(c, &k, node.data(), &nm), 0) << name;
        return node;
    }
    // Creates rel under the mount; the new inode's number (0 on failure).
    unsigned long create(const std::string& rel, file** keep = nullptr)
    {
        file* f = filp_open((JNL_MNT + rel).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        EXPECT_FALSE(IS_ERR(f)) << rel << " " << PTR_ERR(f);
        if (IS_ERR(f))
            return 0;
        unsigned long inum = file_inode(f)->i_ino;
        if (keep)
            *keep = f;
        else
            close_file(f);
        return inum;
    }
    static void close_file(file* f)
    {
        filp_close(f, nullptr);
        task_work_run();
    }
    int truncate(const std::string& rel, loff_t size)
    {
        path p;
        int err = kern_path((JNL_MNT + rel).c_str(), 0, &p);
        if (err)
            return err;
        err = do_truncate(&nop_mnt_idmap, p.dentry, size, 0, nullptr);
        path_put(&p);
        return err;
    }
    unsigned long inum_of(const std::string& rel)
    {
        path p;
        if (kern_path((JNL_MNT + rel).c_str(), 0, &p))
            return 0;
        unsigned long inum = d_inode(p.dentry)->i_ino;
        path_put(&p);
        return inum;
    }
    // A node of the given type and length read back at a position of the
    // base head's LEB (from flash or from the write-buffer).
    std::vector<u8> node_at(int type, int len, int lnum, int offs)
    {
        std::vector<u8> buf(static_cast<size_t>(len));
        EXPECT_EQ(ubifs_read_node_wbuf(base(), buf.data(), type, len, lnum, offs), 0) << lnum << ":" << offs;
        return buf;
    }
};

// A file with an 8-byte name in the root directory (no inline data): one
// group of 72 + 160 + 160 bytes at the head's position, the entry of 65
// bytes first, then the new inode, then the directory, the last member.
TEST_F(UbifsJournal, NodeGroupOfACreate)
{
    auto [lnum0, end0] = base_end();
    unsigned long inum = create("/abcdefgh");
    ASSERT_NE(inum, 0ul);
    ubifs_zbranch dz = branch(entry_key(1, "abcdefgh"));
    ubifs_zbranch iz = inode_branch(inum);
    ubifs_zbranch rz = inode_branch(1);
    EXPECT_EQ(dz.len, 65);
    EXPECT_EQ(iz.lnum, dz.lnum);
    EXPECT_EQ(iz.offs, dz.offs + 72);
    EXPECT_EQ(iz.len, 160);
    EXPECT_EQ(rz.lnum, dz.lnum);
    EXPECT_EQ(rz.offs, dz.offs + 232);
    EXPECT_EQ(rz.len, 160);
    // The group went where the head stood (or at the start of its next LEB).
    if (dz.lnum == lnum0) {
        EXPECT_EQ(dz.offs, end0);
    }
    EXPECT_EQ(base_end(), std::make_pair(dz.lnum, dz.offs + 392));

    struct member {
        int type, len, offs, group;
    } members[] = {
        {UBIFS_DENT_NODE, 65, dz.offs, UBIFS_IN_NODE_GROUP},
        {UBIFS_INO_NODE, 160, iz.offs, UBIFS_IN_NODE_GROUP},
        {UBIFS_INO_NODE, 160, rz.offs, UBIFS_LAST_OF_NODE_GROUP},
    };
    unsigned long long sqnum = 0;
    for (const member& m : members) {
        SCOPED_TRACE(m.offs - dz.offs);
        std::vector<u8> n = node_at(m.type, m.len, dz.lnum, m.offs);
        auto ch = reinterpret_cast<const ubifs_ch*>(n.data());
        EXPECT_EQ(ch->group_type, m.group);
        // Consecutive sequence numbers within the group.
        if (sqnum) {
            EXPECT_EQ(le64_to_cpu(ch->sqnum), sqnum + 1);
        }
        sqnum = le64_to_cpu(ch->sqnum);
    }
    std::vector<u8> dn = node_at(UBIFS_DENT_NODE, 65, dz.lnum, dz.offs);
    auto de = reinterpret_cast<const ubifs_dent_node*>(dn.data());
    EXPECT_EQ(le64_to_cpu(de->inum), inum);
    EXPECT_EQ(de->type, UBIFS_ITYPE_REG);
    EXPECT_EQ(le16_to_cpu(de->nlen), 8);
}

// Truncating a compressed file to 5000 bytes: inode (160) and truncation
// node (56) are followed by block 1 rewritten with its first 904 bytes,
// compressed again; blocks 2 to the old last block leave the tree. A
// truncation to a multiple of the block size writes no data node.
TEST_F(UbifsJournal, TruncationRewritesTheLastBlock)
{
    // 70000 bytes of text (blocks 0 to 17), written back to flash.
    const std::string rel = "/text";
    std::string text;
    for (int i = 0; text.size() < 70000; i++)
        text += "block text line " + std::to_string(i) + "\n";
    text.resize(70000);
    file* f = nullptr;
    unsigned long inum = create(rel, &f);
    ASSERT_NE(inum, 0ul);
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(f, text.data(), text.size(), &pos), 70000);
    ASSERT_EQ(vfs_fsync(f, 0), 0);
    close_file(f);
    for (unsigned b : {0u, 1u, 17u})
        ASSERT_NE(data_branch(inum, b).len, 0) << b;
    ASSERT_LT(data_branch(inum, 1).len, UBIFS_DATA_NODE_SZ + 4096);  // compressed

    ASSERT_EQ(truncate(rel, 5000), 0);
    ubifs_zbranch ib = inode_branch(inum);
    ubifs_zbranch db = data_branch(inum, 1);
    EXPECT_EQ(ib.len, 160);
    EXPECT_EQ(db.lnum, ib.lnum);
    EXPECT_EQ(db.offs, ib.offs + 216);
    EXPECT_EQ(base_end(), std::make_pair(db.lnum, ubifs_align(db.offs + db.len, 8)));
    std::vector<u8> trun = node_at(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ, ib.lnum, ib.offs + 160);
    auto tn = reinterpret_cast<const ubifs_trun_node*>(trun.data());
    EXPECT_EQ(le32_to_cpu(tn->inum), inum);
    EXPECT_EQ(le64_to_cpu(tn->old_size), 70000u);
    EXPECT_EQ(le64_to_cpu(tn->new_size), 5000u);
    EXPECT_EQ(tn->ch.group_type, UBIFS_IN_NODE_GROUP);
    std::vector<u8> data = node_at(UBIFS_DATA_NODE, db.len, db.lnum, db.offs);
    auto dn = reinterpret_cast<const ubifs_data_node*>(data.data());
    EXPECT_EQ(le32_to_cpu(dn->size), 904u);
    EXPECT_EQ(dn->ch.group_type, UBIFS_LAST_OF_NODE_GROUP);
    EXPECT_NE(le16_to_cpu(dn->compr_type), UBIFS_COMPR_NONE);
    EXPECT_LT(db.len, UBIFS_DATA_NODE_SZ + 904);
    EXPECT_NE(data_branch(inum, 0).len, 0);
    for (unsigned b = 2; b <= 17; b++)
        EXPECT_EQ(data_branch(inum, b).len, 0) << b;

    // Read from flash again, block 1 holds the first 904 bytes it had.
    f = filp_open((JNL_MNT + rel).c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    truncate_inode_pages(file_inode(f)->i_mapping, 0);
    std::vector<char> got(8192, 'x');
    pos = 4096;
    EXPECT_EQ(kernel_read(f, got.data(), got.size(), &pos), 904);
    EXPECT_EQ(std::string(got.data(), 904), text.substr(4096, 904));
    close_file(f);

    auto end = base_end();
    ASSERT_EQ(truncate(rel, 4096), 0);
    ib = inode_branch(inum);
    EXPECT_EQ(std::make_pair(ib.lnum, ib.offs), end);
    EXPECT_EQ(base_end(), std::make_pair(ib.lnum, ib.offs + 216));
    EXPECT_EQ(data_branch(inum, 1).len, 0);
    EXPECT_NE(data_branch(inum, 0).len, 0);
}

// Entry nodes carry a fresh random cookie only when double hashing is on.
TEST_F(UbifsJournal, EntryCookies)
{
    ASSERT_NE(create("/plain"), 0ul);
    EXPECT_EQ(le32_to_cpu(reinterpret_cast<const ubifs_dent_node*>(entry(1, "plain").data())->cookie), 0u);
    c->double_hash = 1;
    ASSERT_NE(create("/first"), 0ul);
    ASSERT_NE(create("/second"), 0ul);
    c->double_hash = 0;
    u32 a = le32_to_cpu(reinterpret_cast<const ubifs_dent_node*>(entry(1, "first").data())->cookie);
    u32 b = le32_to_cpu(reinterpret_cast<const ubifs_dent_node*>(entry(1, "second").data())->cookie);
    EXPECT_NE(a, b);
}

// The last link of an open file: a deletion entry and a 160-byte inode
// node, the inode on the orphan list and still in the tree. Its deletion at
// the last close only removes it from the tree when no commit came between;
// after a commit it writes a deletion inode node.
TEST_F(UbifsJournal, DeletingAnUnlinkedInodeBeforeAndAfterACommit)
{
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit in between" : "no commit");
        const std::string name = commit ? "/gone-late" : "/gone";
        file* f = nullptr;
        unsigned long inum = create(name, &f);
        ASSERT_NE(inum, 0ul);
        int orphans = c->tot_orphans;
        auto before = base_end();
        ASSERT_EQ(init_unlink((JNL_MNT + name).c_str()), 0);
        ubifs_zbranch iz = inode_branch(inum);
        EXPECT_EQ(iz.len, 160);
        int entry_len = ubifs_align(UBIFS_DENT_NODE_SZ + int(name.size() - 1) + 1, 8);
        if (iz.lnum == before.first) {
            EXPECT_EQ(iz.offs, before.second + entry_len);
        }
        EXPECT_EQ(base_end(), std::make_pair(iz.lnum, iz.offs + 160 + 160));
        std::vector<u8> del = node_at(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + int(name.size()), iz.lnum, iz.offs - entry_len);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<const ubifs_dent_node*>(del.data())->inum), 0u);
        EXPECT_EQ(branch(entry_key(1, name.substr(1))).len, 0);
        EXPECT_EQ(c->tot_orphans, orphans + 1);
        if (commit) {
            libtest::log_capture quiet;
            ASSERT_EQ(ubifs_run_commit(c), 0) << quiet.text();
        }
        auto end = base_end();
        close_file(f);
        EXPECT_EQ(inode_branch(inum).len, 0);
        EXPECT_EQ(c->tot_orphans, orphans);
        if (commit) {
            // A 160-byte deletion inode, the last reference (link count 0).
            auto now = base_end();
            int offs = now.first == end.first ? end.second : 0;
            EXPECT_EQ(now.second, offs + 160);
            std::vector<u8> n = node_at(UBIFS_INO_NODE, 160, now.first, offs);
            auto in = reinterpret_cast<const ubifs_ino_node*>(n.data());
            EXPECT_EQ(le32_to_cpu(in->nlink), 0u);
            EXPECT_EQ(le64_to_cpu(in->size), 0u);
        } else {
            EXPECT_EQ(base_end(), end);
        }
    }
}

// A data block of an inode marked encrypted is refused before the journal
// is touched (the failed assertion switches this mount to read-only).
TEST_F(UbifsJournal, EncryptedDataIsNotWritten)
{
    path p;
    ASSERT_EQ(kern_path((JNL_MNT + "/data/zeros.bin").c_str(), 0, &p), 0);
    inode* ino = d_inode(p.dentry);
    ubifs_inode* ui = ubifs_inode_of(ino);
    const int saved = ui->flags;
    ui->flags |= UBIFS_CRYPT_FL;
    ubifs_key key;
    data_key_init(&key, ino->i_ino, 0);
    std::vector<u8> block(4096, 0x5a);
    auto data = &c->jheads[DATAHD].wbuf;
    auto before = std::make_pair(data->lnum, data->offs + data->used);
    {
        libtest::log_capture log;
        EXPECT_EQ(ubifs_jnl_write_data(c, ino, &key, block.data(), 4096), -EOPNOTSUPP);
        EXPECT_NE(log.text().find("assert failed"), std::string::npos) << log.text();
    }
    EXPECT_EQ(std::make_pair(data->lnum, data->offs + data->used), before);
    ui->flags = saved;
    path_put(&p);
}

// With no room left anywhere a reservation runs garbage collection, then
// a commit, and again; after two commits the lack of space is final and
// reported with the budgeting state and the LEB properties, and the mount
// stays read-write. Data blocks of random bytes (no garbage to collect)
// are written through the journal, without budgets, until it refuses.
TEST_F(UbifsJournal, ReservationGivesUpAfterTwoCommits)
{
    file* f = nullptr;
    unsigned long inum = create("/filler", &f);
    ASSERT_NE(inum, 0ul);
    inode* ino = file_inode(f);
    std::vector<u8> block(4096);
    u32 x = 12345;
    int err = 0;
    unsigned long long cmt = 0;
    std::string text;
    // More blocks than the whole file system holds.
    for (unsigned b = 0; b < 4000 && !err; b++) {
        for (u8& v : block) {
            x = x * 1103515245u + 12345u;
            v = u8(x >> 24);
        }
        ubifs_key key;
        data_key_init(&key, inum, b);
        cmt = c->cmt_no;
        libtest::log_capture log;
        err = ubifs_jnl_write_data(c, ino, &key, block.data(), 4096);
        text = log.text();
    }
    EXPECT_EQ(err, -ENOSPC);
    // Two commits for the lack of space (garbage collection that asks for
    // a commit of its own adds one more).
    EXPECT_GE(c->cmt_no, cmt + 2);
    for (const char* want : {"cannot reserve 4144 bytes in jhead 2, error -28", "Budgeting info",
                             "start dumping LEB properties"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    EXPECT_FALSE(c->ro_error);
    close_file(f);
}

// The last inode numbers: 0xFFFFFEFF gives 0xFFFFFF00 with a warning, and
// then there are no more.
TEST_F(UbifsJournal, LastInodeNumbers)
{
    path p;
    ASSERT_EQ(kern_path(JNL_MNT.c_str(), 0, &p), 0);
    inode* dir = d_inode(p.dentry);
    unsigned long long saved = c->highest_inum;
    c->highest_inum = 0xFFFFFEFFull;
    {
        libtest::log_capture log;
        inode* ino = ubifs_new_inode(c, dir, S_IFREG | 0644, false);
        ASSERT_FALSE(IS_ERR(ino)) << PTR_ERR(ino);
        EXPECT_EQ(ino->i_ino, 0xFFFFFF00ul);
        EXPECT_NE(log.text().find("running out of inode numbers"), std::string::npos) << log.text();
        make_bad_inode(ino);
        iput(ino);
    }
    {
        libtest::log_capture log;
        inode* ino = ubifs_new_inode(c, dir, S_IFREG | 0644, false);
        EXPECT_TRUE(IS_ERR(ino));
        EXPECT_NE(log.text().find("out of inode numbers"), std::string::npos) << log.text();
    }
    c->highest_inum = saved;
    path_put(&p);
}

// Random creates, mkdirs, links, unlinks, rmdirs and renames (plain,
// no-replace, exchange) by path among three directories and a few names
// (leaf directories only, so no move goes into its own subtree), each
// result checked against a model, and after every step the sizes and link
// counts of the directories and the link counts and inode identities of
// every name; the same again after the volume is mounted anew.
TEST_F(UbifsJournal, DirectoryChangesAgainstAModel)
{
    struct object {
        bool dir;
        unsigned long ino;  // the inode number the mount gave it
    };
    // Path (below the test directory) -> object id; object id -> object.
    std::map<std::string, int> names;
    std::map<int, object> objects;
    const std::string top = JNL_MNT + "/model";
    const std::vector<std::string> dirs = {"/d0", "/d1", "/d2"};
    const std::vector<std::string> pool = {"a", "b", "c", "d", "name-of-sixteen-", std::string(40, 'z')};
    ASSERT_EQ(init_mkdir(top.c_str(), 0755), 0);
    for (const std::string& d : dirs)
        ASSERT_EQ(init_mkdir((top + d).c_str(), 0755), 0);
    int next_id = 0;
    auto links_of = [&](int id) {
        int n = 0;
        for (const auto& [p, o] : names)
            n += o == id;
        return n;
    };
    auto learn = [&](const std::string& rel, bool dir) {
        kstat st{};
        EXPECT_EQ(init_stat((top + rel).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << rel;
        objects[next_id] = {dir, (unsigned long)st.ino};
        names[rel] = next_id++;
    };
    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        for (const std::string& d : dirs) {
            long long size = 160;
            unsigned subdirs = 0;
            for (const auto& [p, id] : names) {
                if (p.compare(0, d.size() + 1, d + "/") != 0)
                    continue;
                size += ubifs_align(57 + int(p.size() - d.size() - 1), 8);
                subdirs += objects[id].dir;
            }
            kstat st{};
            ASSERT_EQ(init_stat((top + d).c_str(), &st, 0), 0) << d;
            EXPECT_EQ(st.size, size) << d;
            EXPECT_EQ(st.nlink, 2 + subdirs) << d;
        }
        for (const std::string& d : dirs) {
            for (const std::string& n : pool) {
                std::string rel = d + "/" + n;
                kstat st{};
                int err = init_stat((top + rel).c_str(), &st, AT_SYMLINK_NOFOLLOW);
                auto it = names.find(rel);
                if (it == names.end()) {
                    EXPECT_EQ(err, -ENOENT) << rel;
                    continue;
                }
                ASSERT_EQ(err, 0) << rel;
                const object& o = objects[it->second];
                EXPECT_EQ(S_ISDIR(st.mode), o.dir) << rel;
                EXPECT_EQ((unsigned long)st.ino, o.ino) << rel;
                EXPECT_EQ(st.nlink, o.dir ? 2u : unsigned(links_of(it->second))) << rel;
                EXPECT_EQ(st.size, o.dir ? 160 : 0) << rel;
            }
        }
    };
    auto rename = [&](const std::string& a, const std::string& b, unsigned flags) {
        return do_renameat2(AT_FDCWD, getname_kernel((top + a).c_str()), AT_FDCWD, getname_kernel((top + b).c_str()),
                            flags);
    };

    std::mt19937 rng(20261230);
    auto pick = [&]() { return dirs[rng() % dirs.size()] + "/" + pool[rng() % pool.size()]; };
    for (int step = 0; step < 300; step++) {
        std::string a = pick(), b = pick();
        auto ia = names.find(a), ib = names.find(b);
        bool has_a = ia != names.end(), has_b = ib != names.end();
        bool a_dir = has_a && objects[ia->second].dir, b_dir = has_b && objects[ib->second].dir;
        int want = 0, got = 0;
        std::string what;
        switch (rng() % 8) {
        case 0:
        case 1: {
            what = "create " + a;
            want = has_a ? -EEXIST : 0;
            file* f = filp_open((top + a).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            got = IS_ERR(f) ? int(PTR_ERR(f)) : 0;
            if (!IS_ERR(f))
                close_file(f);
            if (!got)
                learn(a, false);
            break;
        }
        case 2:
            what = "mkdir " + a;
            want = has_a ? -EEXIST : 0;
            got = init_mkdir((top + a).c_str(), 0755);
            if (!got)
                learn(a, true);
            break;
        case 3:
            what = "link " + a + " " + b;
            want = !has_a ? -ENOENT : has_b ? -EEXIST : a_dir ? -EPERM : 0;
            got = init_link((top + a).c_str(), (top + b).c_str());
            if (!got)
                names[b] = ia->second;
            break;
        case 4:
            what = "unlink " + a;
            want = !has_a ? -ENOENT : a_dir ? -EISDIR : 0;
            got = init_unlink((top + a).c_str());
            if (!got)
                names.erase(a);
            break;
        case 5:
            what = "rmdir " + a;
            want = !has_a ? -ENOENT : !a_dir ? -ENOTDIR : 0;
            got = init_rmdir((top + a).c_str());
            if (!got)
                names.erase(a);
            break;
        case 6: {
            unsigned flags = rng() % 2 ? 0 : RENAME_NOREPLACE;
            what = std::string(flags ? "rename (no-replace) " : "rename ") + a + " " + b;
            bool same = has_a && has_b && ia->second == ib->second;
            if (!has_a)
                want = -ENOENT;
            else if (flags && has_b)
                want = -EEXIST;
            else if (same || a == b)
                want = 0;
            else if (has_b && a_dir && !b_dir)
                want = -ENOTDIR;
            else if (has_b && !a_dir && b_dir)
                want = -EISDIR;
            got = rename(a, b, flags);
            if (!got && !same && a != b) {
                names[b] = ia->second;
                names.erase(a);
            }
            break;
        }
        default: {
            what = "exchange " + a + " " + b;
            bool same = has_a && has_b && ia->second == ib->second;
            want = !has_a || !has_b ? -ENOENT : 0;
            got = rename(a, b, RENAME_EXCHANGE);
            if (!got && !same && a != b)
                std::swap(names[a], names[b]);
            break;
        }
        }
        ASSERT_EQ(got, want) << "step " << step << ": " << what;
        check("after step " + std::to_string(step) + ": " + what);
        if (HasFatalFailure())
            return;
    }
    EXPECT_FALSE(c->ro_error);

    // The same tree read back from flash by a new mount.
    task_work_run();
    {
        libtest::log_capture quiet;
        ASSERT_EQ(init_umount(JNL_MNT.c_str(), 0), 0);
        std::unique_ptr<char[]> data(new char[4096]());
        ASSERT_EQ(init_mount("ubi0:rootfs", JNL_MNT.c_str(), "ubifs", 0, data.get()), 0) << quiet.text();
    }
    path p;
    ASSERT_EQ(kern_path(JNL_MNT.c_str(), 0, &p), 0);
    c = static_cast<ubifs_info*>(p.dentry->d_sb->s_fs_info);
    path_put(&p);
    check("after the remount");
}

}  // namespace
