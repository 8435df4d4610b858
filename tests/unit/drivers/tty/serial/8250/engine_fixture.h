// One 8250 port on the board's second 16550 model, as the 8250 core leaves
// a slot before the serial core adds it, with a line record of its own (a
// tty_port and a transmit ring) so that reception, transmission and the
// console writer run without a registered driver.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/slab.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_port.h>

#include "8250.h"
#include "lib/test_support.h"

namespace engine_test {

using namespace orvek;

class Engine : public ::testing::Test {
public:
    void SetUp() override
    {
        uart = host_board_uart(1);
        host_uart16550_stall_tx(uart, true);  // no transmit event outlives the reset
        host_mmio_unregister(HOST_UART1_BASE);
        ASSERT_EQ(host_uart16550_init(uart, HOST_UART1_BASE, host_board_mpic(), HOST_UART1_IRQ), 0);
        regs = static_cast<u8*>(ioremap(HOST_UART1_BASE, 8));
        ASSERT_NE(regs, nullptr);

        up = serial8250_port{};
        up.port.mem_base = regs;
        up.port.phys_base = HOST_UART1_BASE;
        up.port.io_type = IO_MEM;
        up.port.uartclk = 400000000;
        up.port.line = 1;
        up.lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
        serial8250_init_port(&up);
        serial8250_set_defaults(&up);

        state = uart_line_state{};
        tty_port_init(&state.tport);
        state.tx_ring.buf = static_cast<u8*>(kzalloc(UART_XMIT_SIZE, GFP_KERNEL));
        ASSERT_NE(state.tx_ring.buf, nullptr);
        up.port.line_rec = &state;
    }

    void TearDown() override
    {
        host_uart16550_stall_tx(uart, true);
        host_uart16550_set_tx_timing(uart, 0);
        kfree(state.tx_ring.buf);
        tty_port_destroy(&state.tport);
        iounmap(regs);
    }

    // Probes the port as the serial core does at registration.
    void probe() { serial8250_config_port(&up.port, UCONF_TYPE); }

    // Starts the port and programs 8N1 (and the input flags) at the rate.
    void open_at(unsigned int speed_code, unsigned int bps, unsigned int iflag = 0)
    {
        ASSERT_EQ(serial8250_do_startup(&up.port), 0);
        termios = kernel_termios{};
        termios.c_cflag = speed_code | CS8 | CREAD | CLOCAL;
        termios.c_iflag = iflag;
        termios.c_ispeed = termios.c_ospeed = bps;
        serial8250_do_set_termios(&up.port, &termios, nullptr);
    }

    // Puts text into the transmit ring.
    void queue_tx(const std::string& s)
    {
        for (char c : s) {
            state.tx_ring.buf[state.tx_ring.head] = u8(c);
            state.tx_ring.head = (state.tx_ring.head + 1) & (UART_XMIT_SIZE - 1);
        }
    }

    // Characters and flags waiting in the line's flip buffer, oldest first.
    struct received {
        std::string chars;
        std::vector<u8> flags;
    };
    received flip_contents()
    {
        received r;
        for (tty_buffer* b = state.tport.buf.head; b; b = b->next) {
            if (b == &state.tport.buf.sentinel)
                continue;
            for (unsigned i = b->read; i < b->used; ++i) {
                r.chars += char(*char_buf_ptr(b, i));
                r.flags.push_back(b->has_flags ? *flag_buf_ptr(b, i) : TTY_NORMAL);
            }
        }
        return r;
    }

    host_uart16550* uart = nullptr;
    u8* regs = nullptr;
    serial8250_port up{};
    uart_line_state state{};
    kernel_termios termios{};
};

}  // namespace engine_test
