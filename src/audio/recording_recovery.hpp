#pragma once
// Recovery of takes a crash left behind: every ".rec_…" folder of the recordings folder that is
// not a take being recorded now (by this process, or by any process holding the folder's lock)
// gets its WAV headers repaired and is moved, under a time-stamped name, into "Abandoned
// Recordings". Nothing is deleted. Recovery changes only files of the take's own (a regular file
// with one link; a WAV hard-linked from elsewhere is moved as it is) and moves nothing through a
// link: an "Abandoned Recordings" that is a link (or not a folder) leaves every take where it is.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::audio {

/// The abandoned take folders directly inside `recordings`, in listing order.
std::vector<std::filesystem::path> scan_abandoned_takes(const std::filesystem::path& recordings);

/// The 19-character time stamp of an abandoned folder: the first "DDDD-DD-DD-DD-DD-DD" run of
/// its name, else its modification time in UTC with "T" and ":" as "-".
std::string abandoned_take_stamp(const std::filesystem::path& folder);

/// The body of the one-shot recovery thread.
void recording_recovery_worker(const std::filesystem::path& recordings);

}  // namespace velmora::audio
