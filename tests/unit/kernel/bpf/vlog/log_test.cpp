// The verifier log against a byte model: every message lands byte by byte
// at its logical positions (modulo the size in the rotating mode, clipped
// and zero-terminated in the fixed mode), and a rotated buffer is turned
// left by its start at the end. The log itself copies in chunks and
// straightens the buffer in place by reversals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <orvek/bpf_verifier.h>

#include "vlog_user.h"

using namespace orvek;

namespace {

// Holds the log as logical positions that keep counting past the buffer, so a byte's index is
// worked out from its position when it is stored. The member functions mirror bpf_log,
// bpf_vlog_reset and bpf_vlog_finalize, and the random test runs both sides step by step.
struct log_model {
    u32 size;
    bool fixed;
    std::vector<char> buf;
    // In the rotating mode the characters from start up to end are still held; end leaves out the
    // terminator. In the fixed mode start stays 0.
    u64 start = 0, end = 0;
    // The largest size needed so far, terminator included; a reset does not lower it.
    u32 len_max = 0;

    log_model(u32 size_, bool fixed_, char fill) : size(size_), fixed(fixed_), buf(size_, fill) {}

    void message(std::string m)
    {
        if (m.size() > 1023)
            m.resize(1023);
        m.push_back('\0');
        u64 n = m.size();
        // n counts the terminator, so 17 characters at end 0 give 18. The sum is taken in 64 bits
        // and capped, so it cannot wrap in the 32-bit field.
        len_max = u32(std::max<u64>(len_max, std::min<u64>(end + n, UINT32_MAX)));
        if (fixed) {
            // A full buffer takes no more bytes, but end and len_max still grow, so the needed
            // size stays right.
            if (end < size) {
                for (u64 i = 0; i < n && end + i < size; i++)
                    buf[end + i] = m[i];
                // A clipped message gives up its last stored character to the zero: 18 bytes into
                // 10 leave nine characters and buf[9] = 0. One that fits gets its own terminator
                // written again.
                buf[std::min<u64>(end + n, size) - 1] = '\0';
            }
        } else if (size) {
            // A message longer than the buffer runs over its own beginning, so its last size bytes
            // remain.
            for (u64 i = 0; i < n; i++)
                buf[(end + i) % size] = m[i];
        }
        // The terminator is not counted, so the next message overwrites it and the texts join.
        end += n - 1;
        // The held text and its terminator take at most size bytes. With size 10 and end 17, start
        // moves to 8 and nine characters stay.
        if (!fixed && end + 1 - start >= size)
            start = end + 1 - size;
    }

    void reset(u64 pos)
    {
        end = pos;
        // Going back below start leaves an empty window at pos, not one whose start lies after its
        // end.
        start = std::min(start, end);
        if (!size)
            return;
        // In the fixed mode end may lie beyond the buffer, and then there is no byte to zero; the
        // modulo of the rotating mode is in range whenever size is not 0.
        u64 at = fixed ? end : pos % size;
        if (at < size)
            buf[at] = '\0';
    }

    int finalize(u32* true_size)
    {
        // The oldest held character sits at start % size, and turning left by that much brings it
        // to index 0. The whole buffer turns, stale bytes included.
        if (size && start) {
            u64 k = start % size;
            std::rotate(buf.begin(), buf.begin() + long(k), buf.end());
        }
        *true_size = len_max;
        // Size 0 only measures and is no error. A log that once outgrew the buffer still gives
        // -ENOSPC after a reset has shortened it.
        return size && len_max > size ? -ENOSPC : 0;
    }
};

// Ties a log to the buffer it writes into; the log works on buf's storage, so buf must not be
// resized while the log is in use.
struct test_log {
    bpf_verifier_log log{};
    std::vector<char> buf;
    int init_err;

    test_log(u32 size, u32 level, char fill = '#') : buf(size, fill)
    {
        // Size 0 goes with a null pointer, because a buffer without a size is refused, as
        // InitRefusals checks.
        init_err = bpf_vlog_init(&log, level, size ? buf.data() : nullptr, size);
    }
    // The text is passed as an argument, so a percent sign in it is not read as a conversion.
    void message(const std::string& m) { bpf_log(&log, "%s", m.c_str()); }
};

// With a late first letter the bytes run past 'z', up to 147 for 'z' itself, but none is zero, so
// the string keeps its length as a C string.
std::string letters(size_t n, char first = 'a')
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char(first + i % 26));
    return s;
}

TEST(VerifierLog, FixedModeKeepsTheBeginningAndReportsTheNeededSize)
{
    test_log t(10, BPF_LOG_LEVEL1 | BPF_LOG_FIXED);
    ASSERT_EQ(t.init_err, 0);
    std::string m = letters(16) + "\n";
    t.message(m);
    // The explicit length of 10 brings the terminator at index 9 into the comparison.
    EXPECT_EQ(std::string(t.buf.data(), 10), m.substr(0, 9) + std::string(1, '\0'));
    EXPECT_EQ(t.log.end_pos, 17u);
    EXPECT_EQ(t.log.len_max, 18u);
    u32 size = 0;
    EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), -ENOSPC);
    EXPECT_EQ(size, 18u);
}

TEST(VerifierLog, RotatingModeKeepsTheEnd)
{
    test_log t(10, BPF_LOG_LEVEL1);
    ASSERT_EQ(t.init_err, 0);
    std::string m = letters(16) + "\n";
    t.message(m);
    u32 size = 0;
    // Positions 8 to 17 are held at indexes 8, 9 and then 0 to 7, so the text reads in order only
    // after finalize has turned the buffer by 8.
    EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), -ENOSPC);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(std::string(t.buf.data(), 10), m.substr(8) + std::string(1, '\0'));
}

TEST(VerifierLog, ALogThatFitsEndsWithItsSize)
{
    for (u32 level : {u32(BPF_LOG_LEVEL1), u32(BPF_LOG_LEVEL2 | BPF_LOG_FIXED)}) {
        test_log t(64, level);
        t.message("one\n");
        t.message("two\n");
        u32 size = 0;
        EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), 0);
        // Two messages of four characters and one terminator: the first message's zero is
        // overwritten by the second.
        EXPECT_EQ(size, 9u);
        EXPECT_STREQ(t.buf.data(), "one\ntwo\n");
    }
}

TEST(VerifierLog, InitRefusals)
{
    char b[4];
    bpf_verifier_log log{};
    EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_LEVEL1, b, 0), -EINVAL);
    EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_LEVEL1, nullptr, 4), -EINVAL);
    EXPECT_EQ(bpf_vlog_init(&log, 0, b, 4), -EINVAL);
    EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_KERNEL, b, 4), -EINVAL);
    EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_LEVEL1 | BPF_LOG_KERNEL, b, 4), -EINVAL);
    // The first size refused; one byte less is accepted in the next check.
    EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_LEVEL1, b, 0x40000000), -EINVAL);
    EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_LEVEL1, b, 0x3fffffff), 0);
    EXPECT_EQ(bpf_vlog_init(&log, 15, b, 1), 0);
    EXPECT_EQ(bpf_vlog_init(&log, 0, nullptr, 0), 0);
    // Sizes only: nothing is copied, the needed size is still measured.
    ASSERT_EQ(bpf_vlog_init(&log, BPF_LOG_LEVEL1, nullptr, 0), 0);
    // "12 bytes" and the newline are nine characters, and the terminator makes the ten expected
    // below.
    bpf_log(&log, "%d bytes\n", 12);
    u32 size = 7;
    EXPECT_EQ(bpf_vlog_finalize(&log, &size), 0);
    EXPECT_EQ(size, 10u);
}

TEST(VerifierLog, LevelZeroAndTheKernelLevelWriteNothing)
{
    test_log quiet(0, 0);
    quiet.message("x\n");
    u32 size = 1;
    EXPECT_EQ(bpf_vlog_finalize(&quiet.log, &size), 0);
    EXPECT_EQ(size, 0u);

    bpf_verifier_log klog{};
    // The level is set directly because bpf_vlog_init refuses the kernel level.
    klog.level = BPF_LOG_KERNEL;
    bpf_log(&klog, "kernel log line");
    EXPECT_EQ(klog.end_pos, 0u);
    EXPECT_EQ(bpf_vlog_finalize(&klog, &size), 0);
    EXPECT_EQ(size, 0u);
}

// The buffer has room for all 1500 characters, so the cut comes from the message limit and not
// from the buffer, and finalize reports no shortage.
TEST(VerifierLog, LongMessagesAreCutTo1023Characters)
{
    test_log t(2048, BPF_LOG_LEVEL1 | BPF_LOG_FIXED);
    std::string m = letters(1500);
    t.message(m);
    EXPECT_EQ(std::string(t.buf.data()), m.substr(0, 1023));
    EXPECT_EQ(t.log.end_pos, 1023u);
    u32 size = 0;
    EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), 0);
    EXPECT_EQ(size, 1024u);
}

// A reset in the fixed mode ends the text at the reset point: the dropped
// text leaves no character behind.
TEST(VerifierLog, ResetInTheFixedModeEndsTheTextThere)
{
    test_log t(32, BPF_LOG_LEVEL1 | BPF_LOG_FIXED);
    t.message("abc");
    u64 pos = t.log.end_pos;
    t.message("def");
    // The reset to 3 puts a zero where the 'd' was, which is where the compared string ends.
    bpf_vlog_reset(&t.log, pos);
    u32 size = 0;
    EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), 0);
    EXPECT_STREQ(t.buf.data(), "abc");
}

TEST(VerifierLog, ResetInTheRotatingModeContinuesThere)
{
    test_log t(8, BPF_LOG_LEVEL1);
    t.message("abcdef");
    u64 pos = t.log.end_pos;
    t.message("ghijkl");
    bpf_vlog_reset(&t.log, pos);
    EXPECT_EQ(t.log.end_pos, pos);
    // The window keeps what was still held before the reset point.
    EXPECT_EQ(t.log.start_pos, 5u);
    t.message("XY");
    u32 size = 0;
    EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), -ENOSPC);
    // The need was greatest before the reset, 12 characters and the terminator, and it is still
    // what finalize reports.
    EXPECT_EQ(size, 13u);
    // Position 5 still holds the 'f' of the first message; X and Y follow at 6 and 7 and the zero
    // wraps to index 0. Turning left by 5 gives "fXY".
    EXPECT_STREQ(t.buf.data(), "fXY");

    // A reset below the window's start empties it.
    bpf_vlog_reset(&t.log, 2);
    EXPECT_EQ(t.log.start_pos, 2u);

    // A reset beyond the end is ignored.
    u64 end = t.log.end_pos;
    bpf_vlog_reset(&t.log, end + 5);
    EXPECT_EQ(t.log.end_pos, end);
}

TEST(VerifierLog, AFaultWhileWritingGivesEfaultAndStillTheSize)
{
    for (u32 level : {u32(BPF_LOG_LEVEL1), u32(BPF_LOG_LEVEL1 | BPF_LOG_FIXED)}) {
        test_log t(32, level);
        // Twenty bytes are writable. The first message takes 11; the second needs bytes 10 to 25
        // and runs into the fault, after which the log has dropped its buffer.
        vlog_fault_from = ::uintptr_t(t.buf.data() + 20);
        t.message(letters(10));
        EXPECT_NE(t.log.ubuf, nullptr);
        t.message(letters(15));
        EXPECT_EQ(t.log.ubuf, nullptr);
        t.message(letters(3));
        vlog_fault_from = UINTPTR_MAX;
        u32 size = 0;
        EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), -EFAULT);
        // 10 + 15 + 3 characters and the terminator: messages after the fault are still measured.
        EXPECT_EQ(size, 29u);
    }
}

TEST(VerifierLog, AFaultWhileStraighteningGivesEfault)
{
    test_log t(16, BPF_LOG_LEVEL1);
    t.message(letters(40));
    // Set after the message, so that writing succeeds and the turn meets the fault. start is 41 -
    // 16 = 25, so the buffer has to turn by 9. The fault's error wins over -ENOSPC, although 41
    // bytes were needed.
    vlog_fault_from = ::uintptr_t(t.buf.data() + 9);
    u32 size = 0;
    EXPECT_EQ(bpf_vlog_finalize(&t.log, &size), -EFAULT);
    // The fault address is shared by all the tests, so it is put back before the next one.
    vlog_fault_from = UINTPTR_MAX;
    EXPECT_EQ(size, 41u);
}

// Random messages and resets into buffers of 1 to 64 bytes, and a few large
// ones that the straightening crosses in several chunks.
TEST(VerifierLog, AgreesWithTheByteModel)
{
    // A fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    std::vector<u32> sizes;
    for (u32 s = 1; s <= 64; s++)
        sizes.push_back(s);
    for (u32 s : {511u, 1024u, 1025u, 1537u, 3001u})
        sizes.push_back(s);
    for (u32 size : sizes) {
        for (bool fixed : {false, true}) {
            for (int round = 0; round < 20; round++) {
                u32 level = BPF_LOG_LEVEL1 | (fixed ? BPF_LOG_FIXED : 0);
                // Both sides start with the same fill character, so bytes that neither writes
                // compare equal and a stray write shows.
                test_log t(size, level, char('A' + round));
                log_model m(size, fixed, char('A' + round));
                int steps = int(rng() % 12);
                for (int i = 0; i < steps; i++) {
                    // With nothing logged yet the step becomes a message. Otherwise pos runs from
                    // 0 to end inclusive, so a reset that changes no position occurs too.
                    if (rng() % 5 == 0 && m.end) {
                        u64 pos = rng() % (m.end + 1);
                        bpf_vlog_reset(&t.log, pos);
                        m.reset(pos);
                    } else {
                        // About one message in four may reach 1399 characters, beyond the limit of
                        // 1023; the others stay below 40 and may be empty.
                        size_t len = rng() % 4 == 0 ? rng() % 1400 : rng() % 40;
                        std::string s = letters(len, char('a' + rng() % 26));
                        t.message(s);
                        m.message(s);
                    }
                    ASSERT_EQ(t.log.end_pos, m.end);
                    ASSERT_EQ(t.log.start_pos, m.start);
                }
                u32 size_log = 0, size_model = 0;
                int err = bpf_vlog_finalize(&t.log, &size_log);
                ASSERT_EQ(err, m.finalize(&size_model)) << size << " fixed " << fixed << " round " << round;
                ASSERT_EQ(size_log, size_model);
                // Compares the whole buffer, stale bytes behind the terminator included, so the
                // in-place turn must match std::rotate exactly.
                ASSERT_EQ(t.buf, m.buf) << size << " fixed " << fixed << " round " << round;
            }
        }
    }
}

}  // namespace
