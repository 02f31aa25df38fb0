// The commands, and the steps and messages they share.
#pragma once

#include <string>

#include "host/bitmap_facts.h"
#include "host/cli.h"
#include "host/input.h"
#include "host/reader.h"

namespace qx::host {

int run_info(const Options& options);
int run_convert(const Options& options);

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
