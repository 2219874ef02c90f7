#pragma once
// The run's record of result files that could not be written. A folder whose samples.json or
// instrument.json was not written (a full disk, a file-size limit, a folder that cannot be locked)
// is printed where it happens and the run goes on with the next folder; at the end the tool exits
// with a non-zero status, so that the program that started it, or a script, can tell.
namespace velmora::tools {

/// Records one failed write of a folder's results. Any thread may call it.
void note_failed_write();

/// Whether any write of this run failed.
bool any_failed_write();

/// The exit status of a run that otherwise ended normally: 0, or 1 after a failed write.
int run_exit_status();

}  // namespace velmora::tools
