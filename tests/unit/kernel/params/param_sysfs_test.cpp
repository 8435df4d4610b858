// Parameters in /sys/module/<name>/parameters: the built-in table under its
// prefixes, a module's parameters with their modes, the refusals of
// read-only and hook-less parameters, and the taint of unsafe ones.
#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/kobject.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sysfs.h>

#include <cstring>
#include <string>

#include "../../lib/test_support.h"

namespace {

std::string read_sys(const std::string& path)
{
    char buf[128];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// The text is passed without its NUL, and a successful write returns its full size, newline
// included: "N\n" gives 2.
ssize_t write_sys(const std::string& path, const std::string& text)
{
    return orvek::sysfs_write_file(path.c_str(), text.data(), text.size());
}

struct ParamSysfs : ::testing::Test {
    // Once per run, as at boot: the suites below share the tree.
    static void SetUpTestSuite()
    {
        // DemoModule inherits this function, so it runs again for that suite. A set module_kset
        // means the tree is already built and must not be built twice.
        if (orvek::module_kset)
            return;
        ASSERT_EQ(orvek::param_sysfs_init(), 0);
        ASSERT_EQ(orvek::param_sysfs_builtin_init(), 0);
    }
    libtest::log_capture log;
};

TEST_F(ParamSysfs, BuiltinParametersLiveUnderTheirPrefix)
{
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/printk/parameters"), 0755);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/printk/parameters/time"), 0644);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/printk/parameters/ignore_loglevel"), 0644);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/kernel/parameters/panic"), 0644);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/kernel/parameters/panic_on_warn"), 0644);
    // A mode of 0 means that the path does not exist; the tests below use this to check for
    // absence. The prefix becomes the directory and is cut from the file name, so "printk.time" is
    // found only as printk/time.
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/printk/parameters/printk.time"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/printk/uevent"), 0200) << "every module object has one";

    // The file works on the live variable of the running kernel code, so its value is saved here
    // and put back after the checks.
    bool old_time = orvek::printk_time;
    orvek::printk_time = true;
    EXPECT_EQ(read_sys("/sys/module/printk/parameters/time"), "Y\n");
    EXPECT_EQ(write_sys("/sys/module/printk/parameters/time", "N\n"), 2);
    EXPECT_FALSE(orvek::printk_time);
    EXPECT_EQ(read_sys("/sys/module/printk/parameters/time"), "N\n");
    // A refused text must leave the variable as the last good write set it, which the next line
    // checks.
    EXPECT_EQ(write_sys("/sys/module/printk/parameters/time", "maybe"), -EINVAL);
    EXPECT_FALSE(orvek::printk_time);
    orvek::printk_time = old_time;

    int old = orvek::panic_timeout;
    EXPECT_EQ(write_sys("/sys/module/kernel/parameters/panic", "7\n"), 2);
    EXPECT_EQ(orvek::panic_timeout, 7);
    EXPECT_EQ(read_sys("/sys/module/kernel/parameters/panic"), "7\n");
    EXPECT_EQ(write_sys("/sys/module/kernel/parameters/panic", "seven"), -EINVAL);
    EXPECT_EQ(orvek::panic_timeout, 7);
    orvek::panic_timeout = old;

    orvek::kobject* kobj = orvek::kset_find_obj(orvek::module_kset, "printk");
    ASSERT_NE(kobj, nullptr) << "one object per prefix, found by name";
    EXPECT_EQ(kobj->ktype, &orvek::module_ktype);
    // The lookup by name took a reference, which is given back here.
    orvek::kobject_put(kobj);
}

// These are globals and keep their values from one test to the next, so the tests set them before
// reading. Three parameters share demo_rw: "rw", "get_only" and "set_only", which makes a write
// through a file that cannot be read visible.
int demo_rw, demo_ro, demo_hidden, demo_unsafe;
// It starts as true because this kind of parameter can be switched on but not off again; writing
// "0" is then the change to be refused.
bool demo_enable_only = true;

// Each of these tables lacks one hook. Their files still get mode 0644, so the refusal comes from
// the missing hook and not from the permissions.
const orvek::kernel_param_ops get_only_ops = {.flags = 0, .set = nullptr, .get = orvek::param_get_int, .free = nullptr};
const orvek::kernel_param_ops set_only_ops = {.flags = 0, .set = orvek::param_set_int, .get = nullptr, .free = nullptr};

struct DemoModule : ParamSysfs {
    orvek::module mod = {};
    // It is signalled when the module's object is released, which lets TearDown see that no
    // reference is left.
    orvek::completion released;
    orvek::kernel_param params[7];

    void SetUp() override
    {
        orvek::init_completion(&released);
        std::strcpy(mod.name, "demo");
        mod.sysfs_obj.mod = &mod;
        // The kset and the completion must be in place before the object is added: with no parent
        // given, the kset decides that the directory appears under /sys/module.
        mod.sysfs_obj.kobj.kset = orvek::module_kset;
        mod.sysfs_obj.kobj_completion = &released;
        auto p = [&](const char* name, const orvek::kernel_param_ops* ops, orvek::u16 perm, void* arg,
                     orvek::u8 flags = 0) { return orvek::kernel_param{name, &mod, ops, perm, -1, flags, {arg}}; };
        params[0] = p("rw", &orvek::param_ops_int, 0644, &demo_rw);
        params[1] = p("ro", &orvek::param_ops_int, 0444, &demo_ro);
        params[2] = p("hidden", &orvek::param_ops_int, 0, &demo_hidden);
        params[3] = p("unsafe", &orvek::param_ops_int, 0644, &demo_unsafe, orvek::PARAM_UNSAFE);
        params[4] = p("enable_only", &orvek::param_ops_bool_enable_only, 0644, &demo_enable_only);
        params[5] = p("get_only", &get_only_ops, 0644, &demo_rw);
        params[6] = p("set_only", &set_only_ops, 0644, &demo_rw);
        // The object comes first, as the parameters directory is created inside its directory.
        ASSERT_EQ(orvek::kobject_init_and_add(&mod.sysfs_obj.kobj, &orvek::module_ktype, nullptr, "%s", mod.name), 0);
        ASSERT_EQ(orvek::module_param_sysfs_setup(&mod, params, 7), 0);
    }
    void TearDown() override
    {
        // One test has already removed the group when this runs, so a second removal must do no
        // harm.
        orvek::module_param_sysfs_remove(&mod);
        orvek::kobject_put(&mod.sysfs_obj.kobj);
        // The module is a member of the fixture and goes away with it, so the object has to be
        // released by now.
        EXPECT_TRUE(orvek::completion_done(&released)) << "the last reference releases the object";
    }
    static std::string file(const char* name) { return std::string("/sys/module/demo/parameters/") + name; }
};

TEST_F(DemoModule, FilesCarryTheParametersModes)
{
    EXPECT_EQ(orvek::sysfs_path_mode(file("rw").c_str()), 0644);
    EXPECT_EQ(orvek::sysfs_path_mode(file("ro").c_str()), 0444);
    EXPECT_EQ(orvek::sysfs_path_mode(file("hidden").c_str()), 0) << "perm 0: no file";

    demo_rw = 1;
    EXPECT_EQ(read_sys(file("rw")), "1\n");
    // The number may be hexadecimal and end in a newline: the 5 bytes "0x10\n" store 16. In "12x"
    // the leading 12 is not used; the whole text is refused.
    EXPECT_EQ(write_sys(file("rw"), "0x10\n"), 5);
    EXPECT_EQ(demo_rw, 16);
    EXPECT_EQ(write_sys(file("rw"), "12x"), -EINVAL);
    EXPECT_EQ(demo_rw, 16);

    demo_ro = 3;
    EXPECT_EQ(read_sys(file("ro")), "3\n");
    // This parameter does have a set hook, so the refusal comes from the file's mode 0444.
    EXPECT_EQ(write_sys(file("ro"), "4"), -EACCES);
    EXPECT_EQ(demo_ro, 3);
}

TEST_F(DemoModule, RefusalsOfTheSetAndGetHooks)
{
    demo_rw = 16;  // the value the get-only file shows
    EXPECT_EQ(write_sys(file("enable_only"), "0"), -EROFS);
    EXPECT_TRUE(demo_enable_only);
    // Switching on what is already on is no change and is accepted; the 1 returned is the byte
    // count.
    EXPECT_EQ(write_sys(file("enable_only"), "1"), 1);
    EXPECT_EQ(read_sys(file("get_only")), "16\n");
    EXPECT_EQ(write_sys(file("get_only"), "1"), -EPERM) << "no set operation";
    // read_sys turns the result into text, so "error -1" is -EPERM, the same refusal as for the
    // missing set hook.
    EXPECT_EQ(read_sys(file("set_only")), "error -1") << "no get operation";
    EXPECT_EQ(write_sys(file("set_only"), "2"), 1);
    EXPECT_EQ(demo_rw, 2);
}

TEST_F(DemoModule, UnsafeParametersTaintWhenWritten)
{
    EXPECT_EQ(write_sys(file("unsafe"), "5\n"), 2);
    EXPECT_EQ(demo_unsafe, 5);
    // The whole captured log is compared, so the write must print this one line and nothing else.
    EXPECT_EQ(log.text(), "Setting dangerous option unsafe - tainting kernel\n");
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_USER));
}

TEST_F(DemoModule, RemovingTheGroupRemovesEveryFile)
{
    // Only the parameters go: their directory disappears, while the module's own directory stays
    // until its last reference is dropped in TearDown.
    orvek::module_param_sysfs_remove(&mod);
    EXPECT_EQ(mod.sysfs_obj.mp, nullptr);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/demo/parameters"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/demo"), 0755);
}

TEST_F(ParamSysfs, ModuleAttributesWithoutHooksGiveEIO)
{
    orvek::module mod = {};
    mod.sysfs_obj.kobj.kset = orvek::module_kset;
    ASSERT_EQ(orvek::kobject_init_and_add(&mod.sysfs_obj.kobj, &orvek::module_ktype, nullptr, "bare"), 0);
    // The mode allows both reading and writing, but neither hook is set, so both directions reach
    // the attribute and fail with -EIO, which read_sys shows as "error -5".
    orvek::module_attribute bare = {.attr = {.name = "bare", .mode = 0644}};
    ASSERT_EQ(orvek::sysfs_create_file(&mod.sysfs_obj.kobj, &bare.attr), 0);
    EXPECT_EQ(read_sys("/sys/module/bare/bare"), "error -5");
    EXPECT_EQ(write_sys("/sys/module/bare/bare", "1"), -EIO);

    // The only parameter has mode 0. The setup still succeeds, but without a file to show it
    // creates no directory.
    const orvek::kernel_param hidden[] = {{"x", &mod, &orvek::param_ops_int, 0, -1, 0, {&demo_hidden}}};
    EXPECT_EQ(orvek::module_param_sysfs_setup(&mod, hidden, 1), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/bare/parameters"), 0) << "no visible parameter: no group";
    // This drops the last reference, and the module's directory goes with it.
    orvek::kobject_put(&mod.sysfs_obj.kobj);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/bare"), 0);
}

}  // namespace
