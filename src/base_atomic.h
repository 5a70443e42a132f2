// Durable replacement of a file: a temporary file created exclusively beside the target, synced,
// given the target's owner, group and mode, then renamed over it by the caller, and the folder
// synced. Plain C++ over the system's calls; failures are errno values.
#ifndef BRENVOLT_BASE_ATOMIC_H
#define BRENVOLT_BASE_ATOMIC_H

namespace bv {
namespace atomic {

// Creates `path`, which must not exist (O_EXCL: an existing file or link of that name is never
// opened). The descriptor, or -1 with errno set (EEXIST when the name is taken).
int create_exclusive(const char* path);

// Whether a temporary file made by create_exclusive() is still held by the writer that made it (in
// any process): 1 held, 0 not, -1 cannot tell (no such file, a link, a file system without locks).
int held_by_writer(const char* path);

// Readies the temporary file `path`, open as `fd`, to replace `like` (nullptr, or missing, for a
// new file): checks that `path` still names the file created, gives it the owner and group of
// `like` where this process may (the group alone otherwise), its permission bits (never its set-id or
// sticky bits; a new file's mode from the umask), and syncs it to disk. Closes `fd` whatever happens. 0, or the errno of the failed step.
int finish(int fd, const char* path, const char* like);

// Syncs a folder, so that a rename in it survives a crash. 0, or errno; file systems that cannot
// sync a folder are not a failure.
int sync_directory(const char* dir);

}  // namespace atomic
}  // namespace bv

#endif
