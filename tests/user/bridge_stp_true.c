/* A user-space STP program that takes over every bridge it is asked for:
 * it exits 0 for "start" and "stop". */
int main(void) { return 0; }
