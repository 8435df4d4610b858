// The TTY core's drivers and device numbers: driver records and their
// registration, line devices and their cdevs, the driver list and its lookup
// by number and by name, the file operation tables, and the start-up of the
// layer with /dev/tty, /dev/console and the console's "active" attribute.
#include <orvek/cdev.h>
#include <orvek/console.h>
#include <orvek/ctype.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kstrtox.h>
#include <orvek/bug.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/sysfs.h>
#include <orvek/tty.h>
#include <orvek/splice.h>

#include "tty_internal.h"

namespace orvek {

constinit mutex tty_mutex = __MUTEX_INITIALIZER(tty_mutex);
constinit list_head tty_drivers = LIST_HEAD_INIT(tty_drivers);

constinit bool tty_legacy_tiocsti = false;
constinit int tty_ldisc_autoload = 1;

const kernel_termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_cc = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x17, 0x12, 0x1A, 0x11, 0x13, 0x16, 0x0F,
             0x00, 0x00},
    .c_line = N_TTY,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

constexpr unsigned TTYAUX_MAJOR = 5;
constexpr unsigned TTY_MAJOR = 4;
constexpr dev_t DEV_TTY = MKDEV(TTYAUX_MAJOR, 0);
constexpr dev_t DEV_CONSOLE = MKDEV(TTYAUX_MAJOR, 1);

cdev tty_cdev;
cdev console_cdev;
// The device of /dev/console, with the "active" attribute, or null.
device* consdev;

char* tty_devnode(const device* dev, umode_t* mode)
{
    // /dev/tty (5,0) and /dev/ptmx (5,2) are for everyone.
    if (mode && (dev->devt & ~MKDEV(0, 2)) == DEV_TTY)
        *mode = 0666;
    return nullptr;
}

}  // namespace

const device_class tty_class = {
    .name = "tty",
    .devnode = tty_devnode,
};

// ---- Names and numbers ----------------------------------------------------------

const char* tty_name(const tty_struct* tty)
{
    if (!tty)
        return "NULL tty";
    return tty->name;
}

const char* tty_driver_name(const tty_struct* tty)
{
    if (!tty || !tty->driver)
        return "";
    return tty->driver->name;
}

dev_t tty_devnum(tty_struct* tty)
{
    return MKDEV(unsigned(tty->driver->major), unsigned(tty->driver->first_minor)) + dev_t(tty->index);
}

namespace {

dev_t tty_line_base(const tty_driver* driver)
{
    return MKDEV(unsigned(driver->major), unsigned(driver->first_minor));
}

// Pseudo-terminal lines: a letter for the upper digit, a hexadecimal digit.
void pty_line_name(const tty_driver* driver, int index, char* p, size_t size)
{
    static const char ptychar[] = "pqrstuvwxyzabcde";
    int i = index + driver->name_base;
    snprintf(p, size, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf],
             i & 0xf);
}

int tty_line_name(const tty_driver* driver, int index, char* p, size_t size)
{
    if (driver->flags & TTYD_UNNUMBERED_NODE)
        return scnprintf(p, size, "%s", driver->name);
    return scnprintf(p, size, "%s%d", driver->name, index + driver->name_base);
}

}  // namespace

tty_driver* get_tty_driver(dev_t device, int* index)
{
    for (tty_driver& p : list_entries<&tty_driver::driver_list_link>(&tty_drivers)) {
        dev_t base = tty_line_base(&p);
        if (device < base || device >= base + p.line_count)
            continue;
        *index = int(device - base);
        return tty_driver_kref_get(&p);
    }
    return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
}

int tty_dev_name_to_number(const char* name, dev_t* number)
{
    const char* str = name;
    while (*str && !isdigit(static_cast<unsigned char>(*str)))
        ++str;
    if (!*str)
        return -EINVAL;
    size_t prefix_length = size_t(str - name);
    int index;
    int ret = kstrtoint(str, 10, &index);
    if (ret)
        return ret;
    mutex_guard guard(&tty_mutex);
    for (tty_driver& p : list_entries<&tty_driver::driver_list_link>(&tty_drivers)) {
        if (strlen(p.name) != prefix_length || strncmp(name, p.name, prefix_length) != 0)
            continue;
        if (unsigned(index) < p.line_count) {
            *number = tty_line_base(&p) + dev_t(index);
            return 0;
        }
    }
    return -ENODEV;
}

// ---- Line devices ------------------------------------------------------------------

namespace {

int tty_cdev_add(tty_driver* driver, dev_t dev, unsigned index, unsigned count)
{
    cdev* c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    c->ops = &tty_fops;
    c->owner = driver->owner;
    driver->cdev_table[index] = c;
    int err = cdev_add(c, dev, count);
    if (err) {
        kobject_put(&c->kobj);
        driver->cdev_table[index] = nullptr;
    }
    return err;
}

void tty_device_create_release(device* dev) { kfree(dev); }

}  // namespace

device* tty_register_device(tty_driver* driver, unsigned index, device* parent)
{
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent, void* drvdata,
                                 const attribute_group** attr_grp)
{
    if (index >= driver->line_count) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, int(index));
        return static_cast<device*>(ERR_PTR(-EINVAL));
    }
    char name[64];
    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, int(index), name, sizeof(name));
    else
        tty_line_name(driver, int(index), name, sizeof(name));

    device* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return static_cast<device*>(ERR_PTR(-ENOMEM));
    dev_t devt = tty_line_base(driver) + index;
    dev->devt = devt;
    dev->cls = &tty_class;
    dev->parent = parent;
    dev->release = tty_device_create_release;
    int err = dev_set_name(dev, "%s", name);
    if (err) {
        kfree(dev);
        return static_cast<device*>(ERR_PTR(err));
    }
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);
    kobject_set_uevent_suppress(&dev->kobj, true);

    err = device_register(dev);
    if (err) {
        put_device(dev);
        return static_cast<device*>(ERR_PTR(err));
    }
    if (!(driver->flags & TTYD_DYNAMIC_ALLOC)) {
        // A reused line starts from the driver's setting again.
        kfree(driver->saved_termios[index]);
        driver->saved_termios[index] = nullptr;
        err = tty_cdev_add(driver, devt, index, 1);
        if (err) {
            device_del(dev);
            put_device(dev);
            return static_cast<device*>(ERR_PTR(err));
        }
    }
    kobject_set_uevent_suppress(&dev->kobj, false);
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    return dev;
}

void tty_unregister_device(tty_driver* driver, unsigned index)
{
    device_destroy(&tty_class, tty_line_base(driver) + index);
    if (!(driver->flags & TTYD_DYNAMIC_ALLOC)) {
        cdev_del(driver->cdev_table[index]);
        driver->cdev_table[index] = nullptr;
    }
}

// ---- Drivers ------------------------------------------------------------------------

namespace {

void free_driver_tables(tty_driver* driver)
{
    kfree(driver->cdev_table);
    kfree(driver->ports);
    kfree(driver->saved_termios);
    kfree(driver->ttys);
    kfree(driver);
}

void destruct_tty_driver(tty_driver* driver)
{
    if (driver->flags & TTYD_INSTALLED) {
        for (unsigned i = 0; i < driver->line_count; ++i) {
            if (driver->saved_termios) {
                kfree(driver->saved_termios[i]);
                driver->saved_termios[i] = nullptr;
            }
            if (!(driver->flags & TTYD_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
    }
    if ((driver->flags & TTYD_DYNAMIC_ALLOC) && driver->cdev_table[0]) {
        cdev_del(driver->cdev_table[0]);
        driver->cdev_table[0] = nullptr;
    }
    free_driver_tables(driver);
}

}  // namespace

tty_driver* __tty_alloc_driver(unsigned int lines, module* owner, unsigned long flags)
{
    if (!lines || ((flags & TTYD_UNNUMBERED_NODE) && lines > 1))
        return static_cast<tty_driver*>(ERR_PTR(-EINVAL));
    tty_driver* driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver)
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
    refcount_set(&driver->kref, 1);
    driver->line_count = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->driver_list_link);

    bool ok = true;
    if (!(flags & TTYD_DEVPTS_MEM)) {
        driver->ttys = static_cast<tty_struct**>(kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
        driver->saved_termios =
            static_cast<kernel_termios**>(kcalloc(lines, sizeof(*driver->saved_termios), GFP_KERNEL));
        ok = driver->ttys && driver->saved_termios;
    }
    if (flags & TTYD_DYNAMIC_ALLOC) {
        driver->cdev_table = static_cast<cdev**>(kcalloc(1, sizeof(*driver->cdev_table), GFP_KERNEL));
        ok = ok && driver->cdev_table;
    } else {
        driver->ports = static_cast<tty_port**>(kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
        driver->cdev_table = static_cast<cdev**>(kcalloc(lines, sizeof(*driver->cdev_table), GFP_KERNEL));
        ok = ok && driver->ports && driver->cdev_table;
    }
    if (!ok) {
        free_driver_tables(driver);
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
    }
    return driver;
}

void tty_driver_kref_put(tty_driver* driver)
{
    if (refcount_dec_and_test(&driver->kref))
        destruct_tty_driver(driver);
}

int tty_register_driver(tty_driver* driver)
{
    dev_t dev;
    int error;
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, unsigned(driver->first_minor), driver->line_count, driver->name);
        if (!error) {
            driver->major = int(MAJOR(dev));
            driver->first_minor = int(MINOR(dev));
        }
    } else {
        dev = tty_line_base(driver);
        error = register_chrdev_region(dev, driver->line_count, driver->name);
    }
    if (error < 0)
        return error;

    if (driver->flags & TTYD_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->line_count);
        if (error) {
            unregister_chrdev_region(dev, driver->line_count);
            return error;
        }
    }

    {
        mutex_guard guard(&tty_mutex);
        list_add(&driver->driver_list_link, &tty_drivers);
    }

    if (!(driver->flags & TTYD_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < driver->line_count; ++i) {
            device* d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = int(PTR_ERR(d));
                // Undo newest first.
                while (i--)
                    tty_unregister_device(driver, i);
                {
                    mutex_guard guard(&tty_mutex);
                    list_del_init(&driver->driver_list_link);
                }
                unregister_chrdev_region(dev, driver->line_count);
                return error;
            }
        }
    }
    driver->flags |= TTYD_INSTALLED;
    return 0;
}

void tty_unregister_driver(tty_driver* driver)
{
    unregister_chrdev_region(tty_line_base(driver), driver->line_count);
    mutex_guard guard(&tty_mutex);
    list_del_init(&driver->driver_list_link);
}

// ---- File operation tables ------------------------------------------------------------

namespace {

ssize_t hung_up_tty_read(kiocb*, iov_iter*) { return 0; }
ssize_t hung_up_tty_write(kiocb*, iov_iter*) { return -EIO; }
__poll_t hung_up_tty_poll(file*, poll_table_struct*)
{
    // Readable, writable, error, hang-up, normal read and normal write.
    return 0x15D;
}
long hung_up_tty_ioctl(file*, unsigned int cmd, unsigned long)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}
int hung_up_tty_fasync(int, file*, int) { return -ENOTTY; }

}  // namespace

const file_operations tty_fops = {
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .show_fdinfo = tty_show_fdinfo,
    .read_iter = tty_read,
    .write_iter = tty_write,
    .fasync = tty_fasync,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

const file_operations console_fops = {
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .read_iter = tty_read,
    .write_iter = redirected_tty_write,
    .fasync = tty_fasync,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

const file_operations hung_up_tty_fops = {
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
    .read_iter = hung_up_tty_read,
    .write_iter = hung_up_tty_write,
    .fasync = hung_up_tty_fasync,
    .compat_ioctl = hung_up_tty_ioctl,
};

bool tty_hung_up_p(file* filp) { return filp && filp->f_op == &hung_up_tty_fops; }

void tty_default_fops(file_operations* fops) { *fops = tty_fops; }

// ---- The console device ------------------------------------------------------------------

namespace {

constexpr int CONSOLES_SHOWN = 16;

ssize_t show_cons_active(device* dev, device_attribute* attr, char* buf)
{
    console* cs[CONSOLES_SHOWN];
    int i = 0;
    console_list_lock();
    for (console& c : list_entries<&console::node>(&console_list)) {
        if (!c.device || !c.write || !(c.flags & CON_ENABLED))
            continue;
        cs[i++] = &c;
        if (i >= CONSOLES_SHOWN)
            break;
    }
    // The console lock keeps the consoles' device operations stable.
    console_lock();
    ssize_t count = 0;
    while (i--) {
        int index = cs[i]->index;
        tty_driver* drv = cs[i]->device(cs[i], &index);
        char name[64];
        if (drv && (cs[i]->index > 0 || drv->major != int(TTY_MAJOR)))
            tty_line_name(drv, index, name, sizeof(name));
        else
            scnprintf(name, sizeof(name), "%s%d", cs[i]->name, cs[i]->index);
        count += sysfs_emit_at(buf, int(count), "%s%c", name, i ? ' ' : '\n');
    }
    console_unlock();
    console_list_unlock();
    return count;
}

device_attribute dev_attr_active = {{"active", 0444}, show_cons_active, nullptr};
attribute* cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
const attribute_group* cons_dev_groups[] = {&cons_dev_group, nullptr};

}  // namespace

void console_sysfs_notify()
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

// ---- Start-up ------------------------------------------------------------------------

namespace {

ctl_table tty_table[] = {
    {
        .procname = "legacy_tiocsti",
        .data = &tty_legacy_tiocsti,
        .maxlen = sizeof(tty_legacy_tiocsti),
        .mode = 0644,
        .proc_handler = proc_dobool,
    },
    {
        .procname = "ldisc_autoload",
        .data = &tty_ldisc_autoload,
        .maxlen = sizeof(tty_ldisc_autoload),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = const_cast<int*>(&sysctl_vals[0]),
        .extra2 = const_cast<int*>(&sysctl_vals[1]),
    },
};

int tty_class_init() { return class_register(&tty_class); }
postcore_initcall(tty_class_init);

}  // namespace

int tty_init()
{
    register_sysctl_init("dev/tty", tty_table, "tty_table");

    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, DEV_TTY, 1) || register_chrdev_region(DEV_TTY, 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(&tty_class, nullptr, DEV_TTY, nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, DEV_CONSOLE, 1) || register_chrdev_region(DEV_CONSOLE, 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    device* d = device_create_with_groups(&tty_class, nullptr, DEV_CONSOLE, nullptr, cons_dev_groups, "console");
    consdev = IS_ERR(d) ? nullptr : d;
    return 0;
}

EXPORT_SYMBOL(tty_std_termios);

}  // namespace orvek
