// The version banner printed first at start-up.
#include <orvek/start.h>

#ifndef ORVEK_BUILD_DATE
#define ORVEK_BUILD_DATE "unknown date"
#endif

namespace orvek {

const char orvek_banner[] = "Orvek version 6.6.159 (" ORVEK_BUILD_HOST ") (gcc " __VERSION__
                            ") #1 " ORVEK_BUILD_DATE "\n";

}  // namespace orvek
