// OUT, decided before anything is decoded, so that nothing the user did not
// ask to replace is ever destroyed:
// - "-", and an OUT that exists and is not a regular file (a device, a FIFO,
//   a socket, /dev/stdout), is opened and written directly;
// - otherwise the file OUT names, following its links (a link stays a
//   link), is written under a temporary name beside it, made now, and
//   renamed over it only when everything succeeded. A replaced file keeps
//   its permission bits, and its owner and group where the process may set
//   them; a new one follows the umask. A file the user may not write is
//   refused, as cp refuses it, unless forced.
#pragma once

#include <cstdio>
#include <string>

#include "host/input.h"

namespace qx::host {

struct OutputFile {
  std::string name;        // OUT as given
  std::string target;      // the file replaced: OUT, or where its links lead
  bool temporary = false;  // written under a temporary name beside `target`
  bool no_clobber = false;
  std::FILE* file = nullptr;
};

enum class Prepared {
  ready,          // write to `file`
  kept,           // OUT exists and is to be kept: nothing to do
  same_as_input,  // OUT is IN, through whatever path or link
  terminal,       // OUT is a terminal, and `force` was not given
  failed,         // `error` says why
};

// What may be replaced: with `keep`, nothing that exists; without
// `force`, no file the user may not write, and no terminal is written.
struct Replacing {
  bool keep = false;
  bool force = false;
};

Prepared output_prepare(const std::string& out, const Input& in, const Replacing& replacing,
                        OutputFile& o, std::string& error);
// Whether OUT is written as a stream: "-", a descriptor's link, or an
// existing file that is neither regular nor a folder.
bool output_is_a_stream(const std::string& out);
// Closes the file and, for a temporary one, renames it over the target.
// Answers false with `error` when any write failed; nothing is
// left behind then. Kept (`kept` true) when --no-clobber found OUT made
// meanwhile.
bool output_commit(OutputFile& o, bool& kept, std::string& error);
// Closes and removes the temporary file.
void output_abandon(OutputFile& o);

// How OUT is named in messages.
std::string output_label(const std::string& out);

}  // namespace qx::host
