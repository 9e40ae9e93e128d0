/* The peer: one stat() per path, in a plain loop. Reads the paths (one per line) from the
   file named by its argument, then prints the nanoseconds the loop took and how many of the
   paths were regular files. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "r");
  if (!f) return 1;
  size_t cap = 1024, n = 0;
  char** paths = malloc(cap * sizeof *paths);
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    if (n == cap) paths = realloc(paths, (cap *= 2) * sizeof *paths);
    paths[n++] = strdup(line);
  }
  fclose(f);
  struct timespec a, b;
  struct stat st;
  size_t regular = 0;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (size_t i = 0; i < n; i++)
    if (stat(paths[i], &st) == 0 && S_ISREG(st.st_mode)) regular++;
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%lld %zu\n", (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec), regular);
  for (size_t i = 0; i < n; i++) free(paths[i]);
  free(paths);
  return 0;
}
