// The test module modcheck: parameters of four types (one writable through
// sysfs, those without a file: "hidden", and "init_error", which the init
// function returns negated when not 0), its own misc device /dev/modcheck
// (minor 242) whose read shows the parameters and updates the node's access
// time, an export, calls into the kernel from its init code and its core
// code (its init waits on a completion that a work item completes), a weak
// undefined symbol that nobody exports, and a note section.
#include <orvek/completion.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/libfs.h>
#include <orvek/miscdevice.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/workqueue.h>

#include "modcheck.h"

namespace orvek {

ORVEK_C_BEGIN
[[gnu::weak]] int modcheck_nobody_exports();
ORVEK_C_END

namespace {

int level = 1;
bool flag;
char* label;
unsigned int hidden = 3;
int init_error;
module_param(level, int, 0644);
module_param(flag, bool, 0444);
module_param(label, charp, 0444);
module_param(hidden, uint, 0);
module_param(init_error, int, 0);

ssize_t modcheck_read(file* f, char __user* buf, size_t count, loff_t* pos)
{
    char text[128];
    int n = scnprintf(text, sizeof text, "level=%d flag=%d label=%s hidden=%u\n", level, flag ? 1 : 0,
                      label ? label : "(none)", hidden);
    // A read of the device is an access of its node.
    touch_atime(&f->f_path);
    return simple_read_from_buffer(buf, count, pos, text, size_t(n));
}

const file_operations modcheck_fops = {.owner = THIS_MODULE, .read = modcheck_read};

misc_device modcheck_dev = {.minor = 242, .name = "modcheck", .fops = &modcheck_fops};

// The longest the init code waits for its work item: ten seconds.
constexpr unsigned long INIT_WAIT_JIFFIES = 10 * HZ;

completion init_work_done;

void modcheck_init_work(work_struct*) { complete(&init_work_done); }

// Whether a work item run by a kernel worker completed the wait of the
// loading task (before the time-out).
bool modcheck_wait_for_work()
{
    work_struct work;
    init_completion(&init_work_done);
    INIT_WORK(&work, modcheck_init_work);
    schedule_work(&work);
    bool done = wait_for_completion_timeout(&init_work_done, INIT_WAIT_JIFFIES) != 0;
    // The work item lives on this stack: it must have finished running.
    flush_work(&work);
    return done;
}

int modcheck_init()
{
    int weak = modcheck_nobody_exports ? 1 : 0;
    int waited = modcheck_wait_for_work() ? 1 : 0;
    pr_info("modcheck: init level=%d hidden=%u weak=%d waited=%d\n", level, hidden, weak, waited);
    if (init_error)
        return -init_error;
    return misc_register(&modcheck_dev);
}

void modcheck_exit()
{
    misc_deregister(&modcheck_dev);
    pr_info("modcheck: exit\n");
}

}  // namespace

int modcheck_add(int a, int b) { return a + b + level; }
EXPORT_SYMBOL(modcheck_add);

module_init(modcheck_init)
module_exit(modcheck_exit)

// A note, shown under /sys/module/modcheck/notes.
asm(".section .note.modcheck,\"a\",@note\n.balign 4\n.long 4, 4, 1\n.asciz \"Orv\"\n.long 0x4f4b2121\n.previous");

}  // namespace orvek
