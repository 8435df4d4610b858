// mkfs.ubifs images of the tree-check tree (every entry type, hard-link
// groups, device nodes, FIFOs, set-id modes and owners), one per compressor
// (none, lzo, zlib, zstd, favor_lzo), mounted read-only and read-write with
// bulk read on and off: every entry of the tree's listing matches in type,
// mode, owner, link count, size, device number, link target and contents,
// and the names of a hard-link group share one inode.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/namei.h>

#include "dbg_rig.h"
#include "file_read.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// One line of the listing:
// TYPE MODE UID GID NLINK SIZE MAJOR MINOR GROUP SEED PATH [TARGET].
struct listed {
    char type;
    unsigned mode, uid, gid, nlink;
    long long size;
    // Group 0 means the entry is in no hard-link group. The seed matters only for regular files
    // and the device numbers only for 'c' and 'b' entries; other types leave them unchecked.
    unsigned major, minor, group, seed;
    std::string path, target;
};

std::string tree_fixture(const std::string& name) { return std::string(ORVEK_UBIFS_TREE_FIXTURES) + "/" + name; }

// Fields are split on white space, so a path must not contain any. A list that cannot be opened
// gives an empty vector, not an error.
std::vector<listed> listing()
{
    std::vector<listed> out;
    std::ifstream f(tree_fixture("tree.list"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        listed e;
        std::string mode;
        s >> e.type >> mode >> e.uid >> e.gid >> e.nlink >> e.size >> e.major >> e.minor >> e.group >> e.seed >>
            e.path;
        // The mode is written in octal, so it is read as text first: "4755" becomes 2541. A blank
        // line would make stoul throw.
        e.mode = unsigned(std::stoul(mode, nullptr, 8));
        // Drops the one separating space; getline then takes the rest, so a link target may itself
        // contain spaces. Without a target the string stays empty.
        if (s.peek() == ' ')
            s.get();
        std::getline(s, e.target);
        out.push_back(e);
    }
    return out;
}

// Any letter not named here is taken for a FIFO.
umode_t type_bits(char t)
{
    switch (t) {
    case 'f': return S_IFREG;
    case 'd': return S_IFDIR;
    case 'l': return S_IFLNK;
    case 'c': return S_IFCHR;
    case 'b': return S_IFBLK;
    default: return S_IFIFO;
    }
}

class UbifsTreeImage : public UbifsMounted {
protected:
    // Compares every listed entry; returns the entries compared.
    int compare(const std::vector<listed>& all)
    {
        int n = 0;
        std::map<unsigned, unsigned long long> group_ino;
        for (const listed& e : all) {
            SCOPED_TRACE(e.path);
            std::string p = DBG_MNT + "/" + e.path;
            kstat st{};
            // Without following, a symlink is compared as itself and not as the file it points to.
            int err = init_stat(p.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            EXPECT_EQ(err, 0);
            if (err)
                continue;
            n++;
            EXPECT_EQ(st.mode & S_IFMT, type_bits(e.type));
            // The mask keeps the set-id and sticky bits along with the permissions.
            EXPECT_EQ(st.mode & 07777, e.mode);
            EXPECT_EQ(st.uid, e.uid);
            EXPECT_EQ(st.gid, e.gid);
            EXPECT_EQ(st.nlink, e.nlink);
            if (e.group) {
                // The first name of a group stores its inode number; emplace leaves that value
                // alone for later names, which must then match it.
                auto [it, fresh] = group_ino.emplace(e.group, (unsigned long long)st.ino);
                EXPECT_TRUE(fresh || it->second == st.ino) << "hard-link group " << e.group;
            }
            if (e.type == 'c' || e.type == 'b') {
                EXPECT_EQ(MAJOR(st.rdev), e.major);
                EXPECT_EQ(MINOR(st.rdev), e.minor);
            }
            if (e.type == 'f') {
                EXPECT_EQ(st.size, e.size);
                // File contents follow from the seed, each byte 7 above the last modulo 256: seed
                // 250 gives 250, 1, 8.
                std::string want(size_t(e.size), '\0');
                for (size_t i = 0; i < want.size(); i++)
                    want[i] = char((e.seed + 7 * i) & 0xFF);
                EXPECT_TRUE(read_whole(p) == want) << "contents";
            }
            if (e.type == 'l') {
                EXPECT_EQ(st.size, (long long)e.target.size());
                orvek::path lp;
                // With no follow flag the lookup ends at the link itself. The path holds
                // references until path_put, which must come before the unmount.
                if (kern_path(p.c_str(), 0, &lp)) {
                    ADD_FAILURE() << "no link";
                    continue;
                }
                inode* ino = lp.dentry->d_inode;
                // The length comes from i_size, so the comparison does not depend on a terminating
                // NUL.
                EXPECT_EQ(std::string(static_cast<char*>(ubifs_inode_of(ino)->data), size_t(ino->i_size)),
                          e.target);
                path_put(&lp);
            }
        }
        return n;
    }
};

TEST_F(UbifsTreeImage, EveryCompressorEveryMountMatchesTheListing)
{
    const std::vector<listed> all = listing();
    // Guards against an unreadable list: with no entries, compare would return 0 and match the
    // empty size.
    ASSERT_GE(all.size(), 30u);
    std::vector<std::string> images;
    {
        // Within this block f hides the fixture's chip, which the loop below resets.
        std::ifstream f(tree_fixture("index"));
        std::string name;
        while (f >> name)
            images.push_back(name);
    }
    ASSERT_EQ(images.size(), 5u);
    struct mode {
        unsigned long flags;
        const char* opts;
    } modes[] = {
        {SB_RDONLY, "bulk_read"},
        {SB_RDONLY, "no_bulk_read"},
        {0, "bulk_read"},
        {0, "no_bulk_read"},
    };
    for (const std::string& image : images) {
        for (const mode& md : modes) {
            SCOPED_TRACE(image + (md.flags ? " read-only " : " read-write ") + md.opts);
            // start looks names up in the ordinary fixture directory, hence the step up to its
            // sibling.
            start("../ubifs_tree_fixtures/" + image);
            libtest::log_capture log;
            ASSERT_EQ(mount_rw(md.flags, md.opts), 0) << log.text();
            EXPECT_EQ(bool(c->ro_mount), md.flags != 0);
            EXPECT_EQ(bool(c->bulk_read), std::string(md.opts) == "bulk_read");
            // An entry whose stat fails is not counted, so the total falls short.
            EXPECT_EQ(compare(all), int(all.size()));
            // Unmounting comes before the log check, so errors logged while unmounting are caught
            // too.
            ASSERT_EQ(umount(), 0);
            EXPECT_EQ(log.text().find("UBIFS error"), std::string::npos) << log.text();
            // Drops the chip; the next start loads the image afresh, so nothing written by a
            // read-write mount carries over.
            f.reset();
            if (HasFatalFailure())
                return;
        }
    }
}

}  // namespace
