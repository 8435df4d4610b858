// Uevents as they reach the netlink listeners and the helper: key order and
// numbering, dropped events, the "unbind" strip, the environment's limits,
// and synthetic requests written to "uevent" files.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/umh.h>

#include <string>
#include <vector>

#include "lib/test_support.h"
#include "support/uevent_listener.h"

namespace {

struct message {
    std::string head;
    std::vector<std::string> keys;
};

// The result the next broadcasts report (see the wrap below); 0 for the
// real one.
int broadcast_result;

message parse(const std::string& raw)
{
    message m;
    const char* msg = raw.data();
    size_t len = raw.size();
    size_t at = strlen(msg) + 1;
    m.head = msg;
    while (at < len) {
        m.keys.emplace_back(msg + at);
        at += m.keys.back().size() + 1;
    }
    return m;
}

// What reached the uevent socket's listener, read on every look.
test_support::uevent_listener* listener;
struct message_log {
    std::vector<message> v;
    void pull()
    {
        if (listener)
            for (const auto& raw : listener->take())
                v.push_back(parse(raw));
    }
    size_t size()
    {
        pull();
        return v.size();
    }
    bool empty()
    {
        pull();
        return v.empty();
    }
    message& operator[](size_t i)
    {
        pull();
        return v[i];
    }
    void clear()
    {
        pull();
        v.clear();
    }
    std::vector<message>::iterator begin()
    {
        pull();
        return v.begin();
    }
    std::vector<message>::iterator end() { return v.end(); }
};
message_log sent;

struct helper_call {
    std::string path, subsystem;
    std::vector<std::string> env;
};
std::vector<helper_call> helpers;

void observe(const orvek::usermodehelper_info* info)
{
    helper_call h{info->path, info->argv[1], {}};
    for (char** e = info->envp; *e; ++e)
        h.env.emplace_back(*e);
    helpers.push_back(h);
}

}  // namespace

// The broadcast is wrapped at link time: the message is delivered, and the
// result is the one the test asks for.
extern "C" int __real__ZN5orvek17netlink_broadcastEPNS_4sockEPNS_7sk_buffEjjNS_5gfp_tE(orvek::sock* ssk,
                                                                                      orvek::sk_buff* skb,
                                                                                      orvek::u32 portid,
                                                                                      orvek::u32 group,
                                                                                      orvek::gfp_t gfp);
extern "C" int __wrap__ZN5orvek17netlink_broadcastEPNS_4sockEPNS_7sk_buffEjjNS_5gfp_tE(orvek::sock* ssk,
                                                                                      orvek::sk_buff* skb,
                                                                                      orvek::u32 portid,
                                                                                      orvek::u32 group,
                                                                                      orvek::gfp_t gfp)
{
    int r = __real__ZN5orvek17netlink_broadcastEPNS_4sockEPNS_7sk_buffEjjNS_5gfp_tE(ssk, skb, portid, group, gfp);
    return broadcast_result ? broadcast_result : r;
}

// The helper is wrapped at link time: each request is recorded, then
// consumed as the helper machinery would.
extern "C" int __wrap__ZN5orvek24call_usermodehelper_execEPNS_19usermodehelper_infoEi(orvek::usermodehelper_info* info,
                                                                                      int)
{
    observe(info);
    if (info->cleanup)
        info->cleanup(info);
    orvek::kfree(info);
    return 0;
}

namespace {

bool drop_filtered;
std::vector<std::string> hook_keys;

int filter(const orvek::kobject*) { return !drop_filtered; }
const char* subsystem_name(const orvek::kobject*) { return "testbus"; }
int add_keys(const orvek::kobject*, orvek::kobj_uevent_env* env)
{
    for (const auto& k : hook_keys)
        if (int err = orvek::add_uevent_var(env, "%s", k.c_str()))
            return err;
    return 0;
}
const orvek::kset_uevent_ops ops = {.filter = filter, .name = subsystem_name, .uevent = add_keys};

void release_plain(orvek::kobject* kobj) { delete kobj; }
const orvek::kobj_type plain_type = {.release = release_plain, .sysfs_ops = &orvek::kobj_sysfs_ops};

class Uevent : public ::testing::Test {
protected:
    void SetUp() override
    {
        sent.clear();
        helpers.clear();
        hook_keys.clear();
        drop_filtered = false;
        broadcast_result = 0;
        listener = new test_support::uevent_listener;
        ASSERT_TRUE(listener->ok());
        strcpy(orvek::uevent_helper, "");
        set = orvek::kset_create_and_add("uev", &ops, nullptr);
        ASSERT_NE(set, nullptr);
        obj = new orvek::kobject{};
        orvek::kobject_init(obj, &plain_type);
        obj->kset = set;
        ASSERT_EQ(orvek::kobject_add(obj, nullptr, "dev0"), 0);
        sent.clear();
    }
    void TearDown() override
    {
        orvek::kobject_put(obj);
        orvek::kset_unregister(set);
        delete listener;
        listener = nullptr;
        strcpy(orvek::uevent_helper, "/sbin/hotplug");
    }
    orvek::kset* set = nullptr;
    orvek::kobject* obj = nullptr;
};

TEST_F(Uevent, KeysInOrderEndingWithTheSequenceNumber)
{
    hook_keys = {"HOOK=1", "MODALIAS=of:x"};
    char extra[] = "EXTRA=yes";
    char* envp[] = {extra, nullptr};
    orvek::u64 seq = orvek::uevent_seqnum;
    ASSERT_EQ(orvek::kobject_uevent_env(obj, orvek::KOBJ_CHANGE, envp), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].head, "change@/uev/dev0");
    std::vector<std::string> want = {"ACTION=change", "DEVPATH=/uev/dev0", "SUBSYSTEM=testbus", "EXTRA=yes",
                                     "HOOK=1", "MODALIAS=of:x", "SEQNUM=" + std::to_string(seq + 1)};
    EXPECT_EQ(sent[0].keys, want);
    EXPECT_EQ(orvek::uevent_seqnum, seq + 1);
    EXPECT_TRUE(helpers.empty()) << "no helper while its path is empty";
}

TEST_F(Uevent, UnbindStripsModaliasAndKeepsTheOrder)
{
    hook_keys = {"A=1", "MODALIAS=platform:x", "B=2", "MODALIAS=of:y", "C=3"};
    ASSERT_EQ(orvek::kobject_uevent(obj, orvek::KOBJ_UNBIND), 0);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> keys(sent[0].keys.begin() + 3, sent[0].keys.end() - 1);
    EXPECT_EQ(keys, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
    EXPECT_EQ(sent[0].keys.back().rfind("SEQNUM=", 0), 0u);
}

TEST_F(Uevent, DroppedEventsTakeNoNumber)
{
    orvek::u64 seq = orvek::uevent_seqnum;
    orvek::kobject_set_uevent_suppress(obj, true);
    EXPECT_EQ(orvek::kobject_uevent(obj, orvek::KOBJ_ADD), 0);
    orvek::kobject_set_uevent_suppress(obj, false);
    drop_filtered = true;
    EXPECT_EQ(orvek::kobject_uevent(obj, orvek::KOBJ_REMOVE), 0);
    EXPECT_TRUE(obj->state & orvek::KOBJ_STATE_REMOVE_UEVENT_SENT) << "a filtered remove still marks the object";
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(orvek::uevent_seqnum, seq);

    orvek::kobject loose{};
    orvek::kobject_init(&loose, &plain_type);
    EXPECT_EQ(orvek::kobject_uevent(&loose, orvek::KOBJ_ADD), -EINVAL) << "no kset up the chain";
    EXPECT_EQ(orvek::uevent_seqnum, seq);
    orvek::kfree_const(loose.name);
}

TEST_F(Uevent, FailingHookSendsNothing)
{
    hook_keys.assign(70, "K=v");
    orvek::u64 seq = orvek::uevent_seqnum;
    libtest::log_capture log;
    EXPECT_EQ(orvek::kobject_uevent(obj, orvek::KOBJ_CHANGE), -ENOMEM);
    EXPECT_NE(log.text().find("add_uevent_var: too many keys"), std::string::npos);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(orvek::uevent_seqnum, seq);
}

TEST(UeventEnv, SixtyFifthKeyAndOverflowFail)
{
    auto* env = static_cast<orvek::kobj_uevent_env*>(orvek::kzalloc(sizeof(orvek::kobj_uevent_env), orvek::GFP_KERNEL));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(orvek::add_uevent_var(env, "K%d=v", i), 0);
    libtest::log_capture log;
    EXPECT_EQ(orvek::add_uevent_var(env, "K64=v"), -ENOMEM);
    EXPECT_NE(log.text().find("add_uevent_var: too many keys"), std::string::npos);
    EXPECT_EQ(env->key_count, 64);

    std::memset(env, 0, sizeof *env);
    std::string big(2000, 'x');
    ASSERT_EQ(orvek::add_uevent_var(env, "A=%s", big.c_str()), 0);
    int used = env->buf_used;
    std::string rest(orvek::UEVENT_BUFFER_SIZE - used - 1, 'y');  // with "B" and its zero: one byte too many
    log.clear();
    EXPECT_EQ(orvek::add_uevent_var(env, "B%s", rest.c_str()), -ENOMEM);
    EXPECT_NE(log.text().find("add_uevent_var: buffer size too small"), std::string::npos);
    EXPECT_EQ(env->buf_used, used);
    EXPECT_EQ(env->key_count, 1);
    rest.pop_back();
    EXPECT_EQ(orvek::add_uevent_var(env, "B%s", rest.c_str()), 0) << "a key that fits exactly";
    EXPECT_EQ(env->buf_used, orvek::UEVENT_BUFFER_SIZE);
    orvek::kfree(env);
}

TEST_F(Uevent, HelperGetsTheKeysHomeAndPath)
{
    strcpy(orvek::uevent_helper, "/sbin/uevent-logger");
    broadcast_result = -ENOBUFS;
    EXPECT_EQ(orvek::kobject_uevent(obj, orvek::KOBJ_ADD), 0) << "no buffers counts as sent";
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_EQ(helpers[0].path, "/sbin/uevent-logger");
    EXPECT_EQ(helpers[0].subsystem, "testbus");
    ASSERT_GE(helpers[0].env.size(), 6u);
    EXPECT_EQ(helpers[0].env[0], "ACTION=add");
    EXPECT_EQ(helpers[0].env[helpers[0].env.size() - 2], "HOME=/");
    EXPECT_EQ(helpers[0].env.back(), "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    for (const auto& k : sent[0].keys)
        EXPECT_TRUE(k.rfind("HOME=", 0) && k.rfind("PATH=", 0)) << "the helper's keys stay out of the message";
    EXPECT_TRUE(obj->state & orvek::KOBJ_STATE_ADD_UEVENT_SENT);

    strcpy(orvek::uevent_helper, "");
    broadcast_result = -EIO;
    EXPECT_EQ(orvek::kobject_uevent(obj, orvek::KOBJ_CHANGE), -EIO) << "without the helper the broadcast's result";
    EXPECT_EQ(helpers.size(), 1u);
}

struct synth_case {
    const char* text;
    int result;
    std::vector<std::string> keys;  // the keys after SUBSYSTEM and before SEQNUM
    const char* reason;
};

const std::string uuid = "12345678-1234-1234-1234-123456789abc";

TEST_F(Uevent, SyntheticRequests)
{
    const std::vector<synth_case> cases = {
        {"add", 0, {"SYNTH_UUID=0"}, nullptr},
        {"change\n", 0, {"SYNTH_UUID=0"}, nullptr},
        {"add ", -EINVAL, {}, "incorrect uevent action arguments"},
        {"bogus", -EINVAL, {}, "unknown uevent action string"},
        {"", -EINVAL, {}, "unknown uevent action string"},
        {"add 12345678-1234-1234-1234-123456789ab", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add 12345678-1234-1234-1234-123456789abc", 0, {"SYNTH_UUID=" + uuid}, nullptr},
        {"add 12345678-1234-1234-1234-123456789abc a=1 b=2\n",
         0,
         {"SYNTH_UUID=" + uuid, "SYNTH_ARG_a=1", "SYNTH_ARG_b=2"},
         nullptr},
        {"add 12345678-1234-1234-1234-123456789abc a-b=1", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add 12345678-1234-1234-1234-123456789abc a=1 ", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add 12345678-1234-1234-1234-123456789abc  a=1", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add 12345678-1234-1234-1234-123456789abc a=", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add 12345678-1234-1234-1234-123456789abcx", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add zz345678-1234-1234-1234-123456789abc", -EINVAL, {}, "incorrect uevent action arguments"},
    };
    for (const auto& c : cases) {
        sent.clear();
        libtest::log_capture log;
        std::string text = c.text;
        EXPECT_EQ(orvek::kobject_synth_uevent(obj, text.data(), text.size()), c.result) << c.text;
        if (c.reason) {
            EXPECT_NE(log.text().find(std::string("synth uevent: /uev/dev0: ") + c.reason), std::string::npos)
                << c.text << ": " << log.text();
            EXPECT_TRUE(sent.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.text;
        std::vector<std::string> keys(sent[0].keys.begin() + 3, sent[0].keys.end() - 1);
        EXPECT_EQ(keys, c.keys) << c.text;
    }
}

}  // namespace
