// Filling a new regular file: clone, kernel copy, then read and write, keeping holes found by
// SEEK_DATA/SEEK_HOLE or by runs of zero bytes.
#include "install/copy_regular.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kitbox/error.h"
#include "kitbox/i18n.h"
#include "kitbox/quote.h"

namespace {

constexpr std::size_t preferred_io_size = 262144;
constexpr std::size_t largest_read_write = 0x7ff00000;
constexpr std::size_t hole_block_size = 512;
// The largest request copy_file_range takes in one call, kept aligned to 1 GiB.
constexpr std::size_t largest_copy_request = 0x7fffffffc0000000;
constexpr off_t no_byte_limit = INT64_MAX;

// What the data copy of the current file used, for the --debug line.
enum debug_state {
  debug_unknown,
  debug_no,
  debug_yes,
  debug_external,
  debug_external_internal,
  debug_avoided,
  debug_unsupported
};

// One record for the whole process: copy_regular resets it at its start and prints it at its end,
// so two copies must not run at the same time.
struct {
  debug_state offload;
  debug_state reflink;
  debug_state sparse_detection;
} copy_debug;

const char *offload_word(debug_state state) {
  switch (state) {
    case debug_unknown:
      return "unknown";
    case debug_no:
      return "no";
    case debug_yes:
      return "yes";
    case debug_avoided:
      return "avoided";
    default:
      return "unsupported";
  }
}

const char *sparse_word(debug_state state) {
  switch (state) {
    case debug_no:
      return "no";
    case debug_yes:
      return "zeros";
    case debug_external:
      return "SEEK_HOLE";
    case debug_external_internal:
      return "SEEK_HOLE + zeros";
    default:
      return "unknown";
  }
}

void reset_copy_debug(const copy_options *options) {
  copy_debug.offload = debug_unknown;
  copy_debug.reflink = options->reflink_mode == REFLINK_NEVER ? debug_no : debug_unknown;
  copy_debug.sparse_detection = debug_unknown;
}

void print_copy_debug(const copy_options *options) {
  if (options->debug)
    printf("copy offload: %s, reflink: %s, sparse detection: %s\n", offload_word(copy_debug.offload),
           offload_word(copy_debug.reflink), sparse_word(copy_debug.sparse_detection));
}

// Result of scan_source: plain has no holes worth looking for, zeros leaves them to copy_data's
// block test, extents lets copy_extents ask the file system. Under SPARSE_AUTO plain also means
// that no holes are made.
enum class scan_kind { plain, zeros, extents };

// The copy buffer, allocated on first use. Its memory is kept for the next file rather than
// freed: a buffer this large would otherwise be mapped and unmapped again for every small file
// of a long run.
struct copy_buffer {
  std::size_t size;
  char *get() {
    static char *kept = nullptr;
    static std::size_t kept_size = 0;
    if (kept_size < size) {
      free(kept);
      kept = static_cast<char *>(aligned_alloc(getpagesize(), size));
      if (kept == nullptr) report_out_of_memory();
      kept_size = size;
    }
    return kept;
  }
};

bool is_all_zero(const char *block, std::size_t size) {
  // Compares the block with itself shifted by one byte: if the first byte is zero and each byte
  // equals the next, all are zero. For size 4 that is three pairs; size must be at least 1, or
  // size - 1 wraps around.
  return block[0] == 0 && memcmp(block, block + 1, size - 1) == 0;
}

// Skips size bytes of the destination, releasing any space they held; the new offset or -1.
off_t make_hole(int fd, const char *name, off_t size) {
  off_t offset = lseek(fd, size, SEEK_CUR);
  if (offset < 0) {
    error(0, errno, _("cannot lseek %s"), quote_file(name));
    return -1;
  }
  // The seek alone leaves a hole in a new or truncated file, so a file system that cannot punch is
  // no error. FALLOC_FL_KEEP_SIZE leaves the file length alone, which is why a hole at the very
  // end needs the ftruncate in copy_contents.
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset - size, size) < 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    error(0, errno, _("error deallocating %s"), quote_file_n(0, name));
    return -1;
  }
  return offset;
}

// Errors of copy_file_range that mean it cannot serve this pair of files, so that reading and
// writing may still work.
bool kernel_copy_unusable(int errnum) {
  switch (errnum) {
    case EPERM:
    case ENOENT:
    case EBADF:
    case EACCES:
    case EXDEV:
    case EINVAL:
    case ENOTTY:
    case ETXTBSY:
    case ENOSYS:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

struct copy_names {
  const char *src;
  const char *dst;
};

// Notes for the debug line whether this copy looks for runs of zeros (hole_given).
void note_sparse_detection(bool hole_given) {
  if (copy_debug.sparse_detection == debug_unknown)
    copy_debug.sparse_detection = hole_given ? debug_yes : debug_no;
  else if (hole_given && copy_debug.sparse_detection == debug_external)
    copy_debug.sparse_detection = debug_external_internal;
}

// How the kernel's copy of a file ended.
enum class offload_end {
  finished,   // all there was to copy is copied
  fall_back,  // the kernel cannot serve the rest: reading and writing go on from here
  failed,     // reported
};

// Copies with copy_file_range up to *limit bytes; *limit and *total follow what was copied.
offload_end offload_copy(int src_fd, int dst_fd, const copy_names &names, off_t *limit, off_t *total) {
  while (*limit > 0) {
    std::size_t request = std::min<std::size_t>(*limit, largest_copy_request);
    ssize_t copied = copy_file_range(src_fd, nullptr, dst_fd, nullptr, request, 0);
    if (copied == 0) {
      // Some special files claim to be empty to the kernel copy; read them instead.
      if (*total == 0) return offload_end::fall_back;
      copy_debug.offload = debug_yes;
      return offload_end::finished;
    }
    if (copied < 0) {
      if (errno == EFBIG) return offload_end::fall_back;
      copy_debug.offload = debug_unsupported;
      if (*total == 0 && kernel_copy_unusable(errno)) return offload_end::fall_back;
      if (errno == EINTR) {
        copy_debug.offload = debug_yes;
        continue;
      }
      error(0, errno, _("error copying %s to %s"), quote_file_n(0, names.src), quote_file_n(1, names.dst));
      return offload_end::failed;
    }
    copy_debug.offload = debug_yes;
    *limit -= copied;
    *total += copied;
  }
  return offload_end::finished;
}

// Bytes read but not yet written, all zero or all data: zeros may carry over into the next
// read, data never does.
struct pending_run {
  off_t length = 0;
  bool zero = false;
  const char *start = nullptr;  // data only
};

// Writes a data run, or skips a zero run as a hole. False after a reported error.
bool emit_run(int dst_fd, const copy_names &names, const pending_run &run) {
  if (run.zero) return make_hole(dst_fd, names.dst, run.length) >= 0;
  if (write_fully(dst_fd, run.start, run.length) == static_cast<std::size_t>(run.length)) return true;
  error(0, errno, _("error writing %s"), quote_file(names.dst));
  return false;
}

// Adds the got bytes read into data to the runs, emitting each run that ends there and the data
// at its end; find_zeros: classified in blocks of hole_block_size, else as one data block. False
// after a reported error.
bool add_to_runs(int dst_fd, const copy_names &names, const char *data, std::size_t got, bool find_zeros,
                 pending_run &run) {
  std::size_t block = find_zeros ? hole_block_size : got;
  for (std::size_t at = 0; at < got; at += block) {
    std::size_t length = std::min<std::size_t>(block, got - at);
    bool zero = find_zeros && is_all_zero(data + at, length);
    if (run.length > 0 && zero != run.zero) {
      if (!emit_run(dst_fd, names, run)) return false;
      run.length = 0;
    }
    if (run.length == 0) {
      run.zero = zero;
      run.start = data + at;
    }
    if (__builtin_add_overflow(run.length, static_cast<off_t>(length), &run.length)) {
      error(0, 0, _("overflow reading %s"), quote_file(names.src));
      return false;
    }
  }
  if (run.length > 0 && !run.zero) {
    if (!emit_run(dst_fd, names, run)) return false;
    run.length = 0;
  }
  return true;
}

// Copies up to limit bytes by reading and writing through the buffer, total having been copied
// already; with hole (the zero run carried in), runs of zero blocks become holes and the zero
// run left at the end is given back through it. The bytes copied in all, or -1 after a reported
// error.
off_t read_write_copy(int src_fd, int dst_fd, copy_buffer &buffer, const copy_names &names, off_t limit,
                      off_t total, off_t *hole) {
  pending_run run;
  run.length = hole ? *hole : 0;
  run.zero = run.length > 0;
  while (limit > 0) {
    char *data = buffer.get();
    ssize_t got = read(src_fd, data, std::min<std::size_t>(limit, buffer.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      error(0, errno, _("error reading %s"), quote_file(names.src));
      return -1;
    }
    if (got == 0) break;
    if (!add_to_runs(dst_fd, names, data, got, hole != nullptr, run)) return -1;
    limit -= got;
    total += got;
  }
  if (hole) *hole = run.zero ? run.length : 0;
  return total;
}

// Copies up to limit bytes from the current offsets: by the kernel where allowed and no holes
// are looked for, else (or from where the kernel cannot go on) by reading and writing. With
// hole, see read_write_copy. Returns the bytes read, or -1 after a reported error.
off_t copy_data(int src_fd, int dst_fd, copy_buffer &buffer, bool offload_allowed, const copy_names &names,
                off_t limit, off_t *hole) {
  note_sparse_detection(hole != nullptr);
  off_t total = 0;
  if (hole == nullptr && offload_allowed) {
    switch (offload_copy(src_fd, dst_fd, names, &limit, &total)) {
      case offload_end::finished:
        return total;
      case offload_end::failed:
        return -1;
      case offload_end::fall_back:
        break;
    }
  } else {
    copy_debug.offload = debug_avoided;
  }
  return read_write_copy(src_fd, dst_fd, buffer, names, limit, total, hole);
}

// Copies the data extents the file system reports, skipping the holes between them. Returns
// the source size reached (the caller extends the destination to it), with the hole after the
// last extent in *hole; -1 after a reported error.
off_t copy_extents(int src_fd, int dst_fd, copy_buffer &buffer, bool offload_allowed, const copy_names &names,
                   off_t first_data, off_t first_hole, off_t src_size, off_t *hole) {
  copy_debug.sparse_detection = debug_external;
  // End of the data copied so far, which is also the destination's offset; the gap up to the next
  // extent becomes a hole.
  off_t previous_end = 0;
  for (off_t start = first_data; start >= 0;) {
    off_t end = start == first_data && first_hole >= 0 ? first_hole : lseek(src_fd, start, SEEK_HOLE);
    if (end < 0) {
      // ENXIO means that start is at or past the end of the file, so the extent is taken to reach
      // the known size.
      if (errno != ENXIO) goto cannot_lseek;
      end = src_size;
      if (end <= start) {
        // The source grew since it was measured.
        src_size = lseek(src_fd, 0, SEEK_END);
        if (src_size < 0) goto cannot_lseek;
        if (src_size <= start) break;
        end = src_size;
      }
    }
    src_size = std::max(src_size, end);
    // Finding the hole moved the source offset, and copy_data reads from wherever it stands.
    if (lseek(src_fd, start, SEEK_SET) < 0) goto cannot_lseek;
    // Keeps the destination offset in step with start: with data at 0 to 4096 and from 12288 on,
    // the second extent is preceded by a hole of 8192 bytes.
    if (start > previous_end && make_hole(dst_fd, names.dst, start - previous_end) < 0) return -1;

    off_t length = end - start;
    // Null for hole: zeros stored inside an extent are copied as data, and the kernel copy may be
    // used.
    off_t copied = copy_data(src_fd, dst_fd, buffer, offload_allowed, names, length, nullptr);
    if (copied < 0) return -1;
    previous_end = start + copied;
    if (copied < length) {
      // The source shrank.
      src_size = previous_end;
      break;
    }
    start = lseek(src_fd, previous_end, SEEK_DATA);
    // ENXIO means no data is left; start is then negative and ends the loop, and the rest up to
    // src_size is the final hole.
    if (start < 0 && errno != ENXIO) goto cannot_lseek;
  }
  *hole = src_size - previous_end;
  return src_size;

cannot_lseek:
  error(0, errno, _("cannot lseek %s"), quote_file(names.src));
  return -1;
}

struct scan_result {
  scan_kind kind;
  off_t first_data = -1;  // extents only: -1 when the file is one hole
  off_t first_hole = -1;  // extents only, when first_data is 0
};

// Decides how to look for holes; asks the file system only when the block count says that the
// source has some. False after a reported error.
bool scan_source(int src_fd, const char *src_name, const struct stat &status, scan_result &scan) {
  scan.kind = scan_kind::plain;
  // st_blocks counts 512-byte units: a file of 1048576 bytes would fill 2048 of them, so a count
  // of 8 points to holes.
  if (!(S_ISREG(status.st_mode) && status.st_blocks < status.st_size / 512)) return true;
  off_t data = lseek(src_fd, 0, SEEK_DATA);
  if (data < 0) {
    if (errno == EINVAL || errno == EOPNOTSUPP) {
      scan.kind = scan_kind::zeros;
      return true;
    }
    // ENXIO from offset 0 means there is no data at all; first_data stays -1, and copy_extents
    // then skips its loop and reports the whole size as one hole.
    if (errno != ENXIO) goto cannot_lseek;
    scan.kind = scan_kind::extents;
    return true;
  }
  scan.first_data = data;
  if (data > 0) {
    scan.kind = scan_kind::extents;
    return true;
  }
  // A file has an implied hole at its end, so only a hole before st_size counts as a real one.
  // Without one the offset goes back to 0 and the file is copied as plain.
  scan.first_hole = lseek(src_fd, 0, SEEK_HOLE);
  if (scan.first_hole < 0) {
    scan.kind = scan_kind::zeros;
  } else if (scan.first_hole < status.st_size) {
    scan.kind = scan_kind::extents;
  } else if (lseek(src_fd, 0, SEEK_SET) < 0) {
    goto cannot_lseek;
  }
  return true;

cannot_lseek:
  error(0, errno, _("cannot lseek %s"), quote_file(src_name));
  return false;
}

// Euclid's algorithm leaves the greatest common divisor in x; both arguments are block sizes above
// zero. 262144 and 300000 share 32, which would give 2457600000, above largest_read_write, so the
// larger argument, 300000, is returned.
std::size_t least_common_multiple(std::size_t a, std::size_t b) {
  std::size_t x = a, y = b;
  while (y != 0) {
    std::size_t r = x % y;
    x = y;
    y = r;
  }
  std::size_t result;
  if (__builtin_mul_overflow(a / x, b, &result) || result > largest_read_write) return std::max(a, b);
  return result;
}

// Errors of FICLONE that say the file systems cannot clone at all, rather than not this file.
bool clone_unsupported(int errnum) {
  return errnum == EOPNOTSUPP || errnum == ENOTTY || errnum == EXDEV || errnum == ENOSYS;
}

// How a whole-file clone went.
enum class clone_result {
  cloned,
  failed,       // reported: no other way of copying would do better
  unsupported,  // by this pair of files or file systems: the data is copied instead
};

clone_result clone_whole_file(int src_fd, int dst_fd, const copy_names &names, const struct stat &src_status,
                              const struct stat &dst_status) {
  // A pair of file systems that refused to clone once refuses every file.
  static struct {
    dev_t src, dst;
    bool known;
  } refused;
  if (!(refused.known && refused.src == src_status.st_dev && refused.dst == dst_status.st_dev)) {
    if (ioctl(dst_fd, FICLONE, src_fd) == 0) {
      copy_debug.reflink = debug_yes;
      return clone_result::cloned;
    }
    // Out of space or a failing device would fail every other way of copying too.
    if (errno == EIO || errno == ENOMEM || errno == ENOSPC || errno == EDQUOT) {
      error(0, errno, _("failed to clone %s from %s"), quote_file_n(0, names.dst), quote_file_n(1, names.src));
      return clone_result::failed;
    }
    if (clone_unsupported(errno)) refused = {src_status.st_dev, dst_status.st_dev, true};
  }
  copy_debug.reflink = debug_unsupported;
  return clone_result::unsupported;
}

// How the data of one file is copied.
struct data_plan {
  std::size_t buffer_size;
  bool make_holes;       // runs of zeros or the holes the file system reports become holes
  bool offload_allowed;  // the kernel may copy
};

data_plan plan_data_copy(const copy_options *options, const struct stat &src_status, const struct stat &dst_status,
                         scan_kind kind) {
  data_plan plan;
  plan.buffer_size = io_block_size(dst_status);
  plan.make_holes = S_ISREG(dst_status.st_mode) && (options->sparse_mode == SPARSE_ALWAYS ||
                                                    (options->sparse_mode == SPARSE_AUTO && kind != scan_kind::plain));
  // A source that fits in one buffer goes with one read and one write, which cost less than
  // setting up the kernel's copy for so little.
  bool fits_one_buffer = false;
  if (!plan.make_holes) {
    std::size_t multiple = least_common_multiple(io_block_size(src_status), plan.buffer_size);
    if (S_ISREG(src_status.st_mode) && src_status.st_size < static_cast<off_t>(plan.buffer_size)) {
      fits_one_buffer = src_status.st_size > 0;
      plan.buffer_size = src_status.st_size + 1;
    }
    plan.buffer_size = (plan.buffer_size + multiple - 1) / multiple * multiple;
  }
  plan.offload_allowed = options->reflink_mode != REFLINK_NEVER && !fits_one_buffer;
  return plan;
}

// Gives the copy of a source that ended in a hole of hole bytes its full size, and deallocates
// that tail. False after a reported error.
bool end_in_hole(int dst_fd, const copy_names &names, off_t size, off_t hole) {
  if (ftruncate(dst_fd, size) != 0) {
    error(0, errno, _("failed to extend %s"), quote_file(names.dst));
    return false;
  }
  if (fallocate(dst_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size - hole, hole) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    error(0, errno, _("error deallocating %s"), quote_file(names.dst));
    return false;
  }
  return true;
}

// Fills the open destination, whose status is dst_status, from the open source: a clone, else a
// copy of the data that keeps the source's holes. False after a reported error.
bool copy_contents(int src_fd, int dst_fd, const copy_names &names, const copy_options *options,
                   const struct stat &src_status, const struct stat &dst_status) {
  if (options->reflink_mode != REFLINK_NEVER) {
    clone_result cloned = clone_whole_file(src_fd, dst_fd, names, src_status, dst_status);
    if (cloned != clone_result::unsupported) return cloned == clone_result::cloned;
  }
  scan_result scan;
  if (!scan_source(src_fd, names.src, src_status, scan)) return false;
  data_plan plan = plan_data_copy(options, src_status, dst_status, scan.kind);
  copy_buffer buffer{plan.buffer_size};
  // The copy stops at the size the source had when it was opened, sparing the call that finds
  // the end; a file that claims no size (as some in /proc do) is read to its end.
  off_t limit = S_ISREG(src_status.st_mode) && src_status.st_size > 0 ? src_status.st_size : no_byte_limit;
  off_t hole = 0;
  off_t copied = plan.make_holes && scan.kind == scan_kind::extents
                     ? copy_extents(src_fd, dst_fd, buffer, plan.offload_allowed, names, scan.first_data,
                                    scan.first_hole, src_status.st_size, &hole)
                     : copy_data(src_fd, dst_fd, buffer, plan.offload_allowed, names, limit,
                                 plan.make_holes ? &hole : nullptr);
  return copied >= 0 && (hole <= 0 || end_in_hole(dst_fd, names, copied, hole));
}

}  // namespace

std::size_t io_block_size(const struct stat &status) {
  // A block size above 2^61 is not believed either, which also keeps the rounding to a power of
  // two from overflowing.
  std::size_t size = 0 < status.st_blksize && status.st_blksize <= (INT64_C(1) << 61)
                         ? static_cast<std::size_t>(status.st_blksize)
                         : preferred_io_size;
  // Adds as many whole blocks as needed to reach 256 KiB: 4096 becomes 4096 + 262143 - 4095 =
  // 262144, and 100000 becomes 300000, which for a regular file is then raised to 524288.
  size += (preferred_io_size - 1) - (preferred_io_size - 1) % size;
  if (S_ISREG(status.st_mode) && !std::has_single_bit(size)) size = std::bit_ceil(size);
  return std::min(size, largest_read_write);
}

std::size_t write_fully(int fd, const void *data, std::size_t count) {
  const char *bytes = static_cast<const char *>(data);
  std::size_t done = 0;
  std::size_t largest = SIZE_MAX;
  while (done < count) {
    std::size_t request = std::min(count - done, largest);
    ssize_t written = write(fd, bytes + done, request);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A request this large may be refused for its size alone, so it is tried again with a cap
      // that stays for the rest of the call.
      if (errno == EINVAL && request > largest_read_write) {
        largest = largest_read_write;
        continue;
      }
      break;
    }
    // write sets no errno when it returns zero, so one is supplied here; trying again could loop
    // forever.
    if (written == 0) {
      errno = ENOSPC;
      break;
    }
    done += written;
  }
  return done;
}

bool fill_regular(int src_fd, const struct stat &src_status, int dst_fd, const struct stat &dst_status,
                  const char *src_name, const char *dst_name, const copy_options *options) {
  reset_copy_debug(options);
  bool ok = copy_contents(src_fd, dst_fd, {src_name, dst_name}, options, src_status, dst_status);
  print_copy_debug(options);
  return ok;
}
