// Throughput of the quoting engine on file names of mixed content, in the locale taken from the
// environment (as the utilities do at start-up).
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kitbox/quote.h"

namespace {

// Plain names dominate real workloads; the rest exercise every kind of special handling.
std::vector<std::string> mixed_file_names() {
  // Each shape holds exactly one %, the place where a number goes. A shape without it would make
  // find return npos and replace throw std::out_of_range while the names are being built, before
  // main starts.
  const std::vector<std::string> shapes = {
      "src/lib/module_%.cpp",
      "build/obj/x86_64/file-%.o",
      "README%.md",
      "My Documents/report %.pdf",
      "it's %",
      "notes\n%.txt",
      "tab\tseparated\t%",
      "ctl\001\002%",
      "caf\xC3\xA9-%.txt",
      "\xE6\x97\xA5\xE6\x9C\xAC-%",
      "bad\xFF\xFE%",
      "dir/#%~",
      "$HOME/%*?.log",
      "back\\slash%",
      "/usr/share/locale/%/LC_MESSAGES",
      "a:b:%",
  };
  std::vector<std::string> names;
  for (int copy = 0; copy < 8; ++copy)
    for (std::string name : shapes) {
      const std::size_t at = name.find('%');
      // The numbers run 0, 37, 74 up to 259, so the 8 copies of the 16 shapes give 128 distinct
      // names with one to three digits each.
      name.replace(at, 1, std::to_string(copy * 37));
      names.push_back(name);
    }
  return names;
}

const std::vector<std::string> names = mixed_file_names();

std::size_t total_bytes() {
  std::size_t total = 0;
  for (const std::string &name : names) total += name.size();
  return total;
}

// The function under test is a template argument, so one loop serves each slot. One iteration
// quotes the whole list, which is why the byte count is iterations times total_bytes().
template <char *(*quote)(const char *)>
void quote_names(benchmark::State &state) {
  for (auto _ : state)
    for (const std::string &name : names) benchmark::DoNotOptimize(quote(name.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

void quote_file_slot(benchmark::State &state) { quote_names<quote_file>(state); }
void quote_locale_slot(benchmark::State &state) { quote_names<quote_locale>(state); }
void quote_file_colon_slot(benchmark::State &state) { quote_names<quote_file_colon>(state); }

void engine_measure_only(benchmark::State &state) {
  // With a null buffer of size 0 there is nowhere to store output, so this leaves out the cost of
  // writing the quoted text.
  for (auto _ : state)
    for (const std::string &name : names)
      benchmark::DoNotOptimize(quote_into_buffer(nullptr, 0, name.data(), name.size(), shell_escape_quoted, 0,
                                                 nullptr, nullptr, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

BENCHMARK(quote_file_slot);
BENCHMARK(quote_locale_slot);
BENCHMARK(quote_file_colon_slot);
BENCHMARK(engine_measure_only);

}  // namespace

int main(int argc, char **argv) {
  // A C or C++ program starts in the "C" locale, so this has to come before the benchmarks run for
  // the environment's locale to apply.
  setlocale(LC_ALL, "");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
