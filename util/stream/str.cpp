/*
 * Implements the string streams. TStringInput lends the string's bytes from a read position, and
 * TStringOutput appends to the string, lending its spare capacity as writable space.
 */
#include "util/stream/str.h"

#include "util/system/fatal.h"

size_t TStringInput::DoNext(const void** ptr, size_t len) {
    const size_t left = S_->size() - Pos_;
    // Lends up to len of the remaining bytes and moves past them at once; at the end it lends 0.
    const size_t n = len < left ? len : left;
    *ptr = S_->data() + Pos_;
    Pos_ += n;
    return n;
}

void TStringInput::DoUndo(size_t len) {
    if (len > Pos_) {
        FailAndAbort("util/stream/str", 15, "DoUndo", "len <= Pos_", " ");
    }
    Pos_ -= len;
}

void TStringOutput::DoWrite(const void* buf, size_t len) {
    S_->append(static_cast<const char*>(buf), len);
}

void TStringOutput::DoWriteChar(char ch) {
    S_->push_back(ch);
}

size_t TStringOutput::DoNext(void** ptr) {
    const size_t size = S_->size();
    // The shared empty block has no room of its own, whatever it reports.
    const size_t capacity = size ? S_->capacity() : 0;
    if (size == capacity) {
        size_t grown = 1;
        // Grows to the smallest power of two above capacity + 15: capacity 0 gives 16, and a full
        // capacity of 20 gives 64.
        while (grown <= capacity + 15) {
            grown <<= 1;
        }
        S_->reserve(grown);
    }
    // The size is raised to the whole capacity, so the lent region counts as written until Undo
    // gives back its unused end.
    S_->resize(S_->capacity());
    *ptr = S_->Detach() + size;
    return S_->size() - size;
}

void TStringOutput::DoUndo(size_t len) {
    if (len > S_->size()) {
        FailAndAbort("util/stream/str", 32, "DoUndo", "len <= S_->size()",
                     " trying to undo more bytes than actually written");
    }
    S_->resize(S_->size() - len);
}
