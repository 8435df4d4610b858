// Finding algorithms: priorities and exact driver names, the internal and
// template-only filters, the module requests and manager messages of a
// miss, larvals that several lookups wait on, and transform allocation with
// its retries.
#include <orvek/crypto/akcipher.h>

#include "crypto_support.h"

#include <orvek/slab.h>

namespace {

using namespace crypto_test;
using orvek::crypto_alg;
using orvek::u32;

constexpr u32 INTERNAL = orvek::ALG_INTERNAL;
constexpr u32 FIPS = orvek::ALG_FIPS_INTERNAL;

// The driver name a lookup finds, or the error as "E<n>".
std::string lookup(const char* name, u32 type, u32 mask)
{
    crypto_alg* alg = orvek::crypto_alg_mod_lookup(name, type, mask);
    if (orvek::IS_ERR(alg))
        return "E" + std::to_string(-orvek::PTR_ERR(alg));
    std::string driver = alg->driver_name;
    orvek::crypto_mod_put(alg);
    return driver;
}

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_requests().clear();
        chain_messages().clear();
        refused_requests().clear();
    }
};

TEST_F(LookupTest, PrioritiesDriverNamesAndTheInternalFilters)
{
    auto a = make_cipher("lk-x", "lk-x-a", 100);
    auto b = make_cipher("lk-x", "lk-x-b", 100);
    auto low = make_cipher("lk-x", "lk-x-low", 50);
    auto in = make_cipher("lk-x", "lk-x-internal", 500, 0, INTERNAL);
    auto tonly = make_cipher("lk-f", "lk-f-a", 100, 0, FIPS);
    for (auto* t : {a.get(), b.get(), low.get(), in.get(), tonly.get()})
        ASSERT_EQ(orvek::crypto_register_alg(&t->alg), 0);

    struct row {
        const char* name;
        u32 type, mask;
        const char* found;
    } rows[] = {
        // Equal priorities: the later registration wins a generic lookup.
        {"lk-x", CIPHER, KIND, "lk-x-b"},
        {"lk-x", 0, 0, "lk-x-b"},
        // A driver name always finds that implementation.
        {"lk-x-a", CIPHER, KIND, "lk-x-a"},
        {"lk-x-low", 0, 0, "lk-x-low"},
        // Internal algorithms only for a caller naming the bit.
        {"lk-x", INTERNAL, INTERNAL, "lk-x-internal"},
        {"lk-x", INTERNAL, 0, "lk-x-internal"},
        {"lk-x-a", INTERNAL, INTERNAL, "E2"},
        {"lk-x-internal", 0, 0, "E2"},
        {"lk-x-internal", CIPHER, KIND, "E2"},
        {"lk-x-internal", INTERNAL, 0, "lk-x-internal"},
        // Template-only algorithms: refused unless the type names the bit.
        {"lk-f", 0, 0, "E2"},
        {"lk-f", 0, FIPS, "E2"},
        {"lk-f", FIPS, 0, "lk-f-a"},
        {"lk-f", FIPS, FIPS, "lk-f-a"},
        // The kind must fit.
        {"lk-x", orvek::ALG_KIND_COMPRESS, KIND, "E2"},
    };
    for (const row& r : rows)
        EXPECT_EQ(lookup(r.name, r.type, r.mask), r.found) << r.name << " " << r.type << "/" << r.mask;

    for (auto* t : {a.get(), b.get(), low.get(), in.get(), tonly.get()}) {
        EXPECT_EQ(refs(&t->alg), 1u) << t->alg.driver_name;
        orvek::crypto_unregister_alg(&t->alg);
    }
    EXPECT_EQ(listed("lk-x"), 0u);
}

TEST_F(LookupTest, AnUntestedAlgorithmIsReportedAsSuch)
{
    auto a = make_cipher("lk-untested", "lk-untested-a", 100);
    ASSERT_EQ(orvek::crypto_register_alg(&a->alg), 0);
    {
        orvek::crypto_alg_write_guard guard;
        a->alg.flags &= ~orvek::ALG_TESTED;
    }
    EXPECT_EQ(lookup("lk-untested", 0, 0), "E80");
    // A caller that names the tested bit gets no second search.
    EXPECT_EQ(lookup("lk-untested", orvek::ALG_TESTED, orvek::ALG_TESTED), "E2");
    EXPECT_EQ(lookup("lk-untested", 0, orvek::ALG_TESTED), "lk-untested-a");
    EXPECT_EQ(refs(&a->alg), 1u);
    orvek::crypto_unregister_alg(&a->alg);
}

TEST_F(LookupTest, AMissRequestsModulesAndAsksTheManager)
{
    struct row {
        u32 type, mask;
        std::vector<std::string> requests;
    } rows[] = {
        {0, 0, {"crypto-lk-none", "crypto-lk-none-all", "cryptomgr"}},
        // A caller refusing fallback users wants no "-all" module.
        {0, orvek::ALG_NEED_FALLBACK, {"crypto-lk-none", "cryptomgr"}},
        {orvek::ALG_NEED_FALLBACK, orvek::ALG_NEED_FALLBACK, {"crypto-lk-none", "crypto-lk-none-all", "cryptomgr"}},
        // No autoload: no module, but the manager is still asked.
        {0, orvek::ALG_NO_AUTOLOAD, {}},
    };
    for (const row& r : rows) {
        module_requests().clear();
        chain_messages().clear();
        refused_requests().clear();
        EXPECT_EQ(lookup("lk-none", r.type, r.mask), "E2");
        // The manager answered (refusing a name without a template), so
        // "cryptomgr" is never requested.
        std::vector<std::string> modules(module_requests());
        std::vector<std::string> expected(r.requests);
        std::erase(expected, "cryptomgr");
        EXPECT_EQ(modules, expected) << r.mask;
        EXPECT_EQ(count_messages(orvek::ALG_MSG_REQUEST, "lk-none"), 1u) << r.mask;
        EXPECT_EQ(refused_requests(), std::vector<std::string>{"lk-none"});
        EXPECT_EQ(listed("lk-none"), 0u);
    }
    // A missing name is refused at once.
    EXPECT_EQ(err_of(orvek::crypto_alg_mod_lookup(nullptr, 0, 0)), -ENOENT);
}

// A template whose create waits until released, then registers the
// instance of its name or nothing.
struct slow_template {
    bool release = false;
    bool build = true;
    bool finished = false;
    test_template t;
    explicit slow_template(const char* name)
        : t(name, [this](orvek::rtattr** tb) {
              while (!release)
                  sleep_ticks(1);
              int err = build ? create_named_instance(&t.tmpl, tb, false) : 0;
              finished = true;
              return err;
          })
    {
    }
};

TEST_F(LookupTest, TwoWaitersShareOneProbeWhileTheLarvalIsListed)
{
    slow_template slow("lk-slow");
    std::string got[2];
    thread_run r0 = run_thread([&] { got[0] = lookup("lk-slow(a)", orvek::ALG_KIND_AEAD, KIND); });
    thread_run r1 = run_thread([&] { got[1] = lookup("lk-slow(a)", orvek::ALG_KIND_AEAD, KIND); });
    sleep_ticks(10);
    EXPECT_EQ(listed("lk-slow(a)"), 1u);
    std::string rec = proc_crypto();
    EXPECT_NE(rec.find("name         : lk-slow(a)\n"
                       "driver       : \n"
                       "module       : kernel\n"
                       "priority     : -1\n"),
              std::string::npos)
        << rec;
    EXPECT_NE(rec.find("type         : larval\nflags        : 0x13\n"), std::string::npos);
    slow.release = true;
    ASSERT_TRUE(wait_until([&] { return *r0.done && *r1.done; }));
    EXPECT_EQ(got[0], "lk-slow(a)-test");
    EXPECT_EQ(got[1], "lk-slow(a)-test");
    EXPECT_EQ(slow.t.calls, 1);
    ASSERT_EQ(slow.t.callers.size(), 1u);
    EXPECT_EQ(count_messages(orvek::ALG_MSG_REQUEST, "lk-slow(a)"), 1u);
    // The larval has gone; the instance is listed once.
    EXPECT_EQ(listed("lk-slow(a)"), 1u);
}

TEST_F(LookupTest, LarvalWaitsEndInNotFoundTimeOutOrKill)
{
    // A create that registers nothing.
    {
        slow_template slow("lk-empty");
        slow.release = true;
        slow.build = false;
        EXPECT_EQ(lookup("lk-empty(a)", 0, 0), "E2");
        EXPECT_EQ(slow.t.calls, 1);
        EXPECT_EQ(listed("lk-empty(a)"), 0u);
    }
    // A create blocking past 60 s: the waiter gives up, the probe goes on.
    {
        slow_template slow("lk-late");
        unsigned long start = orvek::jiffies;
        std::string got;
        thread_run r = run_thread([&] { got = lookup("lk-late(a)", orvek::ALG_KIND_COMPRESS, KIND); });
        sleep_ticks(20);
        // The compression lookup's larval: its type plus the larval bit.
        EXPECT_NE(proc_crypto().find("name         : lk-late(a)\n"), std::string::npos);
        EXPECT_NE(proc_crypto().find("type         : larval\nflags        : 0x12\n"), std::string::npos);
        ASSERT_TRUE(wait_until([&] { return *r.done; }, 7000));
        EXPECT_EQ(got, "E110");
        EXPECT_GE(orvek::jiffies - start, 6000u);
        // The timer wheel rounds a wait this long up by at most an eighth.
        EXPECT_LT(orvek::jiffies - start, 6800u);
        EXPECT_EQ(listed("lk-late(a)"), 0u);
        slow.build = false;
        slow.release = true;
        ASSERT_TRUE(wait_until([&] { return slow.finished; }));
        sleep_ticks(2);
    }
    // SIGKILL while waiting.
    {
        slow_template slow("lk-kill");
        std::string got;
        thread_run r = run_thread([&] { got = lookup("lk-kill(a)", 0, 0); });
        sleep_ticks(5);
        send_signal(r.task, true);
        ASSERT_TRUE(wait_until([&] { return *r.done; }, 100));
        EXPECT_EQ(got, "E4");
        slow.build = false;
        slow.release = true;
        ASSERT_TRUE(wait_until([&] { return slow.finished; }));
        sleep_ticks(2);
    }
}

// Counts of a test cipher's constructor and destructor calls.
struct hooks {
    int init_calls = 0, exit_calls = 0;
    int init_result = 0;
};
hooks* active_hooks;

int hooked_init(orvek::crypto_tfm*)
{
    active_hooks->init_calls++;
    return active_hooks->init_result;
}
void hooked_exit(orvek::crypto_tfm*) { active_hooks->exit_calls++; }

TEST_F(LookupTest, BaseTransformsHoldTheirAlgorithmAndAlignTheirContext)
{
    hooks h;
    active_hooks = &h;
    auto a = make_cipher("lk-tfm", "lk-tfm-a", 100, 15);
    a->alg.init = hooked_init;
    a->alg.exit = hooked_exit;
    ASSERT_EQ(orvek::crypto_register_alg(&a->alg), 0);
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("lk-tfm", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(tfm->alg, &a->alg);
    EXPECT_EQ(orvek::refcount_read(&tfm->refcount), 1u);
    EXPECT_EQ(refs(&a->alg), 2u);
    EXPECT_EQ(h.init_calls, 1);
    // Header, context and the alignment slack beyond 8 bytes.
    EXPECT_GE(orvek::ksize(tfm), sizeof(orvek::crypto_tfm) + sizeof(cipher_ctx) + 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(orvek::crypto_tfm_ctx(tfm)) % 8, 0u);
    orvek::crypto_free_tfm(tfm);
    EXPECT_EQ(h.exit_calls, 1);
    EXPECT_EQ(refs(&a->alg), 1u);
    // Null and error pointers are ignored.
    orvek::crypto_destroy_tfm(nullptr, nullptr);
    orvek::crypto_destroy_tfm(orvek::ERR_PTR(-ENOMEM), nullptr);
    orvek::crypto_unregister_alg(&a->alg);
    active_hooks = nullptr;
}

TEST_F(LookupTest, AConstructorAskingForARetryShootsItsAlgorithm)
{
    hooks h;
    active_hooks = &h;
    auto strong = make_cipher("lk-retry", "lk-retry-strong", 300);
    auto weak = make_cipher("lk-retry", "lk-retry-weak", 100);
    strong->alg.init = hooked_init;
    h.init_result = -EAGAIN;
    ASSERT_EQ(orvek::crypto_register_alg(&weak->alg), 0);
    ASSERT_EQ(orvek::crypto_register_alg(&strong->alg), 0);
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("lk-retry", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_EQ(tfm->alg, &weak->alg);
    EXPECT_EQ(h.init_calls, 1);
    EXPECT_TRUE(strong->alg.flags & orvek::ALG_DYING);
    EXPECT_EQ(refs(&strong->alg), 1u);
    orvek::crypto_free_tfm(tfm);
    orvek::crypto_unregister_alg(&strong->alg);
    orvek::crypto_unregister_alg(&weak->alg);

    // With SIGKILL pending the loop stops instead of looking again.
    struct row {
        bool kill;
        long err;
    } rows[] = {{true, -EINTR}, {false, -ENOENT}};
    for (const row& r : rows) {
        auto a = make_cipher("lk-again", "lk-again-a", 100);
        a->alg.init = hooked_init;
        ASSERT_EQ(orvek::crypto_register_alg(&a->alg), 0);
        long err = 0;
        thread_run t = run_thread([&] {
            if (r.kill) {
                orvek::sigaddset(&orvek::current->pending.signal, SIGKILL);
                orvek::fetch_or(&orvek::current->ti.flags, orvek::TIF_SIGPENDING);
            }
            err = err_of(orvek::crypto_alloc_cipher("lk-again", 0, 0));
        });
        ASSERT_TRUE(wait_until([&] { return *t.done; }));
        EXPECT_EQ(err, r.err) << r.kill;
        EXPECT_EQ(refs(&a->alg), 1u);
        orvek::crypto_unregister_alg(&a->alg);
    }
    active_hooks = nullptr;
}

// A front end for the wrapper tests: a 16-byte wrapper before the header,
// whose init_tfm sets the exit hook.
struct wrapper_counts {
    int init_tfm = 0, exit = 0;
} wrapper;
void wrapper_exit(orvek::crypto_tfm*) { wrapper.exit++; }
int wrapper_init_tfm(orvek::crypto_tfm* tfm)
{
    wrapper.init_tfm++;
    tfm->exit = wrapper_exit;
    return 0;
}
const orvek::crypto_type wrapper_type = {
    .extsize = orvek::crypto_alg_extsize,
    .init_tfm = wrapper_init_tfm,
    .type = orvek::ALG_KIND_AEAD,
    .maskclear = ~KIND,
    .maskset = KIND,
    .tfmsize = 16,
};

TEST_F(LookupTest, FrontEndTransformsAndClones)
{
    hooks h;
    active_hooks = &h;
    wrapper = {};
    test_alg a("lk-wrap", "lk-wrap-a", 100, orvek::ALG_KIND_AEAD);
    a.alg.type = &wrapper_type;
    a.alg.ctx_size = 40;
    a.alg.init = hooked_init;
    a.alg.exit = hooked_exit;
    ASSERT_EQ(orvek::crypto_register_alg(&a.alg), 0);
    void* mem = orvek::crypto_alloc_tfm_node("lk-wrap", &wrapper_type, 0, 0, -1);
    ASSERT_FALSE(orvek::IS_ERR(mem));
    auto* tfm = reinterpret_cast<orvek::crypto_tfm*>(static_cast<char*>(mem) + 16);
    EXPECT_EQ(tfm->alg, &a.alg);
    EXPECT_EQ(tfm->node, -1);
    // The front end's exit hook replaces the algorithm's constructor.
    EXPECT_EQ(wrapper.init_tfm, 1);
    EXPECT_EQ(h.init_calls, 0);
    tfm->flags = orvek::TFM_NEED_KEY;
    void* clone = orvek::crypto_clone_tfm(&wrapper_type, tfm);
    ASSERT_FALSE(orvek::IS_ERR(clone));
    auto* ctfm = reinterpret_cast<orvek::crypto_tfm*>(static_cast<char*>(clone) + 16);
    EXPECT_EQ(ctfm->flags, orvek::TFM_NEED_KEY);
    EXPECT_EQ(ctfm->exit, wrapper_exit);
    EXPECT_EQ(wrapper.init_tfm, 1);
    EXPECT_EQ(refs(&a.alg), 3u);
    orvek::crypto_destroy_tfm(clone, ctfm);
    orvek::crypto_destroy_tfm(mem, tfm);
    EXPECT_EQ(wrapper.exit, 2);
    EXPECT_EQ(h.exit_calls, 0);
    EXPECT_EQ(refs(&a.alg), 1u);
    orvek::crypto_unregister_alg(&a.alg);
    active_hooks = nullptr;
}

// The public-key front end serves its own kind (6) and the next (7).
TEST_F(LookupTest, ThePublicKeyFrontEndFindsKindsSixAndSeven)
{
    test_alg seven("lk-ak7", "lk-ak7-a", 100, 7);
    ASSERT_EQ(orvek::crypto_register_alg(&seven.alg), 0);
    orvek::crypto_alg* found = orvek::crypto_find_alg("lk-ak7", &orvek::crypto_akcipher_type, 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(found));
    EXPECT_EQ(found, &seven.alg);
    orvek::crypto_mod_put(found);
    test_alg five("lk-ak5", "lk-ak5-a", 100, 5);
    ASSERT_EQ(orvek::crypto_register_alg(&five.alg), 0);
    EXPECT_TRUE(orvek::IS_ERR(orvek::crypto_find_alg("lk-ak5", &orvek::crypto_akcipher_type, 0, 0)));
    orvek::crypto_unregister_alg(&five.alg);
    orvek::crypto_unregister_alg(&seven.alg);
}

TEST_F(LookupTest, TheWaitCallbackIgnoresAStartedBacklogRequest)
{
    orvek::crypto_wait wait;
    orvek::crypto_init_wait(&wait);
    orvek::crypto_req_done(&wait, -EINPROGRESS);
    EXPECT_FALSE(orvek::completion_done(&wait.completion));
    orvek::crypto_req_done(&wait, -EBADMSG);
    EXPECT_TRUE(orvek::completion_done(&wait.completion));
    EXPECT_EQ(wait.err, -EBADMSG);
}

}  // namespace
