// The identifier registry and the get path: index and sequence choice, key
// lookup and permissions, the message chain sizes, and IPC namespaces with
// separate key spaces and teardown.
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mount.h>

#include "ipc_support.h"
#include "msg.h"

namespace {

using ipc_test::IpcTest;
using ipc_test::uptr;
using ns_test::UBASE;

long newq(int key = orvek::IPC_PRIVATE, int flags = 0600) { return orvek::ksys_msgget(key, flags); }
long rmq(int id) { return orvek::ksys_msgctl(id, orvek::IPC_RMID, nullptr, orvek::IPC_64); }

TEST_F(IpcTest, FirstIdsAndTheCyclicWindow)
{
    run_ipc([] {
        EXPECT_EQ(newq(), 0) << "index 0, sequence 0";
        EXPECT_EQ(rmq(0), 0);
        EXPECT_EQ(newq(), 1) << "a freed index is not reused at once";
        EXPECT_EQ(rmq(1), 0);
        // Fill the window of 64, keep the last one only: the next id
        // wraps to index 0 with the sequence raised.
        std::vector<long> ids;
        for (int i = 0; i < 62; ++i)
            ids.push_back(newq());
        EXPECT_EQ(ids.back(), 63);
        for (size_t i = 0; i + 1 < ids.size(); ++i)
            ASSERT_EQ(rmq(int(ids[i])), 0);
        long wrapped = newq();
        EXPECT_EQ(wrapped, 32768);
        // A stale sequence fails even with a live object at the index.
        EXPECT_EQ(orvek::ksys_msgctl(0, orvek::IPC_STAT, uptr(UBASE), orvek::IPC_64), -EINVAL);
        EXPECT_EQ(orvek::ksys_msgctl(int(wrapped), orvek::IPC_STAT, uptr(UBASE), orvek::IPC_64), 0);
        // MSG_STAT takes the index and answers the id.
        EXPECT_EQ(orvek::ksys_msgctl(0, 11, uptr(UBASE), orvek::IPC_64), 32768);
        // The highest index follows removals.
        EXPECT_EQ(orvek::ksys_msgctl(0, orvek::IPC_INFO, uptr(UBASE), orvek::IPC_64), 63);
        EXPECT_EQ(rmq(63), 0);
        EXPECT_EQ(orvek::ksys_msgctl(0, orvek::IPC_INFO, uptr(UBASE), orvek::IPC_64), 0);
        EXPECT_EQ(rmq(int(wrapped)), 0);
        EXPECT_EQ(orvek::ksys_msgctl(0, orvek::IPC_INFO, uptr(UBASE), orvek::IPC_64), 0) << "empty answers 0";
    });
}

TEST_F(IpcTest, HighestIndexSearchAfterRemoval)
{
    run_ipc([] {
        orvek::ipc_registry* ids = &orvek::current->nsproxy->ipc_ns->ids[orvek::IPC_MSG_IDS];
        std::vector<long> made;
        for (int i = 0; i < 40; ++i)
            made.push_back(newq());
        // Remove from the top with holes below: max_idx is the highest left.
        for (int idx : {5, 6, 7, 20, 33, 38})
            ASSERT_EQ(rmq(int(made[size_t(idx)])), 0);
        for (int top = 39; top >= 0; --top) {
            if (top == 38 || top == 33 || top == 20 || (top >= 5 && top <= 7))
                continue;
            ASSERT_EQ(ids->max_idx, top);
            ASSERT_EQ(rmq(int(made[size_t(top)])), 0);
        }
        EXPECT_EQ(ids->max_idx, -1);
        EXPECT_EQ(ids->in_use, 0);
    });
}

TEST_F(IpcTest, ExtendedIdentifiersUseTwentyFourIndexBits)
{
    int mni = orvek::ipc_mni, shift = orvek::ipc_mni_shift, cycle = orvek::ipc_min_cycle;
    orvek::ipc_mni = 1 << 24;
    orvek::ipc_mni_shift = 24;
    orvek::ipc_min_cycle = 4096;
    run_ipc([] {
        orvek::current->nsproxy->ipc_ns->msg_ctlmni = 1 << 24;
        std::vector<long> ids;
        for (int i = 0; i < 4096; ++i)
            ids.push_back(newq());
        for (size_t i = 0; i + 1 < ids.size(); ++i)
            ASSERT_EQ(rmq(int(ids[i])), 0);
        EXPECT_EQ(newq(), 1 << 24);
    });
    orvek::ipc_mni = mni;
    orvek::ipc_mni_shift = shift;
    orvek::ipc_min_cycle = cycle;
}

TEST_F(IpcTest, GetByKeyCreateExclusiveAndPermissions)
{
    run_ipc([] {
        struct case_ {
            int key;
            int flags;
            long want;  // -1: the first queue's id
        };
        long id = newq(0x77, orvek::IPC_CREAT | 0640);
        ASSERT_GE(id, 0);
        const case_ cases[] = {
            {0x77, 0, -1},
            {0x77, orvek::IPC_CREAT, -1},
            {0x77, orvek::IPC_CREAT | orvek::IPC_EXCL, -EEXIST},
            {0x78, 0, -ENOENT},
            {0x77, 0400, -1},
        };
        for (const case_& k : cases)
            EXPECT_EQ(newq(k.key, k.flags), k.want == -1 ? id : k.want) << std::hex << k.flags;
        // Key 0 always creates, even with IPC_EXCL.
        long a = newq(0, orvek::IPC_CREAT | orvek::IPC_EXCL | 0600);
        long b = newq(0, orvek::IPC_CREAT | orvek::IPC_EXCL | 0600);
        EXPECT_GE(a, 0);
        EXPECT_NE(a, b);
        // Group and other bits for a user who is neither owner nor creator.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(newq(0x77, 0040), -EACCES) << "not in the group";
        EXPECT_EQ(newq(0x77, 0004), -EACCES);
        ns_test::set_creds(0, 0, 0, 0, false);
        EXPECT_EQ(newq(0x77, 0600), id) << "owner bits";
        EXPECT_EQ(newq(0x77, 0100), -EACCES) << "the owner bits grant no execute";
    });
}

TEST_F(IpcTest, RegistryLimit)
{
    run_ipc([] {
        orvek::current->nsproxy->ipc_ns->msg_ctlmni = 3;
        for (int i = 0; i < 3; ++i)
            ASSERT_GE(newq(), 0);
        EXPECT_EQ(newq(), -ENOSPC);
        EXPECT_EQ(newq(0x55, orvek::IPC_CREAT | 0600), -ENOSPC);
        EXPECT_EQ(newq(0x55, 0600), -ENOENT);
    });
}

TEST_F(IpcTest, MessageChainsSplitAtPageChunks)
{
    run_ipc([] {
        struct case_ {
            size_t len;
            int segments;
        } cases[] = {{0, 0}, {4072, 0}, {4073, 1}, {4072 + 4092, 1}, {4072 + 4092 + 1, 2}};
        std::string text(4072 + 4092 + 1, 0);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = char(i ^ (i >> 8));
        ns_test::put_bytes(UBASE, text.data(), text.size());
        for (const case_& k : cases) {
            orvek::ipc_message* msg = orvek::load_msg(uptr(UBASE), k.len);
            ASSERT_FALSE(orvek::IS_ERR(msg));
            int n = 0;
            for (orvek::ipc_message_segment* s = msg->next; s; s = s->next)
                ++n;
            EXPECT_EQ(n, k.segments) << k.len;
            std::vector<char> back(k.len + 1, 0x5a);
            ASSERT_EQ(orvek::store_msg(uptr(UBASE + 0x2000), msg, k.len), 0);
            if (k.len) {
                EXPECT_EQ(orvek::copy_from_user(back.data(), uptr(UBASE + 0x2000), k.len), 0u);
            }
            EXPECT_EQ(std::string(back.data(), k.len), text.substr(0, k.len));
            orvek::free_msg(msg);
        }
        EXPECT_EQ(orvek::PTR_ERR(orvek::load_msg(uptr(UBASE + 4 * 4096 - 10), 20)), -EFAULT);
    });
}

// Children in new IPC namespaces see keys of their own.
TEST_F(IpcTest, NamespacesHaveSeparateKeySpaces)
{
    run_ipc([] {
        long mine = newq(0x99, orvek::IPC_CREAT | 0600);
        ASSERT_GE(mine, 0);
        orvek::ipc_namespace* ns = orvek::current->nsproxy->ipc_ns;
        struct seen {
            orvek::ipc_namespace* ns = nullptr;
            long lookup = 1, made = 1;
        } one, two;
        auto child = [](seen* s) {
            s->ns = orvek::current->nsproxy->ipc_ns;
            s->lookup = newq(0x99, 0600);
            s->made = newq(0x99, orvek::IPC_CREAT | 0600);
            return 0;
        };
        int a = ipc_test::spawn_child([&] { return child(&one); }, CLONE_NEWIPC);
        int b = ipc_test::spawn_child([&] { return child(&two); }, CLONE_NEWIPC);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        ipc_test::reap(a);
        ipc_test::reap(b);
        EXPECT_NE(one.ns, ns);
        EXPECT_NE(two.ns, ns);
        EXPECT_NE(one.ns, two.ns);
        EXPECT_EQ(one.lookup, -ENOENT);
        EXPECT_EQ(one.made, 0) << "a fresh registry";
        EXPECT_EQ(two.made, 0);
        EXPECT_EQ(newq(0x99, 0600), mine) << "ours is unchanged";
        // A child without the flag shares ours.
        seen same;
        int c = ipc_test::spawn_child([&] { return child(&same); });
        ipc_test::reap(c);
        EXPECT_EQ(same.ns, ns);
        EXPECT_EQ(same.lookup, mine);
    });
}

// The last reference frees the namespace with every object in it, after
// the sleepers of its queues left.
TEST_F(IpcTest, TeardownRemovesEveryObject)
{
    run_user([] {
        orvek::ipc_namespace* before = orvek::current->nsproxy->ipc_ns;
        ASSERT_EQ(orvek::ksys_unshare(CLONE_NEWIPC), 0);
        orvek::ipc_namespace* ns = orvek::current->nsproxy->ipc_ns;
        EXPECT_NE(ns, before);
        EXPECT_EQ(orvek::refcount_read(&ns->ns.count), 1u);
        // Queues holding messages, and semaphore sets.
        for (int i = 0; i < 5; ++i) {
            long id = newq();
            ASSERT_GE(id, 0);
            long type = 1;
            ns_test::put_bytes(UBASE, &type, sizeof(type));
            ASSERT_EQ(orvek::ksys_msgsnd(int(id), uptr(UBASE), 5000, 0), 0);
            ASSERT_GE(orvek::ksys_semget(orvek::IPC_PRIVATE, 3, 0600), 0);
        }
        EXPECT_EQ(ns->msg_hdrs, 5u);
        EXPECT_EQ(ns->used_sems, 15);
        // A reference of our own keeps one queue's memory to look at.
        static orvek::ipc_object* kept;
        kept = orvek::ipc_obtain_object_check(&ns->ids[orvek::IPC_MSG_IDS], 0);
        ASSERT_FALSE(orvek::IS_ERR(kept));
        ASSERT_TRUE(orvek::ipc_rcu_getref(kept));
        orvek::superblock* sb = ns->mq_mnt->mnt_sb;
        EXPECT_EQ(sb->s_fs_info, ns);
        // Going back to the old namespace drops the last reference.
        orvek::nsproxy* nsp = orvek::create_new_namespaces(0, orvek::current, orvek::current_user_ns(),
                                                           orvek::current->fs);
        ASSERT_FALSE(orvek::IS_ERR(nsp));
        orvek::put_ipc_ns(nsp->ipc_ns);
        nsp->ipc_ns = orvek::get_ipc_ns(before);
        orvek::switch_task_namespaces(orvek::current, nsp);
        EXPECT_FALSE(kept->deleted) << "freed only by the work item";
        // Its mqueue superblock forgot it at once: a mount of it that
        // outlives the namespace reaches no namespace while the free waits.
        EXPECT_EQ(sb->s_fs_info, nullptr);
        free_pending_namespaces();
        EXPECT_TRUE(kept->deleted);
    });
}

TEST_F(IpcTest, NamespaceLimitOfTheUserNamespace)
{
    run_user([] {
        orvek::user_namespace* uns = orvek::current_user_ns();
        int saved = uns->ucount_max[orvek::UCOUNT_IPC_NAMESPACES];
        uns->ucount_max[orvek::UCOUNT_IPC_NAMESPACES] = 0;
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWIPC), -ENOSPC);
        uns->ucount_max[orvek::UCOUNT_IPC_NAMESPACES] = saved;
        EXPECT_EQ(orvek::ksys_unshare(CLONE_NEWIPC), 0);
    });
}

}  // namespace
