// qxhost convert: OUT decided and IN opened once, then the bitmap read
// through the library a row at a time, straight into the writer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/commands.h"
#include "host/output_file.h"
#include "host/progress.h"
#include "host/signals.h"
#include "host/workers.h"
#include "host/writers.h"

namespace qx::host {
namespace {

void print_debug_text(void* /*context*/, const char* text) {
  // The module's texts begin with a line break of their own.
  while (*text == '\r' || *text == '\n') ++text;
  std::fprintf(stderr, "qxhost: debugger: %s\n", text);
}

// The output format: --format, else OUT's extension, else PNG for a stream
// or a file written beside IN.
bool choose_format(const std::string& in_path, const Destination& to, const OutputOptions& o,
                   OutputFormat& format) {
  if (o.format) {
    format = *o.format;
    return true;
  }
  if (const auto named = format_for_name(to.out)) {
    format = *named;
    if (format == OutputFormat::pbm && o.depth != 0) {
      say(output_label(o.out), "--depth does not apply to PBM, which holds one bit a pixel");
      return false;
    }
    return true;
  }
  if (to.beside || output_is_a_stream(to.out)) {
    format = OutputFormat::png;
    return true;
  }
  // `convert a.bmp -o a.bmp` is told what it really is.
  struct stat in {
  }, out{};
  if (::stat(in_path.c_str(), &in) == 0 && ::stat(to.out.c_str(), &out) == 0 &&
      in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    say(input_label(in_path), "OUT " + to.out + " is this same file; nothing converted");
    return false;
  }
  say(output_label(to.out),
      "cannot tell the output format from its name: give it the extension .png, .ppm, .pnm, "
      ".pam, .pgm or .pbm, or say --format png, ppm, pam, pgm or pbm");
  return false;
}

// The PNG chunks that the bitmap gives whatever the form: its size,
// resolution and colour space.
png::Picture picture_for(const qxr_info& info, const qxr_output& output, OutputFormat format) {
  png::Picture p;
  p.width = info.width;
  p.height = info.height;
  p.x_pels_per_meter = info.x_pels_per_meter;
  p.y_pels_per_meter = info.y_pels_per_meter;
  if (format == OutputFormat::png && output.profile != nullptr) {
    p.icc_profile.assign(output.profile, output.profile + output.profile_size);
  }
  p.srgb = output.srgb;
  p.srgb_intent = static_cast<int>(output.srgb_intent);
  return p;
}

const char* format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::png:
      return "PNG";
    case OutputFormat::ppm:
      return "PPM";
    case OutputFormat::pam:
      return "PAM";
    case OutputFormat::pgm:
      return "PGM";
    case OutputFormat::pbm:
      break;
  }
  return "PBM";
}

// Why a conversion stopped, said of IN or of OUT, with convert's status.
struct Failure {
  bool of_output = false;
  std::string text;
  int status = kExitFailed;
};

Failure output_failed(const ImageSink& sink) {
  const std::string reason = sink.write_error != 0 ? std::strerror(sink.write_error)
                             : !sink.error.empty() ? sink.error
                                                   : std::strerror(EIO);
  return {true, "cannot write: " + reason};
}

// What a conversion needs of IN to decode it again.
struct Reopen {
  const Input& in;
  const InputOptions& input;
  const ReadOptions& read;
};

// The start of a decoding: the fill and the format of the plan.
Failure start_decoding(Opened& b, const Plan& plan, uint32_t flags) {
  const uint8_t black[4] = {0, 0, 0, 0xFF};
  qxr_set_fill(b.decoder, black, plan.fill_index);
  if (qxr_start(b.decoder, library_format(plan.delivered), flags) != QXR_OK) {
    return {false, qxr_message(b.decoder)};
  }
  return {};
}

// One row from the library.
Failure read_row(qxr_decoder* d, uint8_t* row, size_t stride) {
  uint32_t got = 0;
  const qxr_status status = qxr_read_rows(d, row, stride, 1, &got);
  if ((status != QXR_OK && status != QXR_DAMAGED) || got != 1) return {false, qxr_message(d)};
  return {};
}

// The rows a survey read, kept while they fit so that they need not be
// decoded again.
constexpr size_t kHeldBytes = size_t{16} << 20;
// Indices of pictures up to this size are all looked at, even once the
// form is settled, so that the palette holds only the colours used.
constexpr size_t kWholeSurveyBytes = size_t{1} << 20;

struct Held {
  std::vector<uint8_t> rows;
  uint32_t count = 0;  // rows read
  bool kept = true;    // and all of them held
};

// Reads rows until the survey needs no more of them, holding them while
// they fit.
Failure survey_rows(qxr_decoder* d, const qxr_info& info, Survey& survey, Held& held,
                    size_t stride) {
  const size_t bytes = stride * info.height;
  const bool to_the_end = survey.plan.delivered == Delivered::indices && bytes <= kWholeSurveyBytes;
  held.rows.reserve(std::min(bytes, kHeldBytes));
  std::vector<uint8_t> scratch;
  while (held.count < info.height && (!survey.done || to_the_end)) {
    if (held.kept && held.rows.size() + stride > kHeldBytes) {
      held.kept = false;
      held.rows = {};
      scratch.assign(stride, 0);
    }
    uint8_t* row = scratch.data();
    if (held.kept) {
      held.rows.resize(held.rows.size() + stride);
      row = held.rows.data() + held.rows.size() - stride;
    }
    if (Failure f = read_row(d, row, stride); !f.text.empty()) return f;
    survey_row(survey, row);
    ++held.count;
  }
  return {};
}

// Every row not held, from the library straight into the writer, after the
// held ones.
Failure write_rows(qxr_decoder* d, const qxr_info& info, const Held& held, ImageSink& sink,
                   ProgressBar& bar, bool shown) {
  const size_t stride = sink.row_bytes;
  const uint32_t from = held.kept ? held.count : 0;
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* row = sink_row(sink);
    if (row == nullptr) return output_failed(sink);
    if (y < from) {
      std::memcpy(row, held.rows.data() + size_t{y} * stride, stride);
    } else if (Failure f = read_row(d, row, stride); !f.text.empty()) {
      return f;
    }
    if (!sink_row_done(sink)) return output_failed(sink);
    if (info.run_length) {
      // The first row decoded the whole picture; the rest is writing it.
      if (y == 0) {
        progress_stop(bar, true);
        progress_start(bar, "writing", info.height, shown);
      }
      progress_set_rows(bar, y + 1);
    }
  }
  return {};
}

// The warnings a start gives: a profile that cannot be used, alpha the
// format drops.
void warn_of_start(const std::string& label, const qxr_output& output, const Plan& plan,
                   const qxr_info& info, uint32_t flags, const Voice& voice) {
  if (!voice.notes) return;
  if (*output.note != '\0') {
    warn(label, std::string(output.note) +
                    (flags == 0 ? "; it is left out" : "; the pixels show as stored"));
  }
  if (output.alpha && !plan.alpha) {
    warn(label, std::string(format_name(plan.format)) + " has no alpha: " +
                    (info.skipped_pixels != 0 && !info.has_alpha_mask
                         ? "the pixels the run-length stream leaves uncoded show index 0's colour"
                         : "the alpha channel is dropped"));
  }
}

// Decodes the opened bitmap into OUT, made ready: where the form depends
// on the pixels, a survey of the rows first, then the rows it held and
// the rest, or, where it could not hold them, every row decoded again.
Failure decode(const std::string& label, Opened& b, const Reopen& source, const OutputOptions& o,
               OutputFormat format, std::FILE* file, const Voice& voice) {
  // The same record once the bitmap is opened again.
  const qxr_info& info = b.info;
  const uint32_t width = info.width, height = info.height;
  const Plan plan = plan_for(info, format, o.depth, source.read.alpha_byte);
  if (*info.profile_note != '\0' && voice.notes) warn(label, info.profile_note);
  uint32_t flags = o.keep_profile && format == OutputFormat::png ? 0 : QXR_START_SRGB;
  if (source.read.alpha_byte) flags |= QXR_START_ALPHA_BYTE;
  if (Failure f = start_decoding(b, plan, flags); !f.text.empty()) return f;
  qxr_output output = sized<qxr_output>();
  qxr_get_output(b.decoder, &output);
  warn_of_start(label, output, plan, info, flags, voice);
  const png::Picture base = picture_for(info, output, format);
  const bool transformed =
      (flags & QXR_START_SRGB) != 0 && info.profile != nullptr && *output.note == '\0';
  const bool shown = voice.progress && ::isatty(STDERR_FILENO) == 1;
  ProgressBar bar;
  qxr_set_progress(b.decoder, progress_report, &bar);
  progress_start(bar, info.run_length ? "decoding" : "converting", info.height, shown);
  Held held;
  Form form;
  if (plan.surveyed) {
    Survey survey;
    survey_start(survey, plan, info.width, output);
    const size_t stride = size_t{info.width} * delivered_bytes(plan.delivered);
    Failure f = survey_rows(b.decoder, info, survey, held, stride);
    if (!f.text.empty()) {
      progress_stop(bar, false);
      return f;
    }
    form = choose_form(survey, held.count == info.height, base, transformed);
    if (!form.refusal.empty()) {
      progress_stop(bar, false);
      return {false, form.refusal, kExitRefused};
    }
    if (!held.kept) {
      // Decoded again from the start, as the first time.
      progress_stop(bar, false);
      close_bitmap(b);
      std::string error;
      if (open_bitmap(source.in, source.input, source.read, b, error) != QXR_OK) {
        return {false, error};
      }
      if (info.width != width || info.height != height) {
        return {false, "changed while it was converted"};
      }
      if (f = start_decoding(b, plan, flags); !f.text.empty()) return f;
      qxr_set_progress(b.decoder, progress_report, &bar);
      progress_start(bar, info.run_length ? "decoding" : "converting", info.height, shown);
    }
  } else {
    form = form_without_survey(plan, base);
  }
  png::Settings png;
  png.threads = o.threads != 0 ? o.threads : available_cores();
  png.level = o.level;
  ImageSink sink;
  Failure failure;
  if (!sink_begin(sink, file, form, png)) {
    failure = output_failed(sink);
  } else {
    failure = write_rows(b.decoder, info, held, sink, bar, shown);
    if (failure.text.empty() && !sink_end(sink)) failure = output_failed(sink);
  }
  progress_stop(bar, failure.text.empty());
  qxr_set_progress(b.decoder, nullptr, nullptr);
  sink_release(sink);
  return failure;
}

// IN opened through the library and judged as convert judges it, what it
// lacks or why it is refused said; kExitOk when it is to be decoded.
int examine(const std::string& in_path, Input& in, const InputOptions& input,
            const ReadOptions& read, const Voice& voice, Opened& b) {
  const std::string label = input_label(in_path);
  std::string error;
  if (const qxr_status status = open_bitmap(in, input, read, b, error); status != QXR_OK) {
    say(label, error);
    return exit_status(status);
  }
  Decision decision = decide(b.info, read.partial);
  // A picture given as the input, or the wrong way round: say what qxhost
  // does.
  if (b.info.status == QXR_NOT_BITMAP && format_for_name(in_path)) {
    decision.message += "; qxhost reads bitmaps and does not write them";
  }
  if (!decision.warning.empty() && voice.notes) warn(label, decision.warning);
  // Where the pixels are read from other than the header says.
  if (decision.status == kExitOk && *b.info.repair != '\0' && voice.notes) {
    warn(label, b.info.repair);
  }
  if (decision.status != kExitOk) say(label, decision.message);
  return decision.status;
}

// The decoding of the examined bitmap, into OUT made ready.
int convert_into(Input& in, const InputOptions& input, const ReadOptions& read, Opened& b,
                 const OutputOptions& o, OutputFile& out, OutputFormat format, const Voice& voice) {
  const Failure failure =
      decode(input_label(in.name), b, {in, input, read}, o, format, out.file, voice);
  if (!failure.text.empty()) {
    say(failure.of_output ? output_label(out.name) : input_label(in.name), failure.text);
    return failure.status;
  }
  bool kept = false;
  std::string error;
  if (!output_commit(out, kept, error)) {
    say(output_label(out.name), error);
    return kExitFailed;
  }
  if (kept && voice.notes) {
    say(output_label(out.name), "appeared meanwhile; left as it is (--no-clobber)");
  }
  return kExitOk;
}

}  // namespace

std::string output_beside(const std::string& in_path, OutputFormat format) {
  const size_t slash = in_path.rfind('/');
  const size_t dot = in_path.rfind('.');
  // A name's leading dot begins no extension.
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const bool extended = dot != std::string::npos && dot > name;
  return (extended ? in_path.substr(0, dot) : in_path) + format_extension(format);
}

int convert_opened(Input& in, const Destination& to, OutputFormat format, const InputOptions& input,
                   const ReadOptions& read, const OutputOptions& o, const Voice& voice) {
  const std::string label = input_label(in.name);
  // An output beside IN is made only of a bitmap, so IN is judged first: a
  // file that is none is said to be none, whatever its name would make.
  Opened b;
  int status = kExitOk;
  const bool examined = to.beside;
  if (examined && (status = examine(in.name, in, input, read, voice, b)) != kExitOk) {
    close_bitmap(b);
    return status;
  }
  OutputFile out;
  std::string error;
  Replacing replacing;
  replacing.keep = o.no_clobber || (to.beside && !o.force);
  replacing.force = o.force;
  switch (output_prepare(to.out, in, replacing, out, error)) {
    case Prepared::ready: {
      const bool replaced = out.temporary;
      set_signal_message("qxhost: " + label +
                         (replaced ? ": interrupted; no output written\n" : ": interrupted\n"));
      if (!examined) status = examine(in.name, in, input, read, voice, b);
      if (status == kExitOk) status = convert_into(in, input, read, b, o, out, format, voice);
      if (status != kExitOk) output_abandon(out);
      set_signal_message("");
      break;
    }
    case Prepared::kept:
      if (!voice.notes) break;
      if (to.beside) {
        say(label, "its output " + to.out + " exists; it is kept (--force replaces it)");
      } else {
        say(output_label(to.out), "exists; left as it is (--no-clobber)");
      }
      break;
    case Prepared::same_as_input:
      say(label, to.beside ? "its output would be the file itself; nothing converted"
                           : "OUT " + to.out + " is this same file; nothing converted");
      status = kExitRefused;
      break;
    case Prepared::terminal:
      say(output_label(to.out), std::string("is a terminal: ") + format_name(format) +
                                    " is not written to one (> FILE, or --force writes it)");
      status = kExitRefused;
      break;
    case Prepared::failed:
      say(output_label(to.out), error);
      status = kExitFailed;
      break;
  }
  close_bitmap(b);
  return status;
}

int convert_file(const std::string& in_path, const Destination& to, const InputOptions& input,
                 const ReadOptions& read, const OutputOptions& o, const Voice& voice) {
  OutputFormat format;
  if (!choose_format(in_path, to, o, format)) return kExitRefused;
  Input in;
  if (!open_input_for(in_path, input, in)) return kExitFailed;
  const int status = convert_opened(in, to, format, input, read, o, voice);
  close_input(in);
  return status;
}

int run_convert(const CommandLine& line) {
  install_signal_handlers();
  qxr_module module;
  if (!probe_module(line.read, module)) return kExitFailed;
  if (line.read.debug) qxr_set_debug_output(print_debug_text, nullptr);
  const std::string& in = line.paths.front();
  Destination to{line.output.out, false};
  if (line.placement == Placement::beside) {
    to = {output_beside(in, line.output.format.value_or(OutputFormat::png)), true};
  }
  const Voice voice{!line.report.quiet, !line.report.quiet};
  const int status = convert_file(in, to, line.input, line.read, line.output, voice);
  if (line.read.debug) qxr_set_debug_output(nullptr, nullptr);
  return status;
}

}  // namespace qx::host
