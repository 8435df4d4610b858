// A random workload on a read-write mount against an in-memory tree: files
// created and written at offsets and sizes across pages, truncated,
// renamed, hard-linked, unlinked while open, written through a shared
// mapping and fsync'd, directories made; syncs, unmounts and mounts, and
// read-only and read-write remounts at random points, every self-check
// switch on. After each mount and at the end the tree reads back as the
// model has it, and no write accepted by the page cache fails later.
//
// CI runs a fixed seed for a bounded number of operations (a few seconds).
// ORVEK_UBIFS_MODEL_OPS asks for a longer run and ORVEK_UBIFS_MODEL_SEED for
// another seed, e.g. ORVEK_UBIFS_MODEL_OPS=20000 ORVEK_UBIFS_MODEL_SEED=7.
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/mm_types.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>

#include "dbg_rig.h"
#include "file_read.h"

namespace {

using namespace orvek;
using namespace ubifstest;

constexpr u8 ALL_CHECKS =
    UBIFS_DBG_CHK_GEN | UBIFS_DBG_CHK_INDEX | UBIFS_DBG_CHK_ORPH | UBIFS_DBG_CHK_LPROPS | UBIFS_DBG_CHK_FS;

// The tree the workload should leave: names to inode identities, the bytes
// of each identity, and the directories.
struct tree_model {
    std::map<std::string, int> names;
    std::map<int, std::string> data;
    std::set<std::string> dirs;
    int next_id = 1;

    unsigned links(int id) const
    {
        unsigned n = 0;
        for (const auto& [name, i] : names)
            n += i == id;
        return n;
    }
    void drop_name(const std::string& name)
    {
        int id = names.at(name);
        names.erase(name);
        if (!links(id))
            data.erase(id);
    }
};

class UbifsModel : public UbifsMounted {
protected:
    const std::string top = DBG_MNT + "/mc";
    const std::vector<std::string> dir_names{"", "/d0", "/d1"};
    tree_model m;
    std::mt19937 rng;
    bool ro = false;

    void TearDown() override
    {
        UbifsMounted::TearDown();
        ubifs_dbg_switches = 0;
    }

    std::string at(const std::string& rel) const { return top + rel; }
    u32 below(u32 n) { return u32(rng() % n); }
    std::string bytes(size_t n)
    {
        std::string s(n, '\0');
        for (char& ch : s)
            ch = char(rng());
        return s;
    }
    // A file name in a directory that exists.
    std::string some_file()
    {
        std::vector<std::string> d{""};
        for (const auto& x : m.dirs)
            d.push_back(x);
        return d[below(u32(d.size()))] + "/f" + std::to_string(below(5));
    }
    std::optional<std::string> some_existing()
    {
        if (m.names.empty())
            return std::nullopt;
        auto it = m.names.begin();
        std::advance(it, below(u32(m.names.size())));
        return it->first;
    }

    int remount(bool rdonly)
    {
        // Closed files are released by task work; until it runs they
        // still count as open for writing.
        task_work_run();
        std::unique_ptr<char[]> page(new char[4096]());
        int err = init_mount("ubi0:rootfs", DBG_MNT.c_str(), nullptr, MS_REMOUNT | (rdonly ? MS_RDONLY : 0),
                             page.get());
        if (!err)
            ro = rdonly;
        return err;
    }
    superblock* sb()
    {
        orvek::path p;
        EXPECT_EQ(kern_path(DBG_MNT.c_str(), 0, &p), 0);
        superblock* s = p.dentry->d_sb;
        path_put(&p);
        return s;
    }

    // Writes len bytes at off, creating the file when it is new.
    void op_write()
    {
        std::string rel = some_file();
        loff_t off = loff_t(below(4) == 0 ? below(3 * 4096) : below(4) * 4096 + (below(2) ? 0 : below(4096)));
        std::string d = bytes(1 + below(below(3) ? 5000 : 9000));
        file* f = filp_open(at(rel).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_FALSE(IS_ERR(f)) << rel << " " << PTR_ERR(f);
        loff_t pos = off;
        ASSERT_EQ(kernel_write(f, d.data(), d.size(), &pos), ssize_t(d.size())) << rel;
        if (below(4) == 0) {
            EXPECT_EQ(vfs_fsync(f, below(2)), 0) << rel;
        }
        filp_close(f, nullptr);
        if (!m.names.count(rel)) {
            m.names[rel] = m.next_id;
            m.data[m.next_id++] = "";
        }
        std::string& s = m.data[m.names[rel]];
        if (s.size() < size_t(off) + d.size())
            s.resize(size_t(off) + d.size(), '\0');
        s.replace(size_t(off), d.size(), d);
    }
    void op_truncate()
    {
        auto rel = some_existing();
        if (!rel)
            return;
        loff_t size = below(3) == 0 ? 0 : below(5 * 4096 + 100);
        orvek::path p;
        ASSERT_EQ(kern_path(at(*rel).c_str(), LOOKUP_FOLLOW, &p), 0);
        EXPECT_EQ(vfs_truncate(&p, size), 0) << *rel;
        path_put(&p);
        m.data[m.names[*rel]].resize(size_t(size), '\0');
    }
    void op_rename()
    {
        auto from = some_existing();
        if (!from)
            return;
        std::string to = some_file();
        if (m.names.count(to) && m.names[to] == m.names[*from])
            return;  // two links of one inode: nothing to do
        int err = do_renameat2(AT_FDCWD, getname_kernel(at(*from).c_str()), AT_FDCWD,
                               getname_kernel(at(to).c_str()), 0);
        ASSERT_EQ(err, 0) << *from << " -> " << to;
        int id = m.names[*from];
        m.names.erase(*from);
        if (m.names.count(to))
            m.drop_name(to);
        m.names[to] = id;
    }
    void op_link()
    {
        auto from = some_existing();
        std::string to = some_file();
        if (!from || m.names.count(to))
            return;
        ASSERT_EQ(init_link(at(*from).c_str(), at(to).c_str()), 0) << *from << " -> " << to;
        m.names[to] = m.names[*from];
    }
    // Unlinked while open: the open file is still written and read; the
    // other names of the inode see the write.
    void op_unlink_open()
    {
        auto rel = some_existing();
        if (!rel)
            return;
        file* f = filp_open(at(*rel).c_str(), O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(f)) << *rel;
        ASSERT_EQ(init_unlink(at(*rel).c_str()), 0) << *rel;
        int id = m.names[*rel];
        std::string& s = m.data[id];
        loff_t off = loff_t(below(u32(s.size()) + 4096));
        std::string d = bytes(1 + below(6000));
        loff_t pos = off;
        ASSERT_EQ(kernel_write(f, d.data(), d.size(), &pos), ssize_t(d.size()));
        if (s.size() < size_t(off) + d.size())
            s.resize(size_t(off) + d.size(), '\0');
        s.replace(size_t(off), d.size(), d);
        if (below(2)) {
            EXPECT_EQ(vfs_fsync(f, 0), 0);
        }
        std::string back(s.size(), '\0');
        pos = 0;
        EXPECT_EQ(kernel_read(f, back.data(), back.size(), &pos), ssize_t(back.size()));
        EXPECT_TRUE(back == s) << "read back through the unlinked file " << *rel;
        filp_close(f, nullptr);
        m.drop_name(*rel);
    }
    void op_mkdir()
    {
        std::string rel = "/d" + std::to_string(below(2));
        if (m.dirs.count(rel))
            return;
        ASSERT_EQ(init_mkdir(at(rel).c_str(), 0755), 0) << rel;
        m.dirs.insert(rel);
    }
    // Bytes stored through a shared mapping: the write fault budgets and
    // dirties the page, the bytes go into the page it hands back locked.
    void op_mmap_write()
    {
        auto rel = some_existing();
        if (!rel)
            return;
        std::string& s = m.data[m.names[*rel]];
        if (s.empty())
            return;
        file* f = filp_open(at(*rel).c_str(), O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(f)) << *rel;
        vm_area_struct vma{};
        ASSERT_EQ(f->f_op->mmap(f, &vma), 0);
        vma.vm_file = f;
        unsigned long index = below(u32((s.size() + PAGE_SIZE - 1) / PAGE_SIZE));
        folio* fo = read_cache_folio(f->f_mapping, index, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(fo));
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.page = folio_page(fo, 0);
        ASSERT_EQ(vma.vm_ops->page_mkwrite(&vmf), vm_fault_t(VM_FAULT_LOCKED)) << *rel;
        size_t start = size_t(index) * PAGE_SIZE;
        size_t in_page = std::min(size_t(PAGE_SIZE), s.size() - start);
        size_t at = below(u32(in_page)), n = 1 + below(u32(in_page - at));
        std::string d = bytes(n);
        std::memcpy(static_cast<char*>(page_address(folio_page(fo, 0))) + at, d.data(), n);
        folio_unlock(fo);
        folio_put(fo);
        s.replace(start + at, n, d);
        if (below(3) == 0) {
            EXPECT_EQ(vfs_fsync(f, 0), 0);
        }
        filp_close(f, nullptr);
    }
    void op_sync()
    {
        superblock* s = sb();
        down_read(&s->s_umount);
        EXPECT_EQ(sync_filesystem(s), 0);
        up_read(&s->s_umount);
    }

    // Every name the workload can make exists exactly when the model has
    // it, with its type, link count, size and bytes.
    void compare(const std::string& when)
    {
        SCOPED_TRACE(when);
        for (const std::string& dir : dir_names) {
            kstat st{};
            int err = init_stat(at(dir).c_str(), &st, 0);
            bool want = dir.empty() || m.dirs.count(dir);
            ASSERT_EQ(err, want ? 0 : -ENOENT) << dir;
            if (!want)
                continue;
            EXPECT_TRUE(S_ISDIR(st.mode)) << dir;
            EXPECT_EQ(st.nlink, dir.empty() ? 2 + m.dirs.size() : 2u) << dir;
            for (int i = 0; i < 5; i++) {
                std::string rel = dir + "/f" + std::to_string(i);
                err = init_stat(at(rel).c_str(), &st, 0);
                auto it = m.names.find(rel);
                EXPECT_EQ(err, it == m.names.end() ? -ENOENT : 0) << rel;
                if (err || it == m.names.end())
                    continue;
                const std::string& want_data = m.data.at(it->second);
                EXPECT_TRUE(S_ISREG(st.mode)) << rel;
                EXPECT_EQ(st.nlink, m.links(it->second)) << rel;
                EXPECT_EQ(st.size, s64(want_data.size())) << rel;
                auto got = read_whole(at(rel));
                ASSERT_TRUE(got.has_value()) << rel;
                if (*got != want_data) {
                    size_t k = 0;
                    while (k < got->size() && k < want_data.size() && (*got)[k] == want_data[k])
                        k++;
                    ADD_FAILURE() << rel << ": " << got->size() << " bytes read, " << want_data.size()
                                  << " expected, first difference at " << k;
                }
            }
        }
    }
};

TEST_F(UbifsModel, RandomWorkloadReadsBackAsTheModel)
{
    const char* ops_env = std::getenv("ORVEK_UBIFS_MODEL_OPS");
    const char* seed_env = std::getenv("ORVEK_UBIFS_MODEL_SEED");
    const int ops = ops_env && std::atoi(ops_env) > 0 ? std::atoi(ops_env) : 250;
    rng.seed(seed_env ? u32(std::atoi(seed_env)) : 1u);
    start("default.img");
    ubifs_dbg_switches = ALL_CHECKS;
    libtest::log_capture log;
    ASSERT_EQ(mount_rw(), 0) << log.text();
    ASSERT_EQ(init_mkdir(top.c_str(), 0755), 0);
    int mounts = 1, remounts = 0;
    for (int op = 0; op < ops; op++) {
        SCOPED_TRACE("operation " + std::to_string(op));
        u32 what = below(100);
        if (ro) {
            // Read-only: a change is refused, nothing else is tried until
            // the mount is read-write again.
            file* f = filp_open(at("/f0").c_str(), O_CREAT | O_WRONLY, 0644);
            EXPECT_EQ(PTR_ERR(f), -EROFS);
            if (!IS_ERR(f))
                filp_close(f, nullptr);
            if (what < 40) {
                ASSERT_EQ(remount(false), 0) << log.text();
                remounts++;
                compare("after the remount read-write");
            }
            continue;
        }
        if (what < 30)
            op_write();
        else if (what < 40)
            op_truncate();
        else if (what < 50)
            op_rename();
        else if (what < 57)
            op_link();
        else if (what < 64)
            op_unlink_open();
        else if (what < 68)
            op_mkdir();
        else if (what < 78)
            op_mmap_write();
        else if (what < 86)
            op_sync();
        else if (what < 93) {
            ASSERT_EQ(umount(), 0) << log.text();
            ASSERT_EQ(mount_rw(below(3) == 0 ? SB_RDONLY : 0), 0) << log.text();
            ro = sb_rdonly(sb());
            mounts++;
            compare("after a mount");
        } else {
            ASSERT_EQ(remount(true), 0) << log.text();
            remounts++;
            compare("after the remount read-only");
        }
        if (HasFatalFailure())
            break;
        ASSERT_FALSE(c->ro_error) << "the mount turned read-only after an error\n" << log.text();
    }
    compare("at the end");
    if (ro) {
        ASSERT_EQ(remount(false), 0);
    }
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_rw(SB_RDONLY), 0);
    compare("after the last mount");
    EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("UBIFS error"), std::string::npos) << log.text();
    std::printf("model workload: %d operations, %d mounts, %d remounts\n", ops, mounts, remounts);
}

}  // namespace
