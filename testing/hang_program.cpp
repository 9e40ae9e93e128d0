// A program that waits until it is killed, whatever its arguments: a launcher build that
// never answers -version.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
