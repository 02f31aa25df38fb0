// Output of rows as the reading library delivers them, top row first, in
// the form chosen for them (host/forms.h): PNG through the PNG writer,
// binary PPM (P6), PGM (P5), PBM (P4) and PAM (P7) in large writes, 16-bit
// samples high byte first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/forms.h"
#include "png/writer.h"

namespace qx::host {

struct ImageSink {
  Form form;
  std::FILE* file = nullptr;
  size_t row_bytes = 0;     // of a row as the library delivers it
  size_t output_bytes = 0;  // of a row as the output holds it
  png::Writer* png = nullptr;
  std::vector<uint8_t> delivered;  // a delivered row, where the form maps it
  std::vector<uint8_t> samples;    // the mapped samples, before packing
  std::vector<uint8_t> buffer;     // PNM rows not yet written
  size_t buffered = 0;
  std::string error;    // why the output failed, but for a write the system refused
  int write_error = 0;  // the errno of that write
};

// Each answers false when the output fails: `write_error` for a write the
// system refused, else `error`.
bool sink_begin(ImageSink& sink, std::FILE* file, const Form& form, const png::Settings& settings);
// Where the library is to deliver the next row; null when memory runs out.
uint8_t* sink_row(ImageSink& sink);
// The row from sink_row holds its pixels.
bool sink_row_done(ImageSink& sink);
bool sink_end(ImageSink& sink);
// Stops the PNG writer's threads and frees it; safe after any of the above.
void sink_release(ImageSink& sink);

}  // namespace qx::host
