// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * /init of the virtual machine that exercises 842.ko in a real kernel. It is
 * the only program in the guest: it mounts the kernel's file systems, loads
 * the modules through the system calls, puts zswap on the 842 compressor,
 * swaps pages through it and checks every word read back, then unloads what
 * it loaded, prints one line per check and a last line "N passed, N failed",
 * and powers off.
 *
 * /check.conf, written by the host, names the platform modules in load order
 * ("module FILE") and zswap parameters to set before it is enabled
 * ("zswap NAME VALUE"). With the argument "probe" it only says that it runs
 * and powers off; with "sig-enforce" (the kernel enforcing module signatures,
 * the modules signed with a key it does not trust) it checks that each of
 * them is refused, and that zswap does not take 842.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#define SWAP_DEVICE "/dev/vda"
#define ZSWAP_PARAMS "/sys/module/zswap/parameters/"
#define ZSWAP_DEBUGFS "/sys/kernel/debug/zswap/"
#define PAGE_WORDS (4096 / sizeof(uint64_t))

static unsigned int passed, failed;

static void check(bool ok, const char *format, ...) {
  va_list args;

  va_start(args, format);
  printf("%s: ", ok ? "pass" : "FAIL");
  vprintf(format, args);
  putchar('\n');
  fflush(stdout);
  va_end(args);
  if (ok)
    passed++;
  else
    failed++;
}

static void info(const char *format, ...) {
  va_list args;

  va_start(args, format);
  printf("info: ");
  vprintf(format, args);
  putchar('\n');
  fflush(stdout);
  va_end(args);
}

static __attribute__((noreturn)) void power_off(void) {
  sync();
  reboot(RB_POWER_OFF);
  _exit(1); /* only reached if the kernel refused; init's exit panics, and qemu quits */
}

/* Loads a module file with its parameters; 0 or the errno. */
static int load_module(const char *file, const char *params) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  int err = 0;

  if (fd < 0) return errno;
  if (syscall(SYS_finit_module, fd, params, 0) != 0) err = errno;
  close(fd);
  return err;
}

/* Unloads a module without waiting; 0 or the errno. */
static int unload_module(const char *name) {
  return syscall(SYS_delete_module, name, O_NONBLOCK) == 0 ? 0 : errno;
}

/* Reads a whole small file into buf, without its trailing newline; 0 or the errno. */
static int read_text(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t len;
  size_t total = 0;

  if (fd < 0) return errno;
  while (total + 1 < size && (len = read(fd, buf + total, size - 1 - total)) > 0) total += len;
  close(fd);
  buf[total] = '\0';
  while (total > 0 && buf[total - 1] == '\n') buf[--total] = '\0';
  return 0;
}

static int write_text(const char *path, const char *text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  int err = 0;

  if (fd < 0) return errno;
  if (write(fd, text, strlen(text)) < 0) err = errno;
  close(fd);
  return err;
}

/* A counter file of debugfs or sysfs; -1 when it cannot be read. */
static long long read_counter(const char *path) {
  char buf[64];

  return read_text(path, buf, sizeof(buf)) == 0 ? atoll(buf) : -1;
}

/* The number after a key in a table of /proc ("zswpout 12", "MemTotal: 12 kB"); -1 when absent. */
static long long proc_table_value(const char *file, const char *name) {
  FILE *f = fopen(file, "re");
  char line[256], key[64];
  long long value, found = -1;
  size_t len;

  if (!f) return -1;
  while (fgets(line, sizeof(line), f)) {
    if (sscanf(line, "%63s %lld", key, &value) != 2) continue;
    len = strlen(key);
    if (key[len - 1] == ':') key[len - 1] = '\0';
    if (strcmp(key, name) == 0) found = value;
  }
  fclose(f);
  return found;
}

static int set_zswap(const char *param, const char *value) {
  char path[128];

  snprintf(path, sizeof(path), ZSWAP_PARAMS "%s", param);
  return write_text(path, value);
}

static bool zswap_compressor_is(const char *name) {
  char value[64];

  return read_text(ZSWAP_PARAMS "compressor", value, sizeof(value)) == 0 && strcmp(value, name) == 0;
}

/* Whether the record has the field with exactly this value ("name : 842"). */
static bool record_has(const char *record, const char *field, const char *value) {
  size_t field_len = strlen(field), value_len = strlen(value);
  const char *line, *next, *at;

  for (line = record; line && *line; line = next ? next + 1 : NULL) {
    next = strchr(line, '\n');
    at = line + field_len;
    if (strncmp(line, field, field_len) == 0 && (*at == ' ' || *at == ':')) {
      at += strspn(at, " ");
      if (*at == ':') {
        at += 1 + strspn(at + 1, " ");
        return strncmp(at, value, value_len) == 0 && at[value_len] == '\n';
      }
    }
  }
  return false;
}

/*
 * The /proc/crypto record of driver 842-scomp, as one string of its lines; false when there is
 * none. The registration's self-test leaves a record of its own, typed larval, for a while.
 */
static bool crypto_record(char *record, size_t size) {
  FILE *f = fopen("/proc/crypto", "re");
  char line[256];
  bool found = false, more = f != NULL;

  while (!found && more) {
    record[0] = '\0';
    while ((more = fgets(line, sizeof(line), f) != NULL) && line[0] != '\n')
      strncat(record, line, size - strlen(record) - 1);
    found = record_has(record, "driver", "842-scomp") && !record_has(record, "type", "larval");
  }
  if (f) fclose(f);
  return found;
}

/* The record with its lines joined by ';', for one line of output. */
static char *one_line(char *record) {
  size_t len = strlen(record);
  char *at;

  if (len > 0 && record[len - 1] == '\n') record[len - 1] = '\0';
  for (at = record; (at = strchr(at, '\n')); at++) *at = ';';
  return record;
}

/* The kernel log line that mentions needle, copied to line; false when none does. */
static bool kernel_log_line(const char *needle, char *line, size_t size) {
  int len = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, NULL, 0);
  char *log, *at, *end;
  bool found = false;

  if (len <= 0 || !(log = malloc(len + 1))) return false;
  len = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, log, len);
  if (len > 0) {
    log[len] = '\0';
    at = strstr(log, needle);
    if (at) {
      while (at > log && at[-1] != '\n') at--;
      end = strchr(at, '\n');
      snprintf(line, size, "%.*s", end ? (int)(end - at) : (int)strlen(at), at);
      found = true;
    }
  }
  free(log);
  return found;
}

static uint64_t pattern_word(size_t page, size_t word) {
  /* Eight distinct words per page: compressible, never one value repeated. */
  return page * 0x9e3779b97f4a7c15ull + (word & 7);
}

/* Fills more memory than the machine has and compares every word; the pages that differ. */
static size_t fill_and_verify(size_t pages, long long *stored_pages) {
  uint64_t *mem =
      mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  size_t page, word, bad = 0;

  if (mem == MAP_FAILED) {
    info("mmap of %zu pages: %s", pages, strerror(errno));
    return pages;
  }
  for (page = 0; page < pages; page++)
    for (word = 0; word < PAGE_WORDS; word++) mem[page * PAGE_WORDS + word] = pattern_word(page, word);
  *stored_pages = read_counter(ZSWAP_DEBUGFS "stored_pages");
  /*
   * Newest first: the pages still in memory are read before the swapped ones come back,
   * which then push out pages already checked rather than the next ones to check.
   */
  for (page = pages; page-- > 0;)
    for (word = 0; word < PAGE_WORDS; word++)
      if (mem[page * PAGE_WORDS + word] != pattern_word(page, word)) {
        bad++;
        break;
      }
  munmap(mem, pages * 4096);
  return bad;
}

static void mount_or_say(const char *source, const char *target, const char *type) {
  if (mount(source, target, type, 0, NULL) != 0) info("mount %s on %s: %s", type, target, strerror(errno));
}

/* Loads the platform modules and applies the zswap settings that /check.conf names. */
static bool apply_conf(void) {
  FILE *f = fopen("/check.conf", "re");
  char kind[16], name[128], value[64];
  bool ok = true;
  int err;

  if (!f) {
    info("/check.conf: %s", strerror(errno));
    return false;
  }
  while (fscanf(f, "%15s %127s", kind, name) == 2) {
    if (strcmp(kind, "module") == 0) {
      err = load_module(name, "");
    } else if (strcmp(kind, "zswap") == 0 && fscanf(f, "%63s", value) == 1) {
      err = set_zswap(name, value);
    } else {
      err = EINVAL;
    }
    if (err) {
      info("%s %s: %s", kind, name, strerror(err));
      ok = false;
    }
  }
  fclose(f);
  return ok;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};

  nanosleep(&t, NULL);
}

/* The disk's device node appears once the driver has probed it; 0 or the errno. */
static int wait_for(const char *path) {
  int tries = 0;

  while (access(path, F_OK) != 0 && ++tries < 100) sleep_ms(100);
  return access(path, F_OK) == 0 ? 0 : errno;
}

/* The zswap pool lets go of the compressor some time after it is replaced. */
static int unload_when_released(const char *name) {
  int err, tries = 0;

  while ((err = unload_module(name)) == EWOULDBLOCK && ++tries < 100) sleep_ms(100);
  return err;
}

/* What a user sees under Secure Boot before DKMS's key is enrolled. */
static void run_refusal_checks(void) {
  static const char *const files[] = {"/842_compress.ko", "/842_decompress.ko", "/842.ko"};
  static const char refusal[] = "Loading of module with unavailable key is rejected";
  char line[256];
  size_t i;
  int err;

  check(apply_conf(), "platform modules load");
  for (i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
    err = load_module(files[i], "");
    check(err == EKEYREJECTED, "loading %s is refused: %s", files[i] + 1, err ? strerror(err) : "it loaded");
  }
  check(kernel_log_line(refusal, line, sizeof(line)), "the kernel log says \"%s\"", refusal);
  /* zswap takes the name as it is and falls back once it is enabled and finds no such algorithm. */
  err = set_zswap("compressor", "842");
  if (!err) err = set_zswap("enabled", "Y");
  read_text(ZSWAP_PARAMS "compressor", line, sizeof(line));
  check(!err && strcmp(line, "842") != 0, "zswap enabled falls back from 842 to %s%s%s", line,
        err ? ": " : "", err ? strerror(err) : "");
  if (kernel_log_line("842 not available", line, sizeof(line))) info("kernel log: %s", line);
}

static void run_checks(void) {
  char record[1024], line[256];
  long long stored = -1, compressed, decompressed, pages_out, pages_in, written_back;
  long long ram_kib;
  bool registered, ok;
  size_t pages, bad;
  int err;

  check(apply_conf(), "platform modules load");

  err = load_module("/842_compress.ko", "template_counts=1");
  if (!err) err = load_module("/842_decompress.ko", "template_counts=1");
  check(!err, "842_compress and 842_decompress load with template_counts=1%s%s", err ? ": " : "",
        err ? strerror(err) : "");

  err = load_module("/842.ko", "");
  check(!err, "842 loads%s%s", err ? ": " : "", err ? strerror(err) : "");

  registered = crypto_record(record, sizeof(record));
  ok = registered && record_has(record, "name", "842") && record_has(record, "module", "842") &&
       record_has(record, "priority", "100") && record_has(record, "type", "scomp");
  check(ok, "/proc/crypto: name 842, driver 842-scomp, module 842, priority 100, type scomp");
  if (registered && !ok) info("/proc/crypto record: %s", one_line(record));
  if (kernel_log_line("(842-scomp)", line, sizeof(line))) info("kernel log: %s", line);

  err = load_module("/842.ko", "");
  check(err == EEXIST, "a second load of 842 fails with EEXIST (got %s)", err ? strerror(err) : "success");

  err = wait_for(SWAP_DEVICE);
  if (!err) err = swapon(SWAP_DEVICE, 0) == 0 ? 0 : errno;
  check(!err, "swap on %s%s%s", SWAP_DEVICE, err ? ": " : "", err ? strerror(err) : "");

  err = set_zswap("compressor", "842");
  if (!err) err = set_zswap("enabled", "Y");
  check(!err && zswap_compressor_is("842"), "zswap enabled with compressor 842%s%s", err ? ": " : "",
        err ? strerror(err) : "");

  ram_kib = proc_table_value("/proc/meminfo", "MemTotal");
  pages = (size_t)(ram_kib + ram_kib / 4) / 4;
  bad = fill_and_verify(pages, &stored);
  check(bad == 0, "%zu MiB written and read back (RAM %lld MiB): %zu pages differ", pages / 256,
        ram_kib / 1024, bad);

  compressed = read_counter("/sys/kernel/debug/842_compress/template_end");
  decompressed = read_counter("/sys/kernel/debug/842_decompress/template_end");
  pages_out = proc_table_value("/proc/vmstat", "zswpout");
  pages_in = proc_table_value("/proc/vmstat", "zswpin");
  written_back = read_counter(ZSWAP_DEBUGFS "written_back_pages");
  check(stored > 0, "zswap stored %lld pages", stored);
  check(compressed > 0 && compressed == pages_out,
        "842_compress compressed %lld pages, zswap stored out %lld", compressed, pages_out);
  check(decompressed > 0 && decompressed == pages_in + written_back,
        "842_decompress decompressed %lld pages, zswap loaded %lld and wrote back %lld", decompressed,
        pages_in, written_back);

  err = unload_module("842");
  check(err == EWOULDBLOCK, "unloading 842 is refused while zswap uses it (got %s)",
        err ? strerror(err) : "success");

  err = swapoff(SWAP_DEVICE) == 0 ? 0 : errno;
  check(!err, "swap off%s%s", err ? ": " : "", err ? strerror(err) : "");

  err = set_zswap("compressor", "lzo");
  if (!err) err = unload_when_released("842");
  check(!err, "842 unloads once zswap compresses with lzo%s%s", err ? ": " : "", err ? strerror(err) : "");
  check(!crypto_record(record, sizeof(record)), "/proc/crypto lists no 842-scomp");

  err = unload_module("842_decompress");
  if (!err) err = unload_module("842_compress");
  check(!err, "842_decompress and 842_compress unload%s%s", err ? ": " : "", err ? strerror(err) : "");
}

int main(int argc, char **argv) {
  struct utsname uts;
  int console;

  mount_or_say("devtmpfs", "/dev", "devtmpfs");
  console = open("/dev/console", O_RDWR | O_CLOEXEC);
  if (console >= 0) {
    dup2(console, 0);
    dup2(console, 1);
    dup2(console, 2);
  }
  /* The program's own pages stay in memory while it pushes the rest out. */
  mlockall(MCL_CURRENT);
  uname(&uts);
  printf("guest: %s up\n", uts.release);
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "probe") == 0) power_off();

  mount_or_say("proc", "/proc", "proc");
  mount_or_say("sysfs", "/sys", "sysfs");
  mount_or_say("debugfs", "/sys/kernel/debug", "debugfs");
  if (argc > 1 && strcmp(argv[1], "sig-enforce") == 0)
    run_refusal_checks();
  else
    run_checks();
  printf("%u passed, %u failed\n", passed, failed);
  fflush(stdout);
  power_off();
}
