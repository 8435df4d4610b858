/* Restarts the board after writing back the file systems. */
#include <stdio.h>
#include <sys/reboot.h>
#include <unistd.h>

int main(void)
{
    sync();
    reboot(RB_AUTOBOOT);
    perror("reboot");
    return 1;
}
