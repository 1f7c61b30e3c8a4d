// Loading and unloading the shared library: nothing is created at load, and
// the log reaches its file when the library is unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/LogEntries.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

bool libraryIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libTavoQuicClientLib.so") != std::string::npos) return true;
  }
  return false;
}

class LoadUnload : public testing::Test {
 protected:
  void SetUp() override {
    cwd = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override { fs::current_path(cwd); }

  tavo::test::TempDir dir;
  fs::path cwd;
};

TEST_F(LoadUnload, LoadingAndUnloadingCreatesNothing) {
  void* lib = dlopen(TAVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_FALSE(libraryIsMapped());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST_F(LoadUnload, UnloadingFlushesTheLogOfDestroyedClients) {
  void* plugin = dlopen(TAVO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto run = reinterpret_cast<int (*)(const char*)>(dlsym(plugin, "tavo_plugin_log_once"));
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run("logs"), 0);
  ASSERT_TRUE(libraryIsMapped());
  ASSERT_EQ(dlclose(plugin), 0);
  EXPECT_FALSE(libraryIsMapped());

  const auto entries = tavo::test::parseEntries(tavo::test::readFile(dir / "logs/log.log"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tag, "TavoQuicClient");
  EXPECT_TRUE(entries[0].message.starts_with("Logger initialization complete."));
}

}  // namespace
