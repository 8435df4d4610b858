// The discipline registry, references, changing the discipline with its
// fall-backs, and the discipline's part in hang-up and release.
#include <cstdarg>
#include <cstdio>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/kmod.h>

#include "drivers/tty/line_fixture.h"
#include "tty_internal.h"

// The module loader of these tests (wrapping the kernel's): it records each
// alias and may register a discipline in answer.
namespace {
// Holds the formatted aliases, in call order. SetUp empties it, and a test that makes several
// attempts clears it before each one so that it can count requests per attempt.
std::vector<std::string> requested;
// Null means the loader finds nothing, so the caller's next lookup fails as well.
orvek::tty_ldisc_ops* register_on_request;
}  // namespace

// The name is __wrap_ plus the mangled form of orvek::request_module(const char*, ...), as the
// linker's wrap option expects. A change to that function's signature changes the mangled part,
// and this name has to follow.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...);
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    requested.emplace_back(buf);
    if (register_on_request)
        orvek::tty_register_ldisc(register_on_request);
    // Success is reported even when nothing was registered, so the caller learns the outcome only
    // by looking the number up again.
    return 0;
}

namespace {

using namespace orvek;
using namespace tty_test;

ldisc_behaviour ld_c;
using ldisc_c = test_ldisc<&ld_c, 'c'>;
// SetUp does not register this one: number 5 stays free for the loading tests, and a test that
// wants it registers it or hands it to the loader.
tty_ldisc_ops ops_c = make_ops<ldisc_c>("test_c", 5);

// Runs a scope as an ordinary user without capabilities.
struct unprivileged {
    const cred* old;
    cred* c;
    unprivileged()
    {
        c = prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = kuid_t(1000);
        c->cap_effective = c->cap_permitted = 0;
        old = override_creds(c);
    }
    ~unprivileged()
    {
        // The task must stop running on c before the reference to c is dropped.
        revert_creds(old);
        put_cred(c);
    }
};

// Each test starts with discipline 0 open on the line and an empty call log, so the strings
// compared with joined() hold only what the test itself caused.
class Ldisc : public Line {
protected:
    void SetUp() override
    {
        Line::SetUp();
        ld_c = {};
        requested.clear();
        register_on_request = nullptr;
        saved_autoload = tty_ldisc_autoload;
        open_ldisc();
    }
    void TearDown() override
    {
        tty_ldisc_autoload = saved_autoload;
        // This also runs after tests that never registered ops_c, so unregistering has to tolerate
        // that.
        tty_unregister_ldisc(&ops_c);
        Line::TearDown();
    }
    // Gives -1 when the line has no discipline, as after a hang-up without reopening.
    int current_num() { return tty->ldisc ? tty->ldisc->ops->num : -1; }
    int saved_autoload;
};

TEST_F(Ldisc, RegistryTakesNumbersZeroToThirty)
{
    struct {
        int num, result;
    } cases[] = {{31, -EINVAL}, {-1, -EINVAL}, {30, 0}};
    for (auto& c : cases) {
        tty_ldisc_ops ops = make_ops<ldisc_c>("edge", c.num);
        EXPECT_EQ(tty_register_ldisc(&ops), c.result) << c.num;
        // ops lives for one pass of the loop, so a successful registration is undone before it
        // goes out of scope.
        if (c.result == 0)
            tty_unregister_ldisc(&ops);
    }
}

TEST_F(Ldisc, AnUnregisteredNumberIsLoadedOnlyWhenAllowed)
{
    // Either the capability or the autoload setting is enough to reach the loader. Without both
    // the answer is -EPERM and no request is made; with one of them there is one request, and
    // -EINVAL follows because nothing gets registered.
    struct {
        bool privileged;
        int autoload;
        int result;
        size_t requests;
    } cases[] = {
        {false, 0, -EPERM, 0},
        {false, 1, -EINVAL, 1},
        {true, 0, -EINVAL, 1},
    };
    for (auto& c : cases) {
        requested.clear();
        tty_ldisc_autoload = c.autoload;
        int r;
        if (c.privileged) {
            r = tty_set_ldisc(tty, 5);
        } else {
            unprivileged u;
            r = tty_set_ldisc(tty, 5);
        }
        EXPECT_EQ(r, c.result) << c.privileged << c.autoload;
        ASSERT_EQ(requested.size(), c.requests);
        if (c.requests) {
            EXPECT_EQ(requested[0], "tty-ldisc-5");
        }
        EXPECT_EQ(current_num(), 0);
    }
    // A failed lookup comes before any change to the line: discipline 0 was neither closed nor
    // reopened.
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(tty_set_ldisc(tty, 31), -EINVAL);
}

TEST_F(Ldisc, ADisciplineTheLoaderRegistersIsTakenOnTheSecondLookup)
{
    register_on_request = &ops_c;
    EXPECT_EQ(tty_set_ldisc(tty, 5), 0);
    EXPECT_EQ(requested, std::vector<std::string>{"tty-ldisc-5"});
    EXPECT_EQ(current_num(), 5);
}

TEST_F(Ldisc, ChangingClosesTheOldOpensTheNewAndTellsTheDriver)
{
    EXPECT_EQ(tty_set_ldisc(tty, 3), 0);
    EXPECT_EQ(joined(), "a.close b.open drv.set_ldisc 3");
    EXPECT_EQ(tty->ldisc->ops, &ops_b);
    EXPECT_EQ(tty->termios.c_line, 3);
    EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));
    EXPECT_FALSE(test_bit(TTY_LDISC_CHANGING, &tty->flags));
    EXPECT_FALSE(test_bit(TTY_LDISC_HALTED, &tty->flags));
    // A zero count shows that neither the change nor a reference still holds the semaphore.
    EXPECT_EQ(atomic_read(&tty->ldisc_sem.count), 0);
}

TEST_F(Ldisc, SettingTheCurrentDisciplineDoesNothing)
{
    EXPECT_EQ(tty_set_ldisc(tty, 0), 0);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(tty->ldisc->ops, &ops_a);
}

TEST_F(Ldisc, AHungUpLineRefusesAChange)
{
    // Only the mark is set and no hang-up is run, so discipline 0 is still attached and the
    // refusal comes from the flag alone.
    set_bit(TTY_HUPPED, &tty->flags);
    EXPECT_EQ(tty_set_ldisc(tty, 3), -EIO);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(current_num(), 0);
}

TEST_F(Ldisc, ANewDisciplineThatFailsToOpenLeavesTheOldOneOpenAgain)
{
    ld_b.open_result = -ENOMEM;
    EXPECT_EQ(tty_set_ldisc(tty, 3), -ENOMEM);
    // The driver is not told, since the line ends on the number it began with.
    EXPECT_EQ(joined(), "a.close b.open a.open");
    EXPECT_EQ(current_num(), 0);
    EXPECT_EQ(tty->termios.c_line, 0);
    EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));
}

TEST_F(Ldisc, WhenTheOldOneFailsTooTheDefaultIsTaken)
{
    // Starting from 3 keeps the two fall-backs apart: 5 fails to open, then the old 3 fails, then
    // the default 0 opens. b's error is set only after this first change, which needs b to open.
    ASSERT_EQ(tty_set_ldisc(tty, 3), 0);
    ASSERT_EQ(tty_register_ldisc(&ops_c), 0);
    calls.clear();
    ld_b.open_result = -EIO;
    ld_c.open_result = -ENODEV;
    libtest::log_capture log;
    // The caller gets the error of the discipline it asked for, not the -EIO from reopening the
    // old one.
    EXPECT_EQ(tty_set_ldisc(tty, 5), -ENODEV);
    EXPECT_EQ(joined(), "b.close c.open b.open a.open drv.set_ldisc 0");
    EXPECT_NE(log.text().find("Falling back ldisc for ttyT0.\n"), std::string::npos) << log.text();
    EXPECT_EQ(current_num(), 0);
    EXPECT_EQ(tty->termios.c_line, 0);
}

TEST_F(Ldisc, AChangeWaitsFiveSecondsForAHolderThenFailsBusy)
{
    tty_ldisc* held = tty_ldisc_ref(tty);
    ASSERT_NE(held, nullptr);
    unsigned long start = jiffies;
    EXPECT_EQ(tty_set_ldisc(tty, 3), -EBUSY);
    unsigned long took = jiffies - start;
    // Five seconds at 100 ticks a second are 500 jiffies; the upper bound allows 20 ticks of
    // slack.
    EXPECT_GE(took, 500u);
    EXPECT_LE(took, 520u);
    // The wait comes before the close, so a change that times out never touches the old
    // discipline.
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(current_num(), 0);
    tty_ldisc_deref(held);
    EXPECT_EQ(atomic_read(&tty->ldisc_sem.count), 0);
    // The failed change leaves no change mark behind, which would make every
    // blocking read and write return at once.
    EXPECT_FALSE(test_bit(TTY_LDISC_CHANGING, &tty->flags));
}

TEST_F(Ldisc, AChangeWakesSleepersInsideTheDisciplineAndGetsItWhenTheyLeave)
{
    // A reader asleep in the discipline that gives up when a change is
    // pending, as the default discipline's read does.
    bool left = false;
    wq_boot::spawn([&] {
        tty_ldisc* ld = tty_ldisc_ref_wait(tty);
        wait_event_interruptible(tty->read_wait, test_bit(TTY_LDISC_CHANGING, &tty->flags));
        // Set before the reference is dropped. The change cannot finish until that drop, so left
        // is already true when tty_set_ldisc returns.
        left = true;
        tty_ldisc_deref(ld);
    });
    wq_boot::run_queued_work();
    EXPECT_FALSE(left);
    EXPECT_EQ(tty_set_ldisc(tty, 3), 0);
    EXPECT_TRUE(left);
    EXPECT_EQ(current_num(), 3);
}

TEST_F(Ldisc, HangUpFlushesAndRemovesTheDiscipline)
{
    // Without this bit the hang-up makes no wakeup call, as the logs of the console test below
    // show.
    set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    tty_ldisc_hangup(tty, false);
    EXPECT_EQ(joined(), "a.flush drv.flush a.wakeup a.hangup a.close");
    EXPECT_EQ(tty->ldisc, nullptr);
    EXPECT_EQ(tty_ldisc_ref(tty), nullptr);
    // Even the waiting form returns null here instead of sleeping until a discipline appears.
    EXPECT_EQ(tty_ldisc_ref_wait(tty), nullptr);
    EXPECT_EQ(atomic_read(&tty->ldisc_sem.count), 0);
    // The next open makes it again from the number kept in the setting.
    tty->termios.c_line = 3;
    // The discipline is remade with the line locked, here with a limit of 500 jiffies on the wait.
    ASSERT_EQ(tty_ldisc_lock(tty, 500), 0);
    EXPECT_EQ(tty_ldisc_reinit(tty, tty->termios.c_line), 0);
    tty_ldisc_unlock(tty);
    EXPECT_EQ(current_num(), 3);
}

TEST_F(Ldisc, HangUpOfAConsoleReopensADiscipline)
{
    struct {
        unsigned long driver_flags;
        const char* calls;
        int num;
    } cases[] = {
        {0, "b.flush drv.flush b.hangup b.close b.open", 3},
        // The setting returns to the driver's, and with it discipline 0.
        {TTYD_RESET_TERMIOS, "b.flush drv.flush b.hangup b.close a.open", 0},
    };
    for (auto& c : cases) {
        ASSERT_EQ(tty_set_ldisc(tty, 3), 0);
        calls.clear();
        driver.flags = c.driver_flags;
        // Cleared so that a return to the driver's initial flags can be seen.
        tty->termios.c_cflag = 0;
        tty_ldisc_hangup(tty, true);
        EXPECT_EQ(joined(), c.calls);
        EXPECT_EQ(current_num(), c.num);
        EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));
        if (c.driver_flags & TTYD_RESET_TERMIOS) {
            EXPECT_EQ(tty->termios.c_cflag, driver.init_termios.c_cflag);
            EXPECT_EQ(tty->termios.c_ospeed, 9600u);
        }
        driver.flags = 0;
        // Puts the line back on 0 for the next pass; after the reset case it is there already and
        // this does nothing.
        ASSERT_EQ(tty_set_ldisc(tty, 0), 0);
    }
}

TEST_F(Ldisc, ReleaseClosesTheDisciplineAndLeavesTheLineHalted)
{
    tty_ldisc_release(tty);
    EXPECT_EQ(joined(), "a.close");
    EXPECT_EQ(tty->ldisc, nullptr);
    // Unlike a completed change, which clears this mark, release leaves it set, although the
    // semaphore itself is free again.
    EXPECT_TRUE(test_bit(TTY_LDISC_HALTED, &tty->flags));
    EXPECT_EQ(atomic_read(&tty->ldisc_sem.count), 0);
}

TEST_F(Ldisc, DataQueuedWhileHaltedReachesTheNewDiscipline)
{
    // Holding the lock halts the line, so the push below leaves its bytes in the port's buffer
    // when the queued work runs.
    ASSERT_EQ(tty_ldisc_lock(tty, 500), 0);
    const u8 text[] = {'a', 'b', 'c'};
    tty_insert_flip_string(&port, text, 3);
    tty_flip_buffer_push(&port);
    wq_boot::run_queued_work();
    EXPECT_EQ(ld_a.received, "");
    // No queued work is run between this unlock and the change, so a gets no chance to take the
    // bytes before b replaces it.
    tty_ldisc_unlock(tty);
    ASSERT_EQ(tty_set_ldisc(tty, 3), 0);
    wq_boot::run_queued_work();
    EXPECT_EQ(ld_a.received, "");
    EXPECT_EQ(ld_b.received, "abc");
}

}  // namespace
