#pragma once

// The lossy relay (lossy_relay.py) in a process of its own between two hosts
// on loopback: it drops, duplicates, holds back and corrupts datagrams as
// told, and ends when this object goes. The program that uses it names the
// script with veskler_program_path(... LOSSY_RELAY ...).
//
//   TLossyRelay relay(false, a->GetPort(), b->GetPort(), {0.2, 0.01, 0.05, 0}, 1);
//   SendText(*hostA, Loopback(relay.ForB), text);

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "util/system/testing/program_path.h"

namespace NPakrelTesting {
    // What the relay does to each datagram, as chances.
    struct TRelayFaults {
        double Drop = 0;
        double Duplicate = 0;
        double Reorder = 0;
        double Corrupt = 0;
    };

    class TLossyRelay {
    public:
        TLossyRelay(bool ipv6, int portA, int portB, const TRelayFaults& faults, int seed) {
            int in[2], out[2];
            if (pipe(in) != 0 || pipe(out) != 0) {
                abort();
            }
            char args[200];
            snprintf(args, sizeof(args), "%d %d %d %d %g %g %g %g", ipv6 ? 6 : 4, portA, portB, seed, faults.Drop,
                     faults.Duplicate, faults.Reorder, faults.Corrupt);
            const std::string command = "exec python3 " + ProgramRelativePath(LOSSY_RELAY) + " " + args;
            Pid_ = fork();
            if (Pid_ == 0) {
                dup2(in[0], 0);
                dup2(out[1], 1);
                close(in[1]);
                close(out[0]);
                execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(in[0]);
            close(out[1]);
            Input_ = in[1];
            FILE* ports = fdopen(out[0], "r");
            if (!ports || fscanf(ports, "%d %d", &ForA, &ForB) != 2) {
                ForA = ForB = 0;
            }
            if (ports) {
                fclose(ports);
            }
        }
        TLossyRelay(const TLossyRelay&) = delete;
        TLossyRelay& operator=(const TLossyRelay&) = delete;

        ~TLossyRelay() {
            close(Input_);
            int status = 0;
            waitpid(Pid_, &status, 0);
        }

        // Where host B sends to reach A, and host A to reach B; 0 when the
        // relay did not start.
        int ForA = 0;
        int ForB = 0;

    private:
        pid_t Pid_ = -1;
        int Input_ = -1;
    };
}  // namespace NPakrelTesting
