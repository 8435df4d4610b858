// Magic SysRq: single-character emergency commands. A key selects a record
// from a table of 62 slots ('0'-'9', 'a'-'z', 'A'-'Z'); the record's handler
// runs at once when the enable mask allows it. /proc/sysrq-trigger is the
// way in; handle_sysrq is there for other kernel code.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

// One command. Several slots may share a record.
struct sysrq_key_record {
    void (*handler)(u8 key);
    const char* help_text;    // listed by the help line
    const char* action_text;  // logged before the handler runs
    int enable_bit;           // the mask bit that permits it (0: only a mask of 1)
};

// The groups of the enable mask.
constexpr int SYSRQ_ENABLE_LOG = 0x0002;
constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;

ORVEK_C_BEGIN
// The enable mask: 0 none, 1 all, else one bit per group of functions; 1
// whatever it holds when the "sysrq_always_enabled" option was given.
int sysrq_mask();
// Sets the enable mask; returns 0.
int sysrq_toggle_support(int enable_mask);
// Runs key's command when the mask is not 0 (or the option overrides it),
// checking the key's enable bit.
void handle_sysrq(u8 key);
// Runs key's command; with check_mask false the enable mask is not tested
// (the /proc path). A key without a record prints the help line.
void __handle_sysrq(u8 key, bool check_mask);
// 0, or -1 when key's slot is taken; a key without a slot: 0, nothing done.
// Both wait for readers of the old slot to finish before returning.
int register_sysrq_key(u8 key, const sysrq_key_record* op);
// 0, or -1 when the slot does not hold op (0 for an empty op on a key
// without a slot).
int unregister_sysrq_key(u8 key, const sysrq_key_record* op);
ORVEK_C_END

}  // namespace orvek
