/* The strong definition the weak stand-in of twin_weak.c hides behind. */
int twin(int value) { return value; }
