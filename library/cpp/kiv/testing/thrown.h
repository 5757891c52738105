#pragma once

// The message of the kexception a call throws, for tests that pin exact texts.

#include <functional>

#include "util/generic/exception.h"
#include "util/generic/string.h"

inline TString ThrownMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const kexception& exc) {
        return exc.what();
    }
    return "(nothing thrown)";
}
