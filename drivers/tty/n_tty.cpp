// The default line discipline "n_tty", input side: what the flip-buffer
// worker hands over is filtered and translated under the tty's input and
// local flags, collected in the 4096-byte read buffer (whole lines in
// canonical mode), echoed through the echo ring, turned into signals for the
// foreground group and used for start/stop flow control; the driver is
// throttled as the buffer fills. Also the discipline's open, close, flush,
// settings change and its registration as discipline 0.
//
// The receive path holds termios_rwsem for reading; isig exchanges it for
// the write hold while it flushes. All echo output runs under output_lock;
// echo bytes are queued without it, so output stops at an operation whose
// bytes are not all stored yet.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rwsem.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "n_tty.h"

namespace orvek {

namespace {

inline u32 I(const tty_struct* tty, u32 f) { return tty->termios.c_iflag & f; }
inline u8 CC(const tty_struct* tty, unsigned i) { return tty->termios.c_cc[i]; }

inline bool canonical(const n_tty_data* ld) { return ld->flags & N_TTY_CANONICAL; }

// Output stopped by a STOP character (not by the suspend-output request).
inline bool flow_stopped_by_char(const tty_struct* tty) { return tty->flow_stopped && !tty->flow_tcooff; }

void put_tty_queue(u8 c, n_tty_data* ld)
{
    *n_tty_read_buf_addr(ld, ld->in_head) = c;
    ld->in_head++;
}

// ---- The echo ring ----------------------------------------------------------

void add_echo_byte(u8 c, n_tty_data* ld)
{
    ld->echo_ring[ld->echo_in & N_TTY_BUF_MASK] = c;
    // The byte is stored before the output side can see the new head.
    smp_store_release(&ld->echo_in, ld->echo_in + 1);
}

void echo_move_back_col(n_tty_data* ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

void echo_set_canon_col(n_tty_data* ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

// num_chars: the columns used since the line start, or since the previous
// tab when after_tab.
void echo_erase_tab(unsigned num_chars, bool after_tab, n_tty_data* ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_ERASE_TAB, ld);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(u8(num_chars), ld);
}

void echo_char_raw(u8 c, n_tty_data* ld)
{
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        add_echo_byte(c, ld);
    }
}

// Closes an ECHOPRT erase sequence.
void finish_erasing(n_tty_data* ld)
{
    if (ld->flags & N_TTY_ERASE_ECHO_OPEN) {
        echo_char_raw('/', ld);
        ld->flags &= u8(~N_TTY_ERASE_ECHO_OPEN);
    }
}

// Everything queued so far goes out, ready or not (end of a received chunk).
void flush_echoes(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if ((!L(tty, ECHO) && !L(tty, ECHONL)) || ld->echo_ready == ld->echo_in)
        return;
    mutex_guard g(&ld->output_lock);
    ld->echo_ready = ld->echo_in;
    __process_echoes(tty);
}

// ---- Throttling -------------------------------------------------------------

// Throttles the driver while fewer than 128 bytes are free, unless a
// canonical line is still being typed (erase and kill must keep working).
void n_tty_check_throttle(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (canonical(ld) && ld->line_end == ld->in_tail)
        return;
    for (;;) {
        tty->flow_change = TTY_THROTTLE_SAFE;
        if (N_TTY_BUF_SIZE - n_tty_read_cnt(ld) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}

void n_tty_wake_readers(tty_struct* tty)
{
    kill_fasync(&tty->fasync_list, SIGIO, POLL_IN);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
}

// ---- Signals and flagged characters -------------------------------------------

void n_tty_receive_signal_char(tty_struct* tty, int sig, u8 c)
{
    isig(sig, tty);
    if (I(tty, IXON))
        start_tty(tty);
    if (L(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

void n_tty_receive_break(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (I(tty, IGNBRK))
        return;
    if (I(tty, BRKINT)) {
        isig(SIGINT, tty);
        return;
    }
    if (I(tty, PARMRK)) {
        put_tty_queue(0xFF, ld);
        put_tty_queue(0x00, ld);
    }
    put_tty_queue(0x00, ld);
}

void n_tty_receive_overrun(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    ld->overrun_count++;
    if (time_after(jiffies, ld->overrun_report_tick + HZ)) {
        pr_warn("%s %s: %u input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ld->overrun_count);
        ld->overrun_report_tick = jiffies;
        ld->overrun_count = 0;
    }
}

void n_tty_receive_parity_error(tty_struct* tty, u8 c)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (!I(tty, INPCK)) {
        put_tty_queue(c, ld);
        return;
    }
    if (I(tty, IGNPAR))
        return;
    if (I(tty, PARMRK)) {
        put_tty_queue(0xFF, ld);
        put_tty_queue(0x00, ld);
        put_tty_queue(c, ld);
    } else {
        put_tty_queue(0x00, ld);
    }
}

void n_tty_receive_char_flagged(tty_struct* tty, u8 c, u8 flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        pr_err("%s %s: unknown flag %u\n", tty_driver_name(tty), tty_name(tty), unsigned(flag));
        break;
    }
}

// ---- Canonical editing --------------------------------------------------------

enum class erase_kind { one_char, word, line };

// The columns the characters between the previous tab (or the line start)
// and the tab being erased took: how far back the erased tab reached.
void echo_tab_erase(tty_struct* tty, n_tty_data* ld)
{
    unsigned num_chars = 0;
    bool after_tab = false;
    u32 tail = ld->in_head;
    while ((tail & N_TTY_BUF_MASK) != (ld->line_end & N_TTY_BUF_MASK)) {
        tail--;
        u8 c = n_tty_read_buf(ld, tail);
        if (c == '\t') {
            after_tab = true;
            break;
        }
        if (n_tty_iscntrl(c)) {
            if (L(tty, ECHOCTL))
                num_chars += 2;
        } else if (!n_tty_is_continuation(c, tty)) {
            num_chars++;
        }
    }
    echo_erase_tab(num_chars, after_tab, ld);
}

// VERASE, VWERASE and VKILL in canonical mode.
void erase_input(u8 c, tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (ld->in_head == ld->line_end)
        return;
    erase_kind kind;
    if (c == CC(tty, VERASE)) {
        kind = erase_kind::one_char;
    } else if (c == CC(tty, VWERASE)) {
        kind = erase_kind::word;
    } else {
        if (!L(tty, ECHO)) {
            ld->in_head = ld->line_end;
            return;
        }
        if (!L(tty, ECHOK) || !L(tty, ECHOKE) || !L(tty, ECHOE)) {
            ld->in_head = ld->line_end;
            finish_erasing(ld);
            echo_char(CC(tty, VKILL), tty);
            if (L(tty, ECHOK))
                echo_char_raw('\n', ld);
            return;
        }
        kind = erase_kind::line;
    }

    bool seen_word = false;
    while ((ld->in_head & N_TTY_BUF_MASK) != (ld->line_end & N_TTY_BUF_MASK)) {
        u32 head = ld->in_head;
        // One character, with the continuation bytes of a UTF-8 sequence.
        do {
            head--;
            c = n_tty_read_buf(ld, head);
        } while (n_tty_is_continuation(c, tty) && (head & N_TTY_BUF_MASK) != (ld->line_end & N_TTY_BUF_MASK));
        // A sequence without its lead byte is not erased piecemeal.
        if (n_tty_is_continuation(c, tty))
            break;
        if (kind == erase_kind::word) {
            if (n_tty_isalnum(c) || c == '_')
                seen_word = true;
            else if (seen_word)
                break;
        }
        u32 cnt = ld->in_head - head;
        ld->in_head = head;
        if (L(tty, ECHO)) {
            if (L(tty, ECHOPRT)) {
                if (!(ld->flags & N_TTY_ERASE_ECHO_OPEN)) {
                    echo_char_raw('\\', ld);
                    ld->flags |= N_TTY_ERASE_ECHO_OPEN;
                }
                echo_char(c, tty);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(n_tty_read_buf(ld, head), ld);
                    echo_move_back_col(ld);
                }
            } else if (kind == erase_kind::one_char && !L(tty, ECHOE)) {
                echo_char(CC(tty, VERASE), tty);
            } else if (c == '\t') {
                echo_tab_erase(tty, ld);
            } else {
                // A control character shown as ^X took two columns.
                int columns = n_tty_iscntrl(c) ? (L(tty, ECHOCTL) ? 2 : 0) : 1;
                for (int i = 0; i < columns; ++i) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
            }
        }
        if (kind == erase_kind::one_char)
            break;
    }
    if (ld->in_head == ld->line_end && L(tty, ECHO))
        finish_erasing(ld);
}

// ---- Ordinary and special characters ----------------------------------------------

void n_tty_receive_char(tty_struct* tty, u8 c)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (flow_stopped_by_char(tty) && I(tty, IXON) && I(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (L(tty, ECHO)) {
        finish_erasing(ld);
        if (ld->line_end == ld->in_head)
            echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    if (c == 0xFF && I(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

// VSTART and VSTOP: true when c is one of them (consumed). VSTART is tested
// first, so a character that is both restarts output.
bool n_tty_receive_char_flow_ctrl(tty_struct* tty, u8 c, bool lookahead_done)
{
    if (c != CC(tty, VSTART) && c != CC(tty, VSTOP))
        return false;
    if (lookahead_done)
        return true;
    if (c == CC(tty, VSTART)) {
        start_tty(tty);
        process_echoes(tty);
    } else {
        stop_tty(tty);
    }
    return true;
}

// Ends a canonical line with c as its delimiter.
void n_tty_receive_handle_newline(tty_struct* tty, u8 c)
{
    n_tty_data* ld = n_tty_ldata(tty);
    n_tty_set_bit(ld->delimiters, ld->in_head & N_TTY_BUF_MASK);
    put_tty_queue(c, ld);
    smp_store_release(&ld->line_end, ld->in_head);
    n_tty_wake_readers(tty);
}

// Canonical-mode characters: true when c was consumed.
bool n_tty_receive_canon_special(tty_struct* tty, u8 c)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L(tty, IEXTEN))) {
        erase_input(c, tty);
        commit_echoes(tty);
        return true;
    }
    if (c == CC(tty, VLNEXT) && L(tty, IEXTEN)) {
        ld->flags |= N_TTY_LITERAL_NEXT;
        if (L(tty, ECHO)) {
            finish_erasing(ld);
            if (L(tty, ECHOCTL)) {
                echo_char_raw('^', ld);
                echo_char_raw('\b', ld);
                commit_echoes(tty);
            }
        }
        return true;
    }
    if (c == CC(tty, VREPRINT) && L(tty, ECHO) && L(tty, IEXTEN)) {
        finish_erasing(ld);
        echo_char(c, tty);
        echo_char_raw('\n', ld);
        for (u32 tail = ld->line_end; (tail & N_TTY_BUF_MASK) != (ld->in_head & N_TTY_BUF_MASK); ++tail)
            echo_char(n_tty_read_buf(ld, tail), tty);
        commit_echoes(tty);
        return true;
    }
    if (c == '\n') {
        if (L(tty, ECHO) || L(tty, ECHONL)) {
            echo_char_raw('\n', ld);
            commit_echoes(tty);
        }
        n_tty_receive_handle_newline(tty, c);
        return true;
    }
    if (c == CC(tty, VEOF)) {
        n_tty_receive_handle_newline(tty, DISABLED_CHAR);
        return true;
    }
    if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L(tty, IEXTEN))) {
        if (L(tty, ECHO)) {
            if (ld->line_end == ld->in_head)
                echo_set_canon_col(ld);
            echo_char(c, tty);
            commit_echoes(tty);
        }
        if (c == 0xFF && I(tty, PARMRK))
            put_tty_queue(c, ld);
        n_tty_receive_handle_newline(tty, c);
        return true;
    }
    return false;
}

void n_tty_receive_char_special(tty_struct* tty, u8 c, bool lookahead_done)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (I(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
        return;
    if (L(tty, ISIG)) {
        int sig = c == CC(tty, VINTR) ? SIGINT : c == CC(tty, VQUIT) ? SIGQUIT : c == CC(tty, VSUSP) ? SIGTSTP : 0;
        if (sig) {
            n_tty_receive_signal_char(tty, sig, c);
            return;
        }
    }
    if (flow_stopped_by_char(tty) && I(tty, IXON) && I(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (c == '\r') {
        if (I(tty, IGNCR))
            return;
        if (I(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I(tty, INLCR)) {
        c = '\r';
    }
    if (canonical(ld) && n_tty_receive_canon_special(tty, c))
        return;
    if (L(tty, ECHO)) {
        finish_erasing(ld);
        if (c == '\n') {
            echo_char_raw('\n', ld);
        } else {
            if (ld->line_end == ld->in_head)
                echo_set_canon_col(ld);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    if (c == 0xFF && I(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

// ---- The receive paths ------------------------------------------------------------

inline u8 strip_and_fold(tty_struct* tty, u8 c)
{
    if (I(tty, ISTRIP))
        c &= 0x7F;
    if (I(tty, IUCLC) && L(tty, IEXTEN))
        c = n_tty_tolower(c);
    return c;
}

void n_tty_receive_buf_real_raw(tty_struct* tty, const u8* cp, size_t count)
{
    n_tty_data* ld = n_tty_ldata(tty);
    for (int piece = 0; piece < 2 && count; ++piece) {
        u32 head = ld->in_head & N_TTY_BUF_MASK;
        size_t n = min(count, size_t(N_TTY_BUF_SIZE - head));
        memcpy(&ld->in_buf[head], cp, n);
        ld->in_head += u32(n);
        cp += n;
        count -= n;
    }
}

void n_tty_receive_buf_raw(tty_struct* tty, const u8* cp, const u8* fp, size_t count)
{
    n_tty_data* ld = n_tty_ldata(tty);
    for (size_t i = 0; i < count; ++i) {
        u8 flag = fp ? fp[i] : TTY_NORMAL;
        if (flag == TTY_NORMAL)
            put_tty_queue(cp[i], ld);
        else
            n_tty_receive_char_flagged(tty, cp[i], flag);
    }
}

// While the tty closes only flow control still matters.
void n_tty_receive_buf_closing(tty_struct* tty, const u8* cp, const u8* fp, size_t count, bool lookahead_done)
{
    for (size_t i = 0; i < count; ++i) {
        if (fp && fp[i] != TTY_NORMAL)
            continue;
        u8 c = strip_and_fold(tty, cp[i]);
        if (!I(tty, IXON))
            continue;
        if (c == CC(tty, VSTART) || c == CC(tty, VSTOP)) {
            if (lookahead_done)
                continue;
            if (c == CC(tty, VSTART)) {
                start_tty(tty);
                process_echoes(tty);
            } else {
                stop_tty(tty);
            }
        } else if (flow_stopped_by_char(tty) && I(tty, IXANY) && c != CC(tty, VINTR) && c != CC(tty, VQUIT) &&
                   c != CC(tty, VSUSP)) {
            start_tty(tty);
            process_echoes(tty);
        }
    }
}

void n_tty_receive_buf_standard(tty_struct* tty, const u8* cp, const u8* fp, size_t count, bool lookahead_done)
{
    n_tty_data* ld = n_tty_ldata(tty);
    for (size_t i = 0; i < count; ++i) {
        u8 c = cp[i];
        u8 flag = fp ? fp[i] : TTY_NORMAL;
        if (ld->flags & N_TTY_LITERAL_NEXT) {
            ld->flags &= u8(~N_TTY_LITERAL_NEXT);
            if (flag == TTY_NORMAL)
                n_tty_receive_char(tty, strip_and_fold(tty, c));
            else
                n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        c = strip_and_fold(tty, c);
        if (L(tty, EXTPROC)) {
            put_tty_queue(c, ld);
            continue;
        }
        if (n_tty_bit(ld->special_chars, c))
            n_tty_receive_char_special(tty, c, lookahead_done);
        else
            n_tty_receive_char(tty, c);
    }
}

using receive_fn = void (*)(tty_struct*, const u8*, const u8*, size_t, bool);

// The characters whose VSTART/VSTOP the look-ahead already acted on come
// first.
void receive_split(receive_fn fn, tty_struct* tty, const u8* cp, const u8* fp, size_t count, size_t la_count)
{
    if (la_count > 0) {
        fn(tty, cp, fp, la_count, true);
        cp += la_count;
        if (fp)
            fp += la_count;
        count -= la_count;
    }
    if (count > 0)
        fn(tty, cp, fp, count, false);
}

void __receive_buf(tty_struct* tty, const u8* cp, const u8* fp, size_t count)
{
    n_tty_data* ld = n_tty_ldata(tty);
    bool preops = I(tty, ISTRIP) || (I(tty, IUCLC) && L(tty, IEXTEN));
    size_t la_count = min(size_t(ld->looked_ahead), count);

    if (ld->flags & N_TTY_BULK_RAW) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if ((ld->flags & N_TTY_RAW_INPUT) || (L(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !L(tty, EXTPROC)) {
        receive_split(n_tty_receive_buf_closing, tty, cp, fp, count, la_count);
    } else {
        receive_split(n_tty_receive_buf_standard, tty, cp, fp, count, la_count);
        flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }
    // A signal character among them may have reset the count already.
    ld->looked_ahead -= min(ld->looked_ahead, u32(la_count));

    if (canonical(ld) && !L(tty, EXTPROC))
        return;
    // The characters are stored before readers can see the new end.
    smp_store_release(&ld->in_published, ld->in_head);
    if (n_tty_readable_count(tty))
        n_tty_wake_readers(tty);
}

size_t n_tty_receive_buf_common(tty_struct* tty, const u8* cp, const u8* fp, size_t count, bool flow)
{
    n_tty_data* ld = n_tty_ldata(tty);
    size_t rcvd = 0;
    int room = 0;
    bool overflow = false;
    rwsem_read_guard guard(&tty->termios_rwsem);
    do {
        // The reader publishes in_tail after copying, so no unread byte
        // is overwritten.
        u32 tail = smp_load_acquire(&ld->in_tail);
        room = int(N_TTY_BUF_SIZE - (ld->in_head - tail));
        // With PARMRK every character may take three bytes.
        if (I(tty, PARMRK))
            room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            // A canonical line being typed always gets one slot, so that
            // erase and kill keep working; the newest character is
            // overwritten when the buffer is completely full.
            overflow = canonical(ld) && ld->line_end == tail;
            if (overflow && room < 0)
                ld->in_head--;
            room = overflow ? 1 : 0;
            ld->input_full = flow && !room;
        } else {
            overflow = false;
        }
        size_t n = min(count, size_t(room));
        if (!n)
            break;
        // Parity errors are dropped while handling overflow.
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    } while (!test_bit(TTY_LDISC_CHANGING, &tty->flags));

    tty->input_room = unsigned(room);

    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        // The other side's writers wait for room here.
        if (overflow) {
            tty->flow_change = TTY_UNTHROTTLE_SAFE;
            tty_unthrottle_safe(tty);
            tty->flow_change = TTY_FLOW_NO_CHANGE;
        }
    } else {
        n_tty_check_throttle(tty);
    }

    if (ld->input_full && !n_tty_readable_count(tty))
        n_tty_kick_worker(tty);

    return rcvd;
}

void n_tty_set_special_chars(tty_struct* tty, n_tty_data* ld)
{
    memset(ld->special_chars, 0, sizeof(ld->special_chars));
    u32* map = ld->special_chars;
    if (I(tty, IGNCR) || I(tty, ICRNL))
        n_tty_set_bit(map, '\r');
    if (I(tty, INLCR))
        n_tty_set_bit(map, '\n');
    if (L(tty, ICANON)) {
        n_tty_set_bit(map, CC(tty, VERASE));
        n_tty_set_bit(map, CC(tty, VKILL));
        n_tty_set_bit(map, CC(tty, VEOF));
        n_tty_set_bit(map, '\n');
        n_tty_set_bit(map, CC(tty, VEOL));
        if (L(tty, IEXTEN)) {
            n_tty_set_bit(map, CC(tty, VWERASE));
            n_tty_set_bit(map, CC(tty, VLNEXT));
            n_tty_set_bit(map, CC(tty, VEOL2));
            if (L(tty, ECHO))
                n_tty_set_bit(map, CC(tty, VREPRINT));
        }
    }
    if (I(tty, IXON)) {
        n_tty_set_bit(map, CC(tty, VSTART));
        n_tty_set_bit(map, CC(tty, VSTOP));
    }
    if (L(tty, ISIG)) {
        n_tty_set_bit(map, CC(tty, VINTR));
        n_tty_set_bit(map, CC(tty, VQUIT));
        n_tty_set_bit(map, CC(tty, VSUSP));
    }
    // A disabled control character never matches.
    n_tty_clear_bit(map, DISABLED_CHAR);
}

}  // namespace

// ---- Shared with the output side ------------------------------------------------

void echo_char(u8 c, tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
        return;
    }
    if (L(tty, ECHOCTL) && n_tty_iscntrl(c) && c != '\t')
        add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
}

size_t __process_echoes(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    int space = int(tty_write_room(tty));
    int old_space = space;
    u32 tail = ld->echo_out;
    u32 ready = ld->echo_ready;
    auto at = [ld](u32 i) { return ld->echo_ring[i & N_TTY_BUF_MASK]; };

    while (tail != ready) {
        u8 c = at(tail);
        if (c != ECHO_OP_START) {
            if (tty->termios.c_oflag & OPOST) {
                int used = do_output_char(c, tty, space);
                if (used < 0)
                    break;
                space -= used;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space--;
            }
            tail++;
            continue;
        }
        // The echo ring is filled without output_lock: the rest of an
        // operation may not be stored yet.
        if (ready == tail + 1)
            goto not_yet_stored;
        u8 op = at(tail + 1);
        if (op == ECHO_OP_ERASE_TAB) {
            if (ready == tail + 2)
                goto not_yet_stored;
            unsigned num_chars = at(tail + 2);
            // Counted from the line start the columns are relative to
            // where the line began; after a tab, to the tab stop.
            if (!(num_chars & 0x80))
                num_chars += ld->line_column;
            int num_bs = int(8 - (num_chars & 7));
            if (num_bs > space)
                break;
            space -= num_bs;
            while (num_bs--) {
                tty_put_char(tty, '\b');
                if (ld->out_column > 0)
                    ld->out_column--;
            }
            tail += 3;
        } else if (op == ECHO_OP_SET_CANON_COL) {
            ld->line_column = ld->out_column;
            tail += 2;
        } else if (op == ECHO_OP_MOVE_BACK_COL) {
            if (ld->out_column > 0)
                ld->out_column--;
            tail += 2;
        } else if (op == ECHO_OP_START) {
            if (!space)
                break;
            tty_put_char(tty, ECHO_OP_START);
            ld->out_column++;
            space--;
            tail += 2;
        } else {
            // A control character echoed as ^X: both or neither.
            if (space < 2)
                break;
            tty_put_char(tty, '^');
            tty_put_char(tty, u8(op ^ 0x40));
            ld->out_column += 2;
            space -= 2;
            tail += 2;
        }
    }

    // Close to overrunning before the next commit: drop the oldest whole
    // operations.
    while (ready != tail && ready - tail >= ECHO_DISCARD_WATERMARK) {
        if (at(tail) == ECHO_OP_START)
            tail += at(tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
        else
            tail++;
    }

not_yet_stored:
    ld->echo_out = tail;
    return size_t(old_space - space);
}

void commit_echoes(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        u32 head = ld->echo_in;
        ld->echo_burst_end = head;
        u32 old = ld->echo_ready - ld->echo_out;
        // Pushed once a block has built up, and again each time another
        // block accumulates.
        u32 nr = head - ld->echo_out;
        if (nr < ECHO_COMMIT_WATERMARK || nr % ECHO_BLOCK > old % ECHO_BLOCK)
            return;
        ld->echo_ready = head;
        echoed = __process_echoes(tty);
    }
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void process_echoes(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (ld->echo_burst_end == ld->echo_out)
        return;
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        ld->echo_ready = ld->echo_burst_end;
        echoed = __process_echoes(tty);
    }
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void n_tty_reset_buffer(n_tty_data* ld)
{
    ld->in_head = ld->in_published = ld->line_end = ld->in_tail = 0;
    ld->line_begin = 0;
    ld->looked_ahead = 0;
    memset(ld->delimiters, 0, sizeof(ld->delimiters));
    ld->flags &= u8(~(N_TTY_ERASE_ECHO_OPEN | N_TTY_PUSH_LINE));
}

void n_tty_packet_mode_flush(tty_struct* tty)
{
    if (!tty->link || !tty->link->packet_mode)
        return;
    {
        irq_save_guard g;
        tty->packet_status |= TIOCPKT_FLUSHREAD;
    }
    wake_up_interruptible(&tty->link->read_wait);
}

void isig(int sig, tty_struct* tty)
{
    auto signal_group = [tty, sig] {
        if (pid* pgrp = tty_get_pgrp(tty)) {
            kill_pgrp(pgrp, sig, 1);
            put_pid(pgrp);
        }
    };
    if (L(tty, NOFLSH)) {
        signal_group();
        return;
    }
    n_tty_data* ld = n_tty_ldata(tty);
    up_read(&tty->termios_rwsem);
    {
        rwsem_write_guard guard(&tty->termios_rwsem);
        signal_group();
        {
            mutex_guard g(&ld->output_lock);
            ld->echo_in = ld->echo_out = 0;
            ld->echo_burst_end = ld->echo_ready = 0;
        }
        tty_driver_flush_buffer(tty);
        n_tty_reset_buffer(ld);
        if (tty->link)
            n_tty_packet_mode_flush(tty);
    }
    down_read(&tty->termios_rwsem);
}

void n_tty_kick_worker(tty_struct* tty)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (!ld->input_full)
        return;
    ld->input_full = false;
    tty_port* port = tty->port;
    if (!port->itty) {
        static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
        if (__ratelimit(&rs))
            WARN(1, "scheduling with invalid itty\n");
    }
    if (test_bit(TTY_LDISC_HALTED, &tty->flags)) {
        static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
        if (__ratelimit(&rs))
            WARN(1, "scheduling buffer work for halted ldisc\n");
    }
    tty_buffer_restart_work(port);
}

void n_tty_check_unthrottle(tty_struct* tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        if (n_tty_readable_count(tty) > TTY_THRESHOLD_UNTHROTTLE)
            return;
        n_tty_kick_worker(tty);
        tty_wakeup(tty->link);
        return;
    }
    for (;;) {
        tty->flow_change = TTY_UNTHROTTLE_SAFE;
        if (n_tty_readable_count(tty) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}

// ---- Discipline operations of the input side --------------------------------------

void n_tty_receive_buf(tty_struct* tty, const u8* cp, const u8* fp, size_t count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty_struct* tty, const u8* cp, const u8* fp, size_t count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_lookahead_flow_ctrl(tty_struct* tty, const u8* cp, const u8* fp, size_t count)
{
    n_tty_data* ld = n_tty_ldata(tty);
    ld->looked_ahead += u32(count);
    if (!I(tty, IXON))
        return;
    for (size_t i = 0; i < count; ++i)
        if (!fp || fp[i] == TTY_NORMAL)
            n_tty_receive_char_flow_ctrl(tty, cp[i], false);
}

void n_tty_set_termios(tty_struct* tty, const kernel_termios* old)
{
    n_tty_data* ld = n_tty_ldata(tty);
    if (!old || ((old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC))) {
        memset(ld->delimiters, 0, sizeof(ld->delimiters));
        ld->line_begin = ld->in_tail;
        if (!L(tty, ICANON) || !n_tty_read_cnt(ld)) {
            ld->line_end = ld->in_tail;
            ld->flags &= u8(~N_TTY_PUSH_LINE);
        } else {
            // The partial line is delivered as it is.
            n_tty_set_bit(ld->delimiters, (ld->in_head - 1) & N_TTY_BUF_MASK);
            ld->line_end = ld->in_head;
            ld->flags |= N_TTY_PUSH_LINE;
        }
        ld->in_published = ld->in_head;
        ld->flags &= u8(~(N_TTY_ERASE_ECHO_OPEN | N_TTY_LITERAL_NEXT));
    }

    if (L(tty, ICANON))
        ld->flags |= N_TTY_CANONICAL;
    else
        ld->flags &= u8(~N_TTY_CANONICAL);

    if (I(tty, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | PARMRK | IXON) || L(tty, ICANON | ISIG | ECHO)) {
        n_tty_set_special_chars(tty, ld);
        ld->flags &= u8(~(N_TTY_RAW_INPUT | N_TTY_BULK_RAW));
    } else {
        ld->flags |= N_TTY_RAW_INPUT;
        bool clean_breaks = I(tty, IGNBRK) || (!I(tty, BRKINT) && !I(tty, PARMRK));
        bool clean_parity = I(tty, IGNPAR) || !I(tty, INPCK);
        if (clean_breaks && clean_parity && (tty->driver->flags & TTYD_REAL_RAW))
            ld->flags |= N_TTY_BULK_RAW;
        else
            ld->flags &= u8(~N_TTY_BULK_RAW);
    }

    // Output stopped by a STOP character would stay stopped for good once
    // IXON is off.
    if (!I(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_tcooff) {
        start_tty(tty);
        process_echoes(tty);
    }

    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

int n_tty_open(tty_struct* tty)
{
    auto* ld = static_cast<n_tty_data*>(vzalloc(sizeof(n_tty_data)));
    if (!ld)
        return -ENOMEM;
    ld->overrun_report_tick = jiffies;
    __mutex_init(&ld->atomic_read_lock, "&ldata->atomic_read_lock", nullptr);
    __mutex_init(&ld->output_lock, "&ldata->output_lock", nullptr);
    tty->disc_data = ld;
    tty->closing = false;
    // Flip-buffer delivery may resume.
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

void n_tty_close(tty_struct* tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    rwsem_write_guard guard(&tty->termios_rwsem);
    vfree(tty->disc_data);
    tty->disc_data = nullptr;
}

void n_tty_flush_buffer(tty_struct* tty)
{
    rwsem_write_guard guard(&tty->termios_rwsem);
    n_tty_reset_buffer(n_tty_ldata(tty));
    n_tty_kick_worker(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
}

void n_tty_write_wakeup(tty_struct* tty)
{
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    kill_fasync(&tty->fasync_list, SIGIO, POLL_OUT);
}

// ---- Registration ------------------------------------------------------------------

namespace {

constexpr tty_ldisc_ops n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
    .lookahead_buf = n_tty_lookahead_flow_ctrl,
};

}  // namespace

void n_tty_inherit_ops(tty_ldisc_ops* ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
}

void n_tty_init() { tty_register_ldisc(&n_tty_ops); }

EXPORT_SYMBOL(n_tty_inherit_ops);

}  // namespace orvek
