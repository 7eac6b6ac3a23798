#!/usr/bin/env bash
# The least CPU that the agent's once-a-second work can cost on this machine: a minimal C loop
# that, once a second, reads /proc/stat, checks and appends one line to a log file and lists a
# spool directory (what the CPU sampler, the ticker's log line and the spool scan need), beside
# one that only sleeps. Prints the CPU each used per minute over SECONDS (default 120).
#   bench/second_floor.sh [SECONDS]
set -euo pipefail
secs=${1:-120}
work=$(mktemp -d /tmp/second-floor-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/floor.c" <<'C'
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int work = argc > 2;
  const char* dir = argv[1];
  char path[4096], buf[65536], line[128];
  snprintf(path, sizeof path, "%s/agent.log", dir);
  int logfd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  int dirfd = open(dir, O_RDONLY | O_DIRECTORY);
  mkdir(strcat(strcpy(buf, dir), "/spool"), 0755);
  struct timespec second = {1, 0};
  for (;;) {
    if (work) {
      int fd = open("/proc/stat", O_RDONLY);
      while (read(fd, buf, sizeof buf) > 0) {}
      close(fd);
      struct stat st;
      fstatat(dirfd, "agent.log", &st, 0);
      int n = snprintf(line, sizeof line, "[INFO][main] ticker: %ld\n", (long)time(NULL));
      write(logfd, line, n);
      DIR* d = opendir(strcat(strcpy(buf, dir), "/spool"));
      while (readdir(d) != NULL) {}
      closedir(d);
    }
    nanosleep(&second, NULL);
  }
}
C
cc -O2 -o "$work/floor" "$work/floor.c"
"$work/floor" "$work" work & busy=$!
"$work/floor" "$work" & idle=$!
sleep 3
ns() { awk '{print $1}' "/proc/$1/schedstat"; }
b0=$(ns $busy); i0=$(ns $idle)
sleep "$secs"
b1=$(ns $busy); i1=$(ns $idle)
python3 -c "import sys; b0,b1,i0,i1,s=map(float,sys.argv[1:]); print(f'sleep only: {(i1-i0)/1e6*60/s:.2f} ms CPU/min; the once-a-second work: {(b1-b0)/1e6*60/s:.2f} ms CPU/min')" "$b0" "$b1" "$i0" "$i1" "$secs"
