/*
 * Stateless inline helpers used one by one: Hex and Unhex convert between bytes and two-digit hex
 * text, PeerLines runs the peer script through the shell and returns its standard output as lines,
 * and PacketOfBytes wraps bytes as a data packet.
 */
#pragma once

// Helpers for UDP-HTTP payload tests: addresses, hex, the Python peer.

#include <stdio.h>

#include <string>
#include <vector>

#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include "util/system/testing/program_path.h"

namespace NUdpHttpTesting {
    // An address in a documentation range: never one of this machine's.
    inline NPakrel::TUdpAddress Remote(int port = 9) {
        const ui8 bytes[4] = {192, 0, 2, 1};
        return NPakrel::MakeIPv4Address(bytes, port);
    }

    inline std::string Hex(const TString& bytes) {
        std::string out;
        for (unsigned char c : bytes) {
            char b[3];
            // Two lowercase digits per byte, and the buffer of three also holds the terminator;
            // byte 10 gives "0a".
            snprintf(b, sizeof(b), "%02x", c);
            out += b;
        }
        return out;
    }

    inline TString Unhex(const std::string& hex) {
        TString out;
        // The `i + 1 < size` test drops a trailing odd digit, so "abc" yields the single byte
        // 0xab.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    }

    // The lines the Python peer prints for `args`.
    inline std::vector<std::string> PeerLines(const std::string& args) {
        const std::string command = "python3 " + ProgramRelativePath(PAKREL_PEER) + " " + args;
        // If the command cannot be started, `pipe` is null, the loop never runs, and the result is
        // empty.
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<std::string> lines;
        char line[65536];
        // A line longer than the buffer comes back from fgets in pieces, and each piece becomes
        // its own entry.
        while (pipe && fgets(line, sizeof(line), pipe)) {
            std::string s(line);
            // Strips both `\n` and `\r`, so CRLF output compares equal to plain lines.
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                s.pop_back();
            }
            lines.push_back(s);
        }
        if (pipe) {
            pclose(pipe);
        }
        return lines;
    }

    inline THolder<NPakrel::TDataPacket> PacketOfBytes(const TString& bytes) {
        return NPakrelTesting::PacketOf(bytes);
    }
}  // namespace NUdpHttpTesting
