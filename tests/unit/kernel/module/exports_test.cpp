// A module bound through the kernel's export table: calls and data of the
// memory manager, the VFS, tasks, locking, work queues, notifiers, the block
// layer, the serial core, networking, crypto, regulators and the pseudo file
// systems (GPL-only) reach the kernel's own definitions, and a call exported
// in namespace SERIAL_8250_PCI binds only for a module that imports it.
#include <orvek/arp.h>
#include <orvek/atomic64.h>
#include <orvek/blk-mq.h>
#include <orvek/completion.h>
#include <orvek/crypto/ahash.h>
#include <orvek/dcache.h>
#include <orvek/debugfs.h>
#include <orvek/fs.h>
#include <orvek/kthread.h>
#include <orvek/notifier.h>
#include <orvek/pagemap.h>
#include <orvek/regulator_driver.h>
#include <orvek/rtnetlink.h>
#include <orvek/rwsem.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/sysfs.h>
#include <orvek/udp.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "module_support.h"

namespace exports_test {

using modtest::event;

struct Exports : ::testing::Test {
    void SetUp() override { modtest::events.clear(); }
    libtest::log_capture log;
};

int at(const void* p) { return int(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
int fn(F* f)
{
    return int(reinterpret_cast<uintptr_t>(f));
}

TEST_F(Exports, AModuleBindsCallsAndDataOfEverySubsystemToTheKernelsOwn)
{
    ASSERT_EQ(modtest::init_module(MODFIX(modexports_import)), 0) << log.text();
    auto ev = [](const char* what, int value) { return event{"modexports", what, value}; };
    std::vector<event> bound{
                  ev("folio_unlock", fn(&orvek::folio_unlock)),
                  ev("d_make_root", fn(&orvek::d_make_root)),
                  ev("kthread_should_stop", fn(&orvek::kthread_should_stop)),
                  ev("complete", fn(&orvek::complete)),
                  ev("down_read", fn(&orvek::down_read)),
                  ev("queue_work_on", fn(&orvek::queue_work_on)),
                  ev("blocking_notifier_chain_register", fn(&orvek::blocking_notifier_chain_register)),
                  ev("blk_mq_start_request", fn(&orvek::blk_mq_start_request)),
                  ev("uart_register_driver", fn(&orvek::uart_register_driver)),
                  ev("rtnl_is_locked", fn(&orvek::rtnl_is_locked)),
                  ev("crypto_alloc_shash", fn(&orvek::crypto_alloc_shash)),
                  ev("regulator_list_voltage_linear", fn(&orvek::regulator_list_voltage_linear)),
                  ev("generic_atomic64_add", fn(&orvek::generic_atomic64_add)),
                  ev("system_wq", at(&orvek::system_wq)),
                  ev("init_user_ns", at(&orvek::init_user_ns)),
                  ev("udp_table", at(&orvek::udp_table)),
                  ev("arp_tbl", at(&orvek::arp_tbl)),
                  ev("sysfs_create_group", fn(&orvek::sysfs_create_group)),
                  ev("debugfs_create_dir", fn(&orvek::debugfs_create_dir)),
                  ev("touch_atime_update", fn(&orvek::touch_atime_update)),
                  ev("sysctl_vfs_cache_pressure", at(&orvek::sysctl_vfs_cache_pressure)),
                  ev("serial8250_pci_setup_port", fn(&orvek::serial8250_pci_setup_port)),
    };
    EXPECT_EQ(modtest::events, bound);
    // The kernel is no module: binding it takes no reference, so the module
    // leaves with nothing held.
    char refcnt[8];
    orvek::ssize_t n = orvek::sysfs_read_file("/sys/module/modexports_import/refcnt", refcnt, sizeof refcnt);
    EXPECT_EQ(std::string(refcnt, size_t(n > 0 ? n : 0)), "0\n");
    EXPECT_EQ(modtest::delete_module("modexports_import"), 0);
    EXPECT_EQ(orvek::find_module("modexports_import"), nullptr);
}

TEST_F(Exports, TheSerial8250PciCallBindsOnlyForAModuleImportingItsNamespace)
{
    EXPECT_EQ(modtest::init_module(MODFIX(modexports)), -EINVAL);
    EXPECT_NE(log.text().find("modexports: module uses symbol (serial8250_pci_setup_port) from namespace "
                              "SERIAL_8250_PCI, but does not import it."),
              std::string::npos)
        << log.text();
    // Only that symbol failed, and the module never ran.
    std::string text = log.text();
    EXPECT_NE(text.find("modexports: Unknown symbol serial8250_pci_setup_port (err -22)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown symbol"), text.rfind("Unknown symbol")) << text;
    EXPECT_TRUE(modtest::events.empty());
    EXPECT_EQ(orvek::find_module("modexports"), nullptr);
}

}  // namespace exports_test
