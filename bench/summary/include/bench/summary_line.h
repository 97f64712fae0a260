// The lines that make bench gathers into its summary table: one per target, with its verdict, and
// one per figure that has no target. A name says what is measured, a figure is the value with its
// unit, a target the bound it is held to.
#pragma once

#include <cstdio>
#include <string>

namespace kitbox::bench {

// A figure in printf's terms, e.g. figure_text("%.2fx", ratio).
template <class... Values>
std::string figure_text(const char *format, Values... values) {
  std::string text(std::snprintf(nullptr, 0, format, values...), '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

inline void print_target(const std::string &name, const std::string &figure, const std::string &target,
                         bool met) {
  std::printf("target: %s | %s | %s | %s\n", name.c_str(), figure.c_str(), target.c_str(),
              met ? "met" : "missed");
}

// A target this run could not measure; why takes the figure's place.
inline void print_unmeasured_target(const std::string &name, const std::string &why,
                                    const std::string &target) {
  std::printf("target: %s | %s | %s | not measured\n", name.c_str(), why.c_str(), target.c_str());
}

inline void print_figure(const std::string &name, const std::string &figure) {
  std::printf("figure: %s | %s\n", name.c_str(), figure.c_str());
}

}  // namespace kitbox::bench
