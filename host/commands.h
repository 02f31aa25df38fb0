// The commands, and the steps and messages they share.
#pragma once

#include <qx2bmp/read.h>

#include <string>

#include "host/cli.h"
#include "host/input.h"

namespace qx::host {

int run_info(const CommandLine& line);
int run_convert(const CommandLine& line);
int run_check(const CommandLine& line);
// convert --out-dir.
int run_batch_convert(const CommandLine& line);

// Converts IN into the OUT of `output`, the module loaded.
int convert_file(const std::string& in_path, const InputOptions& input, const ReadOptions& read,
                 const OutputOptions& output, bool quiet);
// The same with IN opened already, in `format`.
int convert_opened(Input& in, OutputFormat format, const InputOptions& input,
                   const ReadOptions& read, const OutputOptions& output, bool quiet);

// "qxhost: NAME: text" on standard error.
void say(const std::string& name, const std::string& text);
void warn(const std::string& name, const std::string& text);

// Loads the module the options name, to learn that it can be; says why not.
bool probe_module(const ReadOptions& read, qxr_module& module);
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
// a failure of its own, said on standard error.
int finish_standard_output(int status);

}  // namespace qx::host
