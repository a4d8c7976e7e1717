#pragma once
// Test fixtures: a temporary directory removed at the end of the test, an
// environment variable restored at the end of its scope, and a capture of
// every record sent to the logging hook.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_base/logging.hpp"

namespace kiln_testing {

// A new empty directory under the system's temporary folder, removed with
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto root = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = root / ("kiln-test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = std::filesystem::canonical(candidate);
        return;
      }
    }
    ADD_FAILURE() << "could not create a temporary directory";
  }
  ~TempDir() {
    std::error_code ignored;
    // Restore permissions a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, removes) an environment variable and restores the
// previous state at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string_view> value) : name_(std::move(name)) {
    previous_ = kiln_base::read_env(name_);
    if (value) {
      kiln_base::set_env(name_, *value);
    } else {
      kiln_base::unset_env(name_);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      kiln_base::set_env(name_, *previous_);
    } else {
      kiln_base::unset_env(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

struct LogRecord {
  std::uint32_t level;
  std::string target;
  std::string message;
};

// Installs a callback that keeps every record, with the given threshold, and
// puts the previous hook back at the end of the scope.
class LogCapture {
 public:
  explicit LogCapture(std::uint32_t threshold = 0) {
    previous_ = kiln_base::set_hook(
        kiln_base::LogHook{[this](std::uint32_t level, std::string_view target, std::string_view message) {
                             std::lock_guard lock(mutex_);
                             records_.push_back(LogRecord{level, std::string(target), std::string(message)});
                           },
                           threshold});
  }
  ~LogCapture() { kiln_base::set_hook(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Records of one level, in order.
  [[nodiscard]] std::vector<LogRecord> at_level(std::uint32_t level) const {
    std::vector<LogRecord> selected;
    for (auto& record : records()) {
      if (record.level == level) selected.push_back(record);
    }
    return selected;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  kiln_base::LogHook previous_;
};

// The whole content of a file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the content of a file with `bytes`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where someone who may write a store's folder could point a link planted in
// the place of a store file: at nothing, at a file of theirs, at a folder.
// Made under `outside`; `expect_untouched` checks that nothing was created,
// written or emptied through the link.
class PlantedLinkTargets {
 public:
  struct Target {
    std::string_view name;
    std::filesystem::path path;
  };

  explicit PlantedLinkTargets(std::filesystem::path outside) : outside_(std::move(outside)) {
    std::filesystem::create_directories(outside_ / "directory");
    write_file(outside_ / "file", "keep me");
  }

  [[nodiscard]] std::vector<Target> targets() const {
    return {{"dangling", outside_ / "never-created"},
            {"to a file", outside_ / "file"},
            {"to a directory", outside_ / "directory"}};
  }

  void expect_untouched() const {
    EXPECT_FALSE(std::filesystem::exists(outside_ / "never-created"));
    EXPECT_EQ(read_file(outside_ / "file"), "keep me");
    EXPECT_TRUE(std::filesystem::is_empty(outside_ / "directory"));
  }

 private:
  std::filesystem::path outside_;
};

}  // namespace kiln_testing
