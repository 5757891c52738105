#pragma once

// A plain input stream for tests: serves its bytes at most Step per read and
// records what reaches it.

#include <algorithm>
#include <string>
#include <vector>

#include "util/generic/exception.h"
#include "util/stream/input.h"

class TScriptedInput: public IInputStream {
public:
    explicit TScriptedInput(std::string data, size_t step = 1 << 20) : Data_(std::move(data)), Step_(step) {}

    std::vector<size_t> Reads;   // the length of every read asked for
    std::vector<size_t> Skips;   // the length of every skip asked for
    const void* LastBuf = nullptr;
    bool FailNext = false;       // the next read throws
    bool OwnSkip = false;        // skip by moving on instead of through the default

    size_t Left() const { return Data_.size() - Pos_; }

protected:
    size_t DoRead(void* buf, size_t len) override {
        if (FailNext) {
            FailNext = false;
            throw kexception() << "slave failed";
        }
        Reads.push_back(len);
        LastBuf = buf;
        const size_t n = std::min({len, Step_, Left()});
        Data_.copy(static_cast<char*>(buf), n, Pos_);
        Pos_ += n;
        return n;
    }
    size_t DoSkip(size_t len) override {
        Skips.push_back(len);
        if (!OwnSkip) {
            return IInputStream::DoSkip(len);
        }
        const size_t n = std::min(len, Left());
        Pos_ += n;
        return n;
    }

private:
    std::string Data_;
    size_t Step_;
    size_t Pos_ = 0;
};
