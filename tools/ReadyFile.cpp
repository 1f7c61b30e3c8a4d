#include "ReadyFile.h"

#include <filesystem>
#include <fstream>

namespace tavo::tools {

bool ReadyFile::write(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace tavo::tools
