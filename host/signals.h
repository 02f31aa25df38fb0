// Terminating signals. Whatever qxhost is doing when one comes (decoding,
// opening a FIFO, writing to a stalled pipe), the temporary output file is
// removed and qxhost exits with 128 + the signal's number: 130 INT, 143
// TERM, 129 HUP, 131 QUIT, 138 USR1, 140 USR2, 142 ALRM, 141 PIPE.
#pragma once

#include <string>

namespace qx::host {

// Every catchable terminating signal: INT, TERM, HUP, QUIT, USR1, USR2,
// ALRM and PIPE. None restarts the call it interrupts. XFSZ is ignored, so
// that a write past the file-size limit fails as a write error.
void install_signal_handlers();

// The one temporary file a signal removes. Made from `pattern`, whose
// XXXXXX mkostemp fills in, with the signals held back so that a signal
// sees its path whole or not at all; answers its descriptor, or -1 with
// errno.
int create_temporary_file(std::string& pattern);
// Renames it over `target` (when `no_replace`, only if no `target` exists:
// EEXIST then) with the signals held back, and forgets it; answers 0 or the
// errno of the failure, when the file is still there.
int rename_temporary_file(const std::string& target, bool no_replace);
// Removes it, and forgets it.
void remove_temporary_file();

// The line written to standard error on the way out ("" for none).
void set_signal_message(const std::string& text);

// Test hook, from the progress callback: QXHOST_TEST_SIGNAL_AT_REPORT=N:S
// raises signal S (a number, SIGINT when left out) at the N-th report.
void raise_at_report(unsigned long long report);

}  // namespace qx::host
