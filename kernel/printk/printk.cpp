// TODO(interim): a flat log buffer and a list of consoles, enough for the
// start-up messages to reach the boot console. The printk ring buffer with its
// record store replaces this file.
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr size_t LOG_BUF_LEN = 1 << 15;
// Each stored message is its level character followed by its text and a zero.
char log_buf[LOG_BUF_LEN];
size_t log_len;
console* console_list;
constexpr int console_loglevel = 7;

int message_level(const char*& text)
{
    if (text[0] == '\001' && text[1]) {
        char c = text[1];
        text += 2;
        if (c >= '0' && c <= '7')
            return c - '0';
        if (c == 'c')
            return -1;
    }
    return 4;  // the default message level
}

void emit(console* con, int level, const char* text, size_t len)
{
    if (level < console_loglevel && (con->flags & CON_ENABLED) && con->write)
        con->write(con, text, unsigned(len));
}

int last_level = 4;

}  // namespace

int vprintk(const char* fmt, va_list args)
{
    char text[1024];
    int n = vscnprintf(text, sizeof text, fmt, args);
    const char* body = text;
    int level = message_level(body);
    if (level < 0)
        level = last_level;  // a continuation keeps the level of its line
    last_level = level;
    size_t len = size_t(n) - size_t(body - text);

    unsigned long flags = local_irq_save();
    if (log_len + len + 2 <= LOG_BUF_LEN) {
        log_buf[log_len++] = char('0' + level);
        memcpy(log_buf + log_len, body, len);
        log_len += len;
        log_buf[log_len++] = '\0';
    }
    for (console* c = console_list; c; c = c->next)
        emit(c, level, body, len);
    local_irq_restore(flags);
    return int(len);
}

int _printk(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void register_console(console* con)
{
    unsigned long flags = local_irq_save();
    con->flags |= CON_ENABLED;
    con->next = console_list;
    console_list = con;
    if (con->flags & CON_PRINTBUFFER) {
        for (size_t i = 0; i < log_len;) {
            int level = log_buf[i] - '0';
            size_t len = strlen(log_buf + i + 1);
            emit(con, level, log_buf + i + 1, len);
            i += len + 2;
        }
    }
    local_irq_restore(flags);
}

int unregister_console(console* con)
{
    for (console** p = &console_list; *p; p = &(*p)->next) {
        if (*p == con) {
            *p = con->next;
            con->flags &= ~CON_ENABLED;
            return 0;
        }
    }
    return -ENODEV;
}

}  // namespace orvek
