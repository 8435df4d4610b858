// Orphans of an inode with extended attributes: adding the host adds the
// inode of each attribute entry as its child, a commit writes them all, and
// deleting the host deletes its children with it; a child already recorded
// fails the addition after the host was added.
#include <cstring>
#include <set>
#include <string>

#include "orphan_rig.h"

namespace {

using namespace orvek;
using namespace cmttest;

class UbifsOrphanXattr : public CommitTest {
protected:
    // An extended-attribute entry of host naming inode xinum.
    void put_xent(unsigned long host, const std::string& name, unsigned long xinum)
    {
        int len = UBIFS_XENT_NODE_SZ + int(name.size()) + 1;
        std::vector<u8> n(size_t(len), 0);
        auto x = reinterpret_cast<ubifs_dent_node*>(n.data());
        x->ch.node_type = UBIFS_XENT_NODE;
        ubifs_key key;
        xent_key_init_hash(&key, host, c->key_hash(name.data(), int(name.size())));
        key_write(c, &key, x->key);
        x->inum = cpu_to_le64(xinum);
        x->type = UBIFS_ITYPE_REG;
        x->nlen = cpu_to_le16(u16(name.size()));
        std::memcpy(x->name, name.data(), name.size());
        int lnum, offs;
        ASSERT_EQ(mm.put(BASEHD, n.data(), len, nullptr, &lnum, &offs), 0);
        entry_name nm{name.data(), u32(name.size())};
        ASSERT_EQ(ubifs_tnc_add_nm(c, &key, lnum, offs, len, &nm), 0);
    }
    std::set<unsigned long> orphans()
    {
        std::set<unsigned long> out;
        for (rb_node* p = rb_first(&c->orphan_tree); p; p = rb_next(p))
            out.insert(rb_entry(p, orphan_entry, rb)->inum);
        return out;
    }
    std::set<unsigned long> children(unsigned long host)
    {
        std::set<unsigned long> out;
        for (rb_node* p = rb_first(&c->orphan_tree); p; p = rb_next(p)) {
            orphan_entry* o = rb_entry(p, orphan_entry, rb);
            if (o->inum != host)
                continue;
            orphan_entry* ch;
            list_for_each_entry(ch, &o->child_list, child_list) {
                out.insert(ch->inum);
            }
        }
        return out;
    }
    // Every inode number in the orphan area.
    std::set<unsigned long> area()
    {
        std::set<unsigned long> out;
        for (const orph_node& n : orphan_area(c))
            out.insert(n.inos.begin(), n.inos.end());
        return out;
    }
};

TEST_F(UbifsOrphanXattr, TheHostCarriesItsAttributeInodes)
{
    mount_image("none_f3.img");
    ASSERT_EQ(mm.put_inode(2000, 0), 0);
    put_xent(2000, "user.a", 2100);
    put_xent(2000, "user.b", 2101);
    // An attribute of another inode is no child of this one.
    put_xent(2001, "user.c", 2102);
    ASSERT_EQ(ubifs_add_orphan(c, 2000), 0);
    EXPECT_EQ(orphans(), (std::set<unsigned long>{2000, 2100, 2101}));
    EXPECT_EQ(children(2000), (std::set<unsigned long>{2100, 2101}));
    EXPECT_EQ(c->tot_orphans, 3);
    EXPECT_EQ(c->new_orphans, 3);
    ASSERT_EQ(commit(), 0);
    EXPECT_EQ(area(), (std::set<unsigned long>{2000, 2100, 2101}));
    EXPECT_EQ(c->new_orphans, 0);
    ubifs_delete_orphan(c, 2000);
    EXPECT_TRUE(orphans().empty());
    EXPECT_EQ(c->tot_orphans, 0);
}

TEST_F(UbifsOrphanXattr, AChildRecordedTwiceFailsAfterTheHost)
{
    mount_image("none_f3.img");
    ASSERT_EQ(mm.put_inode(2000, 0), 0);
    put_xent(2000, "user.a", 2100);
    ASSERT_EQ(ubifs_add_orphan(c, 2100), 0);
    {
        libtest::log_capture log;
        EXPECT_EQ(ubifs_add_orphan(c, 2000), -EINVAL);
        EXPECT_NE(log.text().find("orphaned twice"), std::string::npos) << log.text();
    }
    // The host stays recorded, without the child it could not add.
    EXPECT_EQ(orphans(), (std::set<unsigned long>{2000, 2100}));
    EXPECT_TRUE(children(2000).empty());
    ubifs_delete_orphan(c, 2000);
    EXPECT_EQ(orphans(), (std::set<unsigned long>{2100}));
    ubifs_delete_orphan(c, 2100);
    EXPECT_EQ(c->tot_orphans, 0);
}

}  // namespace
