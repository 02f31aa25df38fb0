// qxhost check, and convert --out-dir over collections: the files found,
// each handled in a worker process, the results printed in the files'
// order.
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
#include "host/workers.h"

namespace qx::host {
namespace {

using Json = nlohmann::ordered_json;

// The module as each worker holds it.
Reader g_reader;

// The pool's loader, run in a worker before its tasks: `context` must be the Options themselves,
// and the loaded module stays in g_reader for the tasks that follow. 0 means loaded.
int load_in_worker(const void* context) {
  const auto& o = *static_cast<const Options*>(context);
  return load_reader_for(o, g_reader) ? 0 : 1;
}

// Names that fit the five-character column of line_of; the JSON output takes header_kind_name
// instead. `none` and `unknown` both show as a dash.
const char* short_kind(HeaderKind kind) {
  switch (kind) {
    case HeaderKind::core:
      return "os2v1";
    case HeaderKind::os2:
      return "os2v2";
    case HeaderKind::info:
      return "v1";
    case HeaderKind::v2:
      return "v2";
    case HeaderKind::v3:
      return "v3";
    case HeaderKind::v4:
      return "v4";
    case HeaderKind::v5:
      return "v5";
    default:
      return "-";
  }
}

std::string reason_of(const Examination& e) {
  std::string text = e.reason;
  // The separator goes in only once there is text before it: reason "a" with notes "b" and "c"
  // gives "a; b; c", and without a reason the first note starts the text.
  for (const std::string& note : e.notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

// Every key is written for every file, with null where a value was not read or does not apply, so
// an unknown width differs from a width of 0. The facts count only with `has_facts`, the geometry
// fields only with `has_geometry` as well.
Json json_of(const Item& item, const Examination& e) {
  const BitmapFacts& f = e.facts;
  const bool geometry = e.has_facts && f.has_geometry;
  Json j;
  j["path"] = item.shown;
  j["root"] = item.root.empty() ? Json(nullptr) : Json(item.root);
  j["verdict"] = verdict_name(e.verdict);
  j["reason"] = e.reason.empty() ? Json(nullptr) : Json(e.reason);
  j["bytes"] = item.bytes;
  j["header"] = e.has_facts && f.has_header_size ? Json(header_kind_name(f.kind)) : Json(nullptr);
  j["header_size"] = e.has_facts && f.has_header_size ? Json(f.header_size) : Json(nullptr);
  j["width"] = geometry ? Json(f.width) : Json(nullptr);
  j["height"] = geometry ? Json(f.height) : Json(nullptr);
  j["bit_count"] = geometry ? Json(f.bit_count) : Json(nullptr);
  j["compression"] =
      geometry ? Json(compression_name(f.compression, f.header_size)) : Json(nullptr);
  j["colour_entries"] = geometry && f.bit_count <= 8 ? Json(e.colour_entries) : Json(nullptr);
  j["delta_escapes"] = geometry && is_run_length(f) ? Json(e.delta_escapes) : Json(nullptr);
  j["missing_rows"] = e.verdict == CheckVerdict::damaged ? Json(e.missing_rows) : Json(nullptr);
  j["missing_pixels"] = e.verdict == CheckVerdict::damaged ? Json(e.missing_pixels) : Json(nullptr);
  j["notes"] = e.notes;
  return j;
}

// One aligned line: the verdict and the headers' story, then the path,
// then why.
std::string line_of(const Item& item, const Examination& e) {
  const BitmapFacts& f = e.facts;
  const bool geometry = e.has_facts && f.has_geometry;
  char size[40] = "-", bits[8] = "-", colours[16] = "-", deltas[16] = "-";
  const char* compression = "-";
  if (geometry) {
    // The height keeps its sign, so a bitmap of 640 by 480 stored top row first shows as 640x-480.
    std::snprintf(size, sizeof size, "%lldx%lld", static_cast<long long>(f.width),
                  static_cast<long long>(f.height));
    std::snprintf(bits, sizeof bits, "%u", f.bit_count);
    compression = compression_name(f.compression, f.header_size);
    if (f.bit_count <= 8) std::snprintf(colours, sizeof colours, "%u", e.colour_entries);
    if (is_run_length(f)) std::snprintf(deltas, sizeof deltas, "%u", e.delta_escapes);
  }
  char head[160];
  std::snprintf(head, sizeof head, "%-10s %-5s %13s %3s %-16s %6s %6s  ", verdict_name(e.verdict),
                e.has_facts ? short_kind(f.kind) : "-", size, bits, compression, colours, deltas);
  // The path as it opens: two folders given may hold the same names.
  std::string text = head + item.path;
  const std::string why = reason_of(e);
  if (!why.empty()) text += "  (" + why + ")";
  // A name with a line break stays on its line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = '?';
  }
  return text + "\n";
}

// A worker's task for one file: prints its line or JSON object, sets `kind` to the verdict that
// run_check counts, and returns the status that decides the exit code. load_in_worker must have
// filled g_reader first.
int check_task(const std::vector<Item>& items, size_t index, const void* context, uint32_t& kind) {
  const auto& o = *static_cast<const Options*>(context);
  const Item& item = items[index];
  Examination e;
  if (!item.error.empty()) {
    e.verdict = CheckVerdict::unreadable;
    e.reason = item.error;
  } else {
    Options one = o;
    one.file = item.path;
    e = examine_file(g_reader, one);
  }
  // Set before the early return below, so files that are not bitmaps are counted in the summary
  // even when --all is off and no line is printed for them.
  kind = static_cast<uint32_t>(e.verdict);
  if (e.verdict == CheckVerdict::not_bitmap && !o.all) return kExitOk;
  if (o.json) {
    // A path may hold bytes that are not UTF-8, on which dump throws by default; `replace` writes
    // the replacement character instead. An indent of -1 keeps the object on one line, as JSON
    // Lines needs.
    const std::string text = json_of(item, e).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else {
    std::fputs(line_of(item, e).c_str(), stdout);
  }
  return e.verdict == CheckVerdict::ok || e.verdict == CheckVerdict::not_bitmap ? kExitOk
                                                                                : kExitFailed;
}

// The options each file's task copies: the paths given are walked
// already, and a copy of them a file would cost the square of their number.
Options without_paths(const Options& o) {
  Options shared = o;
  shared.paths.clear();
  return shared;
}

// `failed_kind`: what a file counts as when no worker could read it.
PoolOptions pool_options(const Options& o, const char* label, uint32_t failed_kind) {
  PoolOptions p;
  // 0 stands for --jobs not given.
  p.jobs = o.jobs != 0 ? o.jobs : available_cores();
  p.progress = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  p.label = label;
  p.failed_kind = failed_kind;
  return p;
}

std::vector<Item> items_of(const Options& o) {
  WalkOptions w;
  w.follow = o.follow;
  w.shard = o.shard;
  return collect(o.paths, w);
}

// Where a batch conversion writes an item: DIR, then its path relative to
// the directory given (a file given: its name), its extension replaced.
std::string output_path(const Options& o, const Item& item) {
  // In a bare file name rfind finds no slash and returns npos; npos + 1 wraps to 0, so substr
  // keeps the whole name.
  std::string relative =
      item.root.empty() ? item.shown.substr(item.shown.rfind('/') + 1) : item.shown;
  const size_t slash = relative.rfind('/');
  const size_t dot = relative.rfind('.');
  // Only a dot inside the last component, and not at its start, marks an extension. `a/cat.bmp`
  // becomes `a/cat`, while `v1.2/cat` and `a/.cat` stay whole and just gain the new ending.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot != 0 &&
      (slash == std::string::npos || dot != slash + 1)) {
    relative.erase(dot);
  }
  // convert_task falls back to PNG too; the two must agree, or a file's ending would not match its
  // contents.
  const OutputFormat format = o.format.value_or(OutputFormat::png);
  const char* ending = format == OutputFormat::png   ? ".png"
                       : format == OutputFormat::ppm ? ".ppm"
                                                     : ".pam";
  return o.out_dir + (o.out_dir.ends_with('/') ? "" : "/") + relative + ending;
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

// A batch conversion's options, and for each item the earlier item whose
// output it would overwrite ("" for none).
struct Batch {
  // A reference, so the Options must outlive the pool run, as `shared` in run_batch_convert does.
  const Options& options;
  std::vector<std::string> clashes;
};

// Whether the file holds a bitmap's signature at `offset`, by the module's
// test.
bool looks_like_a_bitmap(const std::string& path, int64_t offset) {
  uint8_t first[2] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return true;  // its conversion says why it cannot be read
  // A failed seek, or a file that ends before `offset` + 2, leaves `got` short, which counts as no
  // bitmap.
  const size_t got = ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0
                         ? std::fread(first, 1, sizeof first, f)
                         : 0;
  std::fclose(f);
  return got == sizeof first && g_reader.verify_img(first, 0) == 1;
}

// The pool hands one context to the loader and the tasks alike, here a Batch, so the Options are
// taken out before load_in_worker casts the pointer.
int load_batch_worker(const void* context) {
  return load_in_worker(&static_cast<const Batch*>(context)->options);
}

int convert_task(const std::vector<Item>& items, size_t index, const void* context,
                 uint32_t& kind) {
  const auto& batch = *static_cast<const Batch*>(context);
  const Options& o = batch.options;
  const Item& item = items[index];
  // Set first, so that the early returns for a clash, an unreadable item or a folder that cannot
  // be made count as failed.
  kind = kFailed;
  if (!batch.clashes[index].empty()) {
    say(item.path, "its output " + output_path(o, item) + " is also the output of " +
                       batch.clashes[index] + "; not converted");
    return kExitFailed;
  }
  if (!item.error.empty()) {
    say(item.path, "cannot open: " + item.error);
    return kExitFailed;
  }
  // A collection's other files are counted, not converted.
  if (!item.root.empty() && !looks_like_a_bitmap(item.path, o.offset)) {
    // A file named on the command line has an empty root and skips the signature test, so
    // convert_with answers for it instead of its being passed over.
    kind = kNotBitmap;
    return kExitOk;
  }
  Options one = o;
  one.file = item.path;
  one.out = output_path(o, item);
  one.quiet = true;
  one.format = o.format.value_or(OutputFormat::png);
  // The workers share the cores; the bytes are the same with any number.
  if (one.threads == 0) {
    // Counting no more workers than items gives a small batch more threads: 16 cores and 2 files
    // make 8 each. With 8 cores and 16 workers the quotient 0 is raised to 1.
    const size_t workers = std::min<size_t>(o.jobs != 0 ? o.jobs : available_cores(), items.size());
    one.threads = std::max<uint32_t>(1, available_cores() / static_cast<uint32_t>(workers));
  }
  if (!make_parents(one.out)) {
    say(one.out, std::string("cannot make its folder: ") + std::strerror(errno));
    return kExitFailed;
  }
  struct stat info {};
  // Asked before converting, since afterwards the output exists either way and a file kept by
  // --no-clobber could not be told from a new one.
  const bool existed = ::stat(one.out.c_str(), &info) == 0;
  const int status = convert_with(g_reader, one);
  if (status == kExitOk) kind = o.no_clobber && existed ? kKept : kConverted;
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

int run_check(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Item> items = items_of(o);
  const Options shared = without_paths(o);
  int signal = 0;
  const std::vector<Outcome> outcomes =
      run_pool(items, pool_options(o, "checking", static_cast<uint32_t>(CheckVerdict::unreadable)),
               load_in_worker, check_task, &shared, signal);
  if (signal != 0) return interrupted(signal);
  uint64_t counts[5] = {};
  uint64_t bytes = 0;
  int status = kExitOk;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // The five slots follow the values of CheckVerdict; a larger kind is held to the last slot
    // rather than written past the array.
    counts[std::min<uint32_t>(outcomes[i].kind, 4)] += 1;
    bytes += items[i].bytes;
    // Whatever a failed outcome's status, it counts as kExitFailed, and the maximum keeps it: one
    // bad file among a thousand decides the exit status.
    status = std::max(status, outcomes[i].status == kExitOk ? kExitOk : kExitFailed);
  }
  const double seconds = seconds_since(start);
  if (o.json) {
    Json summary;
    summary["files"] = outcomes.size();
    summary["bytes"] = bytes;
    summary["seconds"] = seconds;
    for (uint32_t v = 0; v < 5; ++v)
      summary[verdict_name(static_cast<CheckVerdict>(v))] = counts[v];
    std::printf("%s\n", Json{{"summary", summary}}.dump().c_str());
  } else {
    std::printf(
        "%zu files, %llu bytes, %.2f s: %llu ok, %llu damaged, %llu refused, %llu "
        "unreadable, %llu not bitmaps\n",
        outcomes.size(), static_cast<unsigned long long>(bytes), seconds,
        static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
        static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(counts[3]),
        static_cast<unsigned long long>(counts[4]));
  }
  return status;
}

int run_batch_convert(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Item> items = items_of(o);
  const Options shared = without_paths(o);
  int signal = 0;
  Batch batch{shared, std::vector<std::string>(items.size())};
  std::map<std::string, std::string> first;
  // Outputs are compared here, before the workers start, because each task handles one item alone.
  // `a.bmp` and `a.dib` in one folder both map to `a.png`: emplace keeps the first, and the
  // second's clash names the first one's path.
  for (size_t i = 0; i < items.size(); ++i) {
    const auto [at, fresh] = first.emplace(output_path(o, items[i]), items[i].path);
    if (!fresh) batch.clashes[i] = at->second;
  }
  const std::vector<Outcome> outcomes = run_pool(items, pool_options(o, "converting", kFailed),
                                                 load_batch_worker, convert_task, &batch, signal);
  if (signal != 0) return interrupted(signal);
  uint64_t counts[4] = {};
  for (const Outcome& out : outcomes) counts[std::min<uint32_t>(out.kind, kFailed)] += 1;
  // --quiet silences the totals only while nothing failed.
  if (!o.quiet || counts[kFailed] != 0) {
    std::fprintf(stderr,
                 "qxhost: %zu files: %llu converted, %llu kept, %llu not bitmaps, %llu failed "
                 "(%.2f s)\n",
                 outcomes.size(), static_cast<unsigned long long>(counts[kConverted]),
                 static_cast<unsigned long long>(counts[kKept]),
                 static_cast<unsigned long long>(counts[kNotBitmap]),
                 static_cast<unsigned long long>(counts[kFailed]), seconds_since(start));
  }
  // Kept files and files that are not bitmaps leave the status at kExitOk.
  return counts[kFailed] != 0 ? kExitFailed : kExitOk;
}

}  // namespace qx::host
