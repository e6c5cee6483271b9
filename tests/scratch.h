// Files for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

/// A directory that exists for as long as this object.
class scratch_directory {
public:
    scratch_directory()
        : path_(std::filesystem::temp_directory_path() / ("kx-test-" + std::to_string(std::random_device()()))) {
        std::filesystem::create_directories(path_);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    ~scratch_directory() {
        // Taking an error code keeps a failed removal from throwing out of the destructor, which
        // would end the test process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::string path(const std::string& name = {}) const { return (path_ / name).string(); }

    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::string read(const std::string& name) const {
        std::ifstream file(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    void write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the end of the statement, so the bytes can be read back
        // on return.
        std::ofstream(path(name), std::ios::binary) << content;
    }

private:
    std::filesystem::path path_;
};
