/* The floor of a program that takes its locale from the environment: start, setlocale, exit. */
#include <locale.h>

int main(void) {
  setlocale(LC_ALL, "");
  return 0;
}
