// UTS namespaces: host and domain names, the three uname layouts with the
// personality overrides, the kernel.* entries and CLONE_NEWUTS isolation.
#include <orvek/mm.h>
#include <orvek/nsproxy.h>
#include <orvek/process_calls.h>
#include <orvek/sched/task.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>
#include <orvek/utsname.h>

#include "ns_support.h"

namespace {

using ns_test::NsTest;

// NAME holds strings passed in and OUT receives records copied out; the 4096 bytes between them
// keep a result from overwriting a name.
constexpr unsigned long NAME = ns_test::UBASE;
constexpr unsigned long OUT = ns_test::UBASE + 4096;

// The length is passed apart from the string, so a test can claim a length the string does not
// have, as the 0xffffffff case does. The string goes to user memory first, because the call takes
// an address there and not a C++ pointer.
long sethostname(const std::string& s, unsigned long len)
{
    ns_test::put_str(NAME, s);
    return ns_test::call(orvek::sys_sethostname, NAME, len);
}

// The string ends at the first NUL, so bytes left over behind a shorter name do not show here;
// tests that care about them read the array itself.
std::string nodename() { return orvek::utsname()->nodename; }

// Each test gets the initial names back.
class UtsTest : public NsTest {
protected:
    void SetUp() override
    {
        NsTest::SetUp();
        // The whole record is copied by value, so the restore also covers a test that writes into
        // init_uts_ns directly.
        saved = orvek::init_uts_ns.name;
    }
    void TearDown() override
    {
        orvek::init_uts_ns.name = saved;
        NsTest::TearDown();
    }
    orvek::new_utsname saved;
};

TEST_F(UtsTest, HostNameLengths)
{
    run_user([] {
        // 64 characters are the longest name accepted: they fill indexes 0 to 63 and leave index
        // 64 for the NUL. One more character must fail and leave the stored name as it was.
        std::string n64(64, 'h');
        EXPECT_EQ(sethostname(n64, 64), 0);
        EXPECT_EQ(nodename(), n64);
        EXPECT_EQ(orvek::utsname()->nodename[64], '\0');
        EXPECT_EQ(sethostname(n64 + "x", 65), -EINVAL);
        EXPECT_EQ(sethostname("x", 0xffffffff), -EINVAL) << "a negative length";
        EXPECT_EQ(nodename(), n64);
        EXPECT_EQ(sethostname("a", 1), 0);
        // Going from 64 letters to "a" must clear the whole rest of the field. Comparing
        // nodename() would miss leftovers, since it stops at index 1.
        for (int i = 1; i < 65; ++i)
            ASSERT_EQ(orvek::utsname()->nodename[i], '\0') << "no trace of the older name at " << i;
        ns_test::put_str(NAME, "dom.example");
        EXPECT_EQ(ns_test::call(orvek::sys_setdomainname, NAME, 11), 0);
        EXPECT_STREQ(orvek::utsname()->domainname, "dom.example");
        // The length 4 is valid, so the refusal can only come from the address, which the caller
        // may not read.
        EXPECT_EQ(ns_test::call(orvek::sys_sethostname, 0xc0000000, 4), -EFAULT);

        // This comes last because the calls above need the privilege that is dropped here. Name
        // and length are valid, so -EPERM is due to the credentials alone.
        ns_test::set_creds(5, 5, 5, 5, false);
        EXPECT_EQ(sethostname("b", 1), -EPERM);
    });
}

TEST_F(UtsTest, SethostnameNeedsTheCapabilityInTheNamespacesOwner)
{
    run_user([] {
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        // The caller holds every capability in its own new user namespace,
        // but the UTS namespace still belongs to the initial one.
        orvek::cred* c = orvek::prepare_creds();
        // The new namespace and its counts are set up on the prepared copy; the running task sees
        // neither until commit_creds installs it.
        ASSERT_EQ(orvek::create_user_ns(c), 0);
        ASSERT_EQ(orvek::set_cred_ucounts(c), 0);
        orvek::commit_creds(c);
        // This is the control for the next line: the capability is really held in the caller's own
        // namespace, so the refusal must come from checking the owner of the UTS namespace
        // instead.
        EXPECT_TRUE(orvek::ns_capable(orvek::current_user_ns(), orvek::CAP_SYS_ADMIN));
        EXPECT_EQ(sethostname("b", 1), -EPERM);
    });
}

TEST_F(UtsTest, UnameLayoutsAndPersonalities)
{
    run_user([] {
        // The name has 16 characters on purpose: it fits the two newer layouts whole but not the
        // oldest one, where the cut is checked.
        EXPECT_EQ(sethostname("a-very-long-host", 16), 0);
        EXPECT_EQ(ns_test::call(orvek::sys_newuname, OUT), 0);
        auto u = ns_test::get<orvek::new_utsname>(OUT);
        EXPECT_STREQ(u.sysname, "Orvek");
        EXPECT_STREQ(u.nodename, "a-very-long-host");
        EXPECT_STREQ(u.release, "6.6.159");
        EXPECT_STREQ(u.version, "#0 Wed Mar 20 15:05:07 2024");
        EXPECT_STREQ(u.machine, "ppc");
        EXPECT_STREQ(u.domainname, "(none)");

        EXPECT_EQ(ns_test::call(orvek::sys_uname, OUT), 0);
        auto o = ns_test::get<orvek::old_utsname>(OUT);
        EXPECT_STREQ(o.nodename, "a-very-long-host");
        EXPECT_EQ(ns_test::call(orvek::sys_uname, 0), -EFAULT);

        // The 45 bytes are five fields of 9. Filling them with 'z' makes a byte that the call
        // fails to write show up in the comparisons below.
        std::vector<char> fill(45, 'z');
        ns_test::put_bytes(OUT, fill.data(), fill.size());
        EXPECT_EQ(ns_test::call(orvek::sys_olduname, OUT), 0);
        auto oo = ns_test::get<orvek::oldold_utsname>(OUT);
        // Nine bytes are compared by explicit length, so the closing NUL is part of the check:
        // "a-very-long-host" becomes "a-very-l" and a NUL.
        EXPECT_EQ(std::string(oo.nodename, 9), std::string("a-very-l\0", 9)) << "cut to 8 bytes and a NUL";
        EXPECT_EQ(std::string(oo.version, 9), std::string("#0 Wed M\0", 9));
        EXPECT_EQ(std::string(oo.sysname, 9), std::string("Orvek\0\0\0\0", 9)) << "the record is cleared first";
        EXPECT_EQ(ns_test::call(orvek::sys_olduname, 0), -EFAULT);

        // With this bit set the release is reported as a 2.6 one: for 6.6.159 the second number
        // plus 60 gives the last part, 6 + 60 = 66, and 159 is dropped.
        orvek::current->personality = 0x0020000;  // UNAME26
        EXPECT_EQ(ns_test::call(orvek::sys_newuname, OUT), 0);
        EXPECT_STREQ(ns_test::get<orvek::new_utsname>(OUT).release, "2.6.66");
        EXPECT_EQ(ns_test::call(orvek::sys_olduname, OUT), 0);
        EXPECT_EQ(std::string(ns_test::get<orvek::oldold_utsname>(OUT).release, 9), std::string("2.6.66\0\0\0", 9));
        // The assignment replaces the earlier bit as well, so the release is back to 6.6.159,
        // while the machine name stays "ppc".
        orvek::current->personality = 0x0008;  // the 32-bit personality
        EXPECT_EQ(ns_test::call(orvek::sys_uname, OUT), 0);
        EXPECT_STREQ(ns_test::get<orvek::old_utsname>(OUT).machine, "ppc");
        EXPECT_STREQ(ns_test::get<orvek::old_utsname>(OUT).release, "6.6.159");
        orvek::current->personality = 0;
        EXPECT_EQ(ns_test::call(orvek::sys_newuname, 0xc0000000), -EFAULT);
    });
}

// Any personality is stored and read back, one whose number lies in the
// error range too: that return is marked as a success.
TEST_F(UtsTest, PersonalityIsStoredAndReadBackWhateverItsValue)
{
    run_user([] {
        orvek::current->personality = 0;
        EXPECT_EQ(ns_test::call(orvek::sys_personality, 0x400000), 0);
        // All ones is a query: it returns the current value and stores nothing, which is why the
        // next call still gets 0x400000 as the old value.
        EXPECT_EQ(ns_test::call(orvek::sys_personality, 0xffffffff), 0x400000) << "read only";
        EXPECT_EQ(ns_test::call(orvek::sys_personality, 0xfffffffe), 0x400000);
        EXPECT_EQ(orvek::current->ti.flags & orvek::TIF_NOERROR, 0u);
        // The call returns the previous value, 0xfffffffe, which read as a signed 32-bit number is
        // -2 and looks like an error code. The flag checked next tells the two apart.
        EXPECT_EQ(orvek::u32(ns_test::call(orvek::sys_personality, 0)), 0xfffffffeu);
        EXPECT_NE(orvek::current->ti.flags & orvek::TIF_NOERROR, 0u) << "not an error";
        // The flag is cleared by hand so that it does not stay set on the task after the check.
        orvek::current->ti.flags &= ~orvek::TIF_NOERROR;
    });
}

// The table is initialised on each call, so one test may run utsname_sysctl_init several times;
// the lookup must still find a single usable entry.
orvek::ctl_table* kernel_entry(const char* name)
{
    orvek::utsname_sysctl_init();
    orvek::ctl_table* t = orvek::find_sysctl_entry("kernel", name);
    EXPECT_NE(t, nullptr) << name;
    return t;
}

TEST_F(UtsTest, KernelEntriesShowAndSetTheCallersNames)
{
    run_user([] {
        struct ro {
            const char* name;
            const char* text;
        } shown[] = {{"arch", "ppc\n"}, {"ostype", "Orvek\n"}, {"osrelease", "6.6.159\n"}};
        for (const ro& k : shown) {
            orvek::ctl_table* t = kernel_entry(k.name);
            EXPECT_EQ(t->mode, 0444);
            char buf[80];
            // The length goes both ways: the buffer size on entry and the number of bytes produced
            // on return. It is set anew for each entry, as is the position.
            size_t len = sizeof(buf);
            orvek::loff_t pos = 0;
            ASSERT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
            EXPECT_EQ(std::string(buf, len), k.text);
        }
        orvek::ctl_table* host = kernel_entry("hostname");
        EXPECT_EQ(host->mode, 0644);
        // The event counter only has meaning as a difference, so it is read just before the write.
        int events = orvek::uts_proc_events(orvek::UTS_PROC_HOSTNAME);
        char text[] = "written\n";
        // The 8 bytes include the newline, which is not stored: the name becomes "written". The
        // second write below has no newline and is taken whole.
        size_t len = 8;
        orvek::loff_t pos = 0;
        EXPECT_EQ(host->proc_handler(host, 1, text, &len, &pos), 0);
        EXPECT_EQ(nodename(), "written");
        EXPECT_EQ(orvek::uts_proc_events(orvek::UTS_PROC_HOSTNAME), events + 1) << "pollers are told";

        // In a new UTS namespace the entry works on that namespace only.
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWUTS), 0);
        char text2[] = "inner";
        len = 5;
        pos = 0;
        // The same table entry is used as before the unshare, so the handler must find the names
        // through the calling task and not through a fixed address.
        EXPECT_EQ(host->proc_handler(host, 1, text2, &len, &pos), 0);
        EXPECT_EQ(nodename(), "inner");
        EXPECT_STREQ(orvek::init_uts_ns.name.nodename, "written");
    });
}

TEST_F(UtsTest, NewUtsNamespaceStartsWithACopyAndStaysApart)
{
    run_user([] {
        EXPECT_EQ(sethostname("outer", 5), 0);
        orvek::uts_namespace* outer = orvek::current->nsproxy->uts_ns;
        EXPECT_EQ(outer, &orvek::init_uts_ns);
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWUTS), 0);
        orvek::uts_namespace* inner = orvek::current->nsproxy->uts_ns;
        ASSERT_NE(inner, outer);
        // The name record is the namespace's user-copy window.
        orvek::__check_object_size(&inner->name, sizeof(inner->name), true);
        EXPECT_EQ(inner->user_ns, orvek::current_user_ns());
        EXPECT_EQ(nodename(), "outer") << "a copy of the parent's names";
        EXPECT_EQ(sethostname("inner", 5), 0);
        EXPECT_STREQ(outer->name.nodename, "outer") << "the change stays inside";
        // The outer record is written directly because the task has moved to the inner namespace,
        // where sethostname would change the inner name.
        strcpy(outer->name.nodename, "changed");
        EXPECT_EQ(nodename(), "inner") << "and the outer change stays outside";
    });
}

}  // namespace
