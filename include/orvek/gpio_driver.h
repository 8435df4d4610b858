// GPIO controllers as their drivers (providers) see them: the gpio_chip a
// driver fills in and registers, its optional interrupt part and generic
// memory-mapped part, and the calls a provider makes on its own lines.
//
// Registration gives the chip a `gpio_device` ("gpiochip%d"), a range of
// global line numbers and a descriptor per line. The chip belongs to the
// provider and must stay valid until gpiochip_remove returns; the
// gpio_device outlives it while consumers, open chip files or line requests
// hold references, every consumer call then doing nothing.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_machine.h>
#include <orvek/irq.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;
struct gpio_device;
struct irq_domain;
struct module;
struct of_phandle_args;
struct seq_file;

// Chips of up to this many lines are served from stack bitmaps by the array
// calls; larger ones still work, with a warning at registration.
constexpr unsigned FASTPATH_NGPIO = 512;

// The interrupt part of a chip: set `chip` to have the registry create the
// interrupt domain and map each line's interrupt to `handler`.
struct gpio_irq_chip {
    irq_chip* chip;
    irq_domain* domain;
    irq_flow_handler_t handler;
    unsigned int default_type;
    void* lock_key;
    void* request_key;
    irq_flow_handler_t parent_handler;
    union {
        void* parent_handler_data;
        void** parent_handler_data_array;  // one per parent with per_parent_data
    };
    unsigned int num_parents;
    unsigned int* parents;
    unsigned int* map;
    bool threaded;
    bool per_parent_data;
    bool initialized;  // the domain is usable; to_irq defers until then
    bool domain_is_allocated_externally;
    int (*init_hw)(gpio_chip* gc);
    void (*init_valid_mask)(gpio_chip* gc, unsigned long* valid_mask, unsigned int ngpios);
    unsigned long* valid_mask;  // lines that may raise interrupts; null: all
    unsigned int first;
    void (*irq_enable)(irq_data* data);
    void (*irq_disable)(irq_data* data);
    void (*irq_unmask)(irq_data* data);
    void (*irq_mask)(irq_data* data);
};

// The provider's table of operations and facts. Operation slots take the
// line's offset in the chip; an empty slot means "not supported", except
// that the value-setting calls need `set`.
struct gpio_chip {
    const char* label;
    gpio_device* gpiodev;  // written by the registry
    device* parent;
    fwnode_handle* fwnode;  // null: the parent's node
    module* owner;
    int (*request)(gpio_chip* gc, unsigned int offset);
    void (*free)(gpio_chip* gc, unsigned int offset);
    // 1 (or any positive value) input, 0 output, negative error.
    int (*get_direction)(gpio_chip* gc, unsigned int offset);
    int (*direction_input)(gpio_chip* gc, unsigned int offset);
    int (*direction_output)(gpio_chip* gc, unsigned int offset, int value);
    // The physical level: 0, 1 (any nonzero value) or a negative error.
    int (*get)(gpio_chip* gc, unsigned int offset);
    int (*get_multiple)(gpio_chip* gc, unsigned long* mask, unsigned long* bits);
    void (*set)(gpio_chip* gc, unsigned int offset, int value);
    void (*set_multiple)(gpio_chip* gc, unsigned long* mask, unsigned long* bits);
    // A packed pin configuration: 0, -ENOTSUPP when not supported, or an error.
    int (*set_config)(gpio_chip* gc, unsigned int offset, unsigned long config);
    // The line's interrupt number; 0 means none.
    int (*to_irq)(gpio_chip* gc, unsigned int offset);
    void (*dbg_show)(seq_file* s, gpio_chip* gc);
    int (*init_valid_mask)(gpio_chip* gc, unsigned long* valid_mask, unsigned int ngpios);
    int (*add_pin_ranges)(gpio_chip* gc);
    int (*en_hw_timestamp)(gpio_chip* gc, u32 offset, unsigned long flags);
    int (*dis_hw_timestamp)(gpio_chip* gc, u32 offset, unsigned long flags);
    int base;       // negative: allocate dynamically (the result is written back)
    u16 ngpio;      // 0: read the "ngpios" property
    u16 offset;     // of the first line in a "gpio-line-names" list shared by chips of one node
    const char* const* names;
    bool can_sleep;

    // The generic memory-mapped part (bgpio_init).
    unsigned long (*read_reg)(void __iomem* reg);
    void (*write_reg)(void __iomem* reg, unsigned long data);
    bool bits_reversed;
    void __iomem* reg_lines;
    void __iomem* reg_set;
    void __iomem* reg_clear;
    void __iomem* reg_dir_out;
    void __iomem* reg_dir_in;
    bool dir_unreadable;
    u32 reg_width_bits;
    spinlock_t bgpio_lock;     // with local interrupts off: the shadows and their writes
    unsigned long data_shadow;
    unsigned long dir_shadow;  // bit set: output

    gpio_irq_chip irq;
    unsigned long* valid_mask;  // lines that may be used; null: all

    u32 of_gpio_n_cells;
    int (*of_xlate)(gpio_chip* gc, const of_phandle_args* gpiospec, u32* flags);
};

// The flag word of bgpio_init.
enum mmio_gpio_flags : unsigned long {
    MMIO_GPIO_BITS_REVERSED = 1u << 0,
    MMIO_GPIO_SET_UNREADABLE = 1u << 1,
    MMIO_GPIO_DIR_UNREADABLE = 1u << 2,
    MMIO_GPIO_BIG_ENDIAN_REGS = 1u << 3,
    MMIO_GPIO_READ_OUTPUT_FROM_SET = 1u << 4,
    MMIO_GPIO_NO_OUTPUT = 1u << 5,
    MMIO_GPIO_NO_SET_ON_INPUT = 1u << 6,
};

ORVEK_C_BEGIN
// ---- Registration ----
// Registers the chip with its private data: 0, or -ENOMEM, -EINVAL (no
// lines), -EBUSY (number space overlap) or the error of a property read, a
// chip hook, the interrupt part or the device set-up; nothing of the chip
// stays registered after a failure.
int gpiochip_add_data_with_key(gpio_chip* gc, void* data, void* lock_key, void* request_key);
// Unregisters the chip; lines still requested stay allocated (with a
// critical message) until their consumers free them.
void gpiochip_remove(gpio_chip* gc);
// The managed form: the chip is removed when dev's driver unbinds.
int devm_gpiochip_add_data_with_key(device* dev, gpio_chip* gc, void* data, void* lock_key, void* request_key);
void* gpiochip_get_data(gpio_chip* gc);
// The line count from the "ngpios" property of dev when gc->ngpio is 0.
int gpiochip_get_ngpios(gpio_chip* gc, device* dev);

// ---- Finding chips and lines ----
gpio_desc* gpiochip_get_desc(gpio_chip* gc, unsigned int hwnum);
// The registered device of the first chip for which match is true, with a
// reference (gpio_device_put), or null; removed chips are skipped.
gpio_device* gpio_device_find(void* data, int (*match)(gpio_chip* gc, void* data));
gpio_chip* gpiochip_find(void* data, int (*match)(gpio_chip* gc, void* data));
gpio_device* gpio_device_get(gpio_device* gdev);
void gpio_device_put(gpio_device* gdev);
// The line of that name (first chip first), or null.
gpio_desc* gpio_name_to_desc(const char* name);

// ---- Stock operations ----
int gpiochip_generic_request(gpio_chip* gc, unsigned int offset);
void gpiochip_generic_free(gpio_chip* gc, unsigned int offset);
int gpiochip_generic_config(gpio_chip* gc, unsigned int offset, unsigned long config);

// ---- A provider's view of its lines (no validation; offsets beyond the
// chip give false or null) ----
bool gpiochip_line_is_valid(const gpio_chip* gc, unsigned int offset);
const char* gpiochip_is_requested(gpio_chip* gc, unsigned int offset);
bool gpiochip_line_is_irq(gpio_chip* gc, unsigned int offset);
bool gpiochip_line_is_open_drain(gpio_chip* gc, unsigned int offset);
bool gpiochip_line_is_open_source(gpio_chip* gc, unsigned int offset);
bool gpiochip_line_is_persistent(gpio_chip* gc, unsigned int offset);

// ---- The chip's own lines and hogs (no module or device reference) ----
gpio_desc* gpiochip_request_own_desc(gpio_chip* gc, unsigned int hwnum, const char* label, u32 lflags,
                                     gpiod_request_flags dflags);
void gpiochip_free_own_desc(gpio_desc* desc);
int gpiod_hog(gpio_desc* desc, const char* name, u32 lflags, gpiod_request_flags dflags);

// ---- Interrupt glue ----
// Marks a line as used by an interrupt (it cannot become an output): 0,
// -EINVAL (offset), -EIO (a push-pull output) or the direction error.
int gpiochip_lock_as_irq(gpio_chip* gc, unsigned int offset);
void gpiochip_unlock_as_irq(gpio_chip* gc, unsigned int offset);
// The lock with a reference on the provider's module (-ENODEV when it is
// going away).
int gpiochip_reqres_irq(gpio_chip* gc, unsigned int offset);
void gpiochip_relres_irq(gpio_chip* gc, unsigned int offset);
void gpiochip_disable_irq(gpio_chip* gc, unsigned int offset);
void gpiochip_enable_irq(gpio_chip* gc, unsigned int offset);
// Domain activation for a provider whose own domain has an activation step:
// activating an interrupt locks its line (the lock's result), deactivating
// unlocks it. The interrupt's chip data is the chip, its hardware number the
// line.
int gpiochip_irq_domain_activate(irq_domain* domain, irq_data* data, bool reserve);
void gpiochip_irq_domain_deactivate(irq_domain* domain, irq_data* data);
// A domain of the driver's own for the chip's lines: 0 or -EINVAL.
int gpiochip_irqchip_add_domain(gpio_chip* gc, irq_domain* domain);
bool gpiochip_irqchip_irq_valid(const gpio_chip* gc, unsigned int offset);

// ---- The generic memory-mapped provider ----
// Fills gc for a block of sz-byte registers (1, 2 or 4): dat gives the line
// levels; set and clr, set alone, or neither (dat is written) drive them;
// dirout (bit set: output) and/or dirin (bit set: input) set the direction.
// 0 or -EINVAL.
int bgpio_init(gpio_chip* gc, device* dev, unsigned long sz, void __iomem* dat, void __iomem* set,
               void __iomem* clr, void __iomem* dirout, void __iomem* dirin, unsigned long flags);
ORVEK_C_END

inline int gpiochip_add_data(gpio_chip* gc, void* data) { return gpiochip_add_data_with_key(gc, data, nullptr, nullptr); }
inline int devm_gpiochip_add_data(device* dev, gpio_chip* gc, void* data)
{
    return devm_gpiochip_add_data_with_key(dev, gc, data, nullptr, nullptr);
}

}  // namespace orvek
