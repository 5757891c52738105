/*
 * Loads every recorded HTTP fixture file under a root directory into memory, so tests can loop
 * over them; each fixture holds its file name, whether it is a request, and its raw bytes.
 */
#pragma once

// The recorded HTTP fixtures (see record_fixtures.py): requests as curl sends
// them, responses of nginx-light and of Python's http.server.

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/system/testing/program_path.h"

namespace NHttpTesting {
    struct TFixture {
        std::string Name;
        bool Request = false;
        std::string Bytes;
    };

    // Reads root/requests and then root/responses. A directory that cannot be opened is skipped,
    // names starting with a dot are ignored, and the result is sorted by file name.
    inline std::vector<TFixture> LoadFixtures(const std::string& root = ProgramRelativePath(HTTP_FIXTURES)) {
        std::vector<TFixture> fixtures;
        for (const char* kind : {"requests", "responses"}) {
            const std::string dir = root + "/" + kind;
            DIR* handle = opendir(dir.c_str());
            if (!handle) {
                continue;
            }
            while (dirent* entry = readdir(handle)) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                std::ifstream file(dir + "/" + entry->d_name, std::ios::binary);
                std::stringstream bytes;
                bytes << file.rdbuf();
                // kind[2] is 'q' only for "requests", so fixtures from the responses directory get
                // Request false.
                fixtures.push_back({entry->d_name, kind[2] == 'q', bytes.str()});
            }
            closedir(handle);
        }
        std::sort(fixtures.begin(), fixtures.end(),
                  [](const TFixture& a, const TFixture& b) { return a.Name < b.Name; });
        return fixtures;
    }
}  // namespace NHttpTesting
