/* Loaded beside libfaketime in the calendar stage of the test command: moves
 * the file times that statx and fstatat report by the same offset as
 * libfaketime moves the clock (FAKETIME="+Ns" or "-Ns"). libfaketime moves
 * the times of stat, lstat and fstat but not of these two, through which the
 * service reads a log file's creation time; without the shift a file written
 * a second ago looks a year old (or a year ahead) to a service whose clock
 * was moved, and its log cleanup removes the file it is writing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

/* The offset in seconds of FAKETIME's offset form, 0 for any other form. */
static long long offset_seconds(void) {
  static int parsed = 0;
  static long long offset = 0;
  if (!parsed) {
    const char* text = getenv("FAKETIME");
    if (text != NULL && (text[0] == '+' || text[0] == '-')) {
      char* end = NULL;
      const long long n = strtoll(text, &end, 10);
      if (end != text + 1 && (*end == '\0' || (*end == 's' && end[1] == '\0'))) offset = n;
    }
    parsed = 1;
  }
  return offset;
}

static void shift(struct statx_timestamp* t) { t->tv_sec += offset_seconds(); }

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static int (*real)(int, const char*, int, unsigned int, struct statx*) = NULL;
  if (real == NULL) real = (int (*)(int, const char*, int, unsigned int, struct statx*))dlsym(RTLD_NEXT, "statx");
  const int rc = real(dirfd, path, flags, mask, buf);
  if (rc == 0) {
    shift(&buf->stx_atime);
    shift(&buf->stx_btime);
    shift(&buf->stx_ctime);
    shift(&buf->stx_mtime);
  }
  return rc;
}

int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  static int (*real)(int, const char*, struct stat*, int) = NULL;
  if (real == NULL) real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  const int rc = real(dirfd, path, buf, flags);
  if (rc == 0) {
    buf->st_atim.tv_sec += offset_seconds();
    buf->st_mtim.tv_sec += offset_seconds();
    buf->st_ctim.tv_sec += offset_seconds();
  }
  return rc;
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  static int (*real)(int, const char*, struct stat64*, int) = NULL;
  if (real == NULL) real = (int (*)(int, const char*, struct stat64*, int))dlsym(RTLD_NEXT, "fstatat64");
  const int rc = real(dirfd, path, buf, flags);
  if (rc == 0) {
    buf->st_atim.tv_sec += offset_seconds();
    buf->st_mtim.tv_sec += offset_seconds();
    buf->st_ctim.tv_sec += offset_seconds();
  }
  return rc;
}

