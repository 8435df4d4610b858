// Modem-control lines of a UART that are wired to GPIOs instead of the
// UART's own modem registers: one "<line>-gpios" property per line in the
// device's firmware description. The helpers drive the outputs from the
// serial core's modem-control word, read the inputs into it and report
// input edges as modem-status events.
//
// Every function takes an absent record (null) and then does nothing, or
// returns the word it was given.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct gpio_desc;
struct uart_port;

// The lines, in the order they are requested.
enum mctrl_gpio_idx : unsigned {
    UART_GPIO_CTS,
    UART_GPIO_DSR,
    UART_GPIO_DCD,
    UART_GPIO_RNG,
    UART_GPIO_RTS,
    UART_GPIO_DTR,
    UART_GPIO_MAX,
};

// Owned by the hardware device (a managed allocation).
struct modem_gpio_lines {
    uart_port* port;  // set by mctrl_gpio_init
    gpio_desc* line_gpio[UART_GPIO_MAX];
    unsigned int line_irq[UART_GPIO_MAX];  // of each input line that has one, else 0
    unsigned int last_status;  // modem-status bits seen at the previous interrupt (port lock)
    bool status_irqs_on;       // the line interrupts are enabled
};

ORVEK_C_BEGIN
// Requests the lines only: the record or an error pointer (-ENOMEM, or the
// GPIO look-up's error such as -EPROBE_DEFER).
modem_gpio_lines* mctrl_gpio_init_noauto(device* dev, unsigned int idx);
// Requests the lines on the port's device and an edge interrupt for each
// input, left disabled until mctrl_gpio_enable_ms: the record or an error
// pointer.
modem_gpio_lines* mctrl_gpio_init(uart_port* port, unsigned int idx);
// Frees each line's interrupt and GPIO, then the record.
void mctrl_gpio_free(device* dev, modem_gpio_lines* gpios);
gpio_desc* mctrl_gpio_to_gpiod(modem_gpio_lines* gpios, mctrl_gpio_idx gidx);
// Drives every present output line from its TIOCM_* bit in mctrl.
void mctrl_gpio_set(modem_gpio_lines* gpios, unsigned int mctrl);
// Sets or clears the bit of every present input (outputs) line in *mctrl
// from the line's value; returns the updated word.
unsigned int mctrl_gpio_get(modem_gpio_lines* gpios, unsigned int* mctrl);
unsigned int mctrl_gpio_get_outputs(modem_gpio_lines* gpios, unsigned int* mctrl);
// Modem-status interrupts on and off; repeated calls are harmless.
void mctrl_gpio_enable_ms(modem_gpio_lines* gpios);
void mctrl_gpio_disable_ms_sync(modem_gpio_lines* gpios);
void mctrl_gpio_disable_ms_no_sync(modem_gpio_lines* gpios);
// Only while modem-status interrupts are on.
void mctrl_gpio_enable_irq_wake(modem_gpio_lines* gpios);
void mctrl_gpio_disable_irq_wake(modem_gpio_lines* gpios);
ORVEK_C_END

}  // namespace orvek
