// gen-tree: builds the trees the benchmark sweeps, the same tree on every run of the same day.
//
//   gen-tree wide|flat|deep|subs|edges <dir> <days> [quick|medium]
//
// File dates are local calendar days counted back from today, placed around <days>. Every
// folder is made and filled relative to its parent's descriptor, so the deep chain can go far
// past PATH_MAX.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))

struct tree_size {
  int fan_out[4];  // sub-folders per folder on each level of the wide tree
  int files_per_folder;
  int flat_files;
  int depth;        // folders in the deep chain
  int sub_folders;  // beside a few files in one folder
};

static const struct tree_size kFull = {{6, 6, 6, 8}, 100, 200000, 10000, 200000};
static const struct tree_size kMedium = {{5, 5, 5, 6}, 55, 50000, 5000, 50000};
static const struct tree_size kQuick = {{4, 4, 4, 5}, 50, 20000, 3000, 20000};

static const int kNoon = 12 * 3600;

static int days;
static struct tm today;
static uint64_t random_state = 0x6f6c647377656570u;
static int folders_made;

static void die(const char* what, const char* name) {
  fprintf(stderr, "gen-tree: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static uint64_t next_random(void) {
  uint64_t z = (random_state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

static int random_below(int bound) {
  return (int)(next_random() % (uint64_t)bound);
}

// The moment `seconds` into the local day `age` days before today.
static time_t moment(int age, int seconds) {
  struct tm local = {0};
  local.tm_year = today.tm_year;
  local.tm_mon = today.tm_mon;
  local.tm_mday = today.tm_mday - age;
  local.tm_sec = seconds;
  local.tm_isdst = -1;
  return mktime(&local);
}

static void make_file(int dir, const char* name, time_t written) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("create", name);
  const struct timespec times[2] = {{written, 0}, {written, 0}};
  if (futimens(fd, times) != 0) die("date", name);
  close(fd);
}

static int make_folder(int parent, const char* name) {
  if (mkdirat(parent, name, 0755) != 0) die("mkdir", name);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("open", name);
  ++folders_made;
  return fd;
}

static void make_link(int dir, const char* name, const char* target) {
  if (symlinkat(target, dir, name) != 0) die("link", name);
}

static void make_fifo(int dir, const char* name) {
  if (mkfifoat(dir, name, 0644) != 0) die("fifo", name);
}

// Most files lie far on either side of the threshold; one in five sits on the day before it,
// on it, or on the day after. Times stay two hours clear of midnight, out of reach of a DST shift.
static int random_age(void) {
  int draw = random_below(100);
  if (draw < 20) return days - 1 + random_below(3);
  if (draw < 60) return days + 2 + random_below(3000);
  return random_below(days - 1);
}

static int random_second(void) {
  return 2 * 3600 + random_below(20 * 3600);
}

static void fill_folder(int dir, int count) {
  static const char* const stems[] = {"Report",  "app",     "ERROR", "trace_",
                                      "Server-", "nightly", "Db",    "x"};
  static const char* const matching[] = {".log", ".LOG", ".Log", ".lOg"};
  static const char* const others[] = {".txt",  ".TXT", ".logs", ".log.gz", ".lo",
                                       ".LOG1", "",     ".Log~", "_log",    ".cfg"};
  char name[64];
  for (int i = 0; i < count; ++i) {
    const char* stem = stems[random_below(COUNT(stems))];
    const char* suffix = random_below(100) < 40 ? matching[random_below(COUNT(matching))]
                                                : others[random_below(COUNT(others))];
    snprintf(name, sizeof name, "%s%06d%s", stem, i, suffix);
    make_file(dir, name, moment(random_age(), random_second()));
  }
}

// Old files named like the pattern that a sweep must take, and entries named like it that it
// must leave: links to a file and to folders (two of them loops), a dangling link and a FIFO.
static void add_traps(int dir) {
  make_file(dir, "anchor.log", moment(days + 50, kNoon));
  make_file(dir, ".log", moment(days + 7, kNoon));
  make_link(dir, "old-link.LOG", "anchor.log");
  make_link(dir, "self.log", ".");
  make_link(dir, "up", "..");
  make_link(dir, "gone.Log", "missing.log");
  make_fifo(dir, "queue.log");
}

// Level 0 is the root; folders on level 4 have no sub-folders.
static void build_wide(int dir, int level, const struct tree_size* size) {
  static const char* const prefixes[] = {"Sub", "batch", "Arch"};
  static const char* const suffixes[] = {"", "", ".LOG"};
  fill_folder(dir, size->files_per_folder);
  if (folders_made % 100 == 0) add_traps(dir);
  if (level == 4) return;
  char name[32];
  for (int i = 0; i < size->fan_out[level]; ++i) {
    snprintf(name, sizeof name, "%s%02d%s", prefixes[i % 3], i, suffixes[i % 3]);
    int child = make_folder(dir, name);
    build_wide(child, level + 1, size);
    close(child);
  }
}

static void build_flat(int dir, const struct tree_size* size) {
  fill_folder(dir, size->flat_files);
  add_traps(dir);
}

// Three levels in ten hold an old Trace.LOG (on the threshold day, the day past it, far older),
// one the day before the threshold; the deepest folder holds an old one too.
static int chain_age(int level, int depth) {
  if (level == depth) return days + 400;
  switch (level % 10) {
    case 3:
      return days - 1;
    case 4:
      return days;
    case 5:
      return days + 1;
    case 9:
      return days + 400;
    default:
      return 1;
  }
}

static void build_deep(int dir, const struct tree_size* size) {
  for (int level = 0;; ++level) {
    make_file(dir, "notes.txt", moment(days + 100, kNoon));
    make_file(dir, "Trace.LOG", moment(chain_age(level, size->depth), kNoon));
    make_file(dir, "keep.log", moment(1, kNoon));
    if (level % 1000 == 0) add_traps(dir);
    if (level == size->depth) break;
    int child = make_folder(dir, "d");
    close(dir);
    dir = child;
  }
  close(dir);
}

// One folder of many sub-folders with long names, and a few files among them: a walk that kept
// the names of the sub-folders it meets after the first file would grow with their number.
static void build_subs(int dir, const struct tree_size* size) {
  char name[256];
  fill_folder(dir, 20);
  for (int i = 0; i < size->sub_folders; ++i) {
    snprintf(name, sizeof name, "%06d-%0200d", i, 0);
    close(make_folder(dir, name));
  }
}

// Files on the days around the threshold, at the first and last second of the day and at noon.
static void build_edges(int dir) {
  static const int seconds[] = {1, kNoon, 86399};
  char name[48];
  for (int age = days - 1; age <= days + 1; ++age) {
    for (int i = 0; i < COUNT(seconds); ++i) {
      snprintf(name, sizeof name, "age%d-%05d.log", age, seconds[i]);
      make_file(dir, name, moment(age, seconds[i]));
    }
  }
}

static void usage(void) {
  fprintf(stderr, "usage: gen-tree wide|flat|deep|subs|edges <dir> <days> [quick|medium]\n");
  exit(2);
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) usage();
  const char* shape = argv[1];
  const char* root = argv[2];
  days = atoi(argv[3]);
  if (days < 2) usage();
  const struct tree_size* size = &kFull;
  if (argc == 5 && strcmp(argv[4], "quick") == 0) size = &kQuick;
  if (argc == 5 && strcmp(argv[4], "medium") == 0) size = &kMedium;

  time_t now = time(NULL);
  localtime_r(&now, &today);
  if (mkdir(root, 0755) != 0) die("mkdir", root);
  int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) die("open", root);

  if (strcmp(shape, "wide") == 0) {
    build_wide(dir, 0, size);
  } else if (strcmp(shape, "flat") == 0) {
    build_flat(dir, size);
  } else if (strcmp(shape, "deep") == 0) {
    build_deep(dir, size);
    return 0;
  } else if (strcmp(shape, "subs") == 0) {
    build_subs(dir, size);
  } else if (strcmp(shape, "edges") == 0) {
    build_edges(dir);
  } else {
    usage();
  }
  close(dir);
  return 0;
}
