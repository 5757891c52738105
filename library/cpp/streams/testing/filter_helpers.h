#pragma once

// Shared by the filter tests and fuzz targets: peers run as commands, reads
// of a fixed size, and damaged copies of a compressed stream.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/stream/input.h"
#include "util/stream/mem.h"
#include "util/stream/testing/string_sink.h"
#include "util/system/testing/temp_dir.h"

namespace NStreamsTesting {
    // Runs a shell command with `input` on its standard input; returns its
    // standard output and stores the exit status.
    inline std::string RunPeer(const std::string& command, const std::string& input, int* status) {
        TTempDir dir;
        dir.Write("in", input);
        *status = std::system(("cd '" + dir.Path("") + "' && (" + command + ") < in > out 2>err").c_str());
        std::ifstream file(dir.Path("out"), std::ios::binary);
        std::stringstream out;
        out << file.rdbuf();
        return out.str();
    }

    // Reads to the end with reads of `step` bytes, keeping what came before
    // an exception in `got`; `limit` bounds the output of a decompression bomb.
    inline void ReadBy(IInputStream& in, size_t step, std::string& got, size_t limit = size_t(1) << 30) {
        std::vector<char> buffer(step);
        while (const size_t n = in.Read(buffer.data(), step)) {
            got.append(buffer.data(), n);
            if (got.size() > limit) {
                return;
            }
        }
    }

    inline std::string ReadBy(IInputStream& in, size_t step) {
        std::string got;
        ReadBy(in, step, got);
        return got;
    }

    // Writes `data` in pieces of `step` bytes through a TCompress(&sink,
    // args...); finishes it explicitly or, with finish false, by destroying it.
    template <typename TCompress, typename... TArgs>
    std::string CompressBy(const std::string& data, size_t step, bool finish, TArgs... args) {
        TStringSink sink;
        {
            TCompress out(&sink, args...);
            for (size_t pos = 0; pos < data.size(); pos += step) {
                out.Write(data.data() + pos, std::min(step, data.size() - pos));
            }
            if (finish) {
                out.Finish();
            }
        }
        return std::string(sink.Text.data(), sink.Text.size());
    }

    // Reads a whole TDecompress(&input, args...) with reads of `step` bytes.
    template <typename TDecompress, typename... TArgs>
    std::string DecompressBy(const std::string& packed, size_t step, TArgs... args) {
        TMemoryInput input(packed.data(), packed.size());
        TDecompress in(&input, args...);
        return ReadBy(in, step);
    }

    // Damaged forms of a compressed stream: every cut of a few sizes, single
    // bit flips, random garbage behind a valid start, pure garbage and empty.
    inline std::vector<std::string> DamagedCopies(const std::string& packed, unsigned seed, size_t flips = 300) {
        std::mt19937 rng(seed);
        std::vector<std::string> copies{std::string()};
        for (size_t len = 0; len < packed.size(); len += 1 + len / 8) {
            copies.push_back(packed.substr(0, len));
        }
        for (size_t i = 0; i < flips && !packed.empty(); ++i) {
            std::string flipped = packed;
            flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
            copies.push_back(std::move(flipped));
        }
        for (size_t i = 0; i < 20; ++i) {
            std::string garbage = packed.substr(0, rng() % (packed.size() + 1));
            for (size_t n = rng() % 2000; n; --n) {
                garbage.push_back(static_cast<char>(rng()));
            }
            copies.push_back(std::move(garbage));
        }
        return copies;
    }

    // Reads each of `copies` through a TDecompress(&input, args...) to its end
    // or to a TError, at most a little over 16 MiB each; returns the most any
    // copy gave.
    template <typename TError, typename TDecompress, typename... TArgs>
    size_t ReadDamagedCopies(const std::vector<std::string>& copies, TArgs... args) {
        size_t most = 0;
        for (const std::string& damaged : copies) {
            TMemoryInput input(damaged.data(), damaged.size());
            std::string got;
            try {
                TDecompress in(&input, args...);
                ReadBy(in, 777, got, 1 << 24);
            } catch (const TError&) {
            }
            most = std::max(most, got.size());
        }
        return most;
    }
}  // namespace NStreamsTesting
