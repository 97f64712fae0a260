// 842.ko as the module tools see it: an x86-64 relocatable ELF object whose module information
// carries what the kernel's loader and module tools need; and the post-processing step that adds
// the loader's fields, run on small objects of its own.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using kitbox::testing::read_file;
using kitbox::testing::run_program;
using kitbox::testing::temp_dir;

using fields = std::map<std::string, std::vector<std::string>>;

// "key:   value" lines of modinfo, each key with its values in order.
fields parse_modinfo(const std::string &text) {
  fields result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    result[line.substr(0, colon)].push_back(value == std::string::npos ? "" : line.substr(value));
  }
  return result;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::string> split_commas(const std::string &text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

TEST(KernelObject, IsAnX86_64RelocatableElfObject) {
  const std::string image = read_file(KMOD_842_KO);
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::copy_n(image.data(), sizeof header, reinterpret_cast<char *>(&header));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.e_ident), SELFMAG), ELFMAG);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(header.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(header.e_type, ET_REL);
  EXPECT_EQ(header.e_machine, EM_X86_64);
}

TEST(KernelObject, ModinfoShowsEveryFieldOfTheModule) {
  if (std::string(MODINFO_PATH).empty()) GTEST_SKIP() << "modinfo (package kmod) is not installed";
  const auto result = run_program({MODINFO_PATH, KMOD_842_KO});
  ASSERT_EQ(result.status, 0) << result.err;
  auto info = parse_modinfo(result.out);
  info.erase("filename");

  // The kernel's form: every part followed by a space ("7.2.0 SMP preempt mod_unload ").
  const std::string vermagic = std::string(KERNEL_RELEASE) + " " + KERNEL_OPTIONS + " ";
  ASSERT_EQ(info["depends"].size(), 1u);
  EXPECT_EQ(sorted(split_commas(info["depends"][0])),
            (std::vector<std::string>{"842_compress", "842_decompress"}));
  info.erase("depends");
  info["alias"] = sorted(info["alias"]);
  EXPECT_EQ(info, (fields{{"name", {"842"}},
                          {"description", {"842 Software Compression Algorithm"}},
                          {"license", {"GPL"}},
                          {"alias", {"842", "842-generic", "crypto-842", "crypto-842-generic"}},
                          {"intree", {"Y"}},
                          {"retpoline", {"Y"}},
                          {"vermagic", {vermagic}}}));
}

// Runs the post-processing step on `object`; returns its status, and the .mod.c it wrote.
struct post_processing {
  int status;
  std::string mod_c;
  std::string messages;
};

post_processing post_process(const std::string &object) {
  temp_dir dir;
  const auto output = dir / "fixture.mod.c";
  const auto result = run_program({CMAKE_COMMAND_PATH, "-DOBJECT=" + object, "-DEXPORTS=" KERNEL_EXPORTS,
                                   "-DMODULE_NAME=fixture", "-DKERNEL_RELEASE=7.2.0-1-amd64",
                                   "-DKERNEL_OPTIONS=SMP preempt mod_unload modversions", "-DNM=" NM_PATH,
                                   "-DOUTPUT=" + output, "-P", MODPOST_SCRIPT});
  std::string mod_c;
  if (result.status == 0) mod_c = read_file(output);
  return {result.status, mod_c, result.out + result.err};
}

TEST(PostProcessing, DependsOnlyOnTheModulesWhoseSymbolsAreUsed) {
  const auto step = post_process(DECOMPRESS_ONLY_OBJECT);
  ASSERT_EQ(step.status, 0) << step.messages;
  EXPECT_NE(step.mod_c.find("MODULE_INFO(depends, \"842_decompress\");"), std::string::npos) << step.mod_c;
  EXPECT_NE(step.mod_c.find("MODULE_INFO(vermagic, \"7.2.0-1-amd64 SMP preempt mod_unload "
                            "modversions \");"),
            std::string::npos)
      << step.mod_c;
  // Neither entry point exists, so the module record names none.
  EXPECT_EQ(step.mod_c.find(".init ="), std::string::npos) << step.mod_c;
  EXPECT_EQ(step.mod_c.find(".exit ="), std::string::npos) << step.mod_c;
}

TEST(PostProcessing, RejectsASymbolNoKernelExports) {
  const auto step = post_process(UNKNOWN_SYMBOL_OBJECT);
  EXPECT_NE(step.status, 0);
  EXPECT_NE(step.messages.find("\"no_such_kernel_function\" [fixture.ko] undefined!"), std::string::npos)
      << step.messages;
}

}  // namespace
