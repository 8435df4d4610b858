// The hardware RNG core: registration and its checks, choosing the current
// source (by quality, or by name through "rng_current"), the four sysfs
// controls, reads of /dev/hwrng, the fill thread's entropy credit, and a
// source removed while a reader sleeps in it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cdev.h>
#include <orvek/completion.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/hw_random.h>
#include <orvek/kdev_t.h>
#include <orvek/kthread.h>
#include <orvek/miscdevice.h>
#include <orvek/page_layout.h>
#include <orvek/sched.h>
#include <orvek/sysfs.h>
#include <orvek/timer.h>

#include "lib/test_support.h"
#include "lib/user_memory.h"
#include "lib/workqueue_boot.h"

// What the random pool was given, as the link-time wrapper (test.cmake) of
// add_hwgenerator_randomness records it. A call that asks to sleep waits a
// second of virtual time, as a ready pool paces the fill thread.
struct pool_input {
    size_t len;
    size_t entropy;
    bool sleep_after;
};
std::vector<pool_input> pool_inputs;

extern "C" void __wrap__ZN5orvek26add_hwgenerator_randomnessEPKvjjb(const void*, size_t len, size_t entropy,
                                                                   bool sleep_after)
{
    pool_inputs.push_back({len, entropy, sleep_after});
    if (sleep_after && !orvek::kthread_should_stop())
        orvek::schedule_timeout_interruptible(orvek::HZ);
}

namespace {

using namespace orvek;

bool in_fill_thread() { return std::strcmp(current->comm, "hwrng") == 0; }

// A source of the tests: its output is a running byte counter, 32 bytes a
// call unless a test says otherwise. The fill thread gets bytes of its own
// so that the counter is what readers see.
struct test_source {
    hwrng rng{};
    unsigned char next = 0;
    int per_call = 32;
    bool empty_without_wait = false;  // no data for a read that may not wait
    bool sleep_when_waiting = false;  // a waiting read sleeps until removal
    int inits = 0, cleanups = 0;
    int init_result = 0;

    static test_source* of(hwrng* r) { return reinterpret_cast<test_source*>(r); }
    static int read(hwrng* r, void* data, size_t max, bool wait)
    {
        test_source* s = of(r);
        if (in_fill_thread()) {
            std::memset(data, 0xEE, max);
            return int(max);
        }
        if (wait && s->sleep_when_waiting) {
            hwrng_msleep(r, 100000);
            return 0;
        }
        if (!wait && s->empty_without_wait)
            return 0;
        size_t n = size_t(s->per_call) < max ? size_t(s->per_call) : max;
        for (size_t i = 0; i < n; i++)
            static_cast<unsigned char*>(data)[i] = s->next++;
        return int(n);
    }
    static int init(hwrng* r)
    {
        of(r)->inits++;
        return of(r)->init_result;
    }
    static void cleanup(hwrng* r) { of(r)->cleanups++; }

    test_source(const char* name, u16 quality)
    {
        rng.name = name;
        rng.read = read;
        rng.init = init;
        rng.cleanup = cleanup;
        rng.quality = quality;
    }
};
static_assert(offsetof(test_source, rng) == 0);

// An open file of /dev/hwrng as the character-device map opens it.
struct hwrng_file {
    inode ino{};
    file f{};
    int open_result;
    hwrng_file(unsigned mode, unsigned flags = 0)
    {
        inode_init_once(&ino);
        init_special_inode(&ino, umode_t(S_IFCHR | 0600), MKDEV(MISC_MAJOR, HWRNG_MINOR));
        f.f_inode = &ino;
        f.f_mode = mode;
        f.f_flags = flags;
        f.f_op = ino.i_fop;
        open_result = f.f_op->open(&ino, &f);
    }
    ~hwrng_file()
    {
        if (ino.i_cdev)
            cd_forget(&ino);
    }
    ssize_t read(unsigned long addr, size_t len)
    {
        loff_t pos = 0;
        return f.f_op->read(&f, libtest::user_ptr<char>(addr), len, &pos);
    }
    device* dev() { return static_cast<misc_device*>(f.private_data)->this_device; }
};

device_attribute* attr_of(device* dev, const char* name)
{
    for (const attribute_group** g = dev->groups; g && *g; ++g)
        for (attribute** a = (*g)->attrs; *a; ++a)
            if (std::strcmp((*a)->name, name) == 0)
                return reinterpret_cast<device_attribute*>(*a);
    return nullptr;
}

class Hwrng : public libtest::user_memory {
protected:
    void SetUp() override
    {
        libtest::user_memory::SetUp();
        pool_inputs.clear();
        file = std::make_unique<hwrng_file>(FMODE_READ);
        ASSERT_EQ(file->open_result, 0);
        dev = file->dev();
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            hwrng_unregister(&(*it)->rng);
        file.reset();
        libtest::user_memory::TearDown();
    }
    // A source that lives as long as the fixture (sources still registered
    // are removed after the test's body has returned).
    test_source& make(const char* name, u16 quality) { return sources.emplace_back(name, quality); }
    int add(test_source& s)
    {
        int err = hwrng_register(&s.rng);
        if (err == 0)
            registered.push_back(&s);
        return err;
    }
    void remove(test_source& s)
    {
        hwrng_unregister(&s.rng);
        registered.erase(std::find(registered.begin(), registered.end(), &s));
    }
    std::string show(const char* name)
    {
        device_attribute* a = attr_of(dev, name);
        if (!a)
            return "missing";
        // sysfs hands show a page of its own.
    alignas(PAGE_SIZE) static char buf[PAGE_SIZE];
        ssize_t n = a->show(dev, a, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    ssize_t store(const char* name, const char* text)
    {
        device_attribute* a = attr_of(dev, name);
        return a->store(dev, a, text, std::strlen(text));
    }
    std::unique_ptr<hwrng_file> file;
    device* dev = nullptr;
    std::list<test_source> sources;
    std::vector<test_source*> registered;
};

TEST_F(Hwrng, WithoutSourcesTheDeviceAnswersNoSuchDevice)
{
    EXPECT_STREQ(dev_name(dev), "hw_random");
    EXPECT_EQ(file->read(BASE, 16), -ENODEV);
    EXPECT_EQ(show("rng_current"), "none\n");
    EXPECT_EQ(show("rng_available"), "\n");
    EXPECT_EQ(show("rng_selected"), "0\n");
    EXPECT_EQ(show("rng_quality"), "error -19");
    EXPECT_EQ(store("rng_quality", "100"), -ENODEV);
    // The files and their modes, in their order.
    const attribute_group* g = dev->groups[0];
    const char* names[] = {"rng_current", "rng_available", "rng_selected", "rng_quality"};
    const umode_t modes[] = {0644, 0444, 0444, 0644};
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(g->attrs[i], nullptr);
        EXPECT_STREQ(g->attrs[i]->name, names[i]);
        EXPECT_EQ(g->attrs[i]->mode, modes[i]);
    }
    EXPECT_EQ(g->attrs[4], nullptr);
}

TEST_F(Hwrng, OnlyReadOnlyOpensAreAccepted)
{
    EXPECT_EQ(hwrng_file(FMODE_READ | FMODE_WRITE).open_result, -EINVAL);
    EXPECT_EQ(hwrng_file(FMODE_WRITE).open_result, -EINVAL);
    EXPECT_EQ(hwrng_file(FMODE_READ).open_result, 0);
}

TEST_F(Hwrng, RegistrationChecksAndCapsQuality)
{
    test_source nameless(nullptr, 0);
    EXPECT_EQ(hwrng_register(&nameless.rng), -EINVAL);
    test_source no_read("no-read", 0);
    no_read.rng.read = nullptr;
    EXPECT_EQ(hwrng_register(&no_read.rng), -EINVAL);

    struct quality_case {
        const char* name;
        u16 asked;
        u16 kept;
    };
    const quality_case table[] = {{"q0", 0, 1024}, {"q2000", 2000, 1024}, {"q500", 500, 500}};
    std::vector<test_source*> added;
    for (const quality_case& c : table) {
        SCOPED_TRACE(c.name);
        added.push_back(&make(c.name, c.asked));
        ASSERT_EQ(add(*added.back()), 0);
        EXPECT_EQ(added.back()->rng.quality, c.kept);
    }
    test_source twin("q500", 10);
    EXPECT_EQ(hwrng_register(&twin.rng), -EEXIST);
    EXPECT_EQ(show("rng_available"), "q0 q2000 q500 \n");
    for (test_source* s : added)
        remove(*s);
}

TEST_F(Hwrng, FailedInitLeavesTheSourceUnregistered)
{
    test_source& s = make("broken", 100);
    s.init_result = -EIO;
    EXPECT_EQ(hwrng_register(&s.rng), -EIO);
    EXPECT_EQ(show("rng_available"), "\n");
    EXPECT_EQ(show("rng_current"), "none\n");
    // The name is free again.
    s.init_result = 0;
    ASSERT_EQ(add(s), 0);
    EXPECT_EQ(show("rng_current"), "broken\n");
}

TEST_F(Hwrng, BestQualityIsCurrentUnlessTheUserChose)
{
    test_source& a = make("a", 500);
    test_source& b = make("b", 500);
    test_source& c = make("c", 800);
    test_source& d = make("d", 900);
    ASSERT_EQ(add(a), 0);
    EXPECT_EQ(a.inits, 1);
    // Early randomness of the new current source, credited by its quality.
    ASSERT_FALSE(pool_inputs.empty());
    EXPECT_EQ(pool_inputs[0].len, 32u);
    EXPECT_EQ(pool_inputs[0].entropy, 32u * 8 * 500 / 1024);
    EXPECT_FALSE(pool_inputs[0].sleep_after);

    ASSERT_EQ(add(b), 0);
    EXPECT_EQ(show("rng_current"), "a\n");
    ASSERT_EQ(add(c), 0);
    EXPECT_EQ(show("rng_current"), "c\n");
    // The replaced source is cleaned up once nobody uses it.
    EXPECT_EQ(a.cleanups, 1);

    EXPECT_EQ(store("rng_current", "b\n"), 2);
    EXPECT_EQ(show("rng_current"), "b\n");
    EXPECT_EQ(show("rng_selected"), "1\n");
    ASSERT_EQ(add(d), 0);
    EXPECT_EQ(show("rng_current"), "b\n");

    // An unknown name changes nothing and still succeeds.
    EXPECT_EQ(store("rng_current", "nosuch"), 6);
    EXPECT_EQ(show("rng_current"), "b\n");
    EXPECT_EQ(show("rng_selected"), "1\n");

    // An empty write chooses the best again.
    EXPECT_EQ(store("rng_current", "\n"), 1);
    EXPECT_EQ(show("rng_current"), "d\n");
    EXPECT_EQ(show("rng_selected"), "0\n");

    // Removing the current source falls back to the best remaining one.
    remove(d);
    EXPECT_EQ(d.cleanups, 1);
    EXPECT_EQ(show("rng_current"), "c\n");
}

TEST_F(Hwrng, QualityWritesAreCheckedAndChooseAgain)
{
    test_source& a = make("a", 600);
    test_source& b = make("b", 400);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    EXPECT_EQ(show("rng_quality"), "600\n");
    EXPECT_EQ(store("rng_quality", "1025"), -EINVAL);
    EXPECT_EQ(store("rng_quality", "5"), -EINVAL);
    EXPECT_EQ(store("rng_quality", "x1"), -EINVAL);
    EXPECT_EQ(show("rng_quality"), "600\n");

    EXPECT_EQ(store("rng_current", "b"), 1);
    EXPECT_EQ(store("rng_quality", "0x20\n"), 5);
    // The user's choice is dropped: the best source is current again.
    EXPECT_EQ(show("rng_current"), "a\n");
    EXPECT_EQ(show("rng_selected"), "0\n");
    EXPECT_EQ(b.rng.quality, 0x20);
}

TEST_F(Hwrng, ReadsHandOutBufferedBytesFromTheEnd)
{
    test_source& s = make("counter", 1024);
    ASSERT_EQ(add(s), 0);
    s.next = 0;  // registration's early read took the first bytes

    ASSERT_EQ(file->read(BASE, 40), 40);
    std::string got = get(BASE, 40);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(u8(got[size_t(i)]), i) << i;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(u8(got[size_t(32 + i)]), 56 + i) << i;

    // The 24 bytes left are the next reader's, before the source is asked.
    ASSERT_EQ(file->read(BASE, 24), 24);
    got = get(BASE, 24);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(u8(got[size_t(i)]), 32 + i) << i;
    EXPECT_EQ(s.next, 64);

    // A fault in the user buffer ends the read; the bytes it took are gone
    // and the rest of that call's output stays buffered.
    EXPECT_EQ(file->read(END - 4, 8), -EFAULT);
    ASSERT_EQ(file->read(BASE, 24), 24);
    got = get(BASE, 24);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(u8(got[size_t(i)]), 64 + i) << i;
    EXPECT_EQ(s.next, 96);
}

TEST_F(Hwrng, NonBlockingReadWithoutDataTriesAgain)
{
    test_source& s = make("slow", 1024);
    s.empty_without_wait = true;
    ASSERT_EQ(add(s), 0);
    hwrng_file nb(FMODE_READ, O_NONBLOCK);
    ASSERT_EQ(nb.open_result, 0);
    EXPECT_EQ(nb.read(BASE, 8), -EAGAIN);
    // A blocking reader waits for the data (all of one call's output, so
    // that nothing stays buffered for the next test).
    EXPECT_EQ(file->read(BASE, 32), 32);
}

TEST_F(Hwrng, WordSourcesAreAskedWhetherDataIsPresent)
{
    struct word_source {
        hwrng rng{};
        bool present = false;
        static int data_present(hwrng* r, int) { return reinterpret_cast<word_source*>(r)->present; }
        static int data_read(hwrng*, u32* data)
        {
            *data = 0x11223344;
            return 4;
        }
    } w;
    w.rng.name = "word";
    w.rng.data_present = word_source::data_present;
    w.rng.data_read = word_source::data_read;
    ASSERT_EQ(hwrng_register(&w.rng), 0);
    hwrng_file nb(FMODE_READ, O_NONBLOCK);
    EXPECT_EQ(nb.read(BASE, 4), -EAGAIN);
    w.present = true;
    EXPECT_EQ(nb.read(BASE, 4), 4);
    u32 word;
    std::memcpy(&word, get(BASE, 4).data(), 4);
    EXPECT_EQ(word, 0x11223344u);
    hwrng_unregister(&w.rng);
}

TEST_F(Hwrng, FillThreadCarriesCreditBelowOneBit)
{
    test_source& s = make("weak", 1);
    ASSERT_EQ(add(s), 0);
    // Nine seconds of virtual time: the thread fills once a second.
    unsigned long until = jiffies + 9 * HZ;
    while (long(until - jiffies) > 0)
        schedule_timeout_uninterruptible(long(until - jiffies));
    std::vector<size_t> credits;
    for (const pool_input& in : pool_inputs)
        if (in.sleep_after)
            credits.push_back(in.entropy);
    ASSERT_GE(credits.size(), 6u);
    // 32 bytes at quality 1 are 256/1024 bit: the remainder grows to 768,
    // then stays there, so every later fill credits one bit.
    const size_t expected[] = {0, 0, 0, 1, 1, 1};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(credits[i], expected[i]) << i;

    // With the last source gone the thread stops feeding.
    remove(s);
    size_t fed = pool_inputs.size();
    until = jiffies + 3 * HZ;
    while (long(until - jiffies) > 0)
        schedule_timeout_uninterruptible(long(until - jiffies));
    EXPECT_EQ(pool_inputs.size(), fed);
}

TEST_F(Hwrng, ManagedSourceGoesWithItsDevice)
{
    device owner{};
    libtest::init_device(&owner, "rng-owner");
    test_source& s = make("managed", 700);
    ASSERT_EQ(devm_hwrng_register(&owner, &s.rng), 0);
    EXPECT_EQ(show("rng_current"), "managed\n");
    devres_release_all(&owner);
    EXPECT_EQ(show("rng_current"), "none\n");
    EXPECT_EQ(s.cleanups, 1);

    // Unregistered now through its record, and not again when the device goes.
    ASSERT_EQ(devm_hwrng_register(&owner, &s.rng), 0);
    devm_hwrng_unregister(&owner, &s.rng);
    EXPECT_EQ(show("rng_available"), "\n");
    EXPECT_EQ(s.cleanups, 2);
    devres_release_all(&owner);
    EXPECT_EQ(s.cleanups, 2);

    // A registration error is returned and leaves no record.
    test_source& twin = make("managed", 1);
    test_source& other = make("other", 1);
    ASSERT_EQ(add(other), 0);
    other.rng.name = "managed";
    EXPECT_EQ(devm_hwrng_register(&owner, &twin.rng), -EEXIST);
    other.rng.name = "other";
    devres_release_all(&owner);
    EXPECT_EQ(show("rng_available"), "other \n");
}

TEST_F(Hwrng, RemovalWakesAReaderSleepingInTheSource)
{
    test_source& s = make("sleepy", 1024);
    s.sleep_when_waiting = true;
    ASSERT_EQ(add(s), 0);

    struct remover {
        test_source* s;
        completion done;
        static int run(void* p)
        {
            auto* r = static_cast<remover*>(p);
            schedule_timeout_uninterruptible(5);
            hwrng_unregister(&r->s->rng);
            complete(&r->done);
            return 0;
        }
    } r{&s, {}};
    init_completion(&r.done);
    task_struct* t = kthread_create(remover::run, &r, "hwrng-remover");
    ASSERT_FALSE(IS_ERR(t));
    wake_up_process(t);

    unsigned long start = jiffies;
    EXPECT_EQ(file->read(BASE, 16), -ENODEV);
    EXPECT_LT(jiffies - start, static_cast<unsigned long>(HZ));
    wait_for_completion(&r.done);
    registered.clear();
    // Cleaned up once, after the reader let go.
    EXPECT_EQ(s.cleanups, 1);
    EXPECT_EQ(show("rng_current"), "none\n");
}

}  // namespace
