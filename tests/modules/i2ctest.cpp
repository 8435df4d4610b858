// The test module i2ctest, for the I2C and RTC boot test
// (tests/user/rtc_check.c) on QEMU's board, whose I2C controller carries a
// DS1338 clock at 0x68 and, for the test, an EEPROM at 0x50. At load it
// scans the bus with quick writes and logs the addresses that answer, writes
// eight bytes of the EEPROM and reads them back with a combined message, and
// then drives the DS1338 as a real-time clock: the time in its registers 0-6
// (BCD) by SMBus block transfers, and an alarm of its own on an hrtimer, as
// the chip has no alarm.
#include <orvek/device.h>
#include <orvek/hrtimer.h>
#include <orvek/i2c.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/rtc.h>
#include <orvek/sprintf.h>

namespace orvek {

namespace {

constexpr u16 EEPROM_ADDR = 0x50;

unsigned bcd2bin(u8 v) { return (v & 0x0f) + (v >> 4) * 10; }
u8 bin2bcd(unsigned v) { return u8(((v / 10) << 4) | (v % 10)); }

// Seconds since 1970 of a calendar time (days from the civil date). The
// clock's years are 2000-2099, so 32-bit arithmetic serves and the module
// needs no 64-bit division helper.
long long tm_seconds(const rtc_time& tm)
{
    int y = tm.tm_year + 1900, m = tm.tm_mon + 1;
    y -= m <= 2;
    int era = y / 400;
    int yoe = y - era * 400;
    int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int days = era * 146097 + doe - 719468;
    return (long long)days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Field by field: the module links no memcpy.
void copy_tm(rtc_time* to, const rtc_time& from)
{
    to->tm_sec = from.tm_sec;
    to->tm_min = from.tm_min;
    to->tm_hour = from.tm_hour;
    to->tm_mday = from.tm_mday;
    to->tm_mon = from.tm_mon;
    to->tm_year = from.tm_year;
    to->tm_wday = from.tm_wday;
    to->tm_yday = from.tm_yday;
    to->tm_isdst = from.tm_isdst;
}

void scan(i2c_adapter* adap)
{
    // Quick writes: an address no device acknowledges gets no completion
    // from the controller, whose wait for it is cut short for the scan.
    int timeout = adap->timeout;
    adap->timeout = HZ / 50 ? HZ / 50 : 1;
    char list[128];
    list[0] = 0;
    size_t n = 0;
    for (u16 a = 0x08; a <= 0x77; ++a)
        if (i2c_smbus_xfer(adap, a, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr) >= 0 && n < sizeof list - 6)
            n += size_t(snprintf(list + n, sizeof list - n, " 0x%02x", a));
    adap->timeout = timeout;
    pr_info("i2ctest: answered%s\n", list);
}

// Two address bytes (the EEPROM model's addressing), then the data.
u8 eeprom_out[10] = {0x00, 0x10, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};
u8 eeprom_back[8];
u8 eeprom_offset[2] = {0x00, 0x10};
i2c_msg eeprom_msgs[3];

void set_msg(i2c_msg* m, u16 flags, u16 len, u8* buf)
{
    m->addr = EEPROM_ADDR;
    m->flags = flags;
    m->len = len;
    m->buf = buf;
}

void eeprom_round_trip(i2c_adapter* adap)
{
    set_msg(&eeprom_msgs[0], 0, sizeof eeprom_out, eeprom_out);
    if (i2c_transfer(adap, &eeprom_msgs[0], 1) != 1) {
        pr_info("i2ctest: eeprom write failed\n");
        return;
    }
    // The write cycle is over before the next start.
    set_msg(&eeprom_msgs[1], 0, sizeof eeprom_offset, eeprom_offset);
    set_msg(&eeprom_msgs[2], I2C_M_RD, sizeof eeprom_back, eeprom_back);
    int ret = i2c_transfer(adap, &eeprom_msgs[1], 2);
    bool same = ret == 2;
    for (unsigned i = 0; same && i < sizeof eeprom_back; ++i)
        same = eeprom_back[i] == eeprom_out[i + 2];
    pr_info("i2ctest: eeprom read back %s\n", same ? "the bytes written" : "other bytes");
    if (!same)
        pr_info("i2ctest: read %d: %*ph\n", ret, int(sizeof eeprom_back), eeprom_back);
}

// ---- The DS1338 as a clock ------------------------------------------------------

struct ds1338 {
    i2c_client* client;
    rtc_device* rtc;
    hrtimer alarm_timer;
    rtc_time alarm;
    bool alarm_enabled, alarm_pending;
};

int ds1338_read_time(device* dev, rtc_time* tm)
{
    auto* c = static_cast<ds1338*>(dev_get_drvdata(dev));
    u8 r[7];
    if (i2c_smbus_read_i2c_block_data(c->client, 0, sizeof r, r) != int(sizeof r))
        return -EIO;
    tm->tm_sec = int(bcd2bin(r[0] & 0x7f));
    tm->tm_min = int(bcd2bin(r[1] & 0x7f));
    if (r[2] & 0x40) {  // 12-hour mode
        unsigned h = bcd2bin(r[2] & 0x1f) % 12;
        tm->tm_hour = int(h + ((r[2] & 0x20) ? 12 : 0));
    } else {
        tm->tm_hour = int(bcd2bin(r[2] & 0x3f));
    }
    tm->tm_wday = int(bcd2bin(r[3] & 0x07)) - 1;
    tm->tm_mday = int(bcd2bin(r[4] & 0x3f));
    tm->tm_mon = int(bcd2bin(r[5] & 0x1f)) - 1;
    tm->tm_year = int(bcd2bin(r[6])) + 100;
    return 0;
}

int ds1338_set_time(device* dev, rtc_time* tm)
{
    auto* c = static_cast<ds1338*>(dev_get_drvdata(dev));
    u8 r[7];
    r[0] = bin2bcd(unsigned(tm->tm_sec));
    r[1] = bin2bcd(unsigned(tm->tm_min));
    r[2] = bin2bcd(unsigned(tm->tm_hour));
    r[3] = bin2bcd(unsigned(tm->tm_wday + 1));
    r[4] = bin2bcd(unsigned(tm->tm_mday));
    r[5] = bin2bcd(unsigned(tm->tm_mon + 1));
    r[6] = bin2bcd(unsigned(tm->tm_year - 100));
    return i2c_smbus_write_i2c_block_data(c->client, 0, sizeof r, r) ? -EIO : 0;
}

hrtimer_restart ds1338_alarm_fired(hrtimer* t)
{
    auto* c = container_of(t, ds1338, alarm_timer);
    c->alarm_pending = true;
    rtc_update_irq(c->rtc, 1, RTC_AF | RTC_IRQF);
    return HRTIMER_NORESTART;
}

// Arms the timer for the alarm's time as the clock reads now.
int ds1338_arm(device* dev, ds1338* c)
{
    hrtimer_cancel(&c->alarm_timer);
    if (!c->alarm_enabled)
        return 0;
    rtc_time now;
    int err = ds1338_read_time(dev, &now);
    if (err)
        return err;
    long long delta = tm_seconds(c->alarm) - tm_seconds(now);
    if (delta < 0)
        delta = 0;
    hrtimer_start(&c->alarm_timer, ktime_t(delta * 1000000000LL), HRTIMER_MODE_REL);
    return 0;
}

int ds1338_read_alarm(device* dev, rtc_wkalrm* a)
{
    auto* c = static_cast<ds1338*>(dev_get_drvdata(dev));
    copy_tm(&a->time, c->alarm);
    a->enabled = c->alarm_enabled;
    a->pending = c->alarm_pending;
    return 0;
}

int ds1338_set_alarm(device* dev, rtc_wkalrm* a)
{
    auto* c = static_cast<ds1338*>(dev_get_drvdata(dev));
    copy_tm(&c->alarm, a->time);
    c->alarm_enabled = a->enabled;
    c->alarm_pending = false;
    return ds1338_arm(dev, c);
}

int ds1338_alarm_irq_enable(device* dev, unsigned int enabled)
{
    auto* c = static_cast<ds1338*>(dev_get_drvdata(dev));
    c->alarm_enabled = enabled;
    return ds1338_arm(dev, c);
}

const rtc_class_ops ds1338_ops = {
    .read_time = ds1338_read_time,
    .set_time = ds1338_set_time,
    .read_alarm = ds1338_read_alarm,
    .set_alarm = ds1338_set_alarm,
    .alarm_irq_enable = ds1338_alarm_irq_enable,
};

ds1338 clock;

int ds1338_probe(i2c_client* client)
{
    clock.client = client;
    clock.alarm_enabled = clock.alarm_pending = false;
    hrtimer_init(&clock.alarm_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    clock.alarm_timer.callback = ds1338_alarm_fired;
    dev_set_drvdata(&client->dev, &clock);
    rtc_device* rtc = devm_rtc_allocate_device(&client->dev);
    if (IS_ERR(rtc))
        return int(PTR_ERR(rtc));
    rtc->ops = &ds1338_ops;
    rtc->range_min = 946684800;   // 2000-01-01
    rtc->range_max = 4102444799;  // 2099-12-31 23:59:59
    clock.rtc = rtc;
    int err = __devm_rtc_register_device(THIS_MODULE, rtc);
    if (!err)
        pr_info("i2ctest: %s is a clock\n", dev_name(&client->dev));
    return err;
}

void ds1338_remove(i2c_client*) { hrtimer_cancel(&clock.alarm_timer); }

const of_device_id ds1338_of_match[] = {{.compatible = "dallas,ds1338"}, {}};
const i2c_device_id ds1338_id[] = {{"ds1338", 0}, {}};

i2c_driver ds1338_driver = {
    .probe = ds1338_probe,
    .remove = ds1338_remove,
    .driver = {.name = "i2ctest-ds1338", .of_match_table = ds1338_of_match},
    .id_table = ds1338_id,
};

int i2ctest_init()
{
    i2c_adapter* adap = i2c_get_adapter(0);
    if (!adap)
        return -ENODEV;
    scan(adap);
    eeprom_round_trip(adap);
    i2c_put_adapter(adap);
    return i2c_register_driver(THIS_MODULE, &ds1338_driver);
}

void i2ctest_exit() { i2c_del_driver(&ds1338_driver); }

}  // namespace

module_init(i2ctest_init)
module_exit(i2ctest_exit)

}  // namespace orvek
