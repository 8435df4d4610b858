// The per-namespace "kernel" and "fs/mqueue" tables: values, bounds, the
// "sem" entry's all-or-nothing write, and who may write them.
#include <orvek/errno.h>
#include <orvek/sysctl.h>

#include "ipc_support.h"
#include "kernel/sysctl_support.h"

namespace {

using ipc_test::IpcTest;

// Finds an entry by name in a table that ends at a null procname. A missing name is recorded as a
// test failure and gives null.
orvek::ctl_table* entry(orvek::ctl_table_header* head, const char* name)
{
    for (orvek::ctl_table* t = head->ctl_table; t && t->procname; ++t)
        if (std::string(t->procname) == name)
            return t;
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}

orvek::ipc_namespace* my_ns() { return orvek::current->nsproxy->ipc_ns; }

TEST_F(IpcTest, KernelTableValuesOfAFreshNamespace)
{
    run_ipc([] {
        orvek::ctl_table_header* h = my_ns()->ipc_sysctls;
        ASSERT_NE(h, nullptr);
        // The expected text includes the trailing newline, and the four values of "sem" are
        // separated by tabs. 4278190079 is 0xfeffffff in decimal.
        struct case_ {
            const char* name;
            const char* text;
        } cases[] = {
            {"sem", "32000\t1024000000\t500\t32000\n"},
            {"shmmax", "4278190079\n"},
            {"shmall", "4278190079\n"},
            {"shmmni", "4096\n"},
            {"shm_rmid_forced", "0\n"},
            {"msgmax", "8192\n"},
            {"msgmnb", "16384\n"},
            {"msgmni", "32000\n"},
            {"auto_msgmni", "0\n"},
        };
        for (const case_& k : cases)
            EXPECT_EQ(sysctl_test::read_entry(entry(h, k.name)), k.text) << k.name;
        orvek::ctl_table_header* mq = my_ns()->mq_sysctls;
        ASSERT_NE(mq, nullptr);
        const case_ mq_cases[] = {
            {"queues_max", "256\n"},    {"msg_max", "10\n"},          {"msgsize_max", "8192\n"},
            {"msg_default", "10\n"},    {"msgsize_default", "8192\n"},
        };
        for (const case_& k : mq_cases)
            EXPECT_EQ(sysctl_test::read_entry(entry(mq, k.name)), k.text) << k.name;
    });
}

TEST_F(IpcTest, SemWriteOutOfRangeChangesNothing)
{
    run_ipc([] {
        orvek::ctl_table* sem = entry(my_ns()->ipc_sysctls, "sem");
        EXPECT_EQ(sysctl_test::write_entry(sem, "250 32000 32 128"), 0);
        EXPECT_EQ(sysctl_test::read_entry(sem), "250\t32000\t32\t128\n");
        // The third number of the written text lands in sem_ctls[2]; this is the semopm value that
        // the last check relies on.
        EXPECT_EQ(my_ns()->sem_ctls[2], 32);
        // semmni above ipc_mni: refused, and the other three keep their
        // values too.
        EXPECT_EQ(sysctl_test::write_entry(sem, "251 32001 33 40000"), -ERANGE);
        EXPECT_EQ(sysctl_test::read_entry(sem), "250\t32000\t32\t128\n");
        EXPECT_EQ(sysctl_test::write_entry(sem, "251 32001 33 -1"), -ERANGE);
        EXPECT_EQ(sysctl_test::read_entry(sem), "250\t32000\t32\t128\n");
        // The new semopm is what semop checks.
        EXPECT_EQ(orvek::__do_semtimedop(0, ipc_test::uptr(ns_test::UBASE), 33, nullptr), -E2BIG);
    });
}

TEST_F(IpcTest, BoundsOfTheEntries)
{
    run_ipc([] {
        orvek::ctl_table_header* h = my_ns()->ipc_sysctls;
        orvek::ctl_table_header* mq = my_ns()->mq_sysctls;
        // The cases run in order in one namespace and accepted values stay. After msgmni takes
        // 32768, the refused 32769 and -1 must leave it alone, which the check after the loop
        // confirms.
        struct case_ {
            orvek::ctl_table_header* head;
            const char* name;
            const char* text;
            int want;
        } cases[] = {
            {h, "msgmni", "32768", 0},         {h, "msgmni", "32769", -EINVAL},
            {h, "msgmni", "-1", -EINVAL},      {h, "shmmni", "32769", -EINVAL},
            {h, "shm_rmid_forced", "2", -EINVAL}, {h, "shm_rmid_forced", "1", 0},
            {h, "msgmax", "2147483647", 0},    {h, "auto_msgmni", "1", 0},
            {h, "auto_msgmni", "2", -EINVAL},  {mq, "msg_max", "0", -EINVAL},
            {mq, "msg_max", "65536", 0},       {mq, "msg_max", "65537", -EINVAL},
            {mq, "msgsize_max", "127", -EINVAL}, {mq, "msgsize_max", "16777216", 0},
            {mq, "queues_max", "1000", 0},
        };
        for (const case_& k : cases)
            EXPECT_EQ(sysctl_test::write_entry(entry(k.head, k.name), k.text), k.want) << k.name << "=" << k.text;
        EXPECT_EQ(my_ns()->msg_ctlmni, 32768u);
        // The bounds are still enforced, since "2" was refused above, but the accepted "1" is not
        // kept.
        EXPECT_EQ(sysctl_test::read_entry(entry(h, "auto_msgmni")), "0\n") << "writes change nothing";
        EXPECT_EQ(my_ns()->mq_msg_max, 65536u);
        // msgmni limits msgget.
        ASSERT_EQ(sysctl_test::write_entry(entry(h, "msgmni"), "2"), 0);
        EXPECT_GE(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600), 0);
        EXPECT_GE(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600), 0);
        EXPECT_EQ(orvek::ksys_msgget(orvek::IPC_PRIVATE, 0600), -ENOSPC);
        // The initial namespace's values are its own.
        EXPECT_EQ(orvek::init_ipc_ns.msg_ctlmni, 32000u);
    });
}

TEST_F(IpcTest, OnlyTheNamespaceRootMayWrite)
{
    run_ipc([] {
        orvek::ctl_table_header* h = my_ns()->ipc_sysctls;
        orvek::ctl_table* t = entry(h, "msgmax");
        // The bits chosen for the caller are repeated in all three classes, giving 0666 or 0444,
        // so the answer is the same whichever class is checked afterwards.
        EXPECT_EQ(h->root->permissions(h, t), 0666) << "the owner bits for the root";
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(h->root->permissions(h, t), 0444) << "r--r--r-- for anyone else";
        orvek::ctl_table_header* mq = my_ns()->mq_sysctls;
        EXPECT_EQ(mq->root->permissions(mq, entry(mq, "msg_max")), 0444);
        // Both start at 5 so that a 0 afterwards proves they were written. The caller is uid 1000
        // by now, so the answer is the namespace's root and not the current user.
        orvek::kuid_t uid = 5;
        orvek::kgid_t gid = 5;
        h->root->set_ownership(h, &uid, &gid);
        EXPECT_EQ(uid, 0u);
        EXPECT_EQ(gid, 0u);
        // Each namespace sees its own set only.
        EXPECT_EQ(h->root->lookup(h->root), &my_ns()->ipc_set);
        EXPECT_TRUE(h->set->is_seen(h->set));
        EXPECT_FALSE(h->set->is_seen(&orvek::init_ipc_ns.ipc_set)) << "another namespace's set is hidden";
    });
}

}  // namespace
