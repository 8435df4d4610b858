// The first user program: rest_init starting PID 1, kernel_init's order of
// candidates, its messages and its fatal ends. Tasks and program starts are
// the test's own: the new task's function runs when the boot task goes idle,
// and each path's exec result is scripted.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <orvek/async.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/radix-tree.h>
#include <orvek/start.h>
#include <orvek/smpboot.h>
#include <orvek/fs.h>
#include <orvek/pid.h>
#include <orvek/workqueue.h>

#include "lib/anon_inode_support.h"

namespace {

std::map<std::string, int> exec_results;  // path -> result; missing: -ENOENT
bool initramfs_has_init;
int (*pid1_fn)(void*);

}  // namespace


// Task creation is wrapped at link time: the stand-ins record PID 1's
// function instead of starting a task.
extern "C" int __wrap__ZN5orvek16user_mode_threadEPFiPvES0_m(int (*fn)(void*), void*, unsigned long flags)
{
    if (flags != 0x200)
        std::abort();
    pid1_fn = fn;
    return 1;
}
extern "C" int __wrap__ZN5orvek13kernel_threadEPFiPvES0_PKcm(int (*)(void*), void*, const char*, unsigned long flags)
{
    return flags == 0x600 ? 2 : -22;
}
extern "C" orvek::task_struct* __wrap__ZN5orvek19find_task_by_pid_nsEiPNS_13pid_namespaceE(int, orvek::pid_namespace*)
{
    return nullptr;
}
// Per-CPU threads (ksoftirqd) are stand-ins too: they are never created.
extern "C" int __wrap__ZN5orvek30smpboot_register_percpu_threadEPNS_18smp_hotplug_threadE(orvek::smp_hotplug_thread*)
{
    return 0;
}

// Workers would be kernel threads: the workqueues keep their early stage.
extern "C" void __wrap__ZN5orvek14workqueue_initEv() {}
// So would the RCU Tasks Trace grace-period thread.
extern "C" void __wrap__ZN5orvek22rcu_init_tasks_genericEv() {}
// And the compaction thread of node 0.
extern "C" int __wrap__ZN5orvek13kcompactd_runEi(int) { return 0; }
// And the reclaim thread of node 0; any other kernel thread cannot be made
// (the OOM reaper starts without one).
extern "C" void __wrap__ZN5orvek10kswapd_runEi(int) {}
extern "C" orvek::task_struct* __wrap__ZN5orvek22kthread_create_on_nodeEPFiPvES0_iPKcz(int (*)(void*), void*, int,
                                                                                     const char*, ...)
{
    return static_cast<orvek::task_struct*>(orvek::ERR_PTR(-12));
}

// The initcall levels need a started kernel (caches, file systems), which
// this test never has.
extern "C" void __wrap__ZN5orvek12do_initcallsEv() {}
// The initramfs's /init exists as the test says.
extern "C" int __wrap__ZN5orvek12init_eaccessEPKc(const char*) { return initramfs_has_init ? 0 : -2; }

// The root mount is the test's own.
extern "C" void __wrap__ZN5orvek17prepare_namespaceEv() { std::fprintf(stderr, "root mounted\n"); }
// No asynchronous call runs (there are no workers), so there is no unpacking
// of the initramfs to wait for.
extern "C" orvek::async_cookie_t __wrap__ZN5orvek26async_schedule_node_domainEPFvPvyES0_iPNS_12async_domainE(
    orvek::async_func_t, void*, int, orvek::async_domain*)
{
    return 1;
}
extern "C" void __wrap__ZN5orvek18wait_for_initramfsEv() {}

// The stand-in tasks never run through the scheduler.
extern "C" void __wrap__ZN5orvek25schedule_preempt_disabledEv() {}

// The boot task goes idle: PID 1 runs, and its result ends the process.
extern "C" void __wrap__ZN5orvek17cpu_startup_entryEi(int)
{
    using namespace orvek;
    int ret = pid1_fn(nullptr);
    std::fprintf(stderr, "kernel_init returned %d\n", ret);
    std::exit(0);
}

// The program loader of these tests (wrapping the kernel's exec).
extern "C" int __wrap__ZN5orvek13kernel_execveEPKcPKS1_S3_(const char* filename, const char* const*,
                                                            const char* const*);
extern "C" int __wrap__ZN5orvek13kernel_execveEPKcPKS1_S3_(const char* filename, const char* const*,
                                                            const char* const*)
{
    auto it = exec_results.find(filename);
    return it == exec_results.end() ? -2 : it->second;
}

namespace {

// PID 1's whole run over the given results; never returns.
[[noreturn]] void boot_to_init(std::map<std::string, int> results, bool has_init = false,
                               const char* requested = nullptr)
{
    exec_results = std::move(results);
    initramfs_has_init = has_init;
    orvek::requested_init_path = const_cast<char*>(requested);
    // start_kernel's steps before PID 1 that kernel_init relies on: the
    // initcalls make files on internal mounts, so the VFS caches with them.
    orvek::radix_tree_init();
    orvek::workqueue_init_early();
    orvek::wait_bit_init();
    orvek::vfs_caches_init_early();
    anon_test::ensure_anon_vfs_caches();
    orvek::rest_init();
}

TEST(FirstProgramDeathTest, CandidatesInOrderAfterTheRootMount)
{
    // No /init in the initramfs: the root is mounted; /sbin/init exists but
    // fails, /etc/init is missing (silent), /bin/init runs.
    EXPECT_EXIT(boot_to_init({{"/sbin/init", -8}, {"/bin/init", 0}}), ::testing::ExitedWithCode(0),
                "root mounted\n(.|\n)*Run /sbin/init as init process\n"
                "Starting init: /sbin/init exists but couldn't execute it \\(error -8\\)\n"
                "Run /etc/init as init process\nRun /bin/init as init process\nkernel_init returned 0");
}

TEST(FirstProgramDeathTest, InitramfsInitRunsWithoutMountingTheRoot)
{
    EXPECT_EXIT(boot_to_init({{"/init", 0}}, true), ::testing::ExitedWithCode(0),
                "^(.|\n)*Run /init as init process\nkernel_init returned 0");
}

TEST(FirstProgramDeathTest, FailingInitramfsInitIsReportedAndTheSearchGoesOn)
{
    EXPECT_EXIT(boot_to_init({{"/init", -13}, {"/bin/sh", 0}}, true), ::testing::ExitedWithCode(0),
                "Failed to execute /init \\(error -13\\)(.|\n)*Run /bin/sh as init process\nkernel_init returned 0");
}

TEST(FirstProgramDeathTest, RequestedInitThatFailsIsFatal)
{
    EXPECT_DEATH(boot_to_init({{"/sbin/init", 0}}, false, "/bin/foo"), "Requested init /bin/foo failed \\(error -2\\)\\.");
}

TEST(FirstProgramDeathTest, NoWorkingInitIsFatal)
{
    EXPECT_DEATH(boot_to_init({}), "No working init found.  Try passing init= option to kernel.");
}

TEST(FirstProgramDeathTest, ConsoleWarningAndMemoryProtectionOff)
{
    orvek::ro_protection_enabled = false;
    EXPECT_EXIT(boot_to_init({{"/sbin/init", 0}}), ::testing::ExitedWithCode(0),
                "Warning: unable to open an initial console.\n(.|\n)*Kernel memory protection disabled.");
    orvek::ro_protection_enabled = true;
}

}  // namespace
