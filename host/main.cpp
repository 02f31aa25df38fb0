// qxhost: a small host for the qx2bmp reader module. It loads the module
// as any host would and drives it through its entry points, to describe a
// bitmap or to convert it to PNG, PPM or PAM.
#include <cstdio>

#include "host/cli.h"
#include "host/commands.h"

int main(int argc, char** argv) {
  using namespace qx::host;
  const ParsedCommandLine p = parse_command_line(argc, argv);
  if (!p.ok) {
    std::fprintf(stderr, "qxhost: %s\n", p.error.c_str());
    print_usage(stderr, p.options.command);
    return kExitRefused;
  }
  const Options& o = p.options;
  if (o.version) {
    std::printf("qxhost %s\n", QXHOST_VERSION);
    return kExitOk;
  }
  if (o.help) {
    print_help(stdout, o.command);
    return kExitOk;
  }
  return o.command == Command::info ? run_info(o) : run_convert(o);
}
