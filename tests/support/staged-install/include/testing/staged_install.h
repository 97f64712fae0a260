// An installation of this build staged under a temporary directory, as `make install DESTDIR=...`
// makes it: every installed path is the configured one with the directory put in front.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"

namespace kitbox::testing {

// Installs the build under destdir; returns an empty text, or what went wrong.
std::string install_build_under(const std::string &destdir);

// A test suite whose tests share one staged installation, made before the first of them and
// removed after the last; a test fails at once when the installation did.
class staged_install_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staged_ = std::make_unique<temp_dir>();
    install_failure_ = install_build_under(staged_->path());
  }
  static void TearDownTestSuite() { staged_.reset(); }
  void SetUp() override { ASSERT_EQ(install_failure_, ""); }
  // Where the installed path is in the staged tree.
  static std::string staged(const std::string &installed) { return staged_->path() + installed; }
  static const std::string &staged_root() { return staged_->path(); }

 private:
  static inline std::unique_ptr<temp_dir> staged_;
  static inline std::string install_failure_;
};

}  // namespace kitbox::testing
