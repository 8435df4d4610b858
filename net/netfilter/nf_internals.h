// The netfilter core's pieces shared between its files in net/netfilter.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

// Per-namespace set-up of the loggers' files and tables (the logger file)
// and of the lightweight-tunnel hook sysctl.
int netfilter_log_init();
int netfilter_lwtunnel_init();
void netfilter_lwtunnel_fini();

}  // namespace orvek
