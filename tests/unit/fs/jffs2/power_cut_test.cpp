// Power cuts: a script of calls on a NOR chip is cut at every program in
// turn (the cut program lands half-written, every later flash call fails);
// each snapshot of the chip mounts and shows the tree after the last call
// that finished, with the cut call either absent or done (a rename may
// leave both names, an attribute has either value), and a second mount
// agrees.
#include "jffs2_support.h"
#include "vfs_support.h"

namespace {

using namespace jffs2_vfs_test;

constexpr u32 ES = 0x10000;
constexpr u32 BLOCKS = 8;
const std::string J = "/mnt/jffs2cut";

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char('A' + (i * 7 + seed) % 26);
    return s;
}

struct call {
    enum { WRITE, TRUNCATE, RENAME, UNLINK, MKDIR, XATTR } kind;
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
    for (int round = 0; round < 3; round++) {
        s.push_back({call::WRITE, "/f1", "", loff_t(100 * round), 2000});
        s.push_back({call::RENAME, "/f2", "/d/g" + std::to_string(round), 0, 0});
        s.push_back({call::WRITE, "/f2", "", 4096, 1000});
        s.push_back({call::TRUNCATE, "/f3", "", loff_t(500 * round + 10), 0});
        s.push_back({call::RENAME, "/f4", "/f5", 0, 0});
        s.push_back({call::WRITE, "/f4", "", 0, 3500});
        s.push_back({call::UNLINK, "/d/g" + std::to_string(round), "", 0, 0});
        s.push_back({call::XATTR, "/f0", "user.v", 0, size_t(200 * round + 20)});  // a replacement
    }
    return s;
}

int run(const call& c, unsigned seed)
{
    switch (c.kind) {
    case call::WRITE: return write_at(J + c.a, c.at, pattern(c.len, seed));
    case call::TRUNCATE: return truncate_to(J + c.a, c.at);
    case call::RENAME: return rename_to(J + c.a, J + c.b, 0);
    case call::UNLINK: return init_unlink((J + c.a).c_str());
    case call::MKDIR: return init_mkdir((J + c.a).c_str(), 0755);
    case call::XATTR: {
        orvek::path p;
        int err = kern_path((J + c.a).c_str(), 0, &p);
        if (err)
            return err;
        std::string value = pattern(c.len, seed);
        err = vfs_setxattr(&nop_mnt_idmap, p.dentry, c.b.c_str(), value.data(), value.size(), 0);
        path_put(&p);
        return err;
    }
    }
    return -EINVAL;
}

struct cut_chip {
    flash_dev dev;
    explicit cut_chip(const std::string& name) : dev(name, BLOCKS) {}
    int mount() { return mount_at("mtd:" + std::string(dev.chip.mtd.name), J, "jffs2", ""); }
};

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

// The trees a write cut short may leave: the file (made if it was absent)
// with a prefix of the data that ends at a page boundary, or none of it; a
// gap before the data may already be a hole.
std::vector<tree> write_prefixes(const tree& before, const call& c, unsigned seed)
{
    std::vector<tree> out;
    std::string data = pattern(c.len, seed);
    node_state base;
    base.mode = S_IFREG | 0644;
    base.nlink = 1;
    auto it = before.find(c.a);
    if (it != before.end())
        base = it->second;
    std::vector<size_t> lengths = {0, c.len};
    for (loff_t end = (c.at / 4096 + 1) * 4096; end < c.at + loff_t(c.len); end += 4096)
        lengths.push_back(size_t(end - c.at));
    for (size_t p : lengths) {
        for (bool hole : {false, true}) {
            node_state s = base;
            size_t size = std::max(s.data.size(), size_t(c.at) + p);
            if (!p && !hole)
                size = s.data.size();
            s.data.resize(size, '\0');
            if (p)
                s.data.replace(size_t(c.at), p, data, 0, p);
            s.size = (long long)s.data.size();
            tree t = before;
            t[c.a] = s;
            out.push_back(t);
        }
    }
    return out;
}

TEST(jffs2_power_cut, every_program_cut_leaves_a_consistent_tree)
{
    std::vector<call> calls = script();
    // The trees after each call, and the programs the whole script takes.
    std::vector<tree> states;
    unsigned long programs;
    {
        cut_chip c("jffs2cut");
        ASSERT_EQ(c.mount(), 0);
        states.push_back(snapshot(J, true));
        for (size_t i = 0; i < calls.size(); i++) {
            ASSERT_EQ(run(calls[i], unsigned(i)), 0) << i;
            states.push_back(snapshot(J, true));
        }
        EXPECT_EQ(umount_at(J), 0);
        programs = c.dev.chip.programs;
    }
    ASSERT_GT(programs, 50u);
    // Every program in turn; the cheapest that still covers each call is
    // every one of them.
    for (unsigned long cut = 1; cut <= programs; cut++) {
        SCOPED_TRACE("cut at program " + std::to_string(cut));
        std::vector<u8> image;
        size_t finished = 0;
        {
            cut_chip c("jffs2cut");
            ASSERT_EQ(c.mount(), 0);
            c.dev.chip.cut_at_program = cut;
            for (size_t i = 0; i < calls.size(); i++) {
                if (run(calls[i], unsigned(i)) || c.dev.chip.cut)
                    break;
                finished = i + 1;
            }
            umount_at(J);
            image = c.dev.chip.data;
        }
        for (int mount_round = 0; mount_round < 2; mount_round++) {
            SCOPED_TRACE(mount_round);
            cut_chip fresh("jffs2cut2");
            fresh.dev.chip.load_image(image);
            ASSERT_EQ(fresh.mount(), 0);
            tree t = snapshot(J, true);
            bool ok = t == states[finished];
            if (!ok && finished < calls.size()) {
                ok = t == states[finished + 1];
                if (!ok && calls[finished].kind == call::RENAME)
                    ok = t == with_both_names(states[finished], calls[finished]);
                if (!ok && calls[finished].kind == call::WRITE)
                    for (const tree& w : write_prefixes(states[finished], calls[finished], unsigned(finished)))
                        ok = ok || t == w;
            }
            EXPECT_TRUE(ok) << "after " << finished << " calls:\n"
                            << describe(t) << "---- wanted\n"
                            << describe(states[finished]);
            EXPECT_EQ(umount_at(J), 0);
            if (!ok)
                return;
            image = fresh.dev.chip.data;
        }
    }
}

}  // namespace
