// The in-memory attribute store under random set, remove, get and list
// steps against a map, and name resolution through a superblock's handler
// table: prefixes against full names, bare prefixes, listing of the
// handlers' own names and what the unchecked operations hand a handler.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/posix_acl.h>
#include <orvek/xattr.h>

#include "fs/attr/caller.h"

namespace {

using namespace orvek;
using attrtest::as_caller;

// Tests the simple attribute store against a std::map, and handler lookup against a small table of
// recording handlers. fake_file ties a superblock, an inode and a dentry together without a
// mounted file system; its members point at one another, so it must not be copied. A call made
// through it picks a handler by name, and the handler leaves its arguments in the last_ globals
// for the test to read. Those globals are shared and overwritten, so they have to be checked right
// after the call they describe.
struct fake_file {
    superblock sb{};
    inode ino{};
    dentry d{};
    fake_file(const xattr_handler* const* table, unsigned long sb_flags = 0)
    {
        sb.s_xattr = table;
        sb.s_flags = sb_flags;
        sb.s_user_ns = &init_user_ns;
        ino.i_sb = &sb;
        ino.i_mode = S_IFREG | 0644;
        // An inode without a handler table does not get the flag either, and name lookups on it
        // are expected to fail with -EOPNOTSUPP.
        ino.i_opflags = table ? IOP_XATTR : 0;
        // Null is the cached answer "no ACL", unlike the marker values that stand for an unfilled
        // slot.
        ino.i_acl = ino.i_default_acl = nullptr;
        d.d_sb = &sb;
        d.d_inode = &ino;
    }
};

// The expected charge for one record; the name counts without its terminating null. "user.x" with
// one byte of value gives 40 + 1 + 6 = 47, the figure that the next test checks against
// simple_xattr_space.
size_t space(const std::string& n, size_t size) { return 40 + size + n.size(); }

TEST(SimpleXattrStore, AgreesWithAMapUnderRandomSteps)
{
    std::mt19937 rng(3);
    // Several names are prefixes or near neighbours of others, which tests exact matching and
    // order. The last is 5 + 250 = 255 bytes long.
    const std::vector<std::string> names = {"user.a", "user.b", "user.ab", "user.aa", "trusted.t", "security.s",
                                            "user." + std::string(250, 'z')};
    fake_file f(nullptr);
    simple_xattrs xs;
    simple_xattrs_init(&xs);
    std::map<std::string, std::string> model;
    // Large enough for the longest value, 299 bytes, and for a listing of all the names, 307 bytes
    // with their terminators.
    char buf[512];

    for (int step = 0; step < 5000; step++) {
        const std::string& n = names[rng() % names.size()];
        SCOPED_TRACE(testing::Message() << "step " << step << " " << n.substr(0, 10));
        auto it = model.find(n);
        switch (rng() % 4) {
        case 0: {
            // Set or remove (no value), flags 0 to 3.
            int flags = int(rng() % 4);
            bool remove = rng() % 4 == 0;
            std::string v(rng() % 300, '\0');
            for (auto& ch : v)
                ch = char(rng());
            // Only a null pointer removes. data() is not null even for an empty string, so a value
            // of size 0 is stored as an empty attribute.
            simple_xattr* old = simple_xattr_set(&xs, n.c_str(), remove ? nullptr : v.data(), v.size(), flags);
            // Whether the name exists decides which flag can fail, so with both flags set the call
            // fails either way: -EEXIST when present, -ENODATA when absent.
            long want = 0;
            if (it != model.end() && (flags & XATTR_CREATE))
                want = -EEXIST;
            else if (it == model.end() && (flags & XATTR_REPLACE))
                want = -ENODATA;
            // A refused call must leave the store as it was, so the model is not touched.
            if (want) {
                ASSERT_TRUE(IS_ERR(old));
                ASSERT_EQ(PTR_ERR(old), want);
                break;
            }
            ASSERT_FALSE(IS_ERR(old));
            // The displaced record is the old value.
            if (it == model.end()) {
                ASSERT_EQ(old, nullptr);
            } else {
                ASSERT_NE(old, nullptr);
                ASSERT_EQ(std::string(old->value, old->size), it->second);
                ASSERT_STREQ(old->name, n.c_str());
                // The displaced record now belongs to the caller, who has to free it.
                simple_xattr_free(old);
            }
            if (remove)
                model.erase(n);
            else
                model[n] = v;
            break;
        }
        case 1: {
            int len = it == model.end() ? -ENODATA : int(it->second.size());
            ASSERT_EQ(simple_xattr_get(&xs, n.c_str(), nullptr, 0), len);
            // The null buffer marks a length query, not the size: a one-byte value is read here
            // with a real buffer of size 0 and must give -ERANGE. Empty values are skipped because
            // len - 1 would wrap.
            if (len > 0) {
                ASSERT_EQ(simple_xattr_get(&xs, n.c_str(), buf, size_t(len) - 1), -ERANGE);
                ASSERT_EQ(simple_xattr_get(&xs, n.c_str(), buf, sizeof(buf)), len);
                ASSERT_EQ(std::string(buf, size_t(len)), it->second);
            }
            break;
        }
        default: {
            bool privileged = rng() % 2;
            std::string want;
            // The store lists names from the greatest to the least, so the map is walked
            // backwards.
            for (auto r = model.rbegin(); r != model.rend(); ++r) {
                if (!privileged && r->first.rfind("trusted.", 0) == 0)
                    continue;
                want += r->first;
                want += '\0';
            }
            as_caller c(privileged ? 0 : 1000, 0, privileged ? CAP_VALID_MASK : 0);
            ASSERT_EQ(simple_xattr_list(&f.ino, &xs, nullptr, 0), long(want.size()));
            if (!want.empty()) {
                ASSERT_EQ(simple_xattr_list(&f.ino, &xs, buf, want.size() - 1), -ERANGE);
            }
            // The extra byte keeps the buffer non-null when the expected list is empty.
            std::vector<char> out(want.size() + 1);
            ASSERT_EQ(simple_xattr_list(&f.ino, &xs, out.data(), out.size()), long(want.size()));
            ASSERT_EQ(std::string(out.data(), want.size()), want);
            break;
        }
        }
    }
    size_t charged = 0;
    for (auto& [n, v] : model)
        charged += space(n, v.size());
    // Starts at 1 so that the check fails if the call adds to the counter instead of setting it.
    size_t freed = 1;
    simple_xattrs_free(&xs, &freed);
    EXPECT_EQ(freed, charged);
    EXPECT_EQ(simple_xattr_get(&xs, "user.a", nullptr, 0), -ENODATA);
}

TEST(SimpleXattrStore, BothFlagsAlwaysFailAndRemovingAnAbsentNameIsQuiet)
{
    simple_xattrs xs;
    simple_xattrs_init(&xs);
    EXPECT_EQ(PTR_ERR(simple_xattr_set(&xs, "user.x", "v", 1, XATTR_CREATE | XATTR_REPLACE)), -ENODATA);
    // Without XATTR_REPLACE, removing a name that is not there succeeds and displaces nothing.
    EXPECT_EQ(simple_xattr_set(&xs, "user.x", nullptr, 0, 0), nullptr);
    EXPECT_EQ(PTR_ERR(simple_xattr_set(&xs, "user.x", nullptr, 0, XATTR_REPLACE)), -ENODATA);
    ASSERT_EQ(simple_xattr_set(&xs, "user.x", "v", 1, 0), nullptr);
    EXPECT_EQ(PTR_ERR(simple_xattr_set(&xs, "user.x", "w", 1, XATTR_CREATE | XATTR_REPLACE)), -EEXIST);
    EXPECT_EQ(simple_xattr_space("user.x", 1), 47u);
    simple_xattrs_free(&xs, nullptr);
}

// ---- Resolution through the handler table -----------------------------------------------

std::string last_suffix;
// Holds the pointer that was passed, not a copy of the bytes, so tests compare it with null only.
// record_get updates last_suffix alone and leaves this and the two fields below from the last set.
const void* last_value;
size_t last_size;
int last_flags;

int record_get(const xattr_handler*, dentry*, inode*, const char* name, void*, size_t)
{
    last_suffix = name;
    // An arbitrary length, recognisable in the caller's result.
    return 3;
}
int record_set(const xattr_handler*, mnt_idmap*, dentry*, inode*, const char* name, const void* value, size_t size,
               int flags)
{
    last_suffix = name;
    last_value = value;
    last_size = size;
    last_flags = flags;
    return 0;
}

const xattr_handler user_handler = {
    .name = nullptr, .prefix = "user.", .flags = 0, .list = nullptr, .get = record_get, .set = record_set};
// With no set operation, writes to "trusted." names must be refused although reads resolve.
const xattr_handler trusted_handler = {
    .name = nullptr, .prefix = "trusted.", .flags = 0, .list = nullptr, .get = record_get, .set = nullptr};
// A handler with a name in place of a prefix matches that one name exactly and receives an empty
// suffix.
const xattr_handler exact_handler = {
    .name = "system.exact", .prefix = nullptr, .flags = 0, .list = nullptr, .get = record_get, .set = record_set};

// Ends with null, which stops the walk. The order also fixes the order of the names in the generic
// listing.
const xattr_handler* const table[] = {&nop_posix_acl_access, &nop_posix_acl_default, &exact_handler,
                                      &user_handler, &trusted_handler, nullptr};
const xattr_handler* const no_user[] = {&trusted_handler, nullptr};

TEST(XattrResolve, PrefixesFullNamesAndBarePrefixes)
{
    fake_file f(table);
    struct {
        const char* name;
        const xattr_handler* h;
        long err;
        const char* rest;
    } rows[] = {
        {"user.x", &user_handler, 0, "x"},
        {"user.", nullptr, -EINVAL, nullptr},
        {"trusted.k", &trusted_handler, 0, "k"},
        {"system.exact", &exact_handler, 0, ""},
        {"system.exactly", nullptr, -EOPNOTSUPP, nullptr},
        {"system.posix_acl_access", &nop_posix_acl_access, 0, ""},
        {"other.x", nullptr, -EOPNOTSUPP, nullptr},
        {"use", nullptr, -EOPNOTSUPP, nullptr},
    };
    for (auto& r : rows) {
        // Resolution moves this pointer past the prefix, so each row works on a copy and keeps the
        // full name for the messages.
        const char* name = r.name;
        const xattr_handler* h = xattr_resolve_name(&f.ino, &name);
        if (r.err) {
            ASSERT_TRUE(IS_ERR(h)) << r.name;
            EXPECT_EQ(PTR_ERR(h), r.err) << r.name;
            continue;
        }
        EXPECT_EQ(h, r.h) << r.name;
        EXPECT_STREQ(name, r.rest);
        // This compares pointers, not text: the full name is found by stepping back from the
        // suffix, which works only while the suffix still points into the original string.
        EXPECT_EQ(xattr_full_name(h, name), r.name);
    }
    EXPECT_EQ(xattr_supports_user_prefix(&f.ino), 0);
    fake_file g(no_user);
    EXPECT_EQ(xattr_supports_user_prefix(&g.ino), -EOPNOTSUPP);
    fake_file none(nullptr);
    const char* name = "user.x";
    EXPECT_EQ(PTR_ERR(xattr_resolve_name(&none.ino, &name)), -EOPNOTSUPP);
    EXPECT_EQ(xattr_supports_user_prefix(&none.ino), -EOPNOTSUPP);
}

TEST(XattrResolve, UncheckedOperationsAndTheirHandlerArguments)
{
    fake_file f(table);
    EXPECT_EQ(__vfs_getxattr(&f.d, &f.ino, "user.k", nullptr, 0), 3);
    EXPECT_EQ(last_suffix, "k");
    // The ACL names never reach a handler here.
    EXPECT_EQ(__vfs_getxattr(&f.d, &f.ino, "system.posix_acl_access", nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(__vfs_setxattr(&nop_mnt_idmap, &f.d, &f.ino, "system.posix_acl_default", "x", 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(__vfs_setxattr(&nop_mnt_idmap, &f.d, &f.ino, "trusted.k", "x", 1, 0), -EOPNOTSUPP);

    // An empty value is handed over as a value, not as a removal.
    ASSERT_EQ(__vfs_setxattr(&nop_mnt_idmap, &f.d, &f.ino, "user.e", nullptr, 0, XATTR_CREATE), 0);
    // A handler takes a null value as a removal, so a null value of size 0 must reach it as some
    // non-null pointer.
    EXPECT_NE(last_value, nullptr);
    EXPECT_EQ(last_size, 0u);
    EXPECT_EQ(last_flags, XATTR_CREATE);
    ASSERT_EQ(__vfs_removexattr(&nop_mnt_idmap, &f.d, "system.exact"), 0);
    EXPECT_EQ(last_suffix, "");
    // Removal goes through the set operation with a null value, and XATTR_REPLACE lets the handler
    // report a missing name.
    EXPECT_EQ(last_value, nullptr);
    EXPECT_EQ(last_flags, XATTR_REPLACE);

    fake_file none(nullptr);
    EXPECT_EQ(__vfs_getxattr(&none.d, &none.ino, "user.k", nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(__vfs_removexattr(&nop_mnt_idmap, &none.d, "user.k"), -EOPNOTSUPP);
    EXPECT_EQ(__vfs_setxattr_noperm(&nop_mnt_idmap, &none.d, "user.k", "x", 1, 0), -EOPNOTSUPP);
    // No listxattr operation: no names.
    inode_operations no_ops{};
    none.ino.i_op = &no_ops;
    EXPECT_EQ(vfs_listxattr(&none.d, nullptr, 0), 0);
}

TEST(XattrResolve, GenericListingShowsTheHandlersThatListThemselves)
{
    fake_file acls(table, SB_POSIXACL);
    // Each name keeps its terminating null in the list: 24 + 25 + 13 = 62 bytes. The "user." and
    // "trusted." handlers stand for many names and are not listed.
    std::string want = std::string("system.posix_acl_access") + '\0' + "system.posix_acl_default" + '\0' +
                       "system.exact" + '\0';
    char buf[128];
    EXPECT_EQ(generic_listxattr(&acls.d, nullptr, 0), long(want.size()));
    ASSERT_EQ(generic_listxattr(&acls.d, buf, sizeof(buf)), long(want.size()));
    EXPECT_EQ(std::string(buf, want.size()), want);
    EXPECT_EQ(generic_listxattr(&acls.d, buf, want.size() - 1), -ERANGE);

    // Without ACLs on the superblock only the plain full name is listed.
    fake_file plain(table);
    // sizeof counts the terminating null of the literal, just as the listing does, so both are 13.
    EXPECT_EQ(generic_listxattr(&plain.d, buf, sizeof(buf)), long(sizeof("system.exact")));
    fake_file none(nullptr);
    EXPECT_EQ(generic_listxattr(&none.d, buf, sizeof(buf)), 0);
}

}  // namespace
