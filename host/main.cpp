// qxhost: a host for the qx2bmp reader module. It loads the module as any
// host would and drives it through its entry points, to describe a bitmap
// or to convert it to PNG, PPM or PAM.
#include <fcntl.h>

#include <cstdio>

#include "host/cli.h"
#include "host/commands.h"

int main(int argc, char** argv) {
  using namespace qx::host;
  // A closed standard stream stays unusable: the files qxhost opens must not
  // take its number, and writes to it must fail rather than land there.
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
  }
  const ParsedCommandLine p = parse_command_line(argc, argv);
  if (!p.run) {
    std::fputs(p.err.c_str(), stderr);
    std::fputs(p.out.c_str(), stdout);
    return finish_standard_output(p.status);
  }
  const Options& o = p.options;
  int status;
  switch (o.command) {
    case Command::info:
      status = o.paths.size() > 1 ? run_info_files(o) : run_info(o);
      break;
    case Command::check:
      status = run_check(o);
      break;
    default:
      status = o.out_dir.empty() ? run_convert(o) : run_batch_convert(o);
  }
  return finish_standard_output(status);
}
