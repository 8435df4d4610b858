// Power cuts: a script of calls on a NOR chip that a large file keeps about
// 85% full (so that the collector moves nodes while the calls run) is cut
// at every program and at every erase in turn (the cut operation lands
// partly, every later flash call fails); each snapshot of the chip mounts
// and shows the tree after the last call that finished, with the cut call
// either absent or done (a rename may leave both names, an attribute has
// either value), and a second mount agrees.
#include <random>

#include "jffs2_support.h"
#include "vfs_support.h"

namespace {

using namespace jffs2_vfs_test;

using jffs2_test::ES;
constexpr u32 CUT_BLOCKS = 8;
const std::string CUT_MNT = "/mnt/jffs2cut";

// Data that no compressor shrinks, so that the calls fill the medium.
std::string incompressible(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char& ch : s)
        ch = char(rng());
    return s;
}

struct call {
    enum { WRITE, TRUNCATE, RENAME, UNLINK, MKDIR, XATTR, COLLECT } kind;
    std::string a, b;
    loff_t at;
    size_t len;
};

// Overwrites, renames, truncates and removals on a medium kept fairly full.
std::vector<call> script()
{
    std::vector<call> s;
    s.push_back({call::MKDIR, "/d", "", 0, 0});
    for (int i = 0; i < 6; i++)
        s.push_back({call::WRITE, "/f" + std::to_string(i), "", 0, 3000});
    s.push_back({call::XATTR, "/f0", "user.v", 0, 10});
    s.push_back({call::XATTR, "/d", "user.dir", 0, 40});
    for (int round = 0; round < 6; round++) {
        s.push_back({call::WRITE, "/f1", "", loff_t(100 * round), 6000});
        s.push_back({call::RENAME, "/f2", "/d/g" + std::to_string(round), 0, 0});
        s.push_back({call::WRITE, "/f2", "", 4096, 1000});
        s.push_back({call::TRUNCATE, "/f3", "", loff_t(500 * round + 10), 0});
        s.push_back({call::RENAME, "/f4", "/f5", 0, 0});
        s.push_back({call::WRITE, "/f4", "", 0, 7000});
        s.push_back({call::UNLINK, "/d/g" + std::to_string(round), "", 0, 0});
        s.push_back({call::XATTR, "/f0", "user.v", 0, size_t(200 * round + 20)});  // a replacement
        s.push_back({call::COLLECT, "", "", 0, 200});
    }
    return s;
}

int run(const call& c, unsigned seed)
{
    switch (c.kind) {
    case call::WRITE: return write_at(CUT_MNT + c.a, c.at, incompressible(c.len, seed));
    case call::TRUNCATE: return truncate_to(CUT_MNT + c.a, c.at);
    case call::RENAME: return rename_to(CUT_MNT + c.a, CUT_MNT + c.b, 0);
    case call::UNLINK: return init_unlink((CUT_MNT + c.a).c_str());
    case call::MKDIR: return init_mkdir((CUT_MNT + c.a).c_str(), 0755);
    case call::COLLECT: {
        // Passes while the collection thread would be woken: the medium is
        // short of free blocks and has dirt to reclaim.
        orvek::path p;
        int err = kern_path(CUT_MNT.c_str(), 0, &p);
        if (err)
            return err;
        jffs2_sb_info* sbi = JFFS2_SB_INFO(p.dentry->d_sb);
        path_put(&p);
        for (size_t k = 0; k < c.len && !err && jffs2_thread_should_wake(sbi); k++) {
            err = jffs2_garbage_collect_pass(sbi);
            if (err == -EAGAIN)
                err = 0;
        }
        return err;
    }
    case call::XATTR: {
        orvek::path p;
        int err = kern_path((CUT_MNT + c.a).c_str(), 0, &p);
        if (err)
            return err;
        std::string value = incompressible(c.len, seed);
        err = vfs_setxattr(&nop_mnt_idmap, p.dentry, c.b.c_str(), value.data(), value.size(), 0);
        path_put(&p);
        return err;
    }
    }
    return -EINVAL;
}

struct cut_chip {
    flash_dev dev;
    explicit cut_chip(const std::string& name) : dev(name, CUT_BLOCKS) {}
    // Without the collection thread, so that the script's passes are the
    // only ones and each run takes the same programs and erases.
    int mount()
    {
        int err = mount_at("mtd:" + std::string(dev.chip.mtd.name), CUT_MNT, "jffs2", "");
        if (!err) {
            orvek::path p;
            if (!kern_path(CUT_MNT.c_str(), 0, &p)) {
                jffs2_stop_garbage_collect_thread(JFFS2_SB_INFO(p.dentry->d_sb));
                path_put(&p);
            }
        }
        return err;
    }
};

// The medium the script starts from: a file of data no compressor shrinks
// fills it to about 85% of what ordinary writes may use.
std::vector<u8> prefilled()
{
    cut_chip c("jffs2cutfill");
    EXPECT_EQ(c.mount(), 0);
    orvek::path p;
    EXPECT_EQ(kern_path(CUT_MNT.c_str(), 0, &p), 0);
    jffs2_sb_info* sbi = JFFS2_SB_INFO(p.dentry->d_sb);
    path_put(&p);
    size_t room = size_t(sbi->nr_blocks - sbi->resv_blocks_write) * sbi->sector_size;
    std::mt19937 rng(85);
    std::string filler(room / 2, '\0');
    for (char& ch : filler)
        ch = char(rng());
    EXPECT_EQ(write_at(CUT_MNT + "/filler", 0, filler), 0);
    EXPECT_EQ(umount_at(CUT_MNT), 0);
    return c.dev.chip.data;
}

// The tree after the calls before `done` and, when `both`, a rename whose
// new name was written while the old one stayed.
tree with_both_names(tree t, const call& c)
{
    auto it = t.find(c.a);
    if (it == t.end())
        return t;
    node_state s = it->second;
    s.nlink++;
    t[c.a] = s;
    t[c.b] = s;
    return t;
}

// Whether `t` is what a write cut short may leave: `before` with the file
// (made if it was absent) holding a prefix of the data, of any length (a
// page's node ends early where its block has no more room, and the rest
// follows in the next block), or none of it; a gap before the data may
// already be a hole.
bool is_write_prefix(const tree& t, const tree& before, const call& c, unsigned seed)
{
    tree rest_t = t, rest_b = before;
    rest_t.erase(c.a);
    rest_b.erase(c.a);
    if (rest_t != rest_b)
        return false;
    auto b = before.find(c.a);
    auto it = t.find(c.a);
    if (it == t.end())
        return b == before.end();
    node_state base;
    base.mode = S_IFREG | 0644;
    base.nlink = 1;
    if (b != before.end())
        base = b->second;
    std::string data = incompressible(c.len, seed);
    size_t at = size_t(c.at);
    for (size_t p = 0; p <= c.len; p++) {
        for (bool hole : {false, true}) {
            size_t size = std::max(base.data.size(), at + p);
            if (!p && !hole)
                size = base.data.size();
            if (size != it->second.data.size())
                continue;
            node_state want = base;
            want.data.resize(size, '\0');
            if (p)
                want.data.replace(at, p, data, 0, p);
            want.size = (long long)want.data.size();
            if (want == it->second)
                return true;
        }
    }
    return false;
}

TEST(jffs2_power_cut, every_program_and_erase_cut_leaves_a_consistent_tree)
{
    std::vector<call> calls = script();
    std::vector<u8> start = prefilled();
    // The trees after each call, and the programs and erases the whole
    // script takes.
    std::vector<tree> states;
    unsigned long programs, erases;
    {
        cut_chip c("jffs2cut");
        c.dev.chip.load_image(start);
        ASSERT_EQ(c.mount(), 0);
        states.push_back(snapshot(CUT_MNT, true));
        for (size_t i = 0; i < calls.size(); i++) {
            ASSERT_EQ(run(calls[i], unsigned(i)), 0) << i;
            states.push_back(snapshot(CUT_MNT, true));
        }
        EXPECT_EQ(umount_at(CUT_MNT), 0);
        programs = c.dev.chip.programs;
        erases = c.dev.chip.erases;
    }
    ASSERT_GT(programs, 50u);
    ASSERT_GT(erases, 0u);  // the collector made room while the script ran
    // Every program and every erase in turn.
    std::vector<std::pair<bool, unsigned long>> cuts;
    for (unsigned long n = 1; n <= programs; n++)
        cuts.push_back({false, n});
    for (unsigned long n = 1; n <= erases; n++)
        cuts.push_back({true, n});
    for (auto [erase, cut] : cuts) {
        SCOPED_TRACE(std::string(erase ? "cut at erase " : "cut at program ") + std::to_string(cut));
        std::vector<u8> image;
        size_t finished = 0;
        {
            cut_chip c("jffs2cut");
            c.dev.chip.load_image(start);
            ASSERT_EQ(c.mount(), 0);
            (erase ? c.dev.chip.cut_at_erase : c.dev.chip.cut_at_program) = cut;
            for (size_t i = 0; i < calls.size(); i++) {
                if (run(calls[i], unsigned(i)) || c.dev.chip.cut)
                    break;
                finished = i + 1;
            }
            umount_at(CUT_MNT);
            image = c.dev.chip.data;
        }
        for (int mount_round = 0; mount_round < 2; mount_round++) {
            SCOPED_TRACE(mount_round);
            cut_chip fresh("jffs2cut2");
            fresh.dev.chip.load_image(image);
            ASSERT_EQ(fresh.mount(), 0);
            tree t = snapshot(CUT_MNT, true);
            bool ok = t == states[finished];
            if (!ok && finished < calls.size()) {
                ok = t == states[finished + 1];
                if (!ok && calls[finished].kind == call::RENAME)
                    ok = t == with_both_names(states[finished], calls[finished]);
                if (!ok && calls[finished].kind == call::WRITE)
                    ok = is_write_prefix(t, states[finished], calls[finished], unsigned(finished));
            }
            EXPECT_TRUE(ok) << "after " << finished << " calls:\n"
                            << describe(t) << "---- wanted\n"
                            << describe(states[finished]);
            EXPECT_EQ(umount_at(CUT_MNT), 0);
            if (!ok)
                return;
            image = fresh.dev.chip.data;
        }
    }
}

}  // namespace
