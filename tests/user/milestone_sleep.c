/* A small sleep for the milestone's shell: waits the whole seconds given. */
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    struct timespec t = {.tv_sec = atol(argv[1]), .tv_nsec = 0};
    while (nanosleep(&t, &t) != 0)
        ;
    return 0;
}
