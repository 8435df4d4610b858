// Name entries under the "test" hash, where only the first four bytes of a
// name count: the forty "itemNN" entries mkfs.ubifs wrote into one directory
// share one key across several bottom znodes. Lookups, additions, removals
// and the walk through a directory's entries; then replay's tolerant paths
// with a branch that points at a node never written.
#include <cstring>
#include <set>
#include <string>

#include "tnc_rig.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;
using namespace tnctest;

// The test hash as the tool computed it: it ran on a little-endian machine,
// where the first byte of the name is the least significant of the word.
u32 tool_test_hash(const char* s, int len)
{
    u8 b[4] = {};
    for (int i = 0; i < len && i < 4; i++)
        b[i] = u8(s[i]);
    u32 a = get_unaligned_le32(b) & UBIFS_S_KEY_HASH_MASK;
    return a <= 2 ? a + 3 : a;
}

class TncNames : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    int lnum = -1;          // a free LEB for new entry nodes
    std::vector<u8> leb_buf;  // its contents
    int leb_used = 0;
    unsigned long confd = 0;  // the directory with the colliding names

    void SetUp() override
    {
        hooks = tnc_hooks{};
        start("zstd_f5.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        read_image(c);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(c->key_hash, ubifs_test_hash);
        c->key_hash = tool_test_hash;
        lnum = free_leb(c);
        ASSERT_GE(lnum, 0);
        libtest::log_capture log;
        leb_buf.assign(size_t(c->leb_size), 0xFF);
        int err = 0;
        unsigned long etc = lookup(1, "etc", &err);
        ASSERT_NE(etc, 0ul) << err << log.text();
        confd = lookup(etc, "conf.d");
        ASSERT_NE(confd, 0ul);
    }
    void TearDown() override
    {
        if (c)
            ubifs_tnc_close(c);
        m.reset();
        UbifsTest::TearDown();
    }
    ubifs_key key_of(unsigned long dir, const std::string& name)
    {
        return dent_key(u32(dir), c->key_hash(name.data(), int(name.size())));
    }
    ubifs_key xkey_of(unsigned long host, const std::string& name)
    {
        ubifs_key k;
        xent_key_init_hash(&k, host, c->key_hash(name.data(), int(name.size())));
        return k;
    }
    // The inode number an entry names, 0 when there is none.
    unsigned long lookup(unsigned long dir, const std::string& name, int* err_out = nullptr)
    {
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        ubifs_key key = key_of(dir, name);
        entry_name nm = {name.data(), u32(name.size())};
        int err = ubifs_tnc_lookup_nm(c, &key, buf.data(), &nm);
        if (err_out)
            *err_out = err;
        if (err)
            return 0;
        auto dent = reinterpret_cast<ubifs_dent_node*>(buf.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dent->name), le16_to_cpu(dent->nlen)), name);
        return (unsigned long)le64_to_cpu(dent->inum);
    }
    // Writes a new entry node into the free LEB; its offset and length.
    std::pair<int, int> write_dent(unsigned long dir, const std::string& name, unsigned long inum, bool xent = false)
    {
        int len = UBIFS_DENT_NODE_SZ + int(name.size()) + 1;
        u8* p = leb_buf.data() + leb_used;
        std::memset(p, 0, size_t(len));
        auto dent = reinterpret_cast<ubifs_dent_node*>(p);
        dent->ch.magic = cpu_to_le32(UBIFS_NODE_MAGIC);
        dent->ch.node_type = u8(xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE);
        dent->ch.len = cpu_to_le32(u32(len));
        dent->ch.sqnum = cpu_to_le64(1000 + u64(leb_used));
        ubifs_key key = xent ? xkey_of(dir, name) : key_of(dir, name);
        key_write(c, &key, dent->key);
        dent->inum = cpu_to_le64(inum);
        dent->type = UBIFS_ITYPE_REG;
        dent->nlen = cpu_to_le16(u16(name.size()));
        std::memcpy(dent->name, name.data(), name.size());
        dent->ch.crc = cpu_to_le32(ubifs_node_crc(p, len));
        int offs = leb_used;
        leb_used += ubifs_align(len, 8);
        EXPECT_EQ(ubifs_leb_change(c, lnum, leb_buf.data(), ubifs_align(leb_used, IO)), 0);
        return {offs, len};
    }
    int add(unsigned long dir, const std::string& name, unsigned long inum)
    {
        auto [offs, len] = write_dent(dir, name, inum);
        ubifs_key key = key_of(dir, name);
        entry_name nm = {name.data(), u32(name.size())};
        return ubifs_tnc_add_nm(c, &key, lnum, offs, len, &nm);
    }
    int remove(unsigned long dir, const std::string& name)
    {
        ubifs_key key = key_of(dir, name);
        entry_name nm = {name.data(), u32(name.size())};
        return ubifs_tnc_remove_nm(c, &key, &nm);
    }
    // The names of a directory's entries in the walk's order.
    std::vector<std::string> listing(unsigned long dir)
    {
        std::vector<std::string> out;
        ubifs_key key = dent_key(u32(dir), 0);
        ubifs_dent_node* prev = nullptr;
        entry_name nm = {nullptr, 0};
        for (;;) {
            ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
            if (IS_ERR(dent)) {
                EXPECT_EQ(PTR_ERR(dent), -ENOENT);
                break;
            }
            out.emplace_back(reinterpret_cast<char*>(dent->name), le16_to_cpu(dent->nlen));
            kfree(prev);
            prev = dent;
            key_read(c, dent->key, &key);
            nm.name = reinterpret_cast<const char*>(dent->name);
            nm.len = le16_to_cpu(dent->nlen);
        }
        kfree(prev);
        return out;
    }
    // The bottom znodes that hold a branch with this key.
    int znodes_with(const ubifs_key& key)
    {
        mutex_guard guard(&c->tnc_mutex);
        std::set<ubifs_znode*> zs;
        ubifs_znode* zn;
        int n;
        if (ubifs_lookup_level0(c, &key, &zn, &n) != 1)
            return 0;
        // Back to the first equal key, then forward over all of them.
        while (tnc_prev(c, &zn, &n) == 0 && !keys_cmp(&zn->zbranch[n].key, &key)) {
        }
        while (tnc_next(c, &zn, &n) == 0 && !keys_cmp(&zn->zbranch[n].key, &key))
            zs.insert(zn);
        return int(zs.size());
    }
};

std::string item(int i)
{
    char b[16];
    snprintf(b, sizeof b, "item%02d", i);
    return b;
}

TEST_F(TncNames, CollidingNamesFromTheImage)
{
    ubifs_key key = key_of(confd, "item00");
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(key_of(confd, item(i)).u32_[1], key.u32_[1]);
    // The run of equal keys crosses znode boundaries.
    EXPECT_GE(znodes_with(key), 3);
    std::set<unsigned long> inums;
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(item(i));
        unsigned long ino = lookup(confd, item(i));
        EXPECT_NE(ino, 0ul);
        inums.insert(ino);
    }
    EXPECT_EQ(inums.size(), 40u);
    // Names that share the hash but are not there; a prefix of an entry's
    // name and a longer name.
    for (const char* absent : {"item40", "item", "item000", "itex00"}) {
        int err = 0;
        EXPECT_EQ(lookup(confd, absent, &err), 0ul) << absent;
        EXPECT_EQ(err, -ENOENT) << absent;
    }
    auto names = listing(confd);
    std::set<std::string> uniq(names.begin(), names.end());
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(uniq.size(), 40u);
    // From the last entry of the walk there is nothing more.
    ubifs_key k = key_of(confd, names.back());
    entry_name nm = {names.back().data(), u32(names.back().size())};
    ubifs_dent_node* d = ubifs_tnc_next_ent(c, &k, &nm);
    EXPECT_EQ(PTR_ERR(d), -ENOENT);
    // With an empty name an entry at the key itself comes, one of the
    // colliding ones; before the directory's first key, the first entry.
    entry_name none = {nullptr, 0};
    d = ubifs_tnc_next_ent(c, &key, &none);
    ASSERT_FALSE(IS_ERR(d));
    ubifs_key dk;
    key_read(c, d->key, &dk);
    EXPECT_EQ(kp(dk), kp(key));
    kfree(d);
    ubifs_key start = dent_key(u32(confd), 0);
    d = ubifs_tnc_next_ent(c, &start, &none);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->name), le16_to_cpu(d->nlen)), names.front());
    kfree(d);
}

TEST_F(TncNames, AddLookUpAndRemoveAmongCollisions)
{
    std::set<std::string> model;
    for (int i = 0; i < 40; i++)
        model.insert(item(i));
    // Twenty more with the same hash, in an order that lands them between
    // and around the others.
    for (int i = 0; i < 20; i++) {
        std::string name = i % 2 ? "item" + std::to_string(90 - i) : "item" + std::string(1, char('A' + i));
        ASSERT_EQ(add(confd, name, 5000 + unsigned(i)), 0) << name;
        model.insert(name);
    }
    // An existing name takes the new position.
    ASSERT_EQ(add(confd, "item07", 6007), 0);
    EXPECT_EQ(lookup(confd, "item07"), 6007ul);
    ASSERT_EQ(remove(confd, "item05"), 0);
    model.erase("item05");
    ASSERT_EQ(remove(confd, "item05"), 0);  // gone already: nothing happens
    for (const auto& name : model)
        EXPECT_NE(lookup(confd, name), 0ul) << name;
    int err = 0;
    EXPECT_EQ(lookup(confd, "item05", &err), 0ul);
    EXPECT_EQ(err, -ENOENT);
    auto names = listing(confd);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), model);
    EXPECT_EQ(names.size(), model.size());
    // Removing everything but one leaves that one reachable.
    for (const auto& name : model) {
        if (name != "item33") {
            ASSERT_EQ(remove(confd, name), 0) << name;
        }
    }
    EXPECT_NE(lookup(confd, "item33"), 0ul);
    EXPECT_EQ(listing(confd), std::vector<std::string>{"item33"});
}

TEST_F(TncNames, ReplayStepsOverBranchesToNodesNeverWritten)
{
    // Branches whose nodes were never written (erased flash in the free
    // LEB): one under a key of its own, one among the "item" entries.
    ubifs_key zkey = key_of(confd, "zzzz1"), ykey = key_of(confd, "yyyy7"), ikey = key_of(confd, "item00");
    int ghost = 64000;
    ASSERT_EQ(insert_hashed(c, zkey, {lnum, ghost, 80}), 0);
    ASSERT_EQ(insert_hashed(c, ykey, {lnum, ghost + 512, 80}), 0);
    c->replaying = 1;
    libtest::log_capture log;
    // Adding an entry whose key leads to the dangling branch leaves only the
    // new branch: the follow-up removal drops the dangling one.
    ASSERT_EQ(add(confd, "zzzz1", 7055), 0);
    EXPECT_EQ(ubifs_tnc_has_node(c, &zkey, 0, lnum, ghost, 0), 0);
    EXPECT_EQ(lookup(confd, "zzzz1"), 7055ul);
    // Removing a name that only the dangling branch could hold removes it.
    ASSERT_EQ(remove(confd, "yyyy7"), 0);
    EXPECT_EQ(ubifs_tnc_has_node(c, &ykey, 0, lnum, ghost + 512, 0), 0);
    // Adding and removing among colliding entries still finds the names.
    ASSERT_EQ(add(confd, "item77", 7077), 0);
    ASSERT_EQ(remove(confd, "item03"), 0);
    EXPECT_EQ(lookup(confd, "item77"), 7077ul);
    c->replaying = 0;
    EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
    auto names = listing(confd);
    EXPECT_EQ(names.size(), 41u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "item03"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "zzzz1"), 1);
    // Outside replay a dangling branch is an error of the read.
    ASSERT_EQ(insert_hashed(c, ikey, {lnum, ghost + 1024, 80}), 0);
    entry_name none = {nullptr, 0};
    int errs = 0;
    for (int i = 0; i < 40; i++) {
        ubifs_key k = ikey;
        std::string name = item(i);
        entry_name nm = {name.data(), u32(name.size())};
        ubifs_dent_node* d = ubifs_tnc_next_ent(c, &k, i ? &nm : &none);
        if (IS_ERR(d)) {
            EXPECT_EQ(PTR_ERR(d), -EINVAL);
            errs++;
        } else {
            kfree(d);
        }
    }
    EXPECT_GT(errs, 0);
}

TEST_F(TncNames, RemovingAnInodeTakesAllItsKeys)
{
    // Two extended attributes of random.bin, with inodes of their own.
    unsigned long host = lookup(lookup(1, "data"), "random.bin");
    ASSERT_NE(host, 0ul);
    for (auto [name, xinum] : {std::pair{std::string("user.a1"), 9001ul}, std::pair{std::string("user.a2"), 9002ul}}) {
        auto [offs, len] = write_dent(host, name, xinum, true);
        ubifs_key xk = xkey_of(host, name);
        entry_name nm = {name.data(), u32(name.size())};
        ASSERT_EQ(ubifs_tnc_add_nm(c, &xk, lnum, offs, len, &nm), 0);
        ubifs_key ik = ino_key(u32(xinum)), dk = data_key(u32(xinum), 0);
        ASSERT_EQ(ubifs_tnc_add(c, &ik, lnum, 60000, 160), 0);
        ASSERT_EQ(ubifs_tnc_add(c, &dk, lnum, 60200, 100), 0);
    }
    ubifs_key xk = xkey_of(host, "user.a1");
    ASSERT_EQ(ubifs_tnc_has_node(c, &xk, 0, lnum, 0, 0), 1);
    ASSERT_EQ(ubifs_tnc_remove_ino(c, host), 0);
    for (u32 x : {9001u, 9002u}) {
        ubifs_key ik = ino_key(x), dk = data_key(x, 0);
        EXPECT_EQ(ubifs_tnc_has_node(c, &ik, 0, lnum, 60000, 0), 0);
        EXPECT_EQ(ubifs_tnc_has_node(c, &dk, 0, lnum, 60200, 0), 0);
    }
    ubifs_key first_x;
    xent_key_init_hash(&first_x, host, 0);
    entry_name none = {nullptr, 0};
    EXPECT_EQ(PTR_ERR(ubifs_tnc_next_ent(c, &first_x, &none)), -ENOENT);

    unsigned long data = lookup(1, "data");
    unsigned long rnd = host;
    std::vector<u8> buf(UBIFS_MAX_NODE_SZ + 4096);
    ubifs_key k = ino_key(u32(rnd));
    EXPECT_EQ(ubifs_tnc_lookup(c, &k, buf.data()), -ENOENT);
    for (u32 b = 0; b < 40; b++) {
        k = data_key(u32(rnd), b);
        EXPECT_EQ(ubifs_tnc_lookup(c, &k, buf.data()), -ENOENT);
    }
    // Its neighbours stay.
    EXPECT_NE(lookup(data, "zeros.bin"), 0ul);
    k = ino_key(u32(lookup(data, "zeros.bin")));
    EXPECT_EQ(ubifs_tnc_lookup(c, &k, buf.data()), 0);
}

}  // namespace
