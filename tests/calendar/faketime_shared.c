/* The shared semaphore and memory that every process of the calendar stage
 * finds through FAKETIME_SHARED. Without them, the first process under
 * libfaketime creates a pair for its children (readable by its own user
 * only) and removes it when it ends, though a child may still be starting:
 * that child then exits at once ("sem_open failed and recreation attempts
 * failed"), which failed a call of scripts/devdb about once in a hundred,
 * and the database server's processes, another user, cannot open a pair that
 * root made. A pair made here, open to every user, is created by no process
 * under libfaketime, so none removes it.
 *
 *   kirv_faketime_shared create SEM SHM   makes the pair ("/name" each)
 *   kirv_faketime_shared remove SEM SHM   removes it */
#include <fcntl.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The layout libfaketime keeps in the shared memory: a call counter, a file
 * index and the start times of three clocks (tv_nsec -1: not yet taken). */
struct shared_times {
  uint64_t ticks;
  uint64_t file_idx;
  struct timespec start_real, start_mon, start_mon_raw;
};

static int create(const char* sem_name, const char* shm_name) {
  const mode_t old_mask = umask(0);
  sem_t* sem = sem_open(sem_name, O_CREAT | O_EXCL, 0666, 1);
  if (sem == SEM_FAILED) {
    perror("sem_open");
    return 1;
  }
  sem_close(sem);
  const int fd = shm_open(shm_name, O_CREAT | O_EXCL | O_RDWR, 0666);
  umask(old_mask);
  if (fd < 0) {
    perror("shm_open");
    return 1;
  }
  struct shared_times times;
  memset(&times, 0, sizeof times);
  times.start_real.tv_nsec = times.start_mon.tv_nsec = times.start_mon_raw.tv_nsec = -1;
  const int ok = write(fd, &times, sizeof times) == (ssize_t)sizeof times;
  close(fd);
  if (!ok) perror("write");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s create|remove SEM SHM\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "create") == 0) return create(argv[2], argv[3]);
  sem_unlink(argv[2]);
  shm_unlink(argv[3]);
  return 0;
}
