// The kernfs node tree: name hashes, sibling order and the tree against a
// model under random changes, ids and generations, path formatting,
// activation and hiding, and removal that waits for active users.
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <orvek/completion.h>
#include <orvek/kthread.h>
#include <orvek/rbtree.h>

#include "kernfs-internal.h"
#include "kernfs_support.h"

namespace {

using namespace orvek;
using kernfs_test::KernfsTest;

const kernfs_ops plain_ops = {};

TEST(KernfsNameHash, MatchesTheFormulaOverManyNames)
{
    // Each line of the table holds a tag, the expected hash and a name, all in hexadecimal and
    // separated by blanks.
    std::ifstream in(ORVEK_KERNFS_HASHES);
    ASSERT_TRUE(in.good());
    std::string line;
    size_t checked = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string ns_hex, hash_hex, name_hex;
        fields >> ns_hex >> hash_hex >> name_hex;
        std::string name;
        // "-" stands for the empty name, because >> can't read an empty field. Otherwise two
        // digits make one byte, so 6c6f becomes "lo".
        if (name_hex != "-")
            for (size_t i = 0; i < name_hex.size(); i += 2)
                name.push_back(char(std::stoul(name_hex.substr(i, 2), nullptr, 16)));
        // The tag is a plain number turned into a pointer that leads nowhere, so the hash has to
        // depend on its value alone.
        auto ns = reinterpret_cast<const void*>(std::uintptr_t(std::stoul(ns_hex, nullptr, 16)));
        ASSERT_EQ(kernfs_name_hash(name.c_str(), ns), std::stoul(hash_hex, nullptr, 16)) << line;
        checked++;
    }
    // Without this, an empty or shortened table would pass after checking too little.
    EXPECT_EQ(checked, 10000u);
}

TEST(KernfsNameHash, KnownValuesAndRange)
{
    // The empty name gives 2 and not 0. In kernfs the hash doubles as a position in listings,
    // where 0 and 1 belong to "." and "..".
    EXPECT_EQ(kernfs_name_hash("", nullptr), 2u);
    EXPECT_EQ(kernfs_name_hash("a", nullptr), 0x222d3d1eu);
    EXPECT_EQ(kernfs_name_hash("uevent", nullptr), 0x6dfa368bu);
}

// The names of a directory's children in tree order, checking the order.
std::vector<std::string> children_of(kernfs_node* dir)
{
    std::vector<std::string> names;
    const kernfs_node* prev = nullptr;
    for (rb_node* n = rb_first(&dir->dir.children); n; n = rb_next(n)) {
        const kernfs_node* kn = kernfs_sibling_of(n);
        EXPECT_EQ(kn->parent, dir);
        // Working the hash out again catches a rename that changed the name but kept the old hash,
        // even where the order happens to hold.
        EXPECT_EQ(kn->hash, kernfs_name_hash(kn->name, kn->ns));
        // Siblings sort by hash and, where hashes are equal, by name. The comparison is strict, so
        // a duplicate fails too. Tags take no part in it, which suits the untagged directories
        // this is used on.
        if (prev) {
            EXPECT_TRUE(prev->hash < kn->hash || (prev->hash == kn->hash && strcmp(prev->name, kn->name) < 0));
        }
        prev = kn;
        names.push_back(kn->name);
    }
    return names;
}

// The expected tree: path (without a leading slash) to whether it is a
// directory and whether it is hidden.
struct model_entry {
    bool dir;
    bool hidden;
};
using model_tree = std::map<std::string, model_entry>;

// "a/b/c" gives "a/b", and a name without a slash gives "", which stands for the top directory
// throughout the model.
std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the node with a reference that the caller must put, or null as soon as a name is
// missing. Hidden nodes are found as well. An empty path returns top, also with a reference of its
// own.
kernfs_node* walk(kernfs_node* top, const std::string& path)
{
    kernfs_node* kn = top;
    kernfs_get(kn);
    std::string rest = path;
    while (kn && !rest.empty()) {
        size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // The child's reference is taken before the parent's is dropped, so the walk doesn't stand
        // on a node it no longer holds.
        kernfs_node* next = kernfs_find_and_get_ns(kn, name.c_str(), nullptr);
        kernfs_put(kn);
        kn = next;
    }
    return kn;
}

// Works in two passes: first the children of each directory against those the model's paths imply,
// then each node's type, visibility and formatted path.
void check_against_model(kernfs_node* top, const model_tree& model)
{
    std::map<std::string, std::set<std::string>> expected_children;
    std::map<std::string, unsigned> expected_subdirs;
    // Naming the key is enough to create an empty set. The top is thereby checked even when the
    // model is empty.
    expected_children[""];
    for (const auto& [path, entry] : model) {
        expected_children[parent_of(path)].insert(base_of(path));
        if (entry.dir) {
            // Likewise, a directory without children gets an entry, so that the tree must show it
            // as empty.
            expected_children[path];
            expected_subdirs[parent_of(path)]++;
        }
    }
    for (const auto& [path, names] : expected_children) {
        kernfs_node* dir = walk(top, path);
        ASSERT_NE(dir, nullptr) << path;
        std::vector<std::string> got = children_of(dir);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names) << "children of /" << path;
        // The set above would swallow a name present twice; the size brings it to light.
        EXPECT_EQ(got.size(), names.size());
        // Just directories count here, not files. For a path with no subdirectories the map lookup
        // supplies 0.
        EXPECT_EQ(dir->dir.subdir_count, expected_subdirs[path]) << path;
        kernfs_put(dir);
    }
    for (const auto& [path, entry] : model) {
        kernfs_node* kn = walk(top, path);
        ASSERT_NE(kn, nullptr) << path;
        EXPECT_EQ(kernfs_type(kn), entry.dir ? KERNFS_DIR : KERNFS_FILE) << path;
        // A hidden node refuses active references, so null is the expected answer for it.
        // kernfs_put_active below is called in either case, null included.
        kernfs_node* active = kernfs_get_active(kn);
        EXPECT_EQ(active != nullptr, !entry.hidden) << path;
        kernfs_put_active(active);
        char buf[256];
        // The length leaves out the terminator: "a/b" has 3 characters and the leading slash makes
        // 4.
        EXPECT_EQ(kernfs_path_from_node(kn, nullptr, buf, sizeof buf), int(path.size() + 1));
        EXPECT_EQ(std::string(buf), "/" + path);
        kernfs_put(kn);
    }
}

TEST_F(KernfsTest, RandomChangesKeepTheTreeLikeTheModel)
{
    // The fixed seed makes a failing sequence repeatable. The few names make clashes frequent, so
    // the -EEXIST branches get exercised.
    std::mt19937 rng(20261228);
    const char* names[] = {"a", "b", "c", "dd", "uevent", "power", "x1", "x2"};
    model_tree model;
    // Returns a random path that satisfies pred, or "" if there is none. As "" also means the top,
    // it serves as it stands for dir_path, while a victim of "" makes the step a no-op.
    auto pick = [&](auto pred) -> std::string {
        std::vector<std::string> candidates;
        for (const auto& [path, entry] : model)
            if (pred(path, entry))
                candidates.push_back(path);
        if (candidates.empty())
            return "";
        return candidates[rng() % candidates.size()];
    };
    // rfind at position 0 is a test for a prefix. The added slash keeps similar names apart: "a/b"
    // lies under "a", but "ab" does not.
    auto in_subtree = [](const std::string& path, const std::string& top_path) {
        return path == top_path || path.rfind(top_path + "/", 0) == 0;
    };

    for (int step = 0; step < 1500; step++) {
        // 0 and 1 make a directory, 2 and 3 a file, 4 and 5 rename, 6 and 7 remove, 8 and 9 flip a
        // file's visibility.
        int op = int(rng() % 10);
        // One time in four the top is chosen outright; the other times it is the fallback while
        // there are no directories.
        std::string dir_path = rng() % 4 ? pick([](const std::string&, const model_entry& e) { return e.dir; }) : "";
        std::string name = names[rng() % std::size(names)];
        std::string path = dir_path.empty() ? name : dir_path + "/" + name;
        // Hidden nodes count as taken, since they stay in the tree and keep their names.
        bool taken = model.count(path);
        if (op < 4) {
            kernfs_node* parent = walk(top, dir_path);
            kernfs_node* kn = op < 2 ? kernfs_create_dir_ns(parent, name.c_str(), 0755, 0, 0, nullptr, nullptr)
                                     : __kernfs_create_file(parent, name.c_str(), 0644, 0, 0, 0, &plain_ops, nullptr,
                                                            nullptr, nullptr);
            if (taken) {
                EXPECT_EQ(PTR_ERR(kn), -EEXIST) << path;
            } else {
                ASSERT_FALSE(IS_ERR(kn)) << path;
                model[path] = {op < 2, false};
            }
            kernfs_put(parent);
        } else if (op < 6) {
            std::string victim = pick([](const std::string&, const model_entry&) { return true; });
            // Moving a node into itself or below itself would cut a loop off from the tree, so
            // such picks are skipped. Moving "a" into "a/b" is one.
            if (victim.empty() || in_subtree(dir_path, victim))
                continue;
            kernfs_node* kn = walk(top, victim);
            kernfs_node* parent = walk(top, dir_path);
            int rc = kernfs_rename_ns(kn, parent, name.c_str(), nullptr);
            // The order of these branches matters. A hidden node gives -ENOENT even if the new
            // name is its own or taken, and a rename to its own path succeeds although that path
            // counts as taken.
            if (model[victim].hidden) {
                EXPECT_EQ(rc, -ENOENT) << victim;
            } else if (path == victim) {
                EXPECT_EQ(rc, 0);
            } else if (taken) {
                EXPECT_EQ(rc, -EEXIST) << victim << " -> " << path;
            } else {
                ASSERT_EQ(rc, 0) << victim << " -> " << path;
                model_tree moved;
                for (auto it = model.begin(); it != model.end();) {
                    if (in_subtree(it->first, victim)) {
                        // The whole subtree moves, with its hidden marks. Renaming "a" to "b/x1"
                        // turns "a/c" into "b/x1" plus "/c", and "a" itself into "b/x1" plus
                        // nothing.
                        moved[path + it->first.substr(victim.size())] = it->second;
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
                model.insert(moved.begin(), moved.end());
            }
            kernfs_put(parent);
            kernfs_put(kn);
        } else if (op < 8) {
            std::string victim = pick([](const std::string&, const model_entry&) { return true; });
            if (victim.empty())
                continue;
            // The reference from walk keeps the node valid through kernfs_remove until the put.
            // The model then loses the whole subtree, as the tree does.
            kernfs_node* kn = walk(top, victim);
            kernfs_remove(kn);
            kernfs_put(kn);
            for (auto it = model.begin(); it != model.end();)
                it = in_subtree(it->first, victim) ? model.erase(it) : std::next(it);
        } else {
            // Just files are hidden, so the model needs no rule for nodes below a hidden
            // directory.
            std::string victim = pick([](const std::string&, const model_entry& e) { return !e.dir; });
            if (victim.empty())
                continue;
            kernfs_node* kn = walk(top, victim);
            bool show = model[victim].hidden;
            kernfs_show(kn, show);
            model[victim].hidden = !show;
            kernfs_put(kn);
        }
        // The full comparison walks the whole tree, so it runs at intervals. 1499 is the last step
        // and not a multiple of 50, hence its own condition.
        if (step % 50 == 0 || step == 1499)
            check_against_model(top, model);
        // A failed ASSERT inside check_against_model returns from that function alone; this ends
        // the test as well.
        if (HasFatalFailure())
            return;
    }
}

TEST_F(KernfsTest, SameNameNeedsAnotherTag)
{
    kernfs_node* dir = mkdir(top, "net");
    kernfs_node* f = mkfile(dir, "eth0", &plain_ops);
    // The clash is about name and tag. The kind of node doesn't matter, so a directory is refused
    // just as a file is.
    EXPECT_EQ(PTR_ERR(__kernfs_create_file(dir, "eth0", 0644, 0, 0, 0, &plain_ops, nullptr, nullptr, nullptr)),
              -EEXIST);
    EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(dir, "eth0", 0755, 0, 0, nullptr, nullptr)), -EEXIST);
    EXPECT_NE(f, nullptr);

    int ns_a, ns_b;
    kernfs_node* tagged = mkdir(top, "class");
    tagged->flags |= KERNFS_NS_ENABLED;
    EXPECT_NE(mkfile(tagged, "lo", &plain_ops, nullptr, &ns_a), nullptr);
    EXPECT_NE(mkfile(tagged, "lo", &plain_ops, nullptr, &ns_b), nullptr);
    // The two nodes share a name, so the tag alone must lead each lookup to its own node.
    kernfs_node* a = kernfs_find_and_get_ns(tagged, "lo", &ns_a);
    kernfs_node* b = kernfs_find_and_get_ns(tagged, "lo", &ns_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->ns, &ns_a);
    kernfs_put(a);
    kernfs_put(b);
}

TEST_F(KernfsTest, IdsCarryTheGenerationAndFindActiveNodes)
{
    kernfs_node* f = mkfile(top, "f", &plain_ops);
    EXPECT_EQ(kernfs_gen(f), 1u);
    EXPECT_NE(kernfs_ino(f), 0u);

    // An id has the generation in its upper 32 bits and the node number in the lower 32. f is of
    // generation 1, so its id is 1 << 32 plus its number; the last case keeps that generation but
    // uses a number that isn't in use.
    struct {
        u64 id;
        bool found;
    } cases[] = {
        {f->id, true},
        {u64(kernfs_ino(f)), true},                // generation 0 matches any
        {u64(2) << 32 | kernfs_ino(f), false},     // another generation
        {u64(1) << 32 | (kernfs_ino(f) + 1000), false},
    };
    for (const auto& c : cases) {
        kernfs_node* kn = kernfs_find_and_get_node_by_id(root, c.id);
        EXPECT_EQ(kn == f, c.found) << std::hex << c.id;
        kernfs_put(kn);
    }
    kernfs_show(f, false);
    EXPECT_EQ(kernfs_find_and_get_node_by_id(root, f->id), nullptr) << "hidden nodes are not found";
}

TEST_F(KernfsTest, NodeNumbersWrapIntoANewGeneration)
{
    // Move the allocator's cursor to the top of the range, so that the next
    // numbers wrap round to the low ones again.
    idr_set_cursor(&root->node_numbers, 0x7fffffff);
    kernfs_node* high = mkfile(top, "high", &plain_ops);
    EXPECT_EQ(kernfs_gen(high), 1u);
    kernfs_node* wrapped = mkfile(top, "wrapped", &plain_ops);
    EXPECT_LT(kernfs_ino(wrapped), kernfs_ino(high));
    // A number lower than the one handed out before shows that the allocator has wrapped, which
    // starts generation 2. An id with the same number and generation 1 must then find nothing, so
    // an old id can't reach a newer node.
    EXPECT_EQ(kernfs_gen(wrapped), 2u);
    EXPECT_EQ(kernfs_find_and_get_node_by_id(root, u64(1) << 32 | kernfs_ino(wrapped)), nullptr);
    kernfs_node* found = kernfs_find_and_get_node_by_id(root, wrapped->id);
    EXPECT_EQ(found, wrapped);
    kernfs_put(found);
}

TEST_F(KernfsTest, PathsRelativeToOtherNodes)
{
    kernfs_node* a = mkdir(top, "a");
    kernfs_node* b = mkdir(a, "b");
    kernfs_node* c = mkdir(b, "c");
    kernfs_node* x = mkdir(a, "x");
    char buf[64];
    // A path has one "/.." for each step up from the second node to the shared ancestor, then a
    // name for each step down. From c to x that is up to b, up to a, then x: "/../../x". A null
    // second node means the root, and a node relative to itself is "/".
    struct {
        kernfs_node* to;
        kernfs_node* from;
        const char* path;
    } cases[] = {
        {c, nullptr, "/a/b/c"}, {c, c, "/"}, {nullptr, c, "(null)"}, {a, c, "/../.."},
        {x, c, "/../../x"},     {c, a, "/b/c"}, {top, nullptr, "/"},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(kernfs_path_from_node(t.to, t.from, buf, sizeof buf), int(strlen(t.path))) << t.path;
        EXPECT_STREQ(buf, t.path);
    }

    // Nodes of two hierarchies have no ancestor in common, so there is no path to give.
    kernfs_root* other = kernfs_create_root(nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(kernfs_path_from_node(c, kernfs_root_to_node(other), buf, sizeof buf), -EINVAL);
    kernfs_destroy_root(other);
}

TEST_F(KernfsTest, PathsThatDoNotFitAreAnError)
{
    kernfs_node* a = mkdir(top, "alpha");
    kernfs_node* b = mkdir(a, "beta");
    char buf[16];
    // "/alpha/beta" has 11 characters and needs 12 bytes with its terminator. With 11 the call
    // fails but still leaves the first 10 characters, terminated. A length of 1 leaves room for
    // the terminator alone.
    struct {
        kernfs_node* to;
        kernfs_node* from;
        size_t len;
        int result;
        const char* kept;
    } cases[] = {
        {b, nullptr, 12, int(strlen("/alpha/beta")), "/alpha/beta"},  // just fits with its terminator
        {b, nullptr, 11, -E2BIG, "/alpha/bet"},
        {b, nullptr, 5, -E2BIG, "/alp"},
        {top, b, 5, -E2BIG, "/../"},  // the second "/.." does not fit
        {nullptr, b, 4, -E2BIG, "(nu"},
        {b, b, 1, -E2BIG, ""},
    };
    for (const auto& t : cases) {
        // Leaves no zero byte from an earlier case, so a missing terminator would run on into the
        // z's and fail the comparison.
        memset(buf, 'z', sizeof buf);
        EXPECT_EQ(kernfs_path_from_node(t.to, t.from, buf, t.len), t.result) << t.kept;
        EXPECT_STREQ(buf, t.kept);
    }
}

class InactiveRootTest : public KernfsTest {
protected:
    unsigned root_flags() const override { return KERNFS_ROOT_START_INACTIVE; }
};

TEST_F(InactiveRootTest, NewNodesWaitForActivation)
{
    // Activation covers the nodes present at the time. dev and attr are made after it and so still
    // start inactive, although top is active.
    kernfs_activate(top);
    kernfs_node* dir = mkdir(top, "dev");
    kernfs_node* f = mkfile(dir, "attr", &plain_ops);
    EXPECT_EQ(kernfs_get_active(f), nullptr);
    EXPECT_EQ(kernfs_get_active(dir), nullptr);
    // Activating a directory reaches what lies below it, so f becomes usable without a call of its
    // own.
    kernfs_activate(dir);
    EXPECT_EQ(kernfs_get_active(f), f);
    kernfs_put_active(f);
    // Zero means no users and no bias left: the reference taken above was the single one, and
    // activation removed the bias in full.
    EXPECT_EQ(atomic_read(&f->active), 0);
}

TEST_F(KernfsTest, HiddenNodesComeBackOnlyOnceActivated)
{
    kernfs_node* f = mkfile(top, "f", &plain_ops);
    kernfs_show(f, false);
    EXPECT_EQ(kernfs_get_active(f), nullptr);
    // With no users the counter holds exactly the bias. That value is what makes kernfs_get_active
    // turn callers away.
    EXPECT_EQ(atomic_read(&f->active), KERNFS_DEACTIVATION_BIAS);
    kernfs_activate(top);
    EXPECT_EQ(kernfs_get_active(f), nullptr) << "activation passes hidden nodes by";
    kernfs_show(f, true);
    EXPECT_EQ(kernfs_get_active(f), f);
    kernfs_put_active(f);
}

TEST_F(KernfsTest, RenameRules)
{
    kernfs_node* a = mkdir(top, "a");
    kernfs_node* b = mkdir(top, "b");
    kernfs_node* f = mkfile(a, "f", &plain_ops);
    mkfile(b, "g", &plain_ops);
    // This kind of directory takes no children: both the rename into it and the creation in it
    // below fail with -ENOENT.
    kernfs_node* empty = kernfs_create_empty_dir(top, "mnt");
    ASSERT_FALSE(IS_ERR(empty));
    // Kept for two comparisons: a rename to the same place must leave the revision alone, and a
    // real move out of a must raise it.
    unsigned long rev = a->dir.revision;

    EXPECT_EQ(kernfs_rename_ns(f, a, "f", nullptr), 0);
    EXPECT_EQ(a->dir.revision, rev) << "a rename to itself changes nothing";
    EXPECT_EQ(kernfs_rename_ns(f, b, "g", nullptr), -EEXIST);
    // The refused rename must leave f where it was.
    EXPECT_EQ(f->parent, a);
    EXPECT_EQ(kernfs_rename_ns(f, empty, "f", nullptr), -ENOENT);
    // The top has no parent to be moved from, so it can't be renamed.
    EXPECT_EQ(kernfs_rename_ns(top, a, "x", nullptr), -EINVAL);
    EXPECT_EQ(PTR_ERR(__kernfs_create_file(empty, "no", 0644, 0, 0, 0, &plain_ops, nullptr, nullptr, nullptr)),
              -ENOENT);

    EXPECT_EQ(kernfs_rename_ns(f, b, "renamed", nullptr), 0);
    EXPECT_EQ(f->parent, b);
    EXPECT_STREQ(f->name, "renamed");
    // The stored hash must follow the new name, since siblings are ordered by it. The removal by
    // name below relies on finding the node there.
    EXPECT_EQ(f->hash, kernfs_name_hash("renamed", nullptr));
    EXPECT_EQ(kernfs_find_and_get_ns(a, "f", nullptr), nullptr);
    EXPECT_GT(a->dir.revision, rev);
    EXPECT_EQ(kernfs_remove_by_name_ns(b, "renamed", nullptr), 0);
    EXPECT_EQ(kernfs_remove_by_name_ns(b, "renamed", nullptr), -ENOENT);
}

// ---- Removal and active users, in virtual time -----------------------------------

TEST_F(KernfsTest, RemovalWaitsForAnActiveReader)
{
    kernfs_node* dir = mkdir(top, "dev");
    kernfs_node* f = mkfile(dir, "busy", &plain_ops);
    kernfs_node* g = mkfile(dir, "idle", &plain_ops);
    // Plain references keep f and g readable once the tree has dropped its own. Unlike an active
    // reference, they don't hold up the removal.
    kernfs_get(f);
    kernfs_get(g);
    completion inside, leave, removed;
    init_completion(&inside);
    init_completion(&leave);
    init_completion(&removed);

    wq_boot::spawn([&] {
        ASSERT_EQ(kernfs_get_active(f), f);
        complete(&inside);
        wait_for_completion(&leave);
        kernfs_put_active(f);
    });
    // The removal starts once the reader is inside. Started earlier, it could finish first and
    // there would be nothing to wait for.
    wait_for_completion(&inside);
    bool done = false;
    wq_boot::spawn([&] {
        kernfs_remove(dir);
        done = true;
        complete(&removed);
    });
    // Lets the removal get as far as it can, which should be the wait for the reader of f.
    kernfs_test::settle();
    EXPECT_FALSE(done) << "the removal waits for the reader";
    // New users are turned away from the whole subtree while the removal is still waiting, from
    // the idle g as well as from f.
    EXPECT_EQ(kernfs_get_active(f), nullptr);
    EXPECT_EQ(kernfs_get_active(g), nullptr);
    EXPECT_TRUE(f->flags & KERNFS_REMOVING);

    complete(&leave);
    wait_for_completion(&removed);
    EXPECT_TRUE(done);
    // Once the reader has left, f is out of its parent's tree and its counter holds the bare bias,
    // with the reader's share gone.
    EXPECT_TRUE(RB_EMPTY_NODE(&f->sibling_link));
    EXPECT_EQ(atomic_read(&f->active), KERNFS_DEACTIVATION_BIAS);
    kernfs_put(f);
    kernfs_put(g);
}

TEST_F(KernfsTest, OneOfTwoSelfRemovalsWins)
{
    kernfs_node* f = mkfile(top, "delete", &plain_ops);
    kernfs_get(f);
    completion ready[2], finished[2], go;
    bool result[2] = {};
    bool unlinked_at_return[2] = {};
    init_completion(&go);
    for (int i = 0; i < 2; i++) {
        init_completion(&ready[i]);
        init_completion(&finished[i]);
        // i is captured by value because the loop moves on before the task runs. The other
        // captures are references, which stay valid as the test waits for both finished
        // completions.
        wq_boot::spawn([&, i] {
            // As an operation of the node would: inside an active reference.
            ASSERT_EQ(kernfs_get_active(f), f);
            complete(&ready[i]);
            wait_for_completion(&go);
            // Each caller still holds its active reference here. A removal that waited for that
            // reference, as kernfs_remove does, would wait on itself.
            result[i] = kernfs_remove_self(f);
            // Sampled right after the return, because the losing caller too must come back to a
            // node that is already unlinked.
            unlinked_at_return[i] = RB_EMPTY_NODE(&f->sibling_link);
            kernfs_put_active(f);
            complete(&finished[i]);
        });
    }
    // Both tasks must hold active references before either removes the node; a late one would be
    // refused its reference.
    wait_for_completion(&ready[0]);
    wait_for_completion(&ready[1]);
    // Two tasks wait on go, and complete() would release just one of them.
    complete_all(&go);
    wait_for_completion(&finished[0]);
    wait_for_completion(&finished[1]);
    EXPECT_NE(result[0], result[1]) << "exactly one caller removes the node";
    EXPECT_TRUE(unlinked_at_return[0]);
    EXPECT_TRUE(unlinked_at_return[1]);
    EXPECT_TRUE(f->flags & KERNFS_SELF_REMOVED);
    EXPECT_EQ(kernfs_find_and_get_ns(top, "delete", nullptr), nullptr);
    kernfs_put(f);
}

TEST_F(KernfsTest, RemovalUnlinksChildrenFirstAndDropsEveryReference)
{
    kernfs_node* a = mkdir(top, "a");
    kernfs_node* b = mkdir(a, "b");
    kernfs_node* f = mkfile(b, "f", &plain_ops);
    kernfs_node* l = kernfs_create_link(top, "link", f);
    ASSERT_FALSE(IS_ERR(l));
    EXPECT_EQ(atomic_read(&f->count), 2) << "the tree's and the link's";
    kernfs_get(a);
    kernfs_get(f);
    // Drops the tree's references on a, b and f. f lives on through the link and this test, f
    // keeps its parent b, and b keeps a.
    kernfs_remove(a);
    EXPECT_EQ(a->dir.subdir_count, 0u);
    EXPECT_EQ(atomic_read(&f->count), 2) << "this test's and the link's";
    EXPECT_EQ(atomic_read(&a->count), 2) << "this test's and b's, which f keeps";
    kernfs_remove(l);
    EXPECT_EQ(atomic_read(&f->count), 1);
    // The last reference to f goes here. Releasing f drops b, and releasing b drops one of a's two
    // references.
    kernfs_put(f);
    EXPECT_EQ(atomic_read(&a->count), 1) << "f and then b were released";
    kernfs_put(a);
    // Null is accepted and nothing happens.
    kernfs_remove(nullptr);
    EXPECT_EQ(kernfs_remove_by_name_ns(top, "a", nullptr), -ENOENT);
}

}  // namespace
