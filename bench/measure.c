// measure: runs a command and writes how long it took (ns), its peak resident memory (KiB, from
// wait4) and how it ended to a result file. The command keeps this process's standard streams.
//
//   measure <result-file> <program> [args...]
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measure <result-file> <program> [args...]\n");
    return 2;
  }
  FILE* result = fopen(argv[1], "we");
  if (!result) {
    perror(argv[1]);
    return 2;
  }
  long long start = nanoseconds();
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) < 0) {
    perror("wait4");
    return 2;
  }
  long long elapsed = nanoseconds() - start;
  if (WIFSIGNALED(status)) {
    fprintf(result, "%lld %ld signal:%d\n", elapsed, usage.ru_maxrss, WTERMSIG(status));
  } else {
    fprintf(result, "%lld %ld exit:%d\n", elapsed, usage.ru_maxrss, WEXITSTATUS(status));
  }
  return fclose(result) == 0 ? 0 : 2;
}
