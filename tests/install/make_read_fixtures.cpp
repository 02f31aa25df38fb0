// Writes the bitmaps the installed C program reads (read/read_host.c) into
// the folder given: the fixtures of tests/read_fixtures.h, whose comments
// give the pixels it checks.
//
// usage: make_read_fixtures DIR
#include <cstdio>
#include <string>

#include "tests/read_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_read_fixtures DIR\n");
    return 2;
  }
  using namespace qx::readtest;
  for (const Sample& s : {v5_1010102(), top_down_rgb24(), rle8_deltas(), os2v2_pal8()}) {
    const std::string path = std::string(argv[1]) + "/" + s.name + ".bmp";
    if (!qx::testkit::write_file(path, s.bmp)) {
      std::fprintf(stderr, "make_read_fixtures: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
