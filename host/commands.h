// The two commands, and the messages they share.
#pragma once

#include <string>

#include "host/bitmap_facts.h"
#include "host/cli.h"
#include "host/reader.h"

namespace qx::host {

int run_info(const Options& options);
int run_convert(const Options& options);

// "qxhost: FILE: text" on standard error.
void say(const std::string& file, const std::string& text);
void warn(const std::string& file, const std::string& text);

// Loads the module named by the options, or the one beside qxhost.
bool load_reader_for(const Options& options, Reader& reader);
// Reads the file's own headers and asks the module's signature test.
bool read_facts_for(const Options& options, const Reader& reader, BitmapFacts& facts);

}  // namespace qx::host
