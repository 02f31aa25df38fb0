// Output of rows as the reading library delivers them, top row first:
// PNG (palette indices, RGB or RGBA) through the PNG writer, binary PPM
// (P6) and PAM (P7, RGB or RGB_ALPHA) in large writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"
#include "png/writer.h"

namespace qx::host {

struct ImageSink {
  OutputFormat format = OutputFormat::png;
  std::FILE* file = nullptr;
  png::Picture picture;  // its size and colours, whatever the format
  size_t row_bytes = 0;  // of a row as the library delivers it
  png::Writer* png = nullptr;
  std::vector<uint8_t> indices;  // a row of indices, for PNG's packing
  std::vector<uint8_t> buffer;   // PPM and PAM rows not yet written
  size_t buffered = 0;
  std::string error;    // why the output failed, but for a write the system refused
  int write_error = 0;  // the errno of that write
};

// Each answers false when the output fails: `write_error` for a write the
// system refused, else `error`. `picture` gives the rows' form: a palette
// (indices one a byte from the library, packed for PNG), RGB or RGBA;
// PPM takes RGB only.
bool sink_begin(ImageSink& sink, std::FILE* file, OutputFormat format, const png::Picture& picture,
                const png::Settings& settings);
// Where the library is to deliver the next row; null when memory runs out.
uint8_t* sink_row(ImageSink& sink);
// The row from sink_row holds its pixels.
bool sink_row_done(ImageSink& sink);
bool sink_end(ImageSink& sink);
// Stops the PNG writer's threads and frees it; safe after any of the above.
void sink_release(ImageSink& sink);

}  // namespace qx::host
