// The file a tool writes once it listens, so that a script or a test polling
// for it learns the ports. Threads: stateless.
#pragma once

#include <string>

namespace tavo::tools {

class ReadyFile {
 public:
  // Writes text to a temporary name, then renames it to path, so a reader
  // never sees it half-written. False when either step fails.
  [[nodiscard]] static bool write(const std::string& path, const std::string& text);
};

}  // namespace tavo::tools
