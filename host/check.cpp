// qxhost check, and convert --out-dir over collections: the files found,
// each handled in a worker process, the results printed in the files'
// order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "host/collection.h"
#include "host/commands.h"
#include "host/progress.h"
#include "host/workers.h"

namespace qx::host {
namespace {

using Json = nlohmann::ordered_json;

// What check makes of one file.
enum class CheckVerdict : uint32_t { ok, damaged, refused, unreadable, not_bitmap };

const char* verdict_name(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::ok:
      return "ok";
    case CheckVerdict::damaged:
      return "damaged";
    case CheckVerdict::refused:
      return "refused";
    case CheckVerdict::unreadable:
      return "unreadable";
    case CheckVerdict::not_bitmap:
      break;
  }
  return "not-bitmap";
}

// The one result of a check: the verdict, why, and what the library found.
struct Examination {
  CheckVerdict verdict = CheckVerdict::ok;
  std::string reason;  // for all but ok
  qxr_info info = sized<qxr_info>();
  bool described = false;     // `info` holds the library's description
  uint64_t missing_rows = 0;  // damaged: rows the file does not hold whole
  uint64_t missing_pixels = 0;
  std::vector<std::string> notes;
};

const char* short_kind(qxr_header_kind kind) {
  switch (kind) {
    case QXR_HEADER_CORE:
      return "os2v1";
    case QXR_HEADER_OS2:
      return "os2v2";
    case QXR_HEADER_INFO:
      return "v1";
    case QXR_HEADER_V2:
      return "v2";
    case QXR_HEADER_V3:
      return "v3";
    case QXR_HEADER_V4:
      return "v4";
    case QXR_HEADER_V5:
      return "v5";
    default:
      return "-";
  }
}

// Every row decoded through the library, and thrown away. The progress
// reports draw no bar; they reach the test hook as convert's do.
qxr_status decode_all(qxr_decoder* d, const qxr_info& info) {
  const qxr_format format = pixel_bits(info) <= 8 ? QXR_FORMAT_INDEX8 : QXR_FORMAT_RGBA8;
  qxr_status status = qxr_start(d, format, 0);
  if (status != QXR_OK) return status;
  ProgressBar unseen;
  qxr_set_progress(d, progress_report, &unseen);
  const size_t stride = size_t{info.width} * (format == QXR_FORMAT_INDEX8 ? 1 : 4);
  const uint32_t band = static_cast<uint32_t>(std::clamp<size_t>((1u << 20) / stride, 1, 1024));
  std::vector<uint8_t> rows(stride * band);
  for (uint32_t got = 1; status == QXR_OK && got != 0;) {
    status = qxr_read_rows(d, rows.data(), stride, band, &got);
  }
  return status;
}

CheckVerdict verdict_for(qxr_status status) {
  switch (status) {
    case QXR_OK:
      return CheckVerdict::ok;
    case QXR_NOT_BITMAP:
      return CheckVerdict::not_bitmap;
    case QXR_REFUSED:
    case QXR_TOO_LARGE:
      return CheckVerdict::refused;
    case QXR_IO_ERROR:
      return CheckVerdict::unreadable;
    default:
      return CheckVerdict::damaged;
  }
}

// The verdict follows convert's decision, decoding what --partial would:
// ok, damaged or unreadable, refused or not a bitmap are the files that
// convert takes (exit 0), fails on (1) and refuses (2).
Examination examine_file(const Item& item, const ReadOptions& read, bool packed) {
  Examination e;
  Input in;
  std::string error;
  InputOptions input;
  input.packed = packed;
  // A file found in a folder that is no file now is passed over, as the
  // walk passes such entries over.
  switch (open_input(item.path, input.max_input, 0, !item.root.empty(), in, error)) {
    case InputOpen::file:
      break;
    case InputOpen::not_a_file:
      e.verdict = CheckVerdict::not_bitmap;
      e.reason = error + "; passed over";
      return e;
    case InputOpen::failed:
      e.verdict = CheckVerdict::unreadable;
      e.reason = error;
      return e;
  }
  Opened b;
  const qxr_status opened = open_bitmap(in, input, read, b, error, QXR_OPEN_SCAN_ALPHA_BYTE);
  close_input(in);
  if (opened != QXR_OK) {
    e.verdict = verdict_for(opened);
    e.reason = error;
    return e;
  }
  e.info = b.info;
  e.described = e.info.signature || e.info.packed;
  for (uint32_t i = 0; i < e.info.note_count; ++i) e.notes.emplace_back(e.info.notes[i]);
  if (const std::string note = alpha_byte_note(e.info); !note.empty()) e.notes.push_back(note);
  const qxr_info& info = e.info;
  const Decision decision = decide(info, true);
  if (decision.status == kExitRefused) {
    e.verdict = info.status == QXR_NOT_BITMAP ? CheckVerdict::not_bitmap : CheckVerdict::refused;
    e.reason = decision.message;
  } else if (decision.status != kExitOk) {
    e.verdict = info.status == QXR_IO_ERROR ? CheckVerdict::unreadable : CheckVerdict::damaged;
    e.reason = info.has_file_header || info.packed ? decision.message
                                                   : "the file ends inside the file header";
  } else if (const qxr_status status = decode_all(b.decoder, info); status == QXR_DAMAGED) {
    e.verdict = CheckVerdict::damaged;
    e.reason = decision.warning;
    e.missing_rows = info.missing_rows;
    e.missing_pixels = info.missing_pixels;
  } else if (status != QXR_OK) {
    e.verdict = CheckVerdict::damaged;
    e.reason = qxr_message(b.decoder);
  }
  close_bitmap(b);
  return e;
}

std::string reason_of(const Examination& e) {
  std::string text = e.reason;
  // The separator goes in only once there is text before it: reason "a" with notes "b" and "c"
  // gives "a; b; c", and without a reason the first note starts the text.
  for (const std::string& note : e.notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

Json json_of(const Item& item, const Examination& e) {
  const qxr_info& i = e.info;
  const bool geometry = e.described && i.has_geometry;
  const bool header = e.described && i.has_header_size;
  Json j;
  j["path"] = item.shown;
  j["root"] = item.root.empty() ? Json(nullptr) : Json(item.root);
  j["verdict"] = verdict_name(e.verdict);
  j["reason"] = e.reason.empty() ? Json(nullptr) : Json(e.reason);
  j["bytes"] = item.bytes;
  j["header"] = header ? Json(i.header_name) : Json(nullptr);
  j["header_size"] = header ? Json(i.header_size) : Json(nullptr);
  j["width"] = geometry ? Json(i.stored_width) : Json(nullptr);
  j["height"] = geometry ? Json(i.stored_height) : Json(nullptr);
  j["bit_count"] = geometry ? Json(i.bit_count) : Json(nullptr);
  j["compression"] = geometry ? Json(i.compression_name) : Json(nullptr);
  j["colour_entries"] = geometry && pixel_bits(i) <= 8 ? Json(i.colour_entries) : Json(nullptr);
  j["delta_escapes"] = geometry && i.run_length ? Json(i.delta_escapes) : Json(nullptr);
  j["skipped_pixels"] = geometry && i.run_length && i.shown_as != QXR_SHOWN_NONE
                            ? Json(i.skipped_pixels)
                            : Json(nullptr);
  j["alpha_byte_varies"] =
      geometry && i.alpha_byte_scanned ? Json(i.alpha_byte_varies != 0) : Json(nullptr);
  j["missing_rows"] = e.verdict == CheckVerdict::damaged ? Json(e.missing_rows) : Json(nullptr);
  j["missing_pixels"] = e.verdict == CheckVerdict::damaged ? Json(e.missing_pixels) : Json(nullptr);
  j["notes"] = e.notes;
  return j;
}

// A path as check's text shows it: as it is, or, where it holds a control
// byte, $'...'-quoted as a shell reads it, each control byte \ooo, so that
// no name reaches a terminal as a command of its own.
std::string quoted_path(const std::string& path) {
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (std::none_of(path.begin(), path.end(), control)) return path;
  std::string quoted = "$'";
  for (const unsigned char c : path) {
    if (control(c)) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      quoted += octal;
    } else {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "'";
}

// One aligned line: the verdict and the headers' story, then the path,
// then why.
std::string line_of(const Item& item, const Examination& e) {
  const qxr_info& i = e.info;
  const bool geometry = e.described && i.has_geometry;
  char size[40] = "-", bits[8] = "-", colours[16] = "-", deltas[16] = "-";
  const char* compression = "-";
  if (geometry) {
    std::snprintf(size, sizeof size, "%lldx%lld", static_cast<long long>(i.stored_width),
                  static_cast<long long>(i.stored_height));
    std::snprintf(bits, sizeof bits, "%u", i.bit_count);
    compression = i.compression_name;
    if (pixel_bits(i) <= 8) std::snprintf(colours, sizeof colours, "%u", i.colour_entries);
    if (i.run_length) std::snprintf(deltas, sizeof deltas, "%u", i.delta_escapes);
  }
  char head[160];
  std::snprintf(head, sizeof head, "%-10s %-5s %13s %3s %-16s %6s %6s  ", verdict_name(e.verdict),
                e.described ? short_kind(i.header_kind) : "-", size, bits, compression, colours,
                deltas);
  // The path as it opens: two folders given may hold the same names.
  std::string text = head + quoted_path(item.path);
  std::string why = reason_of(e);
  // A reason that tells a name with a line break stays on its line.
  for (char& c : why) {
    if (c == '\n' || c == '\r') c = '?';
  }
  if (!why.empty()) text += "  (" + why + ")";
  return text + "\n";
}

// Each worker loads the module once, to learn that it can be; a worker
// that cannot fails every file it is given.
int start_worker(const void* context) {
  const auto& line = *static_cast<const CommandLine*>(context);
  qxr_module module;
  return probe_module(line.read, module) ? 0 : 1;
}

int check_task(const Item& item, const void* context, uint32_t& kind) {
  const auto& line = *static_cast<const CommandLine*>(context);
  Examination e;
  if (!item.error.empty()) {
    e.verdict = CheckVerdict::unreadable;
    e.reason = item.error;
  } else {
    e = examine_file(item, line.read, line.input.packed);
  }
  kind = static_cast<uint32_t>(e.verdict);
  // A file named is meant to be a bitmap; the others of a folder may be
  // anything.
  const bool named = item.root.empty();
  const bool well =
      e.verdict == CheckVerdict::ok || (e.verdict == CheckVerdict::not_bitmap && !named);
  if (e.verdict == CheckVerdict::not_bitmap && !named && !line.batch.all) return kExitOk;
  if (line.report.json) {
    const std::string text = json_of(item, e).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else if (!(well && line.report.quiet)) {
    std::fputs(line_of(item, e).c_str(), stdout);
  }
  return well ? kExitOk : kExitFailed;
}

// `failed_kind`: what a file counts as when no worker could read it.
PoolOptions pool_options(const CommandLine& line, const char* label, uint32_t failed_kind) {
  PoolOptions p;
  p.jobs = line.batch.jobs != 0 ? line.batch.jobs : available_cores();
  p.progress = !line.report.quiet && ::isatty(STDERR_FILENO) == 1;
  p.label = label;
  p.failed_kind = failed_kind;
  return p;
}

WalkOptions walk_options(const CommandLine& line) {
  WalkOptions w;
  w.follow = line.batch.follow;
  w.shard = line.batch.shard;
  return w;
}

// Where a batch conversion writes an item: DIR, then its path relative to
// the directory given (a file given: its name), its extension replaced; or,
// with no DIR, beside the file.
std::string output_path(const CommandLine& line, const Item& item) {
  const OutputFormat format = line.output.format.value_or(OutputFormat::png);
  if (line.placement == Placement::beside) return output_beside(item.path, format);
  const std::string& dir = line.batch.out_dir;
  return dir + (dir.ends_with('/') ? "" : "/") + output_stem(item) + format_extension(format);
}

// What two inputs of one output share: the output's path without its
// extension, below DIR or as the path of the file beside it.
std::string output_key(const CommandLine& line, const Item& item) {
  if (line.placement == Placement::beside) return output_beside(item.path, OutputFormat::png);
  return output_stem(item);
}

// A file whose output beside it would be the file itself makes none: it is
// no bitmap, or it is told so, and it takes no other input's output.
bool makes_no_output(const CommandLine& line, const Item& item) {
  return line.placement == Placement::beside && output_path(line, item) == item.path;
}

// Makes the folders above `path`; answers false with errno set.
bool make_parents(const std::string& path) {
  // Each slash after the first character ends one folder: `out/a/b.png` makes `out`, then `out/a`.
  // Starting at 1 skips the root's slash, which would give an empty name. EEXIST is accepted
  // because the folder may be there already or another worker may have just made it.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// What became of one item, passed through the pool as a plain number. run_batch_convert indexes
// its four counters with it and clamps to kFailed, so kFailed must stay last.
enum BatchKind : uint32_t { kConverted, kKept, kNotBitmap, kFailed };

// The outputs made so far in one folder of the out-dir, and the input each
// is made from.
struct OutputFolder {
  std::string relative;  // below the out-dir
  std::map<std::string, std::string> outputs;
};

// A batch conversion's command line, and the outputs its items are to
// make. Outputs mirror the tree, so two inputs meet in one output only in
// one folder: while the walk is in one folder given, a folder's outputs
// are kept only until the walk has left it. Where several paths are given,
// their trees may share folders of the out-dir, and every folder is kept.
struct Batch {
  const CommandLine& line;
  bool one_tree = false;
  std::vector<OutputFolder> open;           // one tree: the folders on the way down
  std::map<std::string, OutputFolder> all;  // several: every folder
};

std::string folder_of(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "" : relative.substr(0, slash);
}

bool inside(const std::string& folder, const std::string& ancestor) {
  return ancestor.empty() || folder == ancestor ||
         (folder.size() > ancestor.size() && folder.compare(0, ancestor.size(), ancestor) == 0 &&
          folder[ancestor.size()] == '/');
}

// The folder of the out-dir an item's output goes to, with the outputs
// made there so far.
OutputFolder& output_folder(Batch& b, const std::string& relative) {
  const std::string folder = folder_of(relative);
  if (!b.one_tree) {
    OutputFolder& f = b.all[folder];
    f.relative = folder;
    return f;
  }
  // The walk goes down one folder at a time: a folder it has left makes no
  // more outputs.
  while (!b.open.empty() && !inside(folder, b.open.back().relative)) b.open.pop_back();
  if (b.open.empty() || b.open.back().relative != folder) b.open.push_back({folder, {}});
  return b.open.back();
}

// In the parent, in the walk's order: an input whose output an earlier
// input makes fails, naming that one.
bool screen_clash(void* context, const Item& item, Outcome& outcome) {
  auto& b = *static_cast<Batch*>(context);
  if (!item.error.empty() || makes_no_output(b.line, item)) return false;
  const std::string relative = output_key(b.line, item);
  OutputFolder& f = output_folder(b, relative);
  const auto [at, fresh] = f.outputs.emplace(relative, item.path);
  if (fresh) return false;
  outcome.status = kExitFailed;
  outcome.kind = kFailed;
  outcome.err = "qxhost: " + item.path + ": its output " + output_path(b.line, item) +
                " is also the output of " + at->second + "; not converted\n";
  return true;
}

// Whether the open file holds a bitmap's signature at `offset`, or, where
// it may be a packed DIB, begins as one does.
bool holds_a_bitmap(int fd, int64_t offset, bool packed = false) {
  uint8_t first[4] = {};
  const ssize_t got = ::pread(fd, first, sizeof first, static_cast<off_t>(offset));
  if (got >= 2 && qxr_is_bitmap(first, static_cast<size_t>(got)) == 1) return true;
  return packed && got == static_cast<ssize_t>(sizeof first) &&
         qxr_is_packed_dib(first, sizeof first) == 1;
}

// Whether the regular file at `path` begins with a bitmap's signature,
// looked at without waiting on whatever else it may be.
bool is_a_bitmap_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool bitmap = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && holds_a_bitmap(fd, 0);
  ::close(fd);
  return bitmap;
}

int start_batch_worker(const void* context) {
  return start_worker(&static_cast<const Batch*>(context)->line);
}

int convert_task(const Item& item, const void* context, uint32_t& kind) {
  const CommandLine& line = static_cast<const Batch*>(context)->line;
  kind = kFailed;
  if (!item.error.empty()) {
    say(item.path, (item.folder ? "is a folder: " : "cannot open: ") + item.error);
    return kExitFailed;
  }
  const bool found = !item.root.empty();
  Input in;
  std::string error;
  switch (open_input(item.path, line.input.max_input, static_cast<uint64_t>(line.input.offset),
                     found, in, error)) {
    case InputOpen::file:
      break;
    case InputOpen::not_a_file:
      // No longer a file, as the walk passes such entries over.
      say(item.path, "passed over: " + error);
      kind = kNotBitmap;
      return kExitOk;
    case InputOpen::failed:
      say(input_label(item.path), "cannot open: " + error);
      return kExitFailed;
  }
  // A collection's other files are counted, not converted.
  if (found && !holds_a_bitmap(in.fd, line.input.offset, reads_packed(item.path, line.input))) {
    close_input(in);
    kind = kNotBitmap;
    return kExitOk;
  }
  OutputOptions one = line.output;
  const Destination to{output_path(line, item), line.placement == Placement::beside};
  // The workers share the cores; the bytes are the same with any number.
  if (one.threads == 0) {
    const unsigned jobs = line.batch.jobs != 0 ? line.batch.jobs : available_cores();
    one.threads = std::max<uint32_t>(1, available_cores() / jobs);
  }
  const Voice voice{false, !line.report.quiet};
  int status = kExitFailed;
  struct stat info {};
  const bool existed = ::stat(to.out.c_str(), &info) == 0;
  const bool keep = one.no_clobber || (to.beside && !one.force);
  if (!make_parents(to.out)) {
    say(to.out, std::string("cannot make its folder: ") + std::strerror(errno));
  } else if (existed && !keep && is_a_bitmap_file(to.out)) {
    // A bitmap there may be an input of this run, or of another: no output
    // is ever written over one.
    say(item.path, "its output " + to.out +
                       " is a bitmap, which may be another input; it is kept, and this file is "
                       "not converted");
  } else {
    status = convert_opened(in, to, line.output.format.value_or(OutputFormat::png), line.input,
                            line.read, one, voice);
    if (status == kExitOk) kind = keep && existed ? kKept : kConverted;
  }
  close_input(in);
  return status;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Follows the shell's custom for a process ended by a signal: SIGINT, number 2, gives 130.
int interrupted(int signal) {
  std::fprintf(stderr, "qxhost: interrupted; no partial output is left\n");
  return 128 + signal;
}

}  // namespace

// Opens --files-from's list where one is given; says why not.
bool open_list(const CommandLine& line, PathList& list, PathList*& given) {
  given = nullptr;
  if (line.batch.files_from.empty()) return true;
  std::string error;
  if (!open_path_list(list, line.batch.files_from, line.batch.null_separated, error)) {
    say(input_label(line.batch.files_from), "cannot read the list of paths: " + error);
    return false;
  }
  given = &list;
  return true;
}

// A list that could not be read to its end fails the run.
int after_list(const Walk& walk, const CommandLine& line, int status) {
  if (walk.list_error.empty()) return status;
  say(input_label(line.batch.files_from),
      "cannot read the list of paths further: " + walk.list_error);
  return kExitFailed;
}

int run_check(const CommandLine& line) {
  const auto start = std::chrono::steady_clock::now();
  PathList list;
  PathList* listed = nullptr;
  if (!open_list(line, list, listed)) return kExitFailed;
  Walk walk;
  start_walk(walk, line.paths, listed, walk_options(line));
  int signal = 0;
  const Tally tally = run_pool(
      walk, pool_options(line, "checking", static_cast<uint32_t>(CheckVerdict::unreadable)),
      start_worker, check_task, &line, nullptr, nullptr, signal);
  close_path_list(list);
  if (signal != 0) return interrupted(signal);
  const double seconds = seconds_since(start);
  const std::array<uint64_t, kKinds>& counts = tally.kinds;
  if (line.report.json) {
    Json summary;
    summary["files"] = tally.files;
    summary["bytes"] = tally.bytes;
    summary["seconds"] = seconds;
    for (uint32_t v = 0; v < 5; ++v)
      summary[verdict_name(static_cast<CheckVerdict>(v))] = counts[v];
    if (line.batch.follow) summary["repeats"] = walk.repeats;
    std::printf("%s\n", Json{{"summary", summary}}.dump().c_str());
  } else if (!line.report.quiet || tally.status != kExitOk) {
    std::printf(
        "%s, %s, %.2f s: %llu ok, %llu damaged, %llu refused, %llu unreadable, %s",
        count_of(tally.files, "file", "files").c_str(),
        count_of(tally.bytes, "byte", "bytes").c_str(), seconds,
        static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
        static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(counts[3]),
        count_of(counts[4], "not a bitmap", "not bitmaps").c_str());
    if (line.batch.follow) {
      std::printf(", %s passed over", count_of(walk.repeats, "repeat", "repeats").c_str());
    }
    std::printf("\n");
  }
  return after_list(walk, line, tally.status);
}

int run_batch_convert(const CommandLine& line) {
  const auto start = std::chrono::steady_clock::now();
  WalkOptions options = walk_options(line);
  // Outputs are never read back as inputs: an out-dir inside a folder
  // given is left out of the walk.
  struct stat out {};
  if (line.placement == Placement::out_dir && ::stat(line.batch.out_dir.c_str(), &out) == 0) {
    options.leave_out = {{out.st_dev, out.st_ino}};
  }
  // Beside their files, outputs are made of files only.
  options.files_only = line.placement == Placement::beside;
  PathList list;
  PathList* listed = nullptr;
  if (!open_list(line, list, listed)) return kExitFailed;
  Walk walk;
  start_walk(walk, line.paths, listed, options);
  Batch batch{line, false, {}, {}};
  struct stat given {};
  batch.one_tree = line.placement == Placement::out_dir && line.paths.size() == 1 && !listed &&
                   ::stat(line.paths[0].c_str(), &given) == 0 && S_ISDIR(given.st_mode);
  int signal = 0;
  const Tally tally = run_pool(walk, pool_options(line, "converting", kFailed), start_batch_worker,
                               convert_task, &batch, screen_clash, &batch, signal);
  close_path_list(list);
  if (signal != 0) return interrupted(signal);
  const std::array<uint64_t, kKinds>& counts = tally.kinds;
  if (!line.report.quiet || counts[kFailed] != 0) {
    std::string repeats;
    if (line.batch.follow)
      repeats = ", " + count_of(walk.repeats, "repeat", "repeats") + " passed over";
    std::fprintf(stderr, "qxhost: %s: %llu converted, %llu kept, %s, %llu failed%s (%.2f s)\n",
                 count_of(tally.files, "file", "files").c_str(),
                 static_cast<unsigned long long>(counts[kConverted]),
                 static_cast<unsigned long long>(counts[kKept]),
                 count_of(counts[kNotBitmap], "not a bitmap", "not bitmaps").c_str(),
                 static_cast<unsigned long long>(counts[kFailed]), repeats.c_str(),
                 seconds_since(start));
  }
  return after_list(walk, line, counts[kFailed] != 0 ? kExitFailed : kExitOk);
}

}  // namespace qx::host
