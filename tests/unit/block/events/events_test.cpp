// Media events of disks whose driver reports them: the polling work in
// virtual time, pending events reported once, blocking and its nesting,
// on-demand checks, the three disk attributes and the default interval
// parameter; and disks without the operation, where every call does nothing.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>

#include "blk.h"
#include "block/disk/fs_support.h"
#include "lib/test_support.h"

using namespace orvek;
using disk_test::read_text;
using disk_test::write_text;

namespace {

// Drives the event code with a fake disk and watches it from three sides: the checks its driver
// receives, the change uevents sent, and the disk's sysfs text and sequence number. A wrapper
// around the uevent call copies what passes through it into the shared list uevents, and ev_disk
// picks out the entries that carry its own kobject. A test raises bits in the fake driver, sleeps
// so that the polling work gets to run, and compares the counts. The list outlives each test, so a
// test that starts counting uevents clears it before making its disk.
struct uevent_record {
    kobject* kobj;
    kobject_action action;
    std::vector<std::string> env;
};
// In sending order. The kobj in a record is a bare pointer that is only compared, since the disk
// may be gone by then.
std::vector<uevent_record> uevents;

}  // namespace

// These two names follow the linker's --wrap scheme: calls to the mangled kobject_uevent_env go to
// __wrap_, and __real_ reaches the real function. The mangled name encodes the parameter types, so
// a change of that signature needs new names here and in the link options.
extern "C" int __real__ZN5orvek18kobject_uevent_envEPNS_7kobjectENS_14kobject_actionEPPc(kobject* kobj,
                                                                                        kobject_action action,
                                                                                        char* envp[]);
extern "C" int __wrap__ZN5orvek18kobject_uevent_envEPNS_7kobjectENS_14kobject_actionEPPc(kobject* kobj,
                                                                                        kobject_action action,
                                                                                        char* envp[])
{
    uevent_record r{kobj, action, {}};
    // The list may be null and ends at a null pointer. The strings are copied, so a record does
    // not depend on the caller's buffers.
    for (char** e = envp; e && *e; ++e)
        r.env.emplace_back(*e);
    uevents.push_back(r);
    return __real__ZN5orvek18kobject_uevent_envEPNS_7kobjectENS_14kobject_actionEPPc(kobj, action, envp);
}

namespace {

// The defaults give a disk that announces both events and sends uevents, but does not ask for
// default polling. Tests use designated initializers, which must keep the order of these members.
struct ev_disk_options {
    const char* name = "ev0";
    bool check_events = true;
    u16 events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    u16 event_flags = DISK_EVENT_FLAG_UEVENT;
};

// A disk whose driver latches the events the test raises and reports them
// at every check until asked to clear them.
class ev_disk {
public:
    explicit ev_disk(const ev_disk_options& o = {})
    {
        // Static, because the disk keeps a pointer to its table; all disks of a kind share one.
        static const block_device_ops with = {.submit_bio = submit, .check_events = check};
        static const block_device_ops without = {.submit_bio = submit};
        disk_ = blk_alloc_disk(0);
        if (!disk_)
            std::abort();
        disk_->fops = o.check_events ? &with : &without;
        // Set before add_disk, since adding the disk leads to a first check, which finds this
        // object through private_data.
        disk_->private_data = this;
        disk_->events = o.events;
        disk_->event_flags = o.event_flags;
        disk_->flags |= GENHD_FL_NO_PART;
        std::strncpy(disk_->disk_name, o.name, DISK_NAME_LEN - 1);
        set_capacity(disk_, 64);
        // EXPECT rather than ASSERT: ASSERT returns from the function, which a constructor does
        // not allow.
        EXPECT_EQ(add_disk(disk_), 0);
    }
    ~ev_disk()
    {
        // Taken down in the destructor's body, while the counters that check() writes still exist.
        del_gendisk(disk_);
        put_disk(disk_);
    }
    gendisk* disk() { return disk_; }
    std::string attr(const char* name) const { return std::string("/sys/block/") + disk_->disk_name + "/" + name; }
    // Only latches the bits; the event code learns of them at its next check.
    void raise(unsigned events) { latched_ |= events; }
    unsigned checks() const { return checks_; }
    const std::vector<unsigned>& clearings() const { return clearings_; }
    // The change uevents of this disk carrying the key.
    unsigned uevents_with(const char* key) const
    {
        // The key is the whole string with its value, such as DISK_MEDIA_CHANGE=1. A uevent
        // carrying both event strings counts for either key.
        unsigned n = 0;
        for (const uevent_record& r : uevents)
            if (r.kobj == &disk_to_dev(disk_)->kobj && r.action == KOBJ_CHANGE)
                for (const std::string& e : r.env)
                    n += e == key;
        return n;
    }

private:
    static void submit(bio* b) { bio_endio(b); }
    static unsigned check(gendisk* disk, unsigned clearing)
    {
        auto* self = static_cast<ev_disk*>(disk->private_data);
        ++self->checks_;
        self->clearings_.push_back(clearing);
        // Clears before reporting: with both events latched and a request to clear the media
        // change, only the eject request is returned. Bits not cleared come back at every later
        // check.
        self->latched_ &= ~clearing;
        return self->latched_;
    }
    gendisk* disk_ = nullptr;
    unsigned latched_ = 0;
    unsigned checks_ = 0;
    std::vector<unsigned> clearings_;
};

}  // namespace

TEST(DiskEvents, DiskWithoutCheckEventsHasNoRecord)
{
    ev_disk d({.name = "evn0", .check_events = false, .events = 0, .event_flags = 0});
    EXPECT_EQ(d.disk()->ev, nullptr);
    EXPECT_EQ(read_text(d.attr("events_poll_msecs").c_str()), "-1\n");
    EXPECT_EQ(write_text(d.attr("events_poll_msecs").c_str(), "100"), -ENODEV);
    EXPECT_EQ(read_text(d.attr("events").c_str()), "");
    EXPECT_EQ(read_text(d.attr("events_async").c_str()), "");
    // With no record behind the disk, these calls must simply return.
    disk_block_events(d.disk());
    disk_unblock_events(d.disk());
    disk_flush_events(d.disk(), DISK_EVENT_MEDIA_CHANGE);
    EXPECT_FALSE(disk_check_media_change(d.disk()));
    // A driver announcing no events gets no record either.
    ev_disk quiet({.name = "evn1", .events = 0});
    EXPECT_EQ(quiet.disk()->ev, nullptr);
    EXPECT_EQ(read_text(quiet.attr("events").c_str()), "");
}

TEST(DiskEvents, EventsAttributeNamesTheSupportedEvents)
{
    struct row {
        u16 events;
        u16 flags;
        const char* want;
    } rows[] = {
        {DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, DISK_EVENT_FLAG_UEVENT, "media_change eject_request\n"},
        {DISK_EVENT_EJECT_REQUEST, DISK_EVENT_FLAG_UEVENT, "eject_request\n"},
        {DISK_EVENT_MEDIA_CHANGE, DISK_EVENT_FLAG_UEVENT, "media_change\n"},
        {DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, 0, ""},  // no uevents: not shown
    };
    for (const row& r : rows) {
        // The disk goes at the end of each round, which frees the name for the next one.
        ev_disk d({.name = "eva0", .events = r.events, .event_flags = r.flags});
        EXPECT_EQ(read_text(d.attr("events").c_str()), r.want) << r.events << "/" << r.flags;
        EXPECT_EQ(read_text(d.attr("events_async").c_str()), "");
        EXPECT_EQ(read_text(d.attr("events_poll_msecs").c_str()), "-1\n");
    }
}

TEST(DiskEvents, WithoutAnIntervalTheDiskIsCheckedOnceWhenAdded)
{
    ev_disk d({.name = "evo0"});
    // Lets the work queued by add_disk run.
    msleep(10);
    EXPECT_EQ(d.checks(), 1u);
    msleep(2000);
    EXPECT_EQ(d.checks(), 1u);
    // On demand: a flush runs one check with the bits to clear.
    disk_flush_events(d.disk(), DISK_EVENT_EJECT_REQUEST);
    msleep(10);
    ASSERT_EQ(d.checks(), 2u);
    EXPECT_EQ(d.clearings().back(), DISK_EVENT_EJECT_REQUEST);
    msleep(1000);
    EXPECT_EQ(d.checks(), 2u);
}

TEST(DiskEvents, PollIntervalAttribute)
{
    ev_disk d({.name = "evp0"});
    // The first check must be over before checks are counted below.
    msleep(10);
    const std::string file = d.attr("events_poll_msecs");
    struct row {
        const char* text;
        ssize_t ret;
    } bad[] = {{"-2", -EINVAL}, {"soon", -EINVAL}, {"\n", -EINVAL}, {"-100", -EINVAL}};
    for (const row& r : bad)
        EXPECT_EQ(write_text(file.c_str(), r.text), r.ret) << r.text;
    // The refused writes left the old value in place.
    EXPECT_EQ(read_text(file.c_str()), "-1\n");

    unsigned before = d.checks();
    EXPECT_EQ(write_text(file.c_str(), "100"), 3);
    EXPECT_EQ(read_text(file.c_str()), "100\n");
    msleep(1005);
    // One check at once, then one every 100 ms (a tick more at most).
    unsigned polled = d.checks() - before;
    // Checks exactly 100 ms apart would give 1 + 10 = 11; the bounds leave room for late ticks.
    EXPECT_GE(polled, 9u);
    EXPECT_LE(polled, 12u);

    // 0 stops the polling but checks once.
    before = d.checks();
    EXPECT_EQ(write_text(file.c_str(), "0\n"), 2);
    msleep(10);
    EXPECT_EQ(d.checks(), before + 1);
    msleep(1000);
    EXPECT_EQ(d.checks(), before + 1);
    EXPECT_EQ(read_text(file.c_str()), "0\n");
}

TEST(DiskEvents, AnEventIsReportedOnceUntilConsumed)
{
    // Records of earlier tests could match a new disk placed at the same address.
    uevents.clear();
    ev_disk d({.name = "evm0"});
    msleep(10);
    EXPECT_EQ(write_text(d.attr("events_poll_msecs").c_str(), "20"), 2);
    u64 seq = d.disk()->diskseq;
    d.raise(DISK_EVENT_MEDIA_CHANGE);
    msleep(100);
    d.raise(DISK_EVENT_MEDIA_CHANGE);  // again before anyone consumed it
    msleep(100);
    // The driver reported the bit at each of several polls, yet only its first appearance sends a
    // uevent and advances diskseq.
    EXPECT_EQ(d.uevents_with("DISK_MEDIA_CHANGE=1"), 1u);
    EXPECT_EQ(d.uevents_with("DISK_EJECT_REQUEST=1"), 0u);
    EXPECT_EQ(d.disk()->diskseq, seq + 1);

    // The driver clears before it answers, so this check itself returns no bits; the true result
    // comes from the change an earlier poll recorded.
    EXPECT_TRUE(disk_check_media_change(d.disk()));
    EXPECT_TRUE(test_bit(GD_NEED_PART_SCAN, &d.disk()->state));
    // The check asked the driver to clear both events.
    EXPECT_NE(std::find(d.clearings().begin(), d.clearings().end(),
                        DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST),
              d.clearings().end());
    // The call above consumed the change and nothing new was raised.
    EXPECT_FALSE(disk_check_media_change(d.disk()));

    // Consumed: a new change is reported again, and so is an eject request.
    d.raise(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
    msleep(100);
    EXPECT_EQ(d.uevents_with("DISK_MEDIA_CHANGE=1"), 2u);
    EXPECT_EQ(d.uevents_with("DISK_EJECT_REQUEST=1"), 1u);
    EXPECT_EQ(d.disk()->diskseq, seq + 2);
    EXPECT_TRUE(disk_check_media_change(d.disk()));
}

TEST(DiskEvents, UeventsOnlyForSupportedEventsAndWithTheFlag)
{
    uevents.clear();
    {
        // The driver reports an eject request it does not announce.
        ev_disk d({.name = "evu0", .events = DISK_EVENT_MEDIA_CHANGE});
        EXPECT_EQ(write_text(d.attr("events_poll_msecs").c_str(), "20"), 2);
        d.raise(DISK_EVENT_EJECT_REQUEST);
        msleep(100);
        EXPECT_EQ(d.uevents_with("DISK_EJECT_REQUEST=1"), 0u);
        d.raise(DISK_EVENT_MEDIA_CHANGE);
        msleep(100);
        EXPECT_EQ(d.uevents_with("DISK_MEDIA_CHANGE=1"), 1u);
    }
    {
        ev_disk d({.name = "evu1", .event_flags = 0});
        EXPECT_EQ(write_text(d.attr("events_poll_msecs").c_str(), "20"), 2);
        u64 seq = d.disk()->diskseq;
        d.raise(DISK_EVENT_MEDIA_CHANGE);
        msleep(100);
        EXPECT_EQ(d.uevents_with("DISK_MEDIA_CHANGE=1"), 0u);
        // Without the flag only the uevent is dropped: the sequence number still advances and the
        // change stays pending for the call below.
        EXPECT_EQ(d.disk()->diskseq, seq + 1);
        EXPECT_TRUE(disk_check_media_change(d.disk()));
    }
}

TEST(DiskEvents, BlocksNestAndStopPolling)
{
    ev_disk d({.name = "evb0"});
    EXPECT_EQ(write_text(d.attr("events_poll_msecs").c_str(), "10"), 2);
    msleep(5);
    disk_block_events(d.disk());
    disk_block_events(d.disk());
    // Read straight after blocking, so no check may still be under way when disk_block_events
    // returns.
    unsigned held = d.checks();
    msleep(200);
    EXPECT_EQ(d.checks(), held);
    // A flush while blocked only records what to clear.
    disk_flush_events(d.disk(), DISK_EVENT_MEDIA_CHANGE);
    msleep(50);
    EXPECT_EQ(d.checks(), held);
    disk_unblock_events(d.disk());
    msleep(200);
    // Two blocks less one unblock leaves one, so polling stays stopped.
    EXPECT_EQ(d.checks(), held);
    disk_unblock_events(d.disk());
    msleep(200);
    // 200 ms at a 10 ms interval allows about 20 checks; 9 leaves room for ticks that stretch the
    // interval.
    EXPECT_GE(d.checks(), held + 9);
    ASSERT_FALSE(d.clearings().empty());
    // The first check after the block cleared what the flush asked for.
    bool asked = false;
    for (unsigned c : d.clearings())
        asked = asked || c == DISK_EVENT_MEDIA_CHANGE;
    EXPECT_TRUE(asked);
}

TEST(DiskEvents, DefaultIntervalPollsDisksThatAskForIt)
{
    const char* param = "/sys/module/block/parameters/events_dfl_poll_msecs";
    // The parameter is shared by the whole program, so this test needs it at 0 and sets it back
    // before it ends.
    ASSERT_EQ(read_text(param), "0\n");
    ev_disk polled({.name = "evd0", .event_flags = DISK_EVENT_FLAG_UEVENT | DISK_EVENT_FLAG_POLL});
    ev_disk plain({.name = "evd1"});
    msleep(10);
    unsigned p0 = polled.checks(), q0 = plain.checks();
    EXPECT_EQ(write_text(param, "50"), 2);
    EXPECT_EQ(read_text(param), "50\n");
    msleep(1000);
    // 1000 / 50 = 20 checks at best; 16 tolerates intervals of up to about 62 ms.
    EXPECT_GE(polled.checks() - p0, 16u);
    // The other disk is checked once by the change and not polled.
    EXPECT_EQ(plain.checks() - q0, 1u);
    EXPECT_EQ(write_text(param, "fast"), -EINVAL);
    EXPECT_EQ(write_text(param, "0"), 1);
    // Lets a check started by the change finish before the count is taken.
    msleep(10);
    unsigned p1 = polled.checks();
    msleep(1000);
    EXPECT_EQ(polled.checks(), p1);
}

TEST(DiskEvents, ForcedMediaChange)
{
    uevents.clear();
    ev_disk d({.name = "evf0", .events = DISK_EVENT_EJECT_REQUEST});
    u64 seq = d.disk()->diskseq;
    disk_force_media_change(d.disk());
    // The sequence number advances even though the media change is not announced.
    EXPECT_EQ(d.disk()->diskseq, seq + 1);
    // The disk does not announce media changes: no uevent.
    EXPECT_EQ(d.uevents_with("DISK_MEDIA_CHANGE=1"), 0u);
    ev_disk m({.name = "evf1"});
    disk_force_media_change(m.disk());
    // Counted without a sleep: the uevent must be out before disk_force_media_change returns.
    EXPECT_EQ(m.uevents_with("DISK_MEDIA_CHANGE=1"), 1u);
}

TEST(DiskEvents, AnUnbalancedUnblockWarnsAndChangesNothing)
{
    ev_disk d({.name = "evx0"});
    EXPECT_EQ(write_text(d.attr("events_poll_msecs").c_str(), "10"), 2);
    {
        // Captures only the log of the stray unblock.
        libtest::log_capture log;
        disk_unblock_events(d.disk());
        EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    }
    // Still unblocked once: one block stops the polling, one unblock
    // resumes it.
    disk_block_events(d.disk());
    // Had the stray unblock taken the depth from 0 to -1, this block would bring it back only to 0
    // and the checks would go on.
    unsigned held = d.checks();
    msleep(100);
    EXPECT_EQ(d.checks(), held);
    disk_unblock_events(d.disk());
    msleep(100);
    EXPECT_GT(d.checks(), held);
}
