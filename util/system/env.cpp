/*
 * Reads an environment variable with getenv, falling back to the given default.
 */
#include "util/system/env.h"

#include <cstdlib>

TString GetEnvOr(const TString& name, const TString& def) {
    const char* value = std::getenv(name.c_str());
    return value ? TString(value) : def;
}
