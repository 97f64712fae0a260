/* The process-start floor: start, exit. */
int main(void) { return 0; }
