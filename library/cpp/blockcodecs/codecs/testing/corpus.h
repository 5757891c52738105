#pragma once

// Inputs for codec tests and benchmarks: log-like text, random bytes and
// repetitive bytes, each the same for the same size and seed.

#include <cstdio>
#include <random>
#include <string>

namespace NBlockCodecs::NTesting {
    // Service log lines: timestamps, levels, thread names, request ids, paths
    // and numbers, as a busy server writes them.
    inline std::string MakeLogText(size_t size, unsigned seed = 1) {
        static const char* const Levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
        static const char* const Components[] = {"kiv/http2", "kiv/tcp2",      "dns/cache",  "validator",
                                                 "searchers", "codecs/stream", "pakrel/udp", "asio/executor"};
        static const char* const Paths[] = {"/api/v1/users",   "/api/v1/tokens/validate", "/ping",
                                            "/metrics",        "/api/v2/secrets/search",  "/static/app.js",
                                            "/api/v1/sessions"};
        static const char* const Messages[] = {
            "request finished",       "connection accepted", "cache miss, resolving",  "slow answer from upstream",
            "retrying after timeout", "validated secret",    "closing idle connection"};
        std::mt19937 engine(seed);
        auto rng = [&engine] { return static_cast<unsigned>(engine()); };
        std::string text;
        text.reserve(size + 256);
        unsigned long long micros = 1765557436000000ULL;
        char line[512];
        while (text.size() < size) {
            micros += rng() % 5000;
            const unsigned long long secs = micros / 1000000;
            // Drawn one by one, last field first: the order in which a
            // call's arguments are evaluated differs between compilers, and
            // the text must not.
            const unsigned port = 1024 + rng() % 60000;
            const unsigned peer3 = rng() % 256;
            const unsigned peer2 = rng() % 256;
            const unsigned peer1 = rng() % 4;
            const unsigned reqLow = rng() % 65536;
            const unsigned reqHigh = rng();
            const unsigned tookFraction = rng() % 10;
            const unsigned took = rng() % 500;
            const unsigned bytes = rng() % 65536;
            const unsigned status = rng() % 4 ? 200u : 404u + rng() % 100;
            const unsigned id = rng() % 100000;
            const char* const path = Paths[rng() % 7];
            const char* const message = Messages[rng() % 7];
            const char* const component = Components[rng() % 8];
            const unsigned worker = rng() % 16;
            const char* const level = Levels[rng() % 6];
            const int len = std::snprintf(
                line, sizeof(line),
                "2026-12-12 %02llu:%02llu:%02llu.%06llu %s [worker-%u] %s: %s %s?id=%u status=%u bytes=%u took=%u.%ums "
                "req=%08x%04x peer=10.%u.%u.%u:%u\n",
                (secs / 3600) % 24, (secs / 60) % 60, secs % 60, micros % 1000000, level, worker, component, message,
                path, id, status, bytes, took, tookFraction, reqHigh, reqLow, peer1, peer2, peer3, port);
            text.append(line, static_cast<size_t>(len));
        }
        text.resize(size);
        return text;
    }

    inline std::string MakeRandomBytes(size_t size, unsigned seed = 1) {
        std::mt19937_64 rng(seed);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(rng());
        }
        return bytes;
    }

    // Mostly zero bytes with a few others: zeros cost an entropy coder
    // almost nothing, so such streams end in many ways.
    inline std::string MakeSparseBytes(size_t size, unsigned seed = 1) {
        std::string bytes = MakeRandomBytes(size, seed);
        for (char& byte : bytes) {
            byte = static_cast<unsigned char>(byte) % 4 ? '\0' : byte;
        }
        return bytes;
    }

    // Short runs of a few byte values: long matches at small distances.
    inline std::string MakeRepetitiveBytes(size_t size, unsigned seed = 1) {
        std::mt19937 rng(seed);
        std::string bytes;
        bytes.reserve(size + 64);
        while (bytes.size() < size) {
            bytes.append(1 + rng() % 40, static_cast<char>('a' + rng() % 3));
        }
        bytes.resize(size);
        return bytes;
    }
}  // namespace NBlockCodecs::NTesting
