// POSIX ACL objects on their own: the little-endian attribute encoding
// (packed here byte by byte), validation and the permission walk against
// models of the rules over random ACLs and callers, the mode an ACL
// expresses, chmod and creation masks, and the cache slot markers.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/posix_acl.h>
#include <orvek/rcupdate.h>
#include <orvek/user_namespace.h>

#include "fs/attr/caller.h"

namespace {

using namespace orvek;
using attrtest::as_caller;

// Checks ACL code by running the same entry lists through it and through small independent models.
// A list of ent is either encoded into attribute bytes for the decoder or copied straight into a
// posix_acl by make_acl, which skips validation so that malformed lists can be tested too. Results
// are read back with entries and compared with same. random_valid and random_broken supply the
// random input, model_valid and model_permission the expected answers, and the fixed seeds make a
// failing round repeatable. A test owns the ACL it makes and releases it, unless the call under
// test failed and cleared the pointer.
struct ent {
    short tag;
    unsigned short perm;
    u32 id;
};

// Attribute bytes: version, then tag, perm and id of each entry, all
// little-endian.
std::vector<unsigned char> encode(const std::vector<ent>& es, u32 version = 2)
{
    std::vector<unsigned char> b;
    // Emits the low n bytes of v, lowest first: put(2, 4) gives 02 00 00 00. With n at most 4 the
    // shift stays at 24 or less, within the width of u32.
    auto put = [&](u32 v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put(version, 4);
    for (const ent& e : es) {
        put(u16(e.tag), 2);
        put(e.perm, 2);
        // Entries without a qualifier get an id of all ones, whatever the ent holds. An entry
        // takes 8 bytes, so three entries make 4 + 3 * 8 = 28 bytes.
        put(e.tag == ACL_USER || e.tag == ACL_GROUP ? e.id : 0xffffffffu, 4);
    }
    return b;
}

// Builds the object entry by entry, with no check of order, tags or perms. The caller owns the
// returned reference. An empty list is allowed and gives an ACL with a count of 0.
posix_acl* make_acl(const std::vector<ent>& es)
{
    posix_acl* acl = posix_acl_alloc(int(es.size()), GFP_KERNEL);
    for (size_t i = 0; i < es.size(); i++)
        acl->a_entries[i] = {es[i].tag, es[i].perm, es[i].id};
    return acl;
}

// Copies the entries out by value, so the result stays usable after the ACL is released.
std::vector<ent> entries(const posix_acl* acl)
{
    std::vector<ent> es;
    for (unsigned i = 0; i < acl->a_count; i++)
        es.push_back({acl->a_entries[i].e_tag, acl->a_entries[i].e_perm, acl->a_entries[i].e_id});
    return es;
}

bool same(const std::vector<ent>& a, const std::vector<ent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        // The id counts only for named entries. For the others random_valid writes 0 while encode
        // writes 0xffffffff, so comparing it would make equal ACLs differ after a round trip.
        bool named = a[i].tag == ACL_USER || a[i].tag == ACL_GROUP;
        if (a[i].tag != b[i].tag || a[i].perm != b[i].perm || (named && a[i].id != b[i].id))
            return false;
    }
    return true;
}

// A well-formed ACL: owner, named users, owning group, named groups, the
// mask (always when something is named) and other, with random perms.
std::vector<ent> random_valid(std::mt19937& rng)
{
    auto perm = [&] { return static_cast<unsigned short>(rng() % 8); };
    std::vector<ent> es;
    es.push_back({ACL_USER_OBJ, perm(), 0});
    // Zero to two named users and as many named groups. Ids come from four values each, so
    // duplicates occur, and 1000 and 100 are also the owner and owning group of the inode in the
    // random permission test.
    int users = int(rng() % 3), groups = int(rng() % 3);
    for (int i = 0; i < users; i++)
        es.push_back({ACL_USER, perm(), 1000 + rng() % 4});
    es.push_back({ACL_GROUP_OBJ, perm(), 0});
    for (int i = 0; i < groups; i++)
        es.push_back({ACL_GROUP, perm(), 100 + rng() % 4});
    // Any named entry forces the mask; without one it appears in about half of the lists. The
    // result has three to eight entries, USER_OBJ first and OTHER last, which model_permission
    // relies on.
    if (users + groups || rng() % 2)
        es.push_back({ACL_MASK, perm(), 0});
    es.push_back({ACL_OTHER, perm(), 0});
    return es;
}

// The shape rule, stated as a pattern over the tags: USER_OBJ USER*
// GROUP_OBJ GROUP* MASK? OTHER, the mask required when anything is named;
// perms of three bits; named ids with a mapping.
bool model_valid(const std::vector<ent>& es)
{
    // Each entry becomes one letter, so the order rule turns into a scan of a string: owner, named
    // user, group, mask and other give "OuGMT".
    std::string shape;
    for (const ent& e : es) {
        if (e.perm > 7)
            return false;
        if ((e.tag == ACL_USER || e.tag == ACL_GROUP) && e.id == 0xffffffffu)
            return false;
        switch (e.tag) {
        case ACL_USER_OBJ: shape += 'O'; break;
        case ACL_USER: shape += 'u'; break;
        case ACL_GROUP_OBJ: shape += 'G'; break;
        case ACL_GROUP: shape += 'g'; break;
        case ACL_MASK: shape += 'M'; break;
        case ACL_OTHER: shape += 'T'; break;
        default: return false;
        }
    }
    size_t i = 0;
    // Moves on only when the letter matches, so optional and repeated parts can be tried without
    // looking ahead.
    auto take = [&](char c) {
        if (i < shape.size() && shape[i] == c) {
            i++;
            return true;
        }
        return false;
    };
    bool named = false;
    if (!take('O'))
        return false;
    while (take('u'))
        named = true;
    if (!take('G'))
        return false;
    while (take('g'))
        named = true;
    // A missing mask leaves i where it was, and the scan goes on to 'T'. "OGMT" passes although
    // nothing is named, while "OuGT" fails on the next check.
    bool mask = take('M');
    if (named && !mask)
        return false;
    // The end test refuses anything after the first OTHER, such as "OGTT".
    return take('T') && i == shape.size();
}

// Random breakage of a well-formed ACL.
std::vector<ent> random_broken(std::mt19937& rng)
{
    std::vector<ent> es = random_valid(rng);
    // The result is not broken in every case: a swap may pick the same entry twice, and dropping a
    // mask does no harm when nothing is named. A caller must therefore ask model_valid rather than
    // assume a failure.
    switch (rng() % 8) {
    case 0:
        if (es.size() > 1)
            std::swap(es[rng() % es.size()], es[rng() % es.size()]);
        break;
    case 1:
        // random_valid makes at most one mask and puts OTHER after it, so the entry that the loop
        // steps over after the erase is never a second mask.
        for (size_t i = 0; i < es.size(); i++)
            if (es[i].tag == ACL_MASK)
                es.erase(es.begin() + long(i));
        break;
    case 2:
        es[rng() % es.size()].tag = 0x40;
        break;
    case 3:
        // Setting bit 3 gives 8 to 15, past the three permission bits whatever the random part is.
        es[rng() % es.size()].perm = static_cast<unsigned short>(8 | (rng() % 8));
        break;
    case 4:
        // The last entry of a well-formed list is OTHER, so this leaves the list without one.
        es.pop_back();
        break;
    case 5:
        es.push_back({ACL_OTHER, 7, 0});
        break;
    case 6:
        // The new entry sits right after USER_OBJ, a legal place for a named user, so the unmapped
        // id makes the list invalid even when a mask is present.
        es.insert(es.begin() + 1, {ACL_USER, 7, 0xffffffffu});
        break;
    default:
        es.clear();
        break;
    }
    return es;
}

TEST(AclEncoding, RoundTripsThroughTheLittleEndianLayout)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        std::vector<ent> es = random_valid(rng);
        std::vector<unsigned char> want = encode(es);
        // The decoded entries are compared as well as the bytes encoded again, because a decoder
        // and an encoder that made the same mistake would still reproduce the input.
        posix_acl* acl = posix_acl_from_xattr(&init_user_ns, want.data(), want.size());
        ASSERT_FALSE(IS_ERR_OR_NULL(acl));
        EXPECT_TRUE(same(entries(acl), es));
        // A null buffer of size 0 asks only for the length needed.
        EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), int(want.size()));
        std::vector<unsigned char> got(want.size());
        EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, got.data(), got.size()), int(want.size()));
        EXPECT_EQ(got, want);
        // One byte too few must be refused outright, not filled with a shortened value.
        EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, got.data(), got.size() - 1), -ERANGE);
        posix_acl_release(acl);
    }
}

TEST(AclEncoding, RefusesMalformedValues)
{
    // The rows below hold raw pointers into these vectors, so the vectors must outlive the loop
    // and must not grow once the rows are built.
    std::vector<unsigned char> ok = encode({{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}});
    std::vector<unsigned char> v1 = encode({{ACL_USER_OBJ, 7, 0}}, 1);
    std::vector<unsigned char> odd = encode({{ACL_USER_OBJ, 7, 0}});
    // The header and one entry make 4 + 8 = 12 bytes. The extra byte leaves a remainder that is
    // not a whole entry.
    odd.push_back(0);  // 13 bytes
    std::vector<unsigned char> unknown = encode({{0x40, 7, 0}});
    std::vector<unsigned char> unmapped = encode({{ACL_USER, 7, 0xffffffffu}});
    // Four bytes of header with no entries: the decoder answers with a null pointer, meaning no
    // ACL, and not with an error.
    std::vector<unsigned char> header = encode({});
    struct {
        const unsigned char* v;
        size_t n;
        long want;  // 0: an ACL, 1: none
    } rows[] = {
        {ok.data(), ok.size(), 0},
        {header.data(), header.size(), 1},
        {nullptr, 12, -EINVAL},
        {ok.data(), 3, -EINVAL},
        {v1.data(), v1.size(), -EOPNOTSUPP},
        {odd.data(), odd.size(), -EINVAL},
        {unknown.data(), unknown.size(), -EINVAL},
        {unmapped.data(), unmapped.size(), -EINVAL},
    };
    for (auto& r : rows) {
        posix_acl* acl = posix_acl_from_xattr(&init_user_ns, r.v, r.n);
        if (r.want == 0) {
            EXPECT_FALSE(IS_ERR_OR_NULL(acl));
        } else if (r.want == 1) {
            EXPECT_EQ(acl, nullptr);
        } else {
            ASSERT_TRUE(IS_ERR(acl)) << r.n;
            EXPECT_EQ(PTR_ERR(acl), r.want) << r.n;
        }
        // Null and error pointers carry no reference, so only a real ACL is released.
        if (!IS_ERR_OR_NULL(acl))
            posix_acl_release(acl);
    }
}

TEST(AclValid, AgreesWithTheShapeRuleOnRandomAcls)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; round++) {
        // Odd rounds use the broken generator and even rounds the well-formed one, so both answers
        // get frequent exercise.
        std::vector<ent> es = round % 2 ? random_broken(rng) : random_valid(rng);
        posix_acl* acl = make_acl(es);
        EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), model_valid(es) ? 0 : -EINVAL) << round;
        posix_acl_release(acl);
    }
}

TEST(AclValid, Table)
{
    // The answers are written by hand and do not pass through model_valid, so a mistake in the
    // model cannot hide here. The second and third rows differ only in the mask that a named user
    // requires.
    struct {
        std::vector<ent> es;
        int want;
    } rows[] = {
        {{{ACL_USER_OBJ, 6, 0}, {ACL_GROUP_OBJ, 4, 0}, {ACL_OTHER, 4, 0}}, 0},
        {{{ACL_USER_OBJ, 6, 0}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 4, 0}, {ACL_OTHER, 4, 0}}, -EINVAL},
        {{{ACL_USER_OBJ, 6, 0}, {ACL_USER, 6, 5}, {ACL_GROUP_OBJ, 4, 0}, {ACL_MASK, 6, 0}, {ACL_OTHER, 4, 0}}, 0},
        // Named entries need not be sorted, and duplicates pass.
        {{{ACL_USER_OBJ, 6, 0},
          {ACL_USER, 6, 9},
          {ACL_USER, 6, 5},
          {ACL_USER, 6, 5},
          {ACL_GROUP_OBJ, 4, 0},
          {ACL_MASK, 6, 0},
          {ACL_OTHER, 4, 0}},
         0},
        {{{ACL_USER_OBJ, 6, 0}, {ACL_GROUP_OBJ, 4, 0}, {ACL_MASK, 6, 0}, {ACL_OTHER, 4, 0}}, 0},
        {{{ACL_USER_OBJ, 6, 0}, {ACL_GROUP_OBJ, 4, 0}}, -EINVAL},
        {{}, -EINVAL},
    };
    for (auto& r : rows) {
        posix_acl* acl = make_acl(r.es);
        EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), r.want);
        posix_acl_release(acl);
    }
}

// ---- The permission walk --------------------------------------------------------

// What the entries grant a caller, stated as the precedence of classes:
// the owner by its entry alone; then the first named-user entry, bounded
// by the mask; then, when some group entry matches, whether any matching
// entry grants all the bits within the mask; then other.
int model_permission(const std::vector<ent>& es, kuid_t owner, kgid_t group, kuid_t fsuid,
                     const std::vector<kgid_t>& groups, int want)
{
    // Drops flags such as MAY_NOT_BLOCK, which the caller may add and which must not change the
    // answer.
    want &= 7;
    // All requested bits must be present: asking for 6 from perm 4 fails because 4 & 6 is 4. A
    // request for 0 succeeds with any entry.
    auto covers = [&](unsigned perm) { return (perm & unsigned(want)) == unsigned(want) ? 0 : -EACCES; };
    // With no mask entry, 7 leaves every permission as it is.
    unsigned mask = 7;
    for (const ent& e : es)
        if (e.tag == ACL_MASK)
            mask = e.perm;
    auto member = [&](kgid_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
    // The owner's entry decides alone: the mask does not bound it, and a refusal does not fall
    // through to a group or to other.
    if (fsuid == owner)
        return covers(es.front().perm);
    // The first entry with the caller's id settles the matter, even if a later duplicate would
    // grant more.
    for (const ent& e : es)
        if (e.tag == ACL_USER && e.id == fsuid)
            return covers(e.perm & mask);
    bool matched = false;
    for (const ent& e : es) {
        bool m = (e.tag == ACL_GROUP_OBJ && member(group)) || (e.tag == ACL_GROUP && member(e.id));
        if (!m)
            continue;
        matched = true;
        // An entry that lacks the bits is passed over, since another matching group may have them.
        // Once one covers the request the mask decides finally: for want 4, perm 6 with mask 4
        // grants and with mask 2 refuses.
        if (covers(e.perm) == 0)
            return covers(e.perm & mask);
    }
    // Belonging to a group that lacks the bits is a refusal; the entry for other is not consulted.
    if (matched)
        return -EACCES;
    return covers(es.back().perm);
}

// The smallest inode and superblock pair that the ACL calls here need. ino.i_sb points at the sb
// beside it, so the object must stay where it was built: a copy would still refer to the first
// one's superblock.
struct acl_inode {
    superblock sb{};
    inode ino{};
    acl_inode(kuid_t uid, kgid_t gid)
    {
        sb.s_user_ns = &init_user_ns;
        sb.s_flags = SB_POSIXACL;
        ino.i_sb = &sb;
        ino.i_uid = uid;
        ino.i_gid = gid;
        ino.i_mode = S_IFREG | 0640;
    }
};

TEST(AclPermission, AgreesWithTheClassModelForRandomCallers)
{
    std::mt19937 rng(5);
    acl_inode f(1000, 100);
    for (int round = 0; round < 4000; round++) {
        std::vector<ent> es = random_valid(rng);
        posix_acl* acl = make_acl(es);
        // Ids run one past those that random_valid names, so 1004 and 104 stand for callers that
        // match no named entry, while 1000 is the owner.
        kuid_t fsuid = 1000 + rng() % 5;
        kgid_t fsgid = 100 + rng() % 5;
        // The model's list holds fsgid as well as the supplementary groups, since either kind of
        // membership matches a group entry.
        std::vector<kgid_t> groups = {fsgid};
        std::vector<kgid_t> extra;
        for (int i = int(rng() % 3); i > 0; i--)
            extra.push_back(100 + rng() % 5);
        groups.insert(groups.end(), extra.begin(), extra.end());
        int want = int(rng() % 8) | (rng() % 2 ? MAY_NOT_BLOCK : 0);
        int expect = model_permission(es, f.ino.i_uid, f.ino.i_gid, fsuid, groups, want);
        auto check = [&] { EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &f.ino, acl, want), expect) << round; };
        // The supplementary groups are passed as a braced list, whose length is fixed in the
        // source, hence one branch for each count. The check runs inside the branch, while c is in
        // scope.
        if (extra.empty()) {
            as_caller c(fsuid, fsgid, 0);
            check();
        } else if (extra.size() == 1) {
            as_caller c(fsuid, fsgid, 0, {extra[0]});
            check();
        } else {
            as_caller c(fsuid, fsgid, 0, {extra[0], extra[1]});
            check();
        }
        posix_acl_release(acl);
    }
}

TEST(AclPermission, AMatchingGroupWithoutTheBitsExcludesOther)
{
    acl_inode f(1000, 100);
    // The first caller belongs to groups 100 and 200, whose entries give 0 and 1. Neither covers a
    // read (4), so the 4 in other does not help. The second caller is in neither group and does
    // get it.
    posix_acl* acl = make_acl({{ACL_USER_OBJ, 7, 0},
                               {ACL_GROUP_OBJ, 0, 0},
                               {ACL_GROUP, 1, 200},
                               {ACL_MASK, 7, 0},
                               {ACL_OTHER, 4, 0}});
    {
        as_caller c(2000, 100, 0, {200});
        EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &f.ino, acl, MAY_READ), -EACCES);
    }
    {
        as_caller c(2000, 300, 0);
        EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &f.ino, acl, MAY_READ), 0);
    }
    posix_acl_release(acl);
}

TEST(AclPermission, MalformedListsAreInternalErrors)
{
    acl_inode f(1000, 100);
    // This caller is neither the owner nor in group 100, so no entry settles the request before
    // the walk meets the defect.
    as_caller c(2000, 300, 0);
    posix_acl* no_other = make_acl({{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 7, 0}});
    posix_acl* unknown = make_acl({{ACL_USER_OBJ, 7, 0}, {0x40, 7, 0}, {ACL_OTHER, 7, 0}});
    EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &f.ino, no_other, MAY_READ), -EIO);
    EXPECT_EQ(posix_acl_permission(&nop_mnt_idmap, &f.ino, unknown, MAY_READ), -EIO);
    posix_acl_release(no_other);
    posix_acl_release(unknown);
}

// ---- Modes ---------------------------------------------------------------------------

TEST(AclMode, EquivalentModeAndFromMode)
{
    struct {
        std::vector<ent> es;
        int want;
        umode_t mode;
    } rows[] = {
        {{{ACL_USER_OBJ, 6, 0}, {ACL_GROUP_OBJ, 4, 0}, {ACL_OTHER, 1, 0}}, 0, 0641},
        {{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 7, 0}, {ACL_MASK, 5, 0}, {ACL_OTHER, 0, 0}}, 1, 0750},
        {{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 4, 9}, {ACL_GROUP_OBJ, 0, 0}, {ACL_MASK, 4, 0}, {ACL_OTHER, 0, 0}},
         1,
         0740},
        {{{ACL_USER_OBJ, 7, 0}, {0x40, 4, 9}, {ACL_OTHER, 0, 0}}, -EINVAL, 0},
    };
    for (auto& r : rows) {
        posix_acl* acl = make_acl(r.es);
        // The starting mode has a file type, set-group-ID and all nine permission bits, which
        // shows that only the lower nine are replaced.
        umode_t mode = S_IFREG | S_ISGID | 0777;
        // A result of 0 means the mode says everything; 1 means the ACL holds more. With a mask
        // the group digit comes from the mask: group 7 with mask 5 gives 0750.
        EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), r.want);
        if (r.want >= 0) {
            EXPECT_EQ(mode, S_IFREG | S_ISGID | r.mode);
        }
        posix_acl_release(acl);
    }
    // No ACL agrees with any mode, and the null mode pointer shows that nothing is written in that
    // case.
    EXPECT_EQ(posix_acl_equiv_mode(nullptr, nullptr), 0);

    posix_acl* acl = posix_acl_from_mode(0754, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(acl));
    EXPECT_TRUE(same(entries(acl), {{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 4, 0}}));
    posix_acl_release(acl);
}

TEST(AclMode, ChmodRewritesOwnerMaskAndOtherOfAClone)
{
    posix_acl* orig = make_acl({{ACL_USER_OBJ, 7, 0},
                                {ACL_USER, 6, 9},
                                {ACL_GROUP_OBJ, 5, 0},
                                {ACL_MASK, 7, 0},
                                {ACL_OTHER, 5, 0}});
    refcount_inc(&orig->a_refcount);  // the caller's own hold, to compare
    posix_acl* acl = orig;
    // The call takes over the reference in acl and puts the clone there, so the extra hold keeps
    // orig alive for the checks. Mode 0640 sets owner 6, mask 4 and other 0, while the group entry
    // keeps its 5.
    ASSERT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, 0640), 0);
    EXPECT_NE(acl, orig);
    EXPECT_TRUE(same(entries(acl), {{ACL_USER_OBJ, 6, 0},
                                    {ACL_USER, 6, 9},
                                    {ACL_GROUP_OBJ, 5, 0},
                                    {ACL_MASK, 4, 0},
                                    {ACL_OTHER, 0, 0}}));
    // The shared original is untouched.
    EXPECT_EQ(orig->a_entries[3].e_perm, 7);
    posix_acl_release(acl);
    posix_acl_release(orig);

    // Without a mask the owning group carries the group bits.
    acl = make_acl({{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 7, 0}, {ACL_OTHER, 7, 0}});
    ASSERT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, 0751), 0);
    EXPECT_TRUE(same(entries(acl), {{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 1, 0}}));
    posix_acl_release(acl);

    acl = make_acl({{ACL_USER_OBJ, 7, 0}, {ACL_OTHER, 7, 0}});
    // With neither a mask nor a group entry there is no place for the group bits. The failure also
    // clears the pointer, so nothing is left to release.
    EXPECT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, 0751), -EIO);
    EXPECT_EQ(acl, nullptr);
}

TEST(AclMode, CreationMasksAPrivateCloneAndTheMode)
{
    struct {
        std::vector<ent> es;
        umode_t mode;
        int want;
        umode_t new_mode;
        std::vector<ent> out;
    } rows[] = {
        {{{ACL_USER_OBJ, 7, 0}, {ACL_GROUP_OBJ, 5, 0}, {ACL_OTHER, 0, 0}},
         0666,
         0,
         0640,
         {{ACL_USER_OBJ, 6, 0}, {ACL_GROUP_OBJ, 4, 0}, {ACL_OTHER, 0, 0}}},
        {{{ACL_USER_OBJ, 7, 0}, {ACL_USER, 7, 9}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 7, 0}, {ACL_OTHER, 5, 0}},
         0640,
         1,
         0640,
         {{ACL_USER_OBJ, 6, 0}, {ACL_USER, 7, 9}, {ACL_GROUP_OBJ, 5, 0}, {ACL_MASK, 4, 0}, {ACL_OTHER, 0, 0}}},
        {{{ACL_USER_OBJ, 7, 0}, {ACL_OTHER, 5, 0}}, 0777, -EIO, 0777, {}},
    };
    for (auto& r : rows) {
        posix_acl* acl = make_acl(r.es);
        umode_t mode = S_IFREG | r.mode;
        // Entries and mode bound each other. In the first row 7, 5, 0 against 0666 gives 6, 4, 0
        // and the mode 0640. In the second the mask takes the group bits, 7 & 4 = 4, and the group
        // entry keeps its 5.
        EXPECT_EQ(__posix_acl_create(&acl, GFP_KERNEL, &mode), r.want);
        if (r.want >= 0) {
            EXPECT_EQ(mode, S_IFREG | r.new_mode);
            // The ACL is handed back even when the result is 0, so it must be released in both
            // successful cases.
            ASSERT_NE(acl, nullptr);
            EXPECT_TRUE(same(entries(acl), r.out));
            posix_acl_release(acl);
        } else {
            EXPECT_EQ(acl, nullptr);
        }
    }
}

// ---- The cache ---------------------------------------------------------------------------

TEST(AclCache, SlotsHoldAReferenceAndForgettingKeepsNoCache)
{
    acl_inode f(1000, 100);
    // The two slots start with different markers, to show later that forgetting resets one and
    // leaves the other alone.
    f.ino.i_acl = ACL_UNCACHED();
    f.ino.i_default_acl = ACL_NO_CACHE();
    posix_acl* acl = posix_acl_from_mode(0644, GFP_KERNEL);

    EXPECT_EQ(get_cached_acl(&f.ino, ACL_TYPE_ACCESS), ACL_UNCACHED());
    set_cached_acl(&f.ino, ACL_TYPE_ACCESS, acl);
    // One reference is the test's own and one belongs to the slot. The lookup below adds a third,
    // which its caller has to release.
    EXPECT_EQ(refcount_read(&acl->a_refcount), 2u);
    posix_acl* got = get_cached_acl(&f.ino, ACL_TYPE_ACCESS);
    EXPECT_EQ(got, acl);
    EXPECT_EQ(refcount_read(&acl->a_refcount), 3u);
    posix_acl_release(got);
    // The RCU lookup takes no reference: after the release above two are left, and forgetting
    // drops the slot's one, which gives the count of 1 checked below.
    EXPECT_EQ(get_cached_acl_rcu(&f.ino, ACL_TYPE_ACCESS), acl);

    forget_all_cached_acls(&f.ino);
    EXPECT_EQ(f.ino.i_acl, ACL_UNCACHED());
    EXPECT_EQ(f.ino.i_default_acl, ACL_NO_CACHE());
    EXPECT_EQ(refcount_read(&acl->a_refcount), 1u);

    // Caching "none" is a null slot, not a marker.
    set_cached_acl(&f.ino, ACL_TYPE_ACCESS, nullptr);
    EXPECT_EQ(f.ino.i_acl, nullptr);
    posix_acl_release(acl);
    // Waits for RCU callbacks that the releases may have queued, so that none is still pending
    // when the test ends.
    rcu_barrier();
}

}  // namespace
