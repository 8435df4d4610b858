// Commands, reads and polls on the GPIO character device: each input opens
// the chip file of a 16-line chip with an interrupt domain (its even lines
// take a hardware debounce, the odd ones need the software debouncer; line
// 15 is outside the valid mask) and runs a sequence of calls: chip-file
// commands from the file's table or from the input, with their records from
// the input in user memory (or a pointer outside it), line requests'
// commands, reads and polls of both files, closes of requests, and level
// changes that raise the lines' interrupts, with time to let interrupt
// threads and debounce work run. After each input every file is closed:
// no line stays requested or used as an interrupt, no handler stays on a
// line's interrupt, no watcher or request stays on the device's notifier
// chains, the device's reference count is back where it was, and (checked
// by the harness) nothing leaks.
//
// Input: a sequence of calls, each an operation byte and its operands
// (see run); records are up to 600 bytes after a two-byte length, in the
// machine's byte order.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/cdev.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_driver.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/kdev_t.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

#include "fuzz_boot.h"
#include "gpiolib-cdev.h"
#include "gpiolib.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long USIZE = 0x2000;
constexpr unsigned long UREC = UBASE;  // the record of a command
constexpr unsigned NLINES = 16;
constexpr unsigned MAX_REQUESTS = 4;
constexpr size_t MAX_RECORD = 600;

struct fuzz_chip {
    gpio_chip gc;
    irq_chip ic;
    u8 level[NLINES];
    bool out[NLINES];
};

fuzz_chip* chip;
unsigned irqs[NLINES];  // each valid line's interrupt, mapped at set-up
unsigned long page_dir;
unsigned base_refs;

fuzz_chip* of(gpio_chip* gc) { return static_cast<fuzz_chip*>(gpiochip_get_data(gc)); }
int get_direction(gpio_chip* gc, unsigned l) { return of(gc)->out[l] ? 0 : 1; }
int direction_input(gpio_chip* gc, unsigned l)
{
    of(gc)->out[l] = false;
    return 0;
}
int direction_output(gpio_chip* gc, unsigned l, int v)
{
    of(gc)->out[l] = true;
    of(gc)->level[l] = u8(v ? 1 : 0);
    return 0;
}
int get(gpio_chip* gc, unsigned l) { return of(gc)->level[l]; }
void set(gpio_chip* gc, unsigned l, int v) { of(gc)->level[l] = u8(v ? 1 : 0); }
// Even lines debounce in hardware; nothing else is configurable.
int set_config(gpio_chip*, unsigned l, unsigned long config)
{
    if (pin_config_param_of(config) == PIN_INPUT_DEBOUNCE && l % 2 == 0)
        return 0;
    return -ENOTSUPP;
}
int init_valid_mask(gpio_chip*, unsigned long* valid_mask, unsigned)
{
    clear_bit(NLINES - 1, valid_mask);
    return 0;
}
void no_op(irq_data*) {}
int set_type(irq_data*, unsigned) { return 0; }

void setup(void*)
{
    // Interrupt threads and debounce work wait for ticks.
    chip = new fuzz_chip{};
    chip->ic.name = "fuzz-irq";
    chip->ic.mask = no_op;
    chip->ic.unmask = no_op;
    chip->ic.set_type = set_type;
    chip->ic.flags = CHIP_IMMUTABLE;
    gpio_chip* gc = &chip->gc;
    gc->label = "fuzz-cdev";
    gc->base = -1;
    gc->ngpio = NLINES;
    gc->get_direction = get_direction;
    gc->direction_input = direction_input;
    gc->direction_output = direction_output;
    gc->get = get;
    gc->set = set;
    gc->set_config = set_config;
    gc->init_valid_mask = init_valid_mask;
    gc->irq.chip = &chip->ic;
    gc->irq.handler = handle_simple_irq;
    if (gpiochip_add_data(gc, chip))
        std::abort();
    // Map every line's interrupt now, so that inputs do not grow the
    // domain's mappings one by one.
    for (unsigned l = 0; l < NLINES - 1; l++) {
        int irq = gpiod_to_irq(gpiochip_get_desc(gc, l));
        if (irq <= 0)
            std::abort();
        irqs[l] = unsigned(irq);
    }
    base_refs = refcount_read(&gc->gpiodev->dev.kobj.kref);
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

using reader = fuzz::byte_reader;

constexpr unsigned chip_commands[] = {
    CHIP_GET_INFO, CHIP_GET_LINEINFO, CHIP_WATCH_LINEINFO, CHIP_GET_LINE, CHIP_UNWATCH_LINEINFO,
};
constexpr unsigned line_commands[] = {LINE_SET_CONFIG, LINE_GET_VALUES, LINE_SET_VALUES};

// The command word (from the table, or four input bytes when sel has its
// top bit), the record put into user memory, and the argument: the record,
// or (sel bit 6) an address outside user memory or across its end.
unsigned long command(reader& in, const unsigned* table, size_t n, unsigned* cmd)
{
    u8 sel = in.byte();
    *cmd = table[sel % n];
    if (sel & 0x80)
        in.take(cmd, 4);
    u8 rec[MAX_RECORD] = {};
    u16 len = 0;
    in.take(&len, 2);
    in.take(rec, len % (MAX_RECORD + 1));
    if (copy_to_user(reinterpret_cast<void __user*>(UREC), rec, sizeof rec))
        std::abort();
    if (!(sel & 0x40))
        return UREC;
    return sel & 1 ? UBASE + USIZE - 8 : 0x1000;
}

file* requests[MAX_REQUESTS];

void close_request(unsigned i)
{
    if (requests[i])
        __fput_sync(requests[i]);
    requests[i] = nullptr;
}

// A new request's file, out of the task's table: the slot's earlier one
// is closed.
void keep_request(int fd)
{
    file* f = close_fd_get_file(unsigned(fd));
    if (!f)
        std::abort();  // the descriptor written back is not the task's
    f->f_flags |= O_NONBLOCK;
    unsigned slot = 0;
    while (slot < MAX_REQUESTS && requests[slot])
        slot++;
    if (slot == MAX_REQUESTS) {
        slot = unsigned(fd) % MAX_REQUESTS;
        close_request(slot);
    }
    requests[slot] = f;
}

void edge(unsigned line, int level)
{
    chip->level[line] = u8(level);
    int irq = gpiod_to_irq(gpiochip_get_desc(&chip->gc, line));
    if (irq <= 0)
        return;
    irq_save_guard off;
    generic_handle_irq(unsigned(irq));
}

void check_released()
{
    gpio_device* gdev = chip->gc.gpiodev;
    for (unsigned l = 0; l < NLINES; l++) {
        const gpio_desc* d = &gdev->descs[l];
        if (desc_test(d, DESC_REQUESTED) || desc_test(d, DESC_USED_AS_IRQ) || d->label)
            std::abort();  // a line stayed requested or locked as an interrupt
        irq_desc* idesc = irqs[l] ? irq_to_desc(irqs[l]) : nullptr;
        if (idesc && idesc->action)
            std::abort();  // a handler stayed on the line's interrupt
    }
    if (gdev->line_state_notifier.head || gdev->device_notifier.head)
        std::abort();  // a closed file stayed on the device's chains
    if (refcount_read(&gdev->dev.kobj.kref) != base_refs)
        std::abort();  // a device reference was not given back
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    reader in{input->data, input->size};
    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    inode ino{};
    inode_init_once(&ino);
    init_special_inode(&ino, umode_t(S_IFCHR | 0600), chip->gc.gpiodev->dev.devt);
    file f{};
    f.f_inode = &ino;
    f.f_flags = O_RDWR | O_NONBLOCK;
    f.f_mode = FMODE_READ | FMODE_WRITE;
    f.f_op = ino.i_fop;
    if (f.f_op->open(&ino, &f))
        std::abort();
    for (int step = 0; step < 24 && in.left; step++) {
        u8 op = in.byte();
        switch (op % 8) {
        case 0: {  // a chip-file command
            unsigned cmd;
            unsigned long a = command(in, chip_commands, sizeof chip_commands / sizeof chip_commands[0], &cmd);
            long r = f.f_op->unlocked_ioctl(&f, cmd, a);
            if (r == 0 && cmd == CHIP_GET_LINE) {
                s32 fd = -1;
                if (copy_from_user(&fd, reinterpret_cast<const void __user*>(UREC + 588), 4))
                    std::abort();
                keep_request(fd);
            }
            break;
        }
        case 1: {  // a line request's command
            file* lr = requests[(op >> 3) % MAX_REQUESTS];
            unsigned cmd;
            unsigned long a = command(in, line_commands, sizeof line_commands / sizeof line_commands[0], &cmd);
            if (lr)
                lr->f_op->unlocked_ioctl(lr, cmd, a);
            break;
        }
        case 2:  // read the chip file
            f.f_op->read(&f, reinterpret_cast<char __user*>(UREC), (op >> 3) * 48 % (MAX_RECORD + 1), &f.f_pos);
            break;
        case 3: {  // read a line request
            file* lr = requests[(op >> 3) % MAX_REQUESTS];
            if (lr)
                lr->f_op->read(lr, reinterpret_cast<char __user*>(UREC), in.byte() * 4 % (MAX_RECORD + 1), &lr->f_pos);
            break;
        }
        case 4: {  // poll both
            (void)vfs_poll(&f, nullptr);
            file* lr = requests[(op >> 3) % MAX_REQUESTS];
            if (lr)
                (void)vfs_poll(lr, nullptr);
            break;
        }
        case 5:  // close a request
            close_request((op >> 3) % MAX_REQUESTS);
            break;
        case 6: {  // a level change on a line, and its interrupt
            u8 b = in.byte();
            edge(b % NLINES, (b >> 4) & 1);
            break;
        }
        default:  // time for interrupt threads and debounce work
            schedule_timeout_uninterruptible(1 + (op >> 7));
            break;
        }
    }
    for (unsigned i = 0; i < MAX_REQUESTS; i++)
        close_request(i);
    f.f_op->release(&ino, &f);
    if (ino.i_cdev)
        cd_forget(&ino);
    current->thread.page_dir = saved_dir;
    fuzz::settle();
    check_released();
    // The next input starts from the same levels and directions.
    for (unsigned l = 0; l < NLINES; l++) {
        chip->level[l] = 0;
        chip->out[l] = false;
        clear_bit(DESC_IS_OUT, &chip->gc.gpiodev->descs[l].flags);
    }
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
