// The uevent sockets (protocol 15): kernel events reach a listener of
// group 1, and messages sent by a privileged program are broadcast again
// with a sequence number; an unprivileged sender or a message too big is
// refused with its extended-ack text; the sender's credentials tell the
// kernel's events from a program's.
#include <optional>

#include <orvek/kobject.h>
#include <orvek/pid.h>

#include "nl_fixture.h"
#include "support/as_caller.h"

namespace nltest {
namespace {

class UeventSock : public NlTest {};

// A kernel object "dev0" in a set of its own, whose events the tests hear;
// the set goes with the object.
struct test_object {
    kset* set;
    kobject* obj = nullptr;
    explicit test_object(const char* set_name)
    {
        set = kset_create_and_add(set_name, nullptr, nullptr);
        EXPECT_NE(set, nullptr);
        static const kobj_type plain = {.release = [](kobject* k) { delete k; }, .sysfs_ops = &kobj_sysfs_ops};
        obj = new kobject{};
        kobject_init(obj, &plain);
        obj->kset = set;
        EXPECT_EQ(kobject_add(obj, nullptr, "dev0"), 0);
    }
    ~test_object()
    {
        kobject_put(obj);
        kset_unregister(set);
    }
};

TEST_F(UeventSock, UserMessagesAreBroadcastWithASequenceNumber)
{
    int listener = nl_socket(NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(bind(listener, 0, 1), 0);
    int sender = nl_socket(NETLINK_KOBJECT_UEVENT);
    ASSERT_EQ(bind(sender, 0, 0), 0);
    ASSERT_EQ(setopt(sender, NETLINK_EXT_ACK, 1), 0);
    msg_builder m(20, NLM_F_REQUEST | NLM_F_ACK, 8);
    const char payload[] = "change@/devices/x\0ACTION=change";
    m.raw(payload, sizeof(payload));
    u64 seq = uevent_seqnum;
    ASSERT_EQ(send(sender, m), int(m.b.size()));
    auto acks = drain(sender);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].error(), 0);
    std::vector<u8> d;
    netlink_sockaddr from{};
    ASSERT_GT(recv(listener, &d, BUFSZ, MSG_DONTWAIT, &from), 0);
    std::string got(d.begin(), d.end());
    std::string want = std::string(payload, sizeof(payload)) + std::string(m.b.size() - 16 - sizeof(payload), '\0') +
                       "SEQNUM=" + std::to_string(seq + 1) + std::string(1, '\0');
    EXPECT_EQ(got, want);
    EXPECT_EQ(from.nl_pid, 0u);
    EXPECT_EQ(from.nl_groups, 1u);
    // Without CAP_SYS_ADMIN.
    {
        test_support::as_caller user(1000, 1000, 0);
        ASSERT_EQ(send(sender, m), int(m.b.size()));
    }
    acks = drain(sender);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].error(), -EPERM);
    auto at = attrs(acks[0].payload.data() + 4 + m.b.size(), acks[0].payload.size() - 4 - m.b.size());
    ASSERT_NE(find_attr(at, NLMSGERR_ATTR_MSG), nullptr);
    EXPECT_EQ(find_attr(at, NLMSGERR_ATTR_MSG)->str(), "missing CAP_SYS_ADMIN capability");
    // Too big with the sequence number.
    msg_builder big(20, NLM_F_REQUEST | NLM_F_ACK, 9);
    std::string filler(2048 - 16 - 10, 'z');
    big.raw(filler.data(), filler.size());
    ASSERT_EQ(send(sender, big), int(big.b.size()));
    acks = drain(sender);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].error(), -EINVAL);
    EXPECT_EQ(drain(listener).size(), 0u);
}

// A listener that asks for credentials can tell the kernel's events (from
// port 0, process 0, user and group 0) from a program's: a program sending
// on the group itself is seen by its port and process, and one whose message
// the uevent socket broadcasts again with a sequence number keeps its
// process id, although it comes from port 0.
TEST_F(UeventSock, CredentialsTellTheKernelFromAProgram)
{
    int listener = nl_socket(NETLINK_KOBJECT_UEVENT);
    ASSERT_EQ(bind(listener, 0, 1), 0);
    ASSERT_EQ(setopt(listener, SO_PASSCRED, 1, 4, SOL_SOCKET), 0);
    const creds kernel{0, 0, 0};
    const creds self{u32(__task_pid_nr_ns(current, PIDTYPE_TGID, nullptr)),
                     from_kuid_munged(current_user_ns(), current_cred()->uid),
                     from_kgid_munged(current_user_ns(), current_cred()->gid)};
    ASSERT_NE(self.pid, 0u);
    std::optional<creds> got;
    netlink_sockaddr from{};

    {
        test_object t("nlcred");
        drain(listener);
        ASSERT_EQ(kobject_uevent(t.obj, KOBJ_CHANGE), 0);
        ASSERT_GT(recv_creds(listener, &got, &from), 0);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, kernel);
        EXPECT_EQ(from.nl_pid, 0u);
    }

    // A privileged program sending straight to the group.
    int forger = nl_socket(NETLINK_KOBJECT_UEVENT);
    ASSERT_EQ(bind(forger, 0, 0), 0);
    const char fake[] = "add@/devices/fake\0ACTION=add";
    ASSERT_EQ(send(forger, fake, sizeof(fake), 0, 1), int(sizeof(fake)));
    ASSERT_EQ(recv_creds(listener, &got, &from), int(sizeof(fake)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, self);
    EXPECT_EQ(from.nl_pid, portid(forger));

    // Its message to the kernel socket, broadcast again from port 0.
    msg_builder m(20, NLM_F_REQUEST, 8);
    m.raw(fake, sizeof(fake));
    ASSERT_EQ(send(forger, m), int(m.b.size()));
    ASSERT_GT(recv_creds(listener, &got, &from), 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, self);
    EXPECT_EQ(from.nl_pid, 0u);
}

TEST_F(UeventSock, KernelEventsReachTheListener)
{
    int listener = nl_socket(NETLINK_KOBJECT_UEVENT);
    ASSERT_EQ(bind(listener, 0, 1), 0);
    test_object t("nluev");
    drain(listener);
    ASSERT_EQ(kobject_uevent(t.obj, KOBJ_CHANGE), 0);
    std::vector<u8> d;
    ASSERT_GT(recv(listener, &d), 0);
    std::string got(d.begin(), d.end());
    EXPECT_EQ(got.substr(0, got.find('\0')), "change@/nluev/dev0");
    EXPECT_NE(got.find(std::string("ACTION=change\0", 14)), std::string::npos);
}

}  // namespace
}  // namespace nltest
