// Loading, using and unloading modules through the system calls: init and
// exit with their arguments, the files of /proc/modules and
// /sys/module/<name>, links and references between modules, the refusals
// of unloading, failing init functions, unknown and weak symbols,
// namespaces, taints and the release of init memory.
#include <orvek/crypto/api.h>
#include <orvek/kallsyms.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/vmalloc.h>

#include "module_support.h"
#include "support/own_process.h"

namespace {

using modtest::event;

// The event list is shared by the whole program, so it is emptied before each test; a test can
// then compare the complete list. GoogleTest builds a new fixture object for each test, which also
// gives each one its own log capture.
struct Load : ::testing::Test {
    void SetUp() override { modtest::events.clear(); }
    libtest::log_capture log;
};

// Reads one attribute of a module's sysfs directory. A failed read comes back as text such as
// "error -2", so it can't be mistaken for file contents and shows up readably in a failed
// comparison. Only the n bytes read are used, since the buffer isn't treated as a terminated
// string.
std::string sys(const std::string& mod, const std::string& file)
{
    char buf[256];
    std::string path = "/sys/module/" + mod + "/" + file;
    orvek::ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST_F(Load, InitAndExitRunWithTheArgumentsAndTheFilesDescribeTheModule)
{
    ASSERT_EQ(modtest::init_module(MODFIX(moda), "level=9"), 0) << log.text();
    EXPECT_EQ(modtest::events, (std::vector<event>{{"moda", "init", 9}}));

    EXPECT_EQ(sys("moda", "initstate"), "live\n");
    EXPECT_EQ(sys("moda", "refcnt"), "0\n");
    // The size is already zero here because the init areas are detached from the module before
    // init_module returns, even though their pages may still be waiting to be freed.
    EXPECT_EQ(sys("moda", "initsize"), "0\n");
    EXPECT_EQ(sys("moda", "version"), "1.2\n");
    EXPECT_EQ(sys("moda", "taint"), "\n");
    EXPECT_EQ(sys("moda", "parameters/level"), "9\n");
    // A mode of 0 is how these checks recognise a path that doesn't exist; for an existing file
    // the exact permission bits are compared.
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/parameters/level"), 0644);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/srcversion"), 0) << "no srcversion, no file";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/uevent"), 0200);
    EXPECT_NE(orvek::sysfs_path_mode("/sys/module/moda/holders"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/notes"), 0) << "no note sections, no directory";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/sections/.text"), 0400);
    unsigned long coresize = std::stoul(sys("moda", "coresize"));
    EXPECT_GT(coresize, 0u);
    EXPECT_EQ(coresize % 4096, 0u);

    std::string line = modtest::proc_modules_line("moda");
    // rfind with position 0 tests only the start of the line, so it works as a prefix check. The
    // fields that follow the size are the reference count, the users ("-" for none), the state and
    // the load address.
    EXPECT_EQ(line.rfind("moda ", 0), 0u) << modtest::read_file("/proc/modules");
    EXPECT_NE(line.find(" 0 - Live 0x"), std::string::npos) << line;
    EXPECT_EQ(line.find('('), std::string::npos) << "no taint marks: " << line;

    orvek::module* mod = orvek::find_module("moda");
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->areas[orvek::MODAREA_INIT_TEXT].base, nullptr) << "init areas are released";
    EXPECT_EQ(mod->areas[orvek::MODAREA_INIT_DATA].size, 0u);
    EXPECT_EQ(mod->active_symbols, &mod->core_symbols);
    // Waiting for the queued frees here means that the symbol lookups below run with the init
    // memory already gone, so they can succeed only from what the module keeps in its core areas.
    orvek::flush_module_init_free_work();

    // The kept symbols: code of the core areas, found by name and address.
    unsigned long add = orvek::module_kallsyms_lookup_name("moda:moda_add");
    EXPECT_NE(add, 0u);
    EXPECT_EQ(orvek::module_kallsyms_lookup_name("moda_add"), add);
    EXPECT_EQ(orvek::module_kallsyms_lookup_name("nomod:moda_add"), 0u);
    char name[orvek::KSYM_NAME_LEN];
    // An address one byte into the function must still resolve to the symbol that covers it, not
    // just an exact match of its start.
    EXPECT_EQ(orvek::lookup_module_symbol_name(add + 1, name), 0);
    EXPECT_STREQ(name, "moda_add");
    EXPECT_EQ(orvek::__module_address(add), mod);
    EXPECT_EQ(orvek::kallsyms_lookup_name("moda_add"), add) << "the kernel's lookup reaches modules";
    std::string kallsyms = modtest::read_file("/proc/kallsyms");
    EXPECT_NE(kallsyms.find(" T moda_add\t[moda]\n"), std::string::npos) << "exported: upper case";
    EXPECT_NE(kallsyms.find(" T moda_level\t[moda]\n"), std::string::npos);
    EXPECT_NE(kallsyms.find(" t moda_twice\t[moda]\n"), std::string::npos) << "GPL-only exports are not listed as exported";

    // Through its export the parameter's new value is seen.
    auto* level = reinterpret_cast<int (*)()>(orvek::__symbol_get("moda_level"));
    ASSERT_NE(level, nullptr) << mod->num_exports << " " << (mod->num_exports ? mod->exports[0].name : "");
    EXPECT_EQ(sys("moda", "refcnt"), "1\n") << "__symbol_get holds a reference";
    // The unload is refused while the pointer from __symbol_get is in use, which keeps the code
    // behind level mapped for the call below. The reference has to be dropped with __symbol_put
    // before the second unload can succeed.
    EXPECT_EQ(modtest::delete_module("moda"), -EAGAIN);
    EXPECT_EQ(level(), 9);
    orvek::__symbol_put("moda_level");

    EXPECT_EQ(modtest::delete_module("moda"), 0) << log.text();
    // The exit function reports the same 9 that was passed at load time, so the parameter keeps
    // its value for the module's whole life.
    EXPECT_EQ(modtest::events.back(), (event{"moda", "exit", 9}));
    EXPECT_EQ(orvek::find_module("moda"), nullptr);
    EXPECT_EQ(modtest::proc_modules_line("moda"), "");
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda"), 0);
    EXPECT_EQ(orvek::__symbol_get("moda_level"), nullptr);
    EXPECT_EQ(modtest::read_file("/proc/kallsyms").find("[moda]"), std::string::npos);
}

TEST_F(Load, AUserHoldsOneLinkAndOneReferenceAndUnloadsFirst)
{
    ASSERT_EQ(modtest::init_module(MODFIX(moda)), 0) << log.text();
    ASSERT_EQ(modtest::init_module(MODFIX(modb)), 0) << log.text();
    EXPECT_EQ(modtest::events.back(), (event{"modb", "init", 7 + 40}));

    // References are counted per using module, not per bound symbol: modb binds three symbols of
    // moda and the count still rises from 0 to 1.
    EXPECT_EQ(sys("moda", "refcnt"), "1\n") << "three symbols, one reference";
    EXPECT_NE(modtest::proc_modules_line("moda").find(" 1 modb, Live"), std::string::npos)
        << modtest::proc_modules_line("moda");
    EXPECT_NE(orvek::sysfs_path_mode("/sys/module/moda/holders/modb"), 0);

    // The order matters: moda can't go while modb is linked to it. Unloading modb removes the
    // holders entry and takes moda's count back to 0, after which the same call for moda succeeds.
    EXPECT_EQ(modtest::delete_module("moda"), -EAGAIN);
    EXPECT_EQ(modtest::delete_module("modb"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/holders/modb"), 0);
    EXPECT_EQ(sys("moda", "refcnt"), "0\n");
    EXPECT_EQ(modtest::delete_module("moda"), 0);
}

TEST_F(Load, InitMemoryIsReleasedByTheWorkqueueAfterInit)
{
    // Frees still queued by earlier tests must finish first. Otherwise their pages would be
    // counted in the baseline, and the final comparison with it would fail.
    orvek::flush_module_init_free_work();
    unsigned long before = orvek::vmalloc_nr_pages();
    ASSERT_EQ(modtest::init_module(MODFIX(moda)), 0);
    orvek::module* mod = orvek::find_module("moda");
    ASSERT_NE(mod, nullptr);
    for (int kind = orvek::MODAREA_INIT_TEXT; kind <= orvek::MODAREA_INIT_RODATA; ++kind)
        EXPECT_EQ(mod->areas[kind].base, nullptr);
    // Taken before the flush on purpose: the module no longer points to its init areas, but their
    // pages are still counted. The three samples must therefore order as before < released <
    // loaded, and unloading must bring the count back to exactly before.
    unsigned long loaded = orvek::vmalloc_nr_pages();
    orvek::flush_module_init_free_work();
    unsigned long released = orvek::vmalloc_nr_pages();
    EXPECT_LT(released, loaded) << "the init areas (text and the full symbol table) go";
    EXPECT_GT(released, before) << "the core areas stay";
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    EXPECT_EQ(orvek::vmalloc_nr_pages(), before);
}

TEST_F(Load, CrashReportsListTheModulesAndTheLastUnloaded)
{
    ASSERT_EQ(modtest::init_module(MODFIX(moda)), 0);
    log.clear();
    orvek::print_modules();
    EXPECT_NE(log.text().find("Modules linked in:"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" moda"), std::string::npos) << log.text();
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    // Without this clear, the listing printed while moda was loaded would still be in the log and
    // break the next check.
    log.clear();
    orvek::print_modules();
    // The space after the name makes this match only an entry in the module list. The unloaded
    // record ends the name with a bracket, "moda]", so it doesn't match.
    EXPECT_EQ(log.text().find(" moda "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" [last unloaded: moda]\n"), std::string::npos) << log.text();
}

TEST_F(Load, ASecondLoadOfALiveModuleIsRefusedBeforeAllocating)
{
    ASSERT_EQ(modtest::init_module(MODFIX(moda)), 0);
    log.clear();
    EXPECT_EQ(modtest::init_module(MODFIX(moda)), -EEXIST);
    // The one event comes from the first load, which shows that the refused image's init function
    // didn't run.
    EXPECT_EQ(modtest::events.size(), 1u);
    EXPECT_EQ(modtest::delete_module("moda"), 0);
}

// A permanent module and its taint stay for the boot: the case has a process
// of its own.
TEST_F(Load, APermanentModuleCannotBeUnloadedAndShowsItsTaint)
{
    if (test_support::ran_in_own_process())
        return;
    // Has to be read before the load, which sets the taint itself. The message is expected only if
    // the kernel wasn't yet tainted this way: with was_tainted false it must be in the log, with
    // true it must be absent.
    bool was_tainted = orvek::test_taint(orvek::TAINT_OOT_MODULE);
    ASSERT_EQ(modtest::init_module(MODFIX(modperm)), 0);
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_OOT_MODULE));
    EXPECT_EQ(log.text().find("modperm: loading out-of-tree module taints kernel.") != std::string::npos,
              !was_tainted);
    std::string line = modtest::proc_modules_line("modperm");
    EXPECT_NE(line.find(" 0 [permanent], Live"), std::string::npos) << line;
    // The taint marks end the line, and " (O)" is exactly the last four characters.
    EXPECT_EQ(line.substr(line.size() - 4), " (O)") << line;
    EXPECT_EQ(sys("modperm", "taint"), "O\n");

    orvek::module* mod = orvek::find_module("modperm");
    ASSERT_NE(mod, nullptr);
    // The count is taken before the refused unload and compared after it, so a refusal that
    // dropped or leaked a reference would be noticed.
    unsigned refs = orvek::module_refcount(mod);
    EXPECT_EQ(modtest::delete_module("modperm"), -EBUSY);
    EXPECT_EQ(orvek::module_refcount(mod), refs);
}

TEST_F(Load, AFailingInitUnloadsTheModuleAndReturnsItsError)
{
    orvek::flush_module_init_free_work();
    // The -19 is the value the module's own init function returned, passed through unchanged as
    // the result of the system call.
    EXPECT_EQ(modtest::init_module(MODFIX(modfail)), -19);
    EXPECT_EQ(modtest::events, (std::vector<event>{{"modfail", "init", -19}})) << "exit is not called";
    EXPECT_EQ(orvek::find_module("modfail"), nullptr);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/modfail"), 0);
    EXPECT_EQ(modtest::proc_modules_line("modfail"), "");
    // And it can be tried again.
    EXPECT_EQ(modtest::init_module(MODFIX(modfail)), -19);
}

TEST_F(Load, AWeakUndefinedSymbolKeepsItsValueAndCallsFromInitAndCoreText)
{
    ASSERT_EQ(modtest::init_module(MODFIX(modweak)), 0) << log.text();
    // Comparing the complete list checks the order too: the "weak" event has to come before the
    // "core" event, with nothing in between or after.
    EXPECT_EQ(modtest::events, (std::vector<event>{{"modweak", "weak", 0}, {"modweak", "core", 0}}));
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_TEST));
    EXPECT_EQ(sys("modweak", "taint"), "N\n");
    EXPECT_EQ(modtest::delete_module("modweak"), 0);
    // Crash reports show its taint in the module-list form.
    log.clear();
    orvek::print_modules();
    EXPECT_NE(log.text().find(" [last unloaded: modweak(N)]\n"), std::string::npos) << log.text();
}

TEST_F(Load, AnUnknownSymbolFailsTheLoadWithItsName)
{
    EXPECT_EQ(modtest::init_module(MODFIX(modunknown)), -ENOENT);
    // The number in the message is the same error the call returns, -ENOENT, which is -2.
    EXPECT_NE(log.text().find("modunknown: Unknown symbol modtest_missing (err -2)"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::find_module("modunknown"), nullptr);
}

TEST_F(Load, ANamespacedSymbolBindsOnlyWhenItsNamespaceIsImported)
{
    EXPECT_EQ(modtest::init_module(MODFIX(modns)), -EINVAL);
    EXPECT_NE(log.text().find("modns: module uses symbol (modtest_ns_value) from namespace CRYPTO_INTERNAL, but "
                              "does not import it."),
              std::string::npos)
        << log.text();
    ASSERT_EQ(modtest::init_module(MODFIX(modns_import)), 0) << log.text();
    // The module passes its own name to modtest_event, and this image reports itself as "modns",
    // while the loader knows it as "modns_import"; the unload below needs the latter. The 5 is
    // what modtest_ns_value returns.
    EXPECT_EQ(modtest::events.back(), (event{"modns", "init", 5}));
    EXPECT_EQ(modtest::delete_module("modns_import"), 0);
}

TEST_F(Load, TheSingleBlockCipherCallsBindOnlyWithTheCryptoInternalNamespace)
{
    EXPECT_EQ(modtest::init_module(MODFIX(modcipher)), -EINVAL);
    // Only the common prefix of the symbol names is checked, so the test doesn't depend on which
    // of the cipher functions is resolved first.
    EXPECT_NE(log.text().find("modcipher: module uses symbol (crypto_cipher_"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(") from namespace CRYPTO_INTERNAL, but does not import it."), std::string::npos)
        << log.text();
    ASSERT_EQ(modtest::init_module(MODFIX(modcipher_import)), 0) << log.text();
    // Events carry an int, so function addresses are converted to int before they are compared.
    // The module reports the address it bound for each call, and equality with the kernel's own
    // address shows that the import reached the right function.
    auto at = [](auto* fn) { return int(reinterpret_cast<uintptr_t>(fn)); };
    EXPECT_EQ(modtest::events, (std::vector<event>{{"modcipher", "setkey", at(&orvek::crypto_cipher_setkey)},
                                                   {"modcipher", "encrypt", at(&orvek::crypto_cipher_encrypt_one)},
                                                   {"modcipher", "decrypt", at(&orvek::crypto_cipher_decrypt_one)}}));
    EXPECT_EQ(modtest::delete_module("modcipher_import"), 0);
}

TEST_F(Load, UnloadRefusals)
{
    EXPECT_EQ(modtest::delete_module("nosuchmodule"), -ENOENT);
    EXPECT_EQ(modtest::delete_module(""), -ENOENT);
    // Sixty characters put the terminator in the 61st byte, just beyond the 60 that are looked at.
    EXPECT_EQ(modtest::delete_module(std::string(60, 'm')), -ENOENT) << "no terminator within 60 bytes";
}

TEST_F(Load, ModulesDisabledAndAMissingCapabilityRefuseBothCalls)
{
    // moda isn't loaded at this point, so a delete that looked up the name first would give
    // -ENOENT. Getting -EPERM shows that the capability check comes before the lookup.
    modtest::set_privileged(false);
    EXPECT_EQ(modtest::init_module(MODFIX(moda)), -EPERM);
    EXPECT_EQ(modtest::delete_module("moda"), -EPERM);
    // The tests run one after another in the same task, so the capabilities must be given back or
    // later loads would fail with -EPERM. The checks above are EXPECTs, which don't return early
    // and skip this.
    modtest::set_privileged(true);
}

// A notifier that refuses COMING: the blocks called before it see GOING,
// and the load fails with its error.
struct recorder {
    // Must stay the first member: record_event receives a pointer to this block and casts it
    // straight to the recorder around it.
    orvek::notifier_block nb{};
    std::vector<unsigned long> seen;
    // Zero accepts everything; a negative errno is returned, encoded for the notifier chain, when
    // a module is COMING.
    int refuse = 0;
};

// Events of modules other than moda are ignored. The state is recorded before the refusal is
// decided, so a recorder that refuses COMING still lists it in seen.
int record_event(orvek::notifier_block* nb, unsigned long val, void* data)
{
    auto* r = reinterpret_cast<recorder*>(nb);
    auto* mod = static_cast<orvek::module*>(data);
    if (std::strcmp(mod->name, "moda"))
        return orvek::NOTIFY_DONE;
    r->seen.push_back(val);
    if (r->refuse && val == orvek::MODSTATE_COMING)
        return orvek::notifier_from_errno(r->refuse);
    return orvek::NOTIFY_OK;
}

TEST_F(Load, ANotifierRefusingComingRollsBackTheBlocksBeforeIt)
{
    recorder first, second;
    first.nb.notifier_call = record_event;
    // The second block keeps priority 0, so the higher value puts this one ahead of it in the
    // chain. Only a block called before the refusing one can show the rollback: first sees COMING
    // and then GOING, second only its own refused COMING.
    first.nb.priority = 10;
    second.nb.notifier_call = record_event;
    second.refuse = -EINVAL;
    ASSERT_EQ(orvek::register_module_notifier(&first.nb), 0);
    ASSERT_EQ(orvek::register_module_notifier(&second.nb), 0);
    EXPECT_EQ(modtest::init_module(MODFIX(moda)), -EINVAL);
    EXPECT_EQ(first.seen, (std::vector<unsigned long>{orvek::MODSTATE_COMING, orvek::MODSTATE_GOING}));
    EXPECT_EQ(second.seen, (std::vector<unsigned long>{orvek::MODSTATE_COMING}));
    EXPECT_EQ(orvek::find_module("moda"), nullptr);
    EXPECT_TRUE(modtest::events.empty()) << "init never ran";

    // The same two blocks now let the load through, so first sees the normal life of a module:
    // COMING, LIVE, then GOING at unload.
    second.refuse = 0;
    first.seen.clear();
    ASSERT_EQ(modtest::init_module(MODFIX(moda)), 0);
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    EXPECT_EQ(first.seen, (std::vector<unsigned long>{orvek::MODSTATE_COMING, orvek::MODSTATE_LIVE,
                                                      orvek::MODSTATE_GOING}));
    // The recorders live on this function's stack, so they must leave the chain before it returns;
    // a later module event would otherwise call into dead memory.
    orvek::unregister_module_notifier(&first.nb);
    orvek::unregister_module_notifier(&second.nb);
}

TEST_F(Load, ArgumentsAfterADoubleDashAndUnknownNamesAreReportedAndIgnored)
{
    // Three cases in one string: foo is no parameter of moda and is only reported, level=3 is
    // applied, and everything after the double dash is reported without being parsed. The load
    // succeeds, and init sees 3.
    ASSERT_EQ(modtest::init_module(MODFIX(moda), "foo=1 level=3 -- more text"), 0) << log.text();
    EXPECT_NE(log.text().find("moda: unknown parameter 'foo' ignored"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("moda: parameters 'more text' after `--' ignored"), std::string::npos) << log.text();
    EXPECT_EQ(modtest::events.back(), (event{"moda", "init", 3}));
    EXPECT_EQ(modtest::delete_module("moda"), 0);
}

}  // namespace
