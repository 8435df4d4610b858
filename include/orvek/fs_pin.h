// Pins: objects that must be told when the mount or superblock they hang on
// goes away (a mount being cleaned up, a superblock remounted read-only).
// Killing a pin asks it, once, to let go; a second killer waits until the
// pin's owner reports it gone.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/wait.h>

namespace orvek {

struct mount;

struct fs_pin {
    waitqueue_head wait;  // its lock (interrupts off) guards done
    int done;             // 0 alive, -1 being killed, positive once killed
    hlist_node s_list;    // on the superblock's s_pins
    hlist_node m_list;    // on the mount's mnt_pins
    void (*kill)(fs_pin* pin);
};

ORVEK_C_BEGIN
// Entered inside an RCU read-side section, which it ends. Calls the pin's
// kill when nobody has yet; waits while another killer is at work; returns
// at once for a null or killed pin.
void pin_kill(fs_pin* pin);
// Kills the pins of the mount, or of a superblock's pin list, until the
// list is empty (each kill takes its pin off the list).
void mnt_pin_kill(mount* m);
void group_pin_kill(hlist_head* p);
ORVEK_C_END

}  // namespace orvek
