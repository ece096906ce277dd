/* An in-memory file system taking names of up to 1,024 bytes, where Linux file systems stop at
 * 255: Windows allows 255 UTF-16 units, which in UTF-8 can be three times as long. It can also
 * open and read folders after a delay, as a share across a network does: MEMFS_DELAY_US gives
 * the delay in microseconds, SIGUSR1 starts it and SIGUSR2 stops it, so that a tree can be laid
 * out quickly first.
 * Usage: memfs <mount point> -f -s [FUSE options]   (libfuse3; unmount with fusermount3 -u) */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum { kNameMax = 1024 };

struct xattr {
  struct xattr* next;
  char* name;
  char* value;
  size_t size;
};

struct node {
  struct node *parent, *child, *next; /* next: the following sibling */
  char* name;
  mode_t mode;
  char* data;
  size_t size, capacity;
  struct timespec atime, mtime, ctime;
  struct xattr* xattrs;
  int open_count; /* an unlinked node lives on until its last close */
  int unlinked;
  ino_t ino;
};

static struct node* root;
static ino_t last_ino;
static long delay_us;
static volatile sig_atomic_t delaying;

static void on_signal(int signal_number) {
  delaying = signal_number == SIGUSR1;
}

static void round_trip(void) {
  if (!delaying || delay_us <= 0) return;
  const struct timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  nanosleep(&pause, NULL);
}

static struct timespec now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

static struct node* new_node(const char* name, size_t length, mode_t mode) {
  struct node* n = calloc(1, sizeof *n);
  if (!n) return NULL;
  n->name = strndup(name, length);
  if (!n->name) {
    free(n);
    return NULL;
  }
  n->mode = mode;
  n->atime = n->mtime = n->ctime = now();
  n->ino = ++last_ino;
  return n;
}

static void free_node(struct node* n) {
  while (n->xattrs) {
    struct xattr* x = n->xattrs;
    n->xattrs = x->next;
    free(x->name);
    free(x->value);
    free(x);
  }
  free(n->name);
  free(n->data);
  free(n);
}

static struct node* find_child(struct node* dir, const char* name, size_t length) {
  for (struct node* c = dir->child; c; c = c->next)
    if (strlen(c->name) == length && memcmp(c->name, name, length) == 0) return c;
  return NULL;
}

/* Walks the path; with `parent`, stops at the last component, which it hands back in `last`. */
static int resolve(const char* path, struct node** found, struct node** parent, const char** last,
                   size_t* last_length) {
  struct node* n = root;
  const char* p = path;
  for (;;) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* end = strchrnul(p, '/');
    const size_t length = (size_t)(end - p);
    if (length > kNameMax) return -ENAMETOOLONG;
    const char* rest = end;
    while (*rest == '/') ++rest;
    if (!S_ISDIR(n->mode)) return -ENOTDIR;
    if (parent && !*rest) {
      *parent = n;
      *last = p;
      *last_length = length;
      if (found) *found = find_child(n, p, length);
      return 0;
    }
    n = find_child(n, p, length);
    if (!n) return -ENOENT;
    p = end;
  }
  if (parent) return -EBUSY; /* the root has no parent */
  *found = n;
  return 0;
}

static int lookup(const char* path, struct node** found) {
  return resolve(path, found, NULL, NULL, NULL);
}

static struct node* of(const char* path, struct fuse_file_info* fi, int* error) {
  struct node* n = NULL;
  if (fi && fi->fh) return (struct node*)(uintptr_t)fi->fh;
  *error = path ? lookup(path, &n) : -ENOENT;
  return *error ? NULL : n;
}

static void detach(struct node* n) {
  struct node** link = &n->parent->child;
  while (*link != n) link = &(*link)->next;
  *link = n->next;
  n->parent = NULL;
  n->next = NULL;
}

static void attach(struct node* dir, struct node* n) {
  n->parent = dir;
  n->next = dir->child;
  dir->child = n;
}

static int add(const char* path, mode_t mode, struct node** made) {
  struct node *dir, *existing;
  const char* name;
  size_t length;
  int error = resolve(path, &existing, &dir, &name, &length);
  if (error) return error;
  if (existing) return -EEXIST;
  struct node* n = new_node(name, length, mode);
  if (!n) return -ENOMEM;
  attach(dir, n);
  dir->mtime = dir->ctime = now();
  *made = n;
  return 0;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  /* No .fuse_hidden files in listings; the price is that an unlinked file still open can be
   * read and written through its handle but no longer stat'ed. */
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  /* A file keeps its number while it lives, as on a disk: Windows file ids come from it, and one
   * that changed between a listing and an open would make the file another file. */
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  int error;
  struct node* n = of(path, fi, &error);
  if (!n) return error;
  memset(st, 0, sizeof *st);
  st->st_mode = n->mode;
  st->st_ino = n->ino;
  st->st_nlink = S_ISDIR(n->mode) ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = (off_t)n->size;
  st->st_blocks = (blkcnt_t)((n->size + 511) / 512);
  st->st_atim = n->atime;
  st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
  return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)flags;
  round_trip();
  int error;
  struct node* dir = of(path, fi, &error);
  if (!dir) return error;
  if (!S_ISDIR(dir->mode)) return -ENOTDIR;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  for (struct node* c = dir->child; c; c = c->next) fill(buf, c->name, NULL, 0, 0);
  return 0;
}

static int fs_opendir(const char* path, struct fuse_file_info* fi) {
  round_trip();
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  if (!S_ISDIR(n->mode)) return -ENOTDIR;
  n->open_count++;
  fi->fh = (uintptr_t)n;
  return 0;
}

static int fs_mkdir(const char* path, mode_t mode) {
  struct node* n;
  return add(path, S_IFDIR | (mode & 07777), &n);
}

static int fs_symlink(const char* target, const char* path) {
  struct node* n;
  char* data = strdup(target);
  if (!data) return -ENOMEM;
  int error = add(path, S_IFLNK | 0777, &n);
  if (error) {
    free(data);
    return error;
  }
  n->data = data;
  n->size = n->capacity = strlen(data);
  return 0;
}

static int fs_readlink(const char* path, char* buf, size_t size) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  if (!S_ISLNK(n->mode)) return -EINVAL;
  if (size == 0) return -EINVAL;
  const size_t length = n->size < size - 1 ? n->size : size - 1;
  memcpy(buf, n->data, length);
  buf[length] = '\0';
  return 0;
}

static int fs_rmdir(const char* path) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  if (!S_ISDIR(n->mode)) return -ENOTDIR;
  if (n == root) return -EBUSY;
  if (n->child) return -ENOTEMPTY;
  n->parent->mtime = n->parent->ctime = now();
  detach(n);
  n->unlinked = 1;
  if (n->open_count == 0) free_node(n);
  return 0;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  struct node* n;
  int error = add(path, S_IFREG | (mode & 07777), &n);
  if (error) return error;
  n->open_count++;
  fi->fh = (uintptr_t)n;
  return 0;
}

/* Bytes past the end are kept zero, so a file grown later reads zeros there. */
static int resize(struct node* n, size_t size) {
  if (size > n->capacity) {
    size_t capacity = n->capacity ? n->capacity : 4096;
    while (capacity < size) capacity *= 2;
    char* data = realloc(n->data, capacity);
    if (!data) return -ENOMEM;
    memset(data + n->capacity, 0, capacity - n->capacity);
    n->data = data;
    n->capacity = capacity;
  }
  if (size < n->size) memset(n->data + size, 0, n->size - size);
  n->size = size;
  n->mtime = n->ctime = now();
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  if (S_ISDIR(n->mode)) return -EISDIR;
  if ((fi->flags & O_TRUNC) && (error = resize(n, 0))) return error;
  n->open_count++;
  fi->fh = (uintptr_t)n;
  return 0;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  struct node* n = (struct node*)(uintptr_t)fi->fh;
  if (--n->open_count == 0 && n->unlinked) free_node(n);
  return 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
  return fs_release(path, fi);
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  int error;
  struct node* n = of(path, fi, &error);
  if (!n) return error;
  if ((size_t)offset >= n->size) return 0;
  if (size > n->size - (size_t)offset) size = n->size - (size_t)offset;
  memcpy(buf, n->data + offset, size);
  return (int)size;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  int error;
  struct node* n = of(path, fi, &error);
  if (!n) return error;
  const size_t end = (size_t)offset + size;
  if (end > n->size && (error = resize(n, end))) return error;
  memcpy(n->data + offset, buf, size);
  n->mtime = n->ctime = now();
  return (int)size;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  int error;
  struct node* n = of(path, fi, &error);
  if (!n) return error;
  if (S_ISDIR(n->mode)) return -EISDIR;
  return resize(n, (size_t)size);
}

static int fs_unlink(const char* path) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  if (S_ISDIR(n->mode)) return -EISDIR;
  n->parent->mtime = n->parent->ctime = now();
  detach(n);
  n->unlinked = 1;
  if (n->open_count == 0) free_node(n);
  return 0;
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
  struct node *n, *dir, *existing;
  const char* name;
  size_t length;
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  int error = lookup(from, &n);
  if (error) return error;
  if ((error = resolve(to, &existing, &dir, &name, &length))) return error;
  for (struct node* up = dir; up; up = up->parent)
    if (up == n) return -EINVAL; /* into itself */
  if (existing == n) return 0;
  if (existing) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (S_ISDIR(existing->mode) != S_ISDIR(n->mode))
      return S_ISDIR(existing->mode) ? -EISDIR : -ENOTDIR;
    if (existing->child) return -ENOTEMPTY;
  }
  char* new_name = strndup(name, length);
  if (!new_name) return -ENOMEM;
  if (existing) {
    detach(existing);
    existing->unlinked = 1;
    if (existing->open_count == 0) free_node(existing);
  }
  n->parent->mtime = n->parent->ctime = now();
  detach(n);
  free(n->name);
  n->name = new_name;
  attach(dir, n);
  dir->mtime = dir->ctime = n->ctime = now();
  return 0;
}

static void set_time(struct timespec* field, const struct timespec* given) {
  if (given->tv_nsec == UTIME_OMIT) return;
  *field = given->tv_nsec == UTIME_NOW ? now() : *given;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  int error;
  struct node* n = of(path, fi, &error);
  if (!n) return error;
  if (tv) {
    set_time(&n->atime, &tv[0]);
    set_time(&n->mtime, &tv[1]);
  } else {
    n->atime = n->mtime = now();
  }
  n->ctime = now();
  return 0;
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  int error;
  struct node* n = of(path, fi, &error);
  if (!n) return error;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  n->ctime = now();
  return 0;
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  (void)uid;
  (void)gid;
  int error;
  return of(path, fi, &error) ? 0 : error;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1 << 20;
  st->f_files = st->f_ffree = 1 << 20;
  st->f_namemax = kNameMax;
  return 0;
}

static int fs_access(const char* path, int mask) {
  (void)mask;
  struct node* n;
  return lookup(path, &n);
}

static struct xattr** find_xattr(struct node* n, const char* name) {
  struct xattr** link = &n->xattrs;
  while (*link && strcmp((*link)->name, name) != 0) link = &(*link)->next;
  return link;
}

static int fs_setxattr(const char* path, const char* name, const char* value, size_t size,
                       int flags) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  struct xattr** link = find_xattr(n, name);
  if (*link && (flags & XATTR_CREATE)) return -EEXIST;
  if (!*link && (flags & XATTR_REPLACE)) return -ENODATA;
  char* copy = malloc(size ? size : 1);
  if (!copy) return -ENOMEM;
  memcpy(copy, value, size);
  if (!*link) {
    struct xattr* x = calloc(1, sizeof *x);
    if (!x || !(x->name = strdup(name))) {
      free(x);
      free(copy);
      return -ENOMEM;
    }
    *link = x;
  }
  free((*link)->value);
  (*link)->value = copy;
  (*link)->size = size;
  n->ctime = now();
  return 0;
}

static int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  struct xattr* x = *find_xattr(n, name);
  if (!x) return -ENODATA;
  if (size == 0) return (int)x->size;
  if (size < x->size) return -ERANGE;
  memcpy(value, x->value, x->size);
  return (int)x->size;
}

static int fs_listxattr(const char* path, char* list, size_t size) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  size_t total = 0;
  for (struct xattr* x = n->xattrs; x; x = x->next) {
    const size_t length = strlen(x->name) + 1;
    if (size && total + length > size) return -ERANGE;
    if (size) memcpy(list + total, x->name, length);
    total += length;
  }
  return (int)total;
}

static int fs_removexattr(const char* path, const char* name) {
  struct node* n;
  int error = lookup(path, &n);
  if (error) return error;
  struct xattr** link = find_xattr(n, name);
  struct xattr* x = *link;
  if (!x) return -ENODATA;
  *link = x->next;
  free(x->name);
  free(x->value);
  free(x);
  return 0;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .opendir = fs_opendir,
    .releasedir = fs_releasedir,
    .mkdir = fs_mkdir,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .readlink = fs_readlink,
    .create = fs_create,
    .open = fs_open,
    .release = fs_release,
    .read = fs_read,
    .write = fs_write,
    .truncate = fs_truncate,
    .unlink = fs_unlink,
    .rename = fs_rename,
    .utimens = fs_utimens,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .statfs = fs_statfs,
    .access = fs_access,
    .setxattr = fs_setxattr,
    .getxattr = fs_getxattr,
    .listxattr = fs_listxattr,
    .removexattr = fs_removexattr,
};

int main(int argc, char* argv[]) {
  root = new_node("", 0, S_IFDIR | 0755);
  if (!root) return 1;
  const char* delay = getenv("MEMFS_DELAY_US");
  delay_us = delay ? strtol(delay, NULL, 10) : 0;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, NULL);
  sigaction(SIGUSR2, &action, NULL);
  return fuse_main(argc, argv, &operations, NULL);
}
