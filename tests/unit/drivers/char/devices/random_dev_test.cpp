// The random generator's user-space face: getrandom's flags and copies,
// the devices' reads, writes, poll and ioctls, the uninitialised-read
// notices and the "kernel/random" sysctls.
#include <cstring>
#include <string>

#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/moduleparam.h>
#include <orvek/random.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>

#include "devices_support.h"
#include "lib/test_support.h"
#include "mem.h"
#include "support/own_process.h"

namespace {

using namespace orvek;
using devices_test::dev_file;
using devices_test::DeviceMemory;
using devices_test::with_caps;

constexpr unsigned long NR_GETRANDOM = 359;
constexpr u64 SYS_ADMIN = u64(1) << CAP_SYS_ADMIN;

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa". The text looked for must not be empty.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each test starts from the generator as built: no key, no credit.
class RandomDev : public DeviceMemory {
protected:
    void SetUp() override
    {
        DeviceMemory::SetUp();
        // The whole generator state is overwritten, which undoes any readiness, key or credit that
        // an earlier test left in this global.
        rng = devices_test::built_rng;
        // Nor a boot identity, which the first read makes.
        ctl_table* boot_id = find_sysctl_entry("kernel/random", "boot_id");
        ASSERT_NE(boot_id, nullptr);
        std::memset(boot_id->data, 0, size_t(boot_id->maxlen));
        // Both boot options are globals as well, so they are set to a known value for each test.
        trust_bootloader = true;
        trust_cpu = true;
    }
    // Credits the full threshold in one step, so the generator becomes ready whatever credit a
    // test had given before.
    static void make_ready() { credit_init_bits(POOL_READY_BITS); }
    // Goes in by system call number, so the flag checks and the copies to user memory run as for a
    // program; errors come back as negative values.
    static long getrandom(unsigned long addr, size_t len, unsigned flags)
    {
        return host_syscall(NR_GETRANDOM, addr, len, flags);
    }
};

// The notices count for the whole boot: a process of its own.
TEST_F(RandomDev, UninitialisedUrandomReadsAreNoticedTenTimes)
{
    // A true result means that the body has run in a process of its own, so this one leaves at
    // once and its count of notices stays untouched for the other tests.
    if (test_support::ran_in_own_process())
        return;
    dev_file d(MKDEV(MEM_MAJOR, 9));
    ASSERT_EQ(d.open_result, 0);
    libtest::log_capture log;
    urandom_warning_limit.missed = 0;
    for (int i = 0; i < 10; ++i) {
        // Past the limit's interval, so that only the boot's count limits.
        jiffies_64 += 2 * HZ;
        EXPECT_EQ(d.read_iter(BASE, 7), 7);
    }
    EXPECT_EQ(count_of(log.text(), "uninitialized urandom read (7 bytes read)\n"), 10u) << log.text();
    jiffies_64 += 2 * HZ;
    EXPECT_EQ(d.read_iter(BASE, 7), 7) << "the read never waits";
    EXPECT_EQ(count_of(log.text(), "uninitialized urandom read"), 10u);
    // The eleventh read came after the interval had passed too, so it is the count for the boot
    // that silenced it. It is recorded as missed.
    EXPECT_EQ(urandom_warning_limit.missed, 1);
    make_ready();
    // The two lines are searched for as one string, so the summary of missed notices must follow
    // directly after the readiness message.
    EXPECT_NE(log.text().find("random: crng init done\nrandom: 1 urandom warning(s) missed due to ratelimiting\n"),
              std::string::npos)
        << log.text();
    log.clear();
    EXPECT_EQ(d.read_iter(BASE, 7), 7);
    EXPECT_EQ(log.text().find("uninitialized"), std::string::npos) << "a ready generator reads silently";
}

// The boot option "random.ratelimit_disable", as the command line sets it.
void set_ratelimit_disable(const char* value)
{
    // Walks the table of built-in parameters between its two boundary symbols and calls the setter
    // of the entry found. The loop skips on a nonzero strcmp, that is, on a different name;
    // running off the end is reported as a failure.
    for (const kernel_param* kp = __start___param; kp < __stop___param; ++kp) {
        if (std::strcmp(kp->name, "random.ratelimit_disable"))
            continue;
        EXPECT_EQ(kp->perm, 0644);
        EXPECT_EQ(kp->ops->set(value, kp), 0);
        return;
    }
    ADD_FAILURE() << "no parameter random.ratelimit_disable";
}

TEST_F(RandomDev, WithoutTheLimitEveryUninitialisedReadIsNoticed)
{
    dev_file d(MKDEV(MEM_MAJOR, 9));
    ASSERT_EQ(d.open_result, 0);
    set_ratelimit_disable("1");
    libtest::log_capture log;
    urandom_warning_limit.missed = 0;
    // Time is not moved forward between these reads, so the twelve notices show that neither the
    // interval nor the limit of ten applies while the option is set.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(d.read_iter(BASE, 3), 3);
    EXPECT_EQ(count_of(log.text(), "uninitialized urandom read (3 bytes read)\n"), 12u) << log.text();
    EXPECT_EQ(urandom_warning_limit.missed, 0);
    set_ratelimit_disable("0");
    // With the limit back on, the twelve notices already printed exceed the ten allowed, so this
    // read adds no line and is counted as missed instead.
    EXPECT_EQ(d.read_iter(BASE, 3), 3);
    EXPECT_EQ(count_of(log.text(), "uninitialized urandom read (3 bytes read)\n"), 12u) << "the boot's notices are spent";
    EXPECT_EQ(urandom_warning_limit.missed, 1);
}

TEST_F(RandomDev, GetrandomFlagsBeforeReadiness)
{
    struct row {
        unsigned flags;
        long result;
    };
    // Contradictory or unknown flags are refused, a request that may not wait gets -EAGAIN, and an
    // insecure one is served at once. Flags of 0 are tried only after make_ready, because before
    // that the call would wait.
    const row rows[] = {
        {GRND_RANDOM | GRND_INSECURE, -EINVAL},
        {GRND_RANDOM | GRND_INSECURE | GRND_NONBLOCK, -EINVAL},
        {8, -EINVAL},
        {0x80000000u, -EINVAL},
        {GRND_NONBLOCK, -EAGAIN},
        {GRND_NONBLOCK | GRND_RANDOM, -EAGAIN},
        {GRND_INSECURE, 40},
        {GRND_INSECURE | GRND_NONBLOCK, 40},
    };
    for (const row& r : rows) {
        // The buffer is zeroed for each row, so that bytes left by an earlier row cannot pass as
        // fresh output.
        put(BASE, std::string(40, '\0'));
        EXPECT_EQ(getrandom(BASE, 40, r.flags), r.result) << std::hex << r.flags;
        if (r.result > 0) {
            EXPECT_NE(get(BASE, 40), std::string(40, '\0')) << std::hex << r.flags;
        }
    }
    // The insecure requests were served without making the generator ready.
    EXPECT_FALSE(rng_is_initialized());
    make_ready();
    EXPECT_EQ(getrandom(BASE, 40, 0), 40);
    EXPECT_EQ(getrandom(BASE, 40, GRND_NONBLOCK | GRND_RANDOM), 40);
    EXPECT_EQ(getrandom(BASE, 0, 0), 0);
}

// The bytes a request of len would get from the generator in its current
// state: the key words of a fresh state, or its blocks.
std::string expected_output(size_t len)
{
    u32 st[CHACHA_STATE_WORDS];
    // The output pointer aims at the state's own key words, so 32 random bytes replace the key
    // from word 4 on. Up to 32 bytes are answered from those words directly; longer requests use
    // them as the key for the blocks below. The call also advances the generator, so a caller
    // comparing results must restore it first.
    crng_make_state(st, reinterpret_cast<u8*>(&st[4]), CHACHA_KEY_SIZE);
    if (len <= CHACHA_KEY_SIZE)
        return std::string(reinterpret_cast<const char*>(&st[4]), len);
    std::string out;
    while (out.size() < len) {
        u8 block[CHACHA_BLOCK_SIZE];
        // Each call also steps the block counter in st, so the loop yields consecutive blocks. A
        // request of 100 bytes makes two blocks of 64 and cuts the 128 bytes to 100.
        chacha_block_generic(st, block, 20);
        out.append(reinterpret_cast<const char*>(block), sizeof block);
    }
    out.resize(len);
    return out;
}

TEST_F(RandomDev, GetrandomCopiesFromAFreshState)
{
    make_ready();
    // 16 and 32 take the short path, with 32 as its last length; 100 needs several blocks, and
    // 4106 runs past 4096 bytes.
    for (size_t len : {size_t(16), size_t(32), size_t(100), size_t(4096 + 10)}) {
        const random_state before = rng;
        ASSERT_EQ(getrandom(BASE, len, 0), long(len));
        std::string got = get(BASE, len);
        // The snapshot goes back before expected_output runs, so the system call and the model
        // draw from the same state. Without it the model would start from a key that the call had
        // already replaced.
        rng = before;
        EXPECT_EQ(got, expected_output(len)) << len << " bytes";
    }
    // Two requests never repeat.
    ASSERT_EQ(getrandom(BASE, 100, 0), 100);
    ASSERT_EQ(getrandom(BASE + 100, 100, 0), 100);
    EXPECT_NE(get(BASE, 100), get(BASE + 100, 100));
}

TEST_F(RandomDev, GetrandomIntoAPartlyUnmappedBuffer)
{
    make_ready();
    struct row {
        const char* what;
        unsigned long addr;
        size_t len;
        long result;
    };
    // The result is the number of bytes stored before the hole, even inside a block: 50 of the
    // first 64. At END - 128 two blocks fit exactly and the third fails on its first byte, giving
    // 128. Only a copy that stores nothing returns the error.
    const row rows[] = {
        {"blocks run into the hole", END - 50, 100, 50},
        {"a block boundary at the hole", END - 128, 200, 128},
        {"the short path", END - 10, 20, 10},
        {"nothing mapped", END, 16, -EFAULT},
        {"kernel addresses", 0xc0000000, 16, -EFAULT},
    };
    for (const row& r : rows)
        EXPECT_EQ(getrandom(r.addr, r.len, 0), r.result) << r.what;
}

TEST_F(RandomDev, RandomReadsWaitUnlessTheyMayNot)
{
    dev_file nonblocking(MKDEV(MEM_MAJOR, 8), O_NONBLOCK);
    ASSERT_EQ(nonblocking.open_result, 0);
    EXPECT_EQ(nonblocking.read_iter(BASE, 16), -EAGAIN);
    // This file has no O_NONBLOCK, so until the generator is ready it is read only with a per-call
    // flag that forbids waiting; a plain read would block the test.
    dev_file plain(MKDEV(MEM_MAJOR, 8));
    ASSERT_EQ(plain.open_result, 0);
    EXPECT_EQ(plain.read_iter(BASE, 16, IOCB_NOWAIT), -EAGAIN);
    EXPECT_EQ(plain.read_iter(BASE, 16, IOCB_NOIO), -EAGAIN);
    EXPECT_EQ(plain.f.f_op->poll(&plain.f, nullptr), 0x104u) << "writable only";
    make_ready();
    EXPECT_EQ(nonblocking.read_iter(BASE, 16), 16);
    EXPECT_EQ(plain.read_iter(BASE, 100), 100);
    EXPECT_EQ(plain.f.f_op->poll(&plain.f, nullptr), 0x41u) << "readable";
}

TEST_F(RandomDev, WritesMixWithoutCredit)
{
    dev_file d(MKDEV(MEM_MAJOR, 9));
    ASSERT_EQ(d.open_result, 0);
    credit_init_bits(50);
    // Only the hash is copied: the write has to change it, while the credit beside it must stay at
    // 50.
    const blake2s_hash_state pool_before = rng.input_pool.hash;
    EXPECT_EQ(d.write_iter(BASE, 10000), 10000);
    EXPECT_EQ(rng.input_pool.init_bits, 50u);
    EXPECT_NE(std::memcmp(&pool_before, &rng.input_pool.hash, sizeof pool_before), 0);
    EXPECT_EQ(d.write_iter(END - 100, 1000), 100) << "a short copy ends the write";
    // With no byte copied the fault itself is returned, whereas a write of length 0 is no fault
    // and returns 0.
    EXPECT_EQ(d.write_iter(END, 10), -EFAULT);
    EXPECT_EQ(d.write_iter(BASE, 0), 0);
}

TEST_F(RandomDev, Ioctls)
{
    dev_file d(MKDEV(MEM_MAJOR, 8));
    ASSERT_EQ(d.open_result, 0);
    auto ioctl = [&](unsigned cmd, unsigned long arg) { return d.f.f_op->unlocked_ioctl(&d.f, cmd, arg); };
    // Writes two adjacent ints, the header that RNDADDENTROPY expects. For RNDADDTOENTCNT only the
    // first one matters.
    auto put_ints = [](unsigned long addr, int a, int b) {
        int v[2] = {a, b};
        ASSERT_EQ(copy_to_user(libtest::user_ptr(addr), v, sizeof v), 0u);
    };
    auto get_int = [](unsigned long addr) {
        int v = -1;
        EXPECT_EQ(copy_from_user(&v, libtest::user_ptr(addr), sizeof v), 0u);
        return v;
    };

    credit_init_bits(20);
    EXPECT_EQ(ioctl(RNDGETENTCNT, BASE), 0);
    EXPECT_EQ(get_int(BASE), 20);
    EXPECT_EQ(ioctl(RNDGETENTCNT, END), -EFAULT);
    EXPECT_EQ(ioctl(0x5299, BASE), -EINVAL);

    {
        with_caps none(0);
        for (unsigned cmd : {RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL, RNDRESEEDCRNG}) {
            EXPECT_EQ(ioctl(cmd, BASE), -EPERM) << std::hex << cmd;
        }
        EXPECT_EQ(ioctl(RNDGETENTCNT, BASE), 0) << "reading needs no privilege";
    }
    with_caps admin(SYS_ADMIN);
    put_ints(BASE, -1, 0);
    EXPECT_EQ(ioctl(RNDADDTOENTCNT, BASE), -EINVAL);
    put_ints(BASE, 30, 0);
    EXPECT_EQ(ioctl(RNDADDTOENTCNT, BASE), 0);
    // The 20 bits credited at the start plus these 30.
    EXPECT_EQ(rng.input_pool.init_bits, 50u);
    EXPECT_EQ(ioctl(RNDADDTOENTCNT, END), -EFAULT);

    // Bits, length, then the bytes.
    put_ints(BASE, 8, 64);
    EXPECT_EQ(ioctl(RNDADDENTROPY, BASE), 0);
    EXPECT_EQ(rng.input_pool.init_bits, 58u);
    put_ints(BASE, -8, 64);
    EXPECT_EQ(ioctl(RNDADDENTROPY, BASE), -EINVAL);
    // The header takes 8 of the 40 bytes left before the hole, which leaves 32 for a length of 64.
    // At END - 8 the header fits and no data byte does.
    put_ints(END - 40, 8, 64);
    EXPECT_EQ(ioctl(RNDADDENTROPY, END - 40), -EFAULT) << "only 32 of 64 bytes mapped";
    EXPECT_EQ(rng.input_pool.init_bits, 58u) << "no credit for a short mix";
    put_ints(END - 8, 8, 64);
    EXPECT_EQ(ioctl(RNDADDENTROPY, END - 8), -EFAULT);
    put_ints(BASE, 8, 0);
    EXPECT_EQ(ioctl(RNDADDENTROPY, BASE), 0) << "nothing to mix, the bits are credited";
    // 58 bits plus 8: a length of 0 leaves nothing to copy, so nothing can fail before the credit
    // is given.
    EXPECT_EQ(rng.input_pool.init_bits, 66u);

    EXPECT_EQ(ioctl(RNDZAPENTCNT, 0), 0);
    EXPECT_EQ(ioctl(RNDCLEARPOOL, 0), 0);
    EXPECT_EQ(rng.input_pool.init_bits, 66u) << "the credit is never taken back";

    // With 66 bits the generator is not yet ready, and a reseed on request is refused.
    EXPECT_EQ(ioctl(RNDRESEEDCRNG, 0), -ENODATA);
    make_ready();
    // The generation is read after make_ready, so that the step of one belongs to the ioctl alone.
    unsigned long gen = rng.base_crng.generation;
    EXPECT_EQ(ioctl(RNDRESEEDCRNG, 0), 0);
    EXPECT_EQ(rng.base_crng.generation, gen + 1);
}

// Reads (write 0) or writes an entry of "kernel/random" as /proc/sys does.
struct sysctl_io {
    int result;
    std::string text;
};
sysctl_io sysctl(const char* name, const std::string& write_text = {}, bool write = false)
{
    ctl_table* t = find_sysctl_entry("kernel/random", name);
    EXPECT_NE(t, nullptr) << name;
    if (!t)
        return {-ENOENT, ""};
    // The handler is given a kernel buffer, with len holding the room on entry and the bytes
    // produced on return. Text to be written must fit in these 128 bytes. The position starts at
    // 0, so each call is a first read or write.
    char buf[128] = {};
    size_t len = sizeof buf;
    loff_t pos = 0;
    if (write) {
        std::memcpy(buf, write_text.data(), write_text.size());
        len = write_text.size();
    }
    int r = t->proc_handler(t, write, buf, &len, &pos);
    return {r, write ? "" : std::string(buf, len)};
}

TEST_F(RandomDev, Sysctls)
{
    EXPECT_EQ(sysctl("poolsize").text, "256\n");
    credit_init_bits(77);
    EXPECT_EQ(sysctl("entropy_avail").text, "77\n");
    EXPECT_EQ(sysctl("urandom_min_reseed_secs").text, "60\n");

    // Writes to this entry and to the reseed interval report success but leave the value alone, so
    // a program that sets them does not fail.
    EXPECT_EQ(sysctl("write_wakeup_threshold", "100\n", true).result, 0);
    EXPECT_EQ(sysctl("write_wakeup_threshold").text, "256\n");
    EXPECT_EQ(sysctl("urandom_min_reseed_secs", "5\n", true).result, 0);
    EXPECT_EQ(sysctl("urandom_min_reseed_secs").text, "60\n");

    std::string boot = sysctl("boot_id").text;
    // A UUID has 36 characters and the newline makes 37. The first group has eight digits, so
    // index 8 is a hyphen; the second group ends before index 13, and index 14 is the version
    // digit.
    ASSERT_EQ(boot.size(), 37u) << boot;
    EXPECT_EQ(boot[8], '-');
    EXPECT_EQ(boot[14], '4') << "a random (version 4) UUID";
    EXPECT_EQ(boot.find_first_not_of("0123456789abcdef-\n"), std::string::npos) << boot;
    // The first read made the identity and later ones return the same, while "uuid" gives a new
    // value on each read.
    EXPECT_EQ(sysctl("boot_id").text, boot);
    std::string u1 = sysctl("uuid").text, u2 = sysctl("uuid").text;
    EXPECT_EQ(u1.size(), 37u);
    EXPECT_NE(u1, u2);
    EXPECT_NE(u1, boot);
    EXPECT_EQ(sysctl("boot_id", "x\n", true).result, -EPERM);
    EXPECT_EQ(sysctl("uuid", "x\n", true).result, -EPERM);
    EXPECT_EQ(sysctl("boot_id").text, boot);

    // The two entries that accept and ignore writes still carry the owner's write bit; the
    // identifiers, which refuse writes, are read-only.
    const std::pair<const char*, umode_t> modes[] = {
        {"poolsize", 0444}, {"entropy_avail", 0444}, {"write_wakeup_threshold", 0644},
        {"urandom_min_reseed_secs", 0644}, {"boot_id", 0444}, {"uuid", 0444},
    };
    for (const auto& [name, mode] : modes)
        EXPECT_EQ(find_sysctl_entry("kernel/random", name)->mode, mode) << name;
}

}  // namespace
