/* The single-threaded builds of the dependency libraries name the signal
 * mask call without using it: there are no signals to block in the kernel. */
#include "guard.h"

#ifndef ORVEK_DEPS_SIGNAL_H
#define ORVEK_DEPS_SIGNAL_H

typedef unsigned long sigset_t;

static inline int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	(void)how;
	(void)set;
	(void)old;
	return 0;
}

#endif
