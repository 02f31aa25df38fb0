// qxhost: the command line over the reading library, to describe bitmaps,
// check them, and convert them to PNG, PPM or PAM.
#include <fcntl.h>

#include <cerrno>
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
    // A text longer than the stream's buffer fails in the write itself.
    errno = 0;
    std::fputs(p.out.c_str(), stdout);
    return finish_standard_output(p.status, errno);
  }
  const CommandLine& line = p.line;
  int status;
  switch (line.command) {
    case Command::info:
      status = run_info(line);
      break;
    case Command::check:
      status = run_check(line);
      break;
    default:
      // One file to one file in this process, with its progress bar; many
      // through the workers.
      status = line.placement == Placement::out_dir ||
                       (line.placement == Placement::beside &&
                        (line.paths.size() > 1 || !line.batch.files_from.empty()))
                   ? run_batch_convert(line)
                   : run_convert(line);
  }
  return finish_standard_output(status);
}
