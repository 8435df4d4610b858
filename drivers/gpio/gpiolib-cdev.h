// The records the GPIO character device exchanges with user programs, in
// the machine's byte order with 64-bit fields 8-aligned, and its command
// words (type 0xB4).
#pragma once

#include <orvek/compiler.h>
#include <orvek/rwsem.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned GPIO_NAME_SIZE = 32;
constexpr unsigned GPIO_LINE_ATTRS_MAX = 10;

// Line flags (the low 13 bits are defined).
constexpr u64 LINE_FLAG_USED = 0x1;
constexpr u64 LINE_FLAG_ACTIVE_LOW = 0x2;
constexpr u64 LINE_FLAG_INPUT = 0x4;
constexpr u64 LINE_FLAG_OUTPUT = 0x8;
constexpr u64 LINE_FLAG_EDGE_RISING = 0x10;
constexpr u64 LINE_FLAG_EDGE_FALLING = 0x20;
constexpr u64 LINE_FLAG_OPEN_DRAIN = 0x40;
constexpr u64 LINE_FLAG_OPEN_SOURCE = 0x80;
constexpr u64 LINE_FLAG_BIAS_PULL_UP = 0x100;
constexpr u64 LINE_FLAG_BIAS_PULL_DOWN = 0x200;
constexpr u64 LINE_FLAG_BIAS_DISABLED = 0x400;
constexpr u64 LINE_FLAG_CLOCK_REALTIME = 0x800;
constexpr u64 LINE_FLAG_CLOCK_HARDWARE = 0x1000;

// Attribute ids.
constexpr u32 LINE_ATTR_FLAGS = 1;
constexpr u32 LINE_ATTR_OUTPUT_VALUES = 2;
constexpr u32 LINE_ATTR_DEBOUNCE = 3;

// Change types of a line_info_changed_record.
constexpr u32 LINE_CHANGED_REQUESTED = 1;
constexpr u32 LINE_CHANGED_RELEASED = 2;
constexpr u32 LINE_CHANGED_CONFIG = 3;

struct chip_info_record {
    char name[GPIO_NAME_SIZE];
    char label[GPIO_NAME_SIZE];
    u32 lines;
};
static_assert(sizeof(chip_info_record) == 68);

struct line_attribute_record {
    u32 id;
    u32 reserved;
    union {
        u64 flags;               // LINE_ATTR_FLAGS
        u64 values;              // LINE_ATTR_OUTPUT_VALUES
        u32 debounce_period_us;  // LINE_ATTR_DEBOUNCE, bytes 8 to 11
    };
};
static_assert(sizeof(line_attribute_record) == 16);

struct line_info_record {
    char name[GPIO_NAME_SIZE];
    char consumer[GPIO_NAME_SIZE];
    u32 offset;
    u32 num_attrs;
    u64 flags;
    line_attribute_record attrs[GPIO_LINE_ATTRS_MAX];
    u32 reserved[4];
};
static_assert(sizeof(line_info_record) == 256);
static_assert(__builtin_offsetof(line_info_record, flags) == 72);
static_assert(__builtin_offsetof(line_info_record, attrs) == 80);

struct line_info_changed_record {
    line_info_record info;
    u64 timestamp_ns;
    u32 event_type;
    u32 reserved[5];
};
static_assert(sizeof(line_info_changed_record) == 288);

struct line_config_attribute_record {
    line_attribute_record attr;
    u64 mask;  // bit i: request line i
};
static_assert(sizeof(line_config_attribute_record) == 24);

struct line_config_record {
    u64 flags;  // lines no flags attribute covers
    u32 num_attrs;
    u32 reserved[5];
    line_config_attribute_record attrs[GPIO_LINE_ATTRS_MAX];
};
static_assert(sizeof(line_config_record) == 272);
static_assert(__builtin_offsetof(line_config_record, attrs) == 32);

constexpr unsigned GPIO_LINES_MAX = 64;

struct line_request_record {
    u32 offsets[GPIO_LINES_MAX];
    char consumer[GPIO_NAME_SIZE];
    line_config_record config;
    u32 num_lines;
    u32 event_buffer_size;
    u32 reserved[5];
    s32 fd;  // written back
};
static_assert(sizeof(line_request_record) == 592);
static_assert(__builtin_offsetof(line_request_record, config) == 288);
static_assert(__builtin_offsetof(line_request_record, num_lines) == 560);
static_assert(__builtin_offsetof(line_request_record, fd) == 588);

struct line_values_record {
    u64 bits;
    u64 mask;
};
static_assert(sizeof(line_values_record) == 16);

// Edge event ids.
constexpr u32 LINE_EVENT_RISING = 1;
constexpr u32 LINE_EVENT_FALLING = 2;

struct line_event_record {
    u64 timestamp_ns;
    u32 id;
    u32 offset;
    u32 seqno;
    u32 line_seqno;
    u32 reserved[6];
};
static_assert(sizeof(line_event_record) == 48);

// Command words: direction in the top three bits (2 read, 4 write, 6
// both), the record size in the next thirteen, then type and number.
constexpr unsigned CHIP_GET_INFO = 0x4044B401;
constexpr unsigned CHIP_GET_LINEINFO = 0xC100B405;
constexpr unsigned CHIP_WATCH_LINEINFO = 0xC100B406;
constexpr unsigned CHIP_GET_LINE = 0xC250B407;
constexpr unsigned CHIP_UNWATCH_LINEINFO = 0xC004B40C;
constexpr unsigned LINE_SET_CONFIG = 0xC110B40D;
constexpr unsigned LINE_GET_VALUES = 0xC010B40E;
constexpr unsigned LINE_SET_VALUES = 0xC010B40F;

// The change queue of an open chip file.
constexpr unsigned CHIP_CDEV_EVENTS = 32;

// The event queue of a line request: at most this many records.
constexpr u32 LINE_EVENT_BUFFER_MAX = 1024;

struct gpio_device;
struct gpio_desc;

// The device's sem held for reading by a character-device call; a reader
// that sleeps drops it (up_read, sem = null) and takes it again.
struct cdev_sem_reader {
    rw_semaphore* sem;
    explicit cdev_sem_reader(rw_semaphore* s) : sem(s) { down_read(sem); }
    ~cdev_sem_reader()
    {
        if (sem)
            up_read(sem);
    }
    cdev_sem_reader(const cdev_sem_reader&) = delete;
    cdev_sem_reader& operator=(const cdev_sem_reader&) = delete;
};

// A queue of whole records behind a wait queue, as the chip file and the
// line-request file hand them to readers.
struct waitqueue_head;
struct file;
struct cdev_record_queue {
    waitqueue_head* wait;  // its lock guards the queue
    size_t size;           // bytes of one record
    void* owner;
    // Under wait->lock: moves the oldest record to out; false when empty.
    bool (*take)(void* owner, void* out);
    // Whether a record is queued (for the sleeping reader).
    bool (*pending)(void* owner);
};
constexpr size_t CDEV_RECORD_MAX = sizeof(line_info_changed_record);
static_assert(sizeof(line_event_record) <= CDEV_RECORD_MAX);

// Reads whole records while another fits in count, with the device's sem
// held for reading except while asleep on an empty queue: the bytes read,
// or -ENODEV (chip removed), -EINVAL (count below one record), -EAGAIN
// (empty, non-blocking), -EFAULT, or the error of an interrupted wait.
ssize_t cdev_read_records(file* f, gpio_device* gdev, const cdev_record_queue* q, char __user* buf, size_t count);

// CHIP_GET_LINE with the chip's sem held for reading: a new line-request
// file whose descriptor is written back into the record at ip. 0 or a
// negative error; on error no line stays requested.
long linereq_create(gpio_device* gdev, void __user* ip);
// The debounce period a line request keeps on the line, 0 when none.
u32 gpio_desc_debounce_period_us(const gpio_desc* desc);

}  // namespace orvek
