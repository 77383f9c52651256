// What a plug-in checks of a file path before it opens it: any format's glue may be handed a folder,
// a device or a FIFO as the model or the impulse response, and opening a FIFO blocks the thread that
// loads (a worker, or the host's main thread) until some writer comes.
#pragma once

#include <string>

namespace ryk::processor {

// Why `path` is no file to open, found without opening it: empty for a regular file (symlinks
// followed), else "a directory, not a regular file" and the like, or the system's reason.
std::string unusable_file_path(const std::string& path);

} // namespace ryk::processor
