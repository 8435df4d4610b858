// The identity calls, checked exhaustively over ids 0, 1, 2 and -1 for
// every argument, from several starting states, privileged or not, against
// a model of their rules; the process-limit flag; and the getters.
#include <optional>

#include <orvek/sched/signal.h>
#include <orvek/uid_calls.h>

#include "ns_support.h"

namespace {

using ns_test::NsTest;

constexpr uint32_t NONE = 0xffffffff;  // "unchanged" as an argument
// The values 0 to 2 cover every id used in STARTS, so an argument can match any of the starting
// ids or none of them.
const uint32_t DOMAIN[] = {0, 1, 2, NONE};

// The four ids of one kind, real, effective, saved and file-system, used for uids and gids alike.
// The defaulted comparison makes one assertion cover all four.
struct ids {
    uint32_t r, e, s, fs;
    bool operator==(const ids&) const = default;
};

// Prints ids as signed numbers in failure messages, so that NONE appears as -1.
std::ostream& operator<<(std::ostream& o, const ids& v)
{
    return o << "(" << int(v.r) << "," << int(v.e) << "," << int(v.s) << "," << int(v.fs) << ")";
}

// What a call returns and the ids it leaves. A refused call carries the starting ids, so the
// comparison also shows that an error changed nothing.
struct outcome {
    long result;
    ids after;
};

// The file-system id is left out on purpose: holding an id there alone gives no right to take it
// as another one.
bool in3(uint32_t x, const ids& v) { return x == v.r || x == v.e || x == v.s; }

// The rules, written from the calls' contract rather than their code.
outcome model_set(const ids& v, bool priv, uint32_t a)
{
    if (a == NONE)
        return {-EINVAL, v};  // (u32)-1 has no mapping in the initial namespace
    if (priv)
        return {0, {a, a, a, a}};
    // Without privilege just the effective and file-system ids move. From (1,2,0,1), 0 is the
    // saved id and gives (1,0,0,0), while 2 is refused although it is the effective id.
    if (a == v.r || a == v.s)
        return {0, {v.r, a, v.s, a}};
    return {-EPERM, v};
}

outcome model_setre(const ids& v, bool priv, uint32_t a, uint32_t b)
{
    // The checks compare with the old ids in v while the changes go into n, so real and effective
    // can be swapped: (1,2,0,1) with arguments 2 and 1 gives (2,1,1,1).
    ids n = v;
    if (a != NONE) {
        // The saved id is not enough for a new real id, though it is for a new effective one.
        if (!(a == v.r || a == v.e || priv))
            return {-EPERM, v};
        n.r = a;
    }
    if (b != NONE) {
        if (!(in3(b, v) || priv))
            return {-EPERM, v};
        n.e = b;
    }
    // The saved id follows the new effective id if a real id was given or the effective id becomes
    // something other than the old real id. From (2,1,2,0), arguments -1 and 1 give (2,1,1,1);
    // from (1,2,0,1) they give (1,1,0,1), with the saved id kept.
    if (a != NONE || (b != NONE && b != v.r))
        n.s = n.e;
    // This applies even when both arguments are -1: (1,2,0,1) becomes (1,2,0,2).
    n.fs = n.e;
    return {0, n};
}

outcome model_setres(const ids& v, bool priv, uint32_t a, uint32_t b, uint32_t c)
{
    // The no-op case comes first and leaves the file-system id alone. A given effective id must
    // match that one too: from (1,2,0,1), asking for effective 2 is a change, because the
    // file-system id moves from 1 to 2.
    if ((a == NONE || a == v.r) && (b == NONE || (b == v.e && b == v.fs)) && (c == NONE || c == v.s))
        return {0, v};
    // All three arguments are checked before the first id changes, so a refusal cannot leave half
    // of them set.
    for (uint32_t x : {a, b, c})
        if (x != NONE && !in3(x, v) && !priv)
            return {-EPERM, v};
    ids n = v;
    if (a != NONE)
        n.r = a;
    if (b != NONE)
        n.e = b;
    if (c != NONE)
        n.s = c;
    n.fs = n.e;
    return {0, n};
}

outcome model_setfs(const ids& v, bool priv, uint32_t a)
{
    ids n = v;
    if (a != NONE && (in3(a, v) || a == v.fs || priv) && a != v.fs)
        n.fs = a;
    // The old id is returned whether or not the change was made, so only the ids afterwards tell a
    // refusal from a success.
    return {long(v.fs), n};
}

ids uids_now()
{
    // Read afresh at each use, because a successful identity call installs another credentials
    // record.
    const orvek::cred* c = orvek::current_cred();
    return {c->uid, c->euid, c->suid, c->fsuid};
}
ids gids_now()
{
    const orvek::cred* c = orvek::current_cred();
    return {c->gid, c->egid, c->sgid, c->fsgid};
}

// Privilege is varied apart from the ids, so (0,0,0,0) also runs without capabilities, where id 0
// gives no rights of its own. In (2,1,2,0) the file-system id is held by none of the other three,
// so 0 must be refused there as an effective id.
const ids STARTS[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 2, 0, 1}, {2, 1, 2, 0}, {0, 1, 2, 2}};

struct call_kind {
    const char* name;
    int args;
    bool gid;
};

TEST_F(NsTest, IdentityCallsMatchTheModelExhaustively)
{
    run_user([] {
        // Each argument triple stands for one setres call, and the others run once per distinct
        // tuple: 64 + 16 + 4 + 4 = 88 calls. With 2 kinds of id, 5 starts and 2 privilege states
        // that makes 1760.
        int cases = 0;
        for (bool gid : {false, true}) {
            for (const ids& start : STARTS) {
                for (bool priv : {false, true}) {
                    for (uint32_t a : DOMAIN) {
                        for (uint32_t b : DOMAIN) {
                            for (uint32_t c : DOMAIN) {
                                // setres with (a, b, c); the others once for
                                // each of their argument tuples.
                                struct one {
                                    const char* name;
                                    bool run;
                                    // All calls share one three-argument signature and ignore what
                                    // they do not use. The unary plus on the lambdas gives both
                                    // arms of each conditional the same function pointer type.
                                    long (*real)(uint32_t, uint32_t, uint32_t);
                                    outcome want;
                                } calls[] = {
                                    {"set", b == 0 && c == 0,
                                     gid ? +[](uint32_t x, uint32_t, uint32_t) { return orvek::__sys_setgid(x); }
                                         : +[](uint32_t x, uint32_t, uint32_t) { return orvek::__sys_setuid(x); },
                                     model_set(start, priv, a)},
                                    {"setre", c == 0,
                                     gid ? +[](uint32_t x, uint32_t y, uint32_t) { return orvek::__sys_setregid(x, y); }
                                         : +[](uint32_t x, uint32_t y, uint32_t) { return orvek::__sys_setreuid(x, y); },
                                     model_setre(start, priv, a, b)},
                                    {"setres", true,
                                     gid ? +[](uint32_t x, uint32_t y, uint32_t z) { return orvek::__sys_setresgid(x, y, z); }
                                         : +[](uint32_t x, uint32_t y, uint32_t z) { return orvek::__sys_setresuid(x, y, z); },
                                     model_setres(start, priv, a, b, c)},
                                    {"setfs", b == 0 && c == 0,
                                     gid ? +[](uint32_t x, uint32_t, uint32_t) { return orvek::__sys_setfsgid(x); }
                                         : +[](uint32_t x, uint32_t, uint32_t) { return orvek::__sys_setfsuid(x); },
                                     model_setfs(start, priv, a)},
                                };
                                for (const one& k : calls) {
                                    if (!k.run)
                                        continue;
                                    // The call before may have changed both ids and capabilities,
                                    // so the start is installed again each time. set_creds commits
                                    // a record directly and does not depend on the rights the
                                    // thread has left.
                                    ns_test::set_creds(start.r, start.e, start.s, start.fs, priv);
                                    long got = k.real(a, b, c);
                                    ids after = gid ? gids_now() : uids_now();
                                    ASSERT_EQ(got, k.want.result)
                                        << (gid ? "gid " : "uid ") << k.name << " from " << start << (priv ? " priv" : "")
                                        << " args " << int(a) << "," << int(b) << "," << int(c);
                                    ASSERT_EQ(after, k.want.after)
                                        << (gid ? "gid " : "uid ") << k.name << " from " << start << (priv ? " priv" : "")
                                        << " args " << int(a) << "," << int(b) << "," << int(c);
                                    ++cases;
                                }
                            }
                        }
                    }
                }
            }
        }
        EXPECT_GT(cases, 0);
    });
}

TEST_F(NsTest, SetresuidNoOpCopiesNothing)
{
    run_user([] {
        ns_test::set_creds(1, 1, 1, 1, false);
        // Comparing the record's address, and not its contents, is what shows that nothing was
        // installed.
        const orvek::cred* before = orvek::current_cred();
        EXPECT_EQ(orvek::__sys_setresuid(NONE, NONE, NONE), 0);
        EXPECT_EQ(orvek::current_cred(), before) << "no new credentials were installed";
        EXPECT_EQ(orvek::__sys_setresuid(1, 1, 1), 0);
        EXPECT_EQ(orvek::current_cred(), before);
    });
}

TEST_F(NsTest, ProcessLimitFlagFollowsTheNewUser)
{
    run_user([] {
        orvek::task_struct* self = orvek::current;
        // A reference into the limits of the thread's own signal structure, so the value is saved
        // and put back at the end.
        auto& nproc = self->signal->rlimits[orvek::RLIMIT_NPROC_INDEX][0];
        uint32_t saved = nproc;
        // User 7 already runs 3 processes; the limit is 2.
        orvek::ucounts* busy = orvek::alloc_ucounts(&orvek::init_user_ns, 7);
        ASSERT_NE(busy, nullptr);
        orvek::inc_rlimit_ucounts(busy, orvek::UCOUNT_RLIMIT_NPROC, 3);
        nproc = 2;
        // Cleared first, so that the flag seen after the call was set by it.
        self->flags &= ~orvek::PF_NPROC_EXCEEDED;
        // The real uid moves; root stays effective, so the caller keeps
        // its privilege for the next change.
        EXPECT_EQ(orvek::__sys_setresuid(7, 0, 0), 0) << "the call itself succeeds";
        EXPECT_TRUE(self->flags & orvek::PF_NPROC_EXCEEDED);
        // The real id stays 7 and the others are already 0, so this is the no-op case and the flag
        // is left as it was.
        EXPECT_EQ(orvek::__sys_setresuid(NONE, 0, 0), 0);
        EXPECT_TRUE(self->flags & orvek::PF_NPROC_EXCEEDED) << "the accounting record did not change";
        EXPECT_EQ(orvek::__sys_setresuid(8, 0, 0), 0);
        EXPECT_FALSE(self->flags & orvek::PF_NPROC_EXCEEDED) << "user 8 is under the limit";
        EXPECT_EQ(orvek::__sys_setresuid(7, 0, 0), 0);
        EXPECT_TRUE(self->flags & orvek::PF_NPROC_EXCEEDED);
        EXPECT_EQ(orvek::__sys_setresuid(0, 0, 0), 0);
        EXPECT_FALSE(self->flags & orvek::PF_NPROC_EXCEEDED) << "the root user is never flagged";
        nproc = saved;
        // The count is taken back before the reference goes, as the record may be freed with its
        // last reference.
        orvek::dec_rlimit_ucounts(busy, orvek::UCOUNT_RLIMIT_NPROC, 3);
        orvek::put_ucounts(busy);
    });
}

TEST_F(NsTest, GettersMapIntoTheCallersNamespace)
{
    run_user([] {
        // The saved uid differs from the others so that the map below leaves it out.
        ns_test::set_creds(1000, 1000, 1001, 1000, true);
        orvek::cred* c = orvek::prepare_creds();
        ASSERT_EQ(orvek::create_user_ns(c), 0);
        ns_test::put_str(ns_test::UBASE, "0 1000 1");
        orvek::loff_t pos = 0;
        // The map is written before the commit, while the caller is still in the parent namespace
        // and the new one is known only through the prepared record.
        ASSERT_EQ(orvek::proc_uid_map_write(c->user_ns, orvek::current_cred(), ns_test::ustr(ns_test::UBASE), 8, &pos),
                  8);
        orvek::commit_creds(c);
        EXPECT_EQ(ns_test::call(orvek::sys_getuid), 0);
        EXPECT_EQ(ns_test::call(orvek::sys_geteuid), 0);
        EXPECT_EQ(ns_test::call(orvek::sys_getgid), 65534) << "no gid map: the overflow gid";
        // Kept 64 bytes away from the map text at the start of the page.
        const unsigned long out = ns_test::UBASE + 64;
        EXPECT_EQ(ns_test::call(orvek::sys_getresuid, out, out + 4, out + 8), 0);
        EXPECT_EQ(ns_test::get<uint32_t>(out), 0u);
        EXPECT_EQ(ns_test::get<uint32_t>(out + 4), 0u);
        EXPECT_EQ(ns_test::get<uint32_t>(out + 8), 65534u) << "saved uid 1001 has no mapping";
        // A known pattern in the third slot shows later whether anything was stored there.
        ns_test::put_bytes(out + 8, "\xaa\xaa\xaa\xaa", 4);
        // Four bytes from 0xbffffffd end at 0xc0000000, so the third store fails although it
        // starts below that address.
        EXPECT_EQ(ns_test::call(orvek::sys_getresuid, out, out + 4, 0xbffffffd), -EFAULT);
        // The second address fails, so the call must stop before it stores the third value at out
        // + 8.
        EXPECT_EQ(ns_test::call(orvek::sys_getresgid, out, 0xc0000000, out + 8), -EFAULT);
        EXPECT_EQ(ns_test::get<uint32_t>(out + 8), 0xaaaaaaaau) << "later values stay unwritten";
        // An unmapped id is refused even with every capability.
        EXPECT_EQ(orvek::__sys_setuid(5), -EINVAL);
        EXPECT_EQ(orvek::__sys_setfsuid(NONE), 0) << "reads the fsuid as the namespace sees it";

        orvek::task_struct* self = orvek::current;
        EXPECT_EQ(ns_test::call(orvek::sys_getpid), self->tgid);
        EXPECT_EQ(ns_test::call(orvek::sys_gettid), self->pid);
        EXPECT_EQ(ns_test::call(orvek::sys_getppid), self->real_parent->tgid);
    });
}

// Ids at the top of the 32-bit range come back as ids: the return is marked
// as a success, so that it is not taken for an error number.
TEST_F(NsTest, HighIdsAreReturnedAsSuccess)
{
    run_user([] {
        // Read as a signed 32-bit number this is -16, which looks like an error return.
        constexpr uint32_t high = 0xfffffff0;
        ns_test::set_creds(high, high, high, high, false);
        unsigned long& flags = orvek::current->ti.flags;
        for (auto getter : {orvek::sys_getuid, orvek::sys_geteuid, orvek::sys_getgid, orvek::sys_getegid}) {
            // Cleared before every call, so that each getter has to set the mark itself.
            flags &= ~orvek::TIF_NOERROR;
            EXPECT_EQ(uint32_t(ns_test::call(getter)), high);
            EXPECT_NE(flags & orvek::TIF_NOERROR, 0u);
        }
        flags &= ~orvek::TIF_NOERROR;
        // The call returns the previous id, here a high one, so it needs the same mark as the
        // getters.
        EXPECT_EQ(uint32_t(ns_test::call(orvek::sys_setfsuid, NONE)), high);
        EXPECT_NE(flags & orvek::TIF_NOERROR, 0u);
        flags &= ~orvek::TIF_NOERROR;
        ns_test::set_creds(5, 5, 5, 5, false);
        EXPECT_EQ(ns_test::call(orvek::sys_getuid), 5);
        EXPECT_EQ(flags & orvek::TIF_NOERROR, 0u) << "an ordinary id is left alone";
    });
}

}  // namespace
