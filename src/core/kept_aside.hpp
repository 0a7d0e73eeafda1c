#pragma once

// Stored files of ours that could not be read and were kept aside under a
// new name. The next scan says so once, in whichever process it runs: each
// kept file leaves an empty marker named after it in the data folder's
// "kept-aside" folder until a scan takes it.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// Notes that a stored file was kept aside at `aside`, in the data folder.
void note_kept_aside(const std::filesystem::path& aside);

// One text per file kept aside since the last call ("The restore log could
// not be read; it was kept as {path}"), in name order; each is given once.
std::vector<std::string> take_kept_aside_notes();

}  // namespace corvane
