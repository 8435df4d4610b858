// UBIFS directories and extended attributes on a read-only mount made by
// path: listing with name-hash positions (resumed after a full buffer and
// after a seek), look-up, attributes and block counts, new inodes, and the
// attribute handlers' get and list, with attributes put on flash through
// the journal.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dirent.h>
#include <orvek/fcntl.h>
#include <orvek/kdev_t.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/task_work.h>
#include <orvek/xattr.h>

#include "journal_writer.h"
#include "tnc.h"
#include "ubifs.h"

namespace {

using namespace orvek;
using namespace ubifstest;

const std::string DIR_MNT = "/mnt/ubifs-dir";

struct xattr_spec {
    std::string name;
    std::string value;
};

int entry_bytes(size_t n) { return ubifs_align(UBIFS_DENT_NODE_SZ + int(n) + 1, 8); }
int value_bytes(size_t s) { return ubifs_align(UBIFS_INO_NODE_SZ + int(s) + 1, 8); }

// An extended-attribute entry of host naming the attribute inode inum.
void put_xent(jwriter& j, unsigned long host, const std::string& name, unsigned long inum)
{
    int len = UBIFS_DENT_NODE_SZ + int(name.size()) + 1;
    std::vector<u8> n(size_t(len), 0);
    auto d = reinterpret_cast<ubifs_dent_node*>(n.data());
    d->ch.node_type = UBIFS_XENT_NODE;
    ubifs_key k;
    xent_key_init_hash(&k, host, j.c->key_hash(name.data(), int(name.size())));
    key_write(j.c, &k, d->key);
    d->inum = cpu_to_le64(inum);
    d->type = UBIFS_ITYPE_REG;
    d->nlen = cpu_to_le16(u16(name.size()));
    std::memcpy(d->name, name.data(), name.size());
    j.put(n.data(), len);
}

struct emitted {
    std::string name;
    loff_t pos;
    u64 ino;
    unsigned type;
};

// A listing that takes at most `room` entries per call, as a small user
// buffer does.
struct lister {
    dir_context ctx;
    std::vector<emitted> out;
    size_t room;
};

bool take(dir_context* ctx, const char* name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto* l = reinterpret_cast<lister*>(ctx);
    if (l->room == 0)
        return false;
    l->room--;
    l->out.push_back({std::string(name, size_t(len)), pos, ino, type});
    return true;
}

std::vector<emitted> list_some(file* f, size_t room, int* err = nullptr)
{
    lister l{{take, 0}, {}, room};
    int e = iterate_dir(f, &l.ctx);
    if (err)
        *err = e;
    else
        EXPECT_EQ(e, 0);
    return l.out;
}

std::vector<std::string> names_of(const std::vector<emitted>& v)
{
    std::vector<std::string> out;
    for (const auto& e : v)
        out.push_back(e.name);
    return out;
}

class UbifsDir : public UbifsTest {
protected:
    unsigned long host = 0, under = 0;
    std::vector<xattr_spec> attrs;
    u32 names_total = 0, size_total = 0;

    // default.img with a journal that adds two attribute hosts to the root:
    // "xhost" whose totals match its attributes, and "xunder" whose totals
    // count one short name while its entries hold long ones.
    void SetUp() override
    {
        attrs = {
            {"user.alpha", std::string(20, 'v')},
            {"trusted.beta", std::string(10, 'b')},
            {"c", std::string(4, 'k')},
            {"user." + std::string(250, 'n'), std::string(4096, 'x')},
            {"security.label", "label"},
        };
        for (const auto& a : attrs) {
            names_total += u32(a.name.size());
            size_total += u32(entry_bytes(a.name.size()) + value_bytes(a.value.size()));
        }
        start("default.img");
        {
            mount_rec probe(desc);
            libtest::log_capture quiet;
            ASSERT_EQ(ubifs_read_superblock(&probe.c), 0);
            ASSERT_EQ(ubifs_read_master(&probe.c), 0);
            int bud = -1;
            for (int l = probe.c.leb_cnt - 1; l >= probe.c.main_first && bud < 0; l--)
                if (!ubi_is_mapped(desc, l))
                    bud = l;
            ASSERT_GT(bud, 0);
            host = (unsigned long)probe.c.highest_inum + 1;
            under = host + 1;
            unsigned long x = host + 2;
            jwriter log{&probe.c, {}, {}, {}}, jrn{&probe.c, {}, {}, {}};
            probe.c.max_sqnum += 1000;
            log.ref(bud, 0, BASEHD);
            ASSERT_EQ(log.flush(probe.c.lhead_lnum, IO), 0);
            for (const auto& a : attrs) {
                std::vector<u8> v(a.value.begin(), a.value.end());
                jrn.ino_with(x, 1, (long long)v.size(), 0100777, v,
                             [](ubifs_ino_node* n) { n->flags = cpu_to_le32(UBIFS_XATTR_FL); });
                put_xent(jrn, host, a.name, x);
                x++;
            }
            u32 cnt = u32(attrs.size()), names = names_total, size = size_total;
            jrn.ino_with(host, 1, 0, 0100644, {}, [cnt, names, size](ubifs_ino_node* n) {
                n->xattr_cnt = cpu_to_le32(cnt);
                n->xattr_names = cpu_to_le32(names);
                n->xattr_size = cpu_to_le32(size);
            });
            jrn.dent(1, "xhost", host);
            // Two long names on flash; the host counts one name of 2 bytes.
            for (const char* name : {"user.first-long-name", "user.second-long-name"}) {
                jrn.ino_with(x, 1, 3, 0100777, {'a', 'b', 'c'},
                             [](ubifs_ino_node* n) { n->flags = cpu_to_le32(UBIFS_XATTR_FL); });
                put_xent(jrn, under, name, x);
                x++;
            }
            jrn.ino_with(under, 1, 0, 0100644, {}, [](ubifs_ino_node* n) {
                n->xattr_cnt = cpu_to_le32(1);
                n->xattr_names = cpu_to_le32(2);
                n->xattr_size = cpu_to_le32(1000);
            });
            jrn.dent(1, "xunder", under);
            ASSERT_EQ(jrn.flush(bud, 0), 0);
        }
        close();
        init_mkdir("/mnt", 0755);
        init_mkdir(DIR_MNT.c_str(), 0755);
        std::unique_ptr<char[]> data(new char[4096]());
        ASSERT_EQ(init_mount("ubi0:rootfs", DIR_MNT.c_str(), "ubifs", MS_RDONLY, data.get()), 0);
    }
    void TearDown() override
    {
        task_work_run();
        EXPECT_EQ(init_umount(DIR_MNT.c_str(), 0), 0);
        task_work_run();
        UbifsTest::TearDown();
    }
    static file* open_dir(const std::string& rel)
    {
        file* f = filp_open((DIR_MNT + rel).c_str(), O_RDONLY | O_DIRECTORY, 0);
        EXPECT_FALSE(IS_ERR(f)) << rel;
        return f;
    }
    static void close_file(file* f)
    {
        filp_close(f, nullptr);
        task_work_run();
    }
    static int stat_of(const std::string& rel, kstat* st)
    {
        path p;
        int err = kern_path((DIR_MNT + rel).c_str(), 0, &p);
        if (err)
            return err;
        *st = kstat{};
        err = vfs_getattr(&p, st, STATX_BASIC_STATS, 0);
        path_put(&p);
        return err;
    }
};

// The whole listing: ".", "..", then the entries in the order of their
// name hashes, each at its hash as position, with the entry types.
TEST_F(UbifsDir, ListingFollowsNameHashes)
{
    file* f = open_dir("/etc/conf.d");
    ASSERT_FALSE(IS_ERR(f));
    std::vector<emitted> all = list_some(f, 1000);
    ASSERT_EQ(all.size(), 42u);
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[0].pos, 0);
    EXPECT_EQ(all[0].type, 4u);
    EXPECT_EQ(all[1].name, "..");
    EXPECT_EQ(all[1].pos, 1);
    EXPECT_EQ(all[1].type, 4u);
    ubifs_info* c = static_cast<ubifs_info*>(file_inode(f)->i_sb->s_fs_info);
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) {
        char n[16];
        std::snprintf(n, sizeof(n), "item%02d", i);
        want.push_back(n);
    }
    std::vector<std::string> got;
    for (size_t i = 2; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        got.push_back(all[i].name);
        EXPECT_EQ(all[i].pos, loff_t(c->key_hash(all[i].name.data(), int(all[i].name.size()))));
        EXPECT_GT(all[i].pos, 2);
        EXPECT_EQ(all[i].type, 8u);
        if (i > 2) {
            EXPECT_GT(all[i].pos, all[i - 1].pos);
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // Past the end nothing more comes.
    EXPECT_TRUE(list_some(f, 1000).empty());
    EXPECT_EQ(f->f_pos, 2);

    // The entry types of the other kinds.
    close_file(f);
    f = open_dir("/data");
    ASSERT_FALSE(IS_ERR(f));
    for (const auto& e : list_some(f, 1000)) {
        if (e.name == "link") {
            EXPECT_EQ(e.type, 10u);
        } else if (e.name != "." && e.name != "..") {
            EXPECT_EQ(e.type, 8u) << e.name;
        }
    }
    close_file(f);
}

// A full buffer leaves the position at the entry not yet given, which comes
// first next time; a seek to an entry's hash starts there; positions 2 and
// above the hash range list nothing.
TEST_F(UbifsDir, ListingResumesAfterFullBufferAndSeek)
{
    file* f = open_dir("/etc/conf.d");
    ASSERT_FALSE(IS_ERR(f));
    std::vector<emitted> all = list_some(f, 1000);
    ASSERT_EQ(all.size(), 42u);
    close_file(f);

    for (size_t room : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(41)}) {
        SCOPED_TRACE(room);
        f = open_dir("/etc/conf.d");
        ASSERT_FALSE(IS_ERR(f));
        std::vector<emitted> pieces;
        for (int calls = 0; calls < 100; calls++) {
            std::vector<emitted> part = list_some(f, room);
            if (part.empty())
                break;
            EXPECT_LE(part.size(), room);
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_EQ(names_of(pieces), names_of(all));
        close_file(f);
    }

    f = open_dir("/etc/conf.d");
    ASSERT_FALSE(IS_ERR(f));
    // Part of the listing, then a seek to the hash of entry 20.
    EXPECT_EQ(list_some(f, 5).size(), 5u);
    EXPECT_EQ(vfs_llseek(f, all[20].pos, SEEK_SET), all[20].pos);
    std::vector<emitted> rest = list_some(f, 1000);
    EXPECT_EQ(names_of(rest), names_of(std::vector<emitted>(all.begin() + 20, all.end())));
    // A hash between two entries starts at the next one.
    EXPECT_EQ(vfs_llseek(f, all[30].pos - 1, SEEK_SET), all[30].pos - 1);
    if (all[30].pos - 1 > all[29].pos) {
        rest = list_some(f, 1);
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].name, all[30].name);
    }
    // Back to the start: the cached entry is dropped.
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(names_of(list_some(f, 1000)), names_of(all));
    for (loff_t end : {loff_t(2), loff_t(0x20000000), loff_t(0x7FFFFFFF)}) {
        EXPECT_EQ(vfs_llseek(f, end, SEEK_SET), end);
        EXPECT_TRUE(list_some(f, 1000).empty()) << end;
    }
    close_file(f);
}

TEST_F(UbifsDir, ReadingADirectoryIsRefused)
{
    file* f = open_dir("/etc");
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    ASSERT_NE(f->f_op->read, nullptr);
    EXPECT_EQ(f->f_op->read(f, nullptr, 16, &pos), -EISDIR);
    close_file(f);
}

TEST_F(UbifsDir, LookUp)
{
    path p;
    ASSERT_EQ(kern_path((DIR_MNT + "/etc/conf.d/item07").c_str(), 0, &p), 0);
    EXPECT_TRUE(S_ISREG(d_inode(p.dentry)->i_mode));
    EXPECT_EQ(d_inode(p.dentry)->i_size, 11 * 8);  // "option7=49\n" eight times
    path_put(&p);
    EXPECT_EQ(kern_path((DIR_MNT + "/etc/conf.d/item99").c_str(), 0, &p), -ENOENT);
    EXPECT_EQ(kern_path((DIR_MNT + "/etc/motd/x").c_str(), 0, &p), -ENOTDIR);
    ASSERT_EQ(kern_path((DIR_MNT + "/data/link").c_str(), LOOKUP_FOLLOW, &p), 0);
    EXPECT_EQ(d_inode(p.dentry)->i_size, 2400);  // the motd it names
    path_put(&p);

    // Names longer than 255 bytes are refused by the look-up itself.
    ASSERT_EQ(kern_path((DIR_MNT + "/etc").c_str(), 0, &p), 0);
    inode* dir = d_inode(p.dentry);
    std::string longname(256, 'a');
    dentry* d = d_alloc_name(p.dentry, longname.c_str());
    ASSERT_NE(d, nullptr);
    dentry* r = dir->i_op->lookup(dir, d, 0);
    EXPECT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -ENAMETOOLONG);
    dput(d);
    path_put(&p);
}

// Sizes, link counts and blocks: a directory counts 160 bytes and the
// entry size of each name; only regular files report blocks, counting
// their attributes too.
TEST_F(UbifsDir, Attributes)
{
    kstat st;
    ASSERT_EQ(stat_of("/etc/conf.d", &st), 0);
    EXPECT_EQ(st.size, 160 + 40 * ubifs_align(57 + 6, 8));
    EXPECT_EQ(st.nlink, 2u);
    EXPECT_EQ(st.blocks, 0u);
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.attributes_mask & 0x834, 0x834u);

    ASSERT_EQ(stat_of("/etc", &st), 0);
    EXPECT_EQ(st.nlink, 3u);  // itself, "." and conf.d's ".."

    ASSERT_EQ(stat_of("/data/random.bin", &st), 0);
    EXPECT_EQ(st.size, 150000);
    EXPECT_EQ(st.blocks, u64(ubifs_align(150000, 4096) / 512));
    EXPECT_EQ(st.blksize, 4096u);

    ASSERT_EQ(stat_of("/data/empty", &st), 0);
    EXPECT_EQ(st.blocks, 0u);

    ASSERT_EQ(stat_of("/data/link", &st), 0);
    EXPECT_EQ(st.size, 11);
    EXPECT_EQ(st.blocks, 0u);

    ASSERT_EQ(stat_of("/xhost", &st), 0);
    EXPECT_EQ(st.size, 0);
    EXPECT_EQ(st.blocks, u64(ubifs_align(int(size_total), 4096) / 512));
}

// New inodes: numbers after the highest, creation sequence numbers, the
// tables and size of each kind, the flags a directory hands on, and the
// inode-number watermarks.
TEST_F(UbifsDir, NewInodes)
{
    path p;
    ASSERT_EQ(kern_path((DIR_MNT + "/etc").c_str(), 0, &p), 0);
    inode* dir = d_inode(p.dentry);
    ubifs_info* c = static_cast<ubifs_info*>(dir->i_sb->s_fs_info);
    ubifs_inode* dui = ubifs_inode_of(dir);
    int saved_flags = dui->flags;
    dui->flags |= int(UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL | UBIFS_APPEND_FL);

    auto drop = [](inode* ino) {
        make_bad_inode(ino);
        iput(ino);
    };
    struct kcase {
        umode_t mode;
        bool xattr;
        loff_t size;
        int flags;
    };
    const int inherit = int(UBIFS_COMPR_FL | UBIFS_SYNC_FL);
    const kcase cases[] = {
        {S_IFDIR | 0755, false, 160, inherit | int(UBIFS_DIRSYNC_FL)},
        {S_IFREG | 0644, false, 0, inherit},
        {S_IFLNK | 0777, false, 0, inherit},
        {S_IFCHR | 0600, false, 0, inherit},
        {S_IFIFO | 0600, false, 0, inherit},
        {S_IFSOCK | 0600, false, 0, inherit},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        unsigned long long inum = c->highest_inum, sqnum = c->max_sqnum;
        inode* ino = ubifs_new_inode(c, dir, k.mode, k.xattr);
        ASSERT_FALSE(IS_ERR(ino));
        ubifs_inode* ui = ubifs_inode_of(ino);
        EXPECT_EQ(ino->i_ino, inum + 1);
        EXPECT_EQ(c->highest_inum, inum + 1);
        EXPECT_EQ(ui->creat_sqnum, sqnum + 1);
        EXPECT_EQ(ino->i_size, k.size);
        EXPECT_EQ(ui->ui_size, k.size);
        EXPECT_EQ(ui->flags, k.flags);
        EXPECT_TRUE(ino->i_flags & S_NOCMTIME);
        EXPECT_EQ(ui->synced_i_size, 0);
        if (S_ISDIR(k.mode)) {
            EXPECT_EQ(ino->i_op, &ubifs_dir_inode_operations);
            EXPECT_EQ(ino->i_fop, &ubifs_dir_operations);
        } else if (S_ISREG(k.mode)) {
            EXPECT_EQ(ino->i_op, &ubifs_file_inode_operations);
            EXPECT_EQ(int(ui->compr_type), int(c->default_compr));
        } else if (S_ISLNK(k.mode)) {
            EXPECT_EQ(ino->i_op, &ubifs_symlink_inode_operations);
        } else {
            EXPECT_EQ(ino->i_op, &ubifs_file_inode_operations);
        }
        if (!S_ISREG(k.mode)) {
            EXPECT_EQ(int(ui->compr_type), int(UBIFS_COMPR_NONE));
        }
        drop(ino);
    }
    dui->flags = saved_flags;

    // An attribute inode of a regular host gets no flags.
    path fp;
    ASSERT_EQ(kern_path((DIR_MNT + "/etc/motd").c_str(), 0, &fp), 0);
    ubifs_inode_of(d_inode(fp.dentry))->flags |= int(UBIFS_COMPR_FL);
    inode* xino = ubifs_new_inode(c, d_inode(fp.dentry), S_IFREG | 0777, true);
    ASSERT_FALSE(IS_ERR(xino));
    EXPECT_EQ(ubifs_inode_of(xino)->flags, 0);
    drop(xino);
    ubifs_inode_of(d_inode(fp.dentry))->flags &= ~int(UBIFS_COMPR_FL);
    path_put(&fp);

    unsigned long long saved = c->highest_inum;
    {
        libtest::log_capture log;
        c->highest_inum = 0xFFF00000ull;
        inode* ino = ubifs_new_inode(c, dir, S_IFREG | 0644, false);
        ASSERT_FALSE(IS_ERR(ino));
        EXPECT_EQ(ino->i_ino, 0xFFF00001ul);
        EXPECT_NE(log.text().find("running out of inode numbers (current 4293918720, max 4294967040)"),
                  std::string::npos)
            << log.text();
        drop(ino);
    }
    {
        libtest::log_capture log;
        c->highest_inum = 0xFFFFFF00ull;
        inode* ino = ubifs_new_inode(c, dir, S_IFREG | 0644, false);
        ASSERT_TRUE(IS_ERR(ino));
        EXPECT_EQ(PTR_ERR(ino), -EINVAL);
        EXPECT_NE(log.text().find("out of inode numbers"), std::string::npos) << log.text();
        EXPECT_EQ(c->highest_inum, 0xFFFFFF00ull);
    }
    c->highest_inum = saved;
    path_put(&p);
}

// Values by full name through the handlers: the length without a buffer,
// -ERANGE for a short one, the longest name and the largest value, and
// names that are too long or absent.
TEST_F(UbifsDir, AttributeValues)
{
    path p;
    ASSERT_EQ(kern_path((DIR_MNT + "/xhost").c_str(), 0, &p), 0);
    std::vector<char> buf(8192);
    for (const auto& a : attrs) {
        if (a.name == "c")
            continue;  // no handler has an empty prefix
        SCOPED_TRACE(a.name.substr(0, 20));
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, p.dentry, a.name.c_str(), nullptr, 0), ssize_t(a.value.size()));
        ssize_t n = vfs_getxattr(&nop_mnt_idmap, p.dentry, a.name.c_str(), buf.data(), buf.size());
        ASSERT_EQ(n, ssize_t(a.value.size()));
        EXPECT_EQ(std::string(buf.data(), size_t(n)), a.value);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, p.dentry, a.name.c_str(), buf.data(), a.value.size() - 1), -ERANGE);
    }
    inode* host_ino = d_inode(p.dentry);
    EXPECT_EQ(ubifs_xattr_get(host_ino, "c", buf.data(), buf.size()), 4);
    EXPECT_EQ(ubifs_xattr_get(host_ino, ("user." + std::string(250, 'n')).c_str(), buf.data(), buf.size()), 4096);
    EXPECT_EQ(ubifs_xattr_get(host_ino, ("user." + std::string(251, 'n')).c_str(), buf.data(), buf.size()),
              -ENAMETOOLONG);
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, p.dentry, "user.absent", buf.data(), buf.size()), -ENODATA);
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, p.dentry, "user.alph", buf.data(), buf.size()), -ENODATA);
    // A read-only mount changes nothing.
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, p.dentry, "user.alpha", "z", 1, 0), -EROFS);
    path_put(&p);
}

// The list leaves out "c" always and trusted names for a caller without
// CAP_SYS_ADMIN; its size without a buffer counts every name.
TEST_F(UbifsDir, AttributeList)
{
    path p;
    ASSERT_EQ(kern_path((DIR_MNT + "/xhost").c_str(), 0, &p), 0);
    size_t need = names_total + attrs.size();
    EXPECT_EQ(vfs_listxattr(p.dentry, nullptr, 0), ssize_t(need));
    auto listed = [&](size_t size, ssize_t* ret) {
        std::vector<char> buf(size, '\x7f');
        *ret = vfs_listxattr(p.dentry, buf.data(), buf.size());
        std::vector<std::string> out;
        for (ssize_t at = 0; *ret > 0 && at < *ret; at += ssize_t(std::strlen(buf.data() + at)) + 1)
            out.push_back(buf.data() + at);
        std::sort(out.begin(), out.end());
        return out;
    };
    ssize_t ret = 0;
    std::vector<std::string> want;
    for (const auto& a : attrs)
        if (a.name != "c")
            want.push_back(a.name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed(need, &ret), want);
    EXPECT_EQ(ret, ssize_t(need - 2));  // without "c" and its terminator
    EXPECT_EQ(listed(need - 1, &ret).size(), 0u);
    EXPECT_EQ(ret, -ERANGE);

    const cred* saved = get_cred(current_cred());
    cred* nc = prepare_creds();
    ASSERT_NE(nc, nullptr);
    nc->cap_effective &= ~cap_to_mask(CAP_SYS_ADMIN);
    commit_creds(nc);
    std::vector<std::string> untrusted = listed(need, &ret);
    cred* back = prepare_creds();
    back->cap_effective = saved->cap_effective;
    commit_creds(back);
    put_cred(saved);
    want.erase(std::find(want.begin(), want.end(), "trusted.beta"));
    EXPECT_EQ(untrusted, want);
    EXPECT_EQ(ret, ssize_t(need - 2 - std::strlen("trusted.beta") - 1));
    path_put(&p);
}

// A host whose totals undercount its entries: the list it asks for fits
// the buffer, the names on flash do not, and nothing is written past it.
TEST_F(UbifsDir, UndercountedHostGivesRangeError)
{
    path p;
    ASSERT_EQ(kern_path((DIR_MNT + "/xunder").c_str(), 0, &p), 0);
    EXPECT_EQ(vfs_listxattr(p.dentry, nullptr, 0), 3);
    for (size_t size : {size_t(3), size_t(21), size_t(22)}) {
        SCOPED_TRACE(size);
        std::unique_ptr<char[]> exact(new char[size]);
        EXPECT_EQ(vfs_listxattr(p.dentry, exact.get(), size), -ERANGE);
    }
    // Room for both names is enough.
    std::unique_ptr<char[]> both(new char[43]);
    ASSERT_EQ(vfs_listxattr(p.dentry, both.get(), 43), 43);
    std::vector<std::string> got = {both.get(), both.get() + std::strlen(both.get()) + 1};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"user.first-long-name", "user.second-long-name"}));
    path_put(&p);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// The same mount given what a read-write mount adds (the LPT's write side,
// the orphan and index buffers), so that the
// directory and attribute operations write through the journal. The
// operations are called through the inode tables with the locks the VFS
// would hold.
class UbifsDirRw : public UbifsDir {
protected:
    path root{};
    superblock* sb = nullptr;
    ubifs_info* c = nullptr;
    std::vector<dentry*> held;
    bool write_fails = false;  // a failed write switched the mount to read-only

    void SetUp() override
    {
        UbifsDir::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(kern_path(DIR_MNT.c_str(), 0, &root), 0);
        sb = root.dentry->d_sb;
        c = static_cast<ubifs_info*>(sb->s_fs_info);
        c->ro_mount = 0;
        sb->s_flags &= ~SB_RDONLY;
        root.mnt->mnt_flags &= ~MNT_READONLY;
        ASSERT_EQ(ubifs_lpt_init(c, 0, 1), 0);
        c->orph_buf = vmalloc(size_t(c->leb_size));
        c->ileb_buf = vmalloc(size_t(c->leb_size));
        c->write_reserve_buf = kmalloc(8240, GFP_KERNEL);  // a data-node header and two blocks
    }
    void TearDown() override
    {
        for (dentry* d : held)
            dput(d);
        held.clear();
        if (c) {
            for (int i = 0; i < c->jhead_cnt && !write_fails; i++) {
                EXPECT_EQ(ubifs_wbuf_sync(&c->jheads[i].wbuf), 0);
            }
            shrink_dcache_sb(sb);
            EXPECT_EQ(bool(c->ro_error), write_fails);
            sb->s_flags &= ~SB_DIRSYNC;
            c->ro_mount = 1;
            sb->s_flags |= SB_RDONLY;
            root.mnt->mnt_flags |= MNT_READONLY;
            ubifs_lpt_free(c, 1);
        }
        path_put(&root);
        UbifsDir::TearDown();
    }
    dentry* named(dentry* parent, const std::string& name)
    {
        dentry* d = d_alloc_name(parent, name.c_str());
        EXPECT_NE(d, nullptr);
        held.push_back(d);
        return d;
    }
    inode* rdir() { return d_inode(root.dentry); }
    int mkdir(dentry* parent, const std::string& name, dentry** out = nullptr)
    {
        dentry* d = named(parent, name);
        inode* dir = d_inode(parent);
        inode_lock(dir);
        int err = dir->i_op->mkdir(&nop_mnt_idmap, dir, d, 0755);
        inode_unlock(dir);
        if (out)
            *out = d;
        return err;
    }
    int create(dentry* parent, const std::string& name, dentry** out = nullptr)
    {
        dentry* d = named(parent, name);
        inode* dir = d_inode(parent);
        inode_lock(dir);
        int err = dir->i_op->create(&nop_mnt_idmap, dir, d, S_IFREG | 0644, true);
        inode_unlock(dir);
        if (out)
            *out = d;
        return err;
    }
    // The names the tree holds under dir.
    std::vector<std::string> on_flash(unsigned long dir)
    {
        std::vector<std::string> out;
        ubifs_key key;
        dent_key_init_hash(&key, dir, 0);
        entry_name nm{nullptr, 0};
        ubifs_dent_node* prev = nullptr;
        for (;;) {
            ubifs_dent_node* d = ubifs_tnc_next_ent(c, &key, &nm);
            if (IS_ERR(d))
                break;
            key_read(c, d->key, &key);
            if (key_inum(&key) != dir || key_type(&key) != UBIFS_DENT_KEY) {
                kfree(d);
                break;
            }
            out.emplace_back(reinterpret_cast<const char*>(d->name), le16_to_cpu(d->nlen));
            nm = {reinterpret_cast<const char*>(d->name), le16_to_cpu(d->nlen)};
            kfree(prev);
            prev = d;
        }
        kfree(prev);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Sizes and link counts of creation: a directory starts at 160 bytes and
// two links, an 8-byte name adds 72 bytes, a subdirectory adds a link.
TEST_F(UbifsDirRw, CreateAndMkdirSizesAndLinks)
{
    unsigned root_links = rdir()->i_nlink;
    dentry* d = nullptr;
    ASSERT_EQ(mkdir(root.dentry, "newdir", &d), 0);
    inode* dir = d_inode(d);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->i_size, 160);
    EXPECT_EQ(dir->i_nlink, 2u);
    EXPECT_EQ(rdir()->i_nlink, root_links + 1);
    dentry* fd = nullptr;
    ASSERT_EQ(create(d, "file0008", &fd), 0);
    EXPECT_EQ(dir->i_size, 232);
    EXPECT_EQ(ubifs_inode_of(dir)->ui_size, 232);
    EXPECT_TRUE(S_ISREG(d_inode(fd)->i_mode));
    EXPECT_EQ(on_flash(dir->i_ino), std::vector<std::string>{"file0008"});
    EXPECT_EQ(ubifs_check_dir_empty(dir), -ENOTEMPTY);

    // Special files: a device carries its number inline, a FIFO nothing.
    dentry* dev = named(d, "dev");
    inode_lock(dir);
    EXPECT_EQ(dir->i_op->mknod(&nop_mnt_idmap, dir, dev, S_IFCHR | 0600, MKDEV(5, 1)), 0);
    dentry* fifo = named(d, "fifo");
    EXPECT_EQ(dir->i_op->mknod(&nop_mnt_idmap, dir, fifo, S_IFIFO | 0600, 0), 0);
    inode_unlock(dir);
    EXPECT_EQ(d_inode(dev)->i_size, 4);
    EXPECT_EQ(d_inode(dev)->i_rdev, MKDEV(5, 1));
    EXPECT_EQ(d_inode(fifo)->i_size, 0);
    EXPECT_EQ(dir->i_size, 232 + 64 + 64);
}

TEST_F(UbifsDirRw, SymlinkTargetLimits)
{
    struct scase {
        size_t len;
        int err;
    };
    for (const scase& k : {scase{1, 0}, scase{4095, 0}, scase{4096, -ENAMETOOLONG}}) {
        SCOPED_TRACE(k.len);
        std::string target(k.len, 't');
        dentry* d = named(root.dentry, "sym" + std::to_string(k.len));
        inode_lock(rdir());
        loff_t before = rdir()->i_size;
        int err = rdir()->i_op->symlink(&nop_mnt_idmap, rdir(), d, target.c_str());
        inode_unlock(rdir());
        EXPECT_EQ(err, k.err);
        if (err) {
            EXPECT_EQ(rdir()->i_size, before);
            EXPECT_EQ(d_inode(d), nullptr);
            continue;
        }
        inode* ino = d_inode(d);
        EXPECT_EQ(ino->i_size, loff_t(k.len));
        EXPECT_EQ(std::string(static_cast<char*>(ubifs_inode_of(ino)->data)), target);
        EXPECT_EQ(ino->i_mode, umode_t(S_IFLNK | 0777));
    }
}

// Hard links, unlink and rmdir with their link counts and sizes.
TEST_F(UbifsDirRw, LinkUnlinkRmdir)
{
    dentry *d = nullptr, *a = nullptr;
    ASSERT_EQ(mkdir(root.dentry, "ldir", &d), 0);
    inode* dir = d_inode(d);
    ASSERT_EQ(create(d, "a", &a), 0);
    inode* ino = d_inode(a);
    dentry* b = named(d, "b");
    inode_lock(dir);
    inode_lock(ino);
    EXPECT_EQ(dir->i_op->link(a, dir, b), 0);
    inode_unlock(ino);
    inode_unlock(dir);
    EXPECT_EQ(ino->i_nlink, 2u);
    EXPECT_EQ(dir->i_size, 160 + 64 + 64);
    EXPECT_EQ(on_flash(dir->i_ino), (std::vector<std::string>{"a", "b"}));

    // A non-empty directory stays.
    unsigned root_links = rdir()->i_nlink;
    inode_lock(rdir());
    inode_lock(dir);
    EXPECT_EQ(rdir()->i_op->rmdir(rdir(), d), -ENOTEMPTY);
    inode_unlock(dir);
    inode_unlock(rdir());
    EXPECT_EQ(rdir()->i_nlink, root_links);
    EXPECT_EQ(dir->i_nlink, 2u);

    for (dentry* x : {a, b}) {
        inode_lock(dir);
        inode_lock(ino);
        EXPECT_EQ(dir->i_op->unlink(dir, x), 0);
        inode_unlock(ino);
        inode_unlock(dir);
    }
    EXPECT_EQ(ino->i_nlink, 0u);
    EXPECT_EQ(dir->i_size, 160);
    EXPECT_TRUE(on_flash(dir->i_ino).empty());

    loff_t root_size = rdir()->i_size;
    inode_lock(rdir());
    inode_lock(dir);
    EXPECT_EQ(rdir()->i_op->rmdir(rdir(), d), 0);
    inode_unlock(dir);
    inode_unlock(rdir());
    EXPECT_EQ(dir->i_nlink, 0u);
    EXPECT_EQ(rdir()->i_nlink, root_links - 1);
    EXPECT_EQ(rdir()->i_size, root_size - 64);
}

// Rename: unknown flags, a plain move between directories, an exchange,
// and a whiteout left under the old name.
TEST_F(UbifsDirRw, RenameFlags)
{
    dentry *d1 = nullptr, *d2 = nullptr, *x = nullptr, *y = nullptr, *sub = nullptr;
    ASSERT_EQ(mkdir(root.dentry, "r1", &d1), 0);
    ASSERT_EQ(mkdir(root.dentry, "r2", &d2), 0);
    inode *i1 = d_inode(d1), *i2 = d_inode(d2);
    ASSERT_EQ(create(d1, "x", &x), 0);
    ASSERT_EQ(create(d2, "y", &y), 0);
    ASSERT_EQ(mkdir(d1, "sub", &sub), 0);
    auto rename = [&](dentry* from, inode* fdir, dentry* to, inode* tdir, unsigned flags) {
        lock_rename(from->d_parent, to->d_parent);
        inode* target = d_inode(to);
        if (target)
            inode_lock(target);
        int err = fdir->i_op->rename(&nop_mnt_idmap, fdir, from, tdir, to, flags);
        if (target)
            inode_unlock(target);
        unlock_rename(from->d_parent, to->d_parent);
        return err;
    };

    EXPECT_EQ(rename(x, i1, named(d2, "z"), i2, 8), -EINVAL);
    EXPECT_EQ(rename(x, i1, named(d2, "z"), i2, RENAME_EXCHANGE | 16), -EINVAL);

    // x and y change places; sizes and links stay.
    inode *xi = d_inode(x), *yi = d_inode(y);
    EXPECT_EQ(rename(x, i1, y, i2, RENAME_EXCHANGE), 0);
    EXPECT_EQ(on_flash(i1->i_ino), (std::vector<std::string>{"sub", "x"}));
    EXPECT_EQ(on_flash(i2->i_ino), std::vector<std::string>{"y"});
    EXPECT_EQ(i1->i_size, 160 + 64 + 64);
    EXPECT_EQ(i2->i_size, 160 + 64);

    // The subdirectory moves: its link goes with it.
    dentry* moved = named(d2, "moved");
    EXPECT_EQ(rename(sub, i1, moved, i2, RENAME_NOREPLACE), 0);
    EXPECT_EQ(i1->i_nlink, 2u);
    EXPECT_EQ(i2->i_nlink, 3u);
    EXPECT_EQ(i1->i_size, 160 + 64);
    EXPECT_EQ(i2->i_size, 160 + 64 + 64);
    EXPECT_EQ(on_flash(i2->i_ino), (std::vector<std::string>{"moved", "y"}));

    // With a whiteout the old name stays taken by a character device 0.
    dentry* w = named(d2, "w");
    EXPECT_EQ(rename(x, i1, w, i2, RENAME_WHITEOUT), 0);
    EXPECT_EQ(i1->i_size, 160 + 64);
    EXPECT_EQ(on_flash(i1->i_ino), std::vector<std::string>{"x"});
    EXPECT_EQ(on_flash(i2->i_ino), (std::vector<std::string>{"moved", "w", "y"}));
    ubifs_key key;
    dent_key_init_hash(&key, i1->i_ino, c->key_hash("x", 1));
    std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
    entry_name nm{"x", 1};
    ASSERT_EQ(ubifs_tnc_lookup_nm(c, &key, buf.data(), &nm), 0);
    inode* wh = ubifs_iget(sb, (unsigned long)le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(buf.data())->inum));
    ASSERT_FALSE(IS_ERR(wh));
    EXPECT_EQ(wh->i_mode, umode_t(S_IFCHR));
    EXPECT_EQ(wh->i_rdev, orvek::dev_t(0));
    EXPECT_NE(wh->i_ino, xi->i_ino);
    EXPECT_NE(wh->i_ino, yi->i_ino);
    iput(wh);
}

// Attribute changes: the value and name limits, create and replace flags,
// removal, and the host's totals.
TEST_F(UbifsDirRw, AttributeChanges)
{
    dentry* fd = nullptr;
    ASSERT_EQ(create(root.dentry, "xa", &fd), 0);
    inode* host_ino = d_inode(fd);
    ubifs_inode* hui = ubifs_inode_of(host_ino);
    std::string big(4096, 'q');
    std::string name255 = "user." + std::string(250, 'm');
    std::vector<char> buf(8192);
    inode_lock(host_ino);
    u32 size0 = hui->xattr_size;
    EXPECT_EQ(ubifs_xattr_set(host_ino, "user.ten__", std::string(20, 'v').data(), 20, 0, true), 0);
    EXPECT_EQ(hui->xattr_size - size0, 256u);
    EXPECT_EQ(hui->xattr_cnt, 1u);
    EXPECT_EQ(hui->xattr_names, 10u);
    EXPECT_EQ(ubifs_xattr_set(host_ino, name255.c_str(), big.data(), 4096, 0, true), 0);
    EXPECT_EQ(ubifs_xattr_set(host_ino, "user.big", big.data(), 4097, 0, true), -ERANGE);
    EXPECT_EQ(ubifs_xattr_set(host_ino, (name255 + "m").c_str(), "v", 1, 0, true), -ENAMETOOLONG);
    EXPECT_EQ(ubifs_xattr_set(host_ino, "user.ten__", "v", 1, XATTR_CREATE, true), -EEXIST);
    EXPECT_EQ(ubifs_xattr_set(host_ino, "user.none", "v", 1, XATTR_REPLACE, true), -ENODATA);
    // Replacing changes the value and the space counted.
    u32 size1 = hui->xattr_size;
    EXPECT_EQ(ubifs_xattr_set(host_ino, "user.ten__", "short", 5, XATTR_REPLACE, true), 0);
    EXPECT_EQ(size1 - hui->xattr_size, u32(value_bytes(20) - value_bytes(5)));
    inode_unlock(host_ino);
    EXPECT_EQ(ubifs_xattr_get(host_ino, "user.ten__", buf.data(), buf.size()), 5);
    EXPECT_EQ(std::string(buf.data(), 5), "short");
    EXPECT_EQ(ubifs_xattr_get(host_ino, name255.c_str(), buf.data(), buf.size()), 4096);
    EXPECT_EQ(std::string(buf.data(), 4096), big);
    EXPECT_EQ(vfs_listxattr(fd, nullptr, 0), ssize_t(10 + 255 + 2));

    // Removal through the handler (no value).
    // The handler is given the suffix inside the full name.
    const xattr_handler* user = sb->s_xattr[0];
    const char* full = "user.ten__";
    inode_lock(host_ino);
    EXPECT_EQ(user->set(user, &nop_mnt_idmap, fd, host_ino, full + 5, nullptr, 0, 0), 0);
    EXPECT_EQ(user->set(user, &nop_mnt_idmap, fd, host_ino, full + 5, nullptr, 0, 0), -ENODATA);
    inode_unlock(host_ino);
    EXPECT_EQ(hui->xattr_cnt, 1u);
    EXPECT_EQ(hui->xattr_names, 255u);
    EXPECT_EQ(hui->xattr_size - size0, u32(entry_bytes(255) + value_bytes(4096)));
    EXPECT_EQ(ubifs_xattr_get(host_ino, "user.ten__", buf.data(), buf.size()), -ENODATA);

    // The count and the names' total have their limits.
    u32 cnt = hui->xattr_cnt, names = hui->xattr_names;
    inode_lock(host_ino);
    {
        libtest::log_capture log;
        hui->xattr_cnt = u32(ubifs_xattr_max_cnt(c));
        EXPECT_EQ(ubifs_inode_of(host_ino)->xattr_cnt, u32(c->leb_size / 2 / 160));
        EXPECT_EQ(ubifs_xattr_set(host_ino, "user.more", "v", 1, 0, true), -ENOSPC);
        EXPECT_NE(log.text().find("inode " + std::to_string(host_ino->i_ino) + " already has too many xattrs (" +
                                  std::to_string(c->leb_size / 2 / 160) + "), cannot create more"),
                  std::string::npos)
            << log.text();
        hui->xattr_cnt = cnt;
    }
    {
        libtest::log_capture log;
        // "user.more" is 9 bytes: with its terminator one byte too many.
        hui->xattr_names = 65536 - cnt - 9;
        EXPECT_EQ(ubifs_xattr_set(host_ino, "user.more", "v", 1, 0, true), -ENOSPC);
        EXPECT_NE(log.text().find("total names length would become 65537, max. is 65536"), std::string::npos)
            << log.text();
        hui->xattr_names = names;
    }
    inode_unlock(host_ino);
    EXPECT_EQ(hui->xattr_cnt, cnt);
}

// An unnamed temporary file is an orphan with no links and no entry; its
// first link takes it off the orphan list.
TEST_F(UbifsDirRw, TmpfileThenLink)
{
    loff_t root_size = rdir()->i_size;
    int orphans = c->tot_orphans;
    file* f = kernel_tmpfile_open(&nop_mnt_idmap, &root, S_IFREG | 0600, O_RDWR, current_cred());
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    inode* ino = file_inode(f);
    EXPECT_EQ(ino->i_nlink, 0u);
    EXPECT_EQ(c->tot_orphans, orphans + 1);
    EXPECT_EQ(rdir()->i_size, root_size);
    std::vector<std::string> names = on_flash(1);
    EXPECT_EQ(std::find(names.begin(), names.end(), "/"), names.end());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name)),
              "#" + std::to_string(ino->i_ino));

    dentry* named_d = named(root.dentry, "linked");
    inode_lock(rdir());
    EXPECT_EQ(vfs_link(f->f_path.dentry, &nop_mnt_idmap, rdir(), named_d, nullptr), 0);
    inode_unlock(rdir());
    EXPECT_EQ(ino->i_nlink, 1u);
    EXPECT_EQ(c->tot_orphans, orphans);
    EXPECT_EQ(rdir()->i_size, root_size + 64);
    names = on_flash(1);
    EXPECT_NE(std::find(names.begin(), names.end(), "linked"), names.end());
    EXPECT_EQ(d_inode(named_d), ino);
    fput(f);
    task_work_run();
}

// A journal write that fails leaves the parent's size and link count as
// they were, and the error is reported.
TEST_F(UbifsDirRw, FailedJournalWriteUndoesMkdir)
{
    write_fails = true;
    unsigned links = rdir()->i_nlink;
    loff_t size = rdir()->i_size;
    sb->s_flags |= SB_DIRSYNC;  // the entry goes to flash before the call returns
    vwatch.seen = 0;
    vwatch.fail_at = 0;
    libtest::log_capture log;
    dentry* d = nullptr;
    int err = mkdir(root.dentry, "failed", &d);
    vwatch.fail_at = -1;
    EXPECT_EQ(err, -EIO);
    EXPECT_EQ(rdir()->i_nlink, links);
    EXPECT_EQ(rdir()->i_size, size);
    EXPECT_EQ(d_inode(d), nullptr);
    EXPECT_NE(log.text().find("cannot create directory, error -5"), std::string::npos) << log.text();
    EXPECT_TRUE(c->ro_error);
}

// With no space left creating fails, while unlink runs unbudgeted and
// clears the lack-of-space flags, since it frees space.
TEST_F(UbifsDirRw, UnlinkWithoutSpace)
{
    dentry* a = nullptr;
    ASSERT_EQ(create(root.dentry, "doomed", &a), 0);
    inode* ino = d_inode(a);
    loff_t size = rdir()->i_size;
    c->bi.nospace = c->bi.nospace_rp = 1;
    EXPECT_EQ(create(root.dentry, "another"), -ENOSPC);
    EXPECT_EQ(rdir()->i_size, size);
    inode_lock(rdir());
    inode_lock(ino);
    EXPECT_EQ(rdir()->i_op->unlink(rdir(), a), 0);
    inode_unlock(ino);
    inode_unlock(rdir());
    EXPECT_EQ(c->bi.nospace, 0u);
    EXPECT_EQ(c->bi.nospace_rp, 0u);
    EXPECT_EQ(ino->i_nlink, 0u);
    EXPECT_EQ(rdir()->i_size, size - 64);
    std::vector<std::string> names = on_flash(1);
    EXPECT_EQ(std::find(names.begin(), names.end(), "doomed"), names.end());
}

// A host with more attributes than one node group can delete loses them
// one by one before its unlink.
TEST_F(UbifsDirRw, UnlinkPurgesTooManyAttributes)
{
    dentry* a = nullptr;
    ASSERT_EQ(create(root.dentry, "many", &a), 0);
    inode* ino = d_inode(a);
    ubifs_inode* ui = ubifs_inode_of(ino);
    inode_lock(ino);
    for (const char* n : {"user.one", "user.two", "user.three"})
        ASSERT_EQ(ubifs_xattr_set(ino, n, "v", 1, 0, true), 0);
    inode_unlock(ino);
    // The count says one more than the maximum: the three on flash go.
    u32 max = u32(ubifs_xattr_max_cnt(c));
    ui->xattr_cnt = max + 1;
    ui->xattr_size += 0x100000;  // room for the subtractions of the walk
    libtest::log_capture log;
    inode_lock(rdir());
    inode_lock(ino);
    EXPECT_EQ(rdir()->i_op->unlink(rdir(), a), 0);
    inode_unlock(ino);
    inode_unlock(rdir());
    EXPECT_NE(log.text().find("inode " + std::to_string(ino->i_ino) + " has too many xattrs, doing a non-atomic deletion"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(ui->xattr_cnt, max - 2);
    ubifs_key key;
    xent_key_init_hash(&key, ino->i_ino, 0);
    entry_name nm{nullptr, 0};
    ubifs_dent_node* left = ubifs_tnc_next_ent(c, &key, &nm);
    if (!IS_ERR(left)) {
        ubifs_key k;
        key_read(c, left->key, &k);
        EXPECT_FALSE(key_inum(&k) == ino->i_ino && key_type(&k) == UBIFS_XENT_KEY);
        kfree(left);
    }
}

}  // namespace
