// Child processes with captured output for the copy and backup tests.
#include "copy-test-support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace install_copy_test {
namespace {

// Takes over the stream and closes it, which also deletes a tmpfile(). The rewind is needed
// because the child wrote through a shared file offset.
std::string slurp(FILE *file) {
  std::string text;
  rewind(file);
  char chunk[4096];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
    text.append(chunk, got);
  fclose(file);
  return text;
}

}  // namespace

// Runs fn in a forked child, so its changes to memory are lost; only output and the low eight bits
// of its result come back.
captured run_captured(const std::function<int()> &fn, const child_setup &setup) {
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile: " << strerror(errno);
    return {};
  }
  // Text still buffered here would otherwise be inherited and printed again by the child.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    // The directory is entered before privileges are dropped. Statuses 126 and 125 mark failed
    // setup.
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0)
      _exit(126);
    if (setup.as_nobody && !kitbox::testing::drop_to_nobody())
      _exit(125);
    int result = fn();
    // _exit() does not flush stdio buffers.
    fflush(stdout);
    fflush(stderr);
    _exit(result);
  }
  captured result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else {
    result.signal = WTERMSIG(status);
  }
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

// The forked child keeps the test binary's name, so its messages start with it.
std::string diagnostic(const std::string &message) {
  return std::string(program_invocation_short_name) + ": " + message + "\n";
}

// Fields not set below start as zero or false.
copy_options installer_options() {
  copy_options options{};
  options.backup_type = no_backups;
  options.dereference = DEREF_ALWAYS;
  options.sparse_mode = SPARSE_AUTO;
  options.mode = 0600;
  options.unlink_dest_before_opening = true;
  options.unlink_dest_after_failed_open = true;
  options.install_mode = true;
  options.chown_privileges = options.owner_privileges = geteuid() == 0;
  options.data_copy_required = true;
  options.set_mode = true;
  options.reflink_mode = REFLINK_AUTO;
  return options;
}

// Describes a symbolic link itself. A failure is recorded and yields a zeroed struct.
struct stat status_of(const std::string &path) {
  struct stat status{};
  if (lstat(path.c_str(), &status) != 0)
    ADD_FAILURE() << "lstat " << path << ": " << strerror(errno);
  return status;
}

}  // namespace install_copy_test
