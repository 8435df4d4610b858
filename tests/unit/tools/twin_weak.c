/* A stand-in defined weak, with C linkage, and of another type than the
   strong definition of twin_strong.c: the two link without a word. */
__attribute__((weak)) void twin(int value) { (void)value; }

int alone(void) { return 1; }
