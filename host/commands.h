// The commands, and the steps and messages they share.
#pragma once

#include <qx2bmp/read.h>

#include <string>

#include "host/cli.h"
#include "host/input.h"

namespace qx::host {

int run_info(const CommandLine& line);
// convert IN OUT, and convert IN with its output beside it.
int run_convert(const CommandLine& line);
int run_check(const CommandLine& line);
// convert --out-dir, and several INs each written beside itself.
int run_batch_convert(const CommandLine& line);

// What a conversion says besides its errors.
struct Voice {
  bool progress = true;  // a bar, where standard error is a terminal
  bool notes = true;     // warnings, and the files kept
};

// Where an output is written and what it may replace.
struct Destination {
  std::string out;      // OUT; "-" writes standard output
  bool beside = false;  // named for IN, not by the user: an existing file is
                        // kept unless --force
};

// Converts IN into `to`, the module loaded.
int convert_file(const std::string& in_path, const Destination& to, const InputOptions& input,
                 const ReadOptions& read, const OutputOptions& output, const Voice& voice);
// The same with IN opened already, in `format`.
int convert_opened(Input& in, const Destination& to, OutputFormat format, const InputOptions& input,
                   const ReadOptions& read, const OutputOptions& output, const Voice& voice);
// Where convert writes IN's picture when no OUT is named: beside it, its
// extension replaced by the format's.
std::string output_beside(const std::string& in_path, OutputFormat format);

// "qxhost: NAME: text" on standard error.
void say(const std::string& name, const std::string& text);
void warn(const std::string& name, const std::string& text);
// A count and its noun: "1 file", "2 files".
std::string count_of(uint64_t count, const char* one, const char* many);

// Loads the module the options name, to learn that it can be; says why not.
bool probe_module(const ReadOptions& read, qxr_module& module);
// Whether IN is read as a packed DIB where it does not begin with "BM":
// --packed, or a name ending .dib in any case.
bool reads_packed(const std::string& name, const InputOptions& input);
// Opens IN; says why not.
bool open_input_for(const std::string& path, const InputOptions& input, Input& in);

// One of the library's records that grow, empty, its size set.
template <typename Record>
Record sized() {
  Record r{};
  r.size = sizeof r;
  return r;
}

// A bitmap opened through the library, described whatever it holds.
struct Opened {
  qxr_decoder* decoder = nullptr;
  qxr_info info = sized<qxr_info>();
};
// Answers the library's status when it cannot describe IN at all, with
// its sentence in `error`; `flags` are more of qxr_options' flags.
qxr_status open_bitmap(const Input& in, const InputOptions& input, const ReadOptions& read,
                       Opened& bitmap, std::string& error, uint32_t flags = 0);

// The note info and check give where the fourth byte of 32-bit BI_RGB
// pixels varies; empty where it does not.
std::string alpha_byte_note(const qxr_info& info);
void close_bitmap(Opened& bitmap);

// Why a bitmap is not converted, in qxhost's words: the options that
// would change it are named.
std::string refusal_text(const qxr_info& info);

// The bits a pixel of the rows delivered: the header's bit count, but for
// pixel data the library decodes itself (embedded images, whose header
// says 0), the rows it makes, as the module's DIB header says.
uint16_t pixel_bits(const qxr_info& info);

// What convert makes of a bitmap the library describes, before decoding:
// the one decision that convert acts on and that check's verdict follows.
struct Decision {
  int status = kExitOk;  // convert's exit status; kExitOk: decode it
  std::string message;   // why not, when it is not decoded
  std::string warning;   // what is missing, when it is decoded all the same
};
Decision decide(const qxr_info& info, bool partial);
// The exit status for a library status.
int exit_status(qxr_status status);

// Everything written to standard output reached it, or the status becomes
// a failure of its own, said on standard error; `earlier` is the reason a
// write before failed with, where it is known.
int finish_standard_output(int status, int earlier = 0);

}  // namespace qx::host
