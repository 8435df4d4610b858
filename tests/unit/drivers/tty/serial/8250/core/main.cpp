// The 8250 core's tests: the board boots through its initcalls (the "ttyS"
// console, the 8250 driver with its legacy device and the "of_serial"
// driver included), a 100 Hz tick drives virtual time, and every test runs
// as PID 1. The serial core's port registration, the engine's console
// set-up, its receive loop and its transmitter are link-time wrappers that
// record their calls, so that the core and the Freescale service are seen
// alone.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"
#include "serial8250_support.h"

using orvek::uart_driver;
using orvek::uart_port;

extern "C" {
int __wrap__ZN5orvek17uart_add_one_portEPNS_11uart_driverEPNS_9uart_portE(uart_driver*, uart_port* port)
{
    s8250_test::core_calls.push_back({true, port, port->line, port->dev});
    return s8250_test::add_one_port_result;
}

void __wrap__ZN5orvek20uart_remove_one_portEPNS_11uart_driverEPNS_9uart_portE(uart_driver*, uart_port* port)
{
    s8250_test::core_calls.push_back({false, port, port->line, port->dev});
}

int __wrap__ZN5orvek24serial8250_console_setupEPNS_9uart_portEPcb(uart_port* port, char* options, bool probe)
{
    s8250_test::console_setups.push_back({port, options ? options : "(none)", probe});
    return s8250_test::console_setup_result;
}


orvek::u16 __wrap__ZN5orvek19serial8250_rx_charsEPNS_15serial8250_portEt(orvek::serial8250_port* up, orvek::u16 lsr)
{
    s8250_test::rx_calls.push_back(lsr);
    for (int n = 0; n < 256 && (lsr & (orvek::UART_LSR_DR | orvek::UART_LSR_BI)); ++n) {
        if (lsr & orvek::UART_LSR_DR)
            up->port.reg_read(&up->port, orvek::UART_RX);
        lsr = orvek::u16(up->port.reg_read(&up->port, orvek::UART_LSR));
    }
    return lsr;
}

void __wrap__ZN5orvek19serial8250_tx_charsEPNS_15serial8250_portE(orvek::serial8250_port*) { ++s8250_test::tx_calls; }
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
