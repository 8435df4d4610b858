// The ACL parser, validator and permission walk against a model written in
// python3 (tests/fixtures/acl/gen_acl_cases.py): random attribute values,
// well-formed and broken (order, missing mask, unknown tags, wide perms,
// unmapped ids, version 1, truncated sizes), each with its parse result and
// validity, and random callers with the access decision for wanted bits.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/posix_acl.h>
#include <orvek/user_namespace.h>

#include "fs/attr/caller.h"

namespace {

using namespace orvek;
using attrtest::as_caller;

// Replays a case file line by line against the ACL code. An "acl" line replaces the current ACL,
// and the "perm" lines after it are checked against that one, so the order of lines matters. unhex
// turns the attribute value into bytes, two digits each: "0200ff" gives 02, 00, ff, and "-" stands
// for an empty value. Failures name the line of the case file.
std::vector<unsigned char> unhex(const std::string& s)
{
    std::vector<unsigned char> b;
    if (s == "-")
        return b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(AclDifferential, ParserValidatorAndWalkAgreeWithThePythonModel)
{
    std::ifstream in(ORVEK_ACL_CASES);
    ASSERT_TRUE(in.good());
    superblock sb{};
    sb.s_user_ns = &init_user_ns;
    sb.s_flags = SB_POSIXACL;
    inode ino{};
    ino.i_sb = &sb;
    ino.i_mode = S_IFREG | 0640;
    posix_acl* acl = nullptr;
    int acls = 0, walks = 0;
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "acl") {
            std::string hex;
            // 0 expects an ACL, 1 expects null, and any other value is the errno expected in the
            // error pointer.
            long parse;
            ls >> hex >> parse;
            std::vector<unsigned char> v = unhex(hex);
            // An empty vector may return null from data(). With storage reserved the parser gets a
            // real pointer, and only the size of 0 decides the result.
            v.reserve(1);
            posix_acl_release(acl);
            acl = posix_acl_from_xattr(&init_user_ns, v.data(), v.size());
            acls++;
            if (parse == 0) {
                ASSERT_FALSE(IS_ERR_OR_NULL(acl)) << "line " << n;
                int valid;
                ls >> valid;
                EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), valid) << "line " << n;
            } else if (parse == 1) {
                EXPECT_EQ(acl, nullptr) << "line " << n;
            } else {
                ASSERT_TRUE(IS_ERR(acl)) << "line " << n;
                EXPECT_EQ(PTR_ERR(acl), parse) << "line " << n;
                // An error pointer must not reach posix_acl_release on the next "acl" line or
                // after the loop.
                acl = nullptr;
            }
            continue;
        }
        ASSERT_EQ(kind, "perm") << "line " << n;
        ASSERT_FALSE(IS_ERR_OR_NULL(acl)) << "line " << n;
        unsigned owner_uid, owner_gid, fsuid, fsgid, count;
        ls >> owner_uid >> owner_gid >> fsuid >> fsgid >> count;
        std::vector<kgid_t> extra(count);
        for (auto& g : extra)
            ls >> g;
        int want, result;
        ls >> want >> result;
        ino.i_uid = owner_uid;
        ino.i_gid = owner_gid;
        // Must be called while an as_caller object is alive, since that object sets whose access
        // is decided.
        auto check = [&] {
            EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &ino, acl, want), result) << "line " << n;
        };
        // The extra groups are passed as a braced list, whose length is fixed in the source, so
        // each count has its own branch.
        if (count == 0) {
            as_caller c(fsuid, fsgid, 0);
            check();
        } else if (count == 1) {
            as_caller c(fsuid, fsgid, 0, {extra[0]});
            check();
        } else {
            as_caller c(fsuid, fsgid, 0, {extra[0], extra[1]});
            check();
        }
        walks++;
    }
    posix_acl_release(acl);
    // Without these two checks a file lacking either kind of line would pass with nothing
    // compared.
    EXPECT_GT(acls, 0);
    EXPECT_GT(walks, 0);
}

}  // namespace
