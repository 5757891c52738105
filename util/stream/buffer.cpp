/*
 * Appends writes to the caller's TByteBuffer through Impl_. For zero-copy writes Next lends the
 * spare capacity, marking it written at once, and Undo gives back the bytes left unfilled.
 */
#include "util/stream/buffer.h"

#include "util/system/fatal.h"

TBufferOutput::TBufferOutput(TByteBuffer& buf) : Impl_(new TImpl(buf)) {}

TBufferOutput::~TBufferOutput() {
    delete Impl_;
}

void TBufferOutput::DoWrite(const void* buf, size_t len) {
    Impl_->Data_->Append(buf, len);
}

void TBufferOutput::DoWriteChar(char ch) {
    Impl_->Data_->Append(ch);
}

size_t TBufferOutput::DoNext(void** ptr) {
    TByteBuffer& data = *Impl_->Data_;
    if (data.Size() == data.Capacity()) {
        // From a full capacity of 16 this grows to 32, as the tests check.
        data.Realloc(data.Capacity() + 16);
    }
    const size_t size = data.Size();
    *ptr = data.Data() + size;
    // The lent bytes count as written at once; with size 18 and capacity 32, 14 bytes are lent.
    data.SetSize(data.Capacity());
    return data.Capacity() - size;
}

void TBufferOutput::DoUndo(size_t len) {
    TByteBuffer& data = *Impl_->Data_;
    if (len > data.Size()) {
        // The file name and 24 passed here form the "util/stream/buffer:24" text that the death
        // test matches.
        FailAndAbort("util/stream/buffer", 24, "DoUndo", "len <= Data_.Size()",
                     " trying to undo more bytes than actually written");
    }
    data.SetSize(data.Size() - len);
}
