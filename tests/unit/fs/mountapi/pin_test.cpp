// Pins: killed once when their mount is cleaned up or their superblock is
// remounted read-only; a second killer waits for the owner to let go.
#include <orvek/fs_pin.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/timer.h>

#include "lib/workqueue_boot.h"
#include "mountapi_support.h"

namespace {

using namespace mountapi;

// A pin whose owner lets go at once when killed (or, with hold, only when
// the test says so).
struct test_pin {
    fs_pin pin;
    int kills = 0;
    bool hold = false;
};

void release(fs_pin* p)
{
    unsigned long flags = local_irq_save();
    if (!hlist_unhashed(&p->m_list))
        hlist_del_init(&p->m_list);
    if (!hlist_unhashed(&p->s_list))
        hlist_del_init(&p->s_list);
    p->done = 1;
    local_irq_restore(flags);
    wake_up_all(&p->wait);
}

void test_kill(fs_pin* p)
{
    test_pin* t = container_of(p, test_pin, pin);
    t->kills++;
    if (!t->hold)
        release(p);
}

class Pins : public MountApi {
protected:
    static void init(test_pin* t)
    {
        init_waitqueue_head(&t->pin.wait);
        t->pin.done = 0;
        INIT_HLIST_NODE(&t->pin.s_list);
        INIT_HLIST_NODE(&t->pin.m_list);
        t->pin.kill = test_kill;
    }
};

TEST_F(Pins, MountWithoutPinsReturnsAtOnce)
{
    mount* r = real_mount(root);
    ASSERT_TRUE(hlist_empty(&r->mnt_pins));
    mnt_pin_kill(r);
    group_pin_kill(&root->mnt_sb->s_pins);
    EXPECT_TRUE(hlist_empty(&r->mnt_pins));
}

TEST_F(Pins, KilledWhenTheMountIsCleanedUp)
{
    ASSERT_EQ(init_mkdir("/t", 0755), 0);
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    test_pin a, b;
    init(&a);
    init(&b);
    mount* m = real_mount(mnt_of("/t"));
    hlist_add_head(&a.pin.m_list, &m->mnt_pins);
    hlist_add_head(&b.pin.m_list, &m->mnt_pins);
    walkfs::settle();
    EXPECT_EQ(a.kills, 0);
    ASSERT_EQ(init_umount("/t", 0), 0);
    walkfs::settle();
    EXPECT_EQ(a.kills, 1);
    EXPECT_EQ(b.kills, 1);
    EXPECT_GT(a.pin.done, 0);
}

TEST_F(Pins, KilledWhenTheSuperblockGoesReadOnly)
{
    ASSERT_EQ(init_mkdir("/t", 0755), 0);
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    superblock* sb = mnt_of("/t")->mnt_sb;
    test_pin p;
    init(&p);
    hlist_add_head(&p.pin.s_list, &sb->s_pins);
    // A remount that stays writable leaves the pin alone.
    ASSERT_EQ(mount_at(nullptr, "/t", nullptr, MS_REMOUNT, "size=1m"), 0);
    EXPECT_EQ(p.kills, 0);
    ASSERT_EQ(mount_at(nullptr, "/t", nullptr, MS_REMOUNT | MS_RDONLY), 0);
    EXPECT_EQ(p.kills, 1);
    EXPECT_TRUE(hlist_empty(&sb->s_pins));
    EXPECT_TRUE(sb_rdonly(sb));
}

TEST_F(Pins, KillRunsOnceAndASecondKillerWaits)
{
    test_pin t;
    init(&t);
    t.hold = true;
    rcu_read_lock();
    pin_kill(&t.pin);
    EXPECT_EQ(t.kills, 1);
    EXPECT_EQ(t.pin.done, -1);

    bool returned = false;
    task_struct* waiter = wq_boot::spawn([&] {
        rcu_read_lock();
        pin_kill(&t.pin);
        returned = true;
    });
    ASSERT_NE(waiter, nullptr);
    schedule_timeout_uninterruptible(5);
    EXPECT_FALSE(returned) << "the pin is still being killed";
    EXPECT_EQ(t.kills, 1);
    release(&t.pin);
    for (int i = 0; i < 10 && !returned; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_TRUE(returned);
    EXPECT_EQ(t.kills, 1);
    EXPECT_TRUE(list_empty(&t.pin.wait.entries));

    // Killed already, and a null pin: nothing to do.
    rcu_read_lock();
    pin_kill(&t.pin);
    rcu_read_lock();
    pin_kill(nullptr);
    EXPECT_EQ(t.kills, 1);
}

}  // namespace
