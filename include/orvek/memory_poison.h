// Allocator poisoning: an allocator marks memory it frees as poisoned and
// memory it hands out as usable, so that a memory checker (AddressSanitizer on
// the host test platform) reports any access to freed memory. Each target's
// <orvek/arch/memory_poison.h> defines arch_poison_memory and
// arch_unpoison_memory; on a target without such a checker both do nothing.
#pragma once

#include <orvek/types.h>

#include <orvek/arch/memory_poison.h>
