// The clocks' device nodes, /proc/driver/rtc and the class attributes, over
// the clock model: single open, reads of events (short, non-blocking,
// blocking, to a bad buffer), poll, every ioctl with its capability and
// bad pointers, what a release turns off, the sysfs texts and writes with
// their visibility, and the /proc text.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cdev.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/poll.h>
#include <orvek/proc_fs.h>
#include <orvek/rtc.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

#include "fake_clock.h"
#include "lib/sysfs_text.h"
#include "lib/user_memory.h"
#include "rtc_core.h"

namespace {

// Read by the capability wrapper at each call, so a case can switch it between two ioctls on the
// same open file. It answers for whichever capability is asked about.
bool root = true;             // what the capability checks answer
// Must be set before a clock is added, because the wakealarm file is shown or hidden when the
// clock is registered.
bool parents_may_wake = false;  // what the wake-up check answers

// /proc/driver/rtc as registered: its show and the clock.
int (*proc_show)(orvek::seq_file*, void*);
void* proc_data;

}  // namespace

// Link-time wrappers (see test.cmake).
extern "C" bool __wrap__ZN5orvek7capableEi(int) { return root; }
// The linker's wrap option sends calls of the mangled name here. The name spells out the namespace
// and the parameter types, so if the real function's signature changes, this name has to change
// with it.
extern "C" bool __wrap__ZN5orvek17device_may_wakeupEPKNS_6deviceE(const orvek::device*) { return parents_may_wake; }
extern "C" orvek::proc_dir_entry* __real__ZN5orvek23proc_create_single_dataEPKctPNS_14proc_dir_entryEPFiPNS_8seq_fileEPvES6_(
    const char*, orvek::umode_t, orvek::proc_dir_entry*, int (*)(orvek::seq_file*, void*), void*);
// Notes the show function and its data for the one entry of interest, then passes every call on,
// so the entry is still created. A later registration under the same name replaces what was noted.
extern "C" orvek::proc_dir_entry* __wrap__ZN5orvek23proc_create_single_dataEPKctPNS_14proc_dir_entryEPFiPNS_8seq_fileEPvES6_(
    const char* name, orvek::umode_t mode, orvek::proc_dir_entry* parent, int (*show)(orvek::seq_file*, void*),
    void* data)
{
    if (std::strcmp(name, "driver/rtc") == 0) {
        proc_show = show;
        proc_data = data;
    }
    return __real__ZN5orvek23proc_create_single_dataEPKctPNS_14proc_dir_entryEPFiPNS_8seq_fileEPvES6_(
        name, mode, parent, show, data);
}

namespace {

using namespace orvek;
using rtc_test::advance;
using rtc_test::fake_clock;
using rtc_test::settle;
using rtc_test::T0;

// An open file of a clock's node as the character-device map opens it.
struct rtc_file {
    // The inode and file live inside this object, with no file table behind them, so it does by
    // hand what the last close would do. The open goes through the inode's generic operations, and
    // the later calls read f.f_op again because opening puts the clock's own operations there.
    inode ino{};
    file f{};
    int open_result;
    bool open = false;
    explicit rtc_file(orvek::dev_t devt, unsigned flags = 0)
    {
        inode_init_once(&ino);
        init_special_inode(&ino, umode_t(S_IFCHR | 0600), devt);
        f.f_inode = &ino;
        f.f_mode = FMODE_READ;
        f.f_flags = flags;
        f.f_op = ino.i_fop;
        open_result = f.f_op->open(&ino, &f);
        open = open_result == 0;
    }
    // A successful lookup links the inode to the character device, so it must be unlinked before
    // its storage goes away, whether or not the clock accepted the open.
    ~rtc_file()
    {
        close();
        if (ino.i_cdev)
            cd_forget(&ino);
    }
    // Releases at most once: a case may close early and the destructor then does nothing. After a
    // refused open there is nothing to release, so a second opener that got -EBUSY cannot free the
    // first one's hold.
    int close()
    {
        if (!open)
            return 0;
        open = false;
        int r = f.f_op->release(&ino, &f);
        // The last put of a file drops the node's reference as well.
        cdev_put(ino.i_cdev);
        return r;
    }
    long ioctl(unsigned cmd, unsigned long arg) { return f.f_op->unlocked_ioctl(&f, cmd, arg); }
    ssize_t read(unsigned long addr, size_t len)
    {
        loff_t pos = 0;
        return f.f_op->read(&f, libtest::user_ptr<char>(addr), len, &pos);
    }
    // Without a poll table the call only reports what is ready and registers no wait.
    __poll_t poll() { return f.f_op->poll(&f, nullptr); }
};

class RtcDev : public libtest::user_memory {
protected:
    static constexpr unsigned long ARG = BASE;
    // The first address past the mapped memory. BAD - n has n good bytes before the missing page,
    // so a longer record fails part-way through its copy rather than at its first byte.
    static constexpr unsigned long BAD = END;

    fake_clock clock;

    // The answers are reset before the clock is added, since registration already consults them
    // and an earlier case may have left them changed.
    void SetUp() override
    {
        user_memory::SetUp();
        root = true;
        parents_may_wake = false;
        ASSERT_EQ(clock.add(), 0);
    }
    void TearDown() override
    {
        root = true;
        clock.remove();
        user_memory::TearDown();
    }
    std::string sys(const std::string& attr) const
    {
        return sysfs_text::read("/sys/class/rtc/" + std::string(dev_name(&clock.rtc->dev)) + "/" + attr);
    }
    ssize_t sys_write(const std::string& attr, const std::string& text) const
    {
        return sysfs_text::write("/sys/class/rtc/" + std::string(dev_name(&clock.rtc->dev)) + "/" + attr, text);
    }
    // Places the raw bytes of a record at ARG, where the ioctls expect their argument. get_rec
    // reads them back, so the type must be one that can be copied byte by byte.
    template <typename T>
    static void put_rec(const T& v)
    {
        put(ARG, std::string(reinterpret_cast<const char*>(&v), sizeof v));
    }
    template <typename T>
    static T get_rec()
    {
        T v;
        std::string s = get(ARG, sizeof v);
        std::memcpy(&v, s.data(), sizeof v);
        return v;
    }
    static rtc_time tm_of(s64 secs)
    {
        rtc_time tm;
        rtc_time64_to_tm(secs, &tm);
        return tm;
    }
};

TEST_F(RtcDev, OneOpenerAtATimeAndTheNodeNumberIsTheId)
{
    EXPECT_EQ(MINOR(clock.rtc->dev.devt), unsigned(clock.rtc->id));
    rtc_file a(clock.rtc->dev.devt);
    ASSERT_EQ(a.open_result, 0);
    rtc_file b(clock.rtc->dev.devt);
    EXPECT_EQ(b.open_result, -EBUSY);
    a.close();
    rtc_file c(clock.rtc->dev.devt);
    EXPECT_EQ(c.open_result, 0);
}

TEST_F(RtcDev, ClocksFromId16OnHaveNoNodeButTheirAttributes)
{
    // Held by pointer, so that growing the vector does not move a clock that is already
    // registered. The fixture's own clock takes one of the ids below 16.
    std::vector<std::unique_ptr<fake_clock>> more;
    while (more.empty() || more.back()->rtc->id < 16) {
        more.push_back(std::make_unique<fake_clock>());
        ASSERT_EQ(more.back()->add(), 0);
    }
    rtc_device* last = more.back()->rtc;
    EXPECT_TRUE(test_bit(RTC_NO_CDEV, &last->flags));
    // Without a device number there is nothing to put in a "dev" file, hence its absence below.
    EXPECT_EQ(last->dev.devt, 0u);
    std::string dir = "/sys/class/rtc/" + std::string(dev_name(&last->dev)) + "/";
    EXPECT_EQ(sysfs_text::read(dir + "since_epoch"), std::to_string(T0) + "\n");
    EXPECT_FALSE(sysfs_text::exists(dir + "dev"));
}

TEST_F(RtcDev, ReadsReturnTheEventWordOnce)
{
    rtc_file f(clock.rtc->dev.devt, O_NONBLOCK);
    ASSERT_EQ(f.open_result, 0);
    EXPECT_EQ(f.read(ARG, 8), -EAGAIN) << "nothing yet";
    EXPECT_EQ(f.poll(), 0u);
    rtc_handle_legacy_irq(clock.rtc, 2, int(RTC_AF));
    EXPECT_EQ(f.poll(), EPOLLIN | EPOLLRDNORM);
    EXPECT_EQ(f.read(ARG, 2), -EINVAL) << "too short";
    // That this is -EFAULT and not -EAGAIN shows that the short read before it left the events in
    // place. This one takes the word before copying it, so the two events are lost and the next
    // read counts only the one raised after it.
    EXPECT_EQ(f.read(BAD - 2, 4), -EFAULT) << "runs into the missing page";
    rtc_handle_legacy_irq(clock.rtc, 1, int(RTC_AF));
    // A longer buffer is allowed, but the word handed over is still four bytes.
    EXPECT_EQ(f.read(ARG, 8), 4);
    EXPECT_EQ(get_rec<u32>(), (1u << 8) | RTC_IRQF | RTC_AF) << "the failed read took the earlier events";
    EXPECT_EQ(f.read(ARG, 4), -EAGAIN);
}

TEST_F(RtcDev, ABlockingReadWaitsForTheNextUpdate)
{
    rtc_file f(clock.rtc->dev.devt);
    ASSERT_EQ(f.open_result, 0);
    ASSERT_EQ(f.ioctl(RTC_UIE_ON, 0), 0);
    s64 start = ktime_get();
    EXPECT_EQ(f.read(ARG, 4), 4);
    EXPECT_EQ(get_rec<u32>(), (1u << 8) | RTC_IRQF | RTC_UF);
    // Update events come at the turn of a second, so the wait is at most one second wherever in
    // the second it began.
    EXPECT_LE(ktime_get() - start, NSEC_PER_SEC) << "within the second";
    // The release turns update and periodic events off, not the alarm.
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = tm_of(clock.now() + 100)};
    put_rec(alarm);
    ASSERT_EQ(f.ioctl(RTC_WKALM_SET, ARG), 0);
    ASSERT_EQ(f.ioctl(RTC_PIE_ON, 0), 0);
    f.close();
    EXPECT_FALSE(clock.rtc->uie_rtctimer.enabled);
    EXPECT_FALSE(clock.rtc->pie_enabled);
    EXPECT_TRUE(clock.rtc->aie_timer.enabled);
}

TEST_F(RtcDev, TimeAndAlarmIoctls)
{
    rtc_file f(clock.rtc->dev.devt);
    ASSERT_EQ(f.open_result, 0);
    ASSERT_EQ(f.ioctl(RTC_RD_TIME, ARG), 0);
    rtc_time read = get_rec<rtc_time>();
    EXPECT_EQ(rtc_tm_to_time64(&read), T0);
    EXPECT_EQ(f.ioctl(RTC_RD_TIME, BAD - 8), -EFAULT);

    // Setting needs the system-time capability.
    put_rec(tm_of(T0 + 3600));
    root = false;
    // The time waiting at ARG is valid, so only the missing capability can cause the refusal. The
    // same record is accepted below once root is back.
    EXPECT_EQ(f.ioctl(RTC_SET_TIME, ARG), -EACCES);
    root = true;
    EXPECT_EQ(f.ioctl(RTC_SET_TIME, BAD - 8), -EFAULT);
    ASSERT_EQ(f.ioctl(RTC_SET_TIME, ARG), 0);
    EXPECT_EQ(clock.now(), T0 + 3600);

    // RTC_ALM_SET takes a time of day: 01:00 at 23:00 is tomorrow, and it
    // is not enabled.
    rtc_time at_23 = tm_of(T0);
    at_23.tm_hour = 23;
    at_23.tm_min = 0;
    at_23.tm_sec = 0;
    clock.set_now(rtc_tm_to_time64(&at_23));
    // Only the hour is set, to 1. The zero day, month and year are not used, as the date comes
    // from the clock.
    rtc_time one = {0, 0, 1, 0, 0, 0, 0, 0, 0};
    put_rec(one);
    ASSERT_EQ(f.ioctl(RTC_ALM_SET, ARG), 0);
    EXPECT_FALSE(clock.rtc->aie_timer.enabled);
    ASSERT_EQ(f.ioctl(RTC_ALM_READ, ARG), 0);
    read = get_rec<rtc_time>();
    // From 23:00 to 01:00 the next day is two hours. Had the date of today been kept, the alarm
    // would lie 22 hours in the past.
    EXPECT_EQ(rtc_tm_to_time64(&read), rtc_tm_to_time64(&at_23) + 2 * 3600);
    EXPECT_EQ(f.ioctl(RTC_ALM_READ, BAD - 4), -EFAULT);
    // Arms the alarm that was stored disabled by RTC_ALM_SET. The timer's state shows the class's
    // side and irq_enabled shows that the driver was told.
    ASSERT_EQ(f.ioctl(RTC_AIE_ON, 0), 0);
    EXPECT_TRUE(clock.rtc->aie_timer.enabled);
    EXPECT_TRUE(clock.irq_enabled);
    ASSERT_EQ(f.ioctl(RTC_AIE_OFF, 0), 0);
    EXPECT_FALSE(clock.irq_enabled);
    one.tm_hour = 24;
    put_rec(one);
    EXPECT_EQ(f.ioctl(RTC_ALM_SET, ARG), -EINVAL);

    // The whole alarm record both ways.
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = tm_of(clock.now() + 10)};
    put_rec(alarm);
    ASSERT_EQ(f.ioctl(RTC_WKALM_SET, ARG), 0);
    // Clears the argument, so that the values checked next can only have come from the read.
    put_rec(rtc_wkalrm{});
    ASSERT_EQ(f.ioctl(RTC_WKALM_RD, ARG), 0);
    rtc_wkalrm back = get_rec<rtc_wkalrm>();
    EXPECT_EQ(back.enabled, 1);
    EXPECT_EQ(rtc_tm_to_time64(&back.time), clock.now() + 10);
    EXPECT_EQ(f.ioctl(RTC_WKALM_SET, BAD - 20), -EFAULT);
    EXPECT_EQ(f.ioctl(RTC_WKALM_RD, BAD - 20), -EFAULT);
    // It fires; the reader sees it.
    advance(clock, 10000);
    EXPECT_EQ(clock.rtc->irq_data & 0xff, RTC_IRQF | RTC_AF);
}

TEST_F(RtcDev, PeriodicAndParameterIoctls)
{
    rtc_file f(clock.rtc->dev.devt);
    ASSERT_EQ(f.open_result, 0);
    // 64 is the highest rate open to everyone, 65 needs the capability, and 8192 is the highest
    // for anyone. The row for 65 also shows that a rate need not be a power of two.
    struct {
        bool is_root;
        unsigned long hz;
        long result;
    } freqs[] = {
        {false, 64, 0},  {false, 65, -EACCES}, {true, 65, 0}, {true, 8192, 0},
        {true, 8193, -EINVAL}, {true, 0, -EINVAL},
    };
    for (auto& c : freqs) {
        root = c.is_root;
        EXPECT_EQ(f.ioctl(RTC_IRQP_SET, c.hz), c.result) << c.hz << (c.is_root ? " as root" : "");
    }
    root = true;
    ASSERT_EQ(f.ioctl(RTC_IRQP_READ, ARG), 0);
    // The last rate accepted: the refused 8193 and 0 after it changed nothing.
    EXPECT_EQ(get_rec<u32>(), 8192u);
    EXPECT_EQ(f.ioctl(RTC_IRQP_READ, BAD - 2), -EFAULT);
    // Above the user limit only with the resource capability.
    root = false;
    // The rate is still 8192 from the table, above 64, so the limit is checked again when the
    // events are turned on, not only when the rate is set.
    EXPECT_EQ(f.ioctl(RTC_PIE_ON, 0), -EACCES);
    root = true;
    EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 32), 0);
    ASSERT_EQ(f.ioctl(RTC_PIE_ON, 0), 0);
    clock.rtc->irq_data = 0;
    usleep_range(500000, 500000);
    // 32 events a second for half a second make 16, counted from bit 8 up in the word that was
    // cleared just before the sleep.
    EXPECT_EQ(clock.rtc->irq_data >> 8, 16ul) << "32 Hz for half a second";
    ASSERT_EQ(f.ioctl(RTC_PIE_OFF, 0), 0);
    EXPECT_FALSE(clock.rtc->pie_enabled);

    // Parameters: the features, the correction, and the rest.
    rtc_param p = {};
    p.param = RTC_PARAM_FEATURES;
    put_rec(p);
    ASSERT_EQ(f.ioctl(RTC_PARAM_GET, ARG), 0);
    EXPECT_EQ(get_rec<rtc_param>().uvalue, u64(clock.rtc->features));
    p.index = 1;
    // A marker value: finding 77 again shows that a refused call leaves the caller's record as it
    // was.
    p.uvalue = 77;
    put_rec(p);
    EXPECT_EQ(f.ioctl(RTC_PARAM_GET, ARG), -EINVAL);
    EXPECT_EQ(get_rec<rtc_param>().uvalue, 77u) << "nothing copied back";
    p.index = 0;
    put_rec(p);
    EXPECT_EQ(f.ioctl(RTC_PARAM_SET, ARG), -EINVAL) << "features are read only";
    p.param = RTC_PARAM_CORRECTION;
    put_rec(p);
    EXPECT_EQ(f.ioctl(RTC_PARAM_GET, ARG), -EINVAL) << "the clock has no offset";
    p.param = 9;
    put_rec(p);
    EXPECT_EQ(f.ioctl(RTC_PARAM_GET, ARG), -EINVAL);
    EXPECT_EQ(f.ioctl(RTC_PARAM_SET, ARG), -EINVAL);
    root = false;
    // The parameter is still the unknown 9, which gave -EINVAL a moment ago, so the capability is
    // checked before the parameter is looked at. RTC_EPOCH_SET likewise asks for it before finding
    // that the driver has no ioctl.
    EXPECT_EQ(f.ioctl(RTC_PARAM_SET, ARG), -EACCES);
    EXPECT_EQ(f.ioctl(RTC_EPOCH_SET, 1900), -EACCES);
    root = true;
    EXPECT_EQ(f.ioctl(RTC_PARAM_GET, BAD - 8), -EFAULT);
    // Anything else is the driver's, which has no ioctl.
    EXPECT_EQ(f.ioctl(RTC_EPOCH_SET, 1900), -ENOTTY);
    EXPECT_EQ(f.ioctl(0x20007099, 0), -ENOTTY);
}

// A clock with an offset and its own ioctl and parameter.
long offset_of_clock;
int clock_set_offset(device*, long offset)
{
    offset_of_clock = offset;
    return 0;
}
int clock_read_offset(device*, long* offset)
{
    *offset = offset_of_clock;
    return 0;
}
// A positive result must reach the caller unchanged: 2000 comes back as 100. For other commands
// the driver answers -ENOIOCTLCMD, which the class turns into -ENOTTY.
int clock_ioctl(device*, unsigned int cmd, unsigned long arg)
{
    return cmd == RTC_EPOCH_SET ? int(arg) - 1900 : -ENOIOCTLCMD;
}
// Answers only parameter 2. RTC_PARAM_CORRECTION does not need a case here, since the class serves
// it from read_offset.
int clock_param_get(device*, rtc_param* p)
{
    if (p->param != 2)
        return -EINVAL;
    p->uvalue = 42;
    return 0;
}

TEST_F(RtcDev, TheDriversOffsetIoctlAndParameters)
{
    fake_clock g;
    // The hooks are filled in before add(), as the offset file is shown only for a clock whose
    // driver can handle an offset when it is registered.
    g.ops.set_offset = clock_set_offset;
    g.ops.read_offset = clock_read_offset;
    g.ops.ioctl = clock_ioctl;
    g.ops.param_get = clock_param_get;
    ASSERT_EQ(g.add(), 0);
    rtc_file f(g.rtc->dev.devt);
    ASSERT_EQ(f.open_result, 0);
    rtc_param p = {};
    p.param = RTC_PARAM_CORRECTION;
    p.svalue = -12;
    put_rec(p);
    ASSERT_EQ(f.ioctl(RTC_PARAM_SET, ARG), 0);
    EXPECT_EQ(offset_of_clock, -12);
    put_rec(rtc_param{});
    // The record goes out with a zero value, so the -12 read back has to come from the driver's
    // stored offset.
    p.svalue = 0;
    put_rec(p);
    ASSERT_EQ(f.ioctl(RTC_PARAM_GET, ARG), 0);
    EXPECT_EQ(get_rec<rtc_param>().svalue, -12);
    p.param = 2;
    put_rec(p);
    ASSERT_EQ(f.ioctl(RTC_PARAM_GET, ARG), 0);
    EXPECT_EQ(get_rec<rtc_param>().uvalue, 42u);
    EXPECT_EQ(f.ioctl(RTC_EPOCH_SET, 2000), 100);
    EXPECT_EQ(f.ioctl(0x20007099, 0), -ENOTTY) << "the driver's -ENOIOCTLCMD";

    std::string dir = "/sys/class/rtc/" + std::string(dev_name(&g.rtc->dev)) + "/";
    EXPECT_EQ(sysfs_text::read(dir + "offset"), "-12\n");
    // A successful write returns the length of the text, newline included, so "35\n" gives 3.
    EXPECT_EQ(sysfs_text::write(dir + "offset", "35\n"), 3);
    EXPECT_EQ(offset_of_clock, 35);
    EXPECT_LT(sysfs_text::write(dir + "offset", "x"), 0);
}

TEST_F(RtcDev, SysfsTextsAndVisibility)
{
    EXPECT_EQ(sys("name"), std::string(dev_driver_string(&clock.pdev->dev)) + " " + dev_name(&clock.pdev->dev) + "\n");
    // A leap day, and 3723 = 3600 + 2 * 60 + 3, so each field of the time has a different value
    // and a swapped pair would show.
    clock.set_now(951782400 + 3723);  // 2000-02-29 01:02:03
    EXPECT_EQ(sys("date"), "2000-02-29\n");
    EXPECT_EQ(sys("time"), "01:02:03\n");
    EXPECT_EQ(sys("since_epoch"), "951786123\n");
    EXPECT_EQ(sys("max_user_freq"), "64\n");
    // The base follows the prefix: "0x10" is 16 and "010" is octal 8. The limit has to be below
    // 4096 and not 0, and after a refused write the file still shows the last good value, 4095.
    struct {
        const char* text;
        ssize_t result;
        const char* shows;
    } freqs[] = {
        {"0x10", 4, "16\n"}, {"010", 3, "8\n"}, {"4095", 4, "4095\n"},
        {"4096", -EINVAL, "4095\n"}, {"0", -EINVAL, "4095\n"}, {"many", -EINVAL, "4095\n"},
    };
    for (auto& c : freqs) {
        EXPECT_EQ(sys_write("max_user_freq", c.text), c.result) << c.text;
        EXPECT_EQ(sys("max_user_freq"), c.shows) << c.text;
    }
    EXPECT_EQ(sys("hctosys"), dev_name(&clock.rtc->dev) == std::string("rtc0") ? "1\n" : "0\n");
    // Hidden: no wake-up, no offset, no known range.
    EXPECT_FALSE(sysfs_text::exists("/sys/class/rtc/" + std::string(dev_name(&clock.rtc->dev)) + "/wakealarm"));
    EXPECT_FALSE(sysfs_text::exists("/sys/class/rtc/" + std::string(dev_name(&clock.rtc->dev)) + "/offset"));
    EXPECT_FALSE(sysfs_text::exists("/sys/class/rtc/" + std::string(dev_name(&clock.rtc->dev)) + "/range"));
    clock.read_time_error = -EIO;
    // The failure is reported in the text itself, without a newline, and -EIO is -5.
    EXPECT_EQ(sys("date"), "error -5");

    fake_clock g;
    // Allocation and registration are done apart here so that the range can be set in between; the
    // file exists only if the range is known at registration.
    g.allocate();
    g.rtc->range_min = 0;
    g.rtc->range_max = 4294967295u;
    ASSERT_EQ(__devm_rtc_register_device(nullptr, g.rtc), 0);
    EXPECT_EQ(sysfs_text::read("/sys/class/rtc/" + std::string(dev_name(&g.rtc->dev)) + "/range"), "[0,4294967295]\n");
}

ssize_t extra_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "extra\n"); }
device_attribute dev_attr_extra = {{"extra", 0444}, extra_show, nullptr};
// The list of attributes ends with a null pointer, which is how the walk over the group knows
// where to stop.
attribute* extra_attrs[] = {&dev_attr_extra.attr, nullptr};
const attribute_group extra_group = {.attrs = extra_attrs};

TEST_F(RtcDev, DriverGroupsJoinTheClassAttributes)
{
    fake_clock g;
    g.allocate();
    EXPECT_EQ(rtc_add_groups(g.rtc, nullptr), -EINVAL);
    // Has to come before the registration, which creates the files of all groups known by then.
    ASSERT_EQ(rtc_add_group(g.rtc, &extra_group), 0);
    ASSERT_EQ(__devm_rtc_register_device(nullptr, g.rtc), 0);
    std::string dir = "/sys/class/rtc/" + std::string(dev_name(&g.rtc->dev)) + "/";
    EXPECT_EQ(sysfs_text::read(dir + "extra"), "extra\n");
    EXPECT_EQ(sysfs_text::read(dir + "since_epoch"), std::to_string(T0) + "\n") << "the class's own stay";
}

TEST_F(RtcDev, WakeAlarmWritesArmDisarmAndPush)
{
    // A clock whose parent may wake the system shows the file (and is
    // kept for good by the alarm timers, which take the first such clock).
    parents_may_wake = true;
    fake_clock g;
    ASSERT_EQ(g.add(), 0);
    std::string path = "/sys/class/rtc/" + std::string(dev_name(&g.rtc->dev)) + "/wakealarm";
    ASSERT_TRUE(sysfs_text::exists(path));
    EXPECT_EQ(sysfs_text::read(path), "") << "not armed";
    s64 now = g.now();
    EXPECT_EQ(sysfs_text::write(path, "+60"), 3);
    // "+60" counts from the clock's present time, and the file shows the result as seconds since
    // 1970.
    EXPECT_EQ(sysfs_text::read(path), std::to_string(now + 60) + "\n");
    EXPECT_EQ(sysfs_text::write(path, "+60"), -EBUSY) << "armed already";
    EXPECT_EQ(sysfs_text::write(path, "+=60"), 4);
    // "+=60" moves the armed alarm, not the present time: now + 60 becomes now + 120. A plain
    // "+60" is refused while an alarm is armed, so an existing one cannot be replaced by accident.
    EXPECT_EQ(sysfs_text::read(path), std::to_string(now + 120) + "\n");
    EXPECT_EQ(sysfs_text::write(path, "0"), 1);
    EXPECT_EQ(sysfs_text::read(path), "") << "0 disarms";
    // Disarming does not leave the old time behind: the timer gets a time 300 seconds ahead, and
    // stays disabled.
    EXPECT_EQ(g.rtc->aie_timer.node.expires, (now + 300) * NSEC_PER_SEC);
    EXPECT_EQ(sysfs_text::write(path, "+=60"), -EINVAL) << "nothing to push";
    EXPECT_EQ(sysfs_text::write(path, std::to_string(now + 1000) + "\n"), ssize_t(std::to_string(now + 1000).size() + 1));
    EXPECT_EQ(sysfs_text::read(path), std::to_string(now + 1000) + "\n");
    EXPECT_LT(sysfs_text::write(path, "soon"), 0);
    parents_may_wake = false;
}

TEST_F(RtcDev, ProcShowsRtc0)
{
    // Only rtc0 has the entry; the case's clock is the one clock of the
    // board, so it is rtc0.
    ASSERT_STREQ(dev_name(&clock.rtc->dev), "rtc0");
    ASSERT_NE(proc_show, nullptr);
    EXPECT_EQ(proc_data, clock.rtc);
    clock.set_now(951782400 + 3723);
    // 02:00:00 on the same day, later than the clock's 01:02:03, since an alarm in the past would
    // be refused.
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = tm_of(951782400 + 7200)};
    ASSERT_EQ(rtc_set_alarm(clock.rtc, &alarm), 0);
    ASSERT_EQ(rtc_irq_set_freq(clock.rtc, 16), 0);
    // Calls the recorded show function on a private buffer, so both texts below are made afresh
    // from the clock's state at that moment.
    auto text_of = [&] {
        seq_file sf{};
        std::vector<char> buf(4096);
        sf.buf = buf.data();
        sf.size = buf.size();
        sf.private_ = proc_data;  // as single_open hands it over
        proc_show(&sf, nullptr);
        return std::string(sf.buf, sf.count);
    };
    const std::string alarm_lines = "alrm_time\t: 02:00:00\n"
                                    "alrm_date\t: 2000-02-29\n"
                                    "alarm_IRQ\t: yes\n"
                                    "alrm_pending\t: no\n"
                                    "update IRQ enabled\t: no\n"
                                    "periodic IRQ enabled\t: no\n"
                                    "periodic IRQ frequency\t: 16\n"
                                    "max user IRQ frequency\t: 64\n"
                                    "24hr\t\t: yes\n";
    EXPECT_EQ(text_of(), "rtc_time\t: 01:02:03\nrtc_date\t: 2000-02-29\n" + alarm_lines);
    // Without a readable time its lines are left out.
    clock.read_time_error = -EIO;
    // The alarm lines stay because they come from the class's own record of the alarm, for which
    // the clock need not be read.
    EXPECT_EQ(text_of(), alarm_lines);
}

}  // namespace
