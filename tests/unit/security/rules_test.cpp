// The capability rules that decide checks, capability changes, user-id
// changes, tracing, priority changes, the capability prctl options and the
// memory rules.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/moduleparam.h>
#include <orvek/start.h>
#include <orvek/sysctl.h>

#include "cap_support.h"

using namespace cap_test;
using orvek::cred;
using orvek::u64;

namespace {

// ---- the check across namespaces ----------------------------------------------

TEST(CapCapable, DecidesByTheEffectiveSetOrByOwnershipOfAnAncestor)
{
    orvek::user_namespace* init = &orvek::init_user_ns;
    // The arguments are the parent, the creator's uid and the id map as first inside, first
    // outside and count. The tree is init with child and sibling below it, and grandchild below
    // child.
    test_user_ns child(init, 1000, {{0, 100000, 65536}});
    test_user_ns grandchild(&child.ns, 2000, {{0, 200000, 1000}});
    test_user_ns sibling(init, 3000, {{0, 300000, 65536}});
    struct {
        const char* what;
        orvek::user_namespace* cred_ns;
        // Compared as a kernel-wide id with the namespace's creator, not as a number inside the
        // namespace. Uid 1000 in init gets at the grandchild in two steps: the grandchild's parent
        // is not init, so the check moves up to child, whose parent is init and whose creator is
        // 1000.
        orvek::kuid_t euid;
        u64 effective;
        orvek::user_namespace* target;
        int expect;
    } rows[] = {
        {"own namespace, bit held", init, 0, bit(orvek::CAP_SYS_ADMIN), init, 0},
        {"own namespace, bit missing", init, 0, ALL & ~bit(orvek::CAP_SYS_ADMIN), init, -EPERM},
        {"creator of a child owns it", init, 1000, 0, &child.ns, 0},
        {"and everything below it", init, 1000, 0, &grandchild.ns, 0},
        {"not the creator", init, 1001, 0, &child.ns, -EPERM},
        {"the bit in an ancestor reaches below", init, 1001, bit(orvek::CAP_SYS_ADMIN), &child.ns, 0},
        {"a child never reaches its parent", &child.ns, 0, ALL, init, -EPERM},
        {"inside the child, bit held", &child.ns, 0, bit(orvek::CAP_SYS_ADMIN), &child.ns, 0},
        {"inside the child, creator of the grandchild", &child.ns, 2000, 0, &grandchild.ns, 0},
        {"a sibling is no descendant", &child.ns, 0, ALL, &sibling.ns, -EPERM},
        {"nor is an ancestor's sibling from below", &grandchild.ns, 0, ALL, &sibling.ns, -EPERM},
    };
    for (const auto& r : rows) {
        cred c{};
        c.user_ns = r.cred_ns;
        c.euid = r.euid;
        c.cap_effective = r.effective;
        // The options affect auditing and bookkeeping, not the decision, so each row must give the
        // same answer under all three.
        for (unsigned opts : {orvek::CAP_OPT_NONE, orvek::CAP_OPT_NOAUDIT, orvek::CAP_OPT_INSETID})
            EXPECT_EQ(orvek::cap_capable(&c, r.target, orvek::CAP_SYS_ADMIN, opts), r.expect) << r.what;
    }
}

// ---- the check entry points ---------------------------------------------------

class CapableVariants : public CapTest {};

// Puts nine entry points through the same table. Each is asked with the capability held, with it
// missing, and with the acting credentials overridden, which separates checks on the caller's
// acting credentials from checks on the task's own.
TEST_F(CapableVariants, AskTheRightCredentialsAndRecordOnlyTheirOwnUse)
{
    run([] {
        orvek::task_struct* self = orvek::current;
        orvek::superblock sb{};
        sb.s_user_ns = &orvek::init_user_ns;
        orvek::inode ino{};
        ino.i_sb = &sb;
        ino.i_uid = 0;
        ino.i_gid = 0;
        // The opener holds this one capability while the caller will hold none, so the answer
        // shows whose credentials were used.
        cred* opener = make_cred({.effective = bit(orvek::CAP_NET_RAW), .permitted = bit(orvek::CAP_NET_RAW)});
        orvek::file f{};
        f.f_cred = opener;
        orvek::user_namespace* init = &orvek::init_user_ns;
        const int CAP = orvek::CAP_NET_RAW;
        struct {
            const char* name;
            std::function<bool()> check;
            bool records;   // PF_SUPERPRIV on success
            bool subjective;  // follows the caller's acting credentials
        } rows[] = {
            {"capable", [&] { return orvek::capable(CAP); }, true, true},
            {"ns_capable", [&] { return orvek::ns_capable(init, CAP); }, true, true},
            {"ns_capable_noaudit", [&] { return orvek::ns_capable_noaudit(init, CAP); }, true, true},
            {"ns_capable_setid", [&] { return orvek::ns_capable_setid(init, CAP); }, true, true},
            {"capable_wrt_inode_uidgid",
             [&] { return orvek::capable_wrt_inode_uidgid(&orvek::nop_mnt_idmap, &ino, CAP); }, true, true},
            {"has_capability", [&] { return orvek::has_capability(self, CAP); }, false, false},
            {"has_capability_noaudit", [&] { return orvek::has_capability_noaudit(self, CAP); }, false, false},
            {"has_ns_capability", [&] { return orvek::has_ns_capability(self, init, CAP); }, false, false},
            {"has_ns_capability_noaudit", [&] { return orvek::has_ns_capability_noaudit(self, init, CAP); }, false,
             false},
        };
        for (const auto& r : rows) {
            for (bool held : {true, false}) {
                become({.effective = held ? ALL : 0, .permitted = held ? ALL : 0});
                // A successful check leaves the flag set on the task, so it is cleared before each
                // attempt; otherwise one row's success would show up in the next.
                self->flags &= ~orvek::PF_SUPERPRIV;
                EXPECT_EQ(r.check(), held) << r.name;
                EXPECT_EQ((self->flags & orvek::PF_SUPERPRIV) != 0, held && r.records) << r.name;
            }
            // Overridden acting credentials decide the subjective checks
            // only; the objective ones keep asking the task's own.
            become({.effective = ALL, .permitted = ALL});
            cred* none = make_cred({.effective = 0, .permitted = 0});
            // Replaces the acting credentials only; the task's own keep all capabilities. A
            // subjective check must therefore fail here and an objective one succeed.
            const cred* saved = orvek::override_creds(none);
            EXPECT_EQ(r.check(), !r.subjective) << r.name << " under overridden credentials";
            // The old credentials go back before the reference to none is dropped, so the task
            // does not act on released ones.
            orvek::revert_creds(saved);
            orvek::put_cred(none);
        }

        // The file's opener decides, not the caller, and nothing is recorded.
        become({.effective = 0, .permitted = 0});
        self->flags &= ~orvek::PF_SUPERPRIV;
        EXPECT_TRUE(orvek::file_ns_capable(&f, init, CAP));
        EXPECT_FALSE(orvek::file_ns_capable(&f, init, orvek::CAP_SYS_ADMIN));
        // Here an invalid number is simply denied, whereas capable() stops the kernel for it.
        EXPECT_FALSE(orvek::file_ns_capable(&f, init, orvek::CAP_LAST_CAP + 1)) << "an invalid number";
        EXPECT_EQ(self->flags & orvek::PF_SUPERPRIV, 0u);
        orvek::put_cred(opener);

        // An owner without a mapping in the caller's namespace denies the
        // inode check even to a fully privileged caller.
        become({});
        // The caller now has full capabilities, so the missing owner mapping is the one reason
        // left to refuse.
        ino.i_uid = orvek::INVALID_UID;
        EXPECT_FALSE(orvek::capable_wrt_inode_uidgid(&orvek::nop_mnt_idmap, &ino, CAP));
        EXPECT_FALSE(orvek::privileged_wrt_inode_uidgid(init, &orvek::nop_mnt_idmap, &ino));
    });
}

// EXPECT_DEATH runs the statement in a child process, so the stop does not end the test program.
// The text is a regular expression, hence the escaped brackets. The highest valid capability is
// 40, which makes 41 the first invalid number.
TEST(CapableDeathTest, AnInvalidNumberStopsTheKernel)
{
    EXPECT_DEATH(orvek::capable(orvek::CAP_LAST_CAP + 1), "capability: capable\\(\\) called with invalid cap=41");
}

// ---- capset -------------------------------------------------------------------

TEST_F(CapableVariants, CapsetRaisesNothingBeyondWhatIsHeld)
{
    // Passes old and new credentials straight to the rule without installing either. The deciding
    // CAP_SETPCAP is the one in old: asking for RAW as inheritable fails when old holds KILL and
    // passes when it holds PCAP and the bounding set allows RAW.
    run([] {
        const u64 KILL = bit(orvek::CAP_KILL), RAW = bit(orvek::CAP_NET_RAW), PCAP = bit(orvek::CAP_SETPCAP);
        struct {
            const char* what;
            u64 old_eff, old_perm, old_inh, old_bset, old_amb;
            // The order here is effective, inheritable, permitted, as cap_capset() takes them,
            // while the old sets above list permitted second. Mixing the two up would quietly
            // change what a row tests.
            u64 eff, inh, perm;
            int expect;
            // Ambient may hold only what is both permitted and inheritable. In the last row it
            // starts as KILL and RAW, the new permitted set keeps both, the new inheritable set
            // keeps KILL, and so KILL is left.
            u64 ambient_after;
        } rows[] = {
            {"drop everything", ALL, ALL, 0, ALL, 0, 0, 0, 0, 0, 0},
            {"inheritable from permitted", 0, KILL, 0, ALL, 0, 0, KILL, KILL, 0, 0},
            {"inheritable beyond permitted", 0, KILL, 0, ALL, 0, 0, RAW, KILL, -EPERM, 0},
            {"beyond permitted with CAP_SETPCAP", PCAP, PCAP, 0, ALL, 0, 0, RAW, PCAP, 0, 0},
            {"but never beyond the bounding set", PCAP, PCAP, 0, PCAP, 0, 0, RAW, PCAP, -EPERM, 0},
            {"permitted never grows", 0, KILL, 0, ALL, 0, 0, 0, KILL | RAW, -EPERM, 0},
            {"effective within the new permitted", KILL, KILL, 0, ALL, 0, KILL, 0, 0, -EPERM, 0},
            {"ambient follows the new sets", KILL | RAW, KILL | RAW, KILL | RAW, ALL, KILL | RAW, 0, KILL, KILL | RAW,
             0, KILL},
        };
        for (const auto& r : rows) {
            cred old{};
            old.cap_effective = r.old_eff;
            old.cap_permitted = r.old_perm;
            old.cap_inheritable = r.old_inh;
            old.cap_bounding = r.old_bset;
            old.cap_ambient = r.old_amb;
            // The new credentials start as a copy of the old sets, and cap_capset() then writes
            // the requested ones into them.
            cred* nw = make_cred({.effective = r.old_eff, .permitted = r.old_perm, .inheritable = r.old_inh,
                                  .bounding = r.old_bset, .ambient = r.old_amb});
            EXPECT_EQ(orvek::cap_capset(nw, &old, &r.eff, &r.inh, &r.perm), r.expect) << r.what;
            // After a refusal the caller throws the new credentials away, so their content is not
            // compared.
            if (r.expect == 0) {
                EXPECT_EQ(nw->cap_effective, r.eff) << r.what;
                EXPECT_EQ(nw->cap_inheritable, r.inh) << r.what;
                EXPECT_EQ(nw->cap_permitted, r.perm) << r.what;
                EXPECT_EQ(nw->cap_ambient, r.ambient_after) << r.what;
            }
            // These were never committed, so they are aborted instead of put.
            orvek::abort_creds(nw);
        }
    });
}

// ---- user-id changes ----------------------------------------------------------

TEST_F(CapableVariants, UserIdChangesAdjustTheSets)
{
    run([] {
        const u64 FS = orvek::CAP_FS_SET, KILL = bit(orvek::CAP_KILL);
        // Kernel-wide ids. Since the old credentials are in the initial namespace, 0 is the root
        // that the rules look for.
        struct ids {
            orvek::kuid_t uid, euid, suid, fsuid;
        };
        // For the first three kinds, the permitted set goes when uid, euid or suid was 0 before
        // and none is 0 afterwards. With {1000, 1000, 0, 1000} the saved 0 remains, so permitted
        // and ambient stay, while effective is emptied because euid left 0. In the opposite
        // direction, euid going from 1000 to 0 copies permitted into effective.
        struct {
            const char* what;
            int kind;
            unsigned securebits;
            ids old_ids, new_ids;
            u64 eff, perm, amb;  // of the new credentials before the rule
            int expect;
            // For the file-system kind only fsuid counts, and only the effective set changes. When
            // fsuid becomes 0, effective KILL gains CHOWN, which is permitted and in the
            // file-system set, but not SYS_ADMIN, which is permitted but outside that set.
            u64 eff_after, perm_after, amb_after;
        } rows[] = {
            {"leaving root drops everything", orvek::LSM_SETID_ID, 0, {0, 0, 0, 0}, {1000, 1000, 1000, 1000}, ALL,
             ALL, KILL, 0, 0, 0, 0},
            {"keep-caps keeps permitted, not effective or ambient", orvek::LSM_SETID_RES, orvek::SECURE_KEEP_CAPS,
             {0, 0, 0, 0}, {1000, 1000, 1000, 1000}, ALL, ALL, KILL, 0, 0, ALL, 0},
            {"a saved root keeps permitted", orvek::LSM_SETID_RES, 0, {0, 0, 0, 0}, {1000, 1000, 0, 1000}, ALL, ALL,
             KILL, 0, 0, ALL, KILL},
            {"back to root euid raises effective", orvek::LSM_SETID_RE, 0, {1000, 1000, 0, 1000},
             {1000, 0, 0, 0}, 0, ALL, 0, 0, ALL, ALL, 0},
            {"no fixup at all", orvek::LSM_SETID_ID, orvek::SECURE_NO_SETUID_FIXUP, {0, 0, 0, 0},
             {1000, 1000, 1000, 1000}, ALL, ALL, KILL, 0, ALL, ALL, KILL},
            {"leaving fs root drops the file-system set", orvek::LSM_SETID_FS, 0, {0, 0, 0, 0}, {0, 0, 0, 1000}, ALL,
             ALL, 0, 0, ALL & ~FS, ALL, 0},
            {"becoming fs root adds the permitted file-system set", orvek::LSM_SETID_FS, 0, {1000, 1000, 1000, 1000},
             {1000, 1000, 1000, 0}, KILL, KILL | bit(orvek::CAP_CHOWN) | bit(orvek::CAP_SYS_ADMIN), 0, 0,
             KILL | bit(orvek::CAP_CHOWN), KILL | bit(orvek::CAP_CHOWN) | bit(orvek::CAP_SYS_ADMIN), 0},
            {"setfsuid without fixup", orvek::LSM_SETID_FS, orvek::SECURE_NO_SETUID_FIXUP, {0, 0, 0, 0},
             {0, 0, 0, 1000}, ALL, ALL, 0, 0, ALL, ALL, 0},
            {"an unknown kind", 3, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, ALL, ALL, 0, -EINVAL, ALL, ALL, 0},
        };
        for (const auto& r : rows) {
            // The securebits go to the running task and, below, to the new credentials as well, so
            // a row means the same whichever of them the rule reads.
            become({.securebits = r.securebits});
            cred old{};
            old.user_ns = &orvek::init_user_ns;
            old.uid = r.old_ids.uid, old.euid = r.old_ids.euid, old.suid = r.old_ids.suid,
            old.fsuid = r.old_ids.fsuid;
            // Ambient must be a subset of inheritable as well as of permitted, so the inheritable
            // set is given the same value.
            cred* nw = make_cred({.uid = r.new_ids.uid, .euid = r.new_ids.euid, .suid = r.new_ids.suid,
                                  .fsuid = r.new_ids.fsuid, .effective = r.eff, .permitted = r.perm,
                                  .inheritable = r.amb, .ambient = r.amb, .securebits = r.securebits});
            EXPECT_EQ(orvek::cap_task_fix_setuid(nw, &old, r.kind), r.expect) << r.what;
            // Compared for the refused kind too: an unknown kind must leave the sets as they were.
            EXPECT_EQ(nw->cap_effective, r.eff_after) << r.what;
            EXPECT_EQ(nw->cap_permitted, r.perm_after) << r.what;
            EXPECT_EQ(nw->cap_ambient, r.amb_after) << r.what;
            orvek::abort_creds(nw);
        }
    });
}

// ---- tracing and priorities ---------------------------------------------------

// A task record carrying only credentials, for the rules that read another
// task's credentials.
struct cred_task {
    std::unique_ptr<orvek::task_struct> t{new orvek::task_struct{}};
    // Borrows c without taking a reference, so the caller keeps it alive while a rule reads the
    // task and puts it afterwards. Both pointers get the same credentials, so it makes no
    // difference which one the rule follows. Everything else in the task is zero, so it suits only
    // rules that look at credentials.
    explicit cred_task(cred* c)
    {
        t->objective_cred = c;
        t->subjective_cred = c;
    }
};

TEST_F(CapableVariants, TracingNeedsASupersetOrCapSysPtrace)
{
    run([] {
        // Its creator is 5000 while the tracers below have euid 1000, so none of them gains
        // anything by owning the namespace.
        static test_user_ns child_ns(&orvek::init_user_ns, 5000, {{0, 100000, 65536}});
        const u64 KILL = bit(orvek::CAP_KILL), RAW = bit(orvek::CAP_NET_RAW), PTRACE = bit(orvek::CAP_SYS_PTRACE);
        struct {
            const char* what;
            // The mode picks which set is compared with the child's permitted one: the caller's
            // effective with PTRACE_MODE_FSCREDS, otherwise its permitted. A caller permitted KILL
            // and RAW but with only KILL effective fails in file-system mode against a child
            // holding both.
            u64 caller_eff, caller_perm;
            u64 child_perm;
            // Comparing sets means something only within one namespace. Even a child with no
            // capabilities is refused to a caller in another one, unless the caller has
            // CAP_SYS_PTRACE over the child's namespace.
            orvek::user_namespace* child_ns;
            unsigned mode;
            int expect;
        } access[] = {
            {"child's permitted within caller's", 0, KILL | RAW, KILL, &orvek::init_user_ns,
             orvek::PTRACE_MODE_READ, 0},
            {"child holds more", 0, KILL, KILL | RAW, &orvek::init_user_ns, orvek::PTRACE_MODE_READ, -EPERM},
            {"CAP_SYS_PTRACE overrides", PTRACE, KILL, KILL | RAW, &orvek::init_user_ns, orvek::PTRACE_MODE_READ, 0},
            {"file-system mode compares effective", KILL, KILL | RAW, KILL | RAW, &orvek::init_user_ns,
             orvek::PTRACE_MODE_READ | orvek::PTRACE_MODE_FSCREDS, -EPERM},
            {"file-system mode, effective suffices", KILL | RAW, KILL | RAW, KILL | RAW, &orvek::init_user_ns,
             orvek::PTRACE_MODE_READ | orvek::PTRACE_MODE_FSCREDS, 0},
            {"another namespace: subsets do not count", 0, ALL, 0, &child_ns.ns, orvek::PTRACE_MODE_READ, -EPERM},
            {"another namespace: CAP_SYS_PTRACE above it", PTRACE, 0, ALL, &child_ns.ns, orvek::PTRACE_MODE_READ, 0},
        };
        for (const auto& r : access) {
            become({.euid = 1000, .effective = r.caller_eff, .permitted = r.caller_perm});
            cred* cc = make_cred({.effective = 0, .permitted = r.child_perm, .ns = r.child_ns});
            cred_task child(cc);
            EXPECT_EQ(orvek::cap_ptrace_access_check(child.t.get(), r.mode), r.expect) << r.what;
            orvek::put_cred(cc);
        }

        // The roles are reversed here: the running task asks to be traced, and the task record
        // stands for its parent. The rule therefore has to judge the parent's credentials and not
        // those of the caller.
        struct {
            const char* what;
            u64 self_perm;
            u64 parent_eff, parent_perm;
            // A full set inside the child namespace says nothing about the initial one, so such a
            // parent may not trace a task outside.
            orvek::user_namespace* parent_ns;
            int expect;
        } traceme[] = {
            {"own permitted within parent's", KILL, 0, KILL | RAW, &orvek::init_user_ns, 0},
            {"more than the parent", KILL | RAW, 0, KILL, &orvek::init_user_ns, -EPERM},
            {"a parent with CAP_SYS_PTRACE", KILL | RAW, PTRACE, PTRACE, &orvek::init_user_ns, 0},
            {"a parent in a child namespace", 0, ALL, ALL, &child_ns.ns, -EPERM},
        };
        for (const auto& r : traceme) {
            become({.effective = r.self_perm, .permitted = r.self_perm});
            cred* pc = make_cred({.euid = 1000, .effective = r.parent_eff, .permitted = r.parent_perm,
                                  .ns = r.parent_ns});
            cred_task parent(pc);
            EXPECT_EQ(orvek::cap_ptrace_traceme(parent.t.get()), r.expect) << r.what;
            orvek::put_cred(pc);
        }
    });
}

TEST_F(CapableVariants, PriorityChangesNeedASupersetOrCapSysNice)
{
    run([] {
        // The creator is uid 1000, the euid every caller below has. That ownership alone gives
        // CAP_SYS_NICE over the namespace, so the last row passes with both of the caller's sets
        // empty.
        static test_user_ns owned(&orvek::init_user_ns, 1000, {{0, 100000, 65536}});
        const u64 KILL = bit(orvek::CAP_KILL), RAW = bit(orvek::CAP_NET_RAW), NICE = bit(orvek::CAP_SYS_NICE);
        struct {
            const char* what;
            // The comparison uses the caller's permitted set, while CAP_SYS_NICE must be
            // effective. With nothing effective, a caller permitted KILL and RAW may still change
            // a target that holds just KILL.
            u64 caller_eff, caller_perm, target_perm;
            orvek::user_namespace* target_ns;
            int expect;
        } rows[] = {
            {"target within the caller", 0, KILL | RAW, KILL, &orvek::init_user_ns, 0},
            {"target holds more", 0, KILL, KILL | RAW, &orvek::init_user_ns, -EPERM},
            {"CAP_SYS_NICE", NICE, KILL, ALL, &orvek::init_user_ns, 0},
            {"the target's namespace is the caller's own creation", 0, 0, ALL, &owned.ns, 0},
        };
        for (const auto& r : rows) {
            become({.euid = 1000, .effective = r.caller_eff, .permitted = r.caller_perm});
            cred* tc = make_cred({.permitted = r.target_perm, .ns = r.target_ns});
            cred_task target(tc);
            // Both ends of the nice range must give the same answer, since the rule looks at the
            // credentials and not at the value. The scheduler and I/O priority hooks share that
            // rule and are held to the same row.
            EXPECT_EQ(orvek::cap_task_setnice(target.t.get(), 19), r.expect) << r.what;
            EXPECT_EQ(orvek::cap_task_setnice(target.t.get(), -20), r.expect) << r.what << ": any value";
            EXPECT_EQ(orvek::cap_task_setscheduler(target.t.get()), r.expect) << r.what;
            EXPECT_EQ(orvek::cap_task_setioprio(target.t.get(), 0), r.expect) << r.what;
            orvek::put_cred(tc);
        }
    });
}

// ---- prctl --------------------------------------------------------------------

TEST_F(CapableVariants, CapabilityPrctlOptions)
{
    run([] {
        using namespace orvek;
        const u64 PCAP = bit(CAP_SETPCAP), KILL = bit(CAP_KILL);
        struct {
            const char* what;
            // Fields a row leaves out take the cred_ids defaults, which have a full permitted and
            // an empty inheritable set. Raising ambient KILL from {} is therefore refused, as
            // ambient needs the bit in both sets, and passes once inheritable holds it.
            cred_ids start;
            int option;
            // Unused arguments have to be 0 for the ambient operations: clear-all with a 1 in a3,
            // or any operation with a 1 in a5, is -EINVAL.
            unsigned long a2, a3, a4, a5;
            // Reads return their value as the result, so 1 and 0x35 are successes here and not
            // errors. -ENOSYS means that the option is not a capability option at all, which
            // differs from the -EINVAL for a known option with bad arguments.
            int expect;
            // Null means that the credentials must not be replaced, which covers plain reads and
            // refusals. In the securebits rows 0x10 is keep-caps and 0x20 its lock. Going from
            // 0x30 to 0x20 would change a locked bit and from 0x20 to 0 would release the lock, so
            // both are refused; 0x20 to 0x25 touches neither and passes.
            std::function<bool(const cred*)> after;
        } rows[] = {
            {"keep-caps read, clear", {}, PR_GET_KEEPCAPS, 0, 0, 0, 0, 0, nullptr},
            {"keep-caps read, set", {.securebits = SECURE_KEEP_CAPS}, PR_GET_KEEPCAPS, 0, 0, 0, 0, 1, nullptr},
            {"keep-caps set", {}, PR_SET_KEEPCAPS, 1, 0, 0, 0, 0,
             [](const cred* c) { return c->securebits == SECURE_KEEP_CAPS; }},
            {"keep-caps clear", {.securebits = SECURE_KEEP_CAPS | SECURE_NOROOT}, PR_SET_KEEPCAPS, 0, 0, 0, 0, 0,
             [](const cred* c) { return c->securebits == SECURE_NOROOT; }},
            {"keep-caps takes 0 or 1", {}, PR_SET_KEEPCAPS, 2, 0, 0, 0, -EINVAL, nullptr},
            {"keep-caps locked", {.securebits = SECURE_KEEP_CAPS_LOCKED}, PR_SET_KEEPCAPS, 1, 0, 0, 0, -EPERM,
             nullptr},
            {"bounding read", {}, PR_CAPBSET_READ, CAP_LAST_CAP, 0, 0, 0, 1, nullptr},
            {"bounding read of a missing bit", {.bounding = ALL & ~KILL}, PR_CAPBSET_READ, CAP_KILL, 0, 0, 0, 0,
             nullptr},
            {"bounding read of 41", {}, PR_CAPBSET_READ, 41, 0, 0, 0, -EINVAL, nullptr},
            {"bounding drop", {.effective = PCAP}, PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0, 0,
             [](const cred* c) { return c->cap_bounding == (ALL & ~bit(CAP_KILL)); }},
            {"bounding drop of 41 with CAP_SETPCAP", {.effective = PCAP}, PR_CAPBSET_DROP, 41, 0, 0, 0, -EINVAL,
             nullptr},
            {"bounding drop of 41 without it: permission first", {.effective = 0}, PR_CAPBSET_DROP, 41, 0, 0, 0,
             -EPERM, nullptr},
            {"securebits read", {.securebits = 0x35}, PR_GET_SECUREBITS, 0, 0, 0, 0, 0x35, nullptr},
            {"securebits beyond the defined bits", {}, PR_SET_SECUREBITS, 0x100, 0, 0, 0, -EPERM, nullptr},
            {"securebits set with a lock", {}, PR_SET_SECUREBITS, SECURE_KEEP_CAPS | SECURE_KEEP_CAPS_LOCKED, 0, 0,
             0, 0, [](const cred* c) { return c->securebits == 0x30; }},
            {"securebits: a locked bit stays", {.securebits = 0x30}, PR_SET_SECUREBITS, 0x20, 0, 0, 0, -EPERM,
             nullptr},
            {"securebits: a lock is never released", {.securebits = 0x20}, PR_SET_SECUREBITS, 0, 0, 0, 0, -EPERM,
             nullptr},
            {"securebits: other bits beside a lock", {.securebits = 0x20}, PR_SET_SECUREBITS, 0x25, 0, 0, 0, 0,
             [](const cred* c) { return c->securebits == 0x25; }},
            {"securebits without CAP_SETPCAP", {.effective = ALL & ~PCAP}, PR_SET_SECUREBITS, SECURE_NOROOT, 0, 0, 0,
             -EPERM, nullptr},
            {"ambient clear-all", {.inheritable = KILL, .ambient = KILL}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0,
             0, 0, 0, [](const cred* c) { return c->cap_ambient == 0; }},
            {"ambient clear-all takes no arguments", {}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0, -EINVAL,
             nullptr},
            {"ambient is-set", {.inheritable = KILL, .ambient = KILL}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET,
             CAP_KILL, 0, 0, 1, nullptr},
            {"ambient is-set of 41", {}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 41, 0, 0, -EINVAL, nullptr},
            {"ambient with argument 5", {}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_KILL, 0, 1, -EINVAL, nullptr},
            {"ambient raise of a permitted-only capability", {}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0,
             0, -EPERM, nullptr},
            {"ambient raise", {.inheritable = KILL}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0, 0,
             [](const cred* c) { return c->cap_ambient == bit(CAP_KILL); }},
            {"ambient raise refused by securebits", {.inheritable = KILL, .securebits = SECURE_NO_CAP_AMBIENT_RAISE},
             PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_KILL, 0, 0, -EPERM, nullptr},
            {"ambient lower", {.inheritable = KILL, .ambient = KILL}, PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_KILL,
             0, 0, 0, [](const cred* c) { return c->cap_ambient == 0; }},
            {"ambient unknown sub-operation", {}, PR_CAP_AMBIENT, 5, CAP_KILL, 0, 0, -EINVAL, nullptr},
            {"not a capability option", {}, 99, 0, 0, 0, 0, -ENOSYS, nullptr},
        };
        for (const auto& r : rows) {
            become(r.start);
            // Taken after become(), as that installs new credentials itself. The pointer is only
            // compared, so no reference is needed; a change is made by committing a new copy,
            // which gives a different pointer.
            const cred* before = current_cred();
            EXPECT_EQ(cap_task_prctl(r.option, r.a2, r.a3, r.a4, r.a5), r.expect) << r.what;
            if (r.after)
                EXPECT_TRUE(r.after(current_cred())) << r.what;
            else
                EXPECT_EQ(current_cred(), before) << r.what << ": credentials unchanged";
        }
    });
}

// ---- memory rules -------------------------------------------------------------

TEST_F(CapableVariants, MemoryRules)
{
    run([] {
        using namespace orvek;
        task_struct* self = current;
        // Both limits are globals that this test overwrites, so they are saved here and restored
        // at the end for the tests that follow.
        unsigned long saved_min = mmap_min_addr, saved_dac = dac_mmap_min_addr;
        const u64 ADMIN = bit(CAP_SYS_ADMIN), RAWIO = bit(CAP_SYS_RAWIO);

        become({.effective = ADMIN});
        // The result is a yes or no, 1 for an administrator and 0 for anyone else, and not an
        // error code.
        EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 1) << "an administrator";
        become({.effective = ALL & ~ADMIN});
        EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0);
        static test_user_ns owned(&init_user_ns, 0, {{0, 100000, 65536}});
        // All capabilities, but held inside a child namespace. The check is made against the
        // initial namespace, where they do not count.
        become({.effective = ALL, .ns = &owned.ns});
        EXPECT_EQ(cap_vm_enough_memory(nullptr, 1), 0) << "only the initial namespace's administrator";

        struct {
            u64 effective;
            // The limit itself is allowed and one byte below it is not. The rows assume that the
            // limit is not 0 when the test starts, since limit - 1 would then wrap to the highest
            // address.
            unsigned long addr;
            int expect;
            // The capability is consulted only for addresses below the limit, so its use is
            // recorded just in the row where it made the difference.
            bool records;
        } rows[] = {
            {0, dac_mmap_min_addr, 0, false},
            {0, dac_mmap_min_addr + 4096, 0, false},
            {0, dac_mmap_min_addr - 1, -EPERM, false},
            {0, 0, -EPERM, false},
            {RAWIO, 0, 0, true},
        };
        for (const auto& r : rows) {
            become({.effective = r.effective});
            self->flags &= ~PF_SUPERPRIV;
            EXPECT_EQ(cap_mmap_addr(r.addr), r.expect) << r.addr;
            EXPECT_EQ((self->flags & PF_SUPERPRIV) != 0, r.records) << r.addr;
        }

        // The setting: writing needs CAP_SYS_RAWIO, reading is free, and the
        // limit in effect follows every write.
        ctl_table t = {.procname = "mmap_min_addr", .data = &mmap_min_addr, .maxlen = sizeof(unsigned long),
                       .mode = 0644, .proc_handler = mmap_min_addr_handler};
        // Calls the handler the way a write to the setting would, with 1 as the write flag. The
        // buffer has no terminating zero; its length is passed through len.
        auto write = [&](const char* text) {
            std::string s = text;
            std::vector<char> buf(s.begin(), s.end());
            size_t len = buf.size();
            loff_t pos = 0;
            return t.proc_handler(&t, 1, buf.data(), &len, &pos);
        };
        auto read = [&] {
            std::vector<char> buf(64);
            size_t len = buf.size();
            loff_t pos = 0;
            EXPECT_EQ(t.proc_handler(&t, 0, buf.data(), &len, &pos), 0);
            // The handler has replaced len with the number of bytes it produced; before the call
            // it was the room available.
            return std::string(buf.data(), len);
        };
        // Starts from a known value, so that the refused and the accepted write can be told apart
        // whatever the configured limit was.
        mmap_min_addr = dac_mmap_min_addr = 4096;
        become({.effective = ALL & ~RAWIO});
        EXPECT_EQ(write("65536\n"), -EPERM);
        EXPECT_EQ(mmap_min_addr, 4096u);
        EXPECT_EQ(read(), "4096\n");
        become({.effective = RAWIO});
        EXPECT_EQ(write("65536\n"), 0);
        EXPECT_EQ(mmap_min_addr, 65536u);
        // The table entry points at mmap_min_addr only. The handler has to carry the value over to
        // dac_mmap_min_addr, which is the limit the address check used in the rows above.
        EXPECT_EQ(dac_mmap_min_addr, 65536u);
        // 8192 lies above the old limit of 4096 and below the new one of 65536. It passes here
        // through CAP_SYS_RAWIO and fails without it below, which it would not do if the old limit
        // still applied.
        EXPECT_EQ(cap_mmap_addr(8192), 0);
        become({.effective = 0});
        EXPECT_EQ(cap_mmap_addr(8192), -EPERM) << "the new limit is in effect";
        mmap_min_addr = saved_min;
        dac_mmap_min_addr = saved_dac;
    });
}

TEST_F(CapableVariants, SettingTheClockNeedsCapSysTime)
{
    run([] {
        // Every valid capability except the one needed, then that one alone, shows that no other
        // capability can stand in for it. The time and the time zone are null because the rule
        // decides on the capability and not on the values.
        become({.effective = orvek::CAP_VALID_MASK & ~bit(orvek::CAP_SYS_TIME)});
        EXPECT_EQ(orvek::cap_settime(nullptr, nullptr), -EPERM);
        become({.effective = bit(orvek::CAP_SYS_TIME)});
        EXPECT_EQ(orvek::cap_settime(nullptr, nullptr), 0);
    });
}

}  // namespace

namespace {

TEST_F(CapableVariants, NoFileCapsOptionTurnsFileCapabilitiesOff)
{
    ASSERT_EQ(orvek::file_caps_enabled, 1) << "on by default";
    std::string line = "no_file_caps";
    std::vector<char> text(line.begin(), line.end());
    // parse_args() splits the line in place, so it needs a writable buffer that ends in a zero
    // byte and cannot be given the string literal.
    text.push_back('\0');
    // The parameter table is empty, so the option matches nothing in it and goes to
    // unknown_bootoption(), which finds the handler registered for that name.
    orvek::parse_args("Booting kernel", text.data(), nullptr, 0, -1, -1, nullptr, orvek::unknown_bootoption);
    EXPECT_EQ(orvek::file_caps_enabled, 0);
    // The flag is global and nothing else turns it back on, so it is restored for the tests that
    // rely on file capabilities.
    orvek::file_caps_enabled = 1;
}

}  // namespace
