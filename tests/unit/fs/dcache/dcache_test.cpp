// The dentry cache: names and their hash, inline and external names with
// snapshots, the type of a bound inode, and a model check of random
// allocation, binding, dropping, deletion, renaming and release steps
// against a map of (parent, name).
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "vfs_support.h"

namespace {

using vfs_test::name;
using vfs_test::pseudo_sb;
using vfs_test::VfsTest;

TEST(NameHash, IsTheSaltedMultiplicativeHash)
{
    // Worked through the rule: 'a' is 0x61, so (0 + 0x610 + 0x6) * 11 = 0x42F2, and that times
    // 0x61C88647 keeps 0x222D3D1E in its low 32 bits.
    EXPECT_EQ(orvek::full_name_hash(nullptr, "a", 1), 0x222D3D1Eu);
    EXPECT_EQ(orvek::full_name_hash(nullptr, "", 0), 0u);
    const void* salt = reinterpret_cast<const void*>(0x1000);
    // With no bytes to mix in, the salt alone goes through the final multiplication, so an empty
    // name hashes differently under different salts.
    EXPECT_EQ(orvek::full_name_hash(salt, "", 0), 0x1000u * 0x61C88647u);
    // A reference computation of the same rule.
    auto ref = [](orvek::u32 h, const std::string& s) {
        // The bytes must be taken as unsigned: a sign-extended 0xff would add a different value,
        // which is why the sample string holds one.
        for (unsigned char c : s)
            h = (h + (orvek::u32(c) << 4) + (c >> 4)) * 11;
        return h * 0x61C88647u;
    };
    std::string s = "a longer name with \xff high bytes";
    EXPECT_EQ(orvek::full_name_hash(salt, s.c_str(), orvek::u32(s.size())), ref(0x1000, s));
    // hashlen_string finds the length itself and packs it with the hash into one 64-bit value;
    // both halves must agree with the separate computation.
    orvek::u64 hl = orvek::hashlen_string(salt, s.c_str());
    EXPECT_EQ(orvek::hashlen_len(hl), s.size());
    EXPECT_EQ(orvek::hashlen_hash(hl), ref(0x1000, s));
}

class DcacheTest : public VfsTest {};

TEST_F(DcacheTest, NamesUpTo39CharactersAreInlineLongerOnesExternal)
{
    pseudo_sb sb;
    orvek::dentry* root = orvek::d_make_root(vfs_test::make_inode(sb.get(), true));
    ASSERT_NE(root, nullptr);
    // The root is named "/" with a hash of 0. The model below likewise treats its root as
    // unhashed, so no lookup is expected to find it by name.
    EXPECT_EQ(root->d_name.len, 1u);
    EXPECT_EQ(root->d_name.hash, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->d_name.name), "/");
    EXPECT_TRUE(orvek::d_can_lookup(root));

    // 39 characters and their NUL fill 40 bytes, the most that stays in d_iname; one more
    // character forces a separate allocation.
    name n39(root, std::string(39, 'i')), n40(root, std::string(40, 'e'));
    orvek::dentry* a = orvek::d_alloc(root, &n39);
    orvek::dentry* b = orvek::d_alloc(root, &n40);
    EXPECT_EQ(a->d_name.name, a->d_iname);
    EXPECT_NE(b->d_name.name, b->d_iname);
    // 49 bytes are the 40 characters, their NUL and 8 bytes besides, rounded up to the allocator's
    // size class.
    EXPECT_EQ(orvek::ksize(orvek::external_name_of(b)), orvek::kmalloc_size_roundup(49));
    EXPECT_EQ(a->d_parent, root);
    // The count of 3 is the reference from d_make_root plus one for each of the two children.
    EXPECT_EQ(orvek::d_count(root), 3u) << "each child holds its parent";

    // A snapshot keeps the old name readable across a rename.
    orvek::name_snapshot snap_a, snap_b;
    // The two snapshots cover both storage forms: a's name lies inside the dentry and is
    // overwritten by the rename, while b's is a separate allocation that the rename lets go of.
    orvek::take_dentry_name_snapshot(&snap_a, a);
    orvek::take_dentry_name_snapshot(&snap_b, b);
    orvek::d_add(a, vfs_test::make_inode(sb.get(), false));
    orvek::d_add(b, vfs_test::make_inode(sb.get(), false));
    name short_name(root, "x");
    orvek::dentry* target = orvek::d_alloc(root, &short_name);
    orvek::d_add(target, nullptr);
    // b takes the target's name "x" and drops its external name, leaving snap_b as what keeps that
    // allocation alive.
    orvek::d_move(b, target);
    EXPECT_EQ(b->d_name.name, b->d_iname) << "moved to an inline name";
    orvek::d_move(a, b);
    EXPECT_STREQ(reinterpret_cast<const char*>(a->d_name.name), "x");
    // Waiting here lets deferred frees finish before the snapshots are read, so a name freed too
    // early would no longer be intact.
    grace_period();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(snap_b.name.name)), std::string(40, 'e'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(snap_a.name.name)), std::string(39, 'i'));
    orvek::release_dentry_name_snapshot(&snap_a);
    orvek::release_dentry_name_snapshot(&snap_b);

    // The moves left b and target unhashed, so they die at their last dput. The hashed a stays
    // cached under root and needs the shrink before root can go.
    orvek::dput(a);
    orvek::dput(b);
    orvek::dput(target);
    orvek::shrink_dcache_parent(root);
    EXPECT_TRUE(list_empty(&root->d_subdirs));
    orvek::dput(root);
}

// A separate suite name ending in DeathTest makes googletest run these tests ahead of the ordinary
// suites, before those have started anything a fork would disturb.
class DcacheDeathTest : public VfsTest {};

// A parent found without a reference to take is a broken count: one that
// is dead (the count marked negative) stops the kernel as a zero one does.
TEST_F(DcacheDeathTest, DgetParentOfADeadParentIsFatal)
{
    pseudo_sb sb;
    orvek::dentry* root = orvek::d_make_root(vfs_test::make_inode(sb.get(), true));
    ASSERT_NE(root, nullptr);
    name n(root, "child");
    orvek::dentry* c = orvek::d_alloc(root, &n);
    // With a live parent the call returns a counted reference, which has to be put back; this is
    // the normal case the fatal ones are measured against.
    orvek::dentry* p = orvek::dget_parent(c);
    EXPECT_EQ(p, root);
    orvek::dput(p);
    for (int count : {0, orvek::LOCKREF_DEAD}) {
        SCOPED_TRACE(count);
        // The statement runs in a child process, so the spoiled count never reaches this process
        // and the cleanup below still works on a sound root. The empty pattern accepts any output.
        EXPECT_DEATH(
            {
                root->d_lockref.count = count;
                orvek::dget_parent(c);
            },
            "");
    }
    orvek::dput(c);
    orvek::shrink_dcache_parent(root);
    orvek::dput(root);
}

TEST_F(DcacheTest, TheTypeOfABoundInode)
{
    pseudo_sb sb;
    // An inode counts as a symlink here because its operations have get_link; the row that uses
    // this table has a regular file mode.
    static const orvek::inode_operations link_iops = {
        .get_link = [](orvek::dentry*, orvek::inode*, orvek::delayed_call*) -> const char* { return "t"; }};
    // A directory with the shared directory operations gets the plain directory type, and one left
    // with its default operations the autodir type. Character devices and FIFOs share the special
    // type.
    struct {
        orvek::umode_t mode;
        const orvek::inode_operations* iops;
        unsigned type;
    } cases[] = {
        {S_IFDIR | 0755, &vfs_test::dir_iops, orvek::DCACHE_DIRECTORY_TYPE},
        {S_IFDIR | 0755, nullptr, orvek::DCACHE_AUTODIR_TYPE},
        {S_IFREG | 0644, &link_iops, orvek::DCACHE_SYMLINK_TYPE},
        {S_IFREG | 0644, nullptr, orvek::DCACHE_REGULAR_TYPE},
        {S_IFCHR | 0600, nullptr, orvek::DCACHE_SPECIAL_TYPE},
        {S_IFIFO | 0600, nullptr, orvek::DCACHE_SPECIAL_TYPE},
    };
    for (auto& c : cases) {
        orvek::inode* i = orvek::new_inode(sb.get());
        i->i_mode = c.mode;
        // A null entry leaves the operations new_inode installed, rather than storing a null
        // pointer in the inode.
        if (c.iops)
            i->i_op = c.iops;
        EXPECT_EQ(orvek::d_flags_for_inode(i), c.type) << std::oct << c.mode;
        // S_AUTOMOUNT adds its own bit beside the type and must not change the type itself.
        i->i_flags |= orvek::S_AUTOMOUNT;
        EXPECT_EQ(orvek::d_flags_for_inode(i), c.type | orvek::DCACHE_NEED_AUTOMOUNT);
        // With no links left the inode is evicted at the iput instead of being cached on the LRU.
        orvek::clear_nlink(i);
        orvek::iput(i);
    }
    // A null inode stands for a negative dentry, which has a type of its own.
    EXPECT_EQ(orvek::d_flags_for_inode(nullptr), orvek::DCACHE_MISS_TYPE);
}

// Case-blind names: found only through the parent's d_compare.
int ci_hash(const orvek::dentry*, orvek::qstr* q)
{
    // Names that ci_compare calls equal must hash alike, or a lookup would search the wrong chain.
    // Folding each byte to lower case here ensures it: "Readme" and "README" give the same hash.
    orvek::u32 h = 0;
    for (unsigned i = 0; i < q->len; ++i)
        h = h * 31 + orvek::u32(std::tolower(q->name[i]));
    q->hash = h;
    return 0;
}
// Returns 0 for a match, as memcmp does. Lengths are compared first, so the loop stays within both
// names.
int ci_compare(const orvek::dentry*, unsigned len, const char* str, const orvek::qstr* q)
{
    if (len != q->len)
        return 1;
    for (unsigned i = 0; i < len; ++i)
        if (std::tolower(str[i]) != std::tolower(q->name[i]))
            return 1;
    return 0;
}
const orvek::dentry_operations ci_ops = {.d_hash = ci_hash, .d_compare = ci_compare};

TEST_F(DcacheTest, AParentWithCompareFindsNamesOnlyThroughIt)
{
    // Operations given to the superblock are picked up by the dentries made on it, which is how
    // the root gets its compare flag.
    pseudo_sb sb(nullptr, &ci_ops);
    orvek::dentry* root = orvek::d_make_root(vfs_test::make_inode(sb.get(), true));
    EXPECT_TRUE(root->d_flags & orvek::DCACHE_OP_COMPARE);
    orvek::qstr q = QSTR_INIT("Readme", 6);
    // d_alloc takes the hash as it finds it in the qstr, so the name has to be hashed by the
    // parent's rule beforehand.
    ci_hash(root, &q);
    orvek::dentry* d = orvek::d_alloc(root, &q);
    orvek::d_add(d, nullptr);

    orvek::qstr other = QSTR_INIT("README", 6);
    ci_hash(root, &other);
    unsigned seq;
    // The RCU lookup returns the dentry without taking a reference. The result is good only inside
    // the read section, and there is nothing to put afterwards.
    orvek::rcu_read_lock();
    EXPECT_EQ(orvek::__d_lookup_rcu(root, &other, &seq), d);
    orvek::rcu_read_unlock();
    // This variant calls the parent's d_hash itself and returns a counted reference, hence the
    // dput below.
    orvek::dentry* found = orvek::d_hash_and_lookup(root, &other);
    EXPECT_EQ(found, d);
    orvek::dput(found);
    // The last letter differs, so the hash is one higher than that of "README" and the compare
    // would reject the name as well.
    orvek::qstr miss = QSTR_INIT("READMF", 6);
    ci_hash(root, &miss);
    EXPECT_EQ(orvek::d_lookup(root, &miss), nullptr);
    orvek::dput(d);
    orvek::shrink_dcache_parent(root);
    orvek::dput(root);
}

// ---- The model check ----------------------------------------------------------

// What the model knows of one dentry.
struct model_dentry {
    orvek::dentry* d;
    model_dentry* parent;  // null for the root
    std::string text;
    bool hashed;
    bool positive;
    bool dir;
    // References held by child dentries are not in here; expected_count adds them.
    int held;  // references the test holds
    bool alive;
    bool lru;  // went unused while hashed, so it is on the LRU until it dies
};

// The d_release callback receives nothing but the dentry, so the running fixture publishes its set
// through this global.
std::set<orvek::dentry*>* released;

void note_release(orvek::dentry* d) { released->insert(d); }
const orvek::dentry_operations model_ops = {.d_release = note_release};

// Each step picks a dentry whose state allows the operation, calls the cache and then applies the
// expected effect to the model. The checks compare counts, names, inodes and lookups with it.
// Release notices are collected in released_ and predicted deaths in dead_, and the two sets must
// stay equal.
class DcacheModel : public VfsTest {
protected:
    void SetUp() override
    {
        VfsTest::SetUp();
        // This must be set before a dentry of this superblock can die, since note_release follows
        // the pointer.
        released = &released_;
        sb_ = std::make_unique<pseudo_sb>(nullptr, &model_ops);
        // Read before the root is made, so the root belongs to the difference that dentry_check
        // compares with the model.
        base_ = vfs_test::read_dentry_state();
        orvek::dentry* root = orvek::d_make_root(vfs_test::make_inode(sb_->get(), true));
        all_.push_back(std::make_unique<model_dentry>(model_dentry{root, nullptr, "/", false, true, true, 1, true, false}));
        // Ten names, five of 39 characters that fit inline and five of 40 that do not, so moves
        // and exchanges mix both storage forms. So small a pool also makes names come up again
        // often.
        for (int i = 0; i < 5; ++i) {
            std::string base = "name" + std::to_string(i);
            pool_.push_back(base + std::string(39 - base.size(), '.'));
            pool_.push_back(base + std::string(40 - base.size(), '_'));
        }
    }
    void TearDown() override
    {
        for (auto& s : snapshots_) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->first.name.name), s->first.name.len), s->second);
            orvek::release_dentry_name_snapshot(&s->first);
        }
        // The alive test matters as much as the count, because settle may end an entry within this
        // loop. Entries that survive are unheld and cached, or are kept by cached children.
        for (auto& m : all_)
            while (m->alive && m->held > 0)
                put(m.get());
        // The cached rest goes with the superblock's LRU, parents after
        // their children.
        orvek::shrink_dcache_sb(sb_->get());
        // The model is not settled step by step here: whatever was still alive must have gone in
        // the shrink, the root included.
        for (auto& m : all_)
            if (m->alive)
                dead_.insert(m->d);
        EXPECT_EQ(released_, dead_);
        EXPECT_EQ(vfs_test::read_dentry_state().nr_dentry, base_.nr_dentry);
        EXPECT_EQ(orvek::list_lru_count(&sb_->sb.s_dentry_lru), 0u);
        // Deferred frees have to finish while the superblock still exists.
        grace_period();
        sb_.reset();
        VfsTest::TearDown();
    }

    int expected_count(const model_dentry* m) const
    {
        // A live child holds one reference on its parent even when the child itself is unused or
        // unhashed.
        int count = m->held;
        for (auto& c : all_)
            if (c->alive && c->parent == m)
                count++;
        return count;
    }
    // A dentry whose last count went: kept when hashed, else killed, which
    // drops its parent in turn.
    void settle(model_dentry* m)
    {
        // For example, when an unhashed child of an unheld, unhashed directory dies, the
        // directory's count falls to 0 and the loop kills it next. A hashed dentry stops the
        // climb, since it lives on and still holds its parent.
        while (m && m->alive && expected_count(m) == 0) {
            if (m->hashed) {
                m->lru = true;
                return;
            }
            m->alive = false;
            dead_.insert(m->d);
            m = m->parent;
        }
    }
    void put(model_dentry* m)
    {
        // The count must fall in the model before settle looks at it. After dput the dentry may be
        // gone, and settle uses just its address.
        m->held--;
        orvek::dput(m->d);
        settle(m);
    }
    // Inclusive: an entry lies in its own subtree.
    bool in_subtree(const model_dentry* m, const model_dentry* top) const
    {
        for (; m; m = m->parent)
            if (m == top)
                return true;
        return false;
    }
    model_dentry* hashed_at(model_dentry* parent, const std::string& text)
    {
        // At most one entry can match, because allocation, move and exchange skip steps that would
        // hash a second dentry under the same parent and name.
        for (auto& m : all_)
            if (m->alive && m->hashed && m->parent == parent && m->text == text)
                return m.get();
        return nullptr;
    }
    template <typename Pred>
    model_dentry* pick(Pred pred)
    {
        std::vector<model_dentry*> c;
        for (auto& m : all_)
            if (m->alive && pred(m.get()))
                c.push_back(m.get());
        if (c.empty())
            return nullptr;
        // Candidates are gathered in creation order, not by address, so a given seed makes the
        // same choices on each run.
        return c[rng_() % c.size()];
    }

    void step_alloc()
    {
        model_dentry* parent = pick([](model_dentry* m) { return m->positive && m->dir && m->held > 0; });
        if (!parent)
            return;
        const std::string& text = pool_[rng_() % pool_.size()];
        // Just hashed entries block a name. An unhashed dentry of the same name may exist beside
        // the new one.
        if (hashed_at(parent, text))
            return;
        name n(parent->d, text);
        orvek::dentry* d = orvek::d_alloc(parent->d, &n);
        ASSERT_NE(d, nullptr);
        // 0 makes a directory, 1 a file and 2 a negative dentry without an inode.
        int kind = int(rng_() % 3);
        orvek::inode* ino = kind == 2 ? nullptr : vfs_test::make_inode(sb_->get(), kind == 0);
        orvek::d_add(d, ino);
        all_.push_back(std::make_unique<model_dentry>(
            model_dentry{d, parent, text, true, ino != nullptr, kind == 0, 1, true, false}));
    }
    void step_drop()
    {
        model_dentry* m = pick([](model_dentry* m) { return m->held > 0 && m->parent; });
        if (!m)
            return;
        orvek::d_drop(m->d);
        m->hashed = false;
    }
    void step_delete()
    {
        model_dentry* m = pick([](model_dentry* m) { return m->held > 0 && m->parent && m->positive; });
        if (!m)
            return;
        // This must be read before the deletion. A count of 1 means the test's own reference is
        // the last, so the dentry turns negative and stays in the hash if it was there. With other
        // users it keeps its inode and is unhashed instead.
        bool only_user = expected_count(m) == 1;
        orvek::clear_nlink(m->d->d_inode);
        orvek::d_delete(m->d);
        if (only_user)
            m->positive = false;
        else
            m->hashed = false;
    }
    void step_move()
    {
        model_dentry* d = pick([](model_dentry* m) { return m->held > 0 && m->parent && m->positive; });
        if (!d)
            return;
        // Neither may lie in the other's subtree, or the move would put a directory below itself
        // or replace one of its ancestors.
        model_dentry* t = pick([&](model_dentry* m) {
            return m->held > 0 && m->parent && m != d && !in_subtree(m, d) && !in_subtree(d, m);
        });
        if (!t)
            return;
        // Another dentry of the new name would be a duplicate in the hash.
        model_dentry* dup = hashed_at(t->parent, t->text);
        if (dup && dup != t && dup != d)
            return;
        // Renames run with the old parent held by more than the moving child.
        if (expected_count(d->parent) < 2)
            return;
        orvek::d_move(d->d, t->d);
        d->parent = t->parent;
        d->text = t->text;
        // d ends up hashed even if it was dropped before. The target keeps its parent and name in
        // the model and just leaves the hash.
        d->hashed = true;
        t->hashed = false;
    }
    void step_exchange()
    {
        model_dentry* a = pick([](model_dentry* m) { return m->held > 0 && m->parent && m->positive; });
        if (!a)
            return;
        model_dentry* b = pick([&](model_dentry* m) {
            return m->held > 0 && m->parent && m->positive && m != a && !in_subtree(m, a) && !in_subtree(a, m);
        });
        if (!b)
            return;
        // Both end hashed in each other's place: nobody else may hold those
        // names in the hash.
        model_dentry* at_b = hashed_at(b->parent, b->text);
        model_dentry* at_a = hashed_at(a->parent, a->text);
        // Finding a or b themselves is fine, since both leave their old places in the exchange.
        if ((at_b && at_b != a && at_b != b) || (at_a && at_a != a && at_a != b))
            return;
        // This can happen when one of the two is unhashed; hashing both would then put two
        // dentries under one name.
        if (a->parent == b->parent && a->text == b->text)
            return;
        orvek::d_exchange(a->d, b->d);
        // Each parent loses one child and gains the other, so the reference counts stay as they
        // were.
        std::swap(a->parent, b->parent);
        std::swap(a->text, b->text);
        a->hashed = b->hashed = true;
    }
    void step_dput()
    {
        // The root is left out, so its reference lasts until TearDown.
        model_dentry* m = pick([](model_dentry* m) { return m->held > 0 && m->parent; });
        if (m)
            put(m);
    }
    // A stable copy of a name, checked when released some steps later: a
    // shared external name must outlive the renames since.
    void step_snapshot()
    {
        // Up to eight snapshots are open at once. Below that limit a coin toss decides between
        // taking one and releasing one.
        if (snapshots_.size() >= 8 || (rng_() & 1)) {
            if (snapshots_.empty())
                return;
            size_t i = rng_() % snapshots_.size();
            // These are references into the heap record, so the snapshot must be released before
            // the erase destroys it.
            auto& [snap, text] = *snapshots_[i];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(snap.name.name), snap.name.len), text);
            orvek::release_dentry_name_snapshot(&snap);
            snapshots_.erase(snapshots_.begin() + long(i));
            return;
        }
        model_dentry* m = pick([](model_dentry* m) { return m->parent != nullptr; });
        if (!m)
            return;
        // Each record has its own allocation, so a snapshot keeps its address while the vector
        // grows or closes gaps.
        auto s = std::make_unique<std::pair<orvek::name_snapshot, std::string>>();
        orvek::take_dentry_name_snapshot(&s->first, m->d);
        s->second = m->text;
        snapshots_.push_back(std::move(s));
    }
    void step_get()
    {
        // A lookup takes a reference on a cached dentry.
        model_dentry* m = pick([](model_dentry* m) { return m->hashed && m->parent; });
        if (!m)
            return;
        name n(m->parent->d, m->text);
        orvek::dentry* d = orvek::d_lookup(m->parent->d, &n);
        ASSERT_EQ(d, m->d);
        m->held++;
    }

    void dentry_check()
    {
        // Every death the cache reported is one the model expected.
        EXPECT_EQ(released_, dead_);
        std::map<const model_dentry*, int> children;
        for (auto& m : all_)
            if (m->alive && m->parent)
                children[m->parent]++;
        long alive = 0, unused = 0, negative = 0;
        for (auto& m : all_) {
            if (!m->alive)
                continue;
            alive++;
            int count = m->held + children[m.get()];
            EXPECT_EQ(int(orvek::d_count(m->d)), count) << m->text;
            // A lookup does not take a dentry off the LRU, so one that is held again still counts
            // as unused. Negative dentries are counted only while they are on that list.
            if (m->lru) {
                unused++;
                if (!m->positive)
                    negative++;
            }
            EXPECT_EQ(m->d->d_inode != nullptr, m->positive) << m->text;
            // The root has no parent entry in the model and is skipped.
            if (m->parent) {
                EXPECT_EQ(m->d->d_parent, m->parent->d) << m->text;
            }
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->d->d_name.name), m->d->d_name.len), m->text);
        }
        vfs_test::dentry_state s = vfs_test::read_dentry_state();
        EXPECT_EQ(s.nr_dentry - base_.nr_dentry, alive);
        EXPECT_EQ(s.nr_unused - base_.nr_unused, unused);
        EXPECT_EQ(s.nr_negative - base_.nr_negative, negative);
        EXPECT_EQ(s.age_limit, 45);
    }
    void lookup_check()
    {
        for (auto& m : all_) {
            if (!m->alive || !m->parent || !m->hashed)
                continue;
            name n(m->parent->d, m->text);
            orvek::dentry* d = orvek::d_lookup(m->parent->d, &n);
            EXPECT_EQ(d, m->d) << m->text;
            // This dput cannot upset the LRU count: a dentry that falls back to 0 here was unused
            // before the lookup and so is on the list already.
            orvek::dput(d);
            // All ones is an odd value, which no settled sequence count has, so a lookup that
            // failed to store the sequence would show up as a retry.
            unsigned seq = ~0u;
            orvek::rcu_read_lock();
            EXPECT_EQ(orvek::__d_lookup_rcu(m->parent->d, &n, &seq), m->d);
            EXPECT_FALSE(orvek::read_seqcount_retry(&m->d->d_seq, seq));
            orvek::rcu_read_unlock();
        }
        // Every name of the pool under every live directory that the model
        // has no hashed dentry for is a miss.
        for (auto& p : all_) {
            if (!p->alive || !p->positive || !p->dir)
                continue;
            // The reverse check finds stale hash entries: a dropped, deleted or moved dentry must
            // no longer answer to its old name.
            for (auto& text : pool_) {
                if (hashed_at(p.get(), text))
                    continue;
                name n(p->d, text);
                EXPECT_EQ(orvek::d_lookup(p->d, &n), nullptr) << text;
                unsigned seq;
                orvek::rcu_read_lock();
                EXPECT_EQ(orvek::__d_lookup_rcu(p->d, &n, &seq), nullptr) << text;
                orvek::rcu_read_unlock();
            }
        }
    }

    // The fixed seed makes the sequence of steps repeatable, so the step number in a failure's
    // trace is enough to reach it again.
    std::mt19937 rng_{2151};
    std::unique_ptr<pseudo_sb> sb_;
    std::vector<std::unique_ptr<model_dentry>> all_;
    std::vector<std::string> pool_;
    std::set<orvek::dentry*> released_, dead_;
    std::vector<std::unique_ptr<std::pair<orvek::name_snapshot, std::string>>> snapshots_;
    vfs_test::dentry_state base_{};
};

TEST_F(DcacheModel, LookupsAndCountsFollowRandomSteps)
{
    // The loop ends at the first failure, since after it the model and the cache disagree and
    // later reports would mean little.
    for (int i = 0; i < 1500 && !HasFailure(); ++i) {
        unsigned kind = rng_() % 9;
        SCOPED_TRACE("step " + std::to_string(i) + " kind " + std::to_string(kind));
        switch (kind) {
        case 0:
        // Allocation gets two of the nine kinds, to keep the tree supplied against the steps that
        // drop and delete.
        case 1:
            step_alloc();
            break;
        case 2:
            step_drop();
            break;
        case 3:
            step_delete();
            break;
        case 4:
            step_move();
            break;
        case 5:
            step_exchange();
            break;
        case 6:
            step_dput();
            break;
        case 7:
            step_get();
            break;
        case 8:
            step_snapshot();
            break;
        }
        // Freed dentries and names really go, so that a stale pointer is
        // caught by the address checker.
        if (i % 16 == 0)
            grace_period();
        // Counts are compared before lookup_check takes and drops references of its own.
        dentry_check();
        lookup_check();
    }
}

}  // namespace
