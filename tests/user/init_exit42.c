/*
 * The smallest first program: run as /init from the initramfs, it ends at
 * once with status 42, without a console, so start-up ends in the panic that
 * reports init's exit status.
 */
#include <unistd.h>

int main(void)
{
    _exit(42);
}
