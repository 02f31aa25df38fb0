// The commands, and the steps and messages they share.
#pragma once

#include <string>
#include <vector>

#include "host/bitmap_facts.h"
#include "host/cli.h"
#include "host/input.h"
#include "host/reader.h"

namespace qx::host {

int run_info(const Options& options);
int run_convert(const Options& options);
int run_check(const Options& options);
// convert --out-dir, and info with several files.
int run_batch_convert(const Options& options);
int run_info_files(const Options& options);

// Converts options.file into options.out with a loaded module.
int convert_with(const Reader& reader, const Options& options);
// Describes options.file with a loaded module.
int describe_file(const Reader& reader, const Options& options);

// What qxhost check finds in one file: every row decoded through the
// module, nothing written.
enum class CheckVerdict : uint32_t { ok, damaged, refused, unreadable, not_bitmap };
const char* verdict_name(CheckVerdict verdict);

struct Examination {
  CheckVerdict verdict = CheckVerdict::ok;
  std::string reason;  // for all but ok
  BitmapFacts facts;
  bool has_facts = false;  // the headers could be read
  uint32_t colour_entries = 0;
  uint32_t delta_escapes = 0;
  uint64_t missing_rows = 0;  // damaged: rows the file does not hold whole
  uint64_t missing_pixels = 0;
  std::vector<std::string> notes;
};
Examination examine_file(const Reader& reader, const Options& options);

// "qxhost: NAME: text" on standard error.
void say(const std::string& name, const std::string& text);
void warn(const std::string& name, const std::string& text);

// Loads the module named by the options, or the one beside qxhost.
bool load_reader_for(const Options& options, Reader& reader);
// Opens IN; says why not.
bool open_input_for(const Options& options, Input& in);
// Reads IN's own headers and asks the module's signature test; says why
// not.
bool read_facts_for(const Options& options, const Reader& reader, const Input& in,
                    BitmapFacts& facts);

// Everything written to standard output reached it, or the status becomes
// a failure of its own, said on standard error.
int finish_standard_output(int status);

}  // namespace qx::host
