#include "tests/host_support.h"

#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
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
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// Drains whatever the pseudo-terminal holds without waiting.
void drain(int master, std::string& into) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) into.append(buffer, size_t(n));
}

}  // namespace

RunResult run_qxhost(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  const std::string dir = std::filesystem::temp_directory_path().string();
  const int out_fd = scratch_file(dir, "qxhost-out");
  const int err_fd = options.stderr_terminal ? -1 : scratch_file(dir, "qxhost-err");
  int master = -1, slave = -1;
  if (options.stderr_terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    result.err = "openpty failed";
    return result;
  }
  std::vector<std::string> argv_text{QXHOST_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(options.stderr_terminal ? slave : err_fd, 2);
    for (const std::string& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  if (slave >= 0) ::close(slave);
  if (master >= 0) ::fcntl(master, F_SETFL, O_NONBLOCK);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (master >= 0) drain(master, result.err);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = slurp_fd(out_fd);
  ::close(out_fd);
  if (err_fd >= 0) {
    result.err = slurp_fd(err_fd);
    ::close(err_fd);
  }
  if (master >= 0) {
    drain(master, result.err);
    ::close(master);
  }
  return result;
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

std::string read_png(const Bytes& png, RgbImage& image) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (png.empty() || !png_image_begin_read_from_memory(&p, png.data(), png.size())) {
    return png.empty() ? "empty file" : p.message;
  }
  p.format = PNG_FORMAT_RGB;
  image.width = p.width;
  image.height = p.height;
  image.rgb.assign(PNG_IMAGE_SIZE(p), 0);
  if (!png_image_finish_read(&p, nullptr, image.rgb.data(), 0, nullptr)) {
    const std::string message = p.message;
    png_image_free(&p);
    return message;
  }
  return "";
}

PngKind png_kind(const Bytes& png) {
  // Signature (8), chunk length and type (8), width, height, then depth and
  // colour type.
  if (png.size() < 26) return {};
  return {png[24], png[25]};
}

std::string read_pnm(const Bytes& pnm, RgbImage& image) {
  const std::string text(pnm.begin(), pnm.end());
  std::istringstream in(text);
  std::string magic;
  in >> magic;
  unsigned width = 0, height = 0, maxval = 0;
  if (magic == "P6") {
    in >> width >> height >> maxval;
    in.get();
  } else if (magic == "P7") {
    std::string key, value;
    unsigned depth = 0;
    while (in >> key && key != "ENDHDR") {
      in >> value;
      if (key == "WIDTH") width = unsigned(std::stoul(value));
      if (key == "HEIGHT") height = unsigned(std::stoul(value));
      if (key == "DEPTH") depth = unsigned(std::stoul(value));
      if (key == "MAXVAL") maxval = unsigned(std::stoul(value));
      if (key == "TUPLTYPE" && value != "RGB") return "tuple type " + value;
    }
    in.get();
    if (depth != 3) return "depth " + std::to_string(depth);
  } else {
    return "not a PPM or PAM file";
  }
  if (maxval != 255) return "maxval " + std::to_string(maxval);
  const size_t start = size_t(in.tellg());
  const size_t bytes = size_t{width} * height * 3;
  if (pnm.size() != start + bytes)
    return "pixel data of " + std::to_string(pnm.size() - start) + " bytes";
  image.width = width;
  image.height = height;
  image.rgb.assign(pnm.begin() + long(start), pnm.end());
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
