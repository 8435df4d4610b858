/* The dependency libraries on the board never allocate on their own: every
 * buffer comes from the caller (static workspaces, caller-provided allocator
 * hooks). The fallbacks the libraries keep for a missing hook fail instead of
 * reaching a C library. */
#include "guard.h"

#ifndef ORVEK_DEPS_STDLIB_H
#define ORVEK_DEPS_STDLIB_H

#include <stddef.h>

static inline void *malloc(size_t size)
{
	(void)size;
	return NULL;
}

static inline void *calloc(size_t count, size_t size)
{
	(void)count;
	(void)size;
	return NULL;
}

static inline void free(void *block)
{
	(void)block;
}

#endif
