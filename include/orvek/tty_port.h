// TTY ports: the long-lived half of a terminal line. A port lives as long as
// its hardware (or pseudo-terminal pair) and carries the flip buffer, the
// open counts, the wait queues of blocked opens and modem-status changes,
// the transmit buffer, the close timing, and the hardware and client
// operations; a tty_struct comes and goes with opens. The generic open,
// blocking-open, close and hang-up sequences here are what the serial core
// builds on.
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/kfifo.h>
#include <orvek/mutex_types.h>
#include <orvek/refcount.h>
#include <orvek/tty_flip.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct attribute_group;
struct device;
struct file;
struct tty_driver;
struct tty_port;
struct tty_struct;

// The hardware side.
struct tty_port_operations {
    int (*carrier_raised)(tty_port* port);  // nonzero: carrier present
    void (*dtr_rts)(tty_port* port, bool active);
    void (*shutdown)(tty_port* port);
    int (*activate)(tty_port* port, tty_struct* tty);
    // Frees a port whose last reference went; null: kfree of the port.
    void (*destruct)(tty_port* port);
};
using tty_port_ops = tty_port_operations;

// The receiving side: where received characters go.
struct tty_port_client_operations {
    size_t (*receive_buf)(tty_port* port, const u8* cp, const u8* fp, size_t count);
    void (*lookahead_buf)(tty_port* port, const u8* cp, const u8* fp, size_t count);
    void (*write_wakeup)(tty_port* port);
};
using tty_port_client_ops = tty_port_client_operations;

// Delivers to the port's itty through its discipline.
extern const tty_port_client_operations tty_port_default_client_ops;

// Bits of flags (user-visible line flags).
constexpr unsigned TTY_PORT_FLAG_HUP_NOTIFY = 0;  // a hang-up fails blocked opens with -EAGAIN

// Bits of iflags.
constexpr unsigned TTY_PORT_INITIALIZED = 0;
constexpr unsigned TTY_PORT_SUSPENDED = 1;
constexpr unsigned TTY_PORT_ACTIVE = 2;
constexpr unsigned TTY_PORT_KOPENED = 5;

// The port lock has no storage on this single-processor build: holding it
// means interrupts are disabled. It guards tty, count and blocked_open.
struct tty_port {
    flip_buffer_head buf;  // always the first member
    tty_struct* tty;    // the open tty, with a reference
    tty_struct* itty;   // the tty fed with input, without a reference
    const tty_port_operations* ops;
    const tty_port_client_operations* client_ops;
    int blocked_open;
    int count;
    wait_queue_head open_wait;
    wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long iflags;
    unsigned char console : 1;
    struct mutex mutex;      // serialises activate and shutdown
    struct mutex buf_mutex;  // guards the transmit buffer
    u8* xmit_buf;
    kfifo xmit_fifo;
    unsigned int close_delay;   // ticks; default 50
    unsigned int closing_wait;  // ticks; default 3000, 0 no limit, 65535 no wait
    int drain_delay;
    refcount_t kref;
    void* client_data;
};

constexpr unsigned int ASYNC_CLOSING_WAIT_NONE = 65535;
constexpr unsigned int ASYNC_CLOSING_WAIT_INF = 0;

ORVEK_C_BEGIN
void tty_port_init(tty_port* port);
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index);
device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index, device* parent);
device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned index, device* parent,
                                      void* drvdata, const attribute_group** attr_grp);
device* tty_port_register_device_serdev(tty_port* port, tty_driver* driver, unsigned index, device* parent);
device* tty_port_register_device_attr_serdev(tty_port* port, tty_driver* driver, unsigned index,
                                             device* parent, void* drvdata, const attribute_group** attr_grp);
void tty_port_unregister_device(tty_port* port, tty_driver* driver, unsigned index);
int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty);
int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);
void tty_port_destroy(tty_port* port);
void tty_port_put(tty_port* port);
tty_struct* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty_struct* tty);
void tty_port_tty_wakeup(tty_port* port);
void __tty_port_tty_hangup(tty_port* port, bool check_clocal, bool async);
int tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
int tty_port_open(tty_port* port, tty_struct* tty, file* filp);
int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* filp);
void tty_port_close(tty_port* port, tty_struct* tty, file* filp);
// 1 when this was the last close of the port, else 0.
int tty_port_close_start(tty_port* port, tty_struct* tty, file* filp);
void tty_port_close_end(tty_port* port, tty_struct* tty);
void tty_port_hangup(tty_port* port);
ORVEK_C_END

inline tty_port* tty_port_get(tty_port* port)
{
    if (port && refcount_inc_not_zero(&port->kref))
        return port;
    return nullptr;
}

inline bool tty_port_initialized(const tty_port* port)
{
    return __builtin_expect((port->iflags >> TTY_PORT_INITIALIZED) & 1, 1);
}
inline bool tty_port_active(const tty_port* port) { return (port->iflags >> TTY_PORT_ACTIVE) & 1; }
inline bool tty_port_suspended(const tty_port* port) { return (port->iflags >> TTY_PORT_SUSPENDED) & 1; }
inline bool tty_port_kopened(const tty_port* port) { return (port->iflags >> TTY_PORT_KOPENED) & 1; }

inline void tty_port_set_flag(tty_port* port, unsigned bit, bool val)
{
    if (val)
        set_bit(bit, &port->iflags);
    else
        clear_bit(bit, &port->iflags);
}
inline void tty_port_set_initialized(tty_port* port, bool val) { tty_port_set_flag(port, TTY_PORT_INITIALIZED, val); }
inline void tty_port_set_active(tty_port* port, bool val) { tty_port_set_flag(port, TTY_PORT_ACTIVE, val); }
inline void tty_port_set_suspended(tty_port* port, bool val) { tty_port_set_flag(port, TTY_PORT_SUSPENDED, val); }

inline void tty_port_tty_hangup(tty_port* port, bool check_clocal) { __tty_port_tty_hangup(port, check_clocal, true); }
inline void tty_port_tty_vhangup(tty_port* port, bool check_clocal)
{
    __tty_port_tty_hangup(port, check_clocal, false);
}

}  // namespace orvek
