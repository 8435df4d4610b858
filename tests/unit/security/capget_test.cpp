// The capget and capset calls: header versions, the record layout of each
// version, the target task and the sets written back.
#include <cerrno>
#include <string>

#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/sched.h>

#include "cap_support.h"
#include "support/own_process.h"

using namespace cap_test;
using orvek::u32;
using orvek::u64;

namespace {

// Calls a system call entry with two arguments, in gpr[3] and gpr[4]. The register frame is
// value-initialised, so the other registers read as 0.
long call(long (*fn)(orvek::pt_regs*), unsigned long a0, unsigned long a1)
{
    orvek::pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    return fn(&r);
}

template <typename T>
void put(unsigned long at, const T& v)
{
    // ASSERT_EQ returns from put alone: after a failed copy the test is marked failed, but its
    // body goes on.
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof(v)), 0u);
}

template <typename T>
T get(unsigned long at)
{
    T v{};
    // An EXPECT and not an ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
    return v;
}

constexpr unsigned long HDR = UBASE;
constexpr unsigned long DATA = UBASE + 64;
// 16 pages beyond the UPAGES pages that start at UBASE, so a copy that runs slightly past them
// does not reach this address.
constexpr unsigned long UNMAPPED = UBASE + UPAGES * 4096 + 4096 * 16;
constexpr u32 V1 = orvek::_ORVEK_CAPABILITY_VERSION_1, V2 = orvek::_ORVEK_CAPABILITY_VERSION_2,
              V3 = orvek::_ORVEK_CAPABILITY_VERSION_3;

void fill_data(unsigned char byte)
{
    // 32 bytes are two records of 12 bytes and 8 more, so that a write past the second record
    // changes a marked byte.
    unsigned char mark[32];
    std::memset(mark, byte, sizeof mark);
    put(DATA, mark);
}

class Capget : public CapTest {};

// The first test of this executable that uses versions 1 and 2: their
// reports come once per boot.
// The report is given once in a boot: the case has a process of its own.
TEST_F(Capget, OldVersionsAreReportedOnce)
{
    if (test_support::ran_in_own_process())
        return;
    // The board's console writes to the standard error stream.
    testing::internal::CaptureStderr();
    run([] {
        // Each old version comes twice, so a message given on every call would show up twice in
        // the captured text.
        for (u32 v : {V1, V2, V1, V2, V3}) {
            put(HDR, orvek::user_cap_header{v, 0});
            EXPECT_EQ(call(orvek::sys_capget, HDR, DATA), 0);
        }
        pr_info("\n");  // flushes deferred messages to the consoles
    });
    const std::string text = testing::internal::GetCapturedStderr();
    for (const char* tail : {"' uses 32-bit capabilities (legacy support in use)",
                             "' uses deprecated v2 capabilities in a way that may be insecure"}) {
        // If the text is missing, at is npos and at + 1 wraps to 0: the second search then passes
        // too, and the first expectation is the one that reports the loss.
        size_t at = text.find(tail);
        EXPECT_NE(at, std::string::npos) << tail << "\n" << text;
        EXPECT_EQ(text.find(tail, at + 1), std::string::npos) << "once: " << tail;
        // Searches backwards from the tail for the start of the message. The program name between
        // the two is not compared.
        EXPECT_NE(text.rfind("capability: warning: `", at), std::string::npos);
    }
}

TEST_F(Capget, EachVersionCopiesItsRecords)
{
    // Three different patterns with bits in both words, so swapped fields or swapped words are
    // noticed. E, for example, splits into the low word 0xa5a5a5a5 and the high word 0x1a5.
    const u64 E = 0x1a5a5a5a5a5ull & ALL, P = 0x1ff0f0f0f0full & ALL, I = 0x00312345678ull & ALL;
    run([&] {
        become({.effective = E, .permitted = P, .inheritable = I});
        struct {
            u32 version;
            int expect;
            unsigned records;  // written
        } rows[] = {
            {V1, 0, 1},
            {V2, 0, 2},
            {V3, 0, 2},
            {0x12345678, -EINVAL, 0},
            {0, -EINVAL, 0},
        };
        for (const auto& r : rows) {
            put(HDR, orvek::user_cap_header{r.version, 0});
            // Marks the area anew for each row; otherwise records written for the row before could
            // pass for this one's.
            fill_data(0xcc);
            EXPECT_EQ(call(orvek::sys_capget, HDR, DATA), r.expect) << std::hex << r.version;
            auto d0 = get<orvek::user_cap_data>(DATA);
            // The second record starts 12 bytes on, after three u32 fields. For version 1 it must
            // still hold the marks.
            auto d1 = get<orvek::user_cap_data>(DATA + 12);
            auto after = get<u32>(DATA + 24);
            EXPECT_EQ(after, 0xccccccccu) << "never beyond two records";
            if (r.records >= 1) {
                EXPECT_EQ(d0.effective, u32(E));
                EXPECT_EQ(d0.permitted, u32(P));
                EXPECT_EQ(d0.inheritable, u32(I));
            } else {
                EXPECT_EQ(d0.effective, 0xccccccccu);
            }
            if (r.records == 2) {
                EXPECT_EQ(d1.effective, u32(E >> 32));
                EXPECT_EQ(d1.permitted, u32(P >> 32));
                EXPECT_EQ(d1.inheritable, u32(I >> 32));
            } else {
                EXPECT_EQ(d1.effective, 0xccccccccu) << std::hex << r.version << ": capabilities 32-40 invisible";
            }
            // On failure the header must have been rewritten to V3; on success it keeps the
            // version that was asked for.
            u32 seen = get<orvek::user_cap_header>(HDR).version;
            EXPECT_EQ(seen, r.expect ? V3 : r.version) << "an unknown version is answered with the current one";
        }
    });
}

TEST_F(Capget, ProbesTargetsAndFaults)
{
    run([] {
        // A probe with no data pointer succeeds for an unknown version and
        // leaves the current version in the header.
        put(HDR, orvek::user_cap_header{0x1, 0});
        EXPECT_EQ(call(orvek::sys_capget, HDR, 0), 0);
        EXPECT_EQ(get<orvek::user_cap_header>(HDR).version, V3);
        // Depends on the call before it, which left V3 in the header.
        EXPECT_EQ(call(orvek::sys_capget, HDR, 0), 0) << "a known version probes too";
        // The header is read even when there is no data pointer, so a bad header address still
        // fails.
        EXPECT_EQ(call(orvek::sys_capget, UNMAPPED, 0), -EFAULT);
        EXPECT_EQ(call(orvek::sys_capget, UNMAPPED, DATA), -EFAULT);
        put(HDR, orvek::user_cap_header{V3, 0});
        EXPECT_EQ(call(orvek::sys_capget, HDR, UNMAPPED), -EFAULT);

        orvek::task_struct* self = orvek::current;
        int own = orvek::__task_pid_nr_ns(self, orvek::PIDTYPE_PID, nullptr);
        struct {
            orvek::s32 pid;
            // 0 and the caller's own pid both name the caller. A negative pid is invalid, while a
            // pid that no task has gives -ESRCH.
            int expect;
        } pids[] = {{0, 0}, {own, 0}, {-1, -EINVAL}, {99999, -ESRCH}, {1 << 30, -ESRCH}};
        for (const auto& p : pids) {
            put(HDR, orvek::user_cap_header{V3, p.pid});
            EXPECT_EQ(call(orvek::sys_capget, HDR, DATA), p.expect) << p.pid;
        }
    });
}

TEST_F(Capget, CapsetChangesOnlyTheCallersOwnSets)
{
    run([] {
        become({});
        int own = orvek::__task_pid_nr_ns(orvek::current, orvek::PIDTYPE_PID, nullptr);
        struct {
            orvek::s32 pid;
            // Unlike capget, capset answers -EPERM for pid 99999 as well as for pid 1: a pid other
            // than the caller's is refused whether or not the task exists.
            int expect;
        } pids[] = {{1, -EPERM}, {99999, -EPERM}, {own, 0}, {0, 0}};
        // The fields are effective, permitted and inheritable, low words first. All 64 bits are
        // requested in two of the sets; of the high word, 0x1ff remains.
        orvek::user_cap_data keep[2] = {{~0u, ~0u, 0}, {~0u, ~0u, 0}};
        put(DATA, keep);
        for (const auto& p : pids) {
            put(HDR, orvek::user_cap_header{V3, p.pid});
            EXPECT_EQ(call(orvek::sys_capset, HDR, DATA), p.expect) << p.pid;
        }
        // Bits above 40 are dropped before the rules see them.
        EXPECT_EQ(orvek::current_cred()->cap_permitted, ALL);
        EXPECT_EQ(orvek::current_cred()->cap_effective, ALL);

        // Version 1 writes the low words and leaves the high words 0.
        orvek::user_cap_data low = {0x20, 0xffffffff, 0};
        put(DATA, low);
        put(HDR, orvek::user_cap_header{V1, 0});
        // From here on the caller lacks capabilities 32 to 40, which the next step relies on.
        EXPECT_EQ(call(orvek::sys_capset, HDR, DATA), 0);
        EXPECT_EQ(orvek::current_cred()->cap_permitted, 0xffffffffull);
        EXPECT_EQ(orvek::current_cred()->cap_effective, 0x20ull);

        // What was given up is not taken back.
        orvek::user_cap_data more[2] = {{0x20, 0xffffffff, 0}, {0, 1, 0}};
        // The second record asks for capability 32 in the permitted set, one of those just
        // dropped. The whole call must fail and leave the permitted set as it was.
        put(DATA, more);
        put(HDR, orvek::user_cap_header{V3, 0});
        EXPECT_EQ(call(orvek::sys_capset, HDR, DATA), -EPERM);
        EXPECT_EQ(orvek::current_cred()->cap_permitted, 0xffffffffull);

        put(HDR, orvek::user_cap_header{0x99, 0});
        // The unknown version is refused although the data is readable, and the header is answered
        // with V3 as in capget.
        EXPECT_EQ(call(orvek::sys_capset, HDR, DATA), -EINVAL);
        EXPECT_EQ(get<orvek::user_cap_header>(HDR).version, V3);
        put(HDR, orvek::user_cap_header{V3, 0});
        EXPECT_EQ(call(orvek::sys_capset, HDR, UNMAPPED), -EFAULT);
        EXPECT_EQ(call(orvek::sys_capset, UNMAPPED, DATA), -EFAULT);
    });
}

}  // namespace
