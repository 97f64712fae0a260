// At-exit closing of the standard streams: a write failure that was never noticed becomes a
// diagnostic and the failure status instead of a silent success.
#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>
#include <unistd.h>

#include "kitbox/error.h"
#include "kitbox/i18n.h"

namespace {

// glibc's flag for "reading from the push-back area"; its stdio headers do not publish it.
constexpr int stream_in_backup = 0x100;

// Bytes read into the buffer (or pushed back) that the program has not consumed yet.
std::size_t unread_buffered_bytes(const FILE *stream) {
  if (stream->_IO_write_ptr > stream->_IO_write_base) return 0;
  std::size_t count = stream->_IO_read_end - stream->_IO_read_ptr;
  if ((stream->_flags & stream_in_backup) != 0) count += stream->_IO_save_end - stream->_IO_save_base;
  return count;
}

// False when closing failed. A stream whose descriptor was never open and that was never
// written to closes cleanly (EBADF without pending output).
bool close_standard_stream(FILE *stream) {
  const bool output_pending = __fpending(stream) != 0;
  const bool had_error = ferror(stream) != 0;
  const bool close_failed = fclose(stream) != 0;
  if (had_error || (close_failed && (output_pending || errno != EBADF))) {
    // The failure happened earlier; the close's own (successful) errno would mislead.
    if (!close_failed) errno = 0;
    return false;
  }
  return true;
}

// Leaves the shared input descriptor at the position the program actually read up to, so that
// a following process sees the unread bytes.
bool close_stdin() {
  bool ok = true;
  if (unread_buffered_bytes(stdin) > 0 && fseeko(stdin, 0, SEEK_CUR) == 0 && fflush(stdin) != 0) ok = false;
  if (!close_standard_stream(stdin)) ok = false;
  return ok;
}

void close_output_streams() {
  if (!close_standard_stream(stdout)) {
    error(0, errno, "%s", portkit_("write error"));
    _exit(failure_status);
  }
  if (!close_standard_stream(stderr)) _exit(failure_status);
}

}  // namespace

void close_streams_at_exit_with_stdin() {
  if (!close_stdin()) {
    error(0, errno, "%s", portkit_("error closing file"));
    close_output_streams();
    _exit(failure_status);
  }
  close_output_streams();
}

void close_streams_at_exit() { close_output_streams(); }
