// Permission checks and the special key ids of the caller's keyrings.
#include <sched.h>

#include <memory>

#include <orvek/cred.h>
#include <orvek/sched.h>

#include "keys_support.h"

using namespace keys_test;
using orvek::key;

namespace {

// The cases work at two levels. The mask cases pass keys and credentials built on the stack
// straight to key_task_permission, so no keyring is involved. The others change the credentials of
// the running thread and look at the keyrings that the special ids and the credential functions
// then produce.
class KeyPermission : public KeysTest {};

// One check: the key's mask and owner, the caller's fsuid and fsgid, whether the reference counts
// as possessed, and the access asked for.
struct perm_case {
    const char* name;
    // Four bytes from the top: possessor, owner, group, other. Within a byte the bits are 0x01
    // view, 0x02 read, 0x04 write, 0x08 search, 0x10 link and 0x20 setattr.
    orvek::key_perm_t perm;
    orvek::kuid_t key_uid;
    orvek::kgid_t key_gid;
    orvek::kuid_t fsuid;
    orvek::kgid_t fsgid;
    bool possessed;
    orvek::key_need_perm need;
    int expected;
};

constexpr orvek::kgid_t NO_GID = orvek::INVALID_GID;

// One of the owner, group and other bytes is picked, and possession adds the top byte to it. With
// 0x3f010000, uid 600 asking for uid 500's key gets the other byte, 00, and is refused; possessing
// the key adds 3f and view is granted. An owner stays with the owner byte even where other would
// allow more, while a matching group whose byte is 0 falls through to other.
const perm_case perm_cases[] = {
    {"another user's key: view only when possessed", 0x3f010000, 500, 500, 600, 600, false, orvek::KEY_NEED_VIEW, -EACCES},
    {"another user's key possessed", 0x3f010000, 500, 500, 600, 600, true, orvek::KEY_NEED_VIEW, 0},
    {"owner view", 0x3f010000, 600, 600, 600, 600, false, orvek::KEY_NEED_VIEW, 0},
    {"owner lacks read", 0x3f010000, 600, 600, 600, 600, false, orvek::KEY_NEED_READ, -EACCES},
    {"group bits for the fsgid", 0x00000200, 500, 700, 600, 700, false, orvek::KEY_NEED_READ, 0},
    {"group bits for another gid", 0x00000200, 500, 700, 600, 701, false, orvek::KEY_NEED_READ, -EACCES},
    {"gid -1 falls back to other", 0x00000202, 500, NO_GID, 600, 700, false, orvek::KEY_NEED_READ, 0},
    {"no group bit: other applies", 0x00000004, 500, 700, 600, 700, false, orvek::KEY_NEED_WRITE, 0},
    {"owner group hides other", 0x00000008, 600, 700, 600, 700, false, orvek::KEY_NEED_SEARCH, -EACCES},
    {"link", 0x10000000, 500, 500, 600, 600, true, orvek::KEY_NEED_LINK, 0},
    {"setattr", 0x00200000, 600, 500, 600, 600, false, orvek::KEY_NEED_SETATTR, 0},
    {"unlink needs nothing", 0, 500, 500, 600, 600, false, orvek::KEY_NEED_UNLINK, 0},
    {"administrator override", 0, 500, 500, 600, 600, false, orvek::KEY_SYSADMIN_OVERRIDE, 0},
    {"authority override", 0, 500, 500, 600, 600, false, orvek::KEY_AUTHTOKEN_OVERRIDE, 0},
    {"deferred check", 0, 500, 500, 600, 600, false, orvek::KEY_DEFER_PERM_CHECK, 0},
};

TEST_F(KeyPermission, MaskGroupsFollowOwnerGroupOtherAndPossession)
{
    run([] {
        for (const perm_case& c : perm_cases) {
            // A zeroed key on the stack with just the fields the check needs. It is never linked,
            // looked up or put, so it needs no serial and no reference count.
            key k{};
            k.perm = c.perm;
            k.uid = c.key_uid;
            k.gid = c.key_gid;
            orvek::cred cr{};
            cr.fsuid = c.fsuid;
            cr.fsgid = c.fsgid;
            EXPECT_EQ(orvek::key_task_permission(orvek::make_key_ref(&k, c.possessed), &cr, c.need), c.expected)
                << c.name;
        }
    });
}

TEST_F(KeyPermission, SupplementaryGroupsGrantGroupBits)
{
    run([] {
        key k{};
        k.perm = 0x00000200;
        k.uid = 500;
        k.gid = 900;
        orvek::cred cr{};
        // Neither fsuid nor fsgid matches the key, and its other byte is 0, so the supplementary
        // list alone can grant the read.
        cr.fsuid = 600;
        cr.fsgid = 600;
        orvek::group_list* g = orvek::groups_alloc(2);
        g->gids[0] = 800;
        g->gids[1] = 900;
        cr.groups = g;
        EXPECT_EQ(orvek::key_task_permission(orvek::make_key_ref(&k, false), &cr, orvek::KEY_NEED_READ), 0);
        // Changing this one entry turns the answer round, which shows that the grant came from gid
        // 900.
        g->gids[1] = 901;
        EXPECT_EQ(orvek::key_task_permission(orvek::make_key_ref(&k, false), &cr, orvek::KEY_NEED_READ), -EACCES);
        // These credentials live on the stack and are not released through put_cred, so the case
        // frees the list itself.
        orvek::groups_free(g);
    });
}

TEST_F(KeyPermission, SpecialIdsResolveTheCallersKeyrings)
{
    run([] {
        cap_test::become(as_user(1100));
        // The user keyrings are named after the credentials' user record.
        orvek::cred* nw = orvek::prepare_creds();
        // The prepared copy holds a reference on the old user record, which must be dropped before
        // the pointer is overwritten. The reference from alloc_uid then belongs to the new
        // credentials. The uid 1100 shows up again in the keyring names below.
        orvek::free_uid(nw->user);
        nw->user = orvek::alloc_uid(1100);
        orvek::commit_creds(nw);
        // Without the create flag a lookup reports that there is no thread keyring and does not
        // make one.
        EXPECT_EQ(orvek::PTR_ERR(orvek::lookup_user_key(orvek::KEY_SPEC_THREAD_KEYRING, 0, orvek::KEY_NEED_SEARCH)),
                  -ENOKEY);
        orvek::key_ref_t t =
            orvek::lookup_user_key(orvek::KEY_SPEC_THREAD_KEYRING, orvek::KEY_LOOKUP_CREATE, orvek::KEY_NEED_SEARCH);
        ASSERT_FALSE(orvek::IS_ERR(t));
        EXPECT_STREQ(orvek::key_ref_to_ptr(t)->description, "_tid");
        EXPECT_TRUE(orvek::is_key_possessed(t));
        EXPECT_EQ(orvek::current_cred()->thread_keyring, orvek::key_ref_to_ptr(t));
        // The credentials hold a reference of their own, so the keyring stays installed.
        orvek::key_ref_put(t);

        // These ids are refused as invalid, whereas the two after them are recognised but have no
        // key behind them and give -ENOKEY.
        for (orvek::key_serial_t id : {orvek::key_serial_t(orvek::KEY_SPEC_GROUP_KEYRING), 0, -9})
            EXPECT_EQ(orvek::PTR_ERR(orvek::lookup_user_key(id, 0, orvek::KEY_NEED_SEARCH)), -EINVAL) << id;
        EXPECT_EQ(orvek::PTR_ERR(orvek::lookup_user_key(orvek::KEY_SPEC_REQKEY_AUTH_KEY, 0, orvek::KEY_NEED_SEARCH)),
                  -ENOKEY);
        EXPECT_EQ(orvek::PTR_ERR(orvek::lookup_user_key(orvek::KEY_SPEC_REQUESTOR_KEYRING, 0, orvek::KEY_NEED_SEARCH)),
                  -ENOKEY);

        // The first session lookup installs the user-session keyring.
        ASSERT_EQ(orvek::current_cred()->session_keyring, nullptr);
        orvek::key_ref_t s = orvek::lookup_user_key(orvek::KEY_SPEC_SESSION_KEYRING, 0, orvek::KEY_NEED_SEARCH);
        ASSERT_FALSE(orvek::IS_ERR(s));
        EXPECT_STREQ(orvek::key_ref_to_ptr(s)->description, "_uid_ses.1100");
        EXPECT_EQ(orvek::current_cred()->session_keyring, orvek::key_ref_to_ptr(s));
        orvek::key_ref_t u = orvek::lookup_user_key(orvek::KEY_SPEC_USER_KEYRING, 0, orvek::KEY_NEED_SEARCH);
        ASSERT_FALSE(orvek::IS_ERR(u));
        EXPECT_STREQ(orvek::key_ref_to_ptr(u)->description, "_uid.1100");

        // A key reached through the session keyring counts as possessed.
        key* k = add_user_key(orvek::key_ref_to_ptr(s), "mine", "v");
        // The lookup goes by serial alone, so the possession checked below is found by searching
        // the caller's keyrings.
        orvek::key_ref_t byid = orvek::lookup_user_key(k->serial, 0, orvek::KEY_NEED_VIEW);
        ASSERT_FALSE(orvek::IS_ERR(byid));
        EXPECT_TRUE(orvek::is_key_possessed(byid));
        orvek::key_ref_put(byid);

        // With the create flag the stand-in is replaced by a new session.
        orvek::key_ref_t ns =
            orvek::lookup_user_key(orvek::KEY_SPEC_SESSION_KEYRING, orvek::KEY_LOOKUP_CREATE, orvek::KEY_NEED_SEARCH);
        ASSERT_FALSE(orvek::IS_ERR(ns));
        EXPECT_STREQ(orvek::key_ref_to_ptr(ns)->description, "_ses");
        orvek::key_ref_put(ns);
        // No keyring of this name can be joined yet, so one is created and installed, and its
        // serial returned.
        long joined = orvek::join_session_keyring("team");
        // Borrowed from the credentials without a reference, so it is not put at the end.
        key* team = orvek::current_cred()->session_keyring;
        EXPECT_EQ(joined, team->serial);
        EXPECT_STREQ(team->description, "team");
        // The owner byte 0x13 is link, read and view (0x10 + 0x02 + 0x01). Search, 0x08, is not in
        // it, which is why the bit is added before the second join.
        EXPECT_EQ(team->perm, 0x3f130000u);
        // Found by name once its owner may search it.
        team->perm |= orvek::KEY_USR_SEARCH;
        EXPECT_EQ(orvek::join_session_keyring("team"), 0) << "already the session keyring";

        // s has been replaced as the session keyring twice by now; the reference from the lookup
        // still keeps it alive for this unlink.
        orvek::key_unlink(orvek::key_ref_to_ptr(s), k);
        orvek::key_put(k);
        orvek::key_ref_put(u);
        orvek::key_ref_put(s);
    });
}

}  // namespace

namespace {

// The credential hooks: a new thread gets a thread keyring of its own, a
// new process none and no process keyring, and a change of fsuid or fsgid
// follows into the thread keyring.
TEST_F(KeyPermission, CredentialsCarryKeyringsAcrossCloneAndFsidChanges)
{
    run([] {
        cap_test::become(as_user(1120));
        // The parent needs both keyrings before the copies are made, or the checks on what is
        // shared and what is dropped would have nothing to compare.
        orvek::key_ref_t t =
            orvek::lookup_user_key(orvek::KEY_SPEC_THREAD_KEYRING, orvek::KEY_LOOKUP_CREATE, orvek::KEY_NEED_SEARCH);
        orvek::key_ref_t p =
            orvek::lookup_user_key(orvek::KEY_SPEC_PROCESS_KEYRING, orvek::KEY_LOOKUP_CREATE, orvek::KEY_NEED_SEARCH);
        ASSERT_FALSE(orvek::IS_ERR(t));
        ASSERT_FALSE(orvek::IS_ERR(p));
        // Plain pointers, valid for as long as t and p hold their references, which is until the
        // end of the case.
        key* parent_thread = orvek::key_ref_to_ptr(t);
        key* parent_process = orvek::key_ref_to_ptr(p);

        // A bare zeroed task that is never scheduled; copy_creds needs no more than the
        // credentials to start from.
        auto thread = std::make_unique<orvek::task_struct>();
        thread->objective_cred = orvek::current_cred();
        ASSERT_EQ(orvek::copy_creds(thread.get(), CLONE_THREAD), 0);
        const orvek::cred* tc = thread->objective_cred;
        ASSERT_NE(tc->thread_keyring, nullptr);
        EXPECT_NE(tc->thread_keyring, parent_thread);
        EXPECT_STREQ(tc->thread_keyring->description, "_tid");
        EXPECT_EQ(tc->process_keyring, parent_process) << "shared within the thread group";

        auto child = std::make_unique<orvek::task_struct>();
        child->objective_cred = orvek::current_cred();
        // Without CLONE_THREAD the copy is a new process, which takes over neither keyring.
        ASSERT_EQ(orvek::copy_creds(child.get(), 0), 0);
        EXPECT_EQ(child->objective_cred->thread_keyring, nullptr);
        EXPECT_EQ(child->objective_cred->process_keyring, nullptr);
        // This releases the credentials tc points to, so it has to come after the last check on
        // them.
        orvek::exit_creds(thread.get());
        orvek::exit_creds(child.get());

        orvek::cred* nw = orvek::prepare_creds();
        nw->fsuid = 1121;
        nw->fsgid = 1122;
        // The commit by itself must change the owner of the existing thread keyring; nothing here
        // touches the keyring directly. Different values for the two ids show that uid and gid are
        // not mixed up.
        orvek::commit_creds(nw);
        EXPECT_EQ(parent_thread->uid, 1121u);
        EXPECT_EQ(parent_thread->gid, 1122u);
        orvek::key_ref_put(t);
        orvek::key_ref_put(p);
    });
}

}  // namespace
