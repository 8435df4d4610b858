// The loader tests' program: the board boots through its initcalls, a 100
// Hz tick runs, user pages are mapped for PID 1 and every test runs as PID
// 1. The functions the test modules call are exported here.
#include <orvek/arch/pgtable.h>
#include <orvek/arch/time.h>
#include <orvek/export.h>
#include <orvek/host/platform.h>
#include <orvek/init_syscalls.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "module_support.h"

namespace modtest {

// ---- What the modules call ---------------------------------------------------

void modtest_event(const char* module, const char* what, int value) { events.push_back({module, what, value}); }

// Called from a module's init function. The blocked counter covers the time spent inside, so
// another thread can see that an init has got this far. With block_release null it returns
// block_result at once.
int modtest_block(const char* module)
{
    ++blocked;
    if (block_release)
        orvek::wait_for_completion(block_release);
    --blocked;
    return block_result;
}

int modtest_ns_value() { return 5; }

EXPORT_SYMBOL(modtest_event);
EXPORT_SYMBOL_GPL(modtest_block);
// Binding this one requires the module to import CRYPTO_INTERNAL, which is what separates modns
// from modns_import.
EXPORT_SYMBOL_NS(modtest_ns_value, CRYPTO_INTERNAL);

// ---- Loads, unloads and files ---------------------------------------------------

long init_module(const std::vector<char>& img, const std::string& args)
{
    // The argument text goes right behind the image, at the next multiple of 16: for an image of
    // 100 bytes, (100 + 15) & ~15 is 112. The check below keeps both, with the terminator, inside
    // the 64 mapped pages.
    unsigned long args_at = UBASE + ((img.size() + 15) & ~15ul);
    EXPECT_LT(args_at + args.size() + 1, UBASE + UPAGES * 4096);
    EXPECT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(UBASE), img.data(), img.size()), 0u);
    EXPECT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(args_at), args.c_str(), args.size() + 1), 0u);
    return orvek::__do_sys_init_module(reinterpret_cast<void __user*>(UBASE), img.size(),
                                       reinterpret_cast<const char __user*>(args_at));
}

// The name is written to the same address as a module image, so user memory holds an argument only
// until the next call. The extra byte copies the terminator.
long delete_module(const std::string& name)
{
    EXPECT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(UBASE), name.c_str(), name.size() + 1), 0u);
    return orvek::__do_sys_delete_module(reinterpret_cast<const char __user*>(UBASE), 0);
}

// A file that can't be opened gives text such as "error -2". Reading goes on in pieces of 512
// bytes, with pos carrying the offset, until a read returns 0 or an error; what was read up to
// then is returned.
std::string read_file(const std::string& path)
{
    orvek::file* f = orvek::filp_open(path.c_str(), orvek::O_RDONLY, 0);
    if (orvek::IS_ERR(f))
        return "error " + std::to_string(orvek::PTR_ERR(f));
    std::string out;
    char buf[512];
    orvek::loff_t pos = 0;
    for (;;) {
        orvek::ssize_t n = orvek::kernel_read(f, buf, sizeof buf, &pos);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    orvek::fput(f);
    return out;
}

std::string proc_modules_line(const std::string& name)
{
    std::string all = read_file("/proc/modules");
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // The space after the name is part of the comparison, so asking for "modns" doesn't find
        // the line of "modns_import".
        if (line.compare(0, name.size() + 1, name + " ") == 0)
            return line;
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return "";
}

void set_privileged(bool privileged)
{
    orvek::cred* c = orvek::prepare_creds();
    ASSERT_NE(c, nullptr);
    c->cap_effective = privileged ? orvek::CAP_FULL_SET : 0;
    c->cap_permitted = c->cap_effective;
    orvek::commit_creds(c);
}

// The completion must be ready before the spawn, since the new thread may finish at once. The
// lambda holds this, so the object has to stay in place until wait() returns; for the same reason
// complete() is the lambda's last step.
thread::thread(std::function<void()> b) : body(std::move(b))
{
    orvek::init_completion(&done);
    task = wq_boot::spawn([this] {
        orvek::current->thread.page_dir = user_pgdir;
        body();
        orvek::current->thread.page_dir = 0;
        orvek::complete(&done);
    });
}

void thread::wait()
{
    orvek::wait_for_completion(&done);
    run_tasks();
}

// Sleeps until a fixed deadline in pieces of at most 50 ticks, so 120 becomes 50, 50 and 20 if
// each wakes on time. The signed difference stays right when jiffies wraps. Queued work runs
// afterwards even when n is 0.
void sleep_ticks(long n)
{
    unsigned long until = orvek::jiffies + (unsigned long)n;
    for (long left = n; left > 0; left = long(until - orvek::jiffies))
        orvek::schedule_timeout_uninterruptible(left < 50 ? left : 50);
    run_tasks();
}

}  // namespace modtest

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    // Stays 1 if mapping the user pages or mounting /proc fails, so an early return from the setup
    // is reported as a failed run.
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        modtest::user_pgdir = orvek::host_pgdir_alloc();
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        if (orvek::host_user_map(modtest::user_pgdir, modtest::UBASE, modtest::UPAGES * 4096, USER_RW))
            return;
        // The user pages must be in place before the tests start, as the system call helpers copy
        // their arguments there.
        orvek::current->thread.page_dir = modtest::user_pgdir;
        orvek::init_mkdir("/proc", 0555);
        if (orvek::init_mount("proc", "/proc", "proc", 0, nullptr))
            return;
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
