// The 16550 UART back-end of the early debug console, polled through two
// register accessors (memory-mapped or port I/O).
#include <orvek/arch/udbg.h>
#include <orvek/arch/asm_extable.h>
#include <orvek/io.h>
#include <orvek/serial_8250.h>

namespace orvek {

u8 (*udbg_uart_in)(unsigned int reg);
void (*udbg_uart_out)(unsigned int reg, u8 data);

// The read is listed in the exception table three times: the access itself
// (a page fault where nothing is mapped) and the trap and isync after it,
// where the machine check of a port that does not answer arrives. Each
// resumes at the fix-up, which gives 0xff.
u8 udbg_port_in_8(const volatile u8* addr)
{
#if defined(ORVEK_PPC)
    u8 ret;
    __asm__ __volatile__("sync\n"
                         "1: lbz%U1%X1 %0,%1\n"
                         "2: twi 0,%0,0\n"
                         "3: isync\n"
                         "4:\n"
                         "   .section .text.fixup,\"ax\"\n"
                         "5: li %0,0xff\n"
                         "   b 4b\n"
                         "   .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "5b")
                         ORVEK_ASM_EX_TABLE("2b", "5b")
                         ORVEK_ASM_EX_TABLE("3b", "5b")
                         : "=r"(ret)
                         : "m"(*addr)
                         : "memory");
    return ret;
#else
    return in_8(addr);
#endif
}

namespace {

constexpr unsigned UART_RBR = 0, UART_THR = 0;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 LSR_DR = 0x01;
constexpr u8 LSR_THRE = 0x20;
constexpr u8 MCR_PRESCALE = 0x80;
constexpr unsigned DEFAULT_CLOCK = 1843200;
constexpr unsigned DEFAULT_SPEED = 9600;

volatile u8* udbg_uart_base;
unsigned long udbg_uart_port;
unsigned int udbg_uart_stride = 1;

u8 uart_in_mmio(unsigned int reg) { return in_8(udbg_uart_base + reg * udbg_uart_stride); }
void uart_out_mmio(unsigned int reg, u8 data) { out_8(udbg_uart_base + reg * udbg_uart_stride, data); }

u8 uart_in_pio(unsigned int reg)
{
    return udbg_port_in_8(reinterpret_cast<volatile u8*>(isa_io_base + udbg_uart_port + reg * udbg_uart_stride));
}
void uart_out_pio(unsigned int reg, u8 data)
{
    out_8(reinterpret_cast<volatile u8*>(isa_io_base + udbg_uart_port + reg * udbg_uart_stride), data);
}

void udbg_uart_flush()
{
    if (!udbg_uart_in)
        return;
    while (!(udbg_uart_in(UART_LSR) & LSR_THRE))
        ;
}

void udbg_uart_putc(char c)
{
    if (!udbg_uart_out)
        return;
    if (c == '\n')
        udbg_uart_putc('\r');
    udbg_uart_flush();
    udbg_uart_out(UART_THR, u8(c));
}

int udbg_uart_getc_poll()
{
    if (!udbg_uart_in)
        return -1;
    if (!(udbg_uart_in(UART_LSR) & LSR_DR))
        return -1;
    return udbg_uart_in(UART_RBR);
}

int udbg_uart_getc()
{
    if (!udbg_uart_in)
        return -1;
    int c;
    while ((c = udbg_uart_getc_poll()) < 0)
        ;
    return c;
}

void udbg_use_uart(u8 (*in)(unsigned int), void (*out)(unsigned int, u8), unsigned int stride)
{
    udbg_uart_stride = stride;
    udbg_uart_in = in;
    udbg_uart_out = out;
    udbg_putc = udbg_uart_putc;
    udbg_flush = udbg_uart_flush;
    udbg_getc = udbg_uart_getc;
    udbg_getc_poll = udbg_uart_getc_poll;
}

}  // namespace

void udbg_uart_init_mmio(void* addr, unsigned int stride)
{
    if (!addr)
        return;
    udbg_uart_base = static_cast<volatile u8*>(addr);
    udbg_use_uart(uart_in_mmio, uart_out_mmio, stride);
}

void udbg_uart_init_pio(unsigned long port, unsigned int stride)
{
    if (!port)
        return;
    udbg_uart_port = port;
    udbg_use_uart(uart_in_pio, uart_out_pio, stride);
}

void udbg_uart_setup(unsigned int speed, unsigned int clock)
{
    if (!udbg_uart_out)
        return;
    if (!clock)
        clock = DEFAULT_CLOCK;
    if (!speed)
        speed = DEFAULT_SPEED;
    unsigned int dll = (clock / 16) / speed;

    udbg_uart_out(UART_LCR, 0x00);
    udbg_uart_out(UART_IER, 0xff);
    udbg_uart_out(UART_IER, 0x00);
    udbg_uart_out(UART_LCR, LCR_DLAB);
    udbg_uart_out(UART_DLL, u8(dll & 0xff));
    udbg_uart_out(UART_DLM, u8(dll >> 8));
    udbg_uart_out(UART_LCR, 0x03);  // 8 data bits, no parity, 1 stop bit
    udbg_uart_out(UART_MCR, 0x03);  // DTR and RTS
    udbg_uart_out(UART_FCR, 0x07);  // enable and clear both FIFOs
}

unsigned int udbg_probe_uart_speed(unsigned int clock)
{
    u8 old_lcr = udbg_uart_in(UART_LCR);
    udbg_uart_out(UART_LCR, old_lcr | LCR_DLAB);
    unsigned int dll = udbg_uart_in(UART_DLL);
    unsigned int dlm = udbg_uart_in(UART_DLM);
    unsigned int divisor = dlm << 8 | dll;
    unsigned int prescaler = udbg_uart_in(UART_MCR) & MCR_PRESCALE ? 4 : 1;
    udbg_uart_out(UART_LCR, old_lcr);

    // An unset divisor latch tells nothing: take the default speed.
    if (!divisor)
        return DEFAULT_SPEED;
    unsigned int speed = (clock / prescaler) / (divisor * 16);
    if (speed > clock / 16)
        speed = DEFAULT_SPEED;
    return speed;
}

}  // namespace orvek
