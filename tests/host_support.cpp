#include "tests/host_support.h"

#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qx::hosttest {
namespace {

std::string slurp_fd(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

int scratch_file(const std::string& dir, const char* stem) {
  std::string pattern = dir + "/" + stem + "-XXXXXX";
  // Close-on-exec, so that children other threads start do not hold it.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// Drains whatever the pseudo-terminal holds without waiting.
void drain(int master, std::string& into) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) into.append(buffer, size_t(n));
}

// In the child: `fd` becomes descriptor `target`, kept open across exec.
void move_to(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

// The child's standard input, or -1 with `error`.
int open_stdin(const RunOptions& options, int& pipe_writer, std::string& error) {
  if (options.stdin_bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      return -1;
    }
    pipe_writer = ends[1];
    return ends[0];
  }
  const std::string path = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
  return fd;
}

// waitpid, keeping the peak resident set of a child that has ended.
pid_t wait_child(pid_t pid, int& status, int flags, RunResult& result) {
  rusage usage{};
  const pid_t done = ::wait4(pid, &status, flags, &usage);
  if (done == pid && !WIFSTOPPED(status)) result.peak_rss_kib = int64_t{usage.ru_maxrss};
  return done;
}

// A process of its own writes the bytes, so that a qxhost that stops
// reading early neither blocks the test nor raises SIGPIPE in it.
pid_t start_feeder(int pipe_writer, int pipe_reader, const Bytes& bytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::close(pipe_reader);
    const uint8_t* at = bytes.data();
    size_t left = bytes.size();
    while (left != 0) {
      const ssize_t n = ::write(pipe_writer, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      left -= size_t(n);
    }
    ::_exit(0);
  }
  return pid;
}

}  // namespace

StartedQxhost::StartedQxhost(const std::vector<std::string>& args, const RunOptions& options)
    : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds)) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  out_fd_ =
      options.stdout_path.empty() && !options.close_stdout ? scratch_file(dir, "qxhost-out") : -1;
  err_fd_ = options.stderr_terminal ? -1 : scratch_file(dir, "qxhost-err");
  int slave = -1;
  if (options.stderr_terminal && ::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    result_.err = "openpty failed";
    return;
  }
  if (slave >= 0) ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int pipe_writer = -1;
  const int in_fd = open_stdin(options, pipe_writer, result_.err);
  int given_out = -1;
  if (!options.stdout_path.empty()) {
    given_out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (given_out < 0) {
      result_.err = "cannot open " + options.stdout_path + ": " + std::strerror(errno);
    }
  }
  if (in_fd < 0 || (!options.stdout_path.empty() && given_out < 0)) {
    for (const int fd : {in_fd, pipe_writer, given_out, slave}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }

  std::vector<std::string> argv_text{QXHOST_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    move_to(in_fd, 0);
    move_to(options.stderr_terminal ? slave : err_fd_, 2);
    if (options.close_stdout) {
      ::close(1);
    } else {
      move_to(given_out >= 0 ? given_out : out_fd_, 1);
    }
    if (options.gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(options.gid)) != 0)) {
      std::_Exit(126);
    }
    if (options.uid >= 0 && ::setuid(uid_t(options.uid)) != 0) std::_Exit(126);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) std::_Exit(126);
    if (options.umask >= 0) ::umask(mode_t(options.umask));
    if (options.file_size_limit >= 0) {
      const rlimit limit{rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    for (const std::string& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  if (pid_ < 0) result_.err = std::string("fork: ") + std::strerror(errno);
  if (pid_ > 0 && pipe_writer >= 0)
    feeder_ = start_feeder(pipe_writer, in_fd, *options.stdin_bytes);
  for (const int fd : {in_fd, pipe_writer, given_out, slave}) {
    if (fd >= 0) ::close(fd);
  }
  if (master_ >= 0) ::fcntl(master_, F_SETFL, O_NONBLOCK);
}

StartedQxhost::~StartedQxhost() {
  if (!finished_) {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    if (feeder_ > 0) ::waitpid(feeder_, nullptr, 0);
  }
  for (const int fd : {out_fd_, err_fd_, master_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool StartedQxhost::reap() {
  if (!ended_) ended_ = wait_child(pid_, status_, WNOHANG, result_) == pid_;
  return ended_;
}

bool StartedQxhost::running() { return pid_ > 0 && !reap(); }

bool StartedQxhost::wait_until_stopped() {
  if (pid_ <= 0) return false;
  while (std::chrono::steady_clock::now() < deadline_) {
    if (master_ >= 0) drain(master_, result_.err);
    if (ended_) return false;
    int status = 0;
    const pid_t done = wait_child(pid_, status, WNOHANG | WUNTRACED, result_);
    if (done == pid_) {
      if (WIFSTOPPED(status)) return true;
      status_ = status;
      ended_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

RunResult StartedQxhost::finish() {
  if (finished_) return result_;
  finished_ = true;
  if (pid_ <= 0) return result_;
  while (!reap()) {
    if (master_ >= 0) drain(master_, result_.err);
    if (std::chrono::steady_clock::now() > deadline_) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      wait_child(pid_, status_, 0, result_);
      ended_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (feeder_ > 0) ::waitpid(feeder_, nullptr, 0);
  feeder_ = -1;
  if (WIFEXITED(status_)) result_.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
  if (out_fd_ >= 0) result_.out = slurp_fd(out_fd_);
  if (err_fd_ >= 0) result_.err = slurp_fd(err_fd_);
  if (master_ >= 0) drain(master_, result_.err);
  return result_;
}

RunResult run_qxhost(const std::vector<std::string>& args, const RunOptions& options) {
  StartedQxhost child(args, options);
  return child.finish();
}

std::string describe(const RunResult& r) {
  std::ostringstream text;
  text << "exit " << r.exit_code;
  if (r.signal != 0) text << ", signal " << r.signal;
  if (r.timed_out) text << ", timed out";
  text << "\nstderr: " << r.err;
  return text.str();
}

bool write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out.flush());
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

struct PngSource {
  const Bytes& bytes;
  size_t at = 0;
};

void read_png_bytes(png_structp png, png_bytep into, size_t length) {
  auto& source = *static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source.bytes.size() - source.at) png_error(png, "the PNG ends early");
  std::memcpy(into, source.bytes.data() + source.at, length);
  source.at += length;
}

void keep_png_error(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

// Everything libpng's errors jump over lives in the caller, so that the
// jump skips no destructor.
bool decode_png(png_structp png, png_infop info, PngSource& source, RgbaImage& image,
                std::vector<png_bytep>& rows, std::string& error) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, read_png_bytes);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  const size_t row_bytes = size_t{image.width} * 4;
  if (png_get_rowbytes(png, info) != row_bytes) {
    error = "rows of " + std::to_string(png_get_rowbytes(png, info)) + " bytes after expansion";
    return false;
  }
  image.rgba.assign(row_bytes * image.height, 0);
  rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + y * row_bytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

// A libpng reader that takes PNG's own limits, not libpng's million
// pixels a side.
png_structp make_png_reader(std::string& error) {
  png_structp reader =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, keep_png_error, ignore_png_warning);
  if (reader != nullptr) png_set_user_limits(reader, 0x7FFFFFFF, 0x7FFFFFFF);
  return reader;
}

bool decode_png16(png_structp png, png_infop info, PngSource& source, Rgba16Image& image,
                  std::vector<png_bytep>& rows, std::string& error) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, read_png_bytes);
  png_read_info(png, info);
  png_set_expand_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
  // The machine's byte order, for the 16-bit values.
  const uint16_t one = 1;
  if (*reinterpret_cast<const uint8_t*>(&one) == 1) png_set_swap(png);
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  const size_t row_bytes = size_t{image.width} * 8;
  if (png_get_rowbytes(png, info) != row_bytes) {
    error = "rows of " + std::to_string(png_get_rowbytes(png, info)) + " bytes after expansion";
    return false;
  }
  image.rgba.assign(size_t{image.width} * 4 * image.height, 0);
  rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(image.rgba.data() + size_t{y} * image.width * 4);
  }
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

namespace {

// Sets libpng up over `png` and decodes it into `image` with `decode`.
template <typename Image, typename Decode>
std::string read_png_with(const Bytes& png, Image& image, Decode decode) {
  if (png.empty()) return "empty file";
  std::string error;
  png_structp reader = make_png_reader(error);
  png_infop info = reader != nullptr ? png_create_info_struct(reader) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return "libpng could not start";
  }
  PngSource source{png};
  std::vector<png_bytep> rows;
  const bool read = decode(reader, info, source, image, rows, error);
  png_destroy_read_struct(&reader, &info, nullptr);
  return read ? "" : error;
}

}  // namespace

std::string read_png16(const Bytes& png, Rgba16Image& image) {
  return read_png_with(png, image, decode_png16);
}

std::string read_png_rgba(const Bytes& png, RgbaImage& image) {
  return read_png_with(png, image, decode_png);
}

std::string read_png(const Bytes& png, RgbImage& image) {
  RgbaImage rgba;
  const std::string error = read_png_rgba(png, rgba);
  if (!error.empty()) return error;
  image.width = rgba.width;
  image.height = rgba.height;
  image.rgb.clear();
  image.rgb.reserve(rgba.rgba.size() / 4 * 3);
  for (size_t i = 0; i < rgba.rgba.size(); i += 4)
    image.rgb.insert(image.rgb.end(), rgba.rgba.begin() + long(i), rgba.rgba.begin() + long(i + 3));
  return "";
}

PngKind png_kind(const Bytes& png) {
  // Signature (8), chunk length and type (8), width, height, then depth and
  // colour type.
  if (png.size() < 26) return {};
  return {png[24], png[25]};
}

namespace {

// Where a binary PPM's or PAM's pixels are and what each holds.
struct PnmLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // samples per pixel: 3 for RGB, 4 for RGB_ALPHA
  size_t start = 0;    // the first pixel byte
};

std::string read_pnm_layout(const Bytes& pnm, PnmLayout& layout) {
  const std::string text(pnm.begin(), pnm.end());
  std::istringstream in(text);
  std::string magic;
  in >> magic;
  unsigned width = 0, height = 0, maxval = 0, depth = 0;
  if (magic == "P6") {
    in >> width >> height >> maxval;
    depth = 3;
    in.get();
  } else if (magic == "P7") {
    std::string key, value, tuple_type;
    while (in >> key && key != "ENDHDR") {
      in >> value;
      if (key == "WIDTH") width = unsigned(std::stoul(value));
      if (key == "HEIGHT") height = unsigned(std::stoul(value));
      if (key == "DEPTH") depth = unsigned(std::stoul(value));
      if (key == "MAXVAL") maxval = unsigned(std::stoul(value));
      if (key == "TUPLTYPE") tuple_type = value;
    }
    in.get();
    if (tuple_type != "" && tuple_type != "RGB" && tuple_type != "RGB_ALPHA")
      return "tuple type " + tuple_type;
    if (depth != (tuple_type == "RGB_ALPHA" ? 4u : 3u)) return "depth " + std::to_string(depth);
  } else {
    return "not a PPM or PAM file";
  }
  if (maxval != 255) return "maxval " + std::to_string(maxval);
  const size_t start = size_t(in.tellg());
  const size_t bytes = size_t{width} * height * depth;
  if (pnm.size() != start + bytes)
    return "pixel data of " + std::to_string(pnm.size() - start) + " bytes";
  layout = {width, height, depth, start};
  return "";
}

}  // namespace

std::string read_pnm(const Bytes& pnm, RgbImage& image) {
  PnmLayout layout;
  std::string error = read_pnm_layout(pnm, layout);
  if (error.empty() && layout.depth != 3) error = "tuple type RGB_ALPHA";
  if (!error.empty()) return error;
  image.width = layout.width;
  image.height = layout.height;
  image.rgb.assign(pnm.begin() + long(layout.start), pnm.end());
  return "";
}

std::string read_pnm_rgba(const Bytes& pnm, RgbaImage& image) {
  PnmLayout layout;
  const std::string error = read_pnm_layout(pnm, layout);
  if (!error.empty()) return error;
  image.width = layout.width;
  image.height = layout.height;
  image.rgba.clear();
  image.rgba.reserve(size_t{layout.width} * layout.height * 4);
  for (size_t i = layout.start; i < pnm.size(); i += layout.depth) {
    const auto pixel = pnm.begin() + long(i);
    image.rgba.insert(image.rgba.end(), pixel, pixel + 3);
    image.rgba.push_back(layout.depth == 4 ? pnm[i + 3] : 0xff);
  }
  return "";
}

std::string read_netpbm16(const Bytes& pnm, Rgba16Image& image, NetpbmKind& kind) {
  const std::string text(pnm.begin(), pnm.end());
  std::istringstream in(text);
  in >> kind.magic;
  unsigned width = 0, height = 0, maxval = 1, depth = 0;
  if (kind.magic == "P4" || kind.magic == "P5" || kind.magic == "P6") {
    in >> width >> height;
    if (kind.magic != "P4") in >> maxval;
    depth = kind.magic == "P6" ? 3 : 1;
    kind.tuple_type = kind.magic == "P4" ? "BLACKANDWHITE" : depth == 3 ? "RGB" : "GRAYSCALE";
    in.get();
  } else if (kind.magic == "P7") {
    std::string key, value;
    while (in >> key && key != "ENDHDR") {
      in >> value;
      if (key == "WIDTH") width = unsigned(std::stoul(value));
      if (key == "HEIGHT") height = unsigned(std::stoul(value));
      if (key == "DEPTH") depth = unsigned(std::stoul(value));
      if (key == "MAXVAL") maxval = unsigned(std::stoul(value));
      if (key == "TUPLTYPE") kind.tuple_type = value;
    }
    in.get();
  } else {
    return "not a binary Netpbm file";
  }
  kind.maxval = maxval;
  if (!in || maxval == 0 || maxval > 65535 || depth == 0 || depth > 4)
    return "a header it cannot read";
  const size_t sample_bytes = maxval > 255 ? 2 : 1;
  const size_t row_bytes =
      kind.magic == "P4" ? (width + 7) / 8 : size_t{width} * depth * sample_bytes;
  const size_t start = size_t(in.tellg());
  if (pnm.size() != start + row_bytes * height) {
    return "pixel data of " + std::to_string(pnm.size() - start) + " bytes";
  }
  image.width = width;
  image.height = height;
  image.rgba.assign(size_t{width} * height * 4, 0);
  const auto widen = [maxval](uint32_t v) {
    return uint16_t((uint64_t{v} * 65535 * 2 + maxval) / (2 * maxval));
  };
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pnm.data() + start + size_t{y} * row_bytes;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v[4] = {0, 0, 0, maxval};
      for (uint32_t c = 0; c < depth; ++c) {
        if (kind.magic == "P4") {
          v[c] = (row[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 1;  // 1 is black
        } else {
          const uint8_t* at = row + (size_t{x} * depth + c) * sample_bytes;
          v[c] = sample_bytes == 2 ? uint32_t{at[0]} << 8 | at[1] : at[0];
        }
      }
      uint16_t* out = &image.rgba[(size_t{y} * width + x) * 4];
      const bool grey = depth <= 2;
      for (uint32_t c = 0; c < 3; ++c) out[c] = widen(grey ? v[0] : v[c]);
      out[3] = widen(depth == 2 ? v[1] : depth == 4 ? v[3] : maxval);
    }
  }
  return "";
}

std::string first_difference(const RgbImage& got, const RgbImage& want) {
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  for (size_t i = 0; i < want.rgb.size(); i += 3) {
    if (std::memcmp(&got.rgb[i], &want.rgb[i], 3) != 0) {
      const size_t pixel = i / 3;
      char text[160];
      std::snprintf(text, sizeof text, "row %zu column %zu: got %02x%02x%02x, want %02x%02x%02x",
                    pixel / want.width, pixel % want.width, got.rgb[i], got.rgb[i + 1],
                    got.rgb[i + 2], want.rgb[i], want.rgb[i + 1], want.rgb[i + 2]);
      return text;
    }
  }
  return "";
}

namespace {

bool within_one(uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) <= 1; }

// Whether one output pixel keeps the rule for one rendering pixel.
bool pixel_matches(const uint8_t* got, const uint8_t* want, AlphaRule rule) {
  const bool colour =
      within_one(got[0], want[0]) && within_one(got[1], want[1]) && within_one(got[2], want[2]);
  if (want[3] == 255) return colour && (rule == AlphaRule::absent || got[3] == 255);
  if (rule == AlphaRule::absent) return true;
  if (want[3] == 0) return got[3] == 0;
  return colour && within_one(got[3], want[3]);
}

std::string rgba_text(const uint8_t* p) {
  char text[40];
  std::snprintf(text, sizeof text, "(%u, %u, %u, %u)", p[0], p[1], p[2], p[3]);
  return text;
}

}  // namespace

RenderingMatch match_rendering(const RgbaImage& got, const RgbaImage& want, AlphaRule rule) {
  RenderingMatch match;
  if (got.width != want.width || got.height != want.height) {
    match.first = "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
                  ", want " + std::to_string(want.width) + "x" + std::to_string(want.height);
    return match;
  }
  match.same_size = true;
  for (size_t i = 0; i < want.rgba.size(); i += 4) {
    if (pixel_matches(&got.rgba[i], &want.rgba[i], rule)) continue;
    if (match.differing++ == 0) {
      const size_t pixel = i / 4;
      match.first = "x " + std::to_string(pixel % want.width) + ", y " +
                    std::to_string(pixel / want.width) + ": got RGBA " + rgba_text(&got.rgba[i]) +
                    ", want RGBA " + rgba_text(&want.rgba[i]);
    }
  }
  return match;
}

std::vector<TableRow> read_suite_table(const std::string& name) {
  std::vector<TableRow> rows;
  if (testkit::corpus_dir().empty()) return rows;
  std::ifstream in(suite_file(name));
  std::vector<std::string> names;
  std::string line;
  for (bool header = true; std::getline(in, line); header = false) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    if (header) {
      names = cells;
      continue;
    }
    TableRow& row = rows.emplace_back();
    for (size_t i = 0; i < names.size(); ++i) row[names[i]] = i < cells.size() ? cells[i] : "";
  }
  return rows;
}

std::vector<SuiteRow> suite_rows() {
  std::vector<SuiteRow> rows;
  for (const TableRow& fields : read_suite_table("RENDERINGS.tsv")) {
    SuiteRow& row = rows.emplace_back(SuiteRow{fields.at("file"), fields.at("expect"), {}});
    std::istringstream split(fields.at("renderings"));
    for (std::string name; std::getline(split, name, '|');) row.renderings.push_back(name);
  }
  if (rows.empty()) rows.emplace_back();
  return rows;
}

void PrintTo(const SuiteRow& row, std::ostream* os) { *os << row.file; }

std::string suite_file(const std::string& relative) {
  return testkit::corpus_dir() + "/bmpsuite/" + relative;
}

std::string suite_test_name(const std::string& file) {
  if (file.empty()) return "corpus_absent";
  std::string name = file;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// ---- JSON -----------------------------------------------------------------

namespace {

struct Cursor {
  const std::string& text;
  size_t at = 0;
  void skip() {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  bool eat(char c) {
    skip();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    skip();
    const size_t n = std::strlen(w);
    if (text.compare(at, n, w) != 0) return false;
    at += n;
    return true;
  }
};

bool parse_value(Cursor& c, Json& out);

bool parse_string(Cursor& c, std::string& out) {
  if (!c.eat('"')) return false;
  while (c.at < c.text.size()) {
    const char ch = c.text[c.at++];
    if (ch == '"') return true;
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (c.at >= c.text.size()) return false;
    const char e = c.text[c.at++];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (c.at + 4 > c.text.size()) return false;
        out += static_cast<char>(std::stoi(c.text.substr(c.at, 4), nullptr, 16));
        c.at += 4;
        break;
      default:
        out += e;
    }
  }
  return false;
}

bool parse_object(Cursor& c, Json& out) {
  out.kind = Json::object;
  if (c.eat('}')) return true;
  do {
    std::string key;
    if (!parse_string(c, key) || !c.eat(':') || !parse_value(c, out.members[key])) return false;
  } while (c.eat(','));
  return c.eat('}');
}

bool parse_value(Cursor& c, Json& out) {
  c.skip();
  if (c.eat('{')) return parse_object(c, out);
  if (c.at < c.text.size() && c.text[c.at] == '"') {
    out.kind = Json::string;
    return parse_string(c, out.text);
  }
  if (c.word("null")) return true;
  if (c.word("true") || c.word("false")) {
    out.kind = Json::boolean;
    out.flag = c.text.compare(c.at - 4, 4, "true") == 0;
    return true;
  }
  const char* start = c.text.c_str() + c.at;
  char* end = nullptr;
  out.value = std::strtod(start, &end);
  if (end == start) return false;
  out.kind = Json::number;
  c.at += size_t(end - start);
  return true;
}

}  // namespace

const Json& Json::operator[](const std::string& key) const {
  static const Json missing;
  const auto it = members.find(key);
  return it == members.end() ? missing : it->second;
}

bool parse_json(const std::string& text, Json& out) {
  Cursor c{text};
  if (!c.eat('{') || !parse_object(c, out)) return false;
  c.skip();
  return c.at == text.size();
}

}  // namespace qx::hosttest
