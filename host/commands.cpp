// What the commands share: their messages and their first steps.
#include "host/commands.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx::host {

void say(const std::string& name, const std::string& text) {
  std::fprintf(stderr, "qxhost: %s: %s\n", name.c_str(), text.c_str());
}

void warn(const std::string& name, const std::string& text) { say(name, "warning: " + text); }

std::string count_of(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool probe_module(const ReadOptions& read, qxr_module& module) {
  module = sized<qxr_module>();
  const char* path = read.module_path.empty() ? nullptr : read.module_path.c_str();
  if (qxr_probe_module(path, &module) == QXR_OK) return true;
  std::fprintf(stderr, "qxhost: %s\n", qxr_message(nullptr));
  return false;
}

bool reads_packed(const std::string& name, const InputOptions& input) {
  if (input.packed) return true;
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.size() <= 4) return false;
  std::string extension = base.substr(base.size() - 4);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".dib";
}

bool open_input_for(const std::string& path, const InputOptions& input, Input& in) {
  std::string error;
  if (open_input(path, input.max_input, static_cast<uint64_t>(input.offset), false, in, error) ==
      InputOpen::file) {
    return true;
  }
  say(input_label(path), "cannot open: " + error);
  return false;
}

qxr_status open_bitmap(const Input& in, const InputOptions& input, const ReadOptions& read,
                       Opened& bitmap, std::string& error, uint32_t flags) {
  qxr_options options{};
  options.size = sizeof options;
  options.offset = static_cast<uint64_t>(input.offset);
  options.max_pixels = read.max_pixels;
  options.flags = QXR_OPEN_DESCRIBE | flags;
  if (reads_packed(in.name, input)) options.flags |= QXR_OPEN_PACKED;
  options.band_rows = read.band;
  options.module_path = read.module_path.empty() ? nullptr : read.module_path.c_str();
  bitmap = Opened{};
  const qxr_status status = qxr_open_fd(in.fd, &options, &bitmap.decoder);
  if (status != QXR_OK) {
    error = qxr_message(nullptr);
    return status;
  }
  qxr_get_info(bitmap.decoder, &bitmap.info);
  return QXR_OK;
}

void close_bitmap(Opened& bitmap) {
  qxr_close(bitmap.decoder);
  bitmap.decoder = nullptr;
}

std::string alpha_byte_note(const qxr_info& info) {
  if (!info.alpha_byte_scanned || !info.alpha_byte_varies) return "";
  return "the fourth byte of its pixels varies, so it may hold alpha: --alpha-byte";
}

uint16_t pixel_bits(const qxr_info& info) {
  return info.has_dib_header ? info.dib_bit_count : info.bit_count;
}

std::string refusal_text(const qxr_info& info) {
  const std::string needed = std::to_string(info.limit_needed);
  const std::string allowed = std::to_string(info.limit_allowed);
  switch (info.limit) {
    case QXR_LIMIT_HELD_PIXELS:
      return "the decoded picture would hold " + needed + " pixels, more than the " + allowed +
             " that --max-pixels allows for a picture held whole in memory (run-length data "
             "and embedded images are)";
    case QXR_LIMIT_CLAIMED_PIXELS:
      return "truncated, and the picture it claims would hold " + needed +
             " pixels, more than the " + allowed + " that --max-pixels allows";
    case QXR_LIMIT_ROW_BYTES:
      return "a stored row of " + needed + " bytes is more than qxhost holds (" + allowed +
             " bytes)";
    case QXR_LIMIT_NONE:
      break;
  }
  return info.reason;
}

Decision decide(const qxr_info& info, bool partial) {
  if (info.status == QXR_NOT_BITMAP) return {kExitRefused, info.reason, ""};
  Decision d;
  if (*info.damage != '\0') {
    const std::string text = "truncated: " + std::string(info.damage);
    // A truncated picture too large to make whole is refused with or
    // without --partial: no advice is given that would not work.
    if (info.limit == QXR_LIMIT_CLAIMED_PIXELS) return {kExitRefused, refusal_text(info), ""};
    if (!partial) {
      return {kExitFailed, text + "; --partial converts it anyway, the missing rows black", ""};
    }
    d.warning = text + "; the missing rows show black";
  }
  if (info.status == QXR_OK || (info.status == QXR_DAMAGED && info.width != 0)) return d;
  d.status = exit_status(info.status);
  d.message = refusal_text(info);
  return d;
}

int exit_status(qxr_status status) {
  switch (status) {
    case QXR_OK:
      return kExitOk;
    case QXR_NOT_BITMAP:
    case QXR_REFUSED:
    case QXR_TOO_LARGE:
      return kExitRefused;
    default:
      return kExitFailed;
  }
}

int finish_standard_output(int status, int earlier) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  const int reason = errno != 0 ? errno : earlier != 0 ? earlier : EIO;
  std::fprintf(stderr, "qxhost: cannot write to standard output: %s\n", std::strerror(reason));
  return kExitFailed;
}

}  // namespace qx::host
