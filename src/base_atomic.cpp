// Durable replacement of a file (see base_atomic.h).
#include "base_atomic.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace bv {
namespace atomic {

int create_exclusive(const char* path) {
#ifdef _WIN32
  return _open(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd;
  do {
    fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // held while the file is ours, so that a clean-up in another process never takes it for one a
  // killed process left (the system drops the lock when the holder dies); a file system without
  // locks leaves the clean-up to the file's age
  if (fd >= 0) {
    int saved = errno;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    errno = saved;
  }
  return fd;
#endif
}

int held_by_writer(const char* path) {
#ifdef _WIN32
  (void)path;
  return -1;
#else
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int result;
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      result = 0;
      break;
    }
    if (errno == EINTR) continue;
    result = errno == EWOULDBLOCK ? 1 : -1;
    break;
  }
  close(fd);
  return result;
#endif
}

#ifndef _WIN32
namespace {

// The mode of a new file: what the writers' fopen() would have given it.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

int finish_open(int fd, const char* path, const char* like) {
  struct stat created, named;
  if (fstat(fd, &created) != 0) return errno;
  // the name may have been taken over by another file while the writer had it
  if (stat(path, &named) != 0) return errno;
  if (named.st_dev != created.st_dev || named.st_ino != created.st_ino) return EEXIST;
  struct stat old;
  bool replacing = like != nullptr && stat(like, &old) == 0;
  if (replacing && (old.st_uid != created.st_uid || old.st_gid != created.st_gid)) {
    // only root may give a file away; any owner may give it a group they belong to
    // (a file left with this process's group is no failure: the write goes on)
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && old.st_gid != created.st_gid &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      errno = 0;
    }
  }
  // the permission bits only: a replacement that took over set-user-id, set-group-id or sticky bits
  // would hand the old file's privileges to whatever was written now
  if (fchmod(fd, replacing ? (old.st_mode & 0777) : new_file_mode()) != 0) return errno;
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace
#endif

int finish(int fd, const char* path, const char* like) {
#ifdef _WIN32
  (void)path;
  (void)like;
  int result = _commit(fd) == 0 ? 0 : errno;
  _close(fd);
  return result;
#else
  int result = finish_open(fd, path, like);
  if (close(fd) != 0 && result == 0 && errno != EINTR) result = errno;
  return result;
#endif
}

int sync_directory(const char* dir) {
#ifdef _WIN32
  (void)dir;
  return 0;
#else
  int fd = open(dir, O_RDONLY | O_CLOEXEC
#ifdef O_DIRECTORY
                         | O_DIRECTORY
#endif
  );
  if (fd < 0) return errno;
  int result = 0;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != EROFS && errno != EBADF) result = errno;
    break;
  }
  close(fd);
  return result;
#endif
}

}  // namespace atomic
}  // namespace bv
