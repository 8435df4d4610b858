/* A board program that is mapped but never run by the loader tests: code,
 * initialised data and zero-filled data, so each kind of segment exists. */
int counter = 7;
char zeros[5000];

void _start(void)
{
    for (;;)
        counter++;
}
