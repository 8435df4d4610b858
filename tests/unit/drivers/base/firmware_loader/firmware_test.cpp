// Firmware requests: files found along the search path (a tmpfs mounted
// at the directory the "firmware_class.path" parameter names, and the fixed
// directories), name checks, caller buffers and parts of files, shared
// loads, and the user-space fallback's files, keys and time-out, the time
// passing virtually.
#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/firmware.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/jiffies.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>
#include <orvek/task_work.h>
#include <orvek/umh.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "drivers/base/test_devices.h"
#include "fs/procfs_read.h"
#include "fw_loader.h"
#include "lib/sysfs_text.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

namespace {

// Creates or replaces a file whose directory must already exist. Truncation makes a repeated run
// start from the same contents.
void make_file(const std::string& name, const std::string& bytes)
{
    orvek::file* f = orvek::filp_open(name.c_str(), orvek::O_WRONLY | orvek::O_CREAT | orvek::O_TRUNC, 0644);
    ASSERT_FALSE(orvek::IS_ERR(f)) << name;
    orvek::loff_t pos = 0;
    if (!bytes.empty()) {
        EXPECT_EQ(orvek::kernel_write(f, bytes.data(), bytes.size(), &pos), ssize_t(bytes.size()));
    }
    orvek::fput(f);
    // The last reference of a kernel thread's file goes in its task work;
    // until then the file counts as open for writing.
    orvek::task_work_run();
}

// Builds the string from the size, since firmware data carries no terminator. It is a copy and
// remains valid after the firmware is released.
std::string blob(const orvek::firmware* fw) { return std::string(reinterpret_cast<const char*>(fw->data), fw->size); }

// Doubles as the mark that the one-time setup has completed.
orvek::device* fwdev;

class Firmware : public ::testing::Test {
protected:
    // The search path and the device are made once in the program, for
    // every run of the suite.
    static void SetUpTestSuite()
    {
        // A repeated suite would otherwise mount a second tmpfs over the first and register the
        // same device name twice.
        if (fwdev)
            return;
        // The user-space fallback depends on user-mode helpers being enabled, so this comes before
        // any request.
        orvek::usermodehelper_enable();
        // Parents come before children, as mkdir creates only the last component. Results are
        // ignored because some of these directories may exist already.
        for (const char* d : {"/fw", "/lib", "/lib/firmware", "/lib/firmware/updates", "/lib/firmware/tst"})
            orvek::init_mkdir(d, 0755);
        ASSERT_EQ(orvek::init_mount("tmpfs", "/fw", "tmpfs", 0, nullptr), 0);
        // Made after the mount, since a directory created earlier would be hidden beneath the
        // tmpfs.
        orvek::init_mkdir("/fw/tst", 0755);
        // A written parameter ends with a newline, which the search ignores.
        ASSERT_EQ(sysfs_text::write("/sys/module/firmware_class/parameters/path", "/fw\n"), 4);
        // Assigned last, so that a failed assertion above leaves the pointer null and the setup
        // unmarked.
        fwdev = test_devices::new_dev("fwdev");
    }
    void TearDown() override
    {
        // Nothing waits in the fallback after a test.
        EXPECT_TRUE(test_devices::eventually([] { return sysfs_text::list("/sys/class/firmware").find("/") == std::string::npos; }))
            << sysfs_text::list("/sys/class/firmware");
    }
};

TEST_F(Firmware, FoundInTheParameterDirectoryFirst)
{
    // The names are placed so that each step of the search order is seen: tst/a.bin is in the
    // parameter directory and the base, a2.bin in updates and the base, a3.bin in the base alone.
    // Different contents tell which copy was found.
    make_file("/fw/tst/a.bin", "from the parameter");
    make_file("/lib/firmware/updates/a2.bin", "from updates");
    make_file("/lib/firmware/a2.bin", "from the base");
    make_file("/lib/firmware/a3.bin", "only the base");
    make_file("/lib/firmware/tst/a.bin", "shadowed");

    struct {
        const char* name;
        const char* bytes;
    } cases[] = {{"tst/a.bin", "from the parameter"}, {"a2.bin", "from updates"}, {"a3.bin", "only the base"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const orvek::firmware* fw = nullptr;
        ASSERT_EQ(orvek::request_firmware(&fw, c.name, fwdev), 0);
        ASSERT_NE(fw, nullptr);
        EXPECT_EQ(blob(fw), c.bytes);
        orvek::release_firmware(fw);
    }
}

TEST_F(Firmware, NamesThatClimbOutAreRefused)
{
    make_file("/fw/tst/x..y", "two dots inside a name");
    // Only a path component that is exactly ".." is refused. "tst/x..y", "..tst" and "tst/..x"
    // pass the check, and the last two fail with -ENOENT merely because no such files exist. The
    // empty name is refused too, but for another reason.
    struct {
        const char* name;
        int ret;
    } cases[] = {
        {"..", -EINVAL},       {"../tst/x..y", -EINVAL}, {"tst/../tst/x..y", -EINVAL},
        {"tst/..", -EINVAL},   {"", -EINVAL},            {"tst/x..y", 0},
        {"..tst", -ENOENT},    {"tst/..x", -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        libtest::log_capture log;
        // Starts as a non-null junk value, so the null check below proves that a failed request
        // overwrites the caller's pointer.
        const orvek::firmware* fw = reinterpret_cast<const orvek::firmware*>(1);
        EXPECT_EQ(orvek::request_firmware_direct(&fw, c.name, fwdev), c.ret);
        bool refused = log.text().find(std::string("Firmware load for '") + c.name +
                                       "' refused, path contains '..' component") != std::string::npos;
        // The empty name also gives -EINVAL but without this message, hence the extra test for a
        // first character.
        EXPECT_EQ(refused, c.ret == -EINVAL && *c.name) << log.text();
        if (c.ret) {
            EXPECT_EQ(fw, nullptr);
        } else if (fw) {
            EXPECT_EQ(blob(fw), "two dots inside a name");
        }
        // Reached with null after each refused or missing name, which release_firmware accepts.
        orvek::release_firmware(fw);
    }
    const orvek::firmware* fw;
    EXPECT_EQ(orvek::request_firmware(&fw, nullptr, fwdev), -EINVAL);
    EXPECT_EQ(orvek::request_firmware(nullptr, "tst/x..y", fwdev), -EINVAL);
}

TEST_F(Firmware, DirectRequestNeitherFallsBackNorWarns)
{
    libtest::log_capture log;
    const orvek::firmware* fw;
    EXPECT_EQ(orvek::request_firmware_direct(&fw, "tst/missing.bin", fwdev), -ENOENT);
    EXPECT_EQ(fw, nullptr);
    // Forced fallback is on by default here, so an empty log shows that the direct call bypasses
    // it as well as the warning.
    EXPECT_EQ(log.text(), "");
}

TEST_F(Firmware, CallerBuffersAndParts)
{
    make_file("/fw/tst/ten.bin", "0123456789");
    char buf[16] = {};
    const orvek::firmware* fw;
    ASSERT_EQ(orvek::request_firmware_into_buf(&fw, "tst/ten.bin", fwdev, buf, sizeof buf), 0);
    // The data is read straight into the caller's buffer, and the size is the file's 10 bytes
    // rather than the buffer's 16.
    EXPECT_EQ(static_cast<const void*>(fw->data), buf);
    EXPECT_EQ(blob(fw), "0123456789");
    orvek::release_firmware(fw);
    // A caller's buffer of size 0 is still the caller's: the failed request
    // does not free it.
    char* empty = static_cast<char*>(orvek::kmalloc(8, orvek::GFP_KERNEL));
    {
        // Freeing this kmalloc'ed block through vfree would leave a message with that word in the
        // log, so its absence shows that the caller still owns the block.
        libtest::log_capture freed;
        EXPECT_LT(orvek::request_firmware_into_buf(&fw, "tst/ten.bin", fwdev, empty, 0), 0);
        EXPECT_EQ(freed.text().find("vfree"), std::string::npos) << freed.text();
    }
    orvek::kfree(empty);

    char part[4] = {};
    // Four bytes from offset 3 of "0123456789" give "3456".
    ASSERT_EQ(orvek::request_partial_firmware_into_buf(&fw, "tst/ten.bin", fwdev, part, sizeof part, 3), 0);
    EXPECT_EQ(blob(fw), "3456");
    orvek::release_firmware(fw);
    // The rest of the file is shorter than the buffer: accepted.
    ASSERT_EQ(orvek::request_partial_firmware_into_buf(&fw, "tst/ten.bin", fwdev, part, sizeof part, 8), 0);
    // From offset 8 only two bytes remain, and the reported size is 2, so the older bytes further
    // on in part don't show.
    EXPECT_EQ(blob(fw), "89");
    orvek::release_firmware(fw);
    // A part needs a buffer.
    EXPECT_EQ(orvek::request_partial_firmware_into_buf(&fw, "tst/ten.bin", fwdev, nullptr, 4, 0), -ENOMEM);
}

// A request run in a kernel thread of its own, for the fallback's waits.
struct pending_request {
    std::string name;
    void* buf = nullptr;
    size_t size = 0;
    // Set last by the thread, after the result and the times. Once a test sees it true it may read
    // the plain members without a lock.
    std::atomic<bool> finished{false};
    // No request returns 1, so a result never written can't be taken for success or an error code.
    int ret = 1;
    const orvek::firmware* fw = nullptr;
    unsigned long started = 0, ended = 0;

    // The thread keeps a pointer to this object, so it must neither move nor be destroyed before
    // the request has finished; tests wait for it before they return. The members are all
    // initialised before the body starts the thread.
    explicit pending_request(std::string n, void* b = nullptr, size_t s = 0) : name(std::move(n)), buf(b), size(s)
    {
        wq_boot::spawn([this] {
            started = orvek::jiffies;
            // A buffer selects the into-buffer call; without one the loader allocates the memory.
            ret = buf ? orvek::request_firmware_into_buf(&fw, name.c_str(), fwdev, buf, size)
                      : orvek::request_firmware(&fw, name.c_str(), fwdev);
            ended = orvek::jiffies;
            finished = true;
        });
    }
    // Only says whether the request ended in time; the outcome is in ret.
    bool wait() { return test_devices::eventually([this] { return finished.load(); }); }
};

TEST_F(Firmware, FallbackLoadsWhatUserSpaceWrites)
{
    // Opened before the request starts, because the messages checked below come from the other
    // thread and may be logged at once.
    libtest::log_capture log;
    pending_request req("tst/pushed.bin");
    // A sysfs name can't contain a slash, so the one in the firmware name appears as '!'.
    const std::string dir = "/sys/class/firmware/tst!pushed.bin";
    ASSERT_TRUE(test_devices::eventually([&] { return sysfs_text::exists(dir + "/loading"); })) << sysfs_text::list("/sys/class/firmware");
    EXPECT_NE(log.text().find("Direct firmware load for tst/pushed.bin failed with error -2"), std::string::npos);
    EXPECT_NE(log.text().find("Falling back to sysfs fallback for: tst/pushed.bin"), std::string::npos);

    std::string uevent = sysfs_text::read(dir + "/uevent");
    EXPECT_NE(uevent.find("FIRMWARE=tst/pushed.bin\n"), std::string::npos) << uevent;
    // The 60 is the default in the class's "timeout" file, and ASYNC is 0 because the requesting
    // thread itself waits.
    EXPECT_NE(uevent.find("TIMEOUT=60\n"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("ASYNC=0\n"), std::string::npos) << uevent;
    EXPECT_EQ(sysfs_text::read(dir + "/loading"), "0\n");

    std::string bytes(4000, 'x');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char('a' + i % 26);
    // The order matters: 1 opens the transfer, the data follows, and 0 closes it and wakes the
    // waiting request.
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "1"), 1);
    EXPECT_EQ(sysfs_text::read(dir + "/loading"), "1\n");
    EXPECT_EQ(sysfs_text::write(dir + "/data", bytes), ssize_t(bytes.size()));
    EXPECT_EQ(sysfs_text::read(dir + "/data").substr(0, 10), "abcdefghij");
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "0"), 1);

    ASSERT_TRUE(req.wait());
    ASSERT_EQ(req.ret, 0);
    EXPECT_EQ(blob(req.fw), bytes);
    orvek::release_firmware(req.fw);
}

TEST_F(Firmware, FallbackDataSpansPages)
{
    pending_request req("tst/paged.bin");
    const std::string dir = "/sys/class/firmware/tst!paged.bin";
    ASSERT_TRUE(test_devices::eventually([&] { return sysfs_text::exists(dir + "/loading"); }));
    // Written as a helper does, in pieces at growing offsets of an open file.
    orvek::fs_type* sysfs = orvek::get_fs_type("sysfs");
    // A private mount of sysfs lets the test hold one open file over several writes, with the
    // offset moving on between them.
    orvek::vfsmount* m = orvek::vfs_kern_mount(sysfs, 0, "sysfs", nullptr);
    // Gives back the reference that get_fs_type took; the mount no longer needs it.
    orvek::put_filesystem(sysfs);
    ASSERT_FALSE(orvek::IS_ERR(m));
    orvek::path root = {m, m->mnt_root};
    orvek::file* f = orvek::file_open_root(&root, "class/firmware/tst!paged.bin/data", orvek::O_WRONLY, 0);
    ASSERT_FALSE(orvek::IS_ERR(f));
    // With 4096-byte pages, 9000 bytes fill two pages and part of a third. The 3000-byte pieces
    // cross the boundaries: the second covers 3000 to 5999 and the third 6000 to 8999. As 23
    // doesn't divide 4096, a page stored in the wrong place would change the text.
    std::string bytes(9000, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char('a' + i % 23);
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "1"), 1);
    orvek::loff_t pos = 0;
    for (size_t at = 0; at < bytes.size(); at += 3000)
        ASSERT_EQ(orvek::kernel_write(f, bytes.data() + at, 3000, &pos), 3000);
    orvek::fput(f);
    // The final close is deferred to task work and has to run before the unmount, since an open
    // file keeps the mount in use.
    orvek::task_work_run();
    orvek::kern_unmount(m);
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "0"), 1);
    ASSERT_TRUE(req.wait());
    ASSERT_EQ(req.ret, 0);
    EXPECT_EQ(blob(req.fw), bytes);
    orvek::release_firmware(req.fw);
}

TEST_F(Firmware, UnexpectedLoadingValueAborts)
{
    pending_request req("tst/aborted.bin");
    const std::string dir = "/sys/class/firmware/tst!aborted.bin";
    ASSERT_TRUE(test_devices::eventually([&] { return sysfs_text::exists(dir + "/loading"); }));
    // Started once the fallback is waiting, so it leaves out the messages of the failed direct
    // load.
    libtest::log_capture log;
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "1"), 1);
    EXPECT_EQ(sysfs_text::write(dir + "/data", "partial"), 7);
    // The write itself succeeds and returns its length; the error goes to the request, which drops
    // the partial data and ends with -ENOENT.
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "2"), 1);
    EXPECT_NE(log.text().find("firmware_loading_store: unexpected value (2)"), std::string::npos) << log.text();
    ASSERT_TRUE(req.wait());
    EXPECT_EQ(req.ret, -ENOENT);
    EXPECT_EQ(req.fw, nullptr);
}

TEST_F(Firmware, FallbackTimesOutAfterSixtySeconds)
{
    pending_request req("tst/nobody.bin");
    // Makes sure the request has reached the fallback; after that nobody answers it.
    ASSERT_TRUE(test_devices::eventually([] { return sysfs_text::exists("/sys/class/firmware/tst!nobody.bin"); }));
    ASSERT_TRUE(test_devices::eventually([&] { return req.finished.load(); }, 70, 1000));
    EXPECT_EQ(req.ret, -ETIMEDOUT);
    // The lower bound shows the wait isn't cut short. An eighth of 60 is 7.5, so the wait may last
    // about 67.5 seconds, just below the 68 allowed.
    EXPECT_GE(req.ended - req.started, 60ul * orvek::HZ);
    // A long time-out ends within the timer wheel's slack of about an eighth.
    EXPECT_LT(req.ended - req.started, 68ul * orvek::HZ);
}

TEST_F(Firmware, TimeoutFileClampsNegativeValues)
{
    EXPECT_EQ(sysfs_text::read("/sys/class/firmware/timeout"), "60\n");
    // The write returns the two characters it consumed, although the value stored is 0 and not -5.
    EXPECT_EQ(sysfs_text::write("/sys/class/firmware/timeout", "-5"), 2);
    EXPECT_EQ(sysfs_text::read("/sys/class/firmware/timeout"), "0\n");
    EXPECT_EQ(sysfs_text::write("/sys/class/firmware/timeout", "2"), 1);
    pending_request req("tst/short.bin");
    ASSERT_TRUE(test_devices::eventually([&] { return req.finished.load(); }));
    EXPECT_EQ(req.ret, -ETIMEDOUT);
    // The short time-out applies to requests started after the write, and its slack is small
    // enough for a limit of one second.
    EXPECT_GE(req.ended - req.started, 2ul * orvek::HZ);
    EXPECT_LT(req.ended - req.started, 3ul * orvek::HZ);
    // The setting is shared by the whole class, and other tests expect 60, so it is put back.
    EXPECT_EQ(sysfs_text::write("/sys/class/firmware/timeout", "60"), 2);
}

TEST_F(Firmware, ConcurrentRequestsShareOneLoad)
{
    pending_request first("tst/shared.bin");
    const std::string dir = "/sys/class/firmware/tst!shared.bin";
    ASSERT_TRUE(test_devices::eventually([&] { return sysfs_text::exists(dir + "/loading"); }));
    pending_request second("tst/shared.bin");
    // Gives the second thread time to reach its wait; there is nothing in sysfs to poll for, as it
    // must create no entry.
    orvek::msleep(50);
    // The second waits on the first's record: no second device exists.
    std::string listing = sysfs_text::list("/sys/class/firmware");
    // Two entries: the single pending device and the "timeout" file.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "1"), 1);
    EXPECT_EQ(sysfs_text::write(dir + "/data", "shared bytes"), 12);
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "0"), 1);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    ASSERT_EQ(first.ret, 0);
    ASSERT_EQ(second.ret, 0);
    EXPECT_EQ(blob(first.fw), "shared bytes");
    // Both handles point at the same memory, so it was loaded once.
    EXPECT_EQ(first.fw->data, second.fw->data);
    orvek::release_firmware(first.fw);
    // Releasing the first handle must leave the data in place until the second is released too.
    EXPECT_EQ(blob(second.fw), "shared bytes");
    orvek::release_firmware(second.fw);
}

TEST_F(Firmware, IntoBufferFallbackRefusesBytesBeyondTheBuffer)
{
    char buf[8] = {};
    pending_request req("tst/small.bin", buf, sizeof buf);
    const std::string dir = "/sys/class/firmware/tst!small.bin";
    ASSERT_TRUE(test_devices::eventually([&] { return sysfs_text::exists(dir + "/loading"); }));
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "1"), 1);
    // Nine bytes don't fit in eight. The write is refused but the transfer stays open, so the next
    // one, exactly as long as the buffer, can still complete it.
    EXPECT_EQ(sysfs_text::write(dir + "/data", "123456789"), -ENOMEM);
    EXPECT_EQ(sysfs_text::write(dir + "/data", "12345678"), 8);
    EXPECT_EQ(sysfs_text::write(dir + "/loading", "0"), 1);
    ASSERT_TRUE(req.wait());
    ASSERT_EQ(req.ret, 0);
    // The fallback too writes to the caller's memory and not to a block of its own.
    EXPECT_EQ(static_cast<const void*>(req.fw->data), buf);
    EXPECT_EQ(blob(req.fw), "12345678");
    orvek::release_firmware(req.fw);
}

TEST_F(Firmware, ShutdownAbortsPendingFallbacks)
{
    pending_request req("tst/shutdown.bin");
    ASSERT_TRUE(test_devices::eventually([] { return sysfs_text::exists("/sys/class/firmware/tst!shutdown.bin/loading"); }));
    // Ends the wait at once, with the same result as an abort from user space instead of a
    // time-out.
    orvek::kill_pending_fw_fallback_reqs();
    ASSERT_TRUE(req.wait());
    EXPECT_EQ(req.ret, -ENOENT);
}

TEST_F(Firmware, SysctlSwitchesDecideTheFallback)
{
    // Reading through /proc checks that the switches are exported under these names, with forcing
    // on and ignoring off.
    orvek::vfsmount* proc = procfs_read::mount();
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(procfs_read::read_file(proc, "sys/kernel/firmware_config/force_sysfs_fallback"), "1\n");
    EXPECT_EQ(procfs_read::read_file(proc, "sys/kernel/firmware_config/ignore_sysfs_fallback"), "0\n");
    orvek::kern_unmount(proc);

    // Not forced: only a request that asks for the fallback gets it.
    orvek::fw_force_sysfs_fallback = 0;
    {
        libtest::log_capture log;
        const orvek::firmware* fw;
        EXPECT_EQ(orvek::request_firmware(&fw, "tst/unforced.bin", fwdev), -ENOENT);
        EXPECT_EQ(log.text().find("Falling back"), std::string::npos) << log.text();
    }
    // The fallback tests rely on this being 1, so it is restored.
    orvek::fw_force_sysfs_fallback = 1;
}

TEST_F(Firmware, IgnoredFallbackFailsAtOnce)
{
    // Forcing stays on, as the last check confirms, so the immediate failure shows that ignoring
    // takes precedence.
    orvek::fw_ignore_sysfs_fallback = 1;
    libtest::log_capture log;
    const orvek::firmware* fw;
    EXPECT_EQ(orvek::firmware_request_nowarn(&fw, "tst/none.bin", fwdev), -ENOENT);
    // The nowarn variant also leaves out the message about the failed direct load.
    EXPECT_EQ(log.text().find("Direct firmware load"), std::string::npos);
    orvek::fw_ignore_sysfs_fallback = 0;
    EXPECT_EQ(orvek::fw_force_sysfs_fallback, 1u);
}

TEST_F(Firmware, NowaitRequestCallsBackFromTheWorkqueue)
{
    make_file("/fw/tst/async.bin", "async bytes");
    // Lives on the test's stack and is reached from the callback through a plain pointer, so the
    // test must not return before the callback is done with it.
    struct result {
        orvek::completion done;
        std::string bytes;
        bool got = false;
    } r;
    // Must come before the request, since the callback may run before request_firmware_nowait
    // returns.
    orvek::init_completion(&r.done);
    ASSERT_EQ(orvek::request_firmware_nowait(nullptr, true, "tst/async.bin", fwdev, orvek::GFP_KERNEL, &r,
                                             [](const orvek::firmware* fw, void* ctx) {
                                                 auto* res = static_cast<result*>(ctx);
                                                 // A failed load is reported by a null firmware;
                                                 // there is no error code.
                                                 res->got = fw != nullptr;
                                                 if (fw)
                                                     res->bytes = blob(fw);
                                                 // The callback owns the firmware, so the bytes are
                                                 // copied out before this.
                                                 orvek::release_firmware(fw);
                                                 // Has to be the last use of res: once woken, the
                                                 // test may return and take the structure with it.
                                                 orvek::complete(&res->done);
                                             }),
              0);
    orvek::wait_for_completion(&r.done);
    EXPECT_TRUE(r.got);
    EXPECT_EQ(r.bytes, "async bytes");
}

}  // namespace
