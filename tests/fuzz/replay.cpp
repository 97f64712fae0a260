// Replays fuzz inputs without libFuzzer: every file named on the command line, or found directly
// inside a directory named there, is passed once to the target's entry point. A crash or sanitizer
// report fails the run; an absent directory counts as empty.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
// Targets that set up process state (a locale, quiet logging) define this, as libFuzzer expects.
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int *argc, char ***argv);

static void replay_file(const std::string &path, int &count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  ++count;
}

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      replay_file(argv[i], count);
      continue;
    }
    DIR *dir = opendir(argv[i]);
    if (!dir) continue;
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      replay_file(std::string(argv[i]) + "/" + entry->d_name, count);
    }
    closedir(dir);
  }
  std::printf("replayed %d inputs\n", count);
  return 0;
}
