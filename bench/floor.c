// floor: the least a sweep of aged files can do on Linux, as a yardstick for oldsweep.
//
//   floor <path> <pattern> <days> [/s] [/q] [/nodel]
//
// One getdents64 listing per folder, d_type to tell files from folders, fstatat only on names
// that match, unlinkat relative to the folder. Folders are entered relative to their parent's
// descriptor, so depth is bounded by descriptors, never by PATH_MAX. Report lines as oldsweep
// writes them, through one output buffer.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kListingSize = 64 * 1024, kOutputSize = 64 * 1024 };

static const char kTestModeTail[] = " deleted  ** TESTMODE - nothing deleted **\r\n";
static const char kDeletedTail[] = " deleted\r\n";

struct text {
  char* data;
  size_t used;
  size_t size;
};

static const char* pattern;
static long days;
static long today;
static int recurse, quiet, test_mode;

static struct text path;     // the folder being walked, ending with '/'
static struct text waiting;  // sub-folder names still to walk, each ending with '\0'
static uint64_t listing[kListingSize / sizeof(uint64_t)];
static char output[kOutputSize];
static size_t output_used;

static void fail(const char* what) {
  perror(what);
  exit(2);
}

static void append(struct text* text, const char* bytes, size_t count) {
  if (text->used + count > text->size) {
    text->size = (text->used + count) * 2;
    text->data = realloc(text->data, text->size);
    if (!text->data) fail("floor: memory");
  }
  memcpy(text->data + text->used, bytes, count);
  text->used += count;
}

static void flush(void) {
  for (size_t done = 0; done < output_used;) {
    ssize_t wrote = write(STDOUT_FILENO, output + done, output_used - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) fail("floor: output");
    done += (size_t)wrote;
  }
  output_used = 0;
}

static void emit(const char* bytes, size_t count) {
  while (count > 0) {
    if (output_used == kOutputSize) flush();
    size_t part = kOutputSize - output_used;
    if (part > count) part = count;
    memcpy(output + output_used, bytes, part);
    output_used += part;
    bytes += part;
    count -= part;
  }
}

static void report(const char* head, const char* name, const char* tail) {
  emit(head, strlen(head));
  emit(path.data, path.used);
  emit(name, strlen(name));
  emit(tail, strlen(tail));
}

static char fold(char c) {
  return c >= 'a' && c <= 'z' ? (char)(c - 0x20) : c;
}

// "*" any run, "?" one character, ASCII letters in either case.
static int matches(const char* p, const char* n) {
  const char *star = NULL, *resume = NULL;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p && (*p == '?' || fold(*p) == fold(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

// Days since 1970-01-01 (H. Hinnant's days_from_civil).
static long day_number(const struct tm* date) {
  long year = date->tm_year + 1900L - (date->tm_mon < 2);
  long era = (year >= 0 ? year : year - 399) / 400;
  long year_of_era = year - era * 400;
  long month = date->tm_mon + 1;
  long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + date->tm_mday - 1;
  long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

static int old_enough(int dir, const char* name) {
  struct stat info;
  struct tm local;
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return 0;
  if (!localtime_r(&info.st_mtime, &local)) return 0;
  return today - day_number(&local) >= days;
}

static void sweep_file(int dir, const char* name) {
  if (!old_enough(dir, name)) return;
  if (!test_mode && unlinkat(dir, name, 0) != 0) {
    if (!quiet && errno != ENOENT) report("Could not delete file ", name, "\r\n");
    return;
  }
  if (!quiet) report("File ", name, test_mode ? kTestModeTail : kDeletedTail);
}

static unsigned char type_by_lookup(int dir, const char* name) {
  struct stat info;
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(info.st_mode)) return DT_REG;
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

static int is_dot_name(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static void consider(int dir, const struct dirent64* entry) {
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN) type = type_by_lookup(dir, entry->d_name);
  if (type == DT_DIR && recurse && !is_dot_name(entry->d_name)) {
    append(&waiting, entry->d_name, strlen(entry->d_name) + 1);
  } else if (type == DT_REG && matches(pattern, entry->d_name)) {
    sweep_file(dir, entry->d_name);
  }
}

static void sweep_listing(int dir) {
  const char* bytes = (const char*)listing;
  for (;;) {
    ssize_t got = getdents64(dir, listing, sizeof listing);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const struct dirent64* entry = (const struct dirent64*)(bytes + at);
      at += entry->d_reclen;
      consider(dir, entry);
    }
  }
}

static void walk(int dir);

// `at` is an offset into `waiting`, which may move while the sub-folder is walked.
static void enter(int parent, size_t at) {
  int dir = openat(parent, waiting.data + at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) fail("floor: descend");
    return;
  }
  size_t mark = path.used;
  append(&path, waiting.data + at, strlen(waiting.data + at));
  append(&path, "/", 1);
  walk(dir);
  path.used = mark;
  close(dir);
}

// Files first, while the listing is read; the sub-folders it named afterwards.
static void walk(int dir) {
  size_t first = waiting.used;
  sweep_listing(dir);
  size_t end = waiting.used;
  for (size_t at = first; at < end; at += strlen(waiting.data + at) + 1) enter(dir, at);
  waiting.used = first;
}

static void raise_descriptor_limit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

static void read_switches(int argc, char** argv) {
  for (int i = 4; i < argc; ++i) {
    if (strcasecmp(argv[i], "/s") == 0)
      recurse = 1;
    else if (strcasecmp(argv[i], "/q") == 0)
      quiet = 1;
    else if (strcasecmp(argv[i], "/nodel") == 0)
      test_mode = 1;
  }
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    fprintf(stderr, "usage: floor <path> <pattern> <days> [/s] [/q] [/nodel]\n");
    return 1;
  }
  pattern = argv[2];
  days = strtol(argv[3], NULL, 10);
  read_switches(argc, argv);
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  today = day_number(&local);
  raise_descriptor_limit();

  append(&path, argv[1], strlen(argv[1]));
  if (path.data[path.used - 1] != '/') append(&path, "/", 1);
  if (quiet && test_mode) emit("Running in DUH-mode...\r\n", 24);
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    walk(dir);
    close(dir);
  }
  flush();
  return 0;
}
