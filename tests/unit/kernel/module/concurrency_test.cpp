// Loads that meet: a load that needs a module still running its init
// waits for it (or gives up after 30 s), a second load of a loading module
// waits and gets EEXIST, two finit_module calls on one file share one load,
// the blacklist, and module requests (their program, arguments and
// environment, the 50 slots and the 5 s wait for one).
#include <orvek/fdtable.h>
#include <orvek/kmod.h>
#include <orvek/moduleparam.h>
#include <orvek/sched/task.h>

#include "module_support.h"

// The helper's exec (wrapping the kernel's): a module loader that records
// its arguments and waits until the test releases it; any other path is
// missing.
extern "C" int __wrap__ZN5orvek13kernel_execveEPKcPKS1_S3_(const char* filename, const char* const* argv,
                                                            const char* const* envp);
extern "C" int __wrap__ZN5orvek13kernel_execveEPKcPKS1_S3_(const char* filename, const char* const* argv,
                                                            const char* const* envp)
{
    using namespace orvek;
    if (std::strcmp(filename, "/sbin/modprobe"))
        return -ENOENT;
    {
        // Gone before do_exit, which does not return.
        std::string args;
        for (const char* const* a = argv; *a; ++a)
            args += std::string(*a) + " ";
        for (const char* const* e = envp; *e; ++e)
            args += std::string(*e) + " ";
        modtest::modprobe_runs.push_back(std::move(args));
    }
    if (modtest::modprobe_release)
        wait_for_completion(modtest::modprobe_release);
    do_exit(0);
}

namespace {

struct Concurrency : ::testing::Test {
    void SetUp() override
    {
        modtest::events.clear();
        orvek::init_completion(&release);
        modtest::block_release = &release;
        modtest::block_result = 0;
    }
    void TearDown() override
    {
        orvek::complete_all(&release);
        modtest::sleep_ticks(2);
        modtest::block_release = nullptr;
    }
    void wait_blocked()
    {
        for (int i = 0; i < 100 && !modtest::blocked; ++i)
            modtest::sleep_ticks(1);
        ASSERT_EQ(modtest::blocked, 1);
    }
    orvek::completion release;
    libtest::log_capture log;
};

TEST_F(Concurrency, ALoadNeedingAModuleInItsInitWaitsForItAndThenBinds)
{
    long slow = 1, user = 1;
    modtest::thread a([&] { slow = modtest::init_module(MODFIX(modslow)); });
    wait_blocked();
    EXPECT_NE(modtest::proc_modules_line("modslow").find(" Loading "), std::string::npos)
        << modtest::proc_modules_line("modslow");
    modtest::thread b([&] { user = modtest::init_module(MODFIX(modslowuser)); });
    modtest::sleep_ticks(100);
    EXPECT_TRUE(modtest::events.empty()) << "the user waits";
    EXPECT_EQ(user, 1);
    orvek::complete_all(&release);
    a.wait();
    b.wait();
    EXPECT_EQ(slow, 0);
    EXPECT_EQ(user, 0) << log.text();
    EXPECT_EQ(modtest::events, (std::vector<modtest::event>{{"modslowuser", "init", 42}}));
    EXPECT_EQ(modtest::delete_module("modslowuser"), 0);
    EXPECT_EQ(modtest::delete_module("modslow"), 0);
}

TEST_F(Concurrency, TheWaitForAnInitialisingOwnerEndsAfterThirtySeconds)
{
    long slow = 1, user = 1;
    modtest::thread a([&] { slow = modtest::init_module(MODFIX(modslow)); });
    wait_blocked();
    unsigned long start = orvek::jiffies;
    modtest::thread b([&] { user = modtest::init_module(MODFIX(modslowuser)); });
    b.wait();
    EXPECT_GE(long(orvek::jiffies - start), 30 * orvek::HZ);
    EXPECT_EQ(user, -EBUSY);
    EXPECT_NE(log.text().find("modslowuser: gave up waiting for init of module modslow."), std::string::npos)
        << log.text();
    orvek::complete_all(&release);
    a.wait();
    EXPECT_EQ(slow, 0);
    EXPECT_EQ(modtest::delete_module("modslow"), 0);
}

TEST_F(Concurrency, ASecondLoadOfALoadingModuleWaitsAndGetsEexist)
{
    long first = 1, second = 1;
    modtest::thread a([&] { first = modtest::init_module(MODFIX(modslow)); });
    wait_blocked();
    modtest::thread b([&] { second = modtest::init_module(MODFIX(modslow)); });
    modtest::sleep_ticks(50);
    EXPECT_EQ(second, 1) << "waits while the first is loading";
    orvek::complete_all(&release);
    a.wait();
    b.wait();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -EEXIST);
    EXPECT_EQ(modtest::delete_module("modslow"), 0);
}

// finit_module on a file of the root file system, from a thread with the
// file in its table.
long finit_file(const char* path, int flags = 0)
{
    orvek::file* f = orvek::filp_open(path, orvek::O_RDONLY, 0);
    if (orvek::IS_ERR(f))
        return orvek::PTR_ERR(f);
    int fd = orvek::get_unused_fd_flags(0);
    if (fd < 0) {
        orvek::fput(f);
        return fd;
    }
    orvek::fd_install(unsigned(fd), f);
    char empty[] = "";
    unsigned long args = modtest::UBASE + modtest::UPAGES * 4096 - 16;
    EXPECT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(args), empty, 1), 0u);
    long ret = orvek::__do_sys_finit_module(fd, reinterpret_cast<const char __user*>(args), flags);
    orvek::close_fd(unsigned(fd));
    return ret;
}

void write_file(const char* path, const std::vector<char>& bytes)
{
    orvek::file* f = orvek::filp_open(path, orvek::O_WRONLY | orvek::O_CREAT | orvek::O_TRUNC, 0644);
    ASSERT_FALSE(orvek::IS_ERR(f)) << orvek::PTR_ERR(f);
    orvek::loff_t pos = 0;
    EXPECT_EQ(orvek::kernel_write(f, bytes.data(), bytes.size(), &pos), orvek::ssize_t(bytes.size()));
    orvek::__fput_sync(f);  // no writer left when the loads read it
}

TEST_F(Concurrency, TwoFinitCallsOnOneFileShareOneLoad)
{
    write_file("/modslow.ko", MODFIX(modslow));
    long first = 1, second = 1;
    modtest::thread a([&] { first = finit_file("/modslow.ko"); });
    wait_blocked();
    modtest::thread b([&] { second = finit_file("/modslow.ko"); });
    modtest::sleep_ticks(20);
    EXPECT_EQ(modtest::blocked, 1) << "one init runs";
    EXPECT_EQ(second, 1);
    orvek::complete_all(&release);
    a.wait();
    b.wait();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0) << "the waiter takes the loader's result";
    modtest::thread c([&] { first = finit_file("/modslow.ko"); });
    c.wait();
    EXPECT_EQ(first, -EEXIST) << "a later call loads again";
    EXPECT_EQ(modtest::delete_module("modslow"), 0);
}

TEST_F(Concurrency, FinitFlags)
{
    write_file("/moda.ko", MODFIX(moda));
    long r8 = 0, r4 = 0, rbad = 0;
    modtest::thread a([&] {
        r8 = orvek::__do_sys_finit_module(-1, nullptr, 8);
        r4 = finit_file("/moda.ko", 4);
        rbad = orvek::__do_sys_finit_module(1000, nullptr, 0);
    });
    a.wait();
    EXPECT_EQ(r8, -EINVAL) << "bad flags before the descriptor";
    EXPECT_EQ(r4, -EOPNOTSUPP);
    EXPECT_EQ(rbad, -EBADF);
}

// The "module_blacklist" boot parameter, set as the command line would.
void set_blacklist(const char* value)
{
    for (const orvek::kernel_param* p = orvek::__start___param; p < orvek::__stop___param; ++p)
        if (!std::strcmp(p->name, "module_blacklist")) {
            ASSERT_EQ(p->ops->set(value, p), 0);
            return;
        }
    FAIL() << "no module_blacklist parameter";
}

TEST_F(Concurrency, ABlacklistedNameIsRefusedAndOnlyAWholeName)
{
    set_blacklist("foo,moda");
    EXPECT_EQ(modtest::init_module(MODFIX(moda)), -EPERM);
    EXPECT_NE(log.text().find("Module moda is blacklisted"), std::string::npos);
    set_blacklist("mod");
    ASSERT_EQ(modtest::init_module(MODFIX(moda)), 0);
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    set_blacklist("");
}

TEST_F(Concurrency, ModuleRequestsRunTheLoaderWithTheNameAndAFixedEnvironment)
{
    modtest::modprobe_runs.clear();
    modtest::modprobe_release = nullptr;
    EXPECT_EQ(orvek::request_module("char-major-%d-%d", 240, 0), 0);
    ASSERT_EQ(modtest::modprobe_runs.size(), 1u);
    EXPECT_EQ(modtest::modprobe_runs[0], "/sbin/modprobe -q -- char-major-240-0 HOME=/ TERM=orvek "
                                         "PATH=/sbin:/usr/sbin:/bin:/usr/bin ");
    EXPECT_EQ(orvek::request_module("%s", std::string(60, 'x').c_str()), -ENAMETOOLONG);
    char saved = orvek::modprobe_command[0];
    orvek::modprobe_command[0] = '\0';
    EXPECT_EQ(orvek::request_module("fs-foo"), -ENOENT);
    orvek::modprobe_command[0] = saved;
    EXPECT_EQ(modtest::modprobe_runs.size(), 1u);
}

TEST_F(Concurrency, TheFiftyFirstRequestWaitsFiveSecondsAndFails)
{
    orvek::completion go;
    orvek::init_completion(&go);
    modtest::modprobe_runs.clear();
    modtest::modprobe_release = &go;
    std::vector<std::unique_ptr<modtest::thread>> threads;
    std::vector<long> results(50, 1);
    for (int i = 0; i < 50; ++i)
        threads.push_back(std::make_unique<modtest::thread>(
            [&results, i] { results[size_t(i)] = orvek::__request_module(true, "busy-%d", i); }));
    for (int i = 0; i < 100 && modtest::modprobe_runs.size() < 50; ++i)
        modtest::sleep_ticks(1);
    ASSERT_EQ(modtest::modprobe_runs.size(), 50u);
    unsigned long start = orvek::jiffies;
    EXPECT_EQ(orvek::__request_module(true, "one-more"), -ETIME);
    EXPECT_GE(long(orvek::jiffies - start), 5 * orvek::HZ);
    EXPECT_NE(log.text().find("request_module: modprobe one-more cannot be processed, kmod busy with 50 threads "
                              "for more than 5 seconds now"),
              std::string::npos)
        << log.text();
    orvek::complete_all(&go);
    for (auto& t : threads)
        t->wait();
    for (long r : results)
        EXPECT_EQ(r, 0);
    modtest::modprobe_release = nullptr;
    EXPECT_EQ(orvek::__request_module(true, "after"), 0) << "the slots are free again";
}

}  // namespace
