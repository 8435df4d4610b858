// Private interfaces of the serial core: the tty operations and line
// services shared by its files, and the "serial-base" bus with its
// controller and port devices.
#pragma once

#include <orvek/device.h>
#include <orvek/idr.h>
#include <orvek/serial_core.h>

namespace orvek {

struct seq_file;

// ---- The "serial-base" bus ------------------------------------------------------

// A controller device: one per (hardware device, controller_no).
struct serial_base_ctrl {
    device dev;
    ida port_ida;  // port numbers within this controller
};

// A port device: one per registered port, under its controller.
struct serial_base_port {
    device dev;
    uart_port* port;
    bool tx_running;  // from a successful startup of the line to its shutdown
};

extern bus_type serial_base_bus;
// Set once the bus and both drivers are registered.
extern bool serial_base_ready;

// ---- Port references ---------------------------------------------------------------

// Takes the line's port through the users count: the attached port, or null
// (nothing attached, or removal under way). Drop with uart_port_unref.
uart_port* uart_port_ref(uart_line_state* state);
void uart_port_unref(uart_port* port);

// The attached port of a tty's line (driver data), for paths that hold the
// tty_port mutex.
inline uart_port* uart_port_check(uart_line_state* state) { return state->attached; }

ORVEK_C_BEGIN
// ---- Serial-base bus (serial_base_bus.cpp) -----------------------------------------

int serial_base_init();
int serial_base_driver_register(device_driver* driver);
void serial_base_driver_unregister(device_driver* driver);
int serial_base_match(device* dev, device_driver* drv);
int serial_base_ctrl_init();
void serial_base_ctrl_exit();
int serial_base_port_init();
void serial_base_port_exit();
// The controller device or an error pointer (-ENOMEM, -EPROBE_DEFER, ...).
device* serial_base_ctrl_add(uart_port* port, device* parent);
void serial_base_ctrl_device_remove(device* ctrl_dev);
// The port device or an error pointer.
device* serial_base_port_add(uart_port* port, device* ctrl_dev);
void serial_base_port_device_remove(device* port_dev);
// Transmitter-enabled mark of the port's device.
void serial_base_port_startup(uart_port* port);
void serial_base_port_shutdown(uart_port* port);
int serial_ctrl_register_port(uart_driver* drv, uart_port* port);
void serial_ctrl_unregister_port(uart_driver* drv, uart_port* port);

// ---- Port registration and the line's life (serial_core.cpp) ------------------------

// Under the global port-registration mutex.
int serial_core_register_port(uart_driver* drv, uart_port* port);
void serial_core_unregister_port(uart_driver* drv, uart_port* port);
// Starts the line for tty: 0, 1 (no UART, or a privileged caller's failed
// startup; the tty gets its I/O-error flag) or a negative error.
int uart_startup(tty_struct* tty, uart_line_state* state, bool init_hw);
// Stops the line (tty may be null).
void uart_shutdown(tty_struct* tty, uart_line_state* state);
// Calls the driver's shutdown and waits for its interrupt handler.
void uart_port_shutdown(tty_port* port);
// Gives the driver a new power state when it differs from the last one.
void uart_change_pm(uart_line_state* state, u32 pm_state);
// Starts transmission unless it is held; port lock held.
void __uart_start(uart_line_state* state);
void uart_flush_buffer(tty_struct* tty);

// ---- Line settings, speed and modem status ----------------------------------------

void uart_change_line_settings(tty_struct* tty, uart_line_state* state, const kernel_termios* old);
// Sets and clears modem-control outputs (TIOCM_* bits); interrupts off inside.
void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear);
// TIOCMIWAIT: 0, -EIO or -ERESTARTSYS.
int uart_wait_modem_status(uart_line_state* state, unsigned long mask);
void uart_set_termios(tty_struct* tty, const kernel_termios* old);
void uart_throttle(tty_struct* tty);
void uart_unthrottle(tty_struct* tty);
void uart_wait_until_sent(tty_struct* tty, int timeout);
void uart_send_xchar(tty_struct* tty, u8 ch);

// ---- Configuration ioctls and RS-485 ------------------------------------------------

int uart_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg);
int uart_get_info_user(tty_struct* tty, serial_info* ss);
int uart_set_info_user(tty_struct* tty, serial_info* ss);
// Snapshot of the line's settings under the tty_port mutex: 0 or -ENODEV.
int uart_get_info(tty_port* port, serial_info* ss);
void uart_sanitize_serial_rs485(uart_port* port, rs485_settings* rs485);

// ---- Suspend, resume and attributes ----------------------------------------------

// The attribute group of every serial tty device.
extern const attribute_group tty_dev_attr_group;
// The proc_show slot of the serial tty driver; v is the tty_driver.
int uart_proc_show(seq_file* m, void* v);
// 1 when dev is the tty device of the port's line; data is the port and
// its uart_driver (a device_find_child match).
int serial_match_port(device* dev, const void* data);
ORVEK_C_END

}  // namespace orvek
