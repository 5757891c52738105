#pragma once

// A test fixture with a temporary folder in which peer commands run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "util/system/testing/temp_dir.h"

namespace NBlockCodecs::NTesting {
    // Debian's interpreter, which sees python3-snappy and python3-lz4.
    inline constexpr const char* Python = "/usr/bin/python3";

    class TPeers: public testing::Test {
    protected:
        std::string Path(const std::string& name) const { return Dir_.Path(name); }

        void Write(const std::string& name, const std::string& data) const { Dir_.Write(name, data); }

        std::string Read(const std::string& name) const {
            std::ifstream in(Path(name), std::ios::binary);
            std::stringstream data;
            data << in.rdbuf();
            return data.str();
        }

        // Runs a shell command in the temporary folder; returns what it wrote
        // to `out`, or a marker when it failed.
        std::string Peer(const std::string& command) const {
            const int status = std::system(("cd '" + Path("") + "' && " + command + " 2>peer.err").c_str());
            if (status != 0) {
                return "peer failed: " + command + ": " + Read("peer.err");
            }
            return Read("out");
        }

    private:
        TTempDir Dir_;
    };
}  // namespace NBlockCodecs::NTesting
