// Shared pieces of the crypto tests: the module requests the registry
// makes (recorded by a wrapper of request_module), test-only algorithm
// records and a test algorithm kind with instances, an observer of the
// registry's notifier chain, virtual-time helpers and the /proc/crypto
// text.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <orvek/crypto/algapi.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>

#include "internal.h"
#include "lib/seq_read_support.h"
#include "lib/workqueue_boot.h"

namespace crypto_test {

// The cipher kind and the kind bits of a lookup's type and mask.
inline constexpr orvek::u32 CIPHER = orvek::ALG_KIND_CIPHER;
inline constexpr orvek::u32 KIND = orvek::ALG_KIND_MASK;

// Every "crypto-..." and "cryptomgr" request since the last clear.
std::vector<std::string>& module_requests();

// Everything the registry announced on crypto_chain since the last clear:
// the message and the name of the record it carried.
struct chain_message {
    unsigned long msg;
    std::string name;
    orvek::u32 flags;
};
std::vector<chain_message>& chain_messages();
size_t count_messages(unsigned long msg, const std::string& name);

// The requests the crypto manager refused (it starts no thread for them):
// seen by an observer behind the manager on the chain.
std::vector<std::string>& refused_requests();

// While set, every kmalloc of a size not known at compile time fails (a
// wrapper of __kmalloc).
extern bool kmalloc_fails;

// Sleeps the running task for n ticks of virtual time, letting others run.
inline void sleep_ticks(unsigned n) { orvek::schedule_timeout_uninterruptible(long(n)); }

// Sleeps until pred holds, at most max_ticks; whether it held.
inline bool wait_until(const std::function<bool()>& pred, unsigned max_ticks = 20000)
{
    for (unsigned i = 0; i < max_ticks; ++i) {
        if (pred())
            return true;
        sleep_ticks(1);
    }
    return pred();
}

// A kernel thread running body; done is set when body returned.
struct thread_run {
    orvek::task_struct* task = nullptr;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
};
inline thread_run run_thread(std::function<void()> body, const char* name = "crypto_test")
{
    thread_run r;
    auto done = r.done;
    r.task = wq_boot::spawn(
        [body = std::move(body), done] {
            body();
            *done = true;
        },
        name);
    return r;
}

// Marks a signal pending on t and wakes it; kill makes it SIGKILL.
inline void send_signal(orvek::task_struct* t, bool kill)
{
    if (kill)
        orvek::sigaddset(&t->pending.signal, SIGKILL);
    orvek::fetch_or(&t->ti.flags, orvek::TIF_SIGPENDING);
    orvek::wake_up_state(t, kill ? orvek::TASK_WAKEKILL | orvek::TASK_INTERRUPTIBLE : orvek::TASK_INTERRUPTIBLE);
}
inline void clear_signal(orvek::task_struct* t)
{
    orvek::sigemptyset(&t->pending.signal);
    orvek::fetch_andnot(&t->ti.flags, orvek::TIF_SIGPENDING);
}

// The whole text of /proc/crypto.
inline std::string proc_crypto()
{
    std::vector<char> buf(1 << 20);
    long n = seq_read_support::read_all(&orvek::crypto_seq_ops, nullptr, buf.data(), buf.size());
    EXPECT_GE(n, 0);
    return n < 0 ? std::string() : std::string(buf.data(), size_t(n));
}

// The /proc/crypto record of the driver name, or "".
std::string proc_record(const std::string& driver);

// The error number of an error pointer, 0 for a valid one.
inline long err_of(const void* p) { return orvek::IS_ERR(p) ? orvek::PTR_ERR(p) : 0; }

// A test algorithm record, zeroed, owned by the test.
struct test_alg {
    orvek::crypto_alg alg{};
    test_alg(const char* name, const char* driver, int priority, orvek::u32 flags)
    {
        std::strncpy(alg.name, name, sizeof alg.name - 1);
        std::strncpy(alg.driver_name, driver, sizeof alg.driver_name - 1);
        alg.priority = priority;
        alg.flags = flags;
    }
};

// A single-block test cipher of block size 16, keys of 16 to 32 bytes: the
// context holds the key and the block is XORed with its first 16 bytes.
struct cipher_ctx {
    orvek::u8 key[32];
    unsigned keylen;
    unsigned setkey_calls;
    const orvek::u8* last_key;  // the key address the algorithm saw
    const orvek::u8* last_src;
    orvek::u8* last_dst;
};
std::unique_ptr<test_alg> make_cipher(const char* name, const char* driver, int priority, unsigned align_mask = 0,
                                      orvek::u32 flags = 0);

// The test kind: kind 3 with a front end whose instances are freed by
// delete; counts what it frees.
extern const orvek::crypto_type test_type;
extern int test_instances_freed;

// An instance of the test kind with up to two spawns.
struct test_instance {
    orvek::crypto_instance inst;
    orvek::crypto_spawn spawn[2];
};

// A template whose create is a test's function.
struct test_template {
    orvek::crypto_template tmpl{};
    std::function<int(orvek::rtattr**)> create;
    int calls = 0;
    std::vector<orvek::task_struct*> callers;
    std::vector<std::string> caller_names;
    explicit test_template(const char* name, std::function<int(orvek::rtattr**)> fn = {});
    ~test_template();
    bool registered = false;
};

// The parameter names of an attribute table.
std::vector<std::string> attr_names(orvek::rtattr** tb);

// Builds "<tmpl>(<inner>)" of the test kind on the cipher named by tb[1]
// (priority that of the cipher); the create of a gcm-like template.
int create_cipher_instance(orvek::crypto_template* tmpl, orvek::rtattr** tb);
// Builds an instance named exactly "<tmpl>(<params>)" without spawns, or on
// the test-kind algorithm of tb[1] when nested is set.
int create_named_instance(orvek::crypto_template* tmpl, orvek::rtattr** tb, bool nested);

// Looks up an algorithm of the test kind.
inline orvek::crypto_alg* lookup_test_kind(const char* name)
{
    return orvek::crypto_find_alg(name, &test_type, 0, 0);
}

// Records of the list with this name (larvals included).
unsigned listed(const char* name);

// The current reference count of a record.
inline unsigned refs(orvek::crypto_alg* alg) { return orvek::refcount_read(&alg->refcount); }

}  // namespace crypto_test
