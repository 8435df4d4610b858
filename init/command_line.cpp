// The boot command line: filled from the device tree by the early scan.
#include <orvek/start.h>

namespace orvek {

char boot_command_line[COMMAND_LINE_SIZE];

}  // namespace orvek
