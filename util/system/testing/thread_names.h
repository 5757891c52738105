#pragma once

// Whether a thread of this process carries a name, as the system shows it.

#include <dirent.h>

#include <fstream>
#include <string>

inline bool ThreadNamed(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            found = true;
        }
    }
    closedir(dir);
    return found;
}
