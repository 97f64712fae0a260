// Copy throughput of the installer's copy engine against the practical limit, a bare loop around the same
// kernel copy call, on a 1 GiB file; and a 1 GiB sparse file holding 16 MiB of data, for the
// time and the blocks the copy allocates. Usage: install-copy-benchmark WORK-DIRECTORY [RUNS].
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install/copy.h"
#include "bench/summary_line.h"

namespace {

constexpr off_t MiB = 1 << 20;
constexpr off_t GiB = 1 << 30;

[[noreturn]] void die(const char *what, const std::string &name) {
  fprintf(stderr, "install-copy-benchmark: %s %s: %s\n", what, name.c_str(), strerror(errno));
  exit(1);
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Writes size bytes of non-zero data, or only the given 1 MiB chunks of a file that is
// otherwise one hole.
void make_source(const std::string &name, off_t size, off_t chunk_every) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot create", name);
  char *chunk = static_cast<char *>(malloc(MiB));
  for (off_t i = 0; i < MiB; i++) chunk[i] = static_cast<char>(i * 131 + 7) | 1;
  for (off_t at = 0; at < size; at += chunk_every)
    if (pwrite(fd, chunk, MiB, at) != MiB) die("cannot write", name);
  if (ftruncate(fd, size) != 0 || fsync(fd) != 0) die("cannot finish", name);
  close(fd);
  free(chunk);
}

// The limit: nothing but copy_file_range from start to end.
void bare_kernel_copy(const std::string &src, const std::string &dst) {
  int in = open(src.c_str(), O_RDONLY);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (in < 0 || out < 0) die("cannot open", dst);
  for (;;) {
    ssize_t copied = copy_file_range(in, nullptr, out, nullptr, 0x7fffffffc0000000, 0);
    if (copied < 0) die("copy_file_range to", dst);
    if (copied == 0) break;
  }
  close(in);
  close(out);
}

void installer_copy(const std::string &src, const std::string &dst) {
  const copy_options options = install_copy_defaults();
  if (!copy_one(src.c_str(), {AT_FDCWD, dst.c_str(), dst.c_str()}, &options)) exit(1);
}

// Seconds of one copy, starting with the destination gone and nothing dirty in the cache.
double timed(void (*copy)(const std::string &, const std::string &), const std::string &src,
             const std::string &dst) {
  unlink(dst.c_str());
  sync();
  double start = now();
  copy(src, dst);
  return now() - start;
}

double best(const std::vector<double> &samples) { return *std::min_element(samples.begin(), samples.end()); }

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::size_t middle = samples.size() / 2;
  return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

struct stat status_of(const std::string &name) {
  struct stat status;
  if (stat(name.c_str(), &status) != 0) die("cannot stat", name);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s WORK-DIRECTORY [RUNS]\n", argv[0]);
    return 2;
  }
  std::string work = argv[1];
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 6;
  std::string src = work + "/source", dst = work + "/copy";

  make_source(src, GiB, MiB);
  std::vector<double> limit, copy;
  for (int i = 0; i < runs; i++) {  // interleaved, in both orders, so that drifts hit both alike
    if (i % 2 == 0) {
      limit.push_back(timed(bare_kernel_copy, src, dst));
      copy.push_back(timed(installer_copy, src, dst));
    } else {
      copy.push_back(timed(installer_copy, src, dst));
      limit.push_back(timed(bare_kernel_copy, src, dst));
    }
  }
  if (status_of(dst).st_size != GiB) die("wrong size of", dst);
  printf("1 GiB file, %d runs each (best, median):\n", runs);
  printf("  copy_file_range loop (limit)  %8.1f ms %8.1f ms  %6.2f GiB/s\n", best(limit) * 1e3,
         median(limit) * 1e3, 1 / best(limit));
  printf("  installer copy                %8.1f ms %8.1f ms  %6.2f GiB/s\n", best(copy) * 1e3,
         median(copy) * 1e3, 1 / best(copy));
  printf("  ratio installer / limit       %8.3f    %8.3f     (target <= 1.05)\n", best(copy) / best(limit),
         median(copy) / median(limit));
  // The best runs are the ones least disturbed by the rest of the machine.
  double copy_ratio = best(copy) / best(limit);
  kitbox::bench::print_target("copy of a 1 GiB file against a bare copy_file_range loop",
                              kitbox::bench::figure_text("%.3fx", copy_ratio), "at most 1.05x",
                              copy_ratio <= 1.05);
  unlink(dst.c_str());
  unlink(src.c_str());

  make_source(src, GiB, 64 * MiB);  // 16 chunks of 1 MiB
  std::vector<double> sparse;
  for (int i = 0; i < runs; i++) sparse.push_back(timed(installer_copy, src, dst));
  struct stat from = status_of(src), to = status_of(dst);
  if (to.st_size != from.st_size) die("wrong size of", dst);
  printf("1 GiB sparse file with 16 MiB of data, %d runs (best, median):\n", runs);
  printf("  installer copy                %8.1f ms %8.1f ms\n", best(sparse) * 1e3, median(sparse) * 1e3);
  printf("  allocated: source %lld KiB, copy %lld KiB\n", static_cast<long long>(from.st_blocks) / 2,
         static_cast<long long>(to.st_blocks) / 2);
  double blocks_ratio = static_cast<double>(to.st_blocks) / static_cast<double>(from.st_blocks);
  printf("  ratio copy / source blocks    %8.3f   (target <= 1)\n", blocks_ratio);
  kitbox::bench::print_target("blocks of a copied sparse 1 GiB file against the source's",
                              kitbox::bench::figure_text("%.3fx", blocks_ratio), "at most 1x",
                              blocks_ratio <= 1);
  unlink(dst.c_str());
  unlink(src.c_str());
  return 0;
}
