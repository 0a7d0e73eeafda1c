#pragma once

// Whether a symbolic link has taken the place of a folder on the way to a
// place recorded earlier: an item put back there would land somewhere else.

#include <filesystem>
#include <optional>

namespace corvane {

// The deepest folder of `folder` that exists now, if reaching it passes
// through a symbolic link; nothing when the way holds no link.
std::optional<std::filesystem::path> replaced_by_link(const std::filesystem::path& folder);

}  // namespace corvane
