#pragma once

// A fresh folder for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TTempDir {
public:
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veskler-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        Path_ = pattern;
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    ~TTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(Path_, ignored);
    }

    std::string Path(const std::string& name) const { return (Path_ / name).string(); }

    // Writes a file with the given bytes and returns its path.
    std::string Write(const std::string& name, const std::string& data) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

private:
    std::filesystem::path Path_;
};
