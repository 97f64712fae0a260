// The logging module: routing of each kind to standard error and the system log, facilities,
// fatal exits, and the signal toggles. Each case runs in a fresh child so that it starts from the
// module's initial state.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "conf_fixture.h"

using conf_test::captured_stderr;
using kitbox::testing::read_file;
using kitbox::testing::temp_dir;

namespace {

// Runs small scripts of logging calls in a child process and compares everything they wrote, and
// often the exit status, with exact text. in_fresh_child sends the child's standard error to a
// file and routes system-log lines there too, so one string shows both outputs in the order they
// were written. Scripts report a failed check by leaving with their own nonzero status, while a
// script that returns gives 0. The signal cases depend on the order of their raises, because each
// signal moves the module on from the state the last one left.
struct child_output {
  int status;
  std::string err;
};

// Runs fn in a child whose standard error (system-log lines included) goes to a file.
child_output in_fresh_child(const std::function<void()> &fn) {
  temp_dir dir;
  std::string path = dir / "err";
  int status = kitbox::testing::in_child([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 is replaced before fn runs, so that even its first message lands in the file.
    dup2(fd, STDERR_FILENO);
    log_set_system_writer(conf_test::syslog_to_stderr);
    fn();
    return 0;
  });
  // The file is read while the result is being built, before dir goes out of scope.
  return {status, read_file(path)};
}

TEST(Log, InitialStateWarningGoesToStderrAndSystemLog) {
  // No log_open has run, so the program name before the colon is empty. The debug message leaves
  // no trace, as no facility is on yet.
  child_output out = in_fresh_child([] {
    log_warning("x %d", 1);
    log_message(log_kind_call | log_kind_auth, "hidden debug");
    log_message(log_kind_error, "bad");
    log_message(log_kind_notice, "note");
  });
  EXPECT_EQ(out.err, ": x 1\nsyslog 4: x 1\n: bad\nsyslog 3: bad\n: note\nsyslog 5: note\n");
}

TEST(Log, DebugMessagesFollowTheFacilityMask) {
  child_output out = in_fresh_child([] {
    // Kind 6 is let through by the call facility. With standard error on it goes there alone, it
    // moves to the system log once standard error is off, and it vanishes when both are off or
    // when log_kind_call leaves the mask.
    log_set_facility("call", 1);
    log_message(6, "shown on stderr only");
    log_message(log_kind_parse, "other facility");
    log_to_stderr(0);
    log_message(6, "now to the system log");
    log_to_syslog(0);
    log_message(6, "nowhere");
    log_to_stderr(1);
    log_set_mask(log_kind_call, 0);
    log_message(6, "facility removed");
  });
  EXPECT_EQ(out.err, ": shown on stderr only\nsyslog 6: now to the system log\n");
}

TEST(Log, FacilitiesByName) {
  child_output out = in_fresh_child([] {
    // The name "0" is accepted without a warning and turns nothing on.
    log_set_facility("0", 1);
    if (log_is_enabled(log_kind_all_debug)) _exit(3);
    log_set_facility("verbose", 1);
    // Facility names match whatever their case, and the unknown name before this one neither stops
    // later calls nor sets a bit.
    log_set_facility("PARSE", 1);
    if (!log_is_enabled(log_kind_parse) || log_is_enabled(log_kind_general)) _exit(4);
    log_set_facility("all", 1);
    if (!log_is_enabled(log_kind_general)) _exit(5);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, ": Invalid debug facility: verbose\n\nsyslog 4: Invalid debug facility: verbose\n\n");
}

TEST(Log, FacilitiesFromConfiguration) {
  child_output out = in_fresh_child([] {
    const char text[] = "[gssd]\ndebug = call, auth\n";
    // The size leaves out the terminating null byte, which is not part of the configuration.
    conf_load_buffer(text, sizeof text - 1, "t.conf");
    // A section that does not exist leaves every facility off, while "GSSD" below finds [gssd], so
    // case is ignored here as well.
    log_facilities_from_conf("missing");
    if (log_is_enabled(log_kind_all_debug)) _exit(3);
    log_facilities_from_conf("GSSD");
    if (!log_is_enabled(log_kind_call) || !log_is_enabled(log_kind_auth) || log_is_enabled(log_kind_general))
      _exit(4);
  });
  EXPECT_EQ(out.status, 0);
}

TEST(Log, FatalEndsProcessEvenWithOutputsOff) {
  child_output out = in_fresh_child([] {
    log_to_stderr(0);
    log_to_syslog(0);
    log_fatal("gone");
  });
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "");
  // %m expands to the text of the error passed in, here EACCES, so the caller need not set errno
  // first.
  out = in_fresh_child([] { log_fatal_errno(EACCES, "boom: %m"); });
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, ": boom: Permission denied\nsyslog 3: boom: Permission denied\n");
}

// log_message itself never ends the process, whatever the kind: the plug-in carries it.
TEST(Log, FatalKindMessageReturns) {
  child_output out = in_fresh_child([] {
    log_message(log_kind_fatal, "bad %d", 7);
    // Status 5 can only come from this line, so reaching it proves that log_message returned;
    // log_fatal would have ended the child with 1.
    _exit(5);
  });
  EXPECT_EQ(out.status, 5);
  EXPECT_EQ(out.err, ": bad 7\nsyslog 3: bad 7\n");
}

TEST(Log, ProgramNamePrefixesStderrLines) {
  child_output out = in_fresh_child([] {
    log_open("prog");
    log_to_syslog(0);
    log_warning("w");
  });
  EXPECT_EQ(out.err, "prog: w\n");
}

TEST(Log, SignalsWidenAndSwitchOffDebugging) {
  child_output out = in_fresh_child([] {
    // Both signal cases call log_open before the first raise. A handler has finished by the time
    // raise returns, so each check sees its effect.
    log_open("prog");
    log_to_syslog(0);
    raise(SIGUSR1);  // bit 0 only
    if (log_is_enabled(log_kind_general)) _exit(3);
    raise(SIGUSR1);  // debugging on
    if (!log_is_enabled(log_kind_general) || log_is_enabled(log_kind_call)) _exit(4);
    raise(SIGUSR1);  // adds bit 1, announced as level 0
    if (!log_is_enabled(log_kind_call)) _exit(5);
    raise(SIGUSR1);  // adds bit 2, level 1
    raise(SIGUSR2);
    if (log_is_enabled(log_kind_all_debug)) _exit(6);
    // Of the five SIGUSR1 only the third and fourth are announced; the first, the second and this
    // one pass silently.
    raise(SIGUSR1);  // debugging on again, the mask kept
    if (!log_is_enabled(log_kind_auth)) _exit(7);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err,
            "prog: turned on logging level 0\nprog: turned on logging level 1\nprog: turned off logging\n");
}

TEST(Log, SignalAnnouncementsRespectStderrSwitch) {
  child_output out = in_fresh_child([] {
    log_open("p");
    log_to_syslog(0);
    raise(SIGUSR1);
    raise(SIGUSR1);
    log_to_stderr(0);
    // This raise would announce level 0, but both outputs are off at that moment, so only the
    // later switch-off message appears.
    raise(SIGUSR1);
    log_to_stderr(1);
    raise(SIGUSR2);
  });
  EXPECT_EQ(out.err, "p: turned off logging\n");
}

TEST(Log, LongMessagesAreNotCut) {
  // 5000 characters would be cut by any fixed buffer of 4096 bytes or fewer.
  std::string text(5000, 'y');
  std::string err = captured_stderr([&] { log_warning("%s", text.c_str()); });
  EXPECT_EQ(err, ": " + text + "\n");
}

}  // namespace
