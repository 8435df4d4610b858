// The shared pieces of crypto_support.h.
#include "crypto_support.h"

#include <cstdarg>
#include <cstdio>
#include <map>

#include <orvek/notifier.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace crypto_test {

// Records what the crypto registry announces and asks for, and supplies the algorithms, templates
// and instances that tests register with it. Two observers on the notifier chain append to
// function-local static vectors, which tests read and clear through accessors; a wrapped
// request_module appends to a third and reports -ENOENT. A test_template enters itself in a map
// keyed by its crypto_template, so the one shared create callback can find the object and run its
// std::function. Instances built here hold a spawn on the algorithm below them, given up in
// test_free or on the builder's failure path.
std::vector<std::string>& module_requests()
{
    static std::vector<std::string> v;
    return v;
}

std::vector<chain_message>& chain_messages()
{
    // Built on the first call, so an announcement made during static initialisation already finds
    // a usable vector.
    static std::vector<chain_message> v;
    return v;
}

std::vector<std::string>& refused_requests()
{
    static std::vector<std::string> v;
    return v;
}

size_t count_messages(unsigned long msg, const std::string& name)
{
    size_t n = 0;
    for (const chain_message& m : chain_messages())
        n += m.msg == msg && m.name == name;
    return n;
}

namespace {

// Copies the name and flags as they stand at the announcement, since the record may change or be
// freed before a test looks. NOTIFY_DONE lets the chain run on to the callbacks behind.
int observe_first(orvek::notifier_block*, unsigned long msg, void* data)
{
    auto* alg = static_cast<orvek::crypto_alg*>(data);
    chain_messages().push_back({msg, alg->name, alg->flags});
    return orvek::NOTIFY_DONE;
}

int observe_last(orvek::notifier_block*, unsigned long msg, void* data)
{
    if (msg != orvek::ALG_MSG_REQUEST)
        return orvek::NOTIFY_DONE;
    // Reached only when the manager refused the request: keep its answer.
    refused_requests().push_back(static_cast<orvek::crypto_alg*>(data)->name);
    return orvek::NOTIFY_OK;
}

// The chain calls higher priorities first, so 10 sees a message before callbacks of priority 0 and
// -10 after them. The blocks themselves are linked into the chain and never taken off here, hence
// static storage.
orvek::notifier_block first_observer = {.notifier_call = observe_first, .priority = 10};
orvek::notifier_block last_observer = {.notifier_call = observe_last, .priority = -10};

// Hooks the observers on before the first test runs.
struct observers_on {
    observers_on()
    {
        orvek::crypto_register_notifier(&first_observer);
        orvek::crypto_register_notifier(&last_observer);
    }
};

class observer_environment : public ::testing::Environment {
public:
    // googletest may call SetUp again when tests are repeated; the static local registers the
    // observers once, as a second pass would link the same blocks twice.
    void SetUp() override { static observers_on once; }
};
// The variable exists so that its initialiser runs before main. googletest takes ownership of the
// environment, so nothing deletes it here.
[[maybe_unused]] ::testing::Environment* const observer_env =
    ::testing::AddGlobalTestEnvironment(new observer_environment);

int cipher_setkey(orvek::crypto_tfm* tfm, const orvek::u8* key, unsigned keylen)
{
    auto* ctx = static_cast<cipher_ctx*>(orvek::crypto_tfm_ctx(tfm));
    // Needs keylen to be at most 32, the size of the array. A shorter key leaves the tail of a
    // longer earlier one in place.
    std::memcpy(ctx->key, key, keylen);
    ctx->keylen = keylen;
    ctx->setkey_calls++;
    ctx->last_key = key;
    return 0;
}

// XOR undoes itself, so one function serves both directions: byte 1 under key byte 8 gives 9, and
// 9 under 8 gives 1 again. Each byte is read before it is written, so dst may equal src.
void cipher_xor(orvek::crypto_tfm* tfm, orvek::u8* dst, const orvek::u8* src)
{
    auto* ctx = static_cast<cipher_ctx*>(orvek::crypto_tfm_ctx(tfm));
    ctx->last_src = src;
    ctx->last_dst = dst;
    for (int i = 0; i < 16; ++i)
        dst[i] = src[i] ^ ctx->key[i];
}

void test_free(orvek::crypto_instance* inst)
{
    // The cast holds only while inst is the first member of test_instance. Both spawns are dropped
    // even if just one was grabbed, which relies on the instance having been zeroed when it was
    // allocated.
    auto* ti = reinterpret_cast<test_instance*>(inst);
    orvek::crypto_drop_spawn(&ti->spawn[0]);
    orvek::crypto_drop_spawn(&ti->spawn[1]);
    ++test_instances_freed;
    delete ti;
}

int test_init_tfm(orvek::crypto_tfm*) { return 0; }

std::map<orvek::crypto_template*, test_template*>& templates()
{
    static std::map<orvek::crypto_template*, test_template*> m;
    return m;
}

int template_create(orvek::crypto_template* tmpl, orvek::rtattr** tb)
{
    // at() throws for an unknown template; the constructor's map entry therefore has to exist for
    // as long as the template can be called.
    test_template* t = templates().at(tmpl);
    t->calls++;
    t->callers.push_back(orvek::current);
    // The name is copied because the task may be gone by the time a test reads it; the pointer
    // above is then good for comparison only.
    t->caller_names.push_back(orvek::current->comm);
    return t->create ? t->create(tb) : 0;
}

}  // namespace

// The caller's kind bits are cleared and the AEAD kind put in their place, which is why
// lookup_test_kind can pass 0 for type and mask and still match this kind alone.
const orvek::crypto_type test_type = {
    .extsize = orvek::crypto_alg_extsize,
    .init_tfm = test_init_tfm,
    .free = test_free,
    .type = orvek::ALG_KIND_AEAD,
    .maskclear = ~orvek::ALG_KIND_MASK,
    .maskset = orvek::ALG_KIND_MASK,
};
int test_instances_freed;

std::string proc_record(const std::string& driver)
{
    std::string text = proc_crypto();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\n\n", at);
        if (end == std::string::npos)
            end = text.size();
        // Keeps one newline of the separator so that a record's last line still ends in one. With
        // "a\n\nb\n\n", end is 1, rec is "a\n" and the next record starts at 3.
        std::string rec = text.substr(at, end + 1 - at);
        if (rec.find("driver       : " + driver + "\n") != std::string::npos)
            return rec;
        at = end + 2;
    }
    return "";
}

std::unique_ptr<test_alg> make_cipher(const char* name, const char* driver, int priority, unsigned align_mask,
                                      orvek::u32 flags)
{
    auto a = std::make_unique<test_alg>(name, driver, priority, orvek::ALG_KIND_CIPHER | flags);
    a->alg.block_size = 16;
    a->alg.ctx_size = sizeof(cipher_ctx);
    a->alg.align_mask = align_mask;
    // The upper key size equals the key array of cipher_ctx and is what bounds the copy in
    // cipher_setkey; change the two together.
    a->alg.cipher = {.min_keysize = 16, .max_keysize = 32, .setkey = cipher_setkey, .encrypt = cipher_xor,
                     .decrypt = cipher_xor};
    return a;
}

test_template::test_template(const char* name, std::function<int(orvek::rtattr**)> fn) : create(std::move(fn))
{
    // Entered before registration, since a create call may arrive as soon as the template is
    // known.
    templates()[&tmpl] = this;
    std::strncpy(tmpl.name, name, sizeof tmpl.name - 1);
    tmpl.create = template_create;
    registered = orvek::crypto_register_template(&tmpl) == 0;
    EXPECT_TRUE(registered);
}

test_template::~test_template()
{
    if (registered)
        orvek::crypto_unregister_template(&tmpl);
    // Unregistering comes first and the map entry goes last, so queued work that still refers to
    // tmpl runs while this object exists.
    wq_boot::run_queued_work();
    templates().erase(&tmpl);
}

std::vector<std::string> attr_names(orvek::rtattr** tb)
{
    std::vector<std::string> names;
    // Parameters start at index 1 and end at the first null entry; tb[0] is not a parameter name.
    for (int i = 1; tb[i]; ++i)
        names.push_back(orvek::crypto_attr_alg_name(tb[i]));
    return names;
}

int create_cipher_instance(orvek::crypto_template* tmpl, orvek::rtattr** tb)
{
    orvek::u32 mask;
    int err = orvek::crypto_check_attr_type(tb, orvek::ALG_KIND_AEAD, &mask);
    if (err)
        return err;
    // Zeroed, so the failure path can drop the spawn whether or not the grab succeeded.
    auto* ti = new test_instance{};
    err = orvek::crypto_grab_spawn(&ti->spawn[0], &ti->inst, orvek::crypto_attr_alg_name(tb[1]),
                                   orvek::ALG_KIND_CIPHER, orvek::ALG_KIND_MASK);
    if (!err)
        err = orvek::crypto_inst_setname(&ti->inst, tmpl->name, ti->spawn[0].alg);
    if (!err) {
        ti->inst.alg.flags |= orvek::ALG_KIND_AEAD;
        ti->inst.alg.type = &test_type;
        ti->inst.alg.priority = ti->spawn[0].alg->priority;
        ti->inst.alg.block_size = 1;
        err = orvek::crypto_register_instance(tmpl, &ti->inst);
    }
    // Each step above runs only if the one before succeeded, so every failure ends here. After
    // success the instance belongs to the registry and test_free deletes it.
    if (err) {
        orvek::crypto_drop_spawn(&ti->spawn[0]);
        delete ti;
    }
    return err;
}

int create_named_instance(orvek::crypto_template* tmpl, orvek::rtattr** tb, bool nested)
{
    auto* ti = new test_instance{};
    std::string name = std::string(tmpl->name) + "(";
    std::vector<std::string> params = attr_names(tb);
    // Template "t" with parameters "a" and "b" gives "t(a,b)", and the driver name below becomes
    // "t(a,b)-test".
    for (size_t i = 0; i < params.size(); ++i)
        name += (i ? "," : "") + params[i];
    name += ")";
    int err = 0;
    // Type 0 and mask 0 put no restriction on the kind. at(0) throws when there is no parameter.
    if (nested)
        err = orvek::crypto_grab_spawn(&ti->spawn[0], &ti->inst, params.at(0).c_str(), 0, 0);
    if (!err) {
        std::snprintf(ti->inst.alg.name, sizeof ti->inst.alg.name, "%s", name.c_str());
        std::snprintf(ti->inst.alg.driver_name, sizeof ti->inst.alg.driver_name, "%s-test", name.c_str());
        ti->inst.alg.flags |= orvek::ALG_KIND_AEAD;
        ti->inst.alg.type = &test_type;
        ti->inst.alg.priority = 100;
        ti->inst.alg.block_size = 1;
        err = orvek::crypto_register_instance(tmpl, &ti->inst);
    }
    if (err) {
        orvek::crypto_drop_spawn(&ti->spawn[0]);
        delete ti;
    }
    return err;
}

unsigned listed(const char* name)
{
    unsigned n = 0;
    // Held until return, so the count describes the list at one moment.
    orvek::crypto_alg_read_guard guard;
    for (orvek::crypto_alg& q : orvek::list_entries<&orvek::crypto_alg::list>(&orvek::crypto_alg_list))
        n += !std::strcmp(q.name, name);
    return n;
}

}  // namespace crypto_test

// The registry's module requests, recorded and failed as the kernel's
// request_module fails them while no loader exists.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    crypto_test::module_requests().push_back(buf);
    return -ENOENT;
}

bool crypto_test::kmalloc_fails;

// Linker wrapping goes by mangled name: calls reach the __wrap_ symbol, and __real_ leads to the
// wrapped function. A changed parameter type changes the mangled name, and both declarations must
// follow.
extern "C" void* __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t size, orvek::gfp_t gfp);
extern "C" void* __wrap__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t size, orvek::gfp_t gfp)
{
    return crypto_test::kmalloc_fails ? nullptr : __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size, gfp);
}
