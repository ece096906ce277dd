// delayfs: mirrors a backing folder through FUSE and holds every request it answers for a fixed
// delay, as a network share would hold every round trip. Requests run in parallel on many
// threads, so delays of concurrent requests overlap. The kernel caches no entries or attributes,
// so every lookup and stat reaches the file system.
//
//   delayfs <backing-dir> <mountpoint> [-o delay_us=500] [-o max_threads=128] [-f] [-d]
//
// Unmount with `fusermount3 -u <mountpoint>`.
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/openat2.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int root_fd = -1;
static struct timespec delay;

static void round_trip(void) {
  struct timespec left = delay;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Opens the folder that holds the last component of `path` ("/a/b/c": "a/b"), refusing any
// symlink or mount crossing on the way and any escape from the root, in case the backing tree
// changes under the kernel's view of it. The last component is then used with *at calls that
// do not follow it either.
static int parent_of(const char* path, const char** name) {
  const char* slash = strrchr(path, '/');
  if (!slash) return -EINVAL;
  *name = slash[1] ? slash + 1 : ".";
  if (slash == path) return root_fd;
  char* folder = strndup(path + 1, (size_t)(slash - path - 1));
  if (!folder) return -ENOMEM;
  struct open_how how = {
      .flags = O_PATH | O_DIRECTORY | O_CLOEXEC,
      .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV,
  };
  int fd = (int)syscall(SYS_openat2, root_fd, folder, &how, sizeof how);
  int error = errno;
  free(folder);
  return fd < 0 ? -error : fd;
}

static void done_with(int folder) {
  if (folder != root_fd) close(folder);
}

// Runs `call` on the parent folder's descriptor `dir` and the last component `name`, after the
// delay; `call` is an expression that is negative with errno set on failure.
#define AT_PATH(path, call)                              \
  do {                                                   \
    round_trip();                                        \
    const char* name;                                    \
    int dir = parent_of(path, &name);                    \
    if (dir < 0) return dir;                             \
    int result = (call) < 0 ? -errno : 0;                \
    done_with(dir);                                      \
    return result;                                       \
  } while (0)

static int do_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  AT_PATH(path, fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW));
}

static int do_readlink(const char* path, char* buffer, size_t size) {
  round_trip();
  const char* name;
  int dir = parent_of(path, &name);
  if (dir < 0) return dir;
  ssize_t length = readlinkat(dir, name, buffer, size - 1);
  int result = length < 0 ? -errno : 0;
  done_with(dir);
  if (length >= 0) buffer[length] = '\0';
  return result;
}

static int do_mknod(const char* path, mode_t mode, dev_t device) {
  AT_PATH(path, S_ISFIFO(mode) ? mkfifoat(dir, name, mode) : mknodat(dir, name, mode, device));
}

static int do_mkdir(const char* path, mode_t mode) {
  AT_PATH(path, mkdirat(dir, name, mode));
}

static int do_unlink(const char* path) {
  AT_PATH(path, unlinkat(dir, name, 0));
}

static int do_rmdir(const char* path) {
  AT_PATH(path, unlinkat(dir, name, AT_REMOVEDIR));
}

static int do_symlink(const char* target, const char* path) {
  AT_PATH(path, symlinkat(target, dir, name));
}

static int do_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi) {
    round_trip();
    return fchmod((int)fi->fh, mode) < 0 ? -errno : 0;
  }
  AT_PATH(path, fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW));
}

static int do_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  (void)fi;
  AT_PATH(path, fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int do_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  (void)fi;
  AT_PATH(path, utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW));
}

static int do_access(const char* path, int mask) {
  AT_PATH(path, faccessat(dir, name, mask, AT_SYMLINK_NOFOLLOW));
}

static int two_paths(const char* from, const char* to, unsigned int flags, int link) {
  round_trip();
  const char *from_name, *to_name;
  int from_dir = parent_of(from, &from_name);
  if (from_dir < 0) return from_dir;
  int to_dir = parent_of(to, &to_name);
  if (to_dir < 0) {
    done_with(from_dir);
    return to_dir;
  }
  int result = (link ? linkat(from_dir, from_name, to_dir, to_name, 0)
                     : renameat2(from_dir, from_name, to_dir, to_name, flags)) < 0
                   ? -errno
                   : 0;
  done_with(from_dir);
  done_with(to_dir);
  return result;
}

static int do_rename(const char* from, const char* to, unsigned int flags) {
  return two_paths(from, to, flags, 0);
}

static int do_link(const char* from, const char* to) {
  return two_paths(from, to, 0, 1);
}

static int open_at(const char* path, int flags, mode_t mode, struct fuse_file_info* fi) {
  round_trip();
  const char* name;
  int dir = parent_of(path, &name);
  if (dir < 0) return dir;
  int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int result = fd < 0 ? -errno : 0;
  done_with(dir);
  if (fd >= 0) fi->fh = (uint64_t)fd;
  return result;
}

static int do_open(const char* path, struct fuse_file_info* fi) {
  return open_at(path, fi->flags, 0, fi);
}

static int do_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return open_at(path, fi->flags | O_CREAT, mode, fi);
}

static int do_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi) {
    round_trip();
    return ftruncate((int)fi->fh, size) < 0 ? -errno : 0;
  }
  struct fuse_file_info opened = {.flags = O_WRONLY};
  int result = open_at(path, O_WRONLY, 0, &opened);
  if (result < 0) return result;
  result = ftruncate((int)opened.fh, size) < 0 ? -errno : 0;
  close((int)opened.fh);
  return result;
}

static int do_read(const char* path, char* buffer, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)path;
  round_trip();
  ssize_t got = pread((int)fi->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int do_write(const char* path, const char* buffer, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)path;
  round_trip();
  ssize_t put = pwrite((int)fi->fh, buffer, size, offset);
  return put < 0 ? -errno : (int)put;
}

static int do_statfs(const char* path, struct statvfs* st) {
  (void)path;
  round_trip();
  return fstatvfs(root_fd, st) < 0 ? -errno : 0;
}

static int do_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  round_trip();
  close((int)fi->fh);
  return 0;
}

static int do_fsync(const char* path, int data_only, struct fuse_file_info* fi) {
  (void)path;
  round_trip();
  return (data_only ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) < 0 ? -errno : 0;
}

// The kernel reads a folder in several requests, each resuming at the offset the last one
// ended with; each is a round trip.
struct folder {
  DIR* stream;
  struct dirent* pending;  // read but not yet taken by the kernel
  off_t offset;
};

static int do_opendir(const char* path, struct fuse_file_info* fi) {
  struct fuse_file_info opened;
  int result = open_at(path, O_RDONLY | O_DIRECTORY, 0, &opened);
  if (result < 0) return result;
  struct folder* folder = calloc(1, sizeof *folder);
  if (folder) folder->stream = fdopendir((int)opened.fh);
  if (!folder || !folder->stream) {
    close((int)opened.fh);
    free(folder);
    return -ENOMEM;
  }
  fi->fh = (uint64_t)(uintptr_t)folder;
  return 0;
}

static int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)flags;
  round_trip();
  struct folder* folder = (struct folder*)(uintptr_t)fi->fh;
  if (offset != folder->offset) {
    seekdir(folder->stream, offset);
    folder->pending = NULL;
    folder->offset = offset;
  }
  for (;;) {
    if (!folder->pending) {
      errno = 0;
      folder->pending = readdir(folder->stream);
      if (!folder->pending) return errno ? -errno : 0;
    }
    struct stat st = {.st_ino = folder->pending->d_ino,
                      .st_mode = DTTOIF(folder->pending->d_type)};
    off_t next = telldir(folder->stream);
    if (fill(buffer, folder->pending->d_name, &st, next, 0)) return 0;
    folder->pending = NULL;
    folder->offset = next;
  }
}

static int do_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  round_trip();
  struct folder* folder = (struct folder*)(uintptr_t)fi->fh;
  closedir(folder->stream);
  free(folder);
  return 0;
}

static void* do_init(struct fuse_conn_info* connection, struct fuse_config* config) {
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->hard_remove = 1;  // names as they are: no renaming of open files on removal
  // Each lookup stays a request of its own, as it would be on a share.
  connection->want &= ~(unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  return NULL;
}

static const struct fuse_operations operations = {
    .init = do_init,
    .getattr = do_getattr,
    .readlink = do_readlink,
    .mknod = do_mknod,
    .mkdir = do_mkdir,
    .unlink = do_unlink,
    .rmdir = do_rmdir,
    .symlink = do_symlink,
    .rename = do_rename,
    .link = do_link,
    .chmod = do_chmod,
    .chown = do_chown,
    .truncate = do_truncate,
    .utimens = do_utimens,
    .access = do_access,
    .open = do_open,
    .create = do_create,
    .read = do_read,
    .write = do_write,
    .statfs = do_statfs,
    .release = do_release,
    .fsync = do_fsync,
    .opendir = do_opendir,
    .readdir = do_readdir,
    .releasedir = do_releasedir,
};

struct options {
  unsigned int delay_us;
  const char* backing;
};

static int take_backing(void* data, const char* arg, int key, struct fuse_args* args) {
  (void)args;
  struct options* options = data;
  if (key == FUSE_OPT_KEY_NONOPT && !options->backing) {
    options->backing = arg;
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  struct options options = {.delay_us = 500};
  const struct fuse_opt specs[] = {{"delay_us=%u", offsetof(struct options, delay_us), 0},
                                   FUSE_OPT_END};
  // Many requests wait at once, each in its own thread; a later -o max_threads overrides this.
  if (fuse_opt_parse(&args, &options, specs, take_backing) != 0 ||
      fuse_opt_insert_arg(&args, 1, "-omax_threads=128") != 0) {
    return 2;
  }
  struct fuse_cmdline_opts cmdline;
  if (fuse_parse_cmdline(&args, &cmdline) != 0) return 2;
  if (!options.backing || !cmdline.mountpoint) {
    fprintf(stderr, "usage: delayfs <backing-dir> <mountpoint> [-o delay_us=N] [FUSE options]\n");
    return 2;
  }
  root_fd = open(options.backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    perror(options.backing);
    return 1;
  }
  delay.tv_sec = options.delay_us / 1000000;
  delay.tv_nsec = (long)(options.delay_us % 1000000) * 1000;

  int status = 1;
  struct fuse* fuse = fuse_new(&args, &operations, sizeof operations, NULL);
  if (fuse && fuse_mount(fuse, cmdline.mountpoint) == 0) {
    if (fuse_daemonize(cmdline.foreground) == 0 &&
        fuse_set_signal_handlers(fuse_get_session(fuse)) == 0) {
      struct fuse_loop_config* loop = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(loop, cmdline.max_threads);
      fuse_loop_cfg_set_idle_threads(loop, cmdline.max_idle_threads);
      fuse_loop_cfg_set_clone_fd(loop, (unsigned)cmdline.clone_fd);
      status = fuse_loop_mt(fuse, loop) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(loop);
      fuse_remove_signal_handlers(fuse_get_session(fuse));
    }
    fuse_unmount(fuse);
  }
  if (fuse) fuse_destroy(fuse);
  free(cmdline.mountpoint);
  fuse_opt_free_args(&args);
  return status;
}
