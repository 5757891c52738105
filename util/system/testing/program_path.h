#pragma once

// Files a test program uses (its peers, fixtures, helper programs), named at
// build time relative to the program's own folder (veskler_program_path in
// cmake/VesklerTargets.cmake): the build then holds no absolute path, and a
// clone in another folder compiles to the same objects.
//
//   // CMake: veskler_program_path(library_kiv_tcp_test TCP_PEER ${CMAKE_CURRENT_SOURCE_DIR}/testing/peer.py)
//   const std::string peer = ProgramRelativePath(TCP_PEER);

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// The absolute path of `relative`, read from the folder of the running program.
inline std::string ProgramRelativePath(std::string_view relative) {
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            throw std::runtime_error("cannot read /proc/self/exe: " + error.message());
        }
        return program.parent_path();
    }();
    return (folder / relative).lexically_normal().string();
}
