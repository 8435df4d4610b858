// Random loads and unloads against a model of what must happen: which
// modules are loaded, which load or unload is refused and how, the
// references and users a module shows in /proc/modules and sysfs, and that
// module memory returns to where it started.
#include <orvek/vmalloc.h>

#include <map>
#include <random>
#include <set>

#include "module_support.h"

namespace {

struct fixture {
    std::vector<char> image;
    const char* needs;  // the module whose exports it binds, or null
    // What init_module returns once the symbols are bound: 0, or the error from the module's own
    // init function.
    long init_result;
};

// The keys must be the names the modules carry themselves, because the test uses them for
// unloading and for finding the /proc and /sys entries.
std::map<std::string, fixture> fixtures()
{
    return {
        {"moda", {MODFIX(moda), nullptr, 0}},
        {"modb", {MODFIX(modb), "moda", 0}},
        {"modweak", {MODFIX(modweak), nullptr, 0}},
        {"modfail", {MODFIX(modfail), nullptr, -19}},
        {"modns_import", {MODFIX(modns_import), nullptr, 0}},
    };
}

struct model {
    std::set<std::string> loaded;

    // The order of the checks decides which error wins: already loaded, then a missing provider,
    // then the init result. With moda absent, modb gives -ENOENT. A module whose init fails is
    // never inserted, so modfail gives -19 each time and never -EEXIST.
    long load(const std::string& name, const fixture& f)
    {
        if (loaded.count(name))
            return -EEXIST;
        if (f.needs && !loaded.count(f.needs))
            return -ENOENT;
        if (f.init_result)
            return f.init_result;
        loaded.insert(name);
        return 0;
    }
    // The only dependency among the fixtures is modb on moda, so that pair is the only one that
    // can give -EAGAIN.
    long unload(const std::string& name)
    {
        if (!loaded.count(name))
            return -ENOENT;
        if (name == "moda" && loaded.count("modb"))
            return -EAGAIN;
        loaded.erase(name);
        return 0;
    }
};

std::string sys(const std::string& path)
{
    char buf[64];
    orvek::ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

TEST(Model, RandomLoadsAndUnloadsMatchTheModel)
{
    libtest::log_capture log;
    auto fx = fixtures();
    std::vector<std::string> names;
    for (auto& [n, f] : fx)
        names.push_back(n);
    model m;
    // With a fixed seed and names taken from a sorted map, each run performs the same sequence, so
    // a failing step number can be reproduced.
    std::mt19937 rng(20261229);
    unsigned long pages = orvek::vmalloc_nr_pages();
    for (int step = 0; step < 400; ++step) {
        const std::string& name = names[rng() % names.size()];
        bool load = rng() % 2;
        long want = load ? m.load(name, fx[name]) : m.unload(name);
        long got = load ? modtest::init_module(fx[name].image) : modtest::delete_module(name);
        SCOPED_TRACE("step " + std::to_string(step) + (load ? " load " : " unload ") + name);
        // Once the model and the kernel disagree, later steps would compare unrelated states, so
        // the test stops here.
        ASSERT_EQ(got, want) << log.text();
        log.clear();
        for (const std::string& n : names) {
            bool in_model = m.loaded.count(n) != 0;
            std::string line = modtest::proc_modules_line(n);
            ASSERT_EQ(!line.empty(), in_model) << n << ": " << line;
            ASSERT_EQ(orvek::sysfs_path_mode(("/sys/module/" + n).c_str()) != 0, in_model) << n;
            if (!in_model)
                continue;
            ASSERT_NE(line.find(" Live 0x"), std::string::npos) << line;
            // With modb loaded, moda must show count 1 and "1 modb, "; every other loaded module
            // must show 0 and "-".
            bool used = n == "moda" && m.loaded.count("modb");
            ASSERT_EQ(sys("/sys/module/" + n + "/refcnt"), used ? "1\n" : "0\n") << n;
            ASSERT_NE(line.find(used ? " 1 modb, " : " 0 - "), std::string::npos) << line;
            ASSERT_EQ(sys("/sys/module/" + n + "/initstate"), "live\n");
        }
    }
    // modb comes before moda because it holds a reference to it. modfail isn't listed since it
    // never stays loaded.
    for (const char* n : {"modb", "moda", "modweak", "modns_import"}) {
        if (m.loaded.count(n)) {
            EXPECT_EQ(modtest::delete_module(n), 0);
        }
    }
    // Freed init areas are released by queued work, so that has to finish before pages are
    // compared with the starting count.
    orvek::flush_module_init_free_work();
    modtest::run_tasks();
    EXPECT_EQ(orvek::vmalloc_nr_pages(), pages) << "every module's memory is back";
}

}  // namespace
