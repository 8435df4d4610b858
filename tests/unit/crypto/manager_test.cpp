// The crypto manager: how it splits a requested name into a template and
// its parameters, the probe threads it starts, and a create that asks for
// a retry until the thread is signalled.
#include "crypto_support.h"

#include <cstring>

namespace {

using namespace crypto_test;

// These tests read the module and refusal logs, which the whole test program shares, so they are
// emptied first and hold nothing from earlier tests.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_requests().clear();
        refused_requests().clear();
    }
};

// A template that records its parameters and builds nothing.
struct recorder {
    std::vector<std::string> params;
    orvek::crypto_attr_type type{};
    test_template t;
    // The create callback returns 0 without registering an instance, so a lookup through it ends
    // in -ENOENT even though the template ran. The callback captures this, so a recorder must stay
    // where it was built. The member t comes last so that params and type exist before the
    // template can be called.
    explicit recorder(const char* name)
        : t(name, [this](orvek::rtattr** tb) {
              params = attr_names(tb);
              orvek::crypto_attr_type* at = orvek::crypto_get_attr_type(tb);
              if (!orvek::IS_ERR(at))
                  type = *at;
              return 0;
          })
    {
    }
};

// Builds a name with n distinct parameters: n = 3 gives "gcm(p0,p1,p2)". The table uses 31 and 32
// to sit on both sides of the parameter limit.
std::string params_of(int n)
{
    std::string s = "gcm(";
    for (int i = 0; i < n; ++i)
        s += (i ? ",p" : "p") + std::to_string(i);
    return s + ")";
}

TEST_F(ManagerTest, TheNameGrammar)
{
    recorder gcm("gcm"), authenc("authenc"), ctr("ctr"), rfc("rfc4106");
    std::vector<std::string> thirty_one;
    for (int i = 0; i < 31; ++i)
        thirty_one.push_back("p" + std::to_string(i));
    struct row {
        std::string name;
        recorder* tmpl;  // null: refused without a thread
        std::vector<std::string> params;
    } rows[] = {
        {"gcm(aes)", &gcm, {"aes"}},
        {"authenc(hmac(sha256),cbc(aes))", &authenc, {"hmac(sha256)", "cbc(aes)"}},
        {"rfc4106(gcm(aes))", &rfc, {"gcm(aes)"}},
        {"ctr(aes)x", &ctr, {"aes"}},
        {"ctr(a-b_c9)", &ctr, {"a-b_c9"}},
        {"ctr(aes", nullptr, {}},
        {"ctr(gcm(aes)", nullptr, {}},
        {"ctr()", nullptr, {}},
        {"ctr(aes,)", nullptr, {}},
        {"ctr(,aes)", nullptr, {}},
        {"ctr(a b)", nullptr, {}},
        {"ctr(aes)(x)", &ctr, {"aes"}},
        {"(aes)", nullptr, {}},
        // A bare name of no registered algorithm.
        {"twofish", nullptr, {}},
        {"c.tr(aes)", nullptr, {}},
        {params_of(31), &gcm, thirty_one},
        {params_of(32), nullptr, {}},
    };
    for (const row& r : rows) {
        // All four recorders are reset for each row, so a count of 1 or a sum of 0 below belongs
        // to this name alone.
        for (recorder* t : {&gcm, &authenc, &ctr, &rfc}) {
            t->params.clear();
            t->t.calls = 0;
        }
        refused_requests().clear();
        orvek::crypto_alg* alg = orvek::crypto_alg_mod_lookup(r.name.c_str(), orvek::ALG_KIND_AEAD, 0xf);
        // Parsed and refused names both end in -ENOENT, so the error cannot tell them apart. The
        // call counts and the refusal log do that.
        EXPECT_EQ(err_of(alg), -ENOENT) << r.name;
        if (r.tmpl) {
            EXPECT_EQ(r.tmpl->t.calls, 1) << r.name;
            EXPECT_EQ(r.tmpl->params, r.params) << r.name;
            EXPECT_TRUE(refused_requests().empty()) << r.name;
            // The larval's type and mask, without the tested bit.
            EXPECT_EQ(r.tmpl->type.type, orvek::ALG_KIND_AEAD | orvek::ALG_LARVAL) << r.name;
            // The caller passed 0xf as its mask. The internal bit was added on the way to the
            // template.
            EXPECT_EQ(r.tmpl->type.mask, 0xfu | orvek::ALG_INTERNAL) << r.name;
        } else {
            EXPECT_EQ(refused_requests(), std::vector<std::string>{r.name}) << r.name;
            EXPECT_EQ(gcm.t.calls + authenc.t.calls + ctr.t.calls + rfc.t.calls, 0) << r.name;
        }
        EXPECT_EQ(listed(r.name.c_str()), 0u) << r.name;
    }
}

TEST_F(ManagerTest, ANestedNameStartsAThreadPerTemplate)
{
    // The callback refers to ctr inside its own initializer. That works because it runs during the
    // lookup below, when ctr is fully built.
    test_template ctr("ctr", [&](orvek::rtattr** tb) { return create_named_instance(&ctr.tmpl, tb, false); });
    test_template rfc("rfc3686", [&](orvek::rtattr** tb) { return create_named_instance(&rfc.tmpl, tb, true); });
    orvek::crypto_alg* alg = lookup_test_kind("rfc3686(ctr(aes))");
    ASSERT_FALSE(orvek::IS_ERR(alg)) << orvek::PTR_ERR(alg);
    EXPECT_STREQ(alg->driver_name, "rfc3686(ctr(aes))-test");
    ASSERT_EQ(rfc.callers.size(), 1u);
    ASSERT_EQ(ctr.callers.size(), 1u);
    // Two probe threads, neither of them the caller.
    EXPECT_NE(rfc.callers[0], ctr.callers[0]);
    EXPECT_NE(rfc.callers[0], orvek::current);
    EXPECT_EQ(rfc.caller_names[0], "cryptomgr_probe");
    EXPECT_EQ(ctr.caller_names[0], "cryptomgr_probe");
    orvek::crypto_mod_put(alg);
    // The outer instance is on the inner one's users.
    orvek::crypto_alg* inner = lookup_test_kind("ctr(aes)");
    ASSERT_FALSE(orvek::IS_ERR(inner));
    EXPECT_FALSE(orvek::list_empty(&inner->users));
    orvek::crypto_mod_put(inner);
}

TEST_F(ManagerTest, ACreateAskingForARetryRunsUntilTheThreadIsSignalled)
{
    test_template again("ma-again", [&](orvek::rtattr**) {
        // The pause paces the retries at about one per tick, so the 30 ticks below leave ample
        // room for the 10 calls expected.
        sleep_ticks(1);
        return -EAGAIN;
    });
    long err = 0;
    thread_run r = run_thread([&] { err = err_of(lookup_test_kind("ma-again(x)")); });
    sleep_ticks(30);
    EXPECT_GE(again.calls, 10);
    ASSERT_FALSE(again.callers.empty());
    orvek::task_struct* probe = again.callers.back();
    int before = again.calls;
    // The signal goes to the probe thread and not to the waiting lookup, which is why the waiter
    // ends in -ENOENT and not -EINTR.
    send_signal(probe, false);
    ASSERT_TRUE(wait_until([&] { return *r.done; }, 100));
    EXPECT_EQ(err, -ENOENT);
    // One more call may slip in between reading the count and the signal taking effect: with 28
    // before, 29 is still accepted.
    EXPECT_LE(again.calls, before + 1);
}

TEST_F(ManagerTest, SelfTestsAreNotBuilt)
{
    EXPECT_EQ(orvek::alg_test("anything-generic", "anything", 0, 0), 0);
}

}  // namespace
