// The early console: one boot console chosen by the "earlycon" option, by
// table entry name and UART address, or through the device tree's stdout
// path, and driven by polled register accesses until the real serial console
// replaces it.
#include <orvek/arch/io.h>
#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/earlycon.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/kstrtox.h>
#include <orvek/list.h>
#include <orvek/of_address.h>
#include <orvek/of_fdt.h>
#include <orvek/printk.h>
#include <orvek/serial_core.h>
#include <orvek/string.h>

namespace orvek {

// Picks, fills in and registers the single early console held in early_console_dev. An option
// string goes through param_setup_earlycon to setup_earlycon, which matches a table entry, decodes
// the address part into the uart_port and maps the registers; a device-tree match goes to
// of_setup_earlycon, which fills the same port from node properties. Both routes refuse to run
// while the console is registered, reset the shared state before writing to it, and end in
// register_earlycon. There the entry's set-up function must supply con.write, or nothing is
// registered.
const early_console_entry early_console_table[] = {
    {"uart", "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", "ns16550a", early_serial8250_setup},
    {"ns16550", "ns16550", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},
    {"uart8250", "", early_serial8250_setup},
};
const size_t early_console_table_size = sizeof early_console_table / sizeof early_console_table[0];

namespace {

// Sixteen clocks per bit at 115200 baud, which makes 1843200; setup_earlycon falls back to it when
// the options give no clock.
constexpr unsigned int EARLYCON_DEFAULT_CLOCK = 115200 * 16;
constexpr size_t EARLYCON_MAP_SIZE = 64;
constexpr size_t EARLYCON_OF_MAP_SIZE = 4096;

constinit early_console_state early_console_dev = {
    .con = {.name = "uart", .flags = CON_PRINTBUFFER | CON_BOOT, .index = 0},
};

// Forgets what an attempt that did not register left behind.
void earlycon_reset(early_console_state* state)
{
    memset(&state->port, 0, sizeof state->port);
    state->options[0] = '\0';
    state->baud = 0;
    // register_earlycon takes a non-null write as the sign that set-up supplied a console, so a
    // pointer left from a failed attempt would pass that test.
    state->con.write = nullptr;
    state->con.read = nullptr;
}

// Compares addresses, not names, so another console called "uart" does not count. Both set-up
// routes ask this before earlycon_reset, which would otherwise wipe the port of a console in use.
bool early_console_registered()
{
    console_list_lock();
    bool found = false;
    for (console& con : list_entries<&console::node>(&console_list)) {
        if (&con == &early_console_dev.con) {
            found = true;
            break;
        }
    }
    console_list_unlock();
    return found;
}

// Maps the registers at the physical base; a failure leaves the console
// without registers, which its set-up refuses.
void earlycon_map(uart_port* port, size_t size)
{
    phys_addr_t addr = port->phys_base;
    port->mem_base = static_cast<unsigned char*>(ioremap(addr, size));
    if (!port->mem_base)
        pr_err("earlycon: %s: Couldn't map %pa\n", "earlycon_map", &addr);
}

// Trailing digits of the entry name become the console index ("uart8250"
// is console "uart" index 8250); a name without them keeps index 0.
void earlycon_init_name(early_console_state* state, const char* name)
{
    console* con = &state->con;
    size_t len = strnlen(name, sizeof con->name - 1);
    // Walks back over the trailing digits: "uart8250" stops at 4, while "ns16550a" ends in a
    // letter, stops at once and keeps its whole name with index 0. A name made of digits alone
    // brings this down to 0 and is also kept whole.
    size_t digits = len;
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    memcpy(con->name, name, digits ? digits : len);
    con->name[digits ? digits : len] = '\0';
    con->index = 0;
    if (digits && digits < len) {
        unsigned int index = 0;
        for (size_t i = digits; i < len; ++i)
            index = index * 10 + unsigned(name[i] - '0');
        con->index = short(index);
    }
    con->data = state;
}

void earlycon_print_info(early_console_state* state)
{
    uart_port* port = &state->port;
    console* con = &state->con;
    if (uart_is_mmio(port->io_type)) {
        const char* width = port->io_type == IO_MEM32     ? "32"
                            : port->io_type == IO_MEM32BE ? "32be"
                            : port->io_type == IO_MEM16   ? "16"
                                                            : "";
        phys_addr_t addr = port->phys_base;
        pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", con->name, con->index, width, &addr,
                state->options);
    } else {
        pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index,
                static_cast<unsigned long>(port->io_base), state->options);
    }
}

void copy_options(early_console_state* state, const char* options, size_t len)
{
    // Longer text is cut to leave room for the terminator; the source need not be terminated at
    // len.
    size_t n = len < sizeof state->options - 1 ? len : sizeof state->options - 1;
    memcpy(state->options, options, n);
    state->options[n] = '\0';
}

// Reads "baud[,clock]..." after the address: the leading number is the rate,
// a number after the first comma the clock; what precedes the first blank is
// kept as the options text.
void parse_remaining_options(early_console_state* state, const char* options)
{
    uart_port* port = &state->port;
    // For "115200n8,48000000" the parse stops at the n and gives 115200, the clock becomes
    // 48000000, and the whole text is kept as options because it holds no blank.
    state->baud = static_cast<unsigned int>(simple_strtoul(options, nullptr, 0));
    if (const char* comma = strchr(options, ',')) {
        char clock[24];
        const char* end = comma + 1;
        while (*end && *end != ',' && *end != ' ')
            ++end;
        size_t n = size_t(end - (comma + 1));
        unsigned int clk;
        // A clock text of 24 characters or more does not fit with its terminator and is reported
        // like one that is not a number; uartclk then stays 0 and setup_earlycon puts in the
        // default.
        if (n < sizeof clock) {
            memcpy(clock, comma + 1, n);
            clock[n] = '\0';
        }
        if (n >= sizeof clock || kstrtouint(clock, 0, &clk) != 0)
            pr_warn("earlycon: [%s] unsupported earlycon uart clkrate option\n", options);
        else
            port->uartclk = clk;
    }
    size_t len = 0;
    while (options[len] && options[len] != ' ')
        ++len;
    copy_options(state, options, len);
}

// Names, sets up, announces and registers the console.
int register_earlycon(const early_console_entry* match, const char* setup_options)
{
    early_console_state* state = &early_console_dev;
    earlycon_init_name(state, match->name);
    int err = match->setup(state, setup_options);
    earlycon_print_info(state);
    if (err < 0)
        return err;
    if (!state->con.write)
        return -ENODEV;
    register_console(&state->con);
    return 0;
}

}  // namespace

int setup_earlycon(const char* text)
{
    if (!text || !text[0])
        return -EINVAL;
    if (early_console_registered())
        return -EALREADY;

    const early_console_entry* match = nullptr;
    const char* options = nullptr;
    // Entries chosen only by name go first, so that "uart" takes the plain
    // 8250 entry rather than a device-tree kind of the same name.
    for (int pass = 0; pass < 2 && !match; ++pass) {
        for (size_t i = 0; i < early_console_table_size; ++i) {
            const early_console_entry* entry = &early_console_table[i];
            if (pass == 0 && entry->compatible[0])
                continue;
            // The name has to be followed by a comma or the end of the text, so "uart8250,..."
            // passes over the "uart" entry, after which comes an 8, and matches "uart8250".
            size_t len = strlen(entry->name);
            if (strncmp(text, entry->name, len) != 0)
                continue;
            if (text[len] == ',') {
                options = text + len + 1;
            } else if (text[len] != '\0') {
                continue;
            }
            match = entry;
            break;
        }
    }
    if (!match)
        return -ENOENT;

    early_console_state* state = &early_console_dev;
    earlycon_reset(state);
    uart_port* port = &state->port;
    const char* setup_options = nullptr;
    if (options) {
        unsigned char io_type;
        resource_size_t addr;
        char* rest = nullptr;
        char buf[128];
        // The parser works on a copy and rest points into it, so rest is usable only inside this
        // block. For "mmio32,0x9000000,115200n8" it yields IO_MEM32, the address and a rest of
        // "115200n8".
        strscpy(buf, options, sizeof buf);
        bool parsed = uart_parse_earlycon(buf, &io_type, &addr, &rest) == 0;
        if (parsed) {
            port->io_type = io_type;
            switch (io_type) {
            case IO_MEM:
                port->phys_base = u32(addr);
                break;
            case IO_MEM16:
                port->phys_base = u32(addr);
                // Registers lie two bytes apart, register n at n << 1; the 32-bit kinds below use
                // n << 2.
                port->reg_shift = 1;
                break;
            case IO_MEM32:
            case IO_MEM32BE:
                port->phys_base = u32(addr);
                port->reg_shift = 2;
                break;
            case IO_PORT:
                port->io_base = static_cast<unsigned long>(addr);
                break;
            default:
                parsed = false;
                break;
            }
        }
        if (!parsed) {
            // Text that is no address goes whole to the entry's set-up function, and the port is
            // cleared so that a half-decoded io_type does not go with it.
            memset(port, 0, sizeof *port);
            setup_options = options;
        } else if (rest && rest[0]) {
            parse_remaining_options(state, rest);
        }
    }

    if (!port->uartclk)
        port->uartclk = EARLYCON_DEFAULT_CLOCK;
    // Port I/O needs no mapping: phys_base stays 0 for IO_PORT.
    if (port->phys_base)
        earlycon_map(port, EARLYCON_MAP_SIZE);
    return register_earlycon(match, setup_options);
}

int param_setup_earlycon(char* value)
{
    if (!value)
        return early_init_dt_scan_chosen_stdout();
    int err = setup_earlycon(value);
    // An unknown name or an early console that is already registered is not reported as a bad
    // option; other errors are passed on.
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}
early_param("earlycon", param_setup_earlycon);

namespace {

// Reads the first cell of a property, big-endian as the flattened tree stores it. *out is left
// alone when the property is absent or shorter than four bytes, so callers must test the result
// before using the value.
bool flat_u32(unsigned long node, const char* name, u32* out)
{
    int len;
    const void* p = of_get_flat_dt_prop(node, name, &len);
    if (!p || len < int(sizeof(u32)))
        return false;
    be32 v;
    memcpy(&v, p, sizeof v);
    *out = be32_to_cpu(v);
    return true;
}

}  // namespace

int of_setup_earlycon(const early_console_entry* entry, unsigned long node, const char* options)
{
    if (early_console_registered())
        return -EALREADY;

    early_console_state* state = &early_console_dev;
    earlycon_reset(state);
    uart_port* port = &state->port;
    // The access width that stays in force when the node has no reg-io-width.
    port->io_type = IO_MEM;
    u64 addr = of_flat_dt_translate_address(node);
    if (addr == OF_BAD_ADDR) {
        pr_warn("earlycon: [%s] bad address\n", entry->name);
        return -ENXIO;
    }
    u32 val;
    if (flat_u32(node, "reg-offset", &val))
        addr += val;
    port->phys_base = u32(addr);
    earlycon_map(port, EARLYCON_OF_MAP_SIZE);

    if (flat_u32(node, "reg-shift", &val))
        port->reg_shift = u8(val);
    bool big_endian = of_get_flat_dt_prop(node, "big-endian", nullptr) ||
                      of_get_flat_dt_prop(node, "native-endian", nullptr);
    if (flat_u32(node, "reg-io-width", &val)) {
        switch (val) {
        case 1:
            port->io_type = IO_MEM;
            break;
        case 2:
            port->io_type = IO_MEM16;
            break;
        case 4:
            port->io_type = big_endian ? IO_MEM32BE : IO_MEM32;
            break;
        default:
            pr_warn("earlycon: [%s] unsupported reg-io-width\n", entry->name);
            return -EINVAL;
        }
    }
    if (flat_u32(node, "current-speed", &val))
        state->baud = val;
    if (flat_u32(node, "clock-frequency", &val))
        port->uartclk = val;
    // Options from the caller win over current-speed: "9600n8" makes the baud 9600 whatever the
    // node says. The clock is not read from them on this route.
    if (options) {
        state->baud = static_cast<unsigned int>(simple_strtoul(options, nullptr, 0));
        copy_options(state, options, strlen(options));
    }
    return register_earlycon(entry, nullptr);
}

}  // namespace orvek
